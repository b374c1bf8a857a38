// The output relay driven directly: bytes written by the test into a pipe,
// read by listen_child, and what reaches the output file, standard output
// and syslog compared with the line rules.

#include "relay.h"
#include "syslog_send.h"
#include "settings.h"

#include "harness.h"
#include "syslog_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace kivren_test;

namespace {

static_assert(piece_max == LBUF_SIZE - 1,
    "the reference cuts where the line buffer ends");

// Points descriptor `fd` of the test process at `target` until destroyed.
class Redirect {
public:
	Redirect(int fd, int target) : fd_(fd)
	{
		std::fflush(stdout);
		std::fflush(stderr);
		saved_ = dup(fd);
		dup2(target, fd);
	}
	~Redirect()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		dup2(saved_, fd_);
		close(saved_);
	}
	Redirect(const Redirect &) = delete;
	Redirect &operator=(const Redirect &) = delete;

private:
	int fd_;
	int saved_;
};

// A temporary file opened for reading back what was written to it.
struct CaptureFile {
	TempDir dir;
	std::string path = dir.file("capture");
	int fd =
	    open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

	~CaptureFile() { close(fd); }
	std::string content() const
	{
		return read_file(path).value_or("<missing>");
	}
};

// The messages waiting on a SOCK_SEQPACKET socket, one string per write
// call.  The other end must still be open: a closed one reads as an
// endless run of empty messages.
std::vector<std::string>
seqpacket_messages(int fd)
{
	std::vector<std::string> out;
	std::vector<char> buf(1 << 16);
	for (;;) {
		ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
		if (n < 0)
			break;
		out.emplace_back(buf.data(), static_cast<size_t>(n));
	}
	return out;
}

// Length of what the relay holds for the rest of its line.
size_t
held()
{
	const char *start;
	return held_line(&start);
}

// Ends a stream that no sink reads, which empties the relay's line buffer
// whatever an earlier case left there.
void
drop_held_line()
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return;
	close(p[1]);
	supervisor_state none;
	none.keep_std_fds = 0;
	(void)listen_child(p[0], &none);
	close(p[0]);
}

size_t
pending(int fd)
{
	int n = 0;
	ioctl(fd, FIONREAD, &n);
	return static_cast<size_t>(n);
}

// The relay's buffer outlives calls; every case starts it empty.
class RelayTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		drop_held_line();
		new_input();
	}
	// A fresh pipe, big enough for every chunk the cases write at once.
	void new_input()
	{
		for (int &fd : pipe_)
			if (fd >= 0)
				close(fd);
		ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
		fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
	}
	void TearDown() override
	{
		for (int fd : pipe_)
			if (fd >= 0)
				close(fd);
		if (state.output_fd >= 0)
			close(state.output_fd);
		drop_held_line();
	}

	// Writes `chunk` into the pipe and lets the relay read until the pipe
	// is empty; each call reads at most what the buffer has room for.
	void send(const std::string &chunk)
	{
		ASSERT_EQ(write(pipe_[1], chunk.data(), chunk.size()),
		    static_cast<ssize_t>(chunk.size()));
		for (int calls = 0; pending(pipe_[0]) > 0; calls++) {
			ASSERT_LT(calls, 100000);
			ASSERT_TRUE(listen_child(pipe_[0], &state));
		}
	}
	// End of file: the relay's last call returns false.
	void close_input()
	{
		close(pipe_[1]);
		pipe_[1] = -1;
		EXPECT_FALSE(listen_child(pipe_[0], &state));
		EXPECT_EQ(held(), 0u);
	}
	void feed(const std::vector<std::string> &chunks, bool eof = true)
	{
		for (const auto &c : chunks)
			send(c);
		if (eof)
			close_input();
	}

	supervisor_state state;
	int pipe_[2] = {-1, -1};
};

