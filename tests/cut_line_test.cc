// A line cut in the output file ends where it was cut: after a short write
// (a full disk, a file size limit) or a run that starts on a file whose
// last byte is not a newline, the next write there begins with a newline,
// so the next line stands alone.  Each line lost or cut warns once.
// Within one run the file gets the relay's bytes exactly otherwise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// The numbers helper's lines, long enough that a write cut at a page
// boundary cuts one in the middle.
constexpr size_t line_length = 100;

std::string
err_tail(const RunResult &run)
{
	std::string err = run.err();
	return std::to_string(count_of(err, "\n")) + " lines, ending: " +
	    err.substr(err.size() > 300 ? err.size() - 300 : 0);
}

// What a file of numbered lines shows: lines that arrived whole, lines cut
// short (ended by a newline that is not theirs), the last number seen, and
// the first line that is neither (two glued together, say).
struct Lines {
	unsigned long whole = 0, cut = 0, last = 0;
	std::string fault;
};

// The start of numbered line `number`, `length` bytes with its newline.
std::string
numbered(unsigned long number, size_t length)
{
	char digits[24];
	snprintf(digits, sizeof digits, "%08lu", number);
	std::string line(digits);
	line.resize(length - 1, '.');
	return line + "\n";
}

Lines
read_lines(const std::string &text)
{
	Lines got;
	size_t at = 0;
	while (at < text.size() && got.fault.empty()) {
		size_t nl = text.find('\n', at);
		if (nl == std::string::npos) {
			got.fault = "no newline at the end: \"" +
			    text.substr(at, 120) + "\"";
			break;
		}
		std::string line = text.substr(at, nl + 1 - at);
		at = nl + 1;
		unsigned long number = 0;
		if (line.size() > 8 &&
		    line.find_first_not_of("0123456789") >= 8)
			number = std::stoul(line.substr(0, 8));
		if (line.size() == line_length && number > got.last &&
		    line == numbered(number, line_length)) {
			got.whole++;
			got.last = number;
			continue;
		}
		// A cut line: the start of a line, then the newline that ended
		// it.  Its number may itself be cut.
		std::string body = line.substr(0, line.size() - 1);
		bool prefix = body.size() < line_length - 1;
		for (size_t i = 0; prefix && i < body.size(); i++)
			prefix = i < 8
			    ? isdigit(static_cast<unsigned char>(body[i]))
			    : body[i] == '.';
		if (prefix) {
			got.cut++;
			continue;
		}
		got.fault = "neither whole nor cut: \"" + line.substr(0, 120) +
		    "\" (" + std::to_string(line.size()) +
		    " bytes) after line " + std::to_string(got.last);
	}
	return got;
}

// Lines 1 to `last` went to the file; those that did not arrive whole
// warned once each, with `warning`.
void
expect_one_warning_per_line_lost(const Lines &got, const std::string &err,
    const std::string &warning)
{
	EXPECT_EQ(got.fault, "");
	EXPECT_GE(got.cut, 1u) << "no write was cut short";
	EXPECT_EQ(count_of(err, warning), got.last - got.whole)
	    << got.whole << " whole lines of " << got.last << ", " << got.cut
	    << " cut";
	EXPECT_EQ(count_of(err, "\n"), count_of(err, warning))
	    << "other warnings too";
}

// kivren writes numbered lines into `out` on a 1 MiB tmpfs, which `filler`
// then fills: a test opens with
//     if (!fill())
//             return;
// and finds the supervisor warning `no_space` for the lines it loses.
class FullDisk : public ::testing::Test {
protected:
	bool fill()
	{
		start();
		return !IsSkipped() && !HasFatalFailure();
	}

