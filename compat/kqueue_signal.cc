// Signal filter: one signalfd for every registered signal.
//
// Invariant: signalfd sees only signals that are blocked, so registering a
// signal blocks it.  A blocked signal stays pending even when its action is
// SIG_IGN, which is how ignored SIGHUP and SIGTERM are still reported.  A
// registration lasts as long as the process: nothing is ever unblocked here.

#include <cerrno>
#include <csignal>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "compat/kqueue_impl.h"

namespace kq {

static int sigfd = -1;
static sigset_t watched;

int
signal_change(int ep, const struct kevent *kev)
{
	int signo = static_cast<int>(kev->ident);
	sigset_t one;

	if (signo <= 0 || signo >= NSIG || signo == SIGKILL ||
	    signo == SIGSTOP) {
		errno = EINVAL;
		return -1;
	}
	if (kev->flags != EV_ADD) {
		errno = EINVAL;
		return -1;
	}
	if (sigfd == -1)
		sigemptyset(&watched);

	sigemptyset(&one);
	sigaddset(&one, signo);
	if (sigprocmask(SIG_BLOCK, &one, nullptr) == -1)
		return -1;
	sigaddset(&watched, signo);

	if (sigfd != -1)
		return signalfd(sigfd, &watched, 0) == -1 ? -1 : 0;

	sigfd = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
	if (sigfd == -1)
		return -1;
	struct epoll_event ee = {};
	ee.events = EPOLLIN;
	ee.data.u64 = tag(source_signal, 0);
	if (epoll_ctl(ep, EPOLL_CTL_ADD, sigfd, &ee) == -1) {
		int saved = errno;
		close(sigfd);
		sigfd = -1;
		errno = saved;
		return -1;
	}
	return 0;
}

bool
signal_collect(const struct epoll_event *, struct kevent *out)
{
	struct signalfd_siginfo si;

	// One delivery per report; another pending one keeps the signalfd
	// readable and comes with the next wait.
	ssize_t n = read(sigfd, &si, sizeof si);
	if (n != static_cast<ssize_t>(sizeof si))
		return false;
	EV_SET(out, si.ssi_signo, EVFILT_SIGNAL, EV_CLEAR, 0, 1);
	return true;
}

} // namespace kq