// syslog() of the test process itself, into the capture.
class SyslogRelayTest : public RelayTest {
protected:
	void SetUp() override
	{
		RelayTest::SetUp();
		if (std::string why = capture_missing(capture); !why.empty())
			GTEST_SKIP() << why;
		// The relay's own connection, as kivren makes it; the marker
		// goes through the C library's.
		state.syslog_tag = "relaytest";
		state.syslog_facility = LOG_DAEMON;
		syslog_open(&state);
		openlog("relaytest", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	}
	void TearDown() override
	{
		syslog_close(&state);
		closelog();
		RelayTest::TearDown();
	}

	// Every message the relay sent, in order, and nothing else: a marker
	// sent after the relay is done must be the next thing to arrive.
	std::vector<SyslogMessage> relayed()
	{
		syslog(LOG_INFO, "end-of-relay-marker");
		std::vector<SyslogMessage> out;
		while (auto m = capture.receive(10)) {
			if (m->msg == "end-of-relay-marker")
				return out;
			out.push_back(*m);
		}
		ADD_FAILURE() << "the marker never arrived";
		return out;
	}

	SyslogCapture capture;
};

std::string
line_of(size_t chars, char c = 'x')
{
	return std::string(chars, c) + "\n";
}

// ---- pieces: the line rules, checked against hand-written results -----

struct PieceCase {
	const char *name;
	std::vector<std::string> chunks;
	std::vector<std::string> pieces;
};

std::string operator""_b(const char *s, size_t n)
{
	return std::string(s, n);
}

const PieceCase piece_cases[] = {
    {"Line4094IsWhole", {line_of(4094)}, {line_of(4094)}},
    {"Line4095SplitsOffItsNewline", {line_of(4095)},
        {std::string(4095, 'x'), "\n"}},
    {"Line4096", {line_of(4096)}, {std::string(4095, 'x'), "x\n"}},
    {"LongLineIn4095Pieces", {line_of(9000)},
        {std::string(4095, 'x'), std::string(4095, 'x'), line_of(810)}},
    {"LineInSeveralReadsIsOnePiece", {"hel", "lo wo", "rld\n"},
        {"hello world\n"}},
    {"IncompleteLastLineAtEof", {"one\ntwo"}, {"one\n", "two"}},
    {"SeveralLinesInOneRead", {"a\nbb\n\nccc\n"},
        {"a\n", "bb\n", "\n", "ccc\n"}},
    {"LineEndsInNextRead", {"a\nb", "c\nd"}, {"a\n", "bc\n", "d"}},
    {"LongLineWithoutNewlineAtEof", {std::string(5000, 'y')},
        {std::string(4095, 'y'), std::string(905, 'y')}},
    {"ZeroByteInLine", {"ab\0cd\n"_b, "\0x\n"_b}, {"ab\0cd\n"_b, "\0x\n"_b}},
};

using kivren_test::PrintTo;

class RelayPieces : public SyslogRelayTest,
                    public ::testing::WithParamInterface<PieceCase> {};

// Syslog shows where the pieces are: one message per piece, cut at a zero
// byte; the file gets every byte, with no piece lost or doubled.
TEST_P(RelayPieces, SyslogAndFile)
{
	const PieceCase &c = GetParam();
	CaptureFile file;
	state.syslog_enabled = true;
	state.output_fd = dup(file.fd);
	CaptureFile out;
	{
		Redirect r(STDOUT_FILENO, out.fd);
		feed(c.chunks);
	}
	auto msgs = relayed();
	ASSERT_EQ(msgs.size(), c.pieces.size());
	for (size_t i = 0; i < msgs.size(); i++) {
		EXPECT_EQ(msgs[i].pri, LOG_DAEMON | LOG_NOTICE) << msgs[i].raw;
		EXPECT_EQ(msgs[i].tag, "relaytest");
		EXPECT_EQ(msgs[i].pid, getpid());
		EXPECT_EQ(msgs[i].msg, cut_at_nul(c.pieces[i]))
		    << "piece " << i;
	}
	EXPECT_EQ(file.content(), concat(c.pieces, false));
	EXPECT_EQ(out.content(), "");
}

// Standard output is the sink when neither syslog nor a file is chosen.
TEST_P(RelayPieces, Stdout)
{
	const PieceCase &c = GetParam();
	CaptureFile out;
	{
		Redirect r(STDOUT_FILENO, out.fd);
		feed(c.chunks);
	}
	EXPECT_EQ(out.content(), concat(c.pieces, true));
	EXPECT_TRUE(relayed().empty());
}

// The reference the other tests take their pieces from cuts the same, fed
// in the same reads.
TEST_P(RelayPieces, ReferenceCutsTheSame)
{
	const PieceCase &c = GetParam();
	std::vector<std::string> pieces;
	LineCutter cutter;
	for (const std::string &chunk : c.chunks)
		cutter.feed(chunk, pieces);
	cutter.end(pieces);
	EXPECT_EQ(pieces, c.pieces);
	EXPECT_EQ(reference_pieces(concat(c.chunks, false)), c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Lines, RelayPieces, ::testing::ValuesIn(piece_cases),
    row_name);

// ---- read splits never change the bytes ----------------------------------

struct SplitInput {
	const char *name;
	std::string bytes;
};

std::string
mixed_input()
{
	std::string s;
	for (int i = 0; i < 300; i++)
		s += "line " + std::to_string(i) +
		    (i % 7 == 0 ? "\0tail"_b : "") + "\n";
	s += line_of(4094) + line_of(4095) + line_of(12000, 'z') + "\n\n";
	s += "\0"_b + line_of(5000, 'q') + "end without newline";
	return s;
}

// A zero byte at each position that matters to a piece: its start, its end,
// either side of the 4095th byte and of the next piece's start.
std::string
zeros_input()
{
	std::string s;
	for (size_t at : {0, 1, 2, 4093, 4094, 4095, 4096, 8189, 8190, 8999}) {
		std::string line = line_of(9000, 'n');
		line[at] = '\0';
		s += line;
	}
	return s + "\0"_b;
}

const SplitInput split_inputs[] = {
    {"ShortLines", "alpha\nbeta\ngamma\n"},
    {"Mixed", mixed_input()},
    {"OnlyNewlines", std::string(9000, '\n')},
    {"ExactFullBuffers", std::string(3 * 4095, 'w')},
    {"NearFullLines", line_of(4093) + line_of(4094) + line_of(4093) + "x"},
    {"LongerThanAnyRead",
        "a\n" + line_of(300000, 'L') + std::string(70000, 'T')},
    {"ZerosAtPieceEdges", zeros_input()},
};

// Sizes of the successive writes; the last size repeats to the end.
const std::vector<std::vector<size_t>> split_patterns = {
    {1},
    {2, 3, 5},
    {4094},
    {4095},
    {4096},
    {1, 4094, 4095, 9000},
    {65535, 65536, 65537},
    {1 << 20},
};

std::vector<std::string>
split_input(const std::string &s, const std::vector<size_t> &sizes)
{
	std::vector<std::string> chunks;
	size_t pos = 0;
	for (size_t i = 0; pos < s.size(); i++) {
		size_t n = sizes[std::min(i, sizes.size() - 1)];
		chunks.push_back(s.substr(pos, n));
		pos += n;
	}
	return chunks;
}

class RelaySplits : public SyslogRelayTest,
                    public ::testing::WithParamInterface<
                        std::tuple<SplitInput, std::vector<size_t>>> {};

TEST_P(RelaySplits, SameBytesAsTheLineRules)
{
	const auto &[input, sizes] = GetParam();
	auto chunks = split_input(input.bytes, sizes);
	auto pieces = reference_pieces(input.bytes);

	CaptureFile file;
	state.syslog_enabled = true;
	state.output_fd = dup(file.fd);
	feed(chunks);
	EXPECT_EQ(file.content(), input.bytes);
	auto msgs = relayed();
	ASSERT_EQ(msgs.size(), pieces.size());
	for (size_t i = 0; i < pieces.size(); i++)
		ASSERT_EQ(msgs[i].msg, cut_at_nul(pieces[i])) << "piece " << i;

	// The same input once more, to standard output alone.
	close(state.output_fd);
	state.output_fd = -1;
	state.syslog_enabled = false;
	new_input();
	CaptureFile out;
	{
		Redirect r(STDOUT_FILENO, out.fd);
		feed(chunks);
	}
	EXPECT_EQ(out.content(), concat(pieces, true));
}

INSTANTIATE_TEST_SUITE_P(Splits, RelaySplits,
    ::testing::Combine(::testing::ValuesIn(split_inputs),
        ::testing::ValuesIn(split_patterns)),
    [](const auto &info) {
	    std::string name = std::get<0>(info.param).name;
	    for (size_t n : std::get<1>(info.param))
		    name += "_" + std::to_string(n);
	    return name;
    });

// ---- records: one write per line ----------------------------------------

// A sink that keeps each write as a record (here a SOCK_SEQPACKET socket,
// where each call is one message) gets one write per line, never a batch.
struct BatchCase {
	const char *name;
	std::vector<std::string> chunks;
	std::vector<std::string> file_writes;
	std::vector<std::string> stdout_writes;
};

const BatchCase batch_cases[] = {
    {"ThreeLinesOneRead", {"a\nb\nc\n"}, {"a\n", "b\n", "c\n"},
        {"a\n", "b\n", "c\n"}},
    {"RestKeptForNextRead", {"a\nb", "c\nd\n"}, {"a\n", "bc\n", "d\n"},
        {"a\n", "bc\n", "d\n"}},
    {"ZeroBytesCutEachLine", {"x\0y\nzz\n\0\nw\n"_b},
        {"x\0y\n"_b, "zz\n", "\0\n"_b, "w\n"}, {"x", "zz\n", "w\n"}},
    {"FullBufferPiece", {std::string(4095, 'p'), "q\n"},
        {std::string(4095, 'p'), "q\n"}, {std::string(4095, 'p'), "q\n"}},
    {"IncompleteLineAtEof", {"one\ntwo"}, {"one\n", "two"}, {"one\n", "two"}},
};

class RelayBatching : public RelayTest,
                      public ::testing::WithParamInterface<BatchCase> {
protected:
	void SetUp() override
	{
		RelayTest::SetUp();
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
		              sock_),
		    0);
	}
	void TearDown() override
	{
		for (int fd : sock_)
			if (fd >= 0)
				close(fd);
		RelayTest::TearDown();
	}
	int sock_[2] = {-1, -1};
};

