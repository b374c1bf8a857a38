// The supervisor's warnings, which never hold it up.
//
// After the detach standard error is whatever the invoker left there: a
// terminal that may be on hold, a pipe or FIFO whose reader stopped, the
// journal's stream while journald stalls.  A warning is written only when
// standard error has room (poll, not waiting), as one write of the whole
// line in err(3)'s format: "kivren: message: strerror" (kivren_warn) or
// "kivren: message" (kivren_warnx).  One that finds no room, or whose write
// fails, is counted in state->warnings_not_written; the next one written
// starts, in the same write, with the line
// "kivren: N warnings not written: standard error had no room".  A line
// longer than PIPE_BUF is cut to fit, so that a pipe with room takes it
// whole.  errno is kept.

#ifndef KIVREN_WARNINGS_H
#define KIVREN_WARNINGS_H

#include "settings.h"

[[gnu::format(printf, 2, 3)]] void kivren_warn(supervisor_state *state,
    const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void kivren_warnx(supervisor_state *state,
    const char *fmt, ...);

#endif
