// The sinks written without blocking; see sinks.h.

#include "sinks.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/kqueue.h"
#include "dispatch.h"
#include "warnings.h"

void
sinks_setup(supervisor_state *state)
{
	struct stat st;

	state->supervisor_pid = getpid();
	state->sinks[sink_is_stdout].fd = STDOUT_FILENO;
	if (!state->keep_std_fds || fstat(STDOUT_FILENO, &st) == -1 ||
	    S_ISSOCK(st.st_mode))
		return;
	// A pipe or a terminal may be shared with others, whose blocking mode
	// is theirs: a description of our own is ours to make non-blocking.
	// Without one (no /proc, a terminal opened as /dev/tty, a FIFO whose
	// reader went) the inherited one is written only when it has room,
	// and no more at once than that room surely takes: PIPE_BUF for a
	// pipe (room is a free page), one byte for a terminal (room is
	// whatever the driver has left).
	if (!S_ISFIFO(st.st_mode) && !isatty(STDOUT_FILENO))
		return;
	int fd = open("/proc/self/fd/1",
	    O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		state->sinks[sink_is_stdout].write_max =
		    S_ISFIFO(st.st_mode) ? PIPE_BUF : 1;
		return;
	}
	// A pipe in packet mode keeps each write a packet through ours too.
	int shared = fcntl(STDOUT_FILENO, F_GETFL);
	if (shared == -1 ||
	    ((shared & O_DIRECT) &&
	        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT) == -1)) {
		(void)close(fd);
		state->sinks[sink_is_stdout].write_max = PIPE_BUF;
		return;
	}
	state->sinks[sink_is_stdout].fd = fd;
}

static void
watch_room(supervisor_state *state, int fd, uint16_t flags)
{
	struct kevent kev;

	EV_SET(&kev, fd, EVFILT_WRITE, flags, 0, 0);
	if (kevent(state->kqueue_fd, &kev, 1, nullptr, 0, nullptr) == -1 &&
	    (flags & EV_ADD))
		err(1, "failed to register kevent");
}

// The pipe is not read while a sink waits: its bytes stay there and hold
// the child back, and its report would end every wait at once.
static void
watch_pipe(supervisor_state *state, uint16_t flags)
{
	struct kevent kev;

	if (state->pipe_fd[0] < 0)
		return;
	EV_SET(&kev, state->pipe_fd[0], EVFILT_READ, flags, 0, 0);
	if (kevent(state->kqueue_fd, &kev, 1, nullptr, 0, nullptr) == -1 &&
	    (flags & EV_ADD))
		err(1, "failed to register kevent");
}

bool
sink_wait(supervisor_state *state, sink *to)
{
	const int fd = to->fd;

	// Without an event queue (the relay driven on its own) there are no
	// signals to attend to: a plain wait.
	if (state->kqueue_fd < 0) {
		struct pollfd pfd = {fd, POLLOUT, 0};
		while (poll(&pfd, 1, -1) == -1 && errno == EINTR)
			continue;
		return true;
	}
	// A write never waits inside another: the dispatcher relays nothing
	// while one waits.
	assert(state->waiting_sink == -1);
	watch_pipe(state, EV_DELETE);
	watch_room(state, fd, EV_ADD);

	// Room or the give-up ends the wait (the dispatcher's moves room and
	// give_up); the limit holds in the modes that give a stalled sink up.
	state->waiting_sink = static_cast<int>(to - state->sinks);
	long long deadline = -1;
	while (state->waiting_sink != -1) {
		if (deadline < 0 &&
		    find_move(state->mode, supervision_event::sink_stalled) !=
		        nullptr)
			deadline = now_ms() + sink_stall_limit_secs * 1000LL;
		if (!dispatch_next(state, deadline, "kevent wait"))
			dispatch(state, supervision_event::sink_stalled);
	}

	watch_room(state, fd, EV_DELETE);
	watch_pipe(state, EV_ADD | EV_CLEAR);
	return !to->given_up;
}

// A description that may block has room for write_max bytes; an error or
// a hang-up fails the write at once.
static bool
has_room(const sink *to)
{
	struct pollfd pfd = {to->fd, POLLOUT, 0};

	while (poll(&pfd, 1, 0) == -1)
		if (errno != EINTR)
			return true;
	return pfd.revents != 0;
}

ssize_t
sink_write(supervisor_state *state, sink *to, const char *p, size_t len)
{
	size_t done = 0;

	while (done < len) {
		if (to->given_up) {
			to->lost += len - done;
			return static_cast<ssize_t>(len);
		}
		size_t chunk = len - done;
		if (to->write_max > 0) {
			if (!has_room(to)) {
				(void)sink_wait(state, to);
				continue;
			}
			chunk = std::min(chunk, to->write_max);
		}
		ssize_t n = to->kind == sink_kind::socket
		    ? send(to->fd, p + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
		    : write(to->fd, p + done, chunk);
		if (n > 0) {
			done += static_cast<size_t>(n);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN) {
			(void)sink_wait(state, to);
			continue;
		}
		if (done > 0)
			break;
		return n;
	}
	return static_cast<ssize_t>(done);
}

void
sinks_drain_done(supervisor_state *state)
{
	for (sink &s : state->sinks) {
		if (!s.given_up)
			continue;
		kivren_warnx(state,
		    "%s took nothing for %d seconds: %zu bytes not written",
		    s.name, sink_stall_limit_secs, s.lost);
		s.given_up = false;
		s.lost = 0;
	}
}

void
sink_line_lost(supervisor_state *state, sink *to, int error)
{
	if (!to->out_of_order) {
		to->out_of_order = true;
		errno = error;
		kivren_warn(state, "%s", to->name);
	}
	to->lines_missed++;
}

void
sink_outage_over(supervisor_state *state, sink *to)
{
	kivren_warnx(state, "%s: %zu line%s not written", to->name,
	    to->lines_missed, to->lines_missed == 1 ? "" : "s");
	to->out_of_order = false;
	to->lines_missed = 0;
}

void
sinks_outages_over(supervisor_state *state)
{
	for (sink &s : state->sinks)
		if (s.out_of_order)
			sink_outage_over(state, &s);
}
