// A supervisor that has gone quiet after a burst returns to its quiet
// footprint: the pages of the read buffer that only the burst needed are
// given back.  Measured as a ratio of one run (the supervisor's anonymous
// resident memory, quiet before and quiet again after), never a time.

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

using namespace kivren_test;

namespace {

// The supervisor's anonymous resident memory in kB (RssAnon); -1 if gone.
long
rss_anon_kb(pid_t pid)
{
	auto field = proc_status_field(pid, "RssAnon");
	return field ? std::stol(*field) : -1;
}

// What follows the burst: a line of its own (a small read), or nothing at
// all, the end of most bursts.
struct AfterCase {
	const char *name;
	bool small_line;
};

const AfterCase after_cases[] = {
    {"SmallRead", true},
    {"Silence", false},
};

class QuietMemory : public ::testing::TestWithParam<AfterCase> {};

TEST_P(QuietMemory, ABurstsPagesGoBack)
{
	TempDir dir;
	const std::string out = dir.file("out"), burst = dir.file("burst"),
	                  after = dir.file("after");
	// A line, then on cue a burst of 18 MB in 64 KiB writes, then on
	// cue a line of its own, then quiet.
	RunResult run =
	    run_kivren({"-o", out, "-P", dir.file("sup.pid"), "sh", "-c",
	        "echo first; until [ -e \"$0\" ]; do sleep 0.01; done; "
	        "\"$2\" -b 2000000; "
	        "until [ -e \"$1\" ]; do sleep 0.01; done; echo small; "
	        "exec sleep 1000",
	        burst, after, helper_path("numbers")});
	ASSERT_TRUE(started(run)) << run.err();
	const pid_t sup = run.detached.pid();
	ASSERT_TRUE(wait_for_file_contains(out, "first\n", 10)) << run.err();
	const long quiet = rss_anon_kb(sup);
	ASSERT_GT(quiet, 0);

	write_file(burst, "");
	ASSERT_TRUE(wait_for_file(out, 60, [](const std::string &t) {
		return t.size() >= 6 + 2000000 * numbered_line_length;
	})) << run.err();
	const long busy = rss_anon_kb(sup);
	long quiet_again = busy;
	if (GetParam().small_line) {
		write_file(after, "");
		ASSERT_TRUE(wait_for_file_contains(out, "small\n", 10))
		    << run.err();
		quiet_again = rss_anon_kb(sup);
	} else {
		// Given back after a moment without output, not at once.
		(void)wait_until(
		    [&] {
			    quiet_again = rss_anon_kb(sup);
			    return quiet_again * 100 <= quiet * 110;
		    },
		    10);
	}

	record_figure("rss_anon_kb_quiet", static_cast<long long>(quiet));
	record_figure("rss_anon_kb_after_burst", static_cast<long long>(busy));
	record_figure("rss_anon_kb_quiet_again",
	    static_cast<long long>(quiet_again));
	// The burst's read buffer is 64 KiB; the supervisor's own anonymous
	// memory, a few hundred kB.
	EXPECT_GT(busy, quiet) << "the burst touched no more pages?";
	EXPECT_LE(quiet_again * 100, quiet * 110)
	    << "quiet " << quiet << " kB, after the burst " << busy
	    << " kB, quiet again " << quiet_again << " kB";
	EXPECT_EQ(run.err(), "");
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(After, QuietMemory, ::testing::ValuesIn(after_cases),
    row_name);

} // namespace