	// The command stopped, and all it wrote relayed: its pipe is empty and
	// the supervisor sleeps, which with nothing to read is its wait for
	// events.  A file changed now is changed between two writes, never
	// between the supervisor's look at the file and the write after it.
	bool command_stopped_and_relayed()
	{
		std::vector<pid_t> children = proc_children(run.detached.pid());
		if (children.size() != 1 || kill(children[0], SIGSTOP) != 0)
			return false;
		command = children[0];
		const std::string pipe =
		    "/proc/" + std::to_string(command) + "/fd/1";
		return wait_until(
		    [&] {
			    int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
			    int waiting = -1;
			    if (fd != -1 && ioctl(fd, FIONREAD, &waiting) != 0)
				    waiting = -1;
			    if (fd != -1)
				    close(fd);
			    return proc_state(command) == 'T' && waiting == 0 &&
			        proc_state(run.detached.pid()) == 'S';
		    },
		    10);
	}

	const std::string no_space = "kivren: write: No space left on device\n";
	pid_t command = -1;
	TempDir dir;
	std::string out, filler;
	std::optional<SmallDisk> small_disk;
	RunResult run;

private:
	void start()
	{
		const std::string disk = dir.file("disk");
		small_disk.emplace(disk, "1m");
		if (!small_disk->ok())
			GTEST_SKIP() << small_disk->skip_reason();
		out = disk + "/out";
		filler = disk + "/filler";
		run = run_kivren({"-o", out, "-P", dir.file("sup.pid"),
		    helper_path("numbers"), "0", "200",
		    std::to_string(line_length)});
		ASSERT_TRUE(started(run));
		ASSERT_TRUE(wait_for_file(out, 10, [](const std::string &t) {
			return t.size() >= 100 * line_length;
		})) << err_tail(run);
		ASSERT_GT(fill_file_system(filler), 0)
		    << "the tmpfs could not be filled";
		ASSERT_TRUE(wait_until(
		    [&] { return count_of(run.err(), no_space) >= 20; }, 20))
		    << err_tail(run);
	}
};

TEST_F(FullDisk, EndsTheCutLineAndTheNextStandsAlone)
{
	if (!fill())
		return;
	const size_t full_size = read_file(out).value_or("").size();
	ASSERT_EQ(unlink(filler.c_str()), 0);
	ASSERT_TRUE(wait_for_file(out, 20,
	    [&](const std::string &t) {
		    return t.size() >= full_size + 100 * line_length;
	    }))
	    << "no lines after space came back: " << err_tail(run);

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << err_tail(run);
	expect_one_warning_per_line_lost(read_lines(
	                                     read_file(out).value_or("")),
	    run.err(), no_space);
}

// A file emptied in place (as a rotation by copy and truncation does) after
// a line was cut has no line left to end: it starts with the next line,
// not with a newline.
TEST_F(FullDisk, FileEmptiedInPlaceAfterACutStartsWithAWholeLine)
{
	if (!fill())
		return;
	ASSERT_TRUE(command_stopped_and_relayed()) << err_tail(run);
	const std::string before = read_file(out).value_or("");
	ASSERT_FALSE(before.ends_with("\n"))
	    << "no write was cut short: the file ends with a whole line";
	ASSERT_EQ(truncate(out.c_str(), 0), 0) << errno_text("truncate");
	ASSERT_EQ(kill(command, SIGCONT), 0) << errno_text("kill");
	ASSERT_TRUE(wait_for_file(out, 20,
	    [&](const std::string &t) { return t.size() >= 10 * line_length; }))
	    << "no lines after the file was emptied: " << err_tail(run);

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << err_tail(run);
	const std::string after = read_file(out).value_or("");
	ASSERT_FALSE(after.empty());
	EXPECT_NE(after[0], '\n') << "the emptied file starts with a newline";
	const Lines got = read_lines(after);
	EXPECT_EQ(got.fault, "");
	EXPECT_EQ(got.cut, 0u) << "a line cut in the emptied file";
}

