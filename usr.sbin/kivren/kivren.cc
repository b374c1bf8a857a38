// kivren: run a command in the background, and supervise it on request.
//
// main opens everything that can fail for configuration reasons while the
// invoker still watches (output file, syslog, pidfiles), detaches, and then
// either becomes the command or supervises it: one child per cycle, its
// output relayed from a pipe, SIGTERM passed on, SIGHUP reopening the output
// file, and a pause before each restart.

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compat/daemon.h"
#include "compat/kqueue.h"
#include "compat/login_cap.h"
#include "compat/oom_protect.h"
#include "compat/pid_namespace.h"
#include "compat/pidfile.h"
#include "compat/setproctitle.h"
#include "dispatch.h"
#include "refusals.h"
#include "relay.h"
#include "settings.h"
#include "sinks.h"
#include "syslog_send.h"
#include "warnings.h"

// The calling process's pid, as the namespace kivren was started in sees
// it, into the pidfile of `handle` (nothing happens without one).
static int
write_own_pid(const supervisor_state *state, struct pidfh *handle)
{
	pid_t outer = state->outer_pid_level >= 0
	    ? pid_at_level(state->outer_pid_level)
	    : -1;
	return outer > 0 ? pidfile_write_pid(handle, outer)
	                 : pidfile_write(handle);
}

[[noreturn]] static void
exec_command(supervisor_state *state)
{
	(void)write_own_pid(state, state->child_pidfile_handle);
	// The first child holds the invoker until its pid is in the file, so
	// that the start's word covers the child pidfile too.
	daemon_release(&state->invoker_fd);

	// While the process is still the supervisor's: once its identity has
	// changed it is no longer dumpable, /proc/self/oom_score_adj belongs to
	// root, and the protection could no longer be shed.
	madvise_unprotect();

	if (state->user != nullptr) {
		struct passwd *pw = getpwnam(state->user);
		if (pw == nullptr)
			errx(1, "unknown user: %s", state->user);
		if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0)
			errx(1, "failed to set user environment");
		const char *shell = pw->pw_shell;
		if (shell == nullptr || shell[0] == '\0')
			shell = "/bin/sh";
		// LOGNAME with USER, as a login sets them: programs that ask
		// who runs them read either.
		if (setenv("USER", pw->pw_name, 1) != 0 ||
		    setenv("LOGNAME", pw->pw_name, 1) != 0 ||
		    setenv("HOME", pw->pw_dir, 1) != 0 ||
		    setenv("SHELL", shell, 1) != 0)
			err(1, "setenv");
	}

	// The command gets the signal actions and mask kivren was started
	// with.  Signals sent to a child since the fork are pending, held by
	// the supervisor's mask: a SIGTERM passed on by a stopping supervisor
	// ends the child here, before the command runs; a SIGHUP came while the
	// child ignored it and is dropped (setting SIG_IGN discards it).
	signal(SIGHUP, SIG_IGN);
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	if (state->mode != supervision_mode::direct) {
		signal(SIGCHLD, state->sigchld_ignored ? SIG_IGN : SIG_DFL);
		signal(SIGPIPE, state->sigpipe_ignored ? SIG_IGN : SIG_DFL);
		signal(SIGXFSZ, state->sigxfsz_ignored ? SIG_IGN : SIG_DFL);
		sigprocmask(SIG_SETMASK, &state->start_mask, nullptr);
	}

	execvp(state->command_argv[0], state->command_argv);
	err(1, "%s", state->command_argv[0]);
}

[[noreturn]] static void
attach_child_pipe(supervisor_state *state)
{
	close(state->kqueue_fd);
	daemon_child(state->invoker_fd, state->keep_std_fds);
	// The read end goes first: started with a standard stream closed, the
	// supervisor may have got it as descriptor 1 or 2, which the
	// redirection below then takes over for the write end.
	close(state->pipe_fd[0]);
	if ((state->output_mask & 2) &&
	    dup2(state->pipe_fd[1], STDERR_FILENO) == -1)
		err(1, "dup2");
	if ((state->output_mask & 1) &&
	    dup2(state->pipe_fd[1], STDOUT_FILENO) == -1)
		err(1, "dup2");
	if (state->pipe_fd[1] != STDOUT_FILENO &&
	    state->pipe_fd[1] != STDERR_FILENO)
		close(state->pipe_fd[1]);
	exec_command(state);
}

static void
kivren_sleep(supervisor_state *state)
{
	struct kevent kev;

	assert(state->pipe_fd[0] == -1 && state->pipe_fd[1] == -1);
	if (!state->restart_enabled)
		kivren_terminate(state);

	EV_SET(&kev, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS,
	    state->restart_delay_secs);
	if (kevent(state->kqueue_fd, &kev, 1, nullptr, 0, nullptr) == -1)
		err(1, "failed to register timer");

	// Until the timer runs out; SIGTERM ends the supervisor here.
	while (state->mode == supervision_mode::child_gone)
		(void)dispatch_next(state, -1, "kevent");
}

