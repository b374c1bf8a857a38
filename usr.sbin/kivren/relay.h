// The child's output relay: bytes from the pipe cut into lines and passed
// to syslog, the output file, or the supervisor's standard output.

#ifndef KIVREN_RELAY_H
#define KIVREN_RELAY_H

#include <cstddef>

#include "settings.h"

constexpr size_t LBUF_SIZE = 4096;

// One read from `fd`, of as much as the pipe holds; passes on every piece
// it completes.  True when the caller may read again (data came, or the
// read was interrupted); false at end of file, when a non-blocking `fd` is
// empty, or after a read error.
bool listen_child(int fd, supervisor_state *state);

// Relays what the ended child left in the non-blocking pipe_fd[0]: the
// bytes waiting when it is called, and the child's incomplete last line.
void drain_child_output(supervisor_state *state);

// The read buffer holds pages that only a burst needed, and gives them back
// (a burst that ends in silence makes no small read that would).
bool relay_pages_held(void);
void relay_give_back_pages(void);

// How long a cycle's loop waits, with those pages held, before it gives
// them back: one wake-up after a burst, none while the supervisor idles.
constexpr long long relay_quiet_ms = 1000;

// The incomplete line that waits in the line buffer for the rest of it, and
// its length, always less than 4095.  The buffer outlives every call and
// every child; only the relay writes it.
size_t held_line(const char **start);

// Replaces the output file's descriptor by a fresh one for output_file; on
// failure it warns with the path and the file is closed (-1) until a later
// reopen succeeds.
void reopen_output_file(supervisor_state *state);

// Finds out the kind of the output file and of standard output (settings.h:
// sink_kind).  Called once before the first child; a reopen finds out again
// for the new file.
void note_sink_kinds(supervisor_state *state);

// Opens output_file at start-up (non-blocking once open) as the output
// file's descriptor, and returns it; -1 on failure.
int open_output_file(supervisor_state *state);

// fdatasync of the output file, which warns when it fails.
void flush_output_file(supervisor_state *state);

#endif
