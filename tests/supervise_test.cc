// The supervisor's life around one child: how it ends when the child ends,
// what it leaves behind, its title, and how it waits while the child runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// How the child ends in a run without restart.
enum class ChildEnd { exits_0, exits_7, killed };

struct EndCase {
	const char *name;
	ChildEnd end;
	std::vector<int> ignored_at_start; // signal actions kivren starts with
};

using kivren_test::PrintTo;

class ChildEndTest : public ::testing::TestWithParam<EndCase> {};

// Without restart the supervisor ends with status 1 however the child
// ended, and removes the child pidfile before its own.
TEST_P(ChildEndTest, SupervisorExitsOneAndRemovesChildPidfileFirst)
{
	const EndCase &c = GetParam();
	TempDir dir;
	DeleteLog deletes(dir.path());
	ASSERT_TRUE(deletes.ok());
	std::string report = dir.file("report");
	std::string sleep = c.end == ChildEnd::killed ? "forever" : "0";
	std::string status = c.end == ChildEnd::exits_7 ? "7" : "0";

	RunOptions opts;
	opts.ignored_signals = c.ignored_at_start;
	kivren_test::RunResult run =
	    run_kivren({"-p", dir.file("child.pid"), "-P", dir.file("sup.pid"),
	                   helper_path("probe"), report, sleep, status},
	        opts);
	ASSERT_TRUE(started(run));
	auto probe = wait_probe_report(report);
	ASSERT_TRUE(probe);
	pid_t child = std::stoi((*probe)["pid"]);

	if (c.end == ChildEnd::killed) {
		// While the child runs, each pidfile holds its process's pid.
		EXPECT_EQ(read_file(dir.file("child.pid")),
		    std::to_string(child) + "\n");
		EXPECT_EQ(read_file(dir.file("sup.pid")),
		    std::to_string(run.detached.pid()) + "\n");
		EXPECT_EQ((*probe)["ppid"], std::to_string(run.detached.pid()));
		kill(child, SIGKILL);
	}

	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(dir.file("child.pid")));
	EXPECT_FALSE(file_exists(dir.file("sup.pid")));
	std::vector<std::string> removed;
	for (const auto &name : deletes.names())
		if (name == "child.pid" || name == "sup.pid")
			removed.push_back(name);
	EXPECT_EQ(removed, (std::vector<std::string>{"child.pid", "sup.pid"}));
	EXPECT_EQ(parse_probe_reports(read_file(report).value_or("")).size(),
	    1u)
	    << "the child was started again without restart";
}

INSTANTIATE_TEST_SUITE_P(Ends, ChildEndTest,
    ::testing::Values(EndCase{"exits_0", ChildEnd::exits_0, {}},
        EndCase{"exits_7", ChildEnd::exits_7, {}},
        EndCase{"killed_by_signal", ChildEnd::killed, {}},
        // Ended children must still be seen.
        EndCase{"sigchld_ignored_at_start", ChildEnd::exits_0, {SIGCHLD}}),
    row_name);

std::string
ps_args(pid_t pid)
{
	std::string out =
	    run_capturing("ps -o args= -p " + std::to_string(pid)).first;
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

struct TitleCase {
	const char *name;
	std::vector<std::string> options;
	std::string title;
};

class TitleTest : public ::testing::TestWithParam<TitleCase> {};

// The title shows TITLE[CHILDPID]; by default TITLE is the command name as
// given on the command line.
TEST_P(TitleTest, ShowsTitleAndChildPid)
{
	const TitleCase &c = GetParam();
	TempDir dir;
	std::vector<std::string> args = c.options;
	args.insert(args.end(),
	    {"-P", dir.file("sup.pid"), "probe", dir.file("report"),
	        "forever"});
	RunOptions opts;
	const std::string mark = "KIVREN_TITLE_MARK=under-the-title";
	opts.set_env = {path_with_helpers(), mark};
	kivren_test::RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(started(run));
	auto probe = wait_probe_report(dir.file("report"));
	ASSERT_TRUE(probe);
	std::string want = c.title + "[" + (*probe)["pid"] + "]";

	pid_t sup = run.detached.pid();
	EXPECT_TRUE(wait_until(
	    [&] { return proc_cmdline(sup) == std::vector<std::string>{want}; },
	    10))
	    << "cmdline: " << ::testing::PrintToString(proc_cmdline(sup));
	EXPECT_EQ(ps_args(sup), want);
	// The title clears the strings it was written over: the environment
	// is gone from the supervisor's /proc/PID/environ, and the command
	// still gets it.
	auto environ_of = [](const std::string &pid) {
		return read_file("/proc/" + pid + "/environ").value_or("");
	};
	EXPECT_EQ(environ_of(std::to_string(sup)).find(mark),
	    std::string::npos);
	EXPECT_NE(environ_of((*probe)["pid"]).find(mark), std::string::npos);

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Titles, TitleTest,
    ::testing::Values(TitleCase{"given", {"-t", "mytitle"}, "mytitle"},
        TitleCase{"default", {}, "probe"}),
    row_name);

struct QuietCase {
	const char *name;
	std::vector<std::string> options;
	std::string script;
};

class QuietChildTest : public ::testing::TestWithParam<QuietCase> {};

// A child whose pipe is at end of file but which goes on running leaves the
// supervisor asleep, not polling the pipe.
TEST_P(QuietChildTest, SupervisorDoesNotSpin)
{
	const QuietCase &c = GetParam();
	TempDir dir;
	std::vector<std::string> args = c.options;
	args.insert(args.end(),
	    {"-p", dir.file("child.pid"), "sh", "-c", c.script});
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));
	pid_t child = wait_for_pid_file(dir.file("child.pid"), 10);
	ASSERT_GT(child, 0);
	// Once sleep runs, the child's ends of the pipe are closed.
	ASSERT_TRUE(wait_until(
	    [&] {
		    auto argv = proc_cmdline(child);
		    return !argv.empty() && argv[0] == "sleep";
	    },
	    10));

	pid_t sup = run.detached.pid();
	long before = proc_cpu_ticks(sup);
	ASSERT_GE(before, 0);
	// A measuring window, not a wait for a condition.
	usleep(3 * 1000 * 1000);
	long used = proc_cpu_ticks(sup) - before;
	EXPECT_LT(used, 20) << "supervisor used " << used << " ticks in 3 s";
	EXPECT_NE(proc_state(sup), 'R');

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_TRUE(wait_process_ended(child, 10));
}

INSTANTIATE_TEST_SUITE_P(Quiet, QuietChildTest,
    ::testing::Values(QuietCase{"closes_its_streams", {},
                          "exec >&- 2>&-; exec sleep 30"},
        QuietCase{"mask_0", {"-m", "0"}, "exec sleep 30"}),
    row_name);

// A background process of the child keeps the pipe's write end open after
// the child has gone: the cycle still ends, with the child's output relayed.
TEST(BackgroundHolder, CycleEndsWhenChildEnds)
{
	TempDir dir;
	std::string gc_file = dir.file("gc.pid");
	kivren_test::RunResult run = run_kivren({"-o", dir.file("out"), "sh",
	    "-c", "sleep 30 & echo $! > " + gc_file + "; echo done"});
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_EQ(read_file(dir.file("out")), "done\n");

	pid_t gc = wait_for_pid_file(gc_file, 10);
	ASSERT_GT(gc, 0);
	EXPECT_NE(proc_state(gc), 0) << "the background sleep should still run";
	// Orphaned by the child, it is ours now.
	EXPECT_TRUE(wait_until([&] { return proc_ppid(gc) == getpid(); }, 10));
	kill_pid_in_file(gc_file);
}

} // namespace
