// Writing to the sinks without ever blocking the supervisor.
//
// Every sink descriptor is written without blocking: the output file is
// the supervisor's own description and non-blocking; standard output is
// shared with others, so it is never made non-blocking itself: a pipe,
// FIFO or terminal is written through a non-blocking description of the
// supervisor's own, a socket with a send that does not wait.  When a sink
// has no room, the write waits for it in the event queue, taking nothing
// from the child's pipe meanwhile (the child is held back), and signals
// are handled as they come: SIGTERM and SIGCHLD at once, SIGHUP's reopen
// once the write is over.  Until SIGTERM is passed on, a sink may hold the
// child back for as long as it likes.  From then on, and once the child is
// gone, a sink that takes nothing for sink_stall_limit_secs is given up
// until the drain is over (the sink_stalled rows of mode_table);
// sinks_drain_done() then says how many bytes it did not get.

#ifndef KIVREN_SINKS_H
#define KIVREN_SINKS_H

#include <cstddef>
#include <sys/types.h>

#include "settings.h"

constexpr int sink_stall_limit_secs = 5;

// After the detach: the description standard output is written through,
// and the pid the syslog messages carry.
void sinks_setup(supervisor_state *state);

// Writes to the output file or standard output (a write, or a send for a
// socket), with a blocking write's result: every byte, or fewer when the
// sink failed after taking some, or -1 with errno (never EINTR).  A sink
// given up takes everything and counts it as lost.
ssize_t sink_write(supervisor_state *state, sink *to, const char *p,
    size_t len);

// Waits until the sink has room.  False when it has been given up (then
// marked so).
bool sink_wait(supervisor_state *state, sink *to);

// Standard output and syslog lose a line without a word of their own (a
// reader gone, a receiver restarting): the first line lost warns once,
// naming the sink and the reason, the lines after it are counted, and the
// next line that goes through, or the supervisor's end, says how many the
// sink did not get.  Never a warning per line.
void sink_line_lost(supervisor_state *state, sink *to, int error);
void sink_outage_over(supervisor_state *state, sink *to);
inline void
sink_line_sent(supervisor_state *state, sink *to)
{
	if (to->out_of_order)
		sink_outage_over(state, to);
}

// At the supervisor's end: every outage still under way says what it cost.
void sinks_outages_over(supervisor_state *state);

// At the end of a drain: one warning per sink given up, with the bytes it
// did not get; the sinks are whole again for the next child.
void sinks_drain_done(supervisor_state *state);

#endif
