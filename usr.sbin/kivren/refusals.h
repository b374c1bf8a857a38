// Starts that certainly cannot run, refused while the invoker still has its
// standard error and before anything is opened or detached.

#ifndef KIVREN_REFUSALS_H
#define KIVREN_REFUSALS_H

#include "settings.h"

// Exits with the message the launch would give, status 1, when kivren is
// process 1 of its pid namespace (the detach would end everything), when
// the invoker lacks the privilege to take on the -u user's identity (no
// restart has more), or, without restart, when the user database certainly
// lacks the -u user or no candidate for the command exists where execvp
// would look for it.  A restart picks up a user or a file that appears
// later, so with -r or -R those two only warn, and the start goes ahead.
// -p and -P naming one file exit with status 2, a pidfile error.  Whatever
// cannot be told for certain (a user database that fails to answer, a
// directory the invoker may not search) is left to the launch, which checks
// everything again.
void refuse_hopeless_start(const supervisor_state *state);

#endif
