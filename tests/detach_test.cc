// The invoker's exit is what a service manager waits for before it reads the
// supervisor pidfile (systemd's Type=forking with PIDFile=): by then the
// detached supervisor's pid must be in the file.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

using namespace kivren_test;

namespace {

// The pid was written by the detached process after the invoker had already
// exited, so a reader right after the exit could find the file empty.  Many
// runs, since the old order lost the race only now and then.
TEST(Detach, SupervisorPidfileHoldsThePidOnceTheInvokerHasExited)
{
	for (int round = 0; round < 40; round++) {
		TempDir dir;
		std::string sup_pid = dir.file("sup.pid");
		RunResult run = run_kivren({"-P", sup_pid, "/bin/sleep", "60"});
		ASSERT_TRUE(run.finished);
		ASSERT_EQ(run.status.code(), 0) << run.err();
		ASSERT_TRUE(run.detached.valid());
		EXPECT_EQ(read_file(sup_pid),
		    std::to_string(run.detached.pid()) + "\n")
		    << "round " << round;
	}
}

// The invoker wrote the pid right after the fork, before the detached
// process had its own session: a script that signalled the pid's process
// group the moment kivren returned got ESRCH.  strace holds the setsid back;
// the script reads the pidfile as soon as the invoker is gone, or as soon as
// the file holds a pid while the invoker still runs (a reader that polls it
// must not find the pid any earlier than one that waits for the exit).
struct ReaderCase {
	const char *name;
	const char *until_readable; // the shell's start of kivren ($0 $1)
};

using kivren_test::PrintTo;

const ReaderCase reader_cases[] = {
    {"AfterTheInvokerExits", "\"$0\" -P \"$1\" /bin/sleep 60 || exit; "},
    {"WhileTheInvokerRuns",
        "\"$0\" -P \"$1\" /bin/sleep 60 & "
        "until [ -s \"$1\" ]; do sleep 0.01; done; "},
};

class PidfileReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PidfileReader, SupervisorPidfileNamesASessionLeaderOnceReadable)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string sup_pid = dir.file("sup.pid"),
	                  stat = dir.file("stat"),
	                  kill_status = dir.file("kill");
	const std::string delay =
	    std::to_string(static_cast<long>(300000 * timeout_scale()));
	RunOptions opts;
	opts.program = "/bin/sh";
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=setsid", "-e", "inject=setsid:delay_enter=" + delay},
	    {"-c",
	        std::string(GetParam().until_readable) +
	            "read p < \"$1\"; cat /proc/$p/stat > \"$2\"; "
	            "kill -TERM -$p; echo $? > \"$3\"; wait",
	        kivren_path(), sup_pid, stat, kill_status},
	    opts);
	ASSERT_TRUE(run.finished);
	ASSERT_EQ(run.status.code(), 0) << run.err();
	ASSERT_TRUE(run.detached.valid());
	const pid_t pid = run.detached.pid();
	// pid (comm) state ppid pgrp session: the comm is "kivren".
	auto fields = split(read_file(stat).value_or(""), ' ');
	ASSERT_GE(fields.size(), 6u) << read_file(stat).value_or("(none)");
	EXPECT_EQ(fields[0], std::to_string(pid));
	EXPECT_EQ(fields[4], std::to_string(pid)) << "process group";
	EXPECT_EQ(fields[5], std::to_string(pid)) << "session";
	EXPECT_EQ(read_file(kill_status), "0\n") << run.err();
	// The pidfile went with the supervisor the signal stopped.
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(sup_pid));
	EXPECT_TRUE(wait_for_file_contains(dir.file("trace"), "setsid(", 10))
	    << "strace did not see the setsid";
}

INSTANTIATE_TEST_SUITE_P(Detach, PidfileReader,
    ::testing::ValuesIn(reader_cases), row_name);

// The detached process failed its setsid (or ended before it): the invoker
// wrote nothing but still exited 0, so a start that had failed was reported
// as a success.  Now the invoker exits 1 with the detached process's own
// message, and no pidfile stays.
TEST(Detach, AFailedSessionFailsTheStart)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string sup_pid = dir.file("sup.pid");
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=setsid", "-e", "inject=setsid:error=EPERM"},
	    {"-P", sup_pid, "-p", dir.file("child.pid"), "/bin/sleep", "60"});
	ASSERT_TRUE(run.finished);
	EXPECT_EQ(run.status.code(), 1) << run.err();
	EXPECT_EQ(run.err(), "kivren: " + errno_text("daemon", EPERM) + "\n");
	EXPECT_FALSE(file_exists(sup_pid));
	EXPECT_FALSE(file_exists(dir.file("child.pid")));
	EXPECT_TRUE(wait_for_file_contains(dir.file("trace"), "setsid(", 10))
	    << "strace did not see the setsid";
}

