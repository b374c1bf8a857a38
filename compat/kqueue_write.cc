// Write filter: a descriptor with room for a write.
//
// Invariant: the descriptor is watched level-triggered, so every wait
// reports it while there is room; a waiter registers it only for as long
// as it waits, and deletes the registration before it writes again.

#include <cerrno>
#include <sys/epoll.h>

#include "compat/kqueue_impl.h"

namespace kq {

int
write_change(int ep, const struct kevent *kev)
{
	int fd = static_cast<int>(kev->ident);

	return descriptor_change(ep, kev, [&](int op) {
		struct epoll_event ee = {};
		ee.events = EPOLLOUT;
		ee.data.u64 = tag(source_write, static_cast<uint32_t>(fd));
		return epoll_ctl(ep, op, fd, &ee);
	});
}

bool
write_collect(const struct epoll_event *ee, struct kevent *out)
{
	int fd = static_cast<int>(tag_ident(ee->data.u64));

	// An error or a hang-up is reported as room: the write that follows
	// fails at once and says why.
	EV_SET(out, static_cast<uintptr_t>(fd), EVFILT_WRITE, 0, 0, 1);
	return true;
}

} // namespace kq