TEST(CutLine, FileSizeLimitEndsTheCutLineAndTheNextStandsAlone)
{
	static constexpr rlim_t limit = 1000 * line_length + 37;
	TempDir dir;
	const std::string out = dir.file("out");
	RunOptions options;
	// A soft limit that is not a multiple of the line length, under an
	// unlimited hard one, so that the test can raise it again.  It holds
	// for the warnings in the capture of standard error too: at a line
	// every 2 ms they take seconds to reach it.
	options.in_child = [] {
		struct rlimit lim = {limit, RLIM_INFINITY};
		return setrlimit(RLIMIT_FSIZE, &lim) == 0;
	};
	RunResult run = run_kivren({"-o", out, "-P", dir.file("sup.pid"),
	                               helper_path("numbers"), "0", "2000",
	                               std::to_string(line_length)},
	    options);
	ASSERT_TRUE(started(run));
	const std::string too_large = "kivren: write: File too large\n";
	ASSERT_TRUE(
	    wait_until([&] { return count_of(run.err(), too_large) >= 5; }, 30))
	    << err_tail(run);

	struct rlimit lim = {RLIM_INFINITY, RLIM_INFINITY};
	ASSERT_EQ(prlimit(run.detached.pid(), RLIMIT_FSIZE, &lim, nullptr), 0)
	    << errno_text();
	ASSERT_TRUE(wait_for_file(out, 20,
	    [&](const std::string &t) {
		    return t.size() >= limit + 50 * line_length;
	    }))
	    << "no lines after the limit went: " << err_tail(run);

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << err_tail(run);
	const std::string text = read_file(out).value_or("");
	Lines got = read_lines(text);
	expect_one_warning_per_line_lost(got, run.err(), too_large);
	EXPECT_EQ(text.find('\n', limit - 37), limit)
	    << "the cut line does not end where the limit cut it";
}

// A run's first write to a file that a crash, a full disk or an earlier
// child left without a final newline begins with one; any other file is
// appended to as it is.
struct StartCase {
	const char *name;
	const char *before;
	const char *after;
};
using kivren_test::PrintTo;

class CutLineAtStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(CutLineAtStart, FirstWriteEndsAnUnfinishedLine)
{
	const StartCase &c = GetParam();
	TempDir dir;
	const std::string out = dir.file("out");
	if (c.before != nullptr)
		write_file(out, c.before);
	RunResult run = run_kivren(
	    {"-o", out, "-P", dir.file("sup.pid"), "printf", "first\n"});
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(read_file(out).value_or("(none)"), c.after);
	EXPECT_EQ(run.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, CutLineAtStart,
    ::testing::Values(StartCase{"Missing", nullptr, "first\n"},
        StartCase{"Empty", "", "first\n"},
        StartCase{"EndsWithNewline", "old\n", "old\nfirst\n"},
        StartCase{"NewlineAlone", "\n", "\nfirst\n"},
        StartCase{"EndsInAPartialLine", "old\ntorn", "old\ntorn\nfirst\n"},
        StartCase{"OnePartialByte", "x", "x\nfirst\n"}),
    row_name);

// Within one run nothing is added: a child's last line without newline is
// continued by the next child's output, across a reopen of the same file
// too, as the bytes came.
TEST(CutLine, OneRunKeepsItsOwnByteStream)
{
	TempDir dir;
	const std::string out = dir.file("out"), stop = dir.file("stop");
	write_file(out, "torn");
	RunResult run = run_kivren({"-r", "-H", "-o", out, "-P",
	    dir.file("sup.pid"), "sh", "-c", "printf 'a\\nb'"});
	ASSERT_TRUE(started(run));
	ASSERT_TRUE(wait_for_file(out, 10, [](const std::string &t) {
		return count_of(t, "b") >= 2;
	})) << run.err();
	run.detached.signal(SIGHUP);
	ASSERT_TRUE(wait_for_file(out, 10, [](const std::string &t) {
		return count_of(t, "b") >= 4;
	})) << run.err();
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();

	const std::string text = read_file(out).value_or("");
	ASSERT_TRUE(text.starts_with("torn\na\nb")) << text;
	// Every child's "a\nb" follows the one before as it came.
	std::string rest = text.substr(5);
	std::string expect;
	while (expect.size() < rest.size())
		expect += "a\nb";
	EXPECT_EQ(rest, expect);
	EXPECT_EQ(run.err(), "");
}

} // namespace
