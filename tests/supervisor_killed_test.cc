// A supervisor killed outright (SIGKILL) sends its child nothing: the child
// keeps running and no signal of any kind arrives for it, not even one a
// parent's death could bring.  The pidfiles stay behind but their locks go
// with the supervisor, since the command never holds the pidfile
// descriptors, so a new instance takes both pidfiles at once while the old
// child still runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// Signals a parent's death or a stop could bring; holdsig keeps them all
// blocked, so whatever comes stays pending where /proc shows it.
const std::vector<int> held = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM};

// How the killed supervisor was started: the locks must go whatever it was
// doing besides holding them.
struct KilledCase {
	const char *name;
	std::vector<std::string> options;
};

using kivren_test::PrintTo;

class KilledSupervisor : public ::testing::TestWithParam<KilledCase> {};

TEST_P(KilledSupervisor, ChildRunsOnUntouchedAndANewInstanceTakesOver)
{
	TempDir dir;
	const std::string cpid = dir.file("child.pid"),
	                  spid = dir.file("sup.pid"),
	                  gone = dir.file("old.pid");
	auto command = [&](const std::string &child_report) {
		std::vector<std::string> args = {"-p", cpid, "-P", spid};
		for (const std::string &o : GetParam().options)
			args.push_back(o == "OUT" ? dir.file("out") : o);
		args.insert(args.end(), {helper_path("holdsig"), child_report});
		for (int s : held)
			args.push_back(std::to_string(s));
		return args;
	};
	RunResult first = run_kivren(command(gone));
	ASSERT_TRUE(started(first));
	const pid_t old_child = wait_for_pid_file(gone, 10);
	ASSERT_GT(old_child, 0) << first.err();
	ASSERT_EQ(wait_for_pid_file(cpid, 10), old_child);
	ASSERT_EQ(wait_for_pid_file(spid, 10), first.detached.pid());

	first.detached.signal(SIGKILL);
	ASSERT_EQ(end_of(first.detached, 10), "signal 9 (Killed)");
	// Orphaned, the child comes to us, the subreaper, and runs on.
	ASSERT_TRUE(
	    wait_until([&] { return proc_ppid(old_child) == getpid(); }, 10));
	EXPECT_NE(proc_state(old_child), 'Z');
	EXPECT_NE(proc_state(old_child), 0)
	    << "the command should outlive its supervisor";
	auto shared = proc_sigset(old_child, "ShdPnd"),
	     own = proc_sigset(old_child, "SigPnd");
	ASSERT_TRUE(shared && own);
	EXPECT_EQ(*shared | *own, 0u)
	    << "a signal reached the child of the killed supervisor";
	// The files stay; their locks went with the supervisor.
	EXPECT_TRUE(file_exists(cpid));
	EXPECT_TRUE(file_exists(spid));
	EXPECT_FALSE(flock_held_elsewhere(cpid));
	EXPECT_FALSE(flock_held_elsewhere(spid));

	// The same pidfiles, at once, while the old child lives.
	RunResult second = run_kivren(command(dir.file("new.pid")));
	ASSERT_TRUE(started(second));
	const pid_t new_child = wait_for_pid_file(dir.file("new.pid"), 10);
	ASSERT_GT(new_child, 0) << second.err();
	EXPECT_EQ(wait_for_pid_file(spid, 10), second.detached.pid());
	EXPECT_EQ(read_file(spid),
	    std::to_string(second.detached.pid()) + "\n");
	EXPECT_EQ(wait_for_pid_file(cpid, 10), new_child);
	EXPECT_TRUE(flock_held_elsewhere(cpid));
	EXPECT_TRUE(flock_held_elsewhere(spid));
	EXPECT_NE(proc_state(old_child), 0) << "the old child should still run";
	EXPECT_EQ(second.err(), "");

	second.detached.signal(SIGTERM);
	// The new child holds SIGTERM blocked: it stays until killed.
	ASSERT_TRUE(wait_until(
	    [&] {
		    auto p = proc_sigset(new_child, "ShdPnd");
		    return p && (*p & sigbit(SIGTERM)) != 0;
	    },
	    10))
	    << "the new supervisor did not pass SIGTERM on";
	kill(new_child, SIGKILL);
	EXPECT_EQ(end_of(second.detached, 10), "exit 1") << second.err();
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
	kill_and_reap(old_child);

	record_figure("signals_watched_on_the_orphan",
	    static_cast<long long>(held.size()));
	record_figure("signals_pending_on_the_orphan",
	    static_cast<long long>(__builtin_popcountll(*shared | *own)));
}

// "OUT" stands for a file in the test's directory.
INSTANTIATE_TEST_SUITE_P(Started, KilledSupervisor,
    ::testing::Values(KilledCase{"Plain", {}},
        KilledCase{"WithOutputFile", {"-o", "OUT"}},
        KilledCase{"WithRestart", {"-r"}}),
    row_name);

} // namespace
