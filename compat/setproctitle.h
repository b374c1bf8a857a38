// Process titles on Linux.
//
// `ps` shows /proc/PID/cmdline, which the kernel reads from the memory that
// held the argument strings at exec (and the environment strings right after
// them).  A title is written there.
//
// What the program relies on, and what this layer guarantees:
//
//  * setproctitle_init(argc, argv) must run first thing in main, before
//    anything keeps a pointer into the argument or environment strings.  It
//    moves those strings to a private copy (one anonymous mapping, no heap)
//    and repoints argv[] and environ[] at the copies, so every string the
//    program goes on using - the command and its arguments for every later
//    child, paths, the syslog identity - stays intact whatever a title
//    overwrites.  If the copy cannot be made, titles are silently disabled.
//  * setproctitle(fmt, ...) formats the title with printf rules and makes it
//    the whole of /proc/PID/cmdline, cut to the room the original strings
//    had.  It never fails visibly and leaves errno as it was.  The thread
//    name (/proc/PID/comm) is not changed: the process keeps the program's
//    name for tools that look for it by name.

#ifndef KIVREN_COMPAT_SETPROCTITLE_H
#define KIVREN_COMPAT_SETPROCTITLE_H

void setproctitle_init(int argc, char **argv);
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
