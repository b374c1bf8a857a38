// Relay fuzz target: arbitrary child output, written into the pipe in
// arbitrary splits, goes through listen_child, and what reaches the sinks
// is compared with a reference cutting of the same bytes.
//
// Input layout:
//   byte 0       sinks (bits 0-1): 0 output file only, 1 standard output
//                only, 2 output file with the standard descriptors kept
//                (standard output must then stay silent), 3 none (output
//                dropped); bit 2: the sinks are told they keep records
//                (else byte streams)
//   byte 1       count of write sizes that follow, 1 + byte % 8; writes
//                into the pipe before each drain of it, 1 + (byte >> 3) % 4
//   size bytes   b < 128: 1 + b bytes; b < 192: 1 + (b - 128) * 40 bytes;
//                otherwise 1 + (b - 192) * 1000 bytes, used in turn for the
//                writes into the pipe: a read takes all the writes before
//                it, so reads range from a byte to far more than a piece
//   the rest     the child's output
//
// Both sinks are SOCK_SEQPACKET sockets, so every write the relay makes
// arrives as one message and its boundaries can be checked.  Told they
// keep records, each sink must get exactly one message per piece (standard
// output: each piece cut at its first zero byte, and nothing for a piece
// that cut leaves empty).  Told they are byte streams, each message must
// end where the reference cuts a piece (after a newline, after 4095 bytes
// without one, at end of file), and the messages must add up to the input
// (the output file) or to the input with every piece cut at its first zero
// byte (standard output).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "line_rules.h"
#include "relay.h"
#include "targets.h"

namespace {

using kivren_test::piece_max;
static_assert(piece_max == LBUF_SIZE - 1,
    "the reference cuts where the line buffer ends");

struct sink_end {
	int fd[2] = {-1, -1};
	std::vector<std::string> messages;

	void open()
	{
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd) !=
		    0)
			abort();
		int size = 1 << 20;
		setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
		setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	}
	void drain()
	{
		static thread_local std::vector<char> buf(1 << 20);
		for (;;) {
			ssize_t n = recv(fd[0], buf.data(), buf.size(),
			    MSG_DONTWAIT | MSG_TRUNC);
			if (n < 0)
				return;
			if (static_cast<size_t>(n) > buf.size())
				abort(); // longer than the whole input can be
			messages.emplace_back(buf.data(),
			    static_cast<size_t>(n));
		}
	}
	void close_both()
	{
		close(fd[0]);
		close(fd[1]);
	}
};

// Takes the sinks' messages as they come, so that a sink given one write per
// piece never fills up and blocks the relay.
struct sink_reader {
	sink_end *sinks[2];
	int stop = eventfd(0, EFD_CLOEXEC);
	std::thread thread;

	sink_reader(sink_end &a, sink_end &b) : sinks{&a, &b}
	{
		if (stop < 0)
			abort();
		thread = std::thread([this] { run(); });
	}
	void run()
	{
		for (;;) {
			struct pollfd p[3] = {{sinks[0]->fd[0], POLLIN, 0},
			    {sinks[1]->fd[0], POLLIN, 0}, {stop, POLLIN, 0}};
			if (poll(p, 3, -1) < 0)
				continue;
			sinks[0]->drain();
			sinks[1]->drain();
			if (p[2].revents != 0)
				return; // drained after the relay was done
		}
	}
	// The relay is done: takes what is left, then ends the thread.
	void finish()
	{
		uint64_t one = 1;
		if (write(stop, &one, sizeof one) != sizeof one)
			abort();
		thread.join();
		close(stop);
	}
};

int saved_stdout = -1;

[[noreturn]] void
finding(const char *what)
{
	fprintf(stderr, "relay fuzz finding: %s\n", what);
	abort();
}

// Checks the messages against the pieces: `cut` selects the standard output
// form, each piece shortened to its first zero byte; `records`, one message
// per piece.
void
check_sink(const sink_end &s, const std::vector<std::string> &pieces, bool cut,
    bool records, const char *name)
{
	if (records) {
		std::vector<std::string> want;
		for (const std::string &piece : pieces) {
			std::string text =
			    cut ? kivren_test::cut_at_nul(piece) : piece;
			if (!text.empty())
				want.push_back(text);
		}
		if (s.messages != want) {
			fprintf(stderr, "%s: %zu records, %zu pieces\n", name,
			    s.messages.size(), want.size());
			finding(
			    "a record sink did not get one write per piece");
		}
		return;
	}
	std::string want;
	std::vector<size_t> boundaries{0}; // ascending
	for (const std::string &piece : pieces) {
		want += cut ? kivren_test::cut_at_nul(piece) : piece;
		boundaries.push_back(want.size());
	}
	std::string have;
	size_t next = 0;
	for (const std::string &m : s.messages) {
		have += m;
		while (
		    next < boundaries.size() && boundaries[next] < have.size())
			next++;
		if (next == boundaries.size() ||
		    boundaries[next] != have.size()) {
			fprintf(stderr,
			    "%s: a write ends at %zu, inside a piece\n", name,
			    have.size());
			finding("a write that does not end where a piece ends");
		}
	}
	if (have != want) {
		fprintf(stderr, "%s: %zu bytes relayed, %zu expected\n", name,
		    have.size(), want.size());
		finding("relayed bytes differ from the input");
	}
}