TEST_P(RelayBatching, OutputFileOneWritePerLine)
{
	state.output_fd = dup(sock_[0]);
	note_sink_kinds(&state);
	feed(GetParam().chunks);
	EXPECT_EQ(seqpacket_messages(sock_[1]), GetParam().file_writes);
}

TEST_P(RelayBatching, StdoutOneWritePerLine)
{
	{
		Redirect r(STDOUT_FILENO, sock_[0]);
		note_sink_kinds(&state);
		feed(GetParam().chunks);
	}
	EXPECT_EQ(seqpacket_messages(sock_[1]), GetParam().stdout_writes);
}

INSTANTIATE_TEST_SUITE_P(Writes, RelayBatching,
    ::testing::ValuesIn(batch_cases), row_name);

// ---- which sinks get the lines ------------------------------------------

struct SinkCase {
	const char *name;
	bool syslog;
	bool file;
	int keep_std_fds;
};

const SinkCase sink_cases[] = {
    {"SyslogAndFile", true, true, 1},
    {"SyslogOnly", true, false, 1},
    {"FileOnly", false, true, 1},
    {"FileOnlyWithoutStdFds", false, true, 0},
    {"NeitherWithStdFds", false, false, 1},
    {"NeitherWithoutStdFdsDrops", false, false, 0},
};

