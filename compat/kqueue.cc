// The queue itself: an epoll instance, with changes dispatched to the read,
// signal and timer sources and waits that hand back one translated event
// per slot.

#include "compat/kqueue.h"

#include <cerrno>
#include <climits>
#include <ctime>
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

static long long
now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static int
remaining_ms(const struct timespec *timeout, long long deadline)
{
	if (timeout == nullptr)
		return -1;
	long long left = deadline - now_ms();
	if (left <= 0)
		return 0;
	return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int
kevent(int kq, const struct kevent *changelist, int nchanges,
    struct kevent *eventlist, int nevents, const struct timespec *timeout)
{
	int stored = 0;

	for (int i = 0; i < nchanges; i++)
		if (apply_change(kq, &changelist[i]) == -1)
			return -1;
	if (nevents <= 0)
		return 0;

	long long deadline = 0;
	if (timeout != nullptr)
		deadline = now_ms() + timeout->tv_sec * 1000LL +
		    (timeout->tv_nsec + 999999) / 1000000;

	// Reports that give nothing (an end of file already told, a signal
	// someone else consumed) are dropped and the wait goes on.
	while (stored < nevents) {
		struct epoll_event ee;
		int ms = stored > 0 ? 0 : remaining_ms(timeout, deadline);
		int n = epoll_wait(kq, &ee, 1, ms);
		if (n < 0)
			return stored > 0 ? stored : -1;
		if (n == 0)
			break;
		if (collect(kq, &ee, &eventlist[stored]))
			stored++;
		else if (timeout != nullptr &&
		    remaining_ms(timeout, deadline) == 0)
			break;
	}
	return stored;
}