// The invoker's word, after the first fork: the queue, its registrations,
// the pipe and the pid in its file are had, so the supervisor runs as long
// as it is not stopped.  Without restart a failed fork ends it instead, and
// the invoker reports that.  Later forks find the word said.
static void
report_start(supervisor_state *state)
{
	if (state->child_pid == -1 && !state->restart_enabled)
		return;
	daemon_ready(&state->invoker_fd, state->keep_std_fds);
}

static void
kivren_eventloop(supervisor_state *state)
{
	struct kevent kev;

	state->mode = supervision_mode::supervising;
	if (state->oom_protect_asked)
		(void)madvise_protect();

	if (pipe(state->pipe_fd) == -1)
		err(1, "pipe");
	// Only the supervisor's end: the drain must not wait for a writer
	// that outlived the child.
	(void)fcntl(state->pipe_fd[0], F_SETFL,
	    fcntl(state->pipe_fd[0], F_GETFL) | O_NONBLOCK);
	EV_SET(&kev, state->pipe_fd[0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0);
	if (kevent(state->kqueue_fd, &kev, 1, nullptr, 0, nullptr) == -1)
		err(1, "failed to register kevent");

	state->child_pid = fork();
	if (state->child_pid == 0)
		attach_child_pipe(state);
	report_start(state);
	// The first time after the fork, beside the child: the first child
	// starts with the value kivren found and has nothing to shed.  Later
	// children inherit the protection and put that value back.
	if (!state->oom_protect_asked) {
		state->oom_protect_asked = true;
		(void)madvise_protect();
	}
	if (state->child_pid == -1) {
		kivren_warn(state, "fork");
		close(state->pipe_fd[0]);
		close(state->pipe_fd[1]);
		state->pipe_fd[0] = state->pipe_fd[1] = -1;
		dispatch(state, supervision_event::fork_failed);
		kivren_sleep(state);
		return;
	}

	close(state->pipe_fd[1]);
	state->pipe_fd[1] = -1;
	setproctitle("%s[%d]", state->title,
	    static_cast<int>(state->child_pid));
	setbuf(stdout, nullptr);

	while (state->mode != supervision_mode::child_gone) {
		long long quiet =
		    relay_pages_held() ? now_ms() + relay_quiet_ms : -1;
		if (!dispatch_next(state, quiet, "kevent wait"))
			relay_give_back_pages();
	}
	drain_child_output(state);
	sinks_drain_done(state);
	reopen_if_asked(state);
	// The next child may be a while (the pause, or none).
	relay_give_back_pages();

	close(state->pipe_fd[0]);
	state->pipe_fd[0] = -1;
	kivren_sleep(state);
}

static void
open_pidfiles(supervisor_state *state)
{
	pid_t other = -1;

	if (state->child_pidfile != nullptr) {
		state->child_pidfile_handle =
		    pidfile_open(state->child_pidfile, 0600, &other);
		if (state->child_pidfile_handle == nullptr) {
			if (errno == EEXIST)
				errx(3, "process already running, pid: %d",
				    other);
			err(2, "pidfile ``%s''", state->child_pidfile);
		}
	}
	if (state->supervisor_pidfile != nullptr) {
		state->supervisor_pidfile_handle =
		    pidfile_open(state->supervisor_pidfile, 0600, &other);
		if (state->supervisor_pidfile_handle == nullptr) {
			int saved = errno;
			pidfile_remove(state->child_pidfile_handle);
			errno = saved;
			if (errno == EEXIST)
				errx(3, "process already running, pid: %d",
				    other);
			// "ppidfile" is kept on purpose: scripts match the text.
			err(2, "ppidfile ``%s''", state->supervisor_pidfile);
		}
	}
}

// Written by the detached process itself as soon as it leads its session,
// before any child starts and whatever becomes of the invoker.  A pid that
// cannot be written fails the start.
static void
write_supervisor_pidfile(supervisor_state *state)
{
	if (state->supervisor_pidfile_handle != nullptr &&
	    write_own_pid(state, state->supervisor_pidfile_handle) == -1)
		err(1, "%s", state->supervisor_pidfile);
}

// The signals the supervisor learns of through its event queue.
static constexpr int queue_signals[] = {SIGHUP, SIGTERM, SIGCHLD};

// From before the supervisor pidfile holds the pid (written before the
// queue is set up): a signal sent as soon as the pid can be read stays
// pending for the queue instead of meeting the ignored action.  The mask
// found is kept for the command.
static void
hold_queue_signals(supervisor_state *state)
{
	sigset_t held;

	sigemptyset(&held);
	for (int signo : queue_signals)
		sigaddset(&held, signo);
	(void)sigprocmask(SIG_BLOCK, &held, &state->start_mask);
}

static void
setup_event_queue(supervisor_state *state)
{
	int kq = kqueuex(KQUEUE_CLOEXEC);
	if (kq == -1)
		err(1, "kqueue");
	for (int signo : queue_signals) {
		struct kevent kev;
		EV_SET(&kev, signo, EVFILT_SIGNAL, EV_ADD, 0, 0);
		if (kevent(kq, &kev, 1, nullptr, 0, nullptr) == -1)
			err(1, "failed to register kevent");
	}
	state->kqueue_fd = kq;
}

// Started with a standard descriptor closed, the next open would take its
// number: the output file or a pidfile would become "standard output", and
// the detach would point it at /dev/null, dropping the lines or the lock.
static void
open_standard_descriptors(void)
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lower numbers are open, so this takes `fd`.
		if (open("/dev/null", O_RDWR) != fd)
			err(1, "/dev/null");
	}
}

