// Failures after the detach that end the detached process before it is set
// up: the detach itself, the supervisor's pid in its file, its event queue
// and pipe, the first fork without restart.  The invoker waits for the
// supervisor to be set up, so each fails the start: the detached process's
// own message reaches the standard error kivren was started with (also
// under -f), the invoker exits with status 1, and no pidfile is left.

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

// The descriptors kivren may open under a limit.  With the standard three
// and the output file in use, the invoker needs two more for its word with
// the detached process (the dynamic loader needs one for a moment before);
// the detached process keeps one of them until it is set up and has the
// other for its queue; then come the queue's signal source and the pipe's
// two ends.  The pidfiles take two descriptors each (the file and its
// directory): the limits of 10 to 12 that a start with them was seen to
// pass with while its supervisor had failed.
struct LimitCase {
	const char *name;
	rlim_t max_fds;
	bool pidfiles;
	bool
	    null_std_fds; // -f: the message must reach the invoker all the same
	const char *message;
};

using kivren_test::PrintTo;

const LimitCase limit_cases[] = {
    {"NoRoomForTheWord", 5, false, false,
        "kivren: daemon: Too many open files\n"},
    {"NoRoomForTheSignalSource", 6, false, false,
        "kivren: failed to register kevent: Too many open files\n"},
    {"NoRoomForThePipe", 7, false, false,
        "kivren: pipe: Too many open files\n"},
    {"NoRoomForThePipesWriteEnd", 8, false, false,
        "kivren: pipe: Too many open files\n"},
    {"Pidfiles10", 10, true, false,
        "kivren: failed to register kevent: Too many open files\n"},
    {"Pidfiles10NullStdFds", 10, true, true,
        "kivren: failed to register kevent: Too many open files\n"},
    {"Pidfiles11", 11, true, false, "kivren: pipe: Too many open files\n"},
    {"Pidfiles12", 12, true, false, "kivren: pipe: Too many open files\n"},
    {"Pidfiles12NullStdFds", 12, true, true,
        "kivren: pipe: Too many open files\n"},
};

class SupervisorSetUp : public ::testing::TestWithParam<LimitCase> {};

// The start was reported a success (status 0) while the supervisor had
// failed to set itself up and the command never ran.
TEST_P(SupervisorSetUp, FailureFailsTheStart)
{
	const LimitCase &c = GetParam();
	TempDir dir;
	const std::string ran = dir.file("ran"), spid = dir.file("s.pid"),
	                  cpid = dir.file("c.pid");
	RunOptions opts;
	rlim_t max_fds = c.max_fds;
	opts.in_child = [max_fds] {
		struct rlimit limit = {max_fds, max_fds};
		return setrlimit(RLIMIT_NOFILE, &limit) == 0;
	};
	// In a sanitizer build the leak check at exit needs descriptors that
	// this test takes away; any other report still lands on stderr.
	opts.set_env = {"ASAN_OPTIONS=detect_leaks=0"};
	std::vector<std::string> args{"-r", "-o", dir.file("out")};
	if (c.pidfiles)
		args.insert(args.end(), {"-P", spid, "-p", cpid});
	if (c.null_std_fds)
		args.push_back("-f");
	args.insert(args.end(), {"/bin/sh", "-c", "echo > " + ran});
	RunResult run = run_kivren(args, opts);
	EXPECT_TRUE(refused(run, 1));
	EXPECT_EQ(run.err(), c.message);
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(ran)) << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(Limits, SupervisorSetUp,
    ::testing::ValuesIn(limit_cases), row_name);

// The queue cannot be had at all (strace fails its creation: under a
// limit the invoker's end of the word, closed in the detached process,
// leaves room for it).
TEST(SupervisorSetUp, NoQueueFailsTheStart)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string spid = dir.file("s.pid"), ran = dir.file("ran");
	RunResult run = run_kivren_traced(dir.file("strace.log"),
	    {"-e", "trace=epoll_create1", "-e",
	        "inject=epoll_create1:error=EMFILE"},
	    {"-f", "-r", "-P", spid, "/bin/sh", "-c", "echo > " + ran});
	ASSERT_TRUE(run.finished);
	EXPECT_EQ(run.status.code(), 1) << run.err();
	EXPECT_EQ(run.err(), "kivren: kqueue: Too many open files\n");
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(ran)) << "the command ran";
}

// A supervisor pid that a full file system would not take was lost: the
// start said 0 and the supervisor pidfile stayed empty.
TEST(SupervisorSetUp, FullFileSystemFailsTheStart)
{
	TempDir dir;
	const std::string disk = dir.file("disk");
	SmallDisk full_disk(disk, "64k", true);
	if (!full_disk.ok())
		GTEST_SKIP() << full_disk.skip_reason();
	const std::string spid = disk + "/s.pid", cpid = disk + "/c.pid",
	                  ran = dir.file("ran");
	for (const char *std_fds : {"-c", "-f"}) {
		RunResult run = run_kivren({std_fds, "-P", spid, "-p", cpid,
		    "-o", dir.file("out"), "/bin/sh", "-c", "echo > " + ran});
		EXPECT_TRUE(refused(run, 1)) << std_fds;
		EXPECT_EQ(run.err(),
		    "kivren: " + errno_text(spid, ENOSPC) + "\n")
		    << std_fds;
		EXPECT_FALSE(file_exists(spid)) << std_fds;
		EXPECT_FALSE(file_exists(cpid)) << std_fds;
		EXPECT_FALSE(file_exists(ran))
		    << std_fds << ": the command ran";
	}
}

// Without restart a first fork that fails ends the supervisor: the start
// has failed.  With restart the supervisor is set up and tries again after
// the pause: the start has succeeded.
TEST(SupervisorSetUp, FirstForkFailsTheStartOnlyWithoutRestart)
{
	PidsCgroup cgroup;
	if (!cgroup.ok())
		GTEST_SKIP() << "no pids cgroup: " << cgroup.skip_reason();
	// The invoker and the detached process, and no room for a child.
	ASSERT_TRUE(cgroup.set_max("2"));
	TempDir dir;
	const std::string spid = dir.file("s.pid"), ran = dir.file("ran");
	const std::string fork_warning =
	    "kivren: " + errno_text("fork", EAGAIN) + "\n";
	RunOptions opts;
	opts.in_child = [&cgroup] { return cgroup.add(getpid()); };
	// The leak check at exit starts a task of its own, which the limit
	// refuses.
	opts.set_env = {leak_check_off()};

	RunResult once =
	    run_kivren({"-f", "-P", spid, "/bin/sh", "-c", "echo > " + ran},
	        opts);
	EXPECT_TRUE(refused(once, 1));
	EXPECT_EQ(once.err(), fork_warning);
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(ran));

	RunResult again =
	    run_kivren({"-r", "-P", spid, "/bin/sh", "-c", "echo > " + ran},
	        opts);
	ASSERT_TRUE(started(again)) << again.err();
	EXPECT_EQ(read_file(spid), std::to_string(again.detached.pid()) + "\n");
	EXPECT_TRUE(again.wait_err_contains(fork_warning, 10)) << again.err();
	ASSERT_TRUE(cgroup.set_max("max"));
	EXPECT_TRUE(wait_for_file(ran, 10).has_value())
	    << "the command did not run after the pause";
	again.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(again.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(spid));
}

// With -f the detach points the standard descriptors at /dev/null, and
// fails if that is no device.  Supervising, the failure goes through the
// orderly end and fails the start: the pidfiles made before the detach are
// removed.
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
	EXPECT_TRUE(refused(run, 1));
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
