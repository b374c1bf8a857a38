// Started by `unshare -p` without --fork, kivren stays in its namespace and
// its children land in a new one below it.  Both pidfiles speak of the
// namespace kivren was started in, the one that reads them.

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace kivren_test;

namespace {

TEST(PidNamespace, BothPidfilesNameProcessesOfTheStartingNamespace)
{
	auto [why, status] = run_capturing("unshare -p true 2>&1");
	if (status != 0)
		GTEST_SKIP() << "no new pid namespace here: " << why;
	TempDir dir;
	const std::string spid = dir.file("sup.pid"),
	                  cpid = dir.file("child.pid");
	RunOptions opts;
	opts.program = "/usr/bin/unshare";
	RunResult run =
	    run_kivren({"-p", kivren_path(), "-P", spid, "-p", cpid,
	                   helper_path("probe"), dir.file("report"), "forever"},
	        opts);
	ASSERT_TRUE(started(run)) << run.err();
	const pid_t sup = wait_for_pid_file(spid, 10);
	const pid_t child = wait_for_pid_file(cpid, 10);
	ASSERT_EQ(sup, run.detached.pid());
	// The child pidfile held the child's pid inside the new namespace (2).
	EXPECT_EQ(proc_ppid(child), sup) << "child pidfile: " << child;
	EXPECT_EQ(proc_children(sup), std::vector<pid_t>{child});
	// The command sees itself as the second process of its namespace.
	auto r = wait_probe_report(dir.file("report"));
	ASSERT_TRUE(r);
	EXPECT_EQ((*r)["pid"], "2");
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

} // namespace
