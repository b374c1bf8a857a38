// A sink that fails for a reason that fails the lines after it too (the
// reader of standard output gone, the syslog receiver away) warns once,
// naming itself and the reason, and when it works again or the supervisor
// ends, says how many lines it did not get: never a warning per line, never
// lines lost without a word.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "syslog_capture.h"

using namespace kivren_test;

namespace {

using kivren_test::PrintTo;

// The count's line, "kivren: SINK: N lines not written" ("1 line").
std::string
count_line(const std::string &sink, long n)
{
	return "kivren: " + sink + ": " + std::to_string(n) +
	    (n == 1 ? " line" : " lines") + " not written";
}

// N of the count's line as the last line of `err`; -1 if it is not one.
long
lines_not_written(const std::string &err, const std::string &sink)
{
	const std::vector<std::string> lines = split_lines(err);
	const std::string head = "kivren: " + sink + ": ";
	if (lines.empty() || !lines.back().starts_with(head))
		return -1;
	const std::string &last = lines.back();
	const size_t digits =
	    last.find_first_not_of("0123456789", head.size()) - head.size();
	if (digits == 0 || digits > 18)
		return -1;
	const long n = std::stol(last.substr(head.size(), digits));
	return last == count_line(sink, n) ? n : -1;
}

TEST(SinkOutage, StdoutReaderThatExitsWarnsOnceAndCountsTheLines)
{
	TempDir dir;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	const long capacity = fcntl(fds[0], F_GETPIPE_SZ);
	ASSERT_GT(capacity, 0);
	RunOptions opts;
	opts.pass_fds = {{fds[1], STDOUT_FILENO}};
	const unsigned long total = 20000, wanted = 4000;
	RunResult run =
	    run_kivren({"-P", dir.file("sup.pid"), helper_path("numbers"),
	                   std::to_string(total)},
	        opts);
	close(fds[1]);
	ASSERT_TRUE(started(run)) << run.err();

	// The reader takes its lines, as head -c does, and exits.
	std::string got;
	char buf[4096];
	const size_t want_bytes = wanted * numbered_line_length;
	ASSERT_TRUE(wait_until(
	    [&] {
		    ssize_t n = read(fds[0], buf,
		        std::min(sizeof buf, want_bytes - got.size()));
		    if (n > 0)
			    got.append(buf, static_cast<size_t>(n));
		    return got.size() == want_bytes || n == 0;
	    },
	    20))
	    << got.size() << " bytes: " << run.err();
	close(fds[0]);
	ASSERT_EQ(got.size(), want_bytes);
	EXPECT_EQ(numbered_fault(got, 1), "");

	EXPECT_EQ(end_of(run.detached, 20), "exit 1") << run.err();
	const std::string err = run.err();
	ASSERT_EQ(count_of(err, "\n"), 2u) << err.substr(0, 600);
	EXPECT_TRUE(err.starts_with("kivren: standard output: Broken pipe\n"))
	    << err;
	// What the pipe held when the reader went is lost with the pipe, not
	// by a failed write.
	const long missed = lines_not_written(err, "standard output");
	const long not_read = static_cast<long>(total - wanted);
	EXPECT_LE(missed, not_read) << err;
	EXPECT_GE(missed,
	    not_read - capacity / static_cast<long>(numbered_line_length) - 2)
	    << err;
}

// An outage of one line counts it as one: "1 line not written".
TEST(SinkOutage, OneLineLostIsCountedInTheSingular)
{
	TempDir dir;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	close(fds[0]);
	RunOptions opts;
	opts.pass_fds = {{fds[1], STDOUT_FILENO}};
	RunResult run =
	    run_kivren({"-P", dir.file("sup.pid"), "sh", "-c", "echo x"}, opts);
	close(fds[1]);
	ASSERT_TRUE(started(run)) << run.err();
	EXPECT_EQ(end_of(run.detached, 20), "exit 1") << run.err();
	EXPECT_EQ(run.err(),
	    "kivren: standard output: Broken pipe\n"
	    "kivren: standard output: 1 line not written\n");
	EXPECT_EQ(lines_not_written(run.err(), "standard output"), 1);
}

// The numbered lines the receiver `fd` holds now, in order, after
// "TAG[PID]: " (the helper's "end" as 0).
void
take_numbers(int fd, std::vector<unsigned long> *numbers)
{
	char buf[8192];
	ssize_t n;
	while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
		std::string msg(buf, static_cast<size_t>(n));
		size_t at = msg.find("]: ");
		if (at != std::string::npos)
			numbers->push_back(
			    numbered_line_number(msg.substr(at + 3)));
	}
}

