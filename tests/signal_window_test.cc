// Signals in the windows of start-up and launch, held open on purpose:
//
//  - between the supervisor pidfile getting its pid and the event queue
//    (strace delays the queue's epoll_create1): a SIGTERM sent as soon as
//    the pid can be read must stop the supervisor;
//  - between a child's fork and its exec (strace stops the child there until
//    the test, or the SIGCONT after a SIGTERM, lets it go on): a SIGTERM
//    passed on by a stopping supervisor ends the child before the command
//    runs; a SIGHUP sent to the child is dropped, and the command runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "harness.h"

using namespace kivren_test;

namespace {

TEST(SignalWindow, SigtermAsSoonAsTheSupervisorPidfileHoldsThePid)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string spid = dir.file("sup.pid"),
	                  report = dir.file("report");
	const std::string delay =
	    std::to_string(static_cast<int>(2 * timeout_scale())) + "s";

	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=epoll_create1", "-e",
	        "inject=epoll_create1:delay_enter=" + delay},
	    {"-P", spid, helper_path("probe"), report, "forever"});
	ASSERT_TRUE(started(run)) << run.err();
	const pid_t sup = wait_for_pid_file(spid, 10);
	ASSERT_EQ(sup, run.detached.pid());
	run.detached.signal(SIGTERM);

	EXPECT_EQ(end_of(run.detached, 10 + 2), "exit 1")
	    << "the SIGTERM was lost";
	EXPECT_FALSE(file_exists(spid));
	ASSERT_TRUE(
	    wait_for_file_contains(dir.file("trace"), "epoll_create1(", 10))
	    << "strace did not see the queue made: "
	    << read_file(dir.file("trace")).value_or("");
}

// The call that sets the child's ids, by either name: 32-bit x86 and arm
// call it setresuid32.
const std::string setresuid = "/^setresuid(32)?$";

// The child is held between fork and exec: strace stops it (SIGSTOP) at its
// setresuid, the test signals into the window, sees the signal pending, and
// lets the child go on.
class LaunchWindow : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (std::string why = root_missing("-u"); !why.empty())
			GTEST_SKIP() << why;
		if (!have_strace())
			GTEST_SKIP() << "strace is not installed";
		run = run_kivren_traced(trace,
		    {"-e", "trace=" + setresuid, "-e",
		        "inject=" + setresuid + ":signal=SIGSTOP:when=1"},
		    {"-p", cpid, "-P", spid, "-u", "root", helper_path("probe"),
		        report, "0"});
		ASSERT_TRUE(started(run)) << run.err();
		child = wait_for_pid_file(cpid, 10);
		ASSERT_GT(child, 0);
		// strace's line for it: the pid, blanks, the stop.
		auto stopped = [this](const std::string &text) {
			for (const auto &line : split_lines(text))
				if (line.rfind(std::to_string(child) + " ",
				        0) == 0 &&
				    line.find("--- stopped by SIGSTOP ---") !=
				        std::string::npos)
					return true;
			return false;
		};
		ASSERT_TRUE(wait_for_file(trace, 10, stopped))
		    << read_file(trace).value_or("(no trace)");
	}

	// Waits until `signo` is pending for the child, then lets it go on.
	void release_with_pending(int signo)
	{
		ASSERT_TRUE(wait_until(
		    [&] {
			    return (proc_sigset(child, "ShdPnd").value_or(0) &
			               sigbit(signo)) != 0;
		    },
		    10))
		    << "signal " << signo << " not pending in the child";
		ASSERT_EQ(kill(child, SIGCONT), 0);
	}

	TempDir dir;
	const std::string trace = dir.file("trace"),
	                  cpid = dir.file("child.pid");
	const std::string spid = dir.file("sup.pid"),
	                  report = dir.file("report");
	RunResult run;
	pid_t child = -1;
};

// The supervisor continues the stopped child itself, right after the
// SIGTERM.
TEST_F(LaunchWindow, PassedOnSigtermEndsTheChildBeforeTheCommand)
{
	run.detached.signal(SIGTERM);
	EXPECT_TRUE(wait_process_ended(child, 10))
	    << "the stopped child was not continued";
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(report))
	    << "the command ran: " << read_file(report).value_or("");
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
}

TEST_F(LaunchWindow, SighupToTheChildIsDropped)
{
	ASSERT_EQ(kill(child, SIGHUP), 0);
	release_with_pending(SIGHUP);
	auto r = wait_probe_report(report);
	ASSERT_TRUE(r) << "the command never ran";
	EXPECT_EQ((*r)["pid"], std::to_string(child));
	EXPECT_EQ((*r)["sighup"], "default");
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

} // namespace
