// Timer filter: one timerfd per timer ident.
//
// Invariant: a timer fires once, `data` seconds after it was added, and its
// registration is then removed; adding it again before it fired starts it
// anew.

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "compat/kqueue_impl.h"

namespace kq {

struct timer_slot {
	bool used;
	uintptr_t ident;
	int fd;
};

static constexpr int max_timers = 4;
static timer_slot timers[max_timers];

static timer_slot *
find(uintptr_t ident)
{
	for (timer_slot &t : timers)
		if (t.used && t.ident == ident)
			return &t;
	return nullptr;
}

static void
release(timer_slot *t)
{
	close(t->fd);
	t->used = false;
	t->fd = -1;
}

int
timer_change(int ep, const struct kevent *kev)
{
	timer_slot *t = find(kev->ident);

	if (kev->flags != (EV_ADD | EV_ONESHOT) || kev->data < 0 ||
	    kev->fflags != NOTE_SECONDS) {
		errno = EINVAL;
		return -1;
	}

	if (t == nullptr) {
		for (timer_slot &s : timers)
			if (!s.used) {
				t = &s;
				break;
			}
		if (t == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		int fd =
		    timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
		if (fd == -1)
			return -1;
		struct epoll_event ee = {};
		ee.events = EPOLLIN;
		ee.data.u64 =
		    tag(source_timer, static_cast<uint32_t>(t - timers));
		if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ee) == -1) {
			int saved = errno;
			close(fd);
			errno = saved;
			return -1;
		}
		*t = timer_slot{true, kev->ident, fd};
	}

	struct itimerspec its = {};
	its.it_value.tv_sec = kev->data;
	// A zero value would disarm the timer; fire at once instead.
	if (its.it_value.tv_sec == 0)
		its.it_value.tv_nsec = 1;
	if (timerfd_settime(t->fd, 0, &its, nullptr) == -1) {
		int saved = errno;
		release(t);
		errno = saved;
		return -1;
	}
	return 0;
}

bool
timer_collect(int, const struct epoll_event *ee, struct kevent *out)
{
	uint32_t slot = tag_ident(ee->data.u64);

	if (slot >= max_timers || !timers[slot].used)
		return false;
	timer_slot *t = &timers[slot];
	uint64_t expirations;
	if (read(t->fd, &expirations, sizeof expirations) !=
	    static_cast<ssize_t>(sizeof expirations))
		return false;
	EV_SET(out, t->ident, EVFILT_TIMER, EV_CLEAR, 0,
	    static_cast<intptr_t>(expirations), nullptr);
	release(t);
	return true;
}

} // namespace kq
