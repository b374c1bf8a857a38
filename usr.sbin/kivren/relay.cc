// The child's output relay.
//
// Lines are cut exactly as a reader of one line at a time would cut them,
// but a file or standard output that is a byte stream gets all lines that
// one read completed in a single call: the relay then costs a read and a
// write per pipe-full, not a write per line.  Sinks that keep records, and
// syslog, get one write per line.

#include "relay.h"

#include "sinks.h"
#include "syslog_send.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

char line_buffer[LBUF_SIZE];
size_t bytes_read;

// A sink takes a read's lines in one write only when it is a byte stream:
// a regular file, a pipe or FIFO, a stream socket.  Anything else may keep
// each write as a record of its own (a datagram or seqpacket socket, a
// device such as /dev/kmsg), so it gets one write per line, as if nothing
// were batched.  Terminals are character devices like /dev/kmsg and go line
// by line too: telling them apart would cost a call, and nobody reads a
// terminal fast enough for the difference to show.
static bool
is_byte_stream(int fd)
{
	struct stat st;

	if (fd < 0 || fstat(fd, &st) == -1)
		return false;
	if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
		return true;
	if (!S_ISSOCK(st.st_mode))
		return false;
	int type = 0;
	socklen_t len = sizeof type;
	return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
	    type == SOCK_STREAM;
}

static bool
stdout_is_sink(const supervisor_state *state)
{
	return state->keep_std_fds != 0 && !state->syslog_enabled &&
	    state->output_fd == -1;
}

// One piece as a write per line gives it.  The output file gets every byte
// in one call: a failure warns, a short write is not retried.  Standard
// output gets the text up to a zero byte, as printf "%.*s" on an unbuffered
// stream does: short writes are finished, failures are silent.
static void
put_piece(const char *p, size_t len, bool to_stdout, supervisor_state *state)
{
	if (!to_stdout) {
		if (sink_write(state, state->output_fd, p, len) == -1)
			warn("write");
		return;
	}
	len = strnlen(p, len);
	while (len > 0) {
		ssize_t n = sink_write(state, STDOUT_FILENO, p, len);
		if (n <= 0) {
			if (n == -1 && errno == EINTR)
				continue;
			return;
		}
		p += n;
		len -= n;
	}
}

// End of the line that holds p, within [p, end).
static char *
line_end(char *p, char *end)
{
	char *nl = static_cast<char *>(memchr(p, '\n', end - p));
	return nl == nullptr ? end : nl + 1;
}

// Standard output's text of the lines [p, end), each cut at its first zero
// byte as "%.*s" cuts it, moved together in place; returns its end.  Only
// standard output reads these bytes, and nothing reads them after it.
static char *
cut_at_nul(char *p, char *end)
{
	char *to = p;

	while (p < end) {
		char *next = line_end(p, end);
		size_t keep = strnlen(p, next - p);
		memmove(to, p, keep);
		to += keep;
		p = next;
	}
	return to;
}

// The complete lines [p, end) to the output file or to standard output,
// with the result of one write per line.  A byte stream takes them in as
// few writes as that allows.  Once a batched write fails, the rest goes
// line by line, so each line that cannot be written fails (and warns) once,
// as it would have on its own.
static void
put_lines(char *p, char *end, bool to_stdout, supervisor_state *state)
{
	const int fd = to_stdout ? STDOUT_FILENO : state->output_fd;
	const bool batch =
	    to_stdout ? state->stdout_is_stream : state->output_is_stream;
	const char *start = p;

	// Standard output is a sink only when nothing else reads the lines.
	assert(
	    !to_stdout || (state->output_fd == -1 && !state->syslog_enabled));
	if (batch && to_stdout && memchr(p, '\0', end - p) != nullptr)
		end = cut_at_nul(p, end);
	while (batch && p < end) {
		ssize_t n = sink_write(state, fd, p, end - p);
		if (n == -1 && errno == EINTR && to_stdout)
			continue;
		if (n <= 0) {
			// A line that was begun is lost with its write, as on its
			// own; the ones after it are tried one by one.
			if (n == 0 || (p > start && p[-1] != '\n'))
				p = line_end(p, end);
			break;
		}
		p += n;
		// The file's short write cuts its line, which is not retried.
		if (!to_stdout && p < end && p[-1] != '\n')
			p = line_end(p, end);
	}
	while (p < end) {
		char *next = line_end(p, end);
		put_piece(p, next - p, to_stdout, state);
		p = next;
	}
}

// "%.*s" keeps the line's newline and cuts the text at a zero byte.
static void
syslog_piece(const char *p, size_t len, supervisor_state *state)
{
	sink_syslog(state, p, len);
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
		put_piece(line_buffer, len, false, state);
	if (stdout_is_sink(state))
		put_piece(line_buffer, len, true, state);
}

// Passes on the complete lines that make up the first `done` bytes.
static void
output_lines(size_t done, supervisor_state *state)
{
	char *end = line_buffer + done;

	if (state->syslog_enabled) {
		for (char *p = line_buffer; p < end;) {
			char *next = line_end(p, end);
			syslog_piece(p, next - p, state);
			p = next;
		}
	}
	if (state->output_fd != -1)
		put_lines(line_buffer, end, false, state);
	if (stdout_is_sink(state))
		put_lines(line_buffer, end, true, state);
}

bool
listen_child(int fd, supervisor_state *state)
{
	assert(state != nullptr);
	assert(bytes_read < LBUF_SIZE - 1);

	ssize_t n =
	    read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
	if (n > 0) {
		size_t scanned = bytes_read;
		bytes_read += n;
		assert(bytes_read <= LBUF_SIZE - 1);
		line_buffer[LBUF_SIZE - 1] = '\0';

		// Only the new bytes can hold a newline: the kept ones had none.
		// The lines end at the last one.
		const char *nl = static_cast<const char *>(
		    memrchr(line_buffer + scanned, '\n', n));
		if (nl != nullptr) {
			size_t done = nl + 1 - line_buffer;
			output_lines(done, state);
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
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

	// The description is ours alone: a FIFO without room must not hold
	// the supervisor (sinks.h).
	if (fd >= 0)
		(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	return fd;
}

void
reopen_output_file(supervisor_state *state)
{
	// Not blocking: a FIFO without a reader fails at once (ENXIO), as a
	// failed reopen; the next SIGHUP tries again.
	int fd = open(state->output_file,
	    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);

	if (fd == -1)
		warn("%s", state->output_file);
	if (state->output_fd >= 0)
		close(state->output_fd);
	state->output_fd = fd;
	state->output_is_stream = is_byte_stream(fd);
}

void
note_sink_kinds(supervisor_state *state)
{
	state->output_is_stream = is_byte_stream(state->output_fd);
	state->stdout_is_stream = is_byte_stream(STDOUT_FILENO);
}
