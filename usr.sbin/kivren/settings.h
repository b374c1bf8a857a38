// The supervisor's one record of settings and run-time handles, and the
// command line that fills it.

#ifndef KIVREN_SETTINGS_H
#define KIVREN_SETTINGS_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <sys/types.h>
#include <unistd.h>

struct pidfh;

// The sinks, each with its place in supervisor_state::sinks.
enum sink_id : int {
	sink_is_file = 0,
	sink_is_stdout = 1,
	sink_is_syslog = 2,
	sink_count = 3,
};

// How a sink is written (relay.cc finds it out, sinks.cc writes by it).
enum class sink_kind : int32_t {
	// write(2), a read's lines in one write: a regular file on a file
	// system that stores bytes, a pipe or FIFO not in packet mode.
	stream = 0,
	// write(2), one write per piece: anything that may keep each write as
	// an entry of its own (a device, a terminal, a packet pipe, procfs).
	record = 1,
	// send(2), never waiting and never raising SIGPIPE: a stream socket
	// takes a read's lines in one send, any other socket one piece.
	socket = 2,
};

// One sink: what it is, how it is written, and how the drain left it.
struct sink {
	const char *name = nullptr; // in its warnings
	int fd = -1;
	sink_kind kind = sink_kind::record;
	int socket_type = 0; // kind socket: SOCK_STREAM, SOCK_DGRAM, ...
	// Given up in the drain after taking nothing for
	// sink_stall_limit_secs (sinks.h), and the bytes of the drain it did
	// not get.
	bool given_up = false;
	size_t lost = 0;
	// The output file: the last byte that reached it is not a newline, and
	// that line was cut there (by a failed or short write, or by a crash
	// before this run): the next write there begins with a newline, so the
	// next line stands alone.
	bool mid_line = false;
	bool cut = false;
	// Standard output and syslog: an outage under way (a write failed
	// and warned; the lines after it fail too until one goes through),
	// and the lines it has cost.
	bool out_of_order = false;
	size_t lines_missed = 0;
};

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
	// level of kivren's namespace in a child's NSpid list: the child
	// pidfile gets the pid that namespace sees.  -1: the child's own pid.
	int child_pid_level = -1;
	supervision_mode mode = supervision_mode::direct;
	pid_t child_pid = 0;
	int keep_cwd = 1; // a flag, as the detach takes it
	int kqueue_fd = -1;
	int32_t restart_delay_secs = 1;
	int32_t output_mask = 3;      // bit 1: stdout, bit 2: stderr
	int32_t syslog_priority = 5;  // notice
	int32_t syslog_facility = 24; // daemon
	int keep_std_fds = 1;         // a flag, as the detach takes it
	bool restart_enabled = false;
	bool syslog_enabled = false;
	bool reopen_on_sighup = false;
	// kivren was started with SIGCHLD ignored: the supervisor puts it back
	// to its default to see its children end, and the command gets the
	// ignored action back.
	bool sigchld_ignored = false;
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
	// The output file (its descriptor the open output file, -1 when there
	// is none), standard output (a description of the supervisor's own
	// where one can be had) and the supervisor's syslog connection, each
	// written without blocking (sinks.h).
	sink sinks[sink_count] = {
	    {"output file", -1},
	    {"standard output", STDOUT_FILENO},
	    {"syslog", -1, sink_kind::socket},
	};
	// A SIGHUP came while a write waited for room: the reopen is done once
	// that write is over, never under it.
	bool reopen_pending = false;
	// The syslog sink is connected (syslog_send.cc); its socket_type is
	// SOCK_DGRAM, or SOCK_STREAM after EPROTOTYPE.
	bool syslog_connected = false;
	pid_t supervisor_pid = 0; // the pid the syslog messages carry
	// Handles a signal that came while a write waited for room.
	void (*signal_handler)(supervisor_state *, int) = nullptr;
	// Warnings that found no room on standard error since the last one
	// written (warnings.cc).
	size_t warnings_not_written = 0;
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
