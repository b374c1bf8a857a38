// Detaching from the invoker, as daemon(3) does, with a pidfile that holds
// the detached process's pid by the time the invoker has exited.
//
// What the program relies on, and what this layer guarantees:
//
//  * daemon_pidfile(keep_cwd, keep_std_fds, pfh) forks.  With a pidfile
//    `pfh`, the invoker waits until the new process leads its own session
//    (it has called setsid), then writes that process's pid into the file
//    (pidfile_write_pid; the result is not looked at) and exits with status
//    0.  A reader that finds the pid may signal its process group or
//    session at once, and a service manager that reads the pidfile as soon
//    as the invoker is gone (systemd's Type=forking with PIDFile=) finds the
//    pid there.  When the new process ends or fails before it leads its
//    session, nothing is written and the call returns -1 with ESRCH in the
//    invoker: the start has failed, and the invoker must not report a
//    success.  Without a pidfile (a null `pfh`) the invoker exits at once.
//  * The pid can be read before the detached process has gone on past its
//    setsid.  A caller that must not lose a signal sent to it as soon
//    as it is readable blocks that signal before the call; the detached
//    process inherits the mask, and the signal waits as pending.
//  * In the detached process the call returns 0.  That process runs in a new
//    session without a controlling terminal, in "/" when keep_cwd is 0, and
//    with standard input, output and error on "/dev/null" when keep_std_fds
//    is 0.
//  * -1 with errno: in the invoker when the fork, or the pipe it waits on,
//    fails, or the new process did not get as far as its session (ESRCH;
//    nothing is written, the invoker goes on); in the detached
//    process when the new session or the change of directory fails, or "/dev/null" cannot be opened - without
//    a descriptor to spare, EMFILE - or is not a character device (ENODEV;
//    a file put in its place would otherwise collect the output).  On a
//    failure with "/dev/null" the standard descriptors are left as they were.
//  * The call leaves no descriptor of its own open.

#ifndef KIVREN_COMPAT_DAEMON_H
#define KIVREN_COMPAT_DAEMON_H

struct pidfh;

int daemon_pidfile(int keep_cwd, int keep_std_fds, struct pidfh *pfh);

#endif
