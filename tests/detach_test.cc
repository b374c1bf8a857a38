// The invoker's exit is what a service manager waits for before it reads the
// supervisor pidfile (systemd's Type=forking with PIDFile=): by then the
// detached supervisor's pid must be in the file.

#include "harness.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
