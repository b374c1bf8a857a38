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
//    descriptor the queue owns (the epoll instance, the signalfd, timerfds) is
//    close-on-exec, so none of them reaches an exec'd command.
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
//    gone; EV_EOF is then set too).  It is not a count of bytes: "bytes are
//    waiting" means that a read, unless someone else reads first, returns
//    at least one byte.  While bytes remain, every wait reports the
//    descriptor again (level-triggered).
//    A report with `data` 0 (end of file) is given once; it is not repeated
//    until something new happens on the descriptor, so a writer that has
//    closed its end never makes the waiter spin.  A registration deleted
//    and added again starts afresh.
//  * EVFILT_WRITE, EV_ADD or EV_DELETE: reported (`data` 1) while the
//    descriptor has room for a write, at every wait (level-triggered), and
//    also when it has failed or its reader is gone, so that the write that
//    follows says why.  A waiter registers it only while it waits.
//  * Closing a registered descriptor drops its registration and any report of
//    it not yet collected (epoll forgets a closed file; waits take one event
//    at a time, so nothing is buffered here).
//  * EVFILT_TIMER, EV_ADD | EV_ONESHOT with NOTE_SECONDS: fires once,
//    `data` seconds after it was added, one timer per `ident`; the
//    registration is removed once it fired.
//  * A wait with a null timeout blocks until an event comes; a wait with a
//    timeout returns 0 once it has passed (the supervisor bounds the wait
//    of a sink that takes nothing after its child has ended).  A wait that
//    is interrupted fails with EINTR.  A wait returns at most one event per
//    slot offered and never 0 without a timeout.
//  * A change that cannot be applied makes kevent() return -1 with errno
//    set; the changes after it are not applied.
//
// Where it differs from a native queue: only the filters and flags above
// exist, and failed changes never come back as events; a read report's
// `data` is 1 rather than the number of bytes waiting, so a reader must not
// size a read by it (a count would cost a call per report); a close drops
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
	void *udata;     // passed back unchanged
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
	EV_EOF = 0x4000,
	EV_ERROR = 0x8000, // never set here; a native queue may set it
};

enum : uint32_t {
	NOTE_SECONDS = 0x0001,
};

enum : unsigned {
	KQUEUE_CLOEXEC = 0x0001,
};

#define EV_SET(kevp, a, b, c, d, e, f)                                         \
	do {                                                                   \
		struct kevent *ev_ = (kevp);                                   \
		ev_->ident = (a);                                              \
		ev_->filter = (b);                                             \
		ev_->flags = (c);                                              \
		ev_->fflags = (d);                                             \
		ev_->data = (e);                                               \
		ev_->udata = (f);                                              \
	} while (0)

// Creates the queue.  Only KQUEUE_CLOEXEC is accepted (and always in effect).
int kqueuex(unsigned flags);

// Applies `nchanges` changes, then, if `nevents` > 0, waits for up to
// `nevents` events (forever when `timeout` is null).  Returns the number of
// events stored, 0 on timeout, -1 with errno on failure.
int kevent(int kq, const struct kevent *changelist, int nchanges,
    struct kevent *eventlist, int nevents, const struct timespec *timeout);

#endif
