// Rotation storm: the output file is renamed away and the supervisor sent
// SIGHUP over and over while a million lines pass through the relay.  The
// files, taken in rotation order, must hold every line exactly once, in
// order, and no line may be cut between two files.
//
// The test itself writes the lines (into `cat`, the command) in rounds and
// rotates after each round without waiting for the relay to catch up, so
// every rotation can find lines still on their way.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "harness.h"

using namespace kivren_test;

namespace {

constexpr unsigned long total_lines = 1000000;
constexpr int rotations = 100;
constexpr unsigned long lines_per_round = total_lines / rotations;

long long
size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(RotationStorm, EveryLineOnceInOrderAcrossTheFiles)
{
	TempDir dir;
	const std::string out = dir.file("out");
	FeedPipe feed;
	ASSERT_TRUE(feed.ok());
	RunOptions opts;
	opts.pass_fds = {{feed.read_fd(), 0}};
	auto t0 = std::chrono::steady_clock::now();
	kivren_test::RunResult run =
	    run_kivren({"-H", "-o", out, "-P", dir.file("sup.pid"), "cat"},
	        opts);
	feed.close_read();
	ASSERT_TRUE(started(run));
	const pid_t sup = run.detached.pid();

	const std::string input = numbered_lines(1, total_lines);
	long long written = 0, rotated_bytes = 0, max_in_flight = 0;
	int overlapped = 0;
	for (int r = 1; r <= rotations; r++) {
		std::string_view round(input.data() + written,
		    lines_per_round * numbered_line_length);
		ASSERT_TRUE(feed.write_all(round, 30))
		    << "the relay stopped taking lines in round " << r;
		written += static_cast<long long>(round.size());

		// What has not reached a file yet is still on its way through
		// cat, the pipe and the relay.
		long long in_flight = written - rotated_bytes - size_of(out);
		if (in_flight > 0)
			overlapped++;
		max_in_flight = std::max(max_in_flight, in_flight);

		const std::string rotated = out + "." + std::to_string(r);
		ASSERT_EQ(rename(out.c_str(), rotated.c_str()), 0)
		    << "round " << r;
		ASSERT_EQ(kill(sup, SIGHUP), 0);
		// The reopen creates the file and closes the old one at once:
		// from then on the rotated file is final.
		ASSERT_TRUE(wait_until([&] { return file_exists(out); }, 10))
		    << "no new file after rotation " << r << ": " << run.err();
		rotated_bytes += size_of(rotated);
	}
	feed.close_write();
	EXPECT_EQ(end_of(run.detached, 30), "exit 1") << run.err();
	double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
	        .count();

	std::string all;
	int empty_files = 0;
	for (int r = 1; r <= rotations + 1; r++) {
		std::string name =
		    r <= rotations ? out + "." + std::to_string(r) : out;
		auto text = read_file(name);
		ASSERT_TRUE(text) << name;
		if (text->empty())
			empty_files++;
		else
			EXPECT_EQ(text->back(), '\n')
			    << "a line is cut at the end of " << name;
		all += *text;
	}
	unsigned long next = 0;
	std::string fault = numbered_fault(all, 1, &next);
	EXPECT_EQ(fault, "");
	EXPECT_EQ(next, total_lines + 1) << "lines missing at the end";
	EXPECT_EQ(all.size(), input.size());
	EXPECT_EQ(run.err(), "");

	record_figure("lines_sent", static_cast<long long>(total_lines));
	record_figure("lines_received",
	    static_cast<long long>(all.size() / numbered_line_length));
	record_figure("rotations", static_cast<long long>(rotations));
	record_figure("rotations_with_lines_in_flight",
	    static_cast<long long>(overlapped));
	record_figure("max_bytes_in_flight_at_rotation", max_in_flight);
	record_figure("empty_files", static_cast<long long>(empty_files));
	record_figure("seconds", seconds);
}

} // namespace
