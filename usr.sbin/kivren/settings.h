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
	// The output file: bytes written since its writeback was last started
	// (relay.cc, file_write).
	size_t unsynced = 0;
	// Standard output and syslog: an outage under way (a write failed
	// and warned; the lines after it fail too until one goes through),
	// and the lines it has cost.
	bool out_of_order = false;
	size_t lines_missed = 0;
	// Standard output through the inherited description (no description
	// of the supervisor's own could be had), which may block: written only
	// when poll reports room, and no more at once than that room takes
	// without blocking.  0: a description that never blocks.
	size_t write_max = 0;
};

enum class supervision_mode : int32_t {
	direct = 0, // no supervisor: the detached process becomes the command
	supervising = 1, // a child runs and is watched
	stopping = 2,    // SIGTERM was passed on; waiting for the child to end
	child_gone = 3,  // the child has ended; the pause decides what follows
};

// What the supervisor's waits hand to dispatch() (dispatch.h): the event
// queue's reports, as they matter to the supervisor, and what a wait finds
// out itself.
enum class supervision_event : int32_t {
	sigterm,      // SIGTERM came
	sighup,       // SIGHUP came
	child_ended,  // SIGCHLD came, and the child has exited or was killed
	output,       // the child's pipe has bytes
	fork_failed,  // no child could be started for this cycle
	pause_over,   // the restart timer ran out
	room,         // the sink a write waits for has room
	sink_stalled, // that sink took nothing for sink_stall_limit_secs
};

// What dispatch() does for an event, after `mode` has moved.
enum class supervision_action : int32_t {
	none,
	stop_child,   // restart_enabled cleared, SIGTERM passed on to the child
	              // and SIGCONT after it, so that a stopped child ends too
	end,          // restart_enabled cleared; in the pause the supervisor
	              // ends at once (kivren_terminate), else after the drain
	reap,         // child_pid set to -1, the child pidfile emptied; the
	              // drain follows when the loop ends
	reopen,       // the output file reopened once no write is under way
	relay,        // one read of the pipe (listen_child)
	next_cycle,   // the pause is over: the next cycle begins
	resume_write, // the write that waited for room goes on
	give_up,      // the sink waited for is given up until the drain is over
};

struct mode_move {
	supervision_mode from;
	supervision_event event;
	supervision_action action;
	supervision_mode to;
};

// Every move of `mode` while the supervisor runs, and what goes with it:
// dispatch() finds the row of the current mode and the event, sets `mode`
// to the row's `to` and does its action.  An event without a row in the
// mode it comes in cannot happen there.  The moves before any wait are
// made where they happen: direct -> supervising by an option that needs a
// supervisor (parse_command_line); direct -> the command when start-up is
// done (main, exec_command); from direct or supervising the end through
// kivren_terminate when the detach fails (main); and any -> supervising
// when a cycle begins (kivren_eventloop).
struct mode_table {
	using enum supervision_mode;
	using enum supervision_event;
	using enum supervision_action;

	// Kept in columns, as a table reads.
	// clang-format off
	static constexpr mode_move moves[] = {
	    // from       event         action        to
	    {supervising, sigterm,      stop_child,   stopping},
	    {supervising, sighup,       reopen,       supervising},
	    {supervising, child_ended,  reap,         child_gone},
	    {supervising, output,       relay,        supervising},
	    {supervising, fork_failed,  none,         child_gone},
	    {supervising, room,         resume_write, supervising},
	    // While the child runs, a sink may hold it back for as long as
	    // it likes: no row for a stalled sink.

	    {stopping,    sigterm,      none,         stopping},
	    {stopping,    sighup,       reopen,       stopping},
	    {stopping,    child_ended,  reap,         child_gone},
	    {stopping,    output,       relay,        stopping},
	    {stopping,    room,         resume_write, stopping},
	    // Once SIGTERM was passed on, a sink must not keep the child
	    // from its last writes: the relay reads on without it.
	    {stopping,    sink_stalled, give_up,      stopping},

	    // The drain (where only a write waiting for room waits) and the
	    // pause.
	    {child_gone,  sigterm,      end,          child_gone},
	    {child_gone,  sighup,       reopen,       child_gone},
	    {child_gone,  pause_over,   next_cycle,   supervising},
	    {child_gone,  room,         resume_write, child_gone},
	    {child_gone,  sink_stalled, give_up,      child_gone},
	};
	// clang-format on
};

struct supervisor_state {
	supervisor_state() = default;
	// Never copied: output_fd names a sink of the record's own, which in a
	// copy would still be the original's.
	supervisor_state(const supervisor_state &) = delete;
	supervisor_state &operator=(const supervisor_state &) = delete;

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
	// The output file, standard output (a description of the
	// supervisor's own where one can be had) and the supervisor's syslog
	// connection, each written without blocking (sinks.h).
	sink sinks[sink_count] = {
	    {"output file", -1},
	    {"standard output", STDOUT_FILENO},
	    {"syslog", -1, sink_kind::socket},
	};
	// The open output file, -1 when there is none: the output file sink's
	// descriptor, under the name it has always had.
	int &output_fd = sinks[sink_is_file].fd;
	// A SIGHUP came while a write waited for room: the reopen is done once
	// that write is over, never under it.
	bool reopen_pending = false;
	// The syslog sink is connected (syslog_send.cc); its socket_type is
	// SOCK_DGRAM, or SOCK_STREAM after EPROTOTYPE.
	bool syslog_connected = false;
	pid_t supervisor_pid = 0; // the pid the syslog messages carry
	// Warnings that found no room on standard error since the last one
	// written (warnings.cc).
	size_t warnings_not_written = 0;
	// How the warnings reach standard error (warnings_setup): through a
	// non-blocking description of the supervisor's own (its descriptor),
	// with a send that does not wait (stderr_by_send), or else through
	// descriptor 2 itself once poll says it has room (-1).
	int stderr_own_fd = -1;
	bool stderr_by_send = false;
	// The sink a write waits for room on (sink_wait), or -1: while one
	// does, a SIGHUP's reopen waits for the write to be over.
	int waiting_sink = -1;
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
