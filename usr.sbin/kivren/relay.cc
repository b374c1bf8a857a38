// The child's output relay.
//
// Lines are cut exactly as a reader of one line at a time would cut them,
// but the file and standard output get all lines that one read completed
// in a single call: the relay then costs a read and a write per pipe-full,
// not a write per line.  Syslog stays one message per line.

#include "relay.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

char line_buffer[LBUF_SIZE];
size_t bytes_read;

// At most one iovec per line of a read; a read of 4095 bytes holds at most
// 4095 lines, more than IOV_MAX, so writev is done in chunks.
static struct iovec stdout_iov[IOV_MAX];

static bool
stdout_is_sink(const supervisor_state *state)
{
	return state->keep_std_fds != 0 && !state->syslog_enabled &&
	    state->output_fd == -1;
}

// Writes the iovecs completely, as stdio would for unbuffered output.
static void
write_stdout(struct iovec *iov, int iovcnt)
{
	while (iovcnt > 0) {
		ssize_t n = writev(STDOUT_FILENO, iov, iovcnt);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		while (iovcnt > 0 && static_cast<size_t>(n) >= iov->iov_len) {
			n -= iov->iov_len;
			iov++;
			iovcnt--;
		}
		if (iovcnt > 0) {
			iov->iov_base = static_cast<char *>(iov->iov_base) + n;
			iov->iov_len -= n;
		}
	}
}

// One call for the lines of a read.  A failure warns and loses them for
// the file only.  A short write is not retried: the line it cut stays cut,
// and the lines after it are written on, as one call per line would have.
static void
write_file(const char *p, size_t len, supervisor_state *state)
{
	size_t off = 0;

	while (off < len) {
		ssize_t n = write(state->output_fd, p + off, len - off);
		if (n <= 0) {
			if (n == -1)
				warn("write");
			return;
		}
		off += n;
		if (off < len && p[off - 1] != '\n') {
			const char *nl = static_cast<const char *>(
			    memchr(p + off, '\n', len - off));
			off = nl == nullptr ? len : nl + 1 - p;
		}
	}
}

// "%.*s" keeps the line's newline and cuts the text at a zero byte.
static void
syslog_piece(const char *p, size_t len, supervisor_state *state)
{
	syslog(state->syslog_priority, "%.*s", static_cast<int>(len), p);
}

void
do_output(size_t len, supervisor_state *state)
{
	assert(len <= LBUF_SIZE);
	if (len == 0)
		return;
	if (state->syslog_enabled)
		syslog_piece(line_buffer, len, state);
	if (state->output_fd != -1)
		write_file(line_buffer, len, state);
	if (stdout_is_sink(state)) {
		// Cut at a zero byte, as "%.*s" would.
		stdout_iov[0].iov_base = line_buffer;
		stdout_iov[0].iov_len = strnlen(line_buffer, len);
		write_stdout(stdout_iov, 1);
	}
}

// Passes on every complete line among the first `end` bytes, the first of
// them ending at `nl`; returns the length of what was passed on (up to and
// including the last newline).
static size_t
output_lines(char *nl, size_t end, supervisor_state *state)
{
	const bool to_stdout = stdout_is_sink(state);
	char *start = line_buffer;
	char *limit = line_buffer + end;
	int iovcnt = 0;

	for (; nl != nullptr;
	    nl = static_cast<char *>(memchr(start, '\n', limit - start))) {
		size_t len = nl + 1 - start;
		if (state->syslog_enabled)
			syslog_piece(start, len, state);
		if (to_stdout) {
			if (iovcnt == IOV_MAX) {
				write_stdout(stdout_iov, iovcnt);
				iovcnt = 0;
			}
			stdout_iov[iovcnt].iov_base = start;
			stdout_iov[iovcnt].iov_len = strnlen(start, len);
			iovcnt++;
		}
		start = nl + 1;
	}

	size_t done = start - line_buffer;
	if (done > 0 && state->output_fd != -1)
		write_file(line_buffer, done, state);
	if (iovcnt > 0)
		write_stdout(stdout_iov, iovcnt);
	return done;
}

bool
listen_child(int fd, supervisor_state *state)
{
	assert(state != nullptr);
	assert(bytes_read < LBUF_SIZE - 1);

	ssize_t n = read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
	if (n > 0) {
		size_t scanned = bytes_read;
		bytes_read += n;
		assert(bytes_read <= LBUF_SIZE - 1);
		line_buffer[LBUF_SIZE - 1] = '\0';

		// Only the new bytes can hold a newline: the kept ones had none.
		char *nl = static_cast<char *>(memchr(line_buffer + scanned, '\n', n));
		size_t done = nl != nullptr ? output_lines(nl, bytes_read, state) : 0;
		if (done > 0) {
			bytes_read -= done;
			memmove(line_buffer, line_buffer + done, bytes_read);
		} else if (bytes_read >= LBUF_SIZE - 1) {
			do_output(bytes_read, state);
			bytes_read = 0;
		}
		return true;
	}
	if (n == -1) {
		if (errno == EINTR)
			return true;
		// An empty non-blocking pipe is the end of a drain, not an error.
		if (errno != EAGAIN)
			warn("read");
		return false;
	}
	if (bytes_read > 0) {
		do_output(bytes_read, state);
		bytes_read = 0;
	}
	return false;
}

int
open_output_file(const char *path)
{
	return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void
reopen_output_file(supervisor_state *state)
{
	int fd = open_output_file(state->output_file);

	if (state->output_fd >= 0)
		close(state->output_fd);
	state->output_fd = fd;
}