size_t
held()
{
	const char *start;
	return held_line(&start);
}

void
check_held_bytes()
{
	const char *start;
	size_t len = held_line(&start);
	if (len >= piece_max)
		finding(
		    "the line buffer holds 4095 bytes or more after a call");
	if (memchr(start, '\n', len) != nullptr)
		finding("a complete line stayed in the line buffer");
}

size_t
read_size(uint8_t b)
{
	if (b < 128)
		return 1u + b;
	return b < 192 ? 1u + (b - 128u) * 40u : 1u + (b - 192u) * 1000u;
}

} // namespace

int
kivren_fuzz_relay(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	if (held() != 0)
		finding(
		    "the line buffer was not empty at the start of an input");
	if (saved_stdout < 0 &&
	    (saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10)) < 0)
		abort();

	const int sinks = data[0] & 3;
	const bool records = (data[0] & 4) != 0;
	size_t nsizes = 1 + data[1] % 8;
	const size_t writes_per_read = 1 + (data[1] >> 3) % 4;
	if (size < 2 + nsizes)
		return 0;
	const uint8_t *sizes = data + 2;
	std::string in(reinterpret_cast<const char *>(data) + 2 + nsizes,
	    size - 2 - nsizes);

	sink_end file, out;
	file.open();
	out.open();
	int pipe_fd[2];
	if (pipe2(pipe_fd, O_CLOEXEC) != 0)
		abort();
	// Room for every write before a read, whatever their sizes.
	if (fcntl(pipe_fd[1], F_SETPIPE_SZ, 1 << 20) < 0)
		abort();

	supervisor_state state;
	state.output_fd = (sinks == 0 || sinks == 2) ? file.fd[1] : -1;
	state.keep_std_fds = (sinks == 1 || sinks == 2) ? 1 : 0;
	// The sinks keep records so that every write shows; told they are
	// byte streams, the relay batches as for a file or a pipe.
	state.sinks[sink_is_file].kind = state.sinks[sink_is_stdout].kind =
	    records ? sink_kind::record : sink_kind::stream;

	fflush(stdout);
	dup2(out.fd[1], STDOUT_FILENO);
	sink_reader reader(file, out);

	size_t at = 0;
	for (size_t k = 0; at < in.size(); k++) {
		size_t n =
		    std::min(read_size(sizes[k % nsizes]), in.size() - at);
		if (write(pipe_fd[1], in.data() + at, n) !=
		    static_cast<ssize_t>(n))
			abort();
		at += n;
		if ((k + 1) % writes_per_read != 0 && at < in.size())
			continue;
		for (;;) {
			int pending = 0;
			ioctl(pipe_fd[0], FIONREAD, &pending);
			if (pending == 0)
				break;
			if (!listen_child(pipe_fd[0], &state))
				finding(
				    "listen_child gave up while bytes were waiting");
			if (held() >= piece_max)
				finding(
				    "the line buffer holds 4095 bytes or more after a call");
		}
		// Now and then, not after every write: tiny reads are common.
		if (k % 32 == 31)
			check_held_bytes();
	}
	close(pipe_fd[1]);
	if (listen_child(pipe_fd[0], &state))
		finding("listen_child did not report the end of file");
	close(pipe_fd[0]);

	fflush(stdout);
	dup2(saved_stdout, STDOUT_FILENO);
	reader.finish();
	if (held() != 0)
		finding("bytes left in the line buffer after the end of file");

	const std::vector<std::string> pieces =
	                                   kivren_test::reference_pieces(in),
	                               none;
	const bool file_on = state.output_fd != -1, out_on = sinks == 1;
	check_sink(file, file_on ? pieces : none, false, records,
	    "output file");
	check_sink(out, out_on ? pieces : none, true, records,
	    "standard output");
	file.close_both();
	out.close_both();
	return 0;
}
