// Restarts: the pause between two children, the state kept through it, and
// what each new child gets.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// Each line of /proc/uptime as the child read it: seconds since boot.
std::vector<double>
start_times(const std::string &path)
{
	std::vector<double> times;
	for (const auto &line : split_lines(read_file(path).value_or("")))
		times.push_back(strtod(line.c_str(), nullptr));
	return times;
}

struct DelayCase {
	const char *name;
	std::vector<std::string> options;
	double delay;
};

using kivren_test::PrintTo;

class RestartDelayTest : public ::testing::TestWithParam<DelayCase> {};

// The next child starts once the pause has run out: never earlier than the
// delay after the previous one (a lower bound, so no speed is assumed).
TEST_P(RestartDelayTest, NextChildStartsAfterTheDelay)
{
	const DelayCase &c = GetParam();
	TempDir dir;
	std::string times = dir.file("times");
	std::vector<std::string> args = c.options;
	args.insert(args.end(),
	    {"-P", dir.file("sup.pid"), "sh", "-c",
	        "cut -d' ' -f1 /proc/uptime >> " + times});
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));

	double bound = 10 * c.delay; // scaled by wait_for_file
	ASSERT_TRUE(wait_for_file(times, 3 * bound,
	    [](const std::string &t) { return split_lines(t).size() >= 3; }));
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");

	auto t = start_times(times);
	for (size_t i = 1; i < 3; i++) {
		double gap = t[i] - t[i - 1];
		EXPECT_GE(gap, c.delay - 0.1) << "child " << i;
		EXPECT_LE(gap, bound * timeout_scale()) << "child " << i;
		RecordProperty("gap_" + std::to_string(i) + "_ms",
		    static_cast<int>(gap * 1000));
	}
}

INSTANTIATE_TEST_SUITE_P(Delays, RestartDelayTest,
    ::testing::Values(DelayCase{"r", {"-r"}, 1.0},
        DelayCase{"R_3", {"-R", "3"}, 3.0},
        // The low 32 bits of 2^32 + 1, on every host.
        DelayCase{"R_TwoToThe32PlusOne", {"-R", "4294967297"}, 1.0}),
    row_name);

// Between two children the child pidfile stays, empty and locked, so that
// a second instance is still refused; SIGTERM ends the pause at once.
TEST(RestartPause, ChildPidfileEmptyAndLockedThenSigtermEndsIt)
{
	TempDir dir;
	std::string cpid = dir.file("child.pid"), spid = dir.file("sup.pid");
	std::string report = dir.file("report");
	kivren_test::RunResult run = run_kivren({"-R", "30", "-p", cpid, "-P",
	    spid, helper_path("probe"), report, "0"});
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();
	ASSERT_TRUE(wait_probe_report(report));
	// The child has been reaped and its pidfile emptied: the pause.
	ASSERT_TRUE(wait_until(
	    [&] {
		    return proc_children(sup).empty() &&
		        read_file(cpid) == std::string();
	    },
	    10))
	    << "child pidfile: " << read_file(cpid).value_or("(none)");

	EXPECT_TRUE(flock_held_elsewhere(cpid));
	EXPECT_TRUE(flock_held_elsewhere(spid));
	struct Second {
		std::vector<std::string> args;
		std::string message;
	};
	// An empty locked file reports pid -1.
	for (const Second &s :
	    {Second{{"-p", cpid}, "kivren: process already running, pid: -1\n"},
	        Second{{"-P", spid},
	            "kivren: process already running, pid: " +
	                std::to_string(sup) + "\n"}}) {
		std::vector<std::string> args = s.args;
		args.insert(args.end(),
		    {helper_path("probe"), dir.file("report2"), "0"});
		kivren_test::RunResult second = run_kivren(args);
		EXPECT_TRUE(refused(second, 3)) << s.args[0];
		EXPECT_EQ(second.err(), s.message);
	}
	EXPECT_EQ(read_file(cpid), std::string())
	    << "a refused instance touched the file";
	EXPECT_EQ(read_file(spid), std::to_string(sup) + "\n");

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 15), "exit 1");
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
	EXPECT_EQ(parse_probe_reports(read_file(report).value_or("")).size(),
	    1u);
	EXPECT_FALSE(file_exists(dir.file("report2")));
}

