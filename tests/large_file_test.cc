// An output file past 2 GiB and past 4 GiB, sparse so that it costs no disk:
// the supervisor opens it, appends across the boundary, reopens it on SIGHUP
// (-H) and goes on appending, every line whole.  On a 32-bit build without
// 64-bit file offsets the open, the writes past 2 GiB and the reopen fail.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "harness.h"

using namespace kivren_test;

namespace {

struct LargeCase {
	const char *name;
	int64_t start; // size of the sparse file before kivren opens it
};

void
PrintTo(const LargeCase &c, std::ostream *os)
{
	*os << c.name;
}

constexpr int64_t two_gib = int64_t(1) << 31;

const LargeCase large_cases[] = {
    // A line is cut by the boundary itself.
    {"GrowsPastTwoGiB", two_gib - 4 * int64_t(numbered_line_length) - 4},
    {"OpensAboveTwoGiB", two_gib + 1},
    {"OpensAboveFourGiB", 2 * two_gib + 7},
};

int64_t
file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

class LargeFile : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeFile, TakesEveryLineAcrossReopen)
{
	static_assert(sizeof(off_t) == 8, "built without 64-bit file offsets");
	const int64_t start = GetParam().start;
	TempDir dir;
	const std::string out = dir.file("out"), pidfile = dir.file("sup.pid"),
	                  stop = dir.file("stop");
	{
		int fd =
		    open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0) << errno_text("open");
		// Its last byte a newline: a file that ends in the middle of
		// a line (zero bytes) gets one first.
		bool sized = ftruncate(fd, off_t(start)) == 0 &&
		    pwrite(fd, "\n", 1, off_t(start) - 1) == 1;
		std::string why = sized ? "" : errno_text("ftruncate");
		close(fd);
		if (!sized)
			GTEST_SKIP() << "the file system here cannot hold a "
			                "sparse file of "
			             << start << " bytes: " << why;
	}

	RunResult run = run_kivren({"-H", "-o", out, "-P", pidfile,
	    helper_path("numbers"), "-s", stop, "0", "1000"});
	ASSERT_TRUE(started(run)) << run.err();
	ASSERT_EQ(wait_for_pid_file(pidfile, 10), run.detached.pid());

	const int64_t some = 50 * int64_t(numbered_line_length);
	ASSERT_TRUE(
	    wait_until([&] { return file_size(out) >= start + some; }, 10))
	    << "the file stayed at " << file_size(out) << " bytes; "
	    << run.err();
	run.detached.signal(SIGHUP);
	// Lines go on landing after the reopen; the first of them may still
	// be on its way, so wait for plenty.
	const int64_t reopened = file_size(out);
	ASSERT_TRUE(
	    wait_until([&] { return file_size(out) >= reopened + some; }, 10))
	    << "nothing after the reopen at " << reopened << " bytes; "
	    << run.err();
	write_file(stop, "");
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_EQ(run.err(), "");

	// What was appended: whole numbered lines from 1, then the helper's
	// last line.
	int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << errno_text("open");
	const int64_t end = file_size(out);
	ASSERT_GT(end, start);
	std::string text(size_t(end - start), '\0');
	ssize_t got = pread(fd, text.data(), text.size(), off_t(start));
	int read_errno = errno;
	close(fd);
	ASSERT_EQ(got, ssize_t(text.size())) << errno_text("pread", read_errno);
	const std::string last = "end\n";
	ASSERT_GE(text.size(), last.size());
	EXPECT_EQ(text.substr(text.size() - last.size()), last);
	text.resize(text.size() - last.size());
	unsigned long next = 0;
	EXPECT_EQ(numbered_fault(text, 1, &next), "");
	EXPECT_GT(next, 100u);
}

INSTANTIATE_TEST_SUITE_P(Output, LargeFile, ::testing::ValuesIn(large_cases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
