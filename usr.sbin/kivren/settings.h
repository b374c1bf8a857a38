// The supervisor's one record of settings and run-time handles, and the
// command line that fills it.

#ifndef KIVREN_SETTINGS_H
#define KIVREN_SETTINGS_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <sys/types.h>

struct pidfh;

// How `mode` moves, and the function that makes each move (the assignments
// stay where the move happens):
//
//   from         what happens             to           made by
//   (none)       the record is created    direct       supervisor_state
//   direct       -p -P -o -S -T -s -l -r  supervising  parse_command_line
//                or -R
//   direct       start-up is done         the command  exec_command (main)
//   direct,      the detach fails         (ends)       kivren_terminate (main)
//   supervising
//   any          a cycle begins           supervising  kivren_eventloop
//   supervising  SIGTERM                  stopping (1) handle_signal
//   stopping     SIGTERM                  stopping     handle_signal
//   supervising, the child has ended      child_gone   handle_signal (SIGCHLD)
//   stopping     or was killed            (2)
//   child_gone   SIGTERM while the drain  child_gone   handle_signal
//                waits for a sink         (3)
//   supervising  fork fails               child_gone   kivren_eventloop
//   child_gone   the pause has run out    supervising  kivren_eventloop (the
//                                                      next cycle)
//   child_gone   no restart, or SIGTERM   (ends)       kivren_terminate
//                in the pause                          (kivren_sleep)
//
// (1) restart_enabled cleared, SIGTERM passed on to the child.
// (2) child_pid set to -1; the drain follows when the loop ends.
// (3) restart_enabled cleared: the pause ends the supervisor.
enum class supervision_mode : int32_t {
	direct = 0, // no supervisor: the detached process becomes the command
	supervising = 1, // a child runs and is watched
	stopping = 2,    // SIGTERM was passed on; waiting for the child to end
	child_gone = 3,  // the child has ended; the pause decides what follows
};

struct supervisor_state {
	int pipe_fd[2] = {-1, -1};
	char **command_argv = nullptr;
	const char *child_pidfile = nullptr;
	const char *supervisor_pidfile = nullptr;
	const char *output_file = nullptr;
	const char *syslog_tag = "kivren";
	const char *title = nullptr;
	const char *user = nullptr;
	struct pidfh *supervisor_pidfile_handle = nullptr;
	struct pidfh *child_pidfile_handle = nullptr;
	// Started with its children in a pid namespace below its own, the
	// level of kivren's namespace in the NSpid list of the processes it
	// forks: both pidfiles get the pid that namespace sees.  -1: a
	// process's own pid.
	int outer_pid_level = -1;
	// The detached process's word to the invoker (compat/daemon.h): open
	// until the supervisor is set up, -1 after.
	int invoker_fd = -1;
	supervision_mode mode = supervision_mode::direct;
	pid_t child_pid = 0;
	int keep_cwd = 1; // a flag, as the detach takes it
	int kqueue_fd = -1;
	int32_t restart_delay_secs = 1;
	int32_t output_mask = 3;      // bit 1: stdout, bit 2: stderr
	int32_t syslog_priority = 5;  // notice
	int32_t syslog_facility = 24; // daemon
	int keep_std_fds = 1;         // a flag, as the detach takes it
	int output_fd = -1;
	bool restart_enabled = false;
	bool syslog_enabled = false;
	bool reopen_on_sighup = false;
	// kivren was started with SIGCHLD ignored: the supervisor puts it back
	// to its default to see its children end, and the command gets the
	// ignored action back.
	bool sigchld_ignored = false;
	// The output file and standard output are byte streams (regular file,
	// pipe or FIFO, stream socket) and take a read's lines in one write;
	// any other sink gets one write per line.
	bool output_is_stream = false;
	bool stdout_is_stream = false;
	// kivren was started with SIGPIPE, SIGXFSZ ignored: the supervisor
	// ignores both whatever it was started with, and the command gets the
	// action kivren found.
	bool sigpipe_ignored = false;
	bool sigxfsz_ignored = false;
	// The supervisor has asked for its protection from the out-of-memory
	// killer: from the second cycle on, before each fork.
	bool oom_protect_asked = false;
	// The signal mask kivren was started with.  The supervisor holds
	// SIGHUP, SIGTERM and SIGCHLD from before its pidfile has the pid; a
	// child puts this mask back before it runs the command.
	sigset_t start_mask = {};
	// The sinks are written without blocking (sinks.cc).  Standard output
	// goes through a description of the supervisor's own where one can be
	// had, or through `send` when it is a socket.
	int stdout_fd = 1;
	bool stdout_is_socket = false;
	// A SIGHUP came while a write waited for room: the reopen is done once
	// that write is over, never under it.
	bool reopen_pending = false;
	// The supervisor's own connection to the syslog socket (syslog_send.cc).
	int syslog_fd = -1;
	int syslog_type = 0; // SOCK_DGRAM, or SOCK_STREAM after EPROTOTYPE
	bool syslog_connected = false;
	pid_t supervisor_pid = 0; // the pid the syslog messages carry
	// Per sink (output file, standard output, syslog): given up in the
	// drain after taking nothing for sink_stall_limit_secs, and the bytes
	// of the drain it did not get.
	bool sink_given_up[3] = {};
	size_t sink_lost[3] = {};
	// Handles a signal that came while a write waited for room.
	void (*signal_handler)(supervisor_state *, int) = nullptr;
};

struct syslog_name {
	const char *name;
	int value;
};

// Keyword tables for -l and -s, ended by a row with no name and -1.  They
// are the program's own, whatever the host's syslog header offers.
extern const syslog_name facilitynames[];
extern const syslog_name prioritynames[];

// The getopt_long string and the long-option table, ended by an all-empty
// row; each long option returns its short letter.
extern const char short_options[];
extern const struct option long_options[];

// The usage text: the synopsis, then the option summary.  Lengths without
// the terminating NUL, as print_usage writes them.
extern const char usage_synopsis[];
extern const size_t usage_synopsis_length;
extern const char usage_options[];
extern const size_t usage_options_length;

// Value of `word` in `table`, or -1 if no row has that exact name.
int syslog_name_to_value(const syslog_name *table, const char *word);

// Writes the usage text to standard error and exits with `status`.
[[noreturn]] void print_usage(int status);

// Fills `state` from the argument vector; exits on a bad value.
void parse_command_line(supervisor_state *state, int argc, char **argv);

// Closes everything the supervisor holds, removes its pidfiles, exits 1.
[[noreturn]] void kivren_terminate(supervisor_state *state);

#endif
