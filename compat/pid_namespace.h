// Pids as the pid namespace kivren was started in sees them.
//
// Started by `unshare -p` without --fork, kivren stays in its namespace but
// every process it forks lands in a new one, below it: a child's getpid()
// is then a pid of that new namespace, while the invoker, and whoever reads
// the pidfiles from outside, speaks of the old one.
//
// What the program relies on, and what this layer guarantees:
//
//  * pid_namespace_level() is called by the invoker.  It returns -1 when
//    the processes the caller forks share its pid namespace (the usual case)
//    or when that cannot be told.  Otherwise it returns the position of the
//    caller's own namespace in the NSpid list of /proc/self/status (0 is the
//    namespace the /proc mount belongs to); -1 too when /proc does not list
//    the caller.
//  * pid_at_level(level) is the calling process's pid at `level` of its
//    own NSpid list: for a process one namespace below, at the level the
//    invoker found, its pid as the invoker's namespace sees it.  -1 when
//    /proc does not show that level (a /proc mounted for the inner
//    namespace, or none).
//  * Neither changes errno, opens anything it keeps, or uses the heap.

#ifndef KIVREN_COMPAT_PID_NAMESPACE_H
#define KIVREN_COMPAT_PID_NAMESPACE_H

#include <sys/types.h>

int pid_namespace_level(void);
pid_t pid_at_level(int level);

#endif
