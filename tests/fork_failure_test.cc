// A fork that fails: the supervisor, alone in a cgroup whose pids.max has
// no room for a child, warns "fork" with the system's text after each
// pause and tries again after the next; once the limit is lifted the
// command runs again.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness.h"

using namespace kivren_test;

namespace {

const std::string fork_warning =
    "kivren: fork: Resource temporarily unavailable\n";

TEST(ForkFailure, WarnsAfterEachPauseAndRecoversWhenLifted)
{
	PidsCgroup cgroup;
	if (!cgroup.ok())
		GTEST_SKIP() << "no pids cgroup: " << cgroup.skip_reason();
	TempDir dir;
	const std::string out = dir.file("out"), cpid = dir.file("child.pid"),
	                  spid = dir.file("sup.pid");
	// Each child prints one line and ends; a restart follows a second later.
	kivren_test::RunResult run = run_kivren({"-R", "1", "-p", cpid, "-P",
	    spid, "-o", out, "sh", "-c", "echo run $$"});
	ASSERT_TRUE(started(run));
	const pid_t sup = run.detached.pid();
	ASSERT_TRUE(wait_for_file_contains(out, "run ", 10)) << run.err();

	ASSERT_TRUE(cgroup.set_max("1"));
	ASSERT_TRUE(cgroup.add(sup))
	    << "cannot move the supervisor into " << cgroup.path();
	ASSERT_EQ(cgroup.procs(), std::vector<pid_t>{sup});

	// A child started before the move may still end its cycle; after
	// that, every restart fails.
	constexpr size_t failures = 3;
	ASSERT_TRUE(run.wait_err_contains(fork_warning, 10)) << run.err();
	auto t_first = std::chrono::steady_clock::now();
	const size_t warnings_at_first = count_of(run.err(), fork_warning);
	const size_t runs_at_first =
	    count_of(read_file(out).value_or(""), "run ");
	ASSERT_TRUE(wait_until(
	    [&] { return count_of(run.err(), fork_warning) >= failures; },
	    10 + failures * 2))
	    << run.err();
	double span = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - t_first)
	                  .count();
	const std::string err = run.err();
	const size_t warnings = count_of(err, fork_warning);
	EXPECT_EQ(count_of(err, "\n"), warnings)
	    << "other diagnostics: " << err;
	EXPECT_EQ(count_of(read_file(out).value_or(""), "run "), runs_at_first)
	    << "a child ran despite the limit";
	// Attempts are a pause apart, not in a loop: over `span` seconds a
	// one-second pause allows about `span` more of them.
	EXPECT_LE(static_cast<double>(warnings - warnings_at_first), span + 1.0)
	    << warnings - warnings_at_first << " more warnings in " << span
	    << " s";
	EXPECT_TRUE(run.detached.running());
	EXPECT_EQ(read_file(cpid), "")
	    << "no child runs, so the child pidfile stays empty";
	const long refused = cgroup.refused_forks();

	ASSERT_TRUE(cgroup.set_max("max"));
	ASSERT_TRUE(wait_until(
	    [&] {
		    return count_of(read_file(out).value_or(""), "run ") >
		        runs_at_first;
	    },
	    10))
	    << "the command did not run again: " << run.err();
	const size_t warnings_after = count_of(run.err(), fork_warning);
	EXPECT_LE(warnings_after, warnings + 1)
	    << "fork still failing after the limit was lifted";

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));

	record_figure("cgroup", cgroup.kind());
	record_figure("fork_warnings", static_cast<long long>(warnings_after));
	record_figure("forks_refused_by_the_cgroup",
	    static_cast<long long>(refused));
	record_figure("seconds_between_first_and_last_counted_warning", span);
	record_figure("runs_before_the_limit",
	    static_cast<long long>(runs_at_first));
	record_figure("runs_in_all",
	    static_cast<long long>(
	        count_of(read_file(out).value_or(""), "run ")));
}

} // namespace
