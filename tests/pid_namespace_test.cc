// Started by `unshare -p` without --fork, kivren stays in its namespace and
// its children land in a new one below it.  Both pidfiles speak of the
// namespace kivren was started in, the one that reads them, also when that
// namespace is itself below another.

#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

using namespace kivren_test;

namespace {

class PidNamespace : public ::testing::Test {
protected:
	void SetUp() override
	{
		auto [why, status] = run_capturing("unshare -p -f true 2>&1");
		if (status != 0)
			GTEST_SKIP() << "no new pid namespace here: " << why;
	}

	TempDir dir;
	const std::string spid = dir.file("sup.pid"),
	                  cpid = dir.file("child.pid");
};

TEST_F(PidNamespace, BothPidfilesNameProcessesOfTheStartingNamespace)
{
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

// The pid of `pid` one namespace below the test's: the second NSpid entry
// of the test's /proc; -1 if there is none.
pid_t
pid_one_level_down(pid_t pid)
{
	auto ids = split(proc_status_field(pid, "NSpid").value_or(""), '\t');
	return ids.size() >= 2 ? std::stoi(ids[1]) : -1;
}

// Started in a namespace that is itself nested, below one whose /proc is
// mounted (the test's), kivren reads NSpid entries for each level down to
// its own: its pid is the last of them, not the first.
TEST_F(PidNamespace, NestedStartStillNamesProcessesOfTheStartingNamespace)
{
	RunOptions opts;
	opts.program = "/bin/sh";
	// The namespace's first process stays, as "sleep", while the test
	// looks; it returns once the child pidfile holds a pid.
	RunResult run = run_kivren(
	    {"-c",
	        "unshare -p -f /bin/sh -c 'unshare -p \"$0\" \"$@\"; "
	        "exec sleep 600' \"$0\" -P \"$1\" -p \"$2\" \"$3\" \"$4\" "
	        "forever </dev/null >/dev/null 2>&1 & "
	        "until [ -s \"$2\" ]; do sleep 0.01; done",
	        kivren_path(), spid, cpid, helper_path("probe"),
	        dir.file("report")},
	    opts);
	ASSERT_TRUE(run.finished);
	ASSERT_EQ(run.status.code(), 0) << run.err();
	ASSERT_TRUE(run.detached.valid());
	auto first = proc_children(run.detached.pid());
	ASSERT_EQ(first.size(), 1u);
	ASSERT_TRUE(wait_until(
	    [&] {
		    return proc_cmdline(first[0]) ==
		        std::vector<std::string>{"sleep", "600"};
	    },
	    10))
	    << "the invoker did not end";
	auto sups = proc_children(first[0]);
	ASSERT_EQ(sups.size(), 1u);
	auto children = proc_children(sups[0]);
	ASSERT_EQ(children.size(), 1u);
	EXPECT_EQ(wait_for_pid_file(spid, 10), pid_one_level_down(sups[0]));
	EXPECT_EQ(wait_for_pid_file(cpid, 10), pid_one_level_down(children[0]));
	// The end of the namespace's first process ends all of it.  The outer
	// unshare then exits 1 (Debian 12) or ends by the same signal as its
	// child (Debian 13).
	kill(first[0], SIGKILL);
	const std::string end = end_of(run.detached, 10);
	EXPECT_TRUE(end == "exit 1" || end == "signal 9 (Killed)") << end;
}

} // namespace
