// What the parts of the event queue share: the tag that tells which source
// an epoll event came from, and the per-source hooks the core calls.

#ifndef KIVREN_COMPAT_KQUEUE_IMPL_H
#define KIVREN_COMPAT_KQUEUE_IMPL_H

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>

#include "compat/kqueue.h"

namespace kq {

// epoll_data.u64: the source in the high 32 bits, its ident in the low.
// A read registration whose end of file was told carries its own variant
// of the source, so that state lives with the registration and goes when
// a close drops it.
enum source : uint32_t {
	source_read = 1,
	source_signal = 2,
	source_timer = 3,
	source_read_eof_told = 4,
	source_write = 5,
};

inline uint64_t
tag(source s, uint32_t ident)
{
	return (static_cast<uint64_t>(s) << 32) | ident;
}

inline source
tag_source(uint64_t t)
{
	return static_cast<source>(t >> 32);
}

inline uint32_t
tag_ident(uint64_t t)
{
	return static_cast<uint32_t>(t);
}

// What a descriptor filter's change has in common: the descriptor in
// `ident`, EV_DELETE dropping its registration, EV_ADD making it or
// replacing one already there; `watch(op)` calls epoll_ctl with `op` and
// the filter's events.  0, or -1 with errno.
template <typename Watch>
int
descriptor_change(int ep, const struct kevent *kev, Watch watch)
{
	int fd = static_cast<int>(kev->ident);

	if (fd < 0) {
		errno = EBADF;
		return -1;
	}
	if (kev->flags & EV_DELETE)
		return epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
	if (!(kev->flags & EV_ADD)) {
		errno = EINVAL;
		return -1;
	}
	if (watch(EPOLL_CTL_ADD) == 0)
		return 0;
	if (errno != EEXIST)
		return -1;
	return watch(EPOLL_CTL_MOD);
}

// Each applies one change to the queue `ep`; 0, or -1 with errno.
int read_change(int ep, const struct kevent *kev);
int signal_change(int ep, const struct kevent *kev);
int timer_change(int ep, const struct kevent *kev);
int write_change(int ep, const struct kevent *kev);

// Each turns one epoll report into an event; false when the report gives
// nothing to pass on (already consumed, or an end of file already told).
bool read_collect(int ep, const struct epoll_event *ee, struct kevent *out);
bool signal_collect(const struct epoll_event *ee, struct kevent *out);
bool timer_collect(int ep, const struct epoll_event *ee, struct kevent *out);
bool write_collect(const struct epoll_event *ee, struct kevent *out);

} // namespace kq

#endif
