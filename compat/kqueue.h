// A kernel event queue for Linux, built on epoll, signalfd and timerfd.
//
// The supervisor waits on one queue for four kinds of event: a signal was
// delivered, the child's pipe has bytes (or end of file), a sink has room
// for a write, the restart timer ran out.  This layer gives that queue the
// shape the supervisor is written against: one registration per call, room
// for one event per wait.  It offers exactly what the program uses.
//
// What the supervisor relies on, and what this layer guarantees:
//
//  * kqueuex(KQUEUE_CLOEXEC) returns a descriptor for the queue; every
//    descriptor the queue owns (the epoll instance, the signalfd, the
//    timerfd) is close-on-exec, so none of them reaches an exec'd command.
//  * EVFILT_SIGNAL, EV_ADD only: registering a signal blocks it in the
//    process signal mask so that it is queued for the signalfd, for as long
//    as the process lives.  A blocked signal stays pending even when its
//    action is SIG_IGN, so SIGHUP and SIGTERM are reported although
//    ignored.  Several deliveries between two waits may come as one event;
//    `data` counts the deliveries read at once (at least 1).  The layer
//    never unblocks anything: the supervisor keeps the mask it was started
//    with itself and gives that to a child before the exec.
//  * EVFILT_READ, EV_ADD (with EV_CLEAR) or EV_DELETE: `data` is 1 when
//    bytes are waiting and 0 at end of file (nothing waiting, the writer
//    gone).  It is not a count of bytes: "bytes are waiting" means that a
//    read, unless someone else reads first, returns at least one byte.
//    While bytes remain, every wait reports the descriptor again
//    (level-triggered).  A report with `data` 0 (end of file) is given
//    once; it is not repeated until something new happens on the
//    descriptor, so a writer that has closed its end never makes the
//    waiter spin.  A registration deleted and added again starts afresh.
//  * EVFILT_WRITE, EV_ADD or EV_DELETE: reported (`data` 1) while the
//    descriptor has room for a write, at every wait (level-triggered), and
//    also when it has failed or its reader is gone, so that the write that
//    follows says why.  A waiter registers it only while it waits.
//  * Closing a registered descriptor drops its registration and any report of
//    it not yet collected (epoll forgets a closed file; waits take one event
//    at a time, so nothing is buffered here).
//  * EVFILT_TIMER, EV_ADD | EV_ONESHOT with NOTE_SECONDS: one timer, which
//    fires once, `data` seconds after it was added, and is reported with
//    the `ident` it was added with; the registration is removed once it
//    fired.  Adding it again before it fired starts it anew.
//  * A wait offers room for one event (`nevents` 1).  With a null timeout
//    it blocks until an event comes and never returns 0.  With a timeout it
//    returns 0 once that has passed, or sooner when the queue woke for a
//    report that gave nothing to pass on: the supervisor, which bounds the
//    wait of a sink that takes nothing, keeps its own deadline and waits
//    again.  A wait that is interrupted fails with EINTR.
//  * A change that cannot be applied makes kevent() return -1 with errno
//    set; the changes after it are not applied.
//
// Where it differs from a native queue: only the filters and flags above
// exist, events carry no user data, failed changes never come back as
// events and no event reports an error; EV_CLEAR on a read registration is
// accepted and ignored (reports are level-triggered all the same, as the
// supervisor relies on); a read report's `data` is 1 rather than the
// number of bytes waiting, so a reader must not size a read by it (a count
// would cost a call per report); a close drops
// a registration only once no other descriptor shares its open file
// description (epoll watches the file, so a dup, or a child's copy until
// the child closes it, keeps it alive - the supervisor's child closes its
// copy of the pipe's read end before it runs the command); registrations
// made before a fork are the parent's alone (the child must not use the
// queue; it closes the descriptor).  There is one queue per process: the
// signalfd is process-wide.

#ifndef KIVREN_COMPAT_KQUEUE_H
#define KIVREN_COMPAT_KQUEUE_H

#include <cstdint>
#include <ctime>

struct kevent {
	uintptr_t ident; // signal number, descriptor, or timer id
	int16_t filter;  // EVFILT_*
	uint16_t flags;  // EV_*
	uint32_t fflags; // filter-specific flags (NOTE_SECONDS)
	intptr_t data;   // bytes waiting (1) or not (0), room (1), signal
	                 // count, timer expirations
};

enum : int16_t {
	EVFILT_READ = 1,
	EVFILT_SIGNAL = 2,
	EVFILT_TIMER = 3,
	EVFILT_WRITE = 4,
};

enum : uint16_t {
	EV_ADD = 0x0001,
	EV_DELETE = 0x0002,
	EV_ONESHOT = 0x0010,
	EV_CLEAR = 0x0020,
};

enum : uint32_t {
	NOTE_SECONDS = 0x0001,
};

enum : unsigned {
	KQUEUE_CLOEXEC = 0x0001,
};

#define EV_SET(kevp, a, b, c, d, e)                                            \
	do {                                                                   \
		struct kevent *ev_ = (kevp);                                   \
		ev_->ident = (a);                                              \
		ev_->filter = (b);                                             \
		ev_->flags = (c);                                              \
		ev_->fflags = (d);                                             \
		ev_->data = (e);                                               \
	} while (0)

// Creates the queue.  Only KQUEUE_CLOEXEC is accepted (and always in effect).
int kqueuex(unsigned flags);

// Applies `nchanges` changes, then, if `nevents` is 1, waits for an event
// (forever when `timeout` is null).  Returns 1 with the event stored, 0
// when nothing was (see above), -1 with errno on failure; `nevents` above
// 1 fails with EINVAL.
int kevent(int kq, const struct kevent *changelist, int nchanges,
    struct kevent *eventlist, int nevents, const struct timespec *timeout);

#endif
