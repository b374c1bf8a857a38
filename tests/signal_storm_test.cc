// Signal storm: thousands of SIGHUPs (each a reopen of the output file)
// and SIGCHLDs that announce no ended child of the supervisor's, sent
// while the relay is busy and while the command starts and reaps
// subprocesses of its own.  Nothing may be lost or doubled, the supervisor
// may not warn, and it ends (status 1) only when the command does.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "harness.h"

using namespace kivren_test;

namespace {

constexpr unsigned long total_lines = 200000;
constexpr int rounds = 200;
constexpr unsigned long lines_per_round = total_lines / rounds;
constexpr int signals_per_round = 25; // of each kind
constexpr int signals_per_burst = 5;

// The supervisor keeps the signals it watches blocked: until it has taken
// them they are pending on the process.
bool
pending_either(pid_t pid)
{
	auto set = proc_sigset(pid, "ShdPnd");
	return !set || (*set & (sigbit(SIGHUP) | sigbit(SIGCHLD))) != 0;
}

TEST(SignalStorm, NothingLostNoWarningEndsOnlyWithTheCommand)
{
	TempDir dir;
	const std::string out = dir.file("out"), stop = dir.file("stop"),
	                  spawned = dir.file("spawned");
	FeedPipe feed;
	ASSERT_TRUE(feed.ok());
	RunOptions opts;
	opts.pass_fds = {{feed.read_fd(), 0}};
	// Beside cat, a loop that starts and reaps short-lived processes until
	// told to stop; it writes its count where the relay does not see it.
	std::string script = "(n=0; while [ ! -e " + stop +
	    " ]; do /bin/true; n=$((n+1)); done; echo $n > " + spawned +
	    ") & cat; : > " + stop + "; wait";
	auto t0 = std::chrono::steady_clock::now();
	kivren_test::RunResult run =
	    run_kivren({"-H", "-o", out, "-P", dir.file("sup.pid"), "sh", "-c",
	                   script},
	        opts);
	feed.close_read();
	ASSERT_TRUE(started(run));
	const pid_t sup = run.detached.pid();

	const std::string input = numbered_lines(1, total_lines);
	long long sighups = 0, sigchlds = 0, bursts_taken = 0;
	for (int r = 0; r < rounds; r++) {
		std::string_view round(input.data() +
		        r * lines_per_round * numbered_line_length,
		    lines_per_round * numbered_line_length);
		ASSERT_TRUE(feed.write_all(round, 30))
		    << "the relay stopped taking lines in round " << r << ": "
		    << run.err();
		for (int i = 1; i <= signals_per_round; i++) {
			ASSERT_EQ(kill(sup, SIGHUP), 0)
			    << "the supervisor is gone in round " << r;
			sighups++;
			ASSERT_EQ(kill(sup, SIGCHLD), 0);
			sigchlds++;
			// Now and then let the supervisor take them off its queue,
			// so that many reach it as events of their own rather
			// than merged into one.
			if (i % signals_per_burst == 0) {
				ASSERT_TRUE(wait_until(
				    [&] { return !pending_either(sup); }, 10))
				    << "the supervisor does not take its signals: "
				    << run.err();
				bursts_taken++;
			}
		}
	}
	ASSERT_TRUE(run.detached.running());
	EXPECT_NE(proc_state(sup), 'Z')
	    << "the supervisor ended before its command";
	feed.close_write();
	EXPECT_EQ(end_of(run.detached, 30), "exit 1") << run.err();
	double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
	        .count();

	auto text = read_file(out);
	ASSERT_TRUE(text);
	unsigned long next = 0;
	EXPECT_EQ(numbered_fault(*text, 1, &next), "");
	EXPECT_EQ(next, total_lines + 1) << "lines missing at the end";
	EXPECT_EQ(text->size(), input.size());
	EXPECT_EQ(run.err(), "") << "the supervisor warned";
	auto count = read_file(spawned);
	ASSERT_TRUE(count) << "the subprocess loop did not finish";
	long subprocesses = std::atol(count->c_str());
	EXPECT_GT(subprocesses, 0);

	record_figure("lines_sent", static_cast<long long>(total_lines));
	record_figure("lines_received",
	    static_cast<long long>(text->size() / numbered_line_length));
	record_figure("sighups_sent", sighups);
	record_figure("sigchlds_sent", sigchlds);
	record_figure("signal_bursts_taken_apart", bursts_taken);
	record_figure("subprocesses_of_the_command",
	    static_cast<long long>(subprocesses));
	record_figure("seconds", seconds);
}

} // namespace
