// The child's output relay: bytes from the pipe cut into lines and passed
// to syslog, the output file, or the supervisor's standard output.

#ifndef KIVREN_RELAY_H
#define KIVREN_RELAY_H

#include <cstddef>

#include "settings.h"

constexpr size_t LBUF_SIZE = 4096;

// The line buffer and its fill count.  They outlive every call and every
// child: an incomplete line waits here for the rest of it.  Data never
// reaches the last byte, which is 0 after every read.
extern char line_buffer[LBUF_SIZE];
extern size_t bytes_read;

// One read from `fd`; passes on every line it completes.  True when the
// caller may read again (data came, or the read was interrupted); false at
// end of file or after a read error.
bool listen_child(int fd, supervisor_state *state);

// Passes the first `len` bytes of the line buffer to the sinks.
void do_output(size_t len, supervisor_state *state);

// Replaces output_fd by a fresh descriptor for output_file; on failure it
// warns with the path and output_fd is -1 until a later reopen succeeds.
void reopen_output_file(supervisor_state *state);

// Finds out which of the output file and standard output are byte streams,
// which take a read's lines in one write.  Called once before the first
// child; a reopen finds out again for the new file.
void note_sink_kinds(supervisor_state *state);

// Opens output_file at start-up (non-blocking once open); -1 on failure.
int open_output_file(const char *path);

#endif
