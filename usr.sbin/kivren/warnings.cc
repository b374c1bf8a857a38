// The supervisor's warnings; see warnings.h.

#include "warnings.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void
warnings_setup(supervisor_state *state)
{
	struct stat st;

	if (!state->keep_std_fds || fstat(STDERR_FILENO, &st) == -1)
		return;
	if (S_ISSOCK(st.st_mode)) {
		state->stderr_by_send = true;
		return;
	}
	if (!S_ISFIFO(st.st_mode) && !isatty(STDERR_FILENO))
		return;
	// Opened anew through /proc: a description apart from the shared one,
	// whose blocking mode is the others' to keep.
	int fd = open("/proc/self/fd/2",
	    O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return;
	// A pipe in packet mode keeps each warning a packet through ours too.
	int shared = fcntl(STDERR_FILENO, F_GETFL);
	if (shared == -1 ||
	    ((shared & O_DIRECT) &&
	        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT) == -1)) {
		(void)close(fd);
		return;
	}
	state->stderr_own_fd = fd;
}

// Standard error may be the very terminal or pipe that stalled (a terminal
// on hold is both standard output and error).
static bool
stderr_has_room(int fd)
{
	struct pollfd pfd = {fd, POLLOUT, 0};

	while (poll(&pfd, 1, 0) == -1)
		if (errno != EINTR)
			return true;
	// An error or a hang-up fails the write at once.
	return pfd.revents != 0;
}

// The whole line on standard error, when it has room: false when it had
// none or the write failed, at once or after a part of it (a terminal with
// less room than the line).  The room poll saw may be taken by another
// writer before the write; through descriptor 2 itself (no description of
// the supervisor's own) the write would then wait for it to come back.
static bool
put_line(const supervisor_state *state, const char *p, size_t len)
{
	const int fd =
	    state->stderr_own_fd != -1 ? state->stderr_own_fd : STDERR_FILENO;

	if (!stderr_has_room(fd))
		return false;
	while (len > 0) {
		ssize_t n = state->stderr_by_send
		    ? send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL)
		    : write(fd, p, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

// A warning being built: at most PIPE_BUF bytes, newline included.
struct line_text {
	char text[PIPE_BUF];
	size_t len = 0;
};

// Appends to the line, cutting what does not fit; the last byte stays for
// the newline.
[[gnu::format(printf, 2, 0)]] static void
vappend(line_text *line, const char *fmt, va_list ap)
{
	const size_t room = sizeof line->text - 1 - line->len;
	if (room <= 1)
		return;
	int n = vsnprintf(line->text + line->len, room, fmt, ap);
	if (n > 0)
		line->len += static_cast<size_t>(n) < room
		    ? static_cast<size_t>(n)
		    : room - 1;
}

[[gnu::format(printf, 2, 3)]] static void
append(line_text *line, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vappend(line, fmt, ap);
	va_end(ap);
}

[[gnu::format(printf, 3, 0)]] static void
vwarning(supervisor_state *state, bool with_errno, const char *fmt, va_list ap)
{
	const int saved = errno;

	line_text line;
	const size_t missed = state->warnings_not_written;
	if (missed > 0) {
		append(&line,
		    "%s: %zu warning%s not written: standard error had "
		    "no room",
		    program_invocation_short_name, missed,
		    missed == 1 ? "" : "s");
		line.text[line.len++] = '\n';
	}
	append(&line, "%s: ", program_invocation_short_name);
	vappend(&line, fmt, ap);
	if (with_errno)
		append(&line, ": %s", strerror(saved));
	line.text[line.len++] = '\n';

	if (!put_line(state, line.text, line.len))
		state->warnings_not_written++;
	else
		state->warnings_not_written = 0;
	errno = saved;
}

void
kivren_warn(supervisor_state *state, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vwarning(state, true, fmt, ap);
	va_end(ap);
}

void
kivren_warnx(supervisor_state *state, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vwarning(state, false, fmt, ap);
	va_end(ap);
}
