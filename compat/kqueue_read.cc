// Read filter: a descriptor with bytes waiting, or at end of file.
//
// Invariant: while bytes are waiting, the descriptor is watched
// level-triggered, so bytes left after a read are reported again at once.
// An end of file (nothing waiting, the writer gone) is reported once; the
// descriptor is then watched edge-triggered, so the lasting end-of-file
// condition makes no further reports until something new happens on it.

#include <cerrno>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include "compat/kqueue_impl.h"

namespace kq {

namespace {

constexpr uint32_t level_events = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t edge_events = EPOLLIN | EPOLLRDHUP | EPOLLET;

// The descriptors at an end of file already reported.  The supervisor
// watches one pipe at a time; a few slots leave room.
constexpr int max_told = 16;
int eof_told_fd[max_told] = {-1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1};

bool
eof_told(int fd)
{
	for (int t : eof_told_fd)
		if (t == fd)
			return true;
	return false;
}

void
set_eof_told(int fd, bool told)
{
	for (int &t : eof_told_fd) {
		if (told && t == -1) {
			t = fd;
			return;
		}
		if (!told && t == fd)
			t = -1;
	}
}

int
watch(int ep, int op, int fd, uint32_t events)
{
	struct epoll_event ee = {};
	ee.events = events;
	ee.data.u64 = tag(source_read, static_cast<uint32_t>(fd));
	return epoll_ctl(ep, op, fd, &ee);
}

} // namespace

int
read_change(int ep, const struct kevent *kev)
{
	int fd = static_cast<int>(kev->ident);

	if (fd < 0) {
		errno = EBADF;
		return -1;
	}
	if (kev->flags & EV_DELETE) {
		set_eof_told(fd, false);
		return epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
	}
	if (!(kev->flags & EV_ADD)) {
		errno = EINVAL;
		return -1;
	}
	set_eof_told(fd, false);
	// A descriptor number reused after a close is a new registration.
	if (watch(ep, EPOLL_CTL_ADD, fd, level_events) == 0)
		return 0;
	if (errno != EEXIST)
		return -1;
	return watch(ep, EPOLL_CTL_MOD, fd, level_events);
}

bool
read_collect(int ep, const struct epoll_event *ee, struct kevent *out)
{
	int fd = static_cast<int>(tag_ident(ee->data.u64));
	int waiting = 0;

	if (ioctl(fd, FIONREAD, &waiting) == -1)
		waiting = (ee->events & EPOLLIN) ? 1 : 0;

	if (waiting == 0 && !(ee->events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
		// Readable with nothing waiting and no hang-up: a writer that
		// is still there wrote nothing (a spurious wake-up).
		return false;
	}
	if (waiting > 0) {
		if (eof_told(fd)) {
			set_eof_told(fd, false);
			(void)watch(ep, EPOLL_CTL_MOD, fd, level_events);
		}
	} else {
		if (eof_told(fd))
			return false;
		set_eof_told(fd, true);
		(void)watch(ep, EPOLL_CTL_MOD, fd, edge_events);
	}

	EV_SET(out, static_cast<uintptr_t>(fd), EVFILT_READ, EV_CLEAR, 0,
	    waiting, nullptr);
	if (waiting == 0)
		out->flags |= EV_EOF;
	return true;
}

} // namespace kq
