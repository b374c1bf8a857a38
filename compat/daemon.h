// Detaching from the invoker, as daemon(3) does, with an invoker that can
// wait until the detached process says that it is set up.
//
// What the program relies on, and what this layer guarantees:
//
//  * daemon_detach(keep_cwd, keep_std_fds, ready) forks.  With a null
//    `ready` the invoker exits with status 0 at once.  Otherwise the
//    invoker waits for the detached process's word: daemon_ready(), and
//    the invoker exits with status 0 (after the child of daemon_child has
//    let the word go); or the end of the detached process before it: the
//    call returns 1 in the invoker when that process exited (its own
//    diagnostic has said why), -1 with ESRCH when a signal killed it.
//    Either way the start has failed and the invoker must not report a
//    success.  The invoker's wait depends on nothing the detached process
//    needs: killed while it waits, it leaves the detached process as it is.
//  * In the detached process the call returns 0, with `*ready` the
//    descriptor of its word (close-on-exec) when `ready` is not null.  That
//    process runs in a new session without a controlling terminal, in "/"
//    when keep_cwd is 0, and with standard input and output on "/dev/null"
//    when keep_std_fds is 0.  Standard error goes to "/dev/null" too, but
//    while the invoker waits it is still the invoker's: a diagnostic of a
//    start that fails reaches whoever started it.
//  * daemon_ready(ready, keep_std_fds), in the detached process: the start
//    has succeeded.  Points standard error at "/dev/null" when keep_std_fds
//    is 0, tells the invoker, closes `*ready` and sets it to -1.  Nothing
//    happens when `*ready` is -1.  It does not wait for the invoker, and an
//    invoker that is gone changes nothing (no SIGPIPE).
//  * daemon_child(ready, keep_std_fds), in a process the detached process
//    forked before daemon_ready: standard error as the detach leaves it
//    for good.  Nothing happens when `ready` is -1.  The child keeps the
//    word's descriptor, and the invoker, once it has the word, waits until
//    that child lets it go: daemon_release(&ready), its exec (the
//    descriptor is close-on-exec) or its end.  What the child does first
//    is then done when the invoker exits.
//  * daemon_release(ready): closes `*ready` and sets it to -1; nothing
//    happens when it is -1 already.  In the detached process after
//    daemon_ready, or in such a child.
//  * A caller that must not lose a signal sent to the detached process as
//    soon as its pid is known blocks that signal before the call; the
//    detached process inherits the mask, and the signal waits as pending.
//  * -1 with errno: in the invoker when the fork, or the socket pair of the
//    word, fails; in the detached process when the new session or the
//    change of directory fails, or "/dev/null" cannot be opened - without a
//    descriptor to spare, EMFILE - or is not a character device (ENODEV; a
//    file put in its place would otherwise collect the output).  On a
//    failure with "/dev/null" the standard descriptors are left as they
//    were.
//  * The call leaves no descriptor of its own open but `*ready`.

#ifndef KIVREN_COMPAT_DAEMON_H
#define KIVREN_COMPAT_DAEMON_H

int daemon_detach(int keep_cwd, int keep_std_fds, int *ready);
void daemon_ready(int *ready, int keep_std_fds);
void daemon_child(int ready, int keep_std_fds);
void daemon_release(int *ready);

#endif
