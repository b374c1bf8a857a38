// A full disk under the output file: each failed write of the relay warns
// "write" with the system's text, the supervisor keeps running and keeps
// passing every line to syslog, and once space is freed and the file
// reopened, lines reach the file again.
//
// The file system is a 256 KiB tmpfs mounted in a mount namespace of the
// test's own; syslog goes to a socket the test owns.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "syslog_capture.h"

using namespace kivren_test;
using namespace std::chrono_literals;

namespace {

const std::string no_space = "kivren: write: No space left on device\n";

// The end of what the supervisor wrote to stderr, for failure messages:
// the write warnings come by the thousand.
std::string
err_tail(const kivren_test::RunResult &run)
{
	std::string err = run.err();
	return std::to_string(count_of(err, "\n")) + " lines, ending: " +
	    err.substr(err.size() > 300 ? err.size() - 300 : 0);
}

TEST(FullDisk, WarnsKeepsRelayingAndResumesAfterReopen)
{
	TempDir dir;
	const std::string disk = dir.file("disk");
	SmallDisk small_disk(disk, "256k");
	if (!small_disk.ok())
		GTEST_SKIP() << small_disk.skip_reason();
	SyslogCapture syslog_socket;
	if (std::string why = capture_missing(syslog_socket); !why.empty())
		GTEST_SKIP() << why;

	const std::string out = disk + "/out", filler = disk + "/filler",
	                  full = disk + "/out.full";
	// Endless numbered lines, about one a millisecond.
	kivren_test::RunResult run =
	    run_kivren({"-H", "-S", "-o", out, "-P", dir.file("sup.pid"), "-T",
	        "fulldisk", helper_path("numbers"), "0", "1000"});
	ASSERT_TRUE(started(run));
	const pid_t sup = run.detached.pid();
	ASSERT_TRUE(wait_for_file(out, 10, [](const std::string &t) {
		return t.size() >= 100 * numbered_line_length;
	})) << err_tail(run);

	long long filled = fill_file_system(filler);
	ASSERT_GT(filled, 0) << "the tmpfs could not be filled";
	ASSERT_TRUE(run.wait_err_contains(no_space, 10))
	    << "no write warning: " << err_tail(run);
	const size_t full_size = read_file(out).value_or("").size();

	// The supervisor goes on: more failed writes, and lines still reach
	// syslog meanwhile.
	ASSERT_TRUE(
	    wait_until([&] { return count_of(run.err(), no_space) >= 20; }, 10))
	    << err_tail(run);
	EXPECT_TRUE(run.detached.running());
	EXPECT_NE(proc_state(sup), 'Z');
	EXPECT_EQ(read_file(out).value_or("").size(), full_size)
	    << "the full file grew";
	size_t warnings_while_full = count_of(run.err(), no_space);

	// Rotate while the disk is still full (a new empty file needs no
	// space), then free the space: the new file gets lines, and the
	// rotated one stays as the full disk left it.
	ASSERT_EQ(rename(out.c_str(), full.c_str()), 0);
	run.detached.signal(SIGHUP);
	ASSERT_TRUE(wait_until([&] { return file_exists(out); }, 10))
	    << "no reopen: " << err_tail(run);
	ASSERT_EQ(unlink(filler.c_str()), 0);
	ASSERT_TRUE(wait_for_file(out, 10,
	    [](const std::string &t) {
		    return t.size() >= 50 * numbered_line_length;
	    }))
	    << "no lines in the reopened file: " << err_tail(run);

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << err_tail(run);
	const std::string err = run.err();

	// The full file: whole lines from the first, then perhaps a line cut
	// by the last short write.  The new file: whole lines, later than any
	// of the full file, up to the last the command wrote.
	auto before = read_file(full).value_or("");
	auto after = read_file(out).value_or("");
	unsigned long next_full = 0, first_new = 0, next_new = 0;
	std::string fault = numbered_fault(before, 1, &next_full);
	EXPECT_TRUE(fault == "" || fault.find("cut") != std::string::npos)
	    << fault;
	EXPECT_GE(next_full, 100u);
	ASSERT_GE(after.size(), numbered_line_length);
	first_new = numbered_line_number(after.substr(0, numbered_line_length));
	EXPECT_GT(first_new, next_full) << "no line was lost to the full disk?";
	EXPECT_EQ(numbered_fault(after, first_new, &next_new), "");
	const unsigned long last = next_new - 1;

	// Syslog got every line, from the first to the last, once each: each
	// line goes to syslog before the file, so the file's last is there.
	std::vector<SyslogMessage> msgs;
	auto seen_last = [&] {
		for (auto &m : syslog_socket.drain())
			if (m.tag == "fulldisk")
				msgs.push_back(std::move(m));
		return !msgs.empty() &&
		    numbered_line_number(msgs.back().msg) >= last;
	};
	EXPECT_TRUE(wait_until(seen_last, 10))
	    << msgs.size() << " lines reached syslog";
	unsigned long expect = 1;
	for (const auto &m : msgs) {
		ASSERT_EQ(numbered_line_number(m.msg), expect)
		    << "syslog message \"" << m.msg << "\"";
		expect++;
	}
	EXPECT_EQ(expect, last + 1);

	// Nothing but the write warnings on stderr.
	EXPECT_EQ(count_of(err, "\n"), count_of(err, no_space))
	    << err_tail(run);

	record_figure("lines_to_syslog", static_cast<long long>(last));
	record_figure("filler_bytes", filled);
	record_figure("lines_in_full_file",
	    static_cast<long long>(next_full - 1));
	record_figure("lines_lost_to_the_file",
	    static_cast<long long>(first_new - next_full));
	record_figure("lines_in_reopened_file",
	    static_cast<long long>(next_new - first_new));
	record_figure("write_warnings_while_full",
	    static_cast<long long>(warnings_while_full));
	record_figure("write_warnings",
	    static_cast<long long>(count_of(err, no_space)));
}

} // namespace
