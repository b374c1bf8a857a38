// Relay fuzz target: arbitrary child output, written into the pipe in
// arbitrary splits, goes through listen_child, and what reaches the sinks
// is compared with a reference cutting of the same bytes.
//
// Input layout:
//   byte 0       sinks: 0 output file only, 1 standard output only,
//                2 output file with the standard descriptors kept (standard
//                output must then stay silent), 3 none (output dropped)
//   byte 1       count of read sizes that follow, 1 + byte % 8
//   size bytes   b < 128: 1 + b bytes; otherwise 1 + (b - 128) * 40 bytes,
//                used in turn for the writes into the pipe
//   the rest     the child's output
//
// Both sinks are SOCK_SEQPACKET sockets, so every write the relay makes
// arrives as one message and its boundaries can be checked: each message
// must end where the reference cuts a piece (after a newline, after 4095
// bytes without one, at end of file), the messages must add up to the input
// (the output file) or to the input with every piece cut at its first zero
// byte (standard output), and none may exceed 4095 bytes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "line_rules.h"
#include "relay.h"
#include "targets.h"

namespace {

using kivren_test::piece_max;
static_assert(piece_max == LBUF_SIZE - 1,
    "the reference cuts where the line buffer ends");

struct sink {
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
		char buf[2 * LBUF_SIZE];
		for (;;) {
			ssize_t n = recv(fd[0], buf, sizeof buf,
			    MSG_DONTWAIT | MSG_TRUNC);
			if (n < 0)
				return;
			if (static_cast<size_t>(n) > sizeof buf)
				abort(); // longer than any piece can be
			messages.emplace_back(buf, static_cast<size_t>(n));
		}
	}
	void close_both()
	{
		close(fd[0]);
		close(fd[1]);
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
// form, each piece shortened to its first zero byte.
void
check_sink(const sink &s, const std::vector<std::string> &pieces, bool cut,
    const char *name)
{
	std::string want;
	std::vector<size_t> boundaries{0}; // ascending
	for (const std::string &piece : pieces) {
		want += cut ? kivren_test::cut_at_nul(piece) : piece;
		boundaries.push_back(want.size());
	}
	std::string have;
	size_t next = 0;
	for (const std::string &m : s.messages) {
		if (m.size() > piece_max) {
			fprintf(stderr, "%s: a write of %zu bytes\n", name,
			    m.size());
			finding("a write larger than the line buffer");
		}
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

void
check_held_bytes()
{
	if (bytes_read >= piece_max)
		finding(
		    "the line buffer holds 4095 bytes or more after a call");
	if (memchr(line_buffer, '\n', bytes_read) != nullptr)
		finding("a complete line stayed in the line buffer");
}

size_t
read_size(uint8_t b)
{
	return b < 128 ? 1u + b : 1u + (b - 128u) * 40u;
}

} // namespace

int
kivren_fuzz_relay(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	if (bytes_read != 0)
		finding(
		    "the line buffer was not empty at the start of an input");
	if (saved_stdout < 0 &&
	    (saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10)) < 0)
		abort();

	const int sinks = data[0] & 3;
	size_t nsizes = 1 + data[1] % 8;
	if (size < 2 + nsizes)
		return 0;
	const uint8_t *sizes = data + 2;
	std::string in(reinterpret_cast<const char *>(data) + 2 + nsizes,
	    size - 2 - nsizes);

	sink file, out;
	file.open();
	out.open();
	int pipe_fd[2];
	if (pipe2(pipe_fd, O_CLOEXEC) != 0)
		abort();

	supervisor_state state;
	state.output_fd = (sinks == 0 || sinks == 2) ? file.fd[1] : -1;
	state.keep_std_fds = (sinks == 1 || sinks == 2) ? 1 : 0;
	// The sinks keep records so that every write shows; told they are
	// byte streams, the relay batches as for a file or a pipe.
	state.output_is_stream = state.stdout_is_stream = true;

	fflush(stdout);
	dup2(out.fd[1], STDOUT_FILENO);

	size_t at = 0;
	for (size_t k = 0; at < in.size(); k++) {
		size_t n =
		    std::min(read_size(sizes[k % nsizes]), in.size() - at);
		if (write(pipe_fd[1], in.data() + at, n) !=
		    static_cast<ssize_t>(n))
			abort();
		at += n;
		for (;;) {
			int pending = 0;
			ioctl(pipe_fd[0], FIONREAD, &pending);
			if (pending == 0)
				break;
			if (!listen_child(pipe_fd[0], &state))
				finding(
				    "listen_child gave up while bytes were waiting");
			if (bytes_read >= piece_max)
				finding(
				    "the line buffer holds 4095 bytes or more after a call");
		}
		// Now and then, not after every write: tiny reads are common.
		if (k % 32 == 31) {
			check_held_bytes();
			file.drain();
			out.drain();
		}
	}
	close(pipe_fd[1]);
	if (listen_child(pipe_fd[0], &state))
		finding("listen_child did not report the end of file");
	close(pipe_fd[0]);

	fflush(stdout);
	dup2(saved_stdout, STDOUT_FILENO);
	file.drain();
	out.drain();
	if (bytes_read != 0)
		finding("bytes left in the line buffer after the end of file");

	const std::vector<std::string> pieces =
	                                   kivren_test::reference_pieces(in),
	                               none;
	const bool file_on = state.output_fd != -1, out_on = sinks == 1;
	check_sink(file, file_on ? pieces : none, false, "output file");
	check_sink(out, out_on ? pieces : none, true, "standard output");
	file.close_both();
	out.close_both();
	return 0;
}
