// Started with standard descriptors closed: the output file and the pidfiles
// must not take the numbers 0-2, or the detach (pointing them at /dev/null),
// the child's redirection or the relay's "standard output" would take them
// over.  Whatever was closed, the lines reach the output file (or, as
// standard output, /dev/null without a warning), both pidfiles hold their
// pids and stay locked and are removed at the end, and the command starts
// with all three standard descriptors open.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

using kivren_test::PrintTo;

struct ClosedCase {
	const char *name;
	std::vector<int> closed;        // descriptors closed in the invoker
	std::vector<std::string> extra; // options besides -p, -P and -o
	bool output_file;               // -o
};

const ClosedCase closed_cases[] = {
    {"OutAndErrWithF", {1, 2}, {"-f"}, true},
    {"AllWithF", {0, 1, 2}, {"-f"}, true},
    {"OutOnlyLinesToStdout", {1}, {}, false},
    {"OutAndErrWithO", {1, 2}, {}, true},
    // The command's standard error is then the supervisor's own.
    {"OutAndErrWithOStderrNotCaptured", {1, 2}, {"-m", "1"}, true},
};

class ClosedStandardFds : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardFds, LinesAndLocksSurvive)
{
	const ClosedCase &c = GetParam();
	TempDir dir;
	const std::string cpid = dir.file("child.pid"),
	                  spid = dir.file("sup.pid");
	const std::string out = dir.file("out"), report = dir.file("report");

	RunOptions opts;
	opts.set_env = {"KIVREN_PROBE_STDOUT=a line to relay"};
	opts.in_child = [&c] {
		for (int fd : c.closed)
			close(fd);
		return true;
	};
	std::vector<std::string> args = c.extra;
	args.insert(args.end(), {"-p", cpid, "-P", spid});
	if (c.output_file)
		args.insert(args.end(), {"-o", out});
	args.insert(args.end(), {helper_path("probe"), report, "forever"});
	RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(started(run));

	auto r = wait_probe_report(report);
	ASSERT_TRUE(r) << run.err();
	const pid_t child = std::stoi((*r)["pid"]);
	auto fds = probe_fds(*r);
	EXPECT_TRUE(
	    fds.size() >= 3 && fds[0] == 0 && fds[1] == 1 && fds[2] == 2)
	    << "the command's descriptors: " << (*r)["fds"];
	// The supervisor's own standard descriptors are open, and none of
	// them is one of its files.
	auto own = proc_fds(run.detached.pid());
	for (int fd = 0; fd <= 2; fd++) {
		EXPECT_TRUE(own.count(fd))
		    << "supervisor without descriptor " << fd;
		EXPECT_NE(own[fd].rfind(dir.path(), 0), 0u)
		    << "supervisor's descriptor " << fd << " is " << own[fd];
	}
	EXPECT_EQ(wait_for_pid_file(cpid, 10), child)
	    << "child pidfile: " << read_file(cpid).value_or("(none)");
	EXPECT_EQ(wait_for_pid_file(spid, 10), run.detached.pid())
	    << "supervisor pidfile: " << read_file(spid).value_or("(none)");
	if (c.output_file) {
		EXPECT_TRUE(
		    wait_for_file_contains(out, "a line to relay\n", 10))
		    << "output file: " << read_file(out).value_or("(none)");
	}

	// Both locks are held: a second instance is refused with status 3.
	for (const auto &[option, path] :
	    {std::pair{"-p", cpid}, std::pair{"-P", spid}}) {
		RunResult second = run_kivren({option, path, "true"});
		ASSERT_TRUE(second.finished);
		EXPECT_EQ(second.status.code(), 3)
		    << option << ": " << second.err();
	}

	// The pidfiles are still the files they were: nothing was written
	// into them but their pids.
	EXPECT_EQ(read_file(cpid).value_or(""), std::to_string(child) + "\n");
	EXPECT_EQ(read_file(spid).value_or(""),
	    std::to_string(run.detached.pid()) + "\n");

	// The end drains the pipe: by then every line has been written.
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_EQ(run.err(), "");
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
}

INSTANTIATE_TEST_SUITE_P(Startup, ClosedStandardFds,
    ::testing::ValuesIn(closed_cases), row_name);

// A closed standard descriptor that /dev/null cannot fill ends kivren at
// once, before it has opened or created anything.
TEST(ClosedStandardFd, WithoutDevNullIsFatal)
{
	if (std::string why =
	        root_missing("hiding /dev in a private mount namespace");
	    !why.empty())
		GTEST_SKIP() << why;
	TempDir dir;
	const std::string spid = dir.file("sup.pid"), out = dir.file("out");
	RunOptions opts;
	opts.in_child = [] {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
		        nullptr) != 0 ||
		    mount("kivren-test", "/dev", "tmpfs", 0, nullptr) != 0)
			return false;
		close(STDIN_FILENO);
		return true;
	};
	RunResult run = run_kivren({"-P", spid, "-o", out, "/bin/true"}, opts);
	ASSERT_TRUE(run.finished);
	if (run.status.code() == 126)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_TRUE(refused(run, 1));
	EXPECT_EQ(run.err(),
	    std::string("kivren: /dev/null: ") + strerror(ENOENT) + "\n");
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(out));
}

} // namespace
