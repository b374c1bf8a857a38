// Asking Linux to spare the supervisor when memory runs out.
//
// What the program relies on, and what this layer guarantees:
//
//  * madvise_protect() lowers /proc/self/oom_score_adj as far as the process
//    is allowed to (-1000 with CAP_SYS_RESOURCE; otherwise it stays as it
//    is), remembering the value it found the first time.  Failures are
//    ignored, as the supervisor ignores them; it returns 0 or -1 and leaves
//    errno as it was.  Without the value to put back it changes nothing.
//  * madvise_unprotect() puts back the value found before the first
//    madvise_protect(); a child calls it before it runs the command, so the
//    command does not inherit the protection.  Raising the value is always
//    allowed, but only while the process may write its own
//    /proc/self/oom_score_adj: after a change of identity it is no longer
//    dumpable, the file belongs to root, and the write fails.  So the call
//    must come before the identity changes.  It does nothing if
//    madvise_protect() never changed anything.

#ifndef KIVREN_COMPAT_OOM_PROTECT_H
#define KIVREN_COMPAT_OOM_PROTECT_H

int madvise_protect(void);
void madvise_unprotect(void);

#endif
