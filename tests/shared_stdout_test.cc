// Standard output without a description of the supervisor's own (no /proc
// to reopen it through, a terminal opened as /dev/tty, which a process
// outside its session cannot open again) is written only when it has room,
// no more at once than that room takes: a standard output that takes
// nothing holds the child back but never the supervisor.  SIGTERM reaches
// the child, and once it has ended the sink is given up after 5 seconds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// The supervisor's one child waits in a write to its full pipe: the
// supervisor takes nothing from it, as it should while its sink has no room.
bool
child_held_back(pid_t supervisor)
{
	std::vector<pid_t> children = proc_children(supervisor);
	return children.size() == 1 &&
	    read_file("/proc/" + std::to_string(children[0]) + "/wchan")
	        .value_or("")
	        .find("pipe_write") != std::string::npos;
}

// kivren with standard output `out` (in the invoker: descriptor 1 after
// `setup`, which runs just before the exec), endless lines into a sink that
// takes none of them: stopped with SIGTERM, it ends within the give-up.
void
expect_stop_with_stalled_stdout(int out, const std::function<bool()> &setup)
{
	TempDir dir;
	const std::string spid = dir.file("sup.pid");
	RunOptions opts;
	opts.pass_fds = {{out, STDOUT_FILENO}};
	opts.in_child = setup;
	RunResult run =
	    run_kivren({"-P", spid, helper_path("numbers"), "0"}, opts);
	ASSERT_TRUE(started(run)) << run.err();
	ASSERT_TRUE(
	    wait_until([&] { return child_held_back(run.detached.pid()); }, 10))
	    << "standard output never filled: " << run.err();

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 5 + 10), "exit 1")
	    << "the supervisor did not stop: " << run.err();
	EXPECT_FALSE(file_exists(spid));
	EXPECT_NE(run.err().find(
	              "kivren: standard output took nothing for 5 seconds: "),
	    std::string::npos)
	    << run.err();
}

TEST(SharedStdout, PipeWithoutProcIsBounded)
{
	if (std::string why = root_missing("hiding /proc"); !why.empty())
		GTEST_SKIP() << why;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	// kivren and its child in a mount namespace of their own, with an
	// empty /proc.
	auto no_proc = [] {
		return unshare(CLONE_NEWNS) == 0 &&
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
		        nullptr) == 0 &&
		    mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
	};
	expect_stop_with_stalled_stdout(fds[1], no_proc);
	close(fds[0]);
	close(fds[1]);
}

TEST(SharedStdout, TerminalOnHoldReachedAsDevTtyIsBounded)
{
	int master = -1, slave = -1;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		GTEST_SKIP() << errno_text("openpty");
	(void)fcntl(master, F_SETFD, FD_CLOEXEC);
	(void)fcntl(slave, F_SETFD, FD_CLOEXEC);
	// Output on hold, as after ^S.
	ASSERT_EQ(tcflow(slave, TCOOFF), 0) << errno_text("tcflow");
	// The invoker leads a session whose terminal is the pty, and gives
	// kivren /dev/tty as standard output: the detached supervisor, in a
	// session of its own, cannot open it again.
	auto dev_tty = [] {
		if (setsid() == -1 || ioctl(STDOUT_FILENO, TIOCSCTTY, 0) == -1)
			return false;
		int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
		return tty >= 0 && dup2(tty, STDOUT_FILENO) == STDOUT_FILENO &&
		    close(tty) == 0;
	};
	expect_stop_with_stalled_stdout(slave, dev_tty);
	close(slave);
	close(master);
}

} // namespace
