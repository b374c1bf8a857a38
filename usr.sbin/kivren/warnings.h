// The supervisor's warnings, which never hold it up.
//
// After the detach standard error is whatever the invoker left there: a
// terminal that may be on hold, a pipe or FIFO whose reader stopped, the
// journal's stream while journald stalls.  It is shared (with the command
// under -m 1, with whoever else the invoker gave it to), so room that poll
// saw may be gone by the time of the write, and a write on the shared,
// blocking description would then wait for a reader that may never come.
// So a warning is written only when standard error has room (poll, not
// waiting), and never in a way that waits: a pipe, FIFO or terminal through
// a non-blocking description of the supervisor's own, a socket with a send
// that does not wait; anything else (a file, /dev/null, or one of these
// without a description of its own: no /proc) on descriptor 2 itself.  Each
// warning is one write of the whole line in err(3)'s format: "kivren:
// message: strerror" (kivren_warn) or "kivren: message" (kivren_warnx).
// One that finds no room, or whose write fails or stops short, is counted
// in state->warnings_not_written; the next one written starts, in the same
// write, with the line
// "kivren: N warnings not written: standard error had no room".  A line
// longer than PIPE_BUF is cut to fit, so that a pipe with room takes it
// whole.  errno is kept.

#ifndef KIVREN_WARNINGS_H
#define KIVREN_WARNINGS_H

#include "settings.h"

// After the detach, once standard error is what the supervisor keeps:
// the way the warnings are written.  Before it, and under -f (standard
// error becomes /dev/null once the start has been reported), descriptor 2
// with poll.
void warnings_setup(supervisor_state *state);

[[gnu::format(printf, 2, 3)]] void kivren_warn(supervisor_state *state,
    const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void kivren_warnx(supervisor_state *state,
    const char *fmt, ...);

#endif
