// The one place that decides what an event means.  Every wait of the
// supervisor (a cycle's loop, the pause between two children, a write
// waiting for a sink to have room) hands what it waited for to dispatch(),
// which moves `mode` by its row of mode_table (settings.h) and does what
// goes with the move.  A wait ends when the mode or its own condition says
// so; it decides nothing itself.

#ifndef KIVREN_DISPATCH_H
#define KIVREN_DISPATCH_H

#include "settings.h"

// The row of mode_table for `event` in `mode`, or null when the event
// cannot happen there.
const mode_move *find_move(supervision_mode mode, supervision_event event);

// Moves `mode` to the row's `to`, then does the row's action.  An event
// without a row in the current mode is a programming error.
void dispatch(supervisor_state *state, supervision_event event);

// Waits for the event queue's next report and hands it to dispatch();
// false, with nothing dispatched, once `deadline` (of now_ms(); -1 for
// none) has passed.  A wait that fails ends the supervisor with
// err(1, "%s", failure).  Unless a write waits for room, a reopen asked for
// is done before it returns.
bool dispatch_next(supervisor_state *state, long long deadline,
    const char *failure);

// Does the reopen a SIGHUP asked for while a write was under way.
void reopen_if_asked(supervisor_state *state);

// Milliseconds of the monotonic clock, for deadlines.
long long now_ms(void);

#endif