// Opens the terminal at `fd` anew, write-only and close-on-exec, and puts
// that description in its place: -1 when it cannot be opened.  Through
// /proc the device is reached whatever /dev holds here; its name is the
// way without /proc.
static int
reopen_terminal_write_only(int fd)
{
	char path[32];
	(void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	int tty = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (tty == -1 && errno == ENOENT) {
		const char *name = ttyname(fd);
		if (name != nullptr)
			tty = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	}
	if (tty == -1)
		return -1;
	// dup2 drops close-on-exec: the stream is the command's.
	int moved = dup2(tty, fd);
	(void)close(tty);
	return moved;
}

// What is typed at the invoker's terminal after kivren returns belongs to
// the shell, a password included, never to the command (run as another
// user, perhaps).  A terminal as standard input becomes /dev/null; as
// standard output or error it is kept for writing only, in a description of
// its own, since the descriptor kivren was given may also be read.  Any
// other kind of descriptor stays as it is.
static void
leave_terminal_input(const supervisor_state *state)
{
	if (isatty(STDIN_FILENO)) {
		int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (fd == -1 || dup2(fd, STDIN_FILENO) == -1)
			err(1, "/dev/null");
		(void)close(fd);
	}
	for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; fd++) {
		if (!isatty(fd) || (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
			continue;
		if (reopen_terminal_write_only(fd) != -1)
			continue;
		// A terminal the invoker may not open is one it was handed
		// (su without a terminal of its own): its command may read it
		// as much as the invoker may, but another user's may not.
		if (state->user != nullptr) {
			int saved = errno;
			const char *name = ttyname(fd);
			errno = saved;
			err(1, "reopening %s for writing",
			    name != nullptr           ? name
			        : fd == STDOUT_FILENO ? "standard output"
			                              : "standard error");
		}
	}
}

int
main(int argc, char **argv)
{
	open_standard_descriptors();

	// Before anything keeps a pointer into the argument strings.
	setproctitle_init(argc, argv);

	supervisor_state state;

	signal(SIGHUP, SIG_IGN);
	signal(SIGTERM, SIG_IGN);

	parse_command_line(&state, argc, argv);

	if (state.mode != supervision_mode::direct) {
		// Started with SIGCHLD ignored, ended children would be reaped
		// by the kernel unseen and the supervisor would never notice
		// them.
		state.sigchld_ignored = signal(SIGCHLD, SIG_DFL) == SIG_IGN;
		// A reader of the output that went away, or a file size limit,
		// must fail the write (a "write" warning), not end the
		// supervisor and leave its child unsupervised.
		state.sigpipe_ignored = signal(SIGPIPE, SIG_IGN) == SIG_IGN;
		state.sigxfsz_ignored = signal(SIGXFSZ, SIG_IGN) == SIG_IGN;
	}

	refuse_hopeless_start(&state);
	// Under -f the detach gives all three standard descriptors /dev/null.
	if (state.keep_std_fds)
		leave_terminal_input(&state);

	if (state.output_file != nullptr) {
		if (open_output_file(&state) == -1)
			err(7, "open");
	}
	if (state.syslog_enabled)
		syslog_open(&state);
	open_pidfiles(&state);
	// Asked by the invoker: the processes it forks may be in a namespace
	// below, and the pidfiles speak of the invoker's.
	if (state.child_pidfile_handle != nullptr ||
	    state.supervisor_pidfile_handle != nullptr)
		state.outer_pid_level = pid_namespace_level();

	// The detached process inherits the held signals.  A supervisor's
	// invoker waits until it is set up (report_start), and fails the start
	// with it: the pidfiles it shares go, and its status is 1.
	bool supervised = state.mode != supervision_mode::direct;
	if (supervised)
		hold_queue_signals(&state);
	int detached = daemon_detach(state.keep_cwd, state.keep_std_fds,
	    supervised ? &state.invoker_fd : nullptr);
	if (detached != 0) {
		if (detached == -1)
			kivren_warn(&state, "daemon");
		kivren_terminate(&state);
	}

	if (!supervised)
		exec_command(&state);

	write_supervisor_pidfile(&state);
	setup_event_queue(&state);
	note_sink_kinds(&state);
	sinks_setup(&state);
	warnings_setup(&state);
	for (;;)
		kivren_eventloop(&state);
}
