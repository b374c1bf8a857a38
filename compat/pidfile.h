// Pidfiles that double as a lock against a second instance.
//
// What the program relies on, and what this layer guarantees:
//
//  * pidfile_open(path, mode, &other) creates the file if missing (with
//    `mode`, 0600 in practice), takes an exclusive flock(2) on it and returns a
//    handle.  The lock belongs to the open file description, not to the
//    process: it survives fork and the exit of the process that took it, so a
//    process that opens its pidfiles and then detaches (the parent exits)
//    keeps holding them.  It is released when the last process holding the
//    description closes it or dies, even by SIGKILL.
//  * When another process holds the lock, pidfile_open fails with EEXIST and
//    stores the pid written in the file in *other.  A locked file that holds
//    no pid (its owner is between two children) stores -1.  Any other failure
//    returns null with errno from the failing call and leaves *other alone.
//  * Content left by a dead owner is discarded once the lock is taken: after
//    a successful open the file is empty.
//  * The final path component is opened without following a symbolic link.
//  * pidfile_write(h) replaces the content with the caller's pid as decimal
//    text and a newline.  A child that shares the handle writes its own pid.
//    A null handle does nothing.  Returns 0, or -1 with errno.
//    pidfile_write_pid(h, pid) does the same with the given pid (> 0):
//    a parent that holds the handle writes the pid of a child it forked.
//    The new text is written before the old is cut off, so a reader never
//    finds the file empty while one pid replaces another.
//  * pidfile_remove(h) unlinks the file that was opened through `h` - found
//    through a descriptor of its directory taken at open time, so a change of
//    working directory in between does not matter - but only while that name
//    still refers to the locked file; then it releases the lock and the
//    handle.  A null handle does nothing.  Returns 0, or -1 with errno when
//    the unlink failed (the handle is released all the same); a name that no
//    longer refers to the locked file is left alone and is no failure.
//  * pidfile_fileno(h) is the descriptor of the open pidfile; -1 with EINVAL
//    for a null handle.
//  * An open that locks a file whose name its previous holder removed in the
//    meantime lets it go and opens the name again.  Paths of PATH_MAX bytes or
//    more fail with ENAMETOOLONG, a path ending in '/' with EISDIR, and an
//    open with every handle of the pool in use with EMFILE.
//  * pidfile_same(a, b) is true when opening `a` and then `b` would lock one
//    file, so the second open would find it held: both name one existing
//    file (hard links, other spellings, a directory reached through a
//    symbolic link), or both would create one name in one directory.  It
//    judges the paths as pidfile_open does (the directory followed, the
//    final component not) and opens nothing that outlives the call; false
//    when they differ, when either is null, or when they cannot be told
//    apart (a directory it cannot open), and then the opens decide.
//  * Every descriptor the layer opens is close-on-exec: none reaches an
//    exec'd command.  No heap is used; handles come from a small fixed pool.

#ifndef KIVREN_COMPAT_PIDFILE_H
#define KIVREN_COMPAT_PIDFILE_H

#include <sys/types.h>

struct pidfh;

struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);
int pidfile_write(struct pidfh *pfh);
int pidfile_write_pid(struct pidfh *pfh, pid_t pid);
int pidfile_remove(struct pidfh *pfh);
int pidfile_fileno(const struct pidfh *pfh);
bool pidfile_same(const char *a, const char *b);

#endif
