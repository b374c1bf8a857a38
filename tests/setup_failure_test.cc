// Failures after the detach that end the detached process: the detach
// itself, and the supervisor's event queue and pipe.  Each reaches the
// standard error kivren was started with (no -f) and ends the detached
// process with status 1; the invoker has already seen 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// The descriptors kivren may open: with the standard three and the output
// file in use, a limit of 4 leaves room for nothing more (the dynamic
// loader needs that one descriptor for a moment before), 5 for the queue
// alone, 6 for the queue and its signal source but not for a pipe.
struct LimitCase {
	const char *name;
	rlim_t max_fds;
	const char *message;
};

using kivren_test::PrintTo;

const LimitCase limit_cases[] = {
    {"NoRoomForTheQueue", 4, "kivren: kqueue: Too many open files\n"},
    {"NoRoomForTheSignalSource", 5,
        "kivren: failed to register kevent: Too many open files\n"},
    {"NoRoomForThePipe", 6, "kivren: pipe: Too many open files\n"},
};

class SupervisorSetUp : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SupervisorSetUp, FailureEndsTheDetachedProcessWithStatusOne)
{
	TempDir dir;
	std::string ran = dir.file("ran");
	RunOptions opts;
	rlim_t max_fds = GetParam().max_fds;
	opts.in_child = [max_fds] {
		struct rlimit limit = {max_fds, max_fds};
		return setrlimit(RLIMIT_NOFILE, &limit) == 0;
	};
	// In a sanitizer build the leak check at exit needs descriptors that
	// this test takes away; any other report still lands on stderr.
	opts.set_env = {"ASAN_OPTIONS=detect_leaks=0"};
	RunResult run = run_kivren({"-r", "-o", dir.file("out"), "/bin/sh",
	                               "-c", "echo > " + ran},
	    opts);
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_EQ(run.err(), GetParam().message);
	EXPECT_FALSE(file_exists(ran)) << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(Limits, SupervisorSetUp,
    ::testing::ValuesIn(limit_cases), row_name);

// With -f the detach points the standard descriptors at /dev/null, and
// fails if that is no device.  Supervising, the failure goes through the
// orderly end: the pidfiles made before the detach are removed.
TEST(Detach, FailureWarnsAndEndsThroughTheOrderlyStop)
{
	if (std::string why = root_missing(
	        "replacing /dev/null in a private mount namespace");
	    !why.empty())
		GTEST_SKIP() << why;
	TempDir dir;
	std::string fake = dir.file("not-a-device");
	write_file(fake, "");
	std::string child_pid = dir.file("child.pid"),
	            sup_pid = dir.file("sup.pid");
	RunOptions opts;
	opts.in_child = [fake] {
		return unshare(CLONE_NEWNS) == 0 &&
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
		        nullptr) == 0 &&
		    mount(fake.c_str(), "/dev/null", nullptr, MS_BIND,
		        nullptr) == 0;
	};
	RunResult run =
	    run_kivren({"-f", "-p", child_pid, "-P", sup_pid, "/bin/true"},
	        opts);
	ASSERT_TRUE(run.finished);
	if (run.status.code() == 126)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_EQ(run.err(),
	    std::string("kivren: daemon: ") + strerror(ENODEV) + "\n");
	EXPECT_FALSE(file_exists(child_pid));
	EXPECT_FALSE(file_exists(sup_pid));
}

// The restart timer is made only when a child has ended.  When the kernel
// has no descriptor for it then (strace fails that one call, so the test
// does not hang on which allocation runs out first, as under an emulator
// whose own descriptors count too), the pause cannot be kept: a fatal error
// that leaves the pidfiles in place.
TEST(RestartPause, NoRoomForTheTimerIsFatal)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	std::string sup_pid = dir.file("sup.pid"), ran = dir.file("ran");
	RunResult run = run_kivren_traced(dir.file("strace.log"),
	    {"-e", "trace=timerfd_create", "-e",
	        "inject=timerfd_create:error=EMFILE"},
	    {"-r", "-P", sup_pid, "-o", dir.file("out"), "/bin/sh", "-c",
	        ": > " + ran});
	ASSERT_TRUE(started(run)) << run.err();
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_TRUE(file_exists(ran)) << "the child never ran";
	EXPECT_EQ(run.err(),
	    "kivren: failed to register timer: Too many open files\n");
	EXPECT_TRUE(file_exists(sup_pid));
}

} // namespace
