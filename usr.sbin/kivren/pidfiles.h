// The supervisor's use of the pidfile layer between two children.

#ifndef KIVREN_PIDFILES_H
#define KIVREN_PIDFILES_H

#include "settings.h"

// Empties the child pidfile as soon as its child has ended; it stays
// locked, and the next child writes its own pid into it.  Failures are
// silent.
void pidfile_truncate(supervisor_state *state);

#endif