// Every child writes its own pid into the child pidfile, receives the
// command's arguments as they were given, and shows in the title.
TEST(RestartedChildren, EachHasItsPidArgumentsAndTitle)
{
	TempDir dir;
	std::string cpid = dir.file("child.pid"), report = dir.file("report");
	std::vector<std::string> command{"probe", std::string(3000, 'a'), "-x",
	    "two words", "", "--long=" + std::string(500, 'z'), "\xc3\xbc"};
	std::vector<std::string> args{"-r", "-p", cpid};
	args.insert(args.end(), command.begin(), command.end());
	RunOptions opts;
	opts.set_env = {path_with_helpers(), "KIVREN_PROBE_REPORT=" + report,
	    "KIVREN_PROBE_SLEEP=forever"};
	kivren_test::RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();

	pid_t previous = -1;
	for (size_t n = 1; n <= 3; n++) {
		auto probe = wait_probe_report(report, 15, n);
		ASSERT_TRUE(probe) << "child " << n;
		pid_t child = std::stoi((*probe)["pid"]);
		EXPECT_NE(child, previous);
		EXPECT_EQ((*probe)["ppid"], std::to_string(sup));
		EXPECT_TRUE(wait_until(
		    [&] {
			    return read_file(cpid) ==
			        std::to_string(child) + "\n";
		    },
		    10))
		    << "child " << n
		    << " pidfile: " << read_file(cpid).value_or("(none)");
		ASSERT_EQ((*probe)["argc"], std::to_string(command.size()));
		for (size_t i = 0; i < command.size(); i++)
			EXPECT_EQ((*probe)["argv." + std::to_string(i)],
			    command[i])
			    << "child " << n << " argv " << i;
		std::string title = "probe[" + std::to_string(child) + "]";
		EXPECT_TRUE(wait_until(
		    [&] {
			    return proc_cmdline(sup) ==
			        std::vector<std::string>{title};
		    },
		    10))
		    << ::testing::PrintToString(proc_cmdline(sup));
		previous = child;
		kill(child, SIGKILL);
	}

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 15), "exit 1");
	EXPECT_FALSE(file_exists(cpid));
}

struct FailingCase {
	const char *name;
	std::vector<std::string> command; // with -u if any
	std::string message;
	const char *mask;
};

class FailingCommandTest : public ::testing::TestWithParam<FailingCase> {};

// A command that fails at once is started again after every pause; its
// message is relayed when standard error goes into the pipe, and otherwise
// reaches the supervisor's own standard error, after the invoker's warning.
TEST_P(FailingCommandTest, IsRestartedAndItsMessageRouted)
{
	const FailingCase &c = GetParam();
	TempDir dir;
	std::string out = dir.file("out");
	std::vector<std::string> args{"-r", "-m", c.mask, "-o", out};
	args.insert(args.end(), c.command.begin(), c.command.end());
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));

	bool relayed = std::string(c.mask) == "2";
	std::string sink = relayed ? out : run.stderr_path;
	std::string line = c.message + "\n";
	EXPECT_TRUE(wait_for_file(sink, 20,
	    [&](const std::string &t) { return count_of(t, line) >= 3; }))
	    << "sink: " << read_file(sink).value_or("(none)");
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");

	// The invoker's warning, once, then nothing but the message, whole
	// lines, in the chosen sink only.
	const std::string warning =
	    c.message + "; the supervisor will keep trying\n";
	std::string err = read_file(run.stderr_path).value_or("");
	ASSERT_TRUE(err.starts_with(warning)) << err;
	err.erase(0, warning.size());
	std::string text = relayed ? read_file(out).value_or("") : err;
	EXPECT_EQ(text.size(), count_of(text, line) * line.size()) << text;
	EXPECT_EQ(relayed ? err : read_file(out).value_or(""), "");
}

INSTANTIATE_TEST_SUITE_P(Failing, FailingCommandTest,
    ::testing::
        Values(FailingCase{"missing_program_relayed", {"kivren-nosuchprog"},
                   "kivren: kivren-nosuchprog: No such file or directory", "2"},
            FailingCase{"missing_program_not_relayed", {"kivren-nosuchprog"},
                "kivren: kivren-nosuchprog: No such file or directory", "1"},
            FailingCase{"unknown_user_relayed",
                {"-u", "kivren-no-such-user", "true"},
                "kivren: unknown user: kivren-no-such-user", "2"},
            FailingCase{"unknown_user_not_relayed",
                {"-u", "kivren-no-such-user", "true"},
                "kivren: unknown user: kivren-no-such-user", "1"}),
    row_name);

} // namespace
