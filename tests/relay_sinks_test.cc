// What each kind of sink receives from the supervisor, through the binary.
// A standard output that keeps every write as a record (a datagram or
// seqpacket socket) gets one record per line, never the lines of a read
// together; byte streams (a stream socket, a FIFO) get every byte in order;
// and when the batched write into a full disk fails, every line of that
// read that cannot be written warns "write" once, as one write per line
// would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// Written by the command in one write, so the supervisor reads it at once.
// The zero byte cuts its line to nothing on standard output.
const std::string input("one\ntwo\n\0gone\nthree\n", 20);
const std::vector<std::string> stdout_lines = {"one\n", "two\n", "three\n"};

// Everything waiting on `fd`, one string per record (per recv on a stream).
std::vector<std::string>
received(int fd)
{
	std::vector<std::string> out;
	char buf[1 << 16];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n <= 0)
			break;
		out.emplace_back(buf, static_cast<size_t>(n));
	}
	return out;
}

std::string
joined(const std::vector<std::string> &pieces)
{
	std::string all;
	for (const auto &p : pieces)
		all += p;
	return all;
}

// Runs `kivren -P ... relay_writer INPUT` with its standard output on
// `stdout_fd` (and `extra` options before -P), until the supervisor has
// ended; returns how it ended and its standard error.
std::pair<std::string, std::string>
relay_once(TempDir &dir, const std::vector<std::string> &extra,
    int stdout_fd = -1)
{
	write_file(dir.file("input"), input);
	std::vector<std::string> args = extra;
	args.insert(args.end(),
	    {"-P", dir.file("sup.pid"), helper_path("relay_writer"),
	        dir.file("input")});
	RunOptions options;
	if (stdout_fd >= 0)
		options.pass_fds = {{stdout_fd, STDOUT_FILENO}};
	RunResult run = run_kivren(args, options);
	if (!started(run))
		return {"not started: " + run.status.describe(), run.err()};
	std::string end = end_of(run.detached, 10);
	return {end, run.err()};
}

struct StdoutCase {
	const char *name;
	int type;
	bool records; // one record per line; else a byte stream
};

const StdoutCase stdout_cases[] = {
    {"Seqpacket", SOCK_SEQPACKET, true},
    {"Datagram", SOCK_DGRAM, true},
    {"Stream", SOCK_STREAM, false},
};

void
PrintTo(const StdoutCase &c, std::ostream *os)
{
	*os << c.name;
}

class StdoutSink : public testing::TestWithParam<StdoutCase> {};

TEST_P(StdoutSink, GetsWhatOneWritePerLineGives)
{
	TempDir dir;
	int sock[2];
	ASSERT_EQ(socketpair(AF_UNIX, GetParam().type | SOCK_CLOEXEC, 0, sock),
	    0);
	auto [end, err] = relay_once(dir, {}, sock[0]);
	EXPECT_EQ(end, "exit 1") << err;
	EXPECT_EQ(err, "");
	std::vector<std::string> got = received(sock[1]);
	if (GetParam().records)
		EXPECT_EQ(got, stdout_lines);
	else
		EXPECT_EQ(joined(got), joined(stdout_lines));
	close(sock[0]);
	close(sock[1]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StdoutSink, testing::ValuesIn(stdout_cases),
    [](const auto &info) { return std::string(info.param.name); });

// A FIFO is a byte stream: the output file gets every byte, zero included.
TEST(OutputFileSink, FifoGetsEveryByte)
{
	TempDir dir;
	const std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	auto [end, err] = relay_once(dir, {"-o", fifo});
	EXPECT_EQ(end, "exit 1") << err;
	EXPECT_EQ(err, "");
	char buf[256];
	ssize_t n = read(reader, buf, sizeof buf);
	EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "", input);
	close(reader);
}

// The four lines of one read go out in one write, which the full disk
// refuses; each line is then tried on its own and warns on its own.
TEST(OutputFileSink, FullDiskWarnsOncePerLineOfABatch)
{
	TempDir dir;
	const std::string disk = dir.file("disk");
	SmallDisk small_disk(disk, "64k");
	if (!small_disk.ok())
		GTEST_SKIP() << small_disk.skip_reason();
	ASSERT_GT(fill_file_system(disk + "/filler"), 0);

	auto [end, err] = relay_once(dir, {"-o", disk + "/out"});
	EXPECT_EQ(end, "exit 1") << err;
	const std::string no_space = "kivren: write: No space left on device\n";
	EXPECT_EQ(count_of(err, no_space), 4u) << err;
	EXPECT_EQ(count_of(err, "\n"), 4u) << err;
	EXPECT_EQ(read_file(disk + "/out").value_or("<missing>"), "");
}

} // namespace