// kivren sends numbered lines (`rate` as the numbers helper takes it) to a
// syslog receiver of the test's own, on a /dev/log of a private /dev,
// until `stop` exists.  A test opens with
//     if (!start(RATE))
//             return;
class SyslogOutage : public ::testing::Test {
protected:
	bool start(const char *rate)
	{
		begin(rate);
		return !IsSkipped() && !HasFatalFailure();
	}

	// The receiver takes `more` numbers than it holds; false if they do
	// not come.
	bool receive(std::vector<unsigned long> *numbers, size_t more)
	{
		const size_t before = numbers->size();
		return wait_until(
		    [&] {
			    take_numbers(log, numbers);
			    return numbers->size() >= before + more;
		    },
		    20);
	}

	// The numbers stop; the receiver reads on until the supervisor has
	// ended, then goes.
	void finish(std::vector<unsigned long> *numbers)
	{
		write_file(stop, "");
		EXPECT_TRUE(wait_until(
		    [&] {
			    take_numbers(log, numbers);
			    return run.detached.wait(0).has_value();
		    },
		    20));
		EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
		take_numbers(log, numbers);
		close(log);
	}

	std::optional<PrivateDev> dev;
	TempDir dir;
	std::string stop;
	int log = -1;
	RunResult run;

private:
	void begin(const char *rate)
	{
		dev.emplace();
		if (!dev->ok())
			GTEST_SKIP()
			    << "no private /dev: " << dev->skip_reason();
		stop = dir.file("stop");
		log = bind_log_datagrams();
		ASSERT_GE(log, 0);
		run =
		    run_kivren({"-S", "-T", "outage", "-P", dir.file("sup.pid"),
		        helper_path("numbers"), "-s", stop, "0", rate});
		ASSERT_TRUE(started(run)) << run.err();
	}
};

TEST_F(SyslogOutage, ReceiverThatRestartsWarnsOnceAndCountsTheLines)
{
	if (!start("1000"))
		return;

	std::vector<unsigned long> numbers;
	ASSERT_TRUE(wait_until(
	    [&] {
		    take_numbers(log, &numbers);
		    return numbers.size() >= 50;
	    },
	    20));
	// The receiver goes away: what it holds is taken first, so that only
	// the datagrams that came meanwhile are lost unsent.
	take_numbers(log, &numbers);
	close(log);
	(void)unlink("/dev/log");
	ASSERT_TRUE(run.wait_err_contains("kivren: syslog: ", 20)) << run.err();
	const std::string outage = run.err();

	log = bind_log_datagrams();
	ASSERT_GE(log, 0);
	ASSERT_TRUE(receive(&numbers, 50)) << run.err();
	finish(&numbers);

	const std::string err = run.err();
	ASSERT_EQ(count_of(err, "\n"), 2u) << err.substr(0, 600);
	EXPECT_TRUE(outage == "kivren: syslog: No such file or directory\n" ||
	    outage == "kivren: syslog: Connection refused\n")
	    << outage;
	EXPECT_TRUE(err.starts_with(outage)) << err;
	// Every number up to the last is there once, or was not written.
	ASSERT_FALSE(numbers.empty());
	if (numbers.back() == 0)
		numbers.pop_back();
	unsigned long expect = 1, gaps = 0;
	for (unsigned long n : numbers) {
		ASSERT_GE(n, expect) << "out of order";
		gaps += n - expect;
		expect = n + 1;
	}
	const long missed = lines_not_written(err, "syslog");
	EXPECT_GT(missed, 0) << err;
	// A datagram the receiver had queued when it went is lost with it;
	// its queue holds at most net.unix.max_dgram_qlen of them.
	const long qlen = std::stol(
	    read_file("/proc/sys/net/unix/max_dgram_qlen").value_or("10"));
	EXPECT_LE(missed, static_cast<long>(gaps)) << err;
	EXPECT_GE(missed, static_cast<long>(gaps) - qlen - 1) << err;
}

// Bytes queued in the pipe that process `pid` has as descriptor `fd`; -1
// when it cannot be told.
int
queued_in(pid_t pid, int fd)
{
	const std::string path =
	    "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
	int p = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (p == -1)
		return -1;
	int n = -1;
	if (ioctl(p, FIONREAD, &n) == -1)
		n = -1;
	close(p);
	return n;
}

struct EmptyPieceCase {
	const char *name;
	// Standard output for kivren, already failing for every line.
	int (*open_sink)();
	const char *reason;
};

int
pipe_without_reader()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		return -1;
	close(fds[0]);
	return fds[1];
}

int
full_device()
{
	return open("/dev/full", O_WRONLY | O_CLOEXEC);
}

// A pipe takes a read's lines in one write, a device one write per line:
// each way, a line with nothing before its zero byte writes nothing.
const EmptyPieceCase empty_piece_cases[] = {
    {"pipe", pipe_without_reader, "Broken pipe"},
    {"device", full_device, "No space left on device"},
};