class RelaySinks : public SyslogRelayTest,
                   public ::testing::WithParamInterface<SinkCase> {};

TEST_P(RelaySinks, LinesGoWhereChosen)
{
	const SinkCase &c = GetParam();
	const std::string text = "first line\nsecond\0hidden\nthird\n"_b;
	CaptureFile file, out, err;
	state.syslog_enabled = c.syslog;
	state.keep_std_fds = c.keep_std_fds;
	if (c.file)
		state.output_fd = dup(file.fd);
	{
		Redirect o(STDOUT_FILENO, out.fd);
		Redirect e(STDERR_FILENO, err.fd);
		feed({text});
	}
	// Everything was read, whether or not it went anywhere.
	EXPECT_EQ(pending(pipe_[0]), 0u);

	std::vector<std::string> want_syslog;
	if (c.syslog)
		want_syslog = {"first line\n", "second", "third\n"};
	std::vector<std::string> got_syslog;
	for (const auto &m : relayed())
		got_syslog.push_back(m.msg);
	EXPECT_EQ(got_syslog, want_syslog);
	EXPECT_EQ(file.content(), c.file ? text : "");
	bool to_stdout = !c.syslog && !c.file && c.keep_std_fds;
	EXPECT_EQ(out.content(), to_stdout ? "first line\nsecondthird\n" : "");
	EXPECT_EQ(err.content(), "");
}

INSTANTIATE_TEST_SUITE_P(Sinks, RelaySinks, ::testing::ValuesIn(sink_cases),
    row_name);

TEST_F(SyslogRelayTest, PriorityIsTheConfiguredOne)
{
	state.syslog_enabled = true;
	state.syslog_priority = LOG_ERR;
	feed({"urgent\n"});
	auto msgs = relayed();
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].pri, LOG_DAEMON | LOG_ERR);
	EXPECT_EQ(msgs[0].msg, "urgent\n");
}

