// Starts that certainly cannot run, refused while the invoker still has its
// standard error and before anything is opened or detached.

#ifndef KIVREN_REFUSALS_H
#define KIVREN_REFUSALS_H

#include "settings.h"

// Exits with status 1 and the message the launch would give when kivren is
// process 1 of its pid namespace (the detach would end everything), or,
// without restart, when the user database certainly lacks the -u user or
// no candidate for the command exists where execvp would look for it.  A
// restart picks up a user or a file that appears later, so with -r or -R
// only process 1 is refused.  Whatever cannot be told for certain (a user
// database that fails to answer, a directory the invoker may not search) is
// left to the launch, which checks everything again.
void refuse_hopeless_start(const supervisor_state *state);

#endif