class EmptyPiece : public ::testing::TestWithParam<EmptyPieceCase> {};

// A line that writes nothing to standard output (it starts with a zero
// byte) neither ends its outage nor is counted in it: one warning and one
// count for the whole outage, however many such lines come between the
// lines lost.
TEST_P(EmptyPiece, EmptyLineDoesNotEndTheOutage)
{
	const EmptyPieceCase &c = GetParam();
	TempDir dir;
	const int sink = c.open_sink();
	if (sink == -1)
		GTEST_SKIP() << errno_text(c.name);
	FeedPipe feed;
	ASSERT_TRUE(feed.ok());
	RunOptions opts;
	opts.pass_fds = {{feed.read_fd(), STDIN_FILENO}, {sink, STDOUT_FILENO}};
	RunResult run = run_kivren({"-P", dir.file("sup.pid"), "-p",
	                               dir.file("child.pid"), "cat"},
	    opts);
	feed.close_read();
	close(sink);
	ASSERT_TRUE(started(run)) << run.err();
	const pid_t cat = wait_for_pid_file(dir.file("child.pid"), 10);
	ASSERT_GT(cat, 0) << run.err();

	// Each line in a read of its own: fed once cat and the relay have
	// taken everything before it.
	const std::string_view lines[] = {"x\n", {"\0y\n", 3}};
	const int lost = 4;
	for (int i = 0; i < lost; i++)
		for (std::string_view line : lines) {
			ASSERT_TRUE(feed.write_all(line, 10));
			ASSERT_TRUE(wait_until(
			    [&] {
				    return queued_in(cat, STDIN_FILENO) == 0 &&
				        queued_in(cat, STDOUT_FILENO) == 0;
			    },
			    10))
			    << "line " << i << " not taken: " << run.err();
		}
	feed.close_write();
	EXPECT_EQ(end_of(run.detached, 20), "exit 1") << run.err();

	EXPECT_EQ(run.err(),
	    "kivren: standard output: " + std::string(c.reason) + "\n" +
	        count_line("standard output", lost) + "\n");
}

INSTANTIATE_TEST_SUITE_P(SinkOutage, EmptyPiece,
    ::testing::ValuesIn(empty_piece_cases), row_name);

// The read calls process `pid` has made so far (/proc/PID/io), -1 if they
// cannot be read.
long
read_calls(pid_t pid)
{
	const std::string io =
	    read_file("/proc/" + std::to_string(pid) + "/io").value_or("");
	const size_t at = io.find("syscr: ");
	return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// Two outages, each counted for itself: the second count starts from
// nothing, so the two together are no more than the lines missing.
TEST_F(SyslogOutage, EachOutageCountsOnlyItsOwnLines)
{
	if (!start("500"))
		return;
	const pid_t sup = run.detached.pid();
	if (read_calls(sup) < 0)
		GTEST_SKIP() << "/proc/PID/io cannot be read";

	std::vector<unsigned long> numbers;
	for (int outage = 1; outage <= 2; outage++) {
		ASSERT_TRUE(receive(&numbers, 50)) << run.err();
		take_numbers(log, &numbers);
		close(log);
		(void)unlink("/dev/log");
		// The outage costs at least a hundred lines: one or more per
		// read of the child's pipe.
		ASSERT_TRUE(wait_until(
		    [&] {
			    return count_of(run.err(), "\n") ==
			        static_cast<size_t>(2 * outage - 1);
		    },
		    20))
		    << run.err();
		const long reads = read_calls(sup);
		ASSERT_TRUE(
		    wait_until([&] { return read_calls(sup) >= reads + 100; },
		        20));
		log = bind_log_datagrams();
		ASSERT_GE(log, 0);
		ASSERT_TRUE(wait_until(
		    [&] {
			    take_numbers(log, &numbers);
			    return count_of(run.err(), "\n") ==
			        static_cast<size_t>(2 * outage);
		    },
		    20))
		    << run.err();
	}
	finish(&numbers);

	const std::vector<std::string> lines = split_lines(run.err());
	ASSERT_EQ(lines.size(), 4u) << run.err();
	ASSERT_FALSE(numbers.empty());
	if (numbers.back() == 0)
		numbers.pop_back();
	unsigned long expect = 1, gaps = 0;
	for (unsigned long n : numbers) {
		ASSERT_GE(n, expect) << "out of order";
		gaps += n - expect;
		expect = n + 1;
	}
	const long first =
	    lines_not_written(lines[0] + "\n" + lines[1], "syslog");
	const long second = lines_not_written(run.err(), "syslog");
	EXPECT_GE(first, 100) << run.err();
	EXPECT_GT(second, 0) << run.err();
	EXPECT_LE(first + second, static_cast<long>(gaps))
	    << "the second count went on from the first: " << run.err();
}

} // namespace