// ---- reopening the output file ------------------------------------------

class ReopenTest : public RelayTest {
protected:
	void SetUp() override
	{
		RelayTest::SetUp();
		old_umask_ = umask(0);
	}
	void TearDown() override
	{
		umask(old_umask_);
		RelayTest::TearDown();
	}
	mode_t old_umask_ = 0;
	TempDir dir;
};

TEST_F(ReopenTest, RenamedFileIsReplacedByANewOne)
{
	std::string path = dir.file("out.log");
	state.output_file = path.c_str();
	open_output_file(&state);
	ASSERT_GE(state.output_fd, 0);
	send("before\n");
	ASSERT_EQ(rename(path.c_str(), dir.file("out.log.1").c_str()), 0);

	int old_fd = state.output_fd;
	reopen_output_file(&state);
	ASSERT_GE(state.output_fd, 0);
	EXPECT_NE(state.output_fd, old_fd);
	EXPECT_EQ(fcntl(old_fd, F_GETFD), -1)
	    << "the old descriptor is still open";
	EXPECT_NE(fcntl(state.output_fd, F_GETFD) & FD_CLOEXEC, 0);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);

	send("after\n");
	close_input();
	EXPECT_EQ(read_file(path), "after\n");
	EXPECT_EQ(read_file(dir.file("out.log.1")), "before\n");
}

TEST_F(ReopenTest, ExistingFileIsAppendedTo)
{
	std::string path = dir.file("out.log");
	write_file(path, "kept\n");
	state.output_file = path.c_str();
	open_output_file(&state);
	reopen_output_file(&state);
	send("more\n");
	close_input();
	EXPECT_EQ(read_file(path), "kept\nmore\n");
}

TEST_F(ReopenTest, FailedReopenWarnsAndSwitchesToStdout)
{
	std::string sub = dir.file("sub");
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	std::string path = sub + "/out.log";
	state.output_file = path.c_str();
	open_output_file(&state);
	ASSERT_GE(state.output_fd, 0);
	send("to file\n");
	remove_tree(sub);

	CaptureFile out, err;
	int old_fd = state.output_fd;
	{
		Redirect o(STDOUT_FILENO, out.fd);
		Redirect e(STDERR_FILENO, err.fd);
		reopen_output_file(&state);
		EXPECT_EQ(state.output_fd, -1);
		send("to stdout\n");
		close_input();
	}
	EXPECT_EQ(fcntl(old_fd, F_GETFD), -1)
	    << "the old descriptor is still open";
	EXPECT_EQ(err.content(),
	    "relay_test: " + path + ": No such file or directory\n");
	EXPECT_EQ(out.content(), "to stdout\n");
}

// ---- interrupted and failing reads ----------------------------------------

volatile sig_atomic_t alarms;
int alarm_unblock_fd = -1;

// Without SA_RESTART the read fails with EINTR.  Should the relay retry
// instead of returning, the pipe gets a byte after a while so the test
// ends and shows it rather than hanging.
void
on_alarm(int)
{
	alarms = alarms + 1;
	if (alarms == 200 && alarm_unblock_fd >= 0)
		(void)!write(alarm_unblock_fd, "!", 1);
}

TEST_F(RelayTest, InterruptedReadKeepsTheIncompleteLine)
{
	CaptureFile file;
	state.output_fd = dup(file.fd);
	send("half a ");
	ASSERT_EQ(held(), 7u);

	struct sigaction sa = {}, old_sa;
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
	alarms = 0;
	alarm_unblock_fd = pipe_[1];
	// Repeats, so a signal that fires before the read blocks does no harm.
	struct itimerval it = {{0, 20000}, {0, 20000}}, off = {};
	setitimer(ITIMER_REAL, &it, nullptr);
	bool again = listen_child(pipe_[0], &state);
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &old_sa, nullptr);
	alarm_unblock_fd = -1;

	EXPECT_TRUE(again);
	EXPECT_LT(alarms, 200) << "the read was retried instead of returning";
	EXPECT_EQ(held(), 7u);
	send("line\n");
	close_input();
	EXPECT_EQ(file.content(), "half a line\n");
}

struct ReadErrorCase {
	const char *name;
	int (*open_fd)(); // the descriptor to read from
	int error;
};

