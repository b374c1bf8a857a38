// The supervisor's warnings; see warnings.h.

#include "warnings.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

// Standard error may be the very terminal or pipe that stalled (a terminal
// on hold is both standard output and error).
static bool
stderr_has_room(void)
{
	struct pollfd pfd = {STDERR_FILENO, POLLOUT, 0};

	while (poll(&pfd, 1, 0) == -1)
		if (errno != EINTR)
			return true;
	// An error or a hang-up fails the write at once.
	return pfd.revents != 0;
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

	if (!stderr_has_room()) {
		state->warnings_not_written++;
		errno = saved;
		return;
	}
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

	if (write(STDERR_FILENO, line.text, line.len) == -1)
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
