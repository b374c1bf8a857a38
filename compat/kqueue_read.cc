// Read filter: a descriptor with bytes waiting, or at end of file.
//
// A report says whether bytes are waiting (data 1) or the end of file has
// come (data 0), not how many: epoll's readiness answers the first in the
// wait itself, while a count would cost a FIONREAD per read.  The count is
// asked for only when a hang-up is reported, to tell "the last bytes are
// still there" from "nothing is left".
//
// Invariant: while bytes are waiting, the descriptor is watched
// level-triggered, so bytes left after a read are reported again at once.
// An end of file (nothing waiting, the writer gone) is reported once; the
// registration is then marked as told and watched edge-triggered, so the
// lasting end-of-file condition makes no further reports until something
// new happens on it.  The mark is part of the registration: closing the
// descriptor drops both, and a new descriptor with the same number starts
// afresh.

#include <cerrno>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include "compat/kqueue_impl.h"

namespace kq {

static constexpr uint32_t level_events = EPOLLIN | EPOLLRDHUP;
static constexpr uint32_t edge_events = EPOLLIN | EPOLLRDHUP | EPOLLET;

static int
watch(int ep, int op, int fd, bool eof_told)
{
	struct epoll_event ee = {};
	ee.events = eof_told ? edge_events : level_events;
	ee.data.u64 = tag(eof_told ? source_read_eof_told : source_read,
	    static_cast<uint32_t>(fd));
	return epoll_ctl(ep, op, fd, &ee);
}

int
read_change(int ep, const struct kevent *kev)
{
	int fd = static_cast<int>(kev->ident);

	return descriptor_change(ep, kev,
	    [&](int op) { return watch(ep, op, fd, false); });
}

bool
read_collect(int ep, const struct epoll_event *ee, struct kevent *out)
{
	int fd = static_cast<int>(tag_ident(ee->data.u64));
	bool told = tag_source(ee->data.u64) == source_read_eof_told;
	bool hangup = (ee->events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0;
	bool waiting = (ee->events & EPOLLIN) != 0;

	// Readable while the writer is there means bytes are waiting, and that
	// is all a reader needs to know.  Only after a hang-up can "readable"
	// mean an empty end of file; then, and only then, ask for the count.
	if (hangup) {
		int count = 0;
		if (ioctl(fd, FIONREAD, &count) == 0)
			waiting = count > 0;
	}

	if (waiting) {
		if (told)
			(void)watch(ep, EPOLL_CTL_MOD, fd, false);
	} else {
		// Nothing waiting and no hang-up is a spurious wake-up; an end
		// of file already told is not told again.
		if (!hangup || told)
			return false;
		(void)watch(ep, EPOLL_CTL_MOD, fd, true);
	}

	EV_SET(out, static_cast<uintptr_t>(fd), EVFILT_READ, EV_CLEAR, 0,
	    waiting ? 1 : 0);
	return true;
}

} // namespace kq
