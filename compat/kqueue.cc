// The queue itself: an epoll instance, with changes handed to the read,
// write, signal and timer sources and waits that hand back one translated
// event.

#include "compat/kqueue.h"

#include <cerrno>
#include <climits>
#include <sys/epoll.h>

#include "compat/kqueue_impl.h"

int
kqueuex(unsigned flags)
{
	if ((flags & ~KQUEUE_CLOEXEC) != 0) {
		errno = EINVAL;
		return -1;
	}
	return epoll_create1(EPOLL_CLOEXEC);
}

static int
apply_change(int kq, const struct kevent *kev)
{
	switch (kev->filter) {
	case EVFILT_READ:
		return kq::read_change(kq, kev);
	case EVFILT_SIGNAL:
		return kq::signal_change(kq, kev);
	case EVFILT_TIMER:
		return kq::timer_change(kq, kev);
	case EVFILT_WRITE:
		return kq::write_change(kq, kev);
	default:
		errno = EINVAL;
		return -1;
	}
}

static bool
collect(int kq, const struct epoll_event *ee, struct kevent *out)
{
	switch (kq::tag_source(ee->data.u64)) {
	case kq::source_read:
	case kq::source_read_eof_told:
		return kq::read_collect(kq, ee, out);
	case kq::source_signal:
		return kq::signal_collect(ee, out);
	case kq::source_timer:
		return kq::timer_collect(kq, ee, out);
	case kq::source_write:
		return kq::write_collect(ee, out);
	}
	return false;
}

// The timeout in milliseconds, rounded up; -1 for none.
static int
timeout_ms(const struct timespec *timeout)
{
	if (timeout == nullptr)
		return -1;
	long long ms =
	    timeout->tv_sec * 1000LL + (timeout->tv_nsec + 999999) / 1000000;
	return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int
kevent(int kq, const struct kevent *changelist, int nchanges,
    struct kevent *eventlist, int nevents, const struct timespec *timeout)
{
	for (int i = 0; i < nchanges; i++)
		if (apply_change(kq, &changelist[i]) == -1)
			return -1;
	if (nevents <= 0)
		return 0;
	if (nevents > 1) {
		errno = EINVAL;
		return -1;
	}

	// Reports that give nothing (an end of file already told, a signal
	// someone else consumed) are dropped: a wait without a time limit
	// goes on, a timed one returns 0 and its waiter, which keeps the
	// deadline, waits again.
	const int ms = timeout_ms(timeout);
	for (;;) {
		struct epoll_event ee;
		int n = epoll_wait(kq, &ee, 1, ms);
		if (n <= 0)
			return n;
		if (collect(kq, &ee, eventlist))
			return 1;
		if (timeout != nullptr)
			return 0;
	}
}
