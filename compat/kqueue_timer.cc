// Timer filter: one timerfd for the one timer.
//
// Invariant: the timer fires once, `data` seconds after it was added, and
// its registration is then removed; adding it again before it fired starts
// it anew.  The timerfd is made at the first registration and kept for the
// life of the process, disarmed between two timers.

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "compat/kqueue_impl.h"

namespace kq {

static int timer_fd = -1;
static bool armed;
static uintptr_t armed_ident;

int
timer_change(int ep, const struct kevent *kev)
{
	if (kev->flags != (EV_ADD | EV_ONESHOT) || kev->data < 0 ||
	    kev->fflags != NOTE_SECONDS) {
		errno = EINVAL;
		return -1;
	}

	if (timer_fd == -1) {
		int fd =
		    timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
		if (fd == -1)
			return -1;
		struct epoll_event ee = {};
		ee.events = EPOLLIN;
		ee.data.u64 = tag(source_timer, 0);
		if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ee) == -1) {
			int saved = errno;
			close(fd);
			errno = saved;
			return -1;
		}
		timer_fd = fd;
	}

	struct itimerspec its = {};
	its.it_value.tv_sec = kev->data;
	// A zero value would disarm the timer; fire at once instead.
	if (its.it_value.tv_sec == 0)
		its.it_value.tv_nsec = 1;
	if (timerfd_settime(timer_fd, 0, &its, nullptr) == -1)
		return -1;
	armed = true;
	armed_ident = kev->ident;
	return 0;
}

bool
timer_collect(int, const struct epoll_event *, struct kevent *out)
{
	uint64_t expirations;

	if (!armed ||
	    read(timer_fd, &expirations, sizeof expirations) !=
	        static_cast<ssize_t>(sizeof expirations))
		return false;
	// One shot: the timer stays disarmed until it is added again.
	armed = false;
	EV_SET(out, armed_ident, EVFILT_TIMER, EV_CLEAR, 0,
	    static_cast<intptr_t>(expirations));
	return true;
}

} // namespace kq
