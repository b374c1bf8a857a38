// What each kind of sink receives from the supervisor, through the binary.
// A standard output that keeps every write as a record (a datagram or
// seqpacket socket, a pipe in packet mode) gets one record per line, never
// the lines of a read together, and so does an output file on a file system
// that keeps each write as an entry (tracefs); byte streams (a stream
// socket, a FIFO) get every byte in order; and when the batched write into
// a full disk fails, every line of that read that cannot be written warns
// "write" once, as one write per line would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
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

// Everything waiting on `fd`, one string per record (per read on a stream).
std::vector<std::string>
received(int fd)
{
	std::vector<std::string> out;
	char buf[1 << 16];
	(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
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

// The two ends of a sink: [0] for kivren, [1] for the test to read.
template <int type>
int
socket_sink(int fds[2])
{
	return socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds);
}

int
packet_pipe_sink(int fds[2])
{
	int p[2];
	if (pipe2(p, O_CLOEXEC | O_DIRECT) != 0)
		return -1;
	fds[0] = p[1];
	fds[1] = p[0];
	return 0;
}

struct StdoutCase {
	const char *name;
	int (*make)(int fds[2]);
	bool records; // one record per line; else a byte stream
};

const StdoutCase stdout_cases[] = {
    {"Seqpacket", socket_sink<SOCK_SEQPACKET>, true},
    {"Datagram", socket_sink<SOCK_DGRAM>, true},
    {"PacketModePipe", packet_pipe_sink, true},
    {"Stream", socket_sink<SOCK_STREAM>, false},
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
	ASSERT_EQ(GetParam().make(sock), 0) << errno_text();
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

// A tracefs of the test's own, with a trace instance whose trace_marker
// keeps each write as an entry of its own.
class TraceInstance : public Facility {
public:
	explicit TraceInstance(const std::string &dir) : dir_(dir)
	{
		if (!ns_.ok()) {
			reason_ = ns_.skip_reason();
			return;
		}
		if (mkdir(dir.c_str(), 0700) != 0 ||
		    mount("nodev", dir.c_str(), "tracefs", 0, nullptr) != 0) {
			reason_ = "no tracefs: " + errno_text();
			return;
		}
		mounted_ = true;
		const std::string instance =
		    dir + "/instances/kivren-test-" + std::to_string(getpid());
		if (mkdir(instance.c_str(), 0700) != 0) {
			reason_ = "no trace instance: " + errno_text();
			return;
		}
		instance_ = instance;
		ok_ = true;
	}
	~TraceInstance()
	{
		// Instances belong to the kernel, not to the mount.
		if (!instance_.empty())
			(void)rmdir(instance_.c_str());
		if (mounted_)
			(void)umount(dir_.c_str());
	}
	std::string marker() const { return instance_ + "/trace_marker"; }
	std::string trace() const
	{
		return read_file(instance_ + "/trace").value_or("");
	}

private:
	MountNamespace ns_;
	std::string dir_, instance_;
	bool mounted_ = false;
};

// The output file is tracefs's trace_marker: one entry per line, the zero
// byte's line included, never one entry for the lines of a read.
TEST(OutputFileSink, TraceMarkerGetsOneEntryPerLine)
{
	TempDir dir;
	TraceInstance tracing(dir.file("tracing"));
	if (!tracing.ok())
		GTEST_SKIP() << tracing.skip_reason();
	auto [end, err] = relay_once(dir, {"-o", tracing.marker()});
	EXPECT_EQ(end, "exit 1") << err;
	EXPECT_EQ(err, "");
	const std::string trace = tracing.trace();
	EXPECT_EQ(count_of(trace, "tracing_mark_write: "), 4u) << trace;
	for (const char *line : {"one\n", "two\n", "three\n"})
		EXPECT_EQ(count_of(trace, std::string(": ") + line), 1u)
		    << trace;
}

// A file whose file system cannot be told (fstatfs fails) might keep each
// write as an entry: it gets one write per line, which loses nothing
// whatever it keeps.
TEST(OutputFileSink, UntoldFileSystemGetsOneWritePerLine)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	write_file(dir.file("input"), input);
	const std::string log = dir.file("strace.log"), out = dir.file("out");
	RunResult run = run_kivren_traced(log,
	    // i386 calls it fstatfs64.
	    {"-e", "trace=write,/^fstatfs(64)?$", "-e",
	        "inject=/^fstatfs(64)?$:error=EIO"},
	    {"-P", dir.file("sup.pid"), "-o", out, helper_path("relay_writer"),
	        dir.file("input")});
	ASSERT_TRUE(started(run)) << run.err();
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(read_file(out).value_or("<missing>"), input);
	const std::string trace = read_file(log).value_or("");
	ASSERT_NE(count_of(trace, "fstatfs"), 0u) << trace;
	// The command's one write holds every line; the supervisor's hold one.
	EXPECT_EQ(count_of(trace, "\"one\\ntwo\\n"), 1u) << trace;
	// (Without the closing parenthesis: strace may cut a call's line in
	// two when another process makes a call meanwhile.)
	for (const char *w :
	    {"\"one\\n\", 4", "\"two\\n\", 4", "\"three\\n\", 6"})
		EXPECT_EQ(count_of(trace, w), 1u) << w << "\n" << trace;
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