int
open_directory()
{
	return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Far above anything the test opens, so nothing can take its number.
int
closed_descriptor()
{
	return 999;
}

const ReadErrorCase read_error_cases[] = {
    {"Directory", open_directory, EISDIR},
    {"ClosedDescriptor", closed_descriptor, EBADF},
};

class RelayReadError : public RelayTest,
                       public ::testing::WithParamInterface<ReadErrorCase> {};

// A failed read warns and ends the burst; the incomplete line stays and
// comes before what is read next.
TEST_P(RelayReadError, WarnsAndKeepsTheIncompleteLine)
{
	CaptureFile file, err;
	state.output_fd = dup(file.fd);
	send("partial ");
	int fd = GetParam().open_fd();
	ASSERT_TRUE(fd != closed_descriptor() || fcntl(fd, F_GETFD) == -1);
	bool again;
	{
		Redirect e(STDERR_FILENO, err.fd);
		again = listen_child(fd, &state);
	}
	if (fd != closed_descriptor())
		close(fd);
	EXPECT_FALSE(again);
	std::string want =
	    std::string(": read: ") + strerror(GetParam().error) + "\n";
	std::string warning = err.content();
	EXPECT_TRUE(warning.ends_with(want)) << warning;
	EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1)
	    << warning;
	EXPECT_EQ(held(), 8u);
	send("line\n");
	close_input();
	EXPECT_EQ(file.content(), "partial line\n");
}

INSTANTIATE_TEST_SUITE_P(Reads, RelayReadError,
    ::testing::ValuesIn(read_error_cases), row_name);

// ---- failing writes to the output file ----------------------------------

struct WriteErrorCase {
	const char *name;
	int (*open_fd)(const std::string &dir);
	int error;
};

int
open_read_only(const std::string &dir)
{
	std::string path = dir + "/ro";
	write_file(path, "");
	return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int
open_full(const std::string &)
{
	return open("/dev/full", O_WRONLY | O_CLOEXEC);
}

const WriteErrorCase write_error_cases[] = {
    {"ReadOnlyDescriptor", open_read_only, EBADF},
    {"DeviceFull", open_full, ENOSPC},
};

class RelayWriteError : public SyslogRelayTest,
                        public ::testing::WithParamInterface<WriteErrorCase> {};

// The file loses the line with a warning; syslog still gets it, and the
// standard output does not stand in for the file.
TEST_P(RelayWriteError, LineStillReachesSyslog)
{
	TempDir dir;
	CaptureFile out, err;
	state.syslog_enabled = true;
	state.output_fd = GetParam().open_fd(dir.path());
	ASSERT_GE(state.output_fd, 0);
	{
		Redirect o(STDOUT_FILENO, out.fd);
		Redirect e(STDERR_FILENO, err.fd);
		feed({"lost for the file\n"});
	}
	std::string want =
	    std::string(": write: ") + strerror(GetParam().error) + "\n";
	EXPECT_TRUE(err.content().ends_with(want)) << err.content();
	EXPECT_EQ(out.content(), "");
	auto msgs = relayed();
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].msg, "lost for the file\n");
}

INSTANTIATE_TEST_SUITE_P(Writes, RelayWriteError,
    ::testing::ValuesIn(write_error_cases), row_name);

// A write cut short (the file reached its size limit) loses the rest of the
// line it cut, as one write per line would, but the lines after it are still
// written, and the failure of those that no longer fit is reported.
TEST_F(RelayTest, ShortWriteCutsOneLineAndTheNextOnesAreTried)
{
	TempDir dir;
	CaptureFile err;
	std::string path = dir.file("limited");
	state.output_fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	ASSERT_GE(state.output_fd, 0);
	signal(SIGXFSZ, SIG_IGN);
	// The soft limit alone, so that it can be put back for the cases
	// that run after this one in the same process.
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	struct rlimit limit = {100, saved.rlim_max};
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
	{
		Redirect e(STDERR_FILENO, err.fd);
		// 60 bytes fit, the second line is cut at byte 100, the third
		// no longer fits: all three arrive in one read.
		feed({std::string(59, 'a') + "\n" + std::string(59, 'b') +
		    "\n" + "c\n"});
	}
	setrlimit(RLIMIT_FSIZE, &saved);
	EXPECT_EQ(read_file(path).value_or(""),
	    std::string(59, 'a') + "\n" + std::string(40, 'b'));
	EXPECT_TRUE(err.content().ends_with(
	    std::string(": write: ") + strerror(EFBIG) + "\n"))
	    << err.content();
}

} // namespace
