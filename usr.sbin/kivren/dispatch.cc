// The dispatcher; see dispatch.h.

#include "dispatch.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <err.h>
#include <sys/wait.h>

#include "compat/kqueue.h"
#include "pidfiles.h"
#include "relay.h"
#include "warnings.h"

long long
now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// True once the current child has exited or was killed; reports of other
// processes, and of the child stopping or going on, are collected on the
// way.
static bool
child_is_gone(supervisor_state *state)
{
	for (;;) {
		int status;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid == state->child_pid &&
		    (WIFEXITED(status) || WIFSIGNALED(status)))
			return true;
		if (pid == -1) {
			if (errno == EINTR)
				continue;
			kivren_warn(state, "waitpid");
			return false;
		}
		if (pid == 0)
			return false;
	}
}

const mode_move *
find_move(supervision_mode mode, supervision_event event)
{
	for (const mode_move &move : mode_table::moves)
		if (move.from == mode && move.event == event)
			return &move;
	return nullptr;
}

// A failed reopen leaves output_fd at -1; the next SIGHUP tries again.
void
reopen_if_asked(supervisor_state *state)
{
	if (!state->reopen_pending)
		return;
	state->reopen_pending = false;
	reopen_output_file(state);
}

static void
act(supervisor_state *state, supervision_action action)
{
	switch (action) {
	case supervision_action::none:
		break;
	case supervision_action::stop_child:
		state->restart_enabled = false;
		// The child is waited for all the same: it may end on its own,
		// and its pidfile stays true meanwhile.  A stopped child (a
		// job-control stop, a debugger) would never see the SIGTERM.
		if (state->child_pid > 0) {
			if (kill(state->child_pid, SIGTERM) == -1)
				kivren_warn(state, "kill");
			else
				(void)kill(state->child_pid, SIGCONT);
		}
		break;
	case supervision_action::end:
		state->restart_enabled = false;
		// With the pipe still open the drain is under way (a write
		// waits for room): the pause after it ends the supervisor.
		if (state->pipe_fd[0] == -1)
			kivren_terminate(state);
		break;
	case supervision_action::reap:
		// The drain follows when the loop ends: a write that waits for
		// room may have been interrupted here.  The pidfile must not
		// name a process that is gone, whose pid may be reused before
		// the drain is over.
		state->child_pid = -1;
		if (state->child_pidfile_handle != nullptr)
			pidfile_truncate(state);
		break;
	case supervision_action::reopen:
		// Done as soon as no write is under way (reopen_if_asked).
		if (state->reopen_on_sighup && state->output_file != nullptr)
			state->reopen_pending = true;
		break;
	case supervision_action::relay:
		(void)listen_child(state->pipe_fd[0], state);
		break;
	case supervision_action::next_cycle:
		assert(state->restart_enabled);
		break;
	case supervision_action::resume_write:
		assert(state->waiting_sink != -1);
		state->waiting_sink = -1;
		break;
	case supervision_action::give_up:
		assert(state->waiting_sink != -1);
		state->sinks[state->waiting_sink].given_up = true;
		state->waiting_sink = -1;
		break;
	}
}

void
dispatch(supervisor_state *state, supervision_event event)
{
	const mode_move *move = find_move(state->mode, event);

	assert(move != nullptr && "an event that cannot happen in this mode");
	// The mode first: a relay may end the child under it (a write that
	// waits for room sees SIGCHLD), and that move must stand.
	state->mode = move->to;
	act(state, move->action);
}

// What a report of the queue means to the supervisor, handed on; a report
// that means nothing (the pipe's end of file, a signal of no concern, an
// end of another process) is dropped.
static void
dispatch_report(supervisor_state *state, const struct kevent *kev)
{
	switch (kev->filter) {
	case EVFILT_READ:
		// Only the end of the child ends the loop, not its pipe's.
		if (kev->data > 0)
			dispatch(state, supervision_event::output);
		break;
	case EVFILT_WRITE:
		dispatch(state, supervision_event::room);
		break;
	case EVFILT_TIMER:
		dispatch(state, supervision_event::pause_over);
		break;
	case EVFILT_SIGNAL:
		switch (kev->ident) {
		case SIGTERM:
			dispatch(state, supervision_event::sigterm);
			break;
		case SIGHUP:
			dispatch(state, supervision_event::sighup);
			break;
		case SIGCHLD:
			if (state->child_pid > 0 && child_is_gone(state))
				dispatch(state, supervision_event::child_ended);
			break;
		default:
			break;
		}
		break;
	default:
		// Wording kept on purpose: scripts match the fixed texts.
		assert(!"Unexpected kevent filter type");
	}
}

bool
dispatch_next(supervisor_state *state, long long deadline, const char *failure)
{
	const bool under_write = state->waiting_sink != -1;
	struct kevent kev;
	int n;

	do {
		struct timespec left = {};
		if (deadline >= 0) {
			long long ms = deadline - now_ms();
			if (ms <= 0)
				return false;
			left.tv_sec = ms / 1000;
			left.tv_nsec = (ms % 1000) * 1000000;
		}
		n = kevent(state->kqueue_fd, nullptr, 0, &kev, 1,
		    deadline >= 0 ? &left : nullptr);
		if (n == -1 && errno != EINTR)
			err(1, "%s", failure);
	} while (n != 1);

	dispatch_report(state, &kev);
	if (!under_write)
		reopen_if_asked(state);
	return true;
}