// The invoker wrote the supervisor's pid after the handshake, while the
// detached process went on: a child could start, and read the supervisor
// pidfile, before the pid was there.  strace holds every pidfile write
// back; the command reads the file as its first act.
TEST(Detach, ChildFindsTheSupervisorPidInItsFile)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string sup_pid = dir.file("sup.pid"),
	                  seen = dir.file("seen");
	const std::string delay =
	    std::to_string(static_cast<long>(300000 * timeout_scale()));
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=pwrite64", "-e",
	        "inject=pwrite64:delay_enter=" + delay},
	    {"-P", sup_pid, "/bin/sh", "-c", "cat \"$0\" > \"$1\"", sup_pid,
	        seen});
	ASSERT_TRUE(started(run)) << run.err();
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(read_file(seen), std::to_string(run.detached.pid()) + "\n");
	EXPECT_TRUE(wait_for_file_contains(dir.file("trace"), "pwrite64(", 10))
	    << "strace did not see the pidfile written";
}

// The child writes its own pid into its file just before it runs the
// command; the invoker returned without waiting for that write, so a script
// that read the child pidfile the moment the start returned could find it
// empty.  strace holds every pidfile write back; the file is read as soon as
// the invoker has exited.
struct ChildPidfileCase {
	const char *name;
	std::vector<std::string> options; // "-P" gets a file of the test's
};

const ChildPidfileCase child_pidfile_cases[] = {
    {"Alone", {}},
    {"WithSupervisorPidfile", {"-P"}},
    {"Restarting", {"-r", "-R", "1"}},
};

class ChildPidfileOnReturn : public ::testing::TestWithParam<ChildPidfileCase> {
};

TEST_P(ChildPidfileOnReturn, HoldsTheCommandsPid)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string child_pid = dir.file("child.pid");
	const std::string delay =
	    std::to_string(static_cast<long>(300000 * timeout_scale()));
	std::vector<std::string> args;
	for (const std::string &option : GetParam().options) {
		args.push_back(option);
		if (option == "-P")
			args.push_back(dir.file("sup.pid"));
	}
	args.insert(args.end(), {"-p", child_pid, "/bin/sleep", "60"});
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=pwrite64", "-e",
	        "inject=pwrite64:delay_enter=" + delay},
	    args);
	const std::optional<std::string> seen = read_file(child_pid);
	ASSERT_TRUE(started(run)) << run.err();
	std::vector<pid_t> children = proc_children(run.detached.pid());
	ASSERT_EQ(children.size(), 1u);
	EXPECT_EQ(seen, std::to_string(children[0]) + "\n");
	EXPECT_TRUE(wait_for_file_contains(dir.file("trace"), "pwrite64(", 10))
	    << "strace did not see the pidfile written";
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(child_pid));
}

INSTANTIATE_TEST_SUITE_P(Detach, ChildPidfileOnReturn,
    ::testing::ValuesIn(child_pidfile_cases), row_name);

// An invoker killed during the handshake took the pid with it: the
// supervisor ran on for good with an empty pidfile, a second start read
// no pid and a stop by pidfile was impossible.  strace holds the invoker
// in its fork (and the supervisor in its first fork) until the child runs;
// then the invoker is killed.
TEST(Detach, InvokerKilledDuringTheHandshakeLeavesTheSupervisorItsPid)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string sup_pid = dir.file("sup.pid"),
	                  child_pid = dir.file("child.pid"),
	                  killed = dir.file("killed");
	const std::string hold =
	    std::to_string(static_cast<long>(3000000 * timeout_scale()));
	const std::string polls =
	    std::to_string(static_cast<long>(1000 * timeout_scale()));
	RunOptions opts;
	opts.program = "/bin/sh";
	opts.set_env = {leak_check_off()};
	RunResult run = run_kivren(
	    {"-c",
	        "strace -D -f -qq -o /dev/null -e trace=clone "
	        "-e inject=clone:delay_exit=" +
	            hold +
	            ":when=1 \"$0\" -P \"$1\" -p \"$2\" /bin/sleep 60 & "
	            "i=0; until [ -s \"$2\" ]; do i=$((i+1)); "
	            "[ $i -gt " +
	            polls +
	            " ] && exit 3; sleep 0.01; done; "
	            "kill -KILL $!; wait $!; echo $? > \"$3\"",
	        kivren_path(), sup_pid, child_pid, killed},
	    opts);
	ASSERT_TRUE(run.finished);
	ASSERT_EQ(run.status.code(), 0) << "the child never ran: " << run.err();
	ASSERT_EQ(read_file(killed), "137\n") << "the invoker was not held";
	ASSERT_TRUE(run.detached.valid());
	const pid_t pid = run.detached.pid();
	ASSERT_EQ(read_file(sup_pid), std::to_string(pid) + "\n");
	// A second start names it; a stop by pidfile ends it.
	RunResult second = run_kivren(
	    {"-P", sup_pid, "-p", dir.file("other.pid"), "/bin/sleep", "60"});
	EXPECT_TRUE(refused(second, 3));
	EXPECT_EQ(second.err(),
	    "kivren: process already running, pid: " + std::to_string(pid) +
	        "\n");
	ASSERT_EQ(kill(pid, SIGTERM), 0);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(sup_pid));
	EXPECT_FALSE(file_exists(child_pid));
}

} // namespace
