// The event queue (compat/kqueue.h) against what the supervisor relies on,
// with real descriptors, real signals and real timers.
//
// The queue is process-wide (one signalfd, one saved signal mask), so every
// case does its work in a forked child of its own (in_child): the cases do
// not depend on their order, and the test process never touches the queue.
// Inside a child a failed check ends the body with where and what; the test
// process reports that text.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "compat/kqueue.h"

#include "harness.h"

namespace {

using kivren_test::errno_text;
using kivren_test::in_child;
using kivren_test::timeout_scale;

#define KQ_REQUIRE(cond, detail)                                               \
	do {                                                                   \
		if (!(cond))                                                   \
			return failure(__LINE__, #cond, (detail));             \
	} while (0)

std::string
failure(int line, const char *what, const std::string &detail)
{
	std::string s = "line " + std::to_string(line) + ": " + what;
	if (!detail.empty())
		s += " [" + detail + "]";
	return s;
}

double
now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) +
	    static_cast<double>(ts.tv_nsec) / 1e9;
}

void
on_watchdog(int)
{
	static const char msg[] =
	    "kqueue_test: a wait did not return in time\n";
	(void)!write(2, msg, sizeof msg - 1);
	_exit(14);
}

// A child whose wait never returns ends with a message instead of stalling
// the run; in_child then reports its exit status.
void
arm_watchdog(double seconds = 30)
{
	signal(SIGALRM, on_watchdog);
	alarm(static_cast<unsigned>(std::ceil(seconds * timeout_scale())));
}

// The frame of a case: a child of its own (the queue is process-wide), a
// watchdog of `seconds`, and a new queue for `body`.
std::string
in_queue_child(const std::function<std::string(int kq)> &body,
    double seconds = 30)
{
	return in_child([&]() -> std::string {
		arm_watchdog(seconds);
		int kq = kqueuex(KQUEUE_CLOEXEC);
		KQ_REQUIRE(kq >= 0, errno_text());
		return body(kq);
	});
}

// How long a wait that must see an event may take: generous, scaled.
long
patient_ms(double seconds = 10)
{
	return std::lround(seconds * 1000 * timeout_scale());
}

// One wait with room for one event, as the supervisor waits.
struct Wait {
	int n = 0;
	int err = 0;
	struct kevent ev = {};
	double took = 0;
};

Wait
wait_one(int kq, const struct timespec *timeout)
{
	Wait w;
	double t0 = now_s();
	errno = 0;
	w.n = kevent(kq, nullptr, 0, &w.ev, 1, timeout);
	w.err = errno;
	w.took = now_s() - t0;
	return w;
}

Wait
wait_ms(int kq, long ms)
{
	struct timespec ts;
	ts.tv_sec = ms / 1000;
	ts.tv_nsec = (ms % 1000) * 1000000;
	return wait_one(kq, &ts);
}

std::string
show(const Wait &w)
{
	std::string s = "n=" + std::to_string(w.n);
	if (w.n < 0)
		return s + " errno=" + std::strerror(w.err);
	if (w.n > 0) {
		char flags[16];
		std::snprintf(flags, sizeof flags, "0x%x", w.ev.flags);
		s += " ident=" + std::to_string(w.ev.ident) +
		    " filter=" + std::to_string(w.ev.filter) +
		    " flags=" + flags + " data=" + std::to_string(w.ev.data);
	}
	return s;
}

// One change and no result slot, as the supervisor registers.
int
change(int kq, uintptr_t ident, int16_t filter, uint16_t flags,
    uint32_t fflags = 0, intptr_t data = 0)
{
	struct kevent kev;
	EV_SET(&kev, ident, filter, flags, fflags, data);
	return kevent(kq, &kev, 1, nullptr, 0, nullptr);
}

// A read report for `fd` with `bytes` waiting: data 1 while any are, 0 at
// end of file.
bool
is_read(const Wait &w, int fd, intptr_t bytes)
{
	return w.n == 1 && w.ev.filter == EVFILT_READ &&
	    w.ev.ident == static_cast<uintptr_t>(fd) &&
	    w.ev.data == (bytes > 0 ? 1 : 0);
}

bool
drain(int fd, size_t bytes)
{
	char buf[64];
	return bytes <= sizeof buf &&
	    read(fd, buf, bytes) == static_cast<ssize_t>(bytes);
}

// ---- signals ----------------------------------------------------------------

struct SignalCase {
	const char *name;
	int signo;
	bool ignored; // else left at its default action, which would end us
};

using kivren_test::PrintTo;

class SignalReport : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalReport, RaisedSignalIsReportedWithItsNumber)
{
	const SignalCase c = GetParam();
	auto body = [c](int kq) -> std::string {
		if (c.ignored)
			signal(c.signo, SIG_IGN);
		KQ_REQUIRE(change(kq, c.signo, EVFILT_SIGNAL, EV_ADD) == 0,
		    errno_text());
		KQ_REQUIRE(kill(getpid(), c.signo) == 0, errno_text());
		Wait w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_SIGNAL &&
		        w.ev.ident == static_cast<uintptr_t>(c.signo) &&
		        w.ev.data >= 1,
		    show(w));
		w = wait_ms(kq, 0);
		KQ_REQUIRE(w.n == 0, "reported twice: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalReport,
    testing::Values(SignalCase{"IgnoredHup", SIGHUP, true},
        SignalCase{"IgnoredTerm", SIGTERM, true},
        SignalCase{"DefaultUsr1", SIGUSR1, false}),
    kivren_test::row_name);

TEST(KqueueSignal, ChildExitIsReportedAsSigchld)
{
	auto body = [](int kq) -> std::string {
		signal(SIGCHLD, SIG_DFL);
		KQ_REQUIRE(change(kq, SIGCHLD, EVFILT_SIGNAL, EV_ADD) == 0,
		    errno_text());
		pid_t pid = fork();
		KQ_REQUIRE(pid >= 0, errno_text());
		if (pid == 0)
			_exit(7);
		Wait w = wait_ms(kq, patient_ms());
		int status = 0;
		pid_t reaped = waitpid(pid, &status, 0);
		KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_SIGNAL &&
		        w.ev.ident == static_cast<uintptr_t>(SIGCHLD),
		    show(w));
		KQ_REQUIRE(reaped == pid && WIFEXITED(status) &&
		        WEXITSTATUS(status) == 7,
		    "status " + std::to_string(status));
		w = wait_ms(kq, 0);
		KQ_REQUIRE(w.n == 0, "reported twice: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

// Deliveries between two waits: each signal comes once, however often sent.
struct BurstCase {
	const char *name;
	std::vector<int> sent;
};

class SignalBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(SignalBurst, EachSignalIsReportedOnce)
{
	const BurstCase c = GetParam();
	auto body = [&c](int kq) -> std::string {
		std::set<int> distinct(c.sent.begin(), c.sent.end());
		for (int sig : distinct) {
			signal(sig, SIG_IGN);
			KQ_REQUIRE(change(kq, sig, EVFILT_SIGNAL, EV_ADD) == 0,
			    errno_text());
		}
		for (int sig : c.sent)
			KQ_REQUIRE(kill(getpid(), sig) == 0, errno_text());

		std::multiset<int> got;
		Wait w = wait_ms(kq, patient_ms());
		for (int i = 0; i < 16 && w.n == 1; i++) {
			KQ_REQUIRE(w.ev.filter == EVFILT_SIGNAL &&
			        w.ev.data >= 1,
			    show(w));
			got.insert(static_cast<int>(w.ev.ident));
			w = wait_ms(kq, 0);
		}
		KQ_REQUIRE(w.n == 0, show(w));
		std::multiset<int> want(distinct.begin(), distinct.end());
		std::string seen;
		for (int sig : got)
			seen += std::to_string(sig) + " ";
		KQ_REQUIRE(got == want, "reported: " + seen);
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalBurst,
    testing::Values(BurstCase{"OneSignalThrice", {SIGHUP, SIGHUP, SIGHUP}},
        BurstCase{"TwoSignalsInterleaved", {SIGHUP, SIGTERM, SIGHUP, SIGTERM}}),
    kivren_test::row_name);

std::string
blocked_list()
{
	sigset_t now;
	sigprocmask(SIG_SETMASK, nullptr, &now);
	std::string s;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&now, sig))
			s += std::to_string(sig) + " ";
	return s;
}

TEST(KqueueSignal, RegistrationBlocksAndKeepsWhatWasBlocked)
{
	auto body = []() -> std::string {
		arm_watchdog();
		sigset_t start;
		sigemptyset(&start);
		sigaddset(&start, SIGUSR1);
		KQ_REQUIRE(sigprocmask(SIG_SETMASK, &start, nullptr) == 0,
		    errno_text());

		int kq = kqueuex(KQUEUE_CLOEXEC);
		KQ_REQUIRE(kq >= 0, errno_text());
		for (int sig : {SIGHUP, SIGTERM, SIGCHLD, SIGUSR2})
			KQ_REQUIRE(change(kq, sig, EVFILT_SIGNAL, EV_ADD) == 0,
			    errno_text());

		sigset_t now;
		sigprocmask(SIG_SETMASK, nullptr, &now);
		for (int sig : {SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
			KQ_REQUIRE(sigismember(&now, sig) == 1,
			    std::to_string(sig) +
			        " not blocked; blocked: " + blocked_list());
		KQ_REQUIRE(sigismember(&now, SIGINT) == 0, blocked_list());
		return "";
	};
	EXPECT_EQ(in_child(body), "");
}

// A wait without a time limit blocks, and a signal caught by a handler
// installed without SA_RESTART ends it with EINTR.
volatile sig_atomic_t alarms;

void
on_alarm(int)
{
	// Interrupts are repeated in case the wait resumes; if it never
	// returns, give up after many.
	alarms = alarms + 1;
	if (alarms > 100)
		_exit(3);
}

TEST(KqueueWait, WaitWithoutTimeoutIsInterruptedBySignal)
{
	auto body = []() -> std::string {
		struct sigaction sa = {};
		sa.sa_handler = on_alarm;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0;
		KQ_REQUIRE(sigaction(SIGALRM, &sa, nullptr) == 0, errno_text());

		int kq = kqueuex(KQUEUE_CLOEXEC);
		KQ_REQUIRE(kq >= 0, errno_text());
		signal(SIGHUP, SIG_IGN);
		KQ_REQUIRE(change(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD) == 0,
		    errno_text());

		struct itimerval every = {};
		every.it_value.tv_usec = 100000;
		every.it_interval.tv_usec = 100000;
		KQ_REQUIRE(setitimer(ITIMER_REAL, &every, nullptr) == 0,
		    errno_text());
		Wait w = wait_one(kq, nullptr);
		struct itimerval off = {};
		setitimer(ITIMER_REAL, &off, nullptr);

		KQ_REQUIRE(w.n == -1 && w.err == EINTR, show(w));
		KQ_REQUIRE(alarms >= 1, "returned before any signal");
		// The first alarm cannot come before 100 ms.
		KQ_REQUIRE(w.took >= 0.09,
		    "took " + std::to_string(w.took) + " s");
		return "";
	};
	EXPECT_EQ(in_child(body), "");
}

// ---- read filter ------------------------------------------------------------

// A reader and a writer, and the way the writer goes away.
struct Source {
	const char *name;
	bool (*open)(int fds[2]);
	void (*end)(int fds[2]);
};

const Source pipe_closed = {"PipeWriterClosed",
    [](int f[2]) { return pipe(f) == 0; },
    [](int f[2]) {
	    close(f[1]);
	    f[1] = -1;
    }};
const Source socket_shut = {"SocketPeerShutDown",
    [](int f[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, f) == 0; },
    [](int f[2]) { shutdown(f[1], SHUT_WR); }};
const Source socket_closed = {"SocketPeerClosed",
    [](int f[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, f) == 0; },
    [](int f[2]) {
	    close(f[1]);
	    f[1] = -1;
    }};

std::string
source_name(const Source &s)
{
	return s.name;
}

// Bytes left after a read are reported again at once; the end of file is
// reported once, with data 0, and then not again.
class ReadReport : public testing::TestWithParam<std::tuple<Source, uint16_t>> {
};

TEST_P(ReadReport, LevelWhileBytesWaitAndEndOfFileOnce)
{
	const Source src = std::get<0>(GetParam());
	const uint16_t flags = std::get<1>(GetParam());
	auto body = [src, flags](int kq) -> std::string {
		int f[2];
		KQ_REQUIRE(src.open(f), errno_text());
		KQ_REQUIRE(write(f[1], "abcdef", 6) == 6, errno_text());
		KQ_REQUIRE(change(kq, f[0], EVFILT_READ, flags) == 0,
		    errno_text());

		Wait w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(is_read(w, f[0], 6), show(w));
		KQ_REQUIRE(drain(f[0], 2), errno_text());
		w = wait_ms(kq, 0);
		KQ_REQUIRE(is_read(w, f[0], 4),
		    "after reading 2 of 6: " + show(w));
		KQ_REQUIRE(drain(f[0], 4), errno_text());
		w = wait_ms(kq, 0);
		KQ_REQUIRE(w.n == 0, "drained, writer still there: " + show(w));

		src.end(f);
		w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(is_read(w, f[0], 0), "end of file: " + show(w));
		w = wait_ms(kq, 0);
		KQ_REQUIRE(w.n == 0,
		    "end of file repeated at once: " + show(w));
		w = wait_ms(kq, 200);
		KQ_REQUIRE(w.n == 0,
		    "end of file repeated within 200 ms: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

INSTANTIATE_TEST_SUITE_P(Read, ReadReport,
    testing::Combine(testing::Values(pipe_closed, socket_shut, socket_closed),
        testing::Values(uint16_t{EV_ADD}, uint16_t{EV_ADD | EV_CLEAR})),
    [](const testing::TestParamInfo<std::tuple<Source, uint16_t>> &i) {
	    return source_name(std::get<0>(i.param)) +
	        ((std::get<1>(i.param) & EV_CLEAR) ? "_AddClear" : "_Add");
    });

// After the end of file was told, a new writer on a FIFO is "something new":
// its bytes are reported, and its going away is a new end of file.
TEST(KqueueRead, NewWriterAfterEndOfFileIsReportedAgain)
{
	kivren_test::TempDir dir;
	const std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << errno_text();
	auto body = [&fifo](int kq) -> std::string {
		int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		KQ_REQUIRE(r >= 0, errno_text());

		for (int round = 1; round <= 2; round++) {
			const std::string when =
			    "writer " + std::to_string(round) + ": ";
			int w_fd = open(fifo.c_str(), O_WRONLY);
			KQ_REQUIRE(w_fd >= 0, errno_text());
			const size_t bytes = round == 1 ? 3 : 5;
			KQ_REQUIRE(write(w_fd, "12345", bytes) ==
			        static_cast<ssize_t>(bytes),
			    errno_text());
			if (round == 1)
				KQ_REQUIRE(change(kq, r, EVFILT_READ,
				               EV_ADD | EV_CLEAR) == 0,
				    errno_text());
			Wait w = wait_ms(kq, patient_ms());
			KQ_REQUIRE(is_read(w, r, static_cast<intptr_t>(bytes)),
			    when + show(w));
			KQ_REQUIRE(drain(r, bytes), errno_text());
			close(w_fd);
			w = wait_ms(kq, patient_ms());
			KQ_REQUIRE(is_read(w, r, 0),
			    when + "end of file: " + show(w));
			w = wait_ms(kq, 200);
			KQ_REQUIRE(w.n == 0,
			    when + "end of file repeated: " + show(w));
		}
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

// The supervisor makes a new pipe for every child; with restarts the
// reader's number may differ each time.  Every one's end of file is still
// told once.
TEST(KqueueRead, EndOfFileIsToldOnceForManySuccessivePipes)
{
	auto body = [](int kq) -> std::string {
		std::set<int> numbers;
		for (int round = 0; round < 40; round++) {
			const std::string when =
			    "pipe " + std::to_string(round) + ": ";
			// Holding a descriptor per round moves the next reader up.
			KQ_REQUIRE(open("/dev/null", O_RDONLY) >= 0,
			    errno_text());
			int f[2];
			KQ_REQUIRE(pipe(f) == 0, errno_text());
			numbers.insert(f[0]);
			KQ_REQUIRE(change(kq, f[0], EVFILT_READ,
			               EV_ADD | EV_CLEAR) == 0,
			    errno_text());
			KQ_REQUIRE(write(f[1], "x", 1) == 1, errno_text());
			Wait w = wait_ms(kq, patient_ms());
			KQ_REQUIRE(is_read(w, f[0], 1), when + show(w));
			KQ_REQUIRE(drain(f[0], 1), errno_text());
			close(f[1]);
			w = wait_ms(kq, patient_ms());
			KQ_REQUIRE(is_read(w, f[0], 0),
			    when + "end of file: " + show(w));
			w = wait_ms(kq, 0);
			KQ_REQUIRE(w.n == 0,
			    when + "end of file repeated: " + show(w));
			close(f[0]);
		}
		KQ_REQUIRE(numbers.size() == 40,
		    "readers did not get distinct numbers");
		return "";
	};
	EXPECT_EQ(in_queue_child(body, 60), "");
}

// A writer that has gone while the reader stays registered must not make a
// waiter spin: a one-second wait sleeps (a check of CPU use, not of speed).
class ReadNoSpin : public testing::TestWithParam<Source> {};

double
cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) /
	    1e6;
}

TEST_P(ReadNoSpin, WaitAfterEndOfFileSleeps)
{
	const Source src = GetParam();
	auto body = [src](int kq) -> std::string {
		int f[2];
		KQ_REQUIRE(src.open(f), errno_text());
		KQ_REQUIRE(change(kq, f[0], EVFILT_READ, EV_ADD | EV_CLEAR) ==
		        0,
		    errno_text());
		src.end(f);
		Wait w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(is_read(w, f[0], 0), show(w));

		// As the supervisor waits with a deadline: a wait that returns
		// 0 early is made again for what is left.
		double cpu0 = cpu_seconds();
		const double end = now_s() + 1;
		int wakeups = 0;
		for (double left; (left = end - now_s()) > 0; wakeups++) {
			w = wait_ms(kq, std::lround(std::ceil(left * 1000)));
			KQ_REQUIRE(w.n == 0, show(w));
		}
		double cpu = cpu_seconds() - cpu0;
		KQ_REQUIRE(wakeups <= 2,
		    "woke " + std::to_string(wakeups) + " times in 1 s");
		KQ_REQUIRE(cpu < 0.1,
		    "waiting 1 s used " + std::to_string(cpu) + " s of CPU");
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

INSTANTIATE_TEST_SUITE_P(Read, ReadNoSpin,
    testing::Values(pipe_closed, socket_shut),
    [](const testing::TestParamInfo<Source> &i) {
	    return source_name(i.param);
    });

// Closing a registered descriptor drops its registration and whatever it had
// to report; a new descriptor with the same number is a new registration.
struct CloseCase {
	const char *name;
	bool eof_told_before_close; // else bytes were waiting, not collected
};

class ReadClose : public testing::TestWithParam<CloseCase> {};

TEST_P(ReadClose, ClosingDropsTheRegistrationAndTheNumberCanBeReused)
{
	const CloseCase c = GetParam();
	auto body = [c](int kq) -> std::string {
		int f[2];
		KQ_REQUIRE(pipe(f) == 0, errno_text());
		const int number = f[0];
		KQ_REQUIRE(write(f[1], "abcdef", 6) == 6, errno_text());
		KQ_REQUIRE(change(kq, f[0], EVFILT_READ, EV_ADD | EV_CLEAR) ==
		        0,
		    errno_text());
		if (c.eof_told_before_close) {
			KQ_REQUIRE(drain(f[0], 6), errno_text());
			close(f[1]);
			f[1] = -1;
			Wait w = wait_ms(kq, patient_ms());
			KQ_REQUIRE(is_read(w, f[0], 0), show(w));
		}
		close(f[0]);
		if (f[1] != -1)
			close(f[1]);
		Wait w = wait_ms(kq, 200);
		KQ_REQUIRE(w.n == 0,
		    "report of a closed descriptor: " + show(w));

		int g[2];
		KQ_REQUIRE(pipe(g) == 0, errno_text());
		KQ_REQUIRE(g[0] == number,
		    "new reader got " + std::to_string(g[0]) + ", not " +
		        std::to_string(number));
		KQ_REQUIRE(write(g[1], "xyz", 3) == 3, errno_text());
		w = wait_ms(kq, 200);
		KQ_REQUIRE(w.n == 0,
		    "new pipe reported before it was registered: " + show(w));
		KQ_REQUIRE(change(kq, g[0], EVFILT_READ, EV_ADD | EV_CLEAR) ==
		        0,
		    errno_text());
		w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(is_read(w, number, 3), "new pipe: " + show(w));
		KQ_REQUIRE(drain(g[0], 3), errno_text());
		close(g[1]);
		w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(is_read(w, number, 0),
		    "new pipe, end of file: " + show(w));
		w = wait_ms(kq, 0);
		KQ_REQUIRE(w.n == 0,
		    "new pipe, end of file repeated: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

INSTANTIATE_TEST_SUITE_P(Read, ReadClose,
    testing::Values(CloseCase{"WithBytesWaiting", false},
        CloseCase{"AfterEndOfFile", true}),
    kivren_test::row_name);

TEST(KqueueRead, AddingTheSameDescriptorTwiceKeepsOneRegistration)
{
	auto body = [](int kq) -> std::string {
		int f[2];
		KQ_REQUIRE(pipe(f) == 0, errno_text());
		struct kevent twice[2];
		EV_SET(&twice[0], f[0], EVFILT_READ, EV_ADD, 0, 0);
		EV_SET(&twice[1], f[0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0);
		KQ_REQUIRE(kevent(kq, twice, 2, nullptr, 0, nullptr) == 0,
		    errno_text());
		KQ_REQUIRE(change(kq, f[0], EVFILT_READ, EV_ADD) == 0,
		    errno_text());

		KQ_REQUIRE(write(f[1], "abcd", 4) == 4, errno_text());
		Wait w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(is_read(w, f[0], 4), show(w));
		KQ_REQUIRE(drain(f[0], 4), errno_text());
		w = wait_ms(kq, 0);
		KQ_REQUIRE(w.n == 0, "second report: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

// ---- timer ------------------------------------------------------------------

TEST(KqueueTimer, OneShotFiresOnceAndCanBeAddedAgain)
{
	auto body = [](int kq) -> std::string {
		for (int round = 1; round <= 2; round++) {
			const std::string when =
			    "round " + std::to_string(round) + ": ";
			double t0 = now_s();
			KQ_REQUIRE(change(kq, 0, EVFILT_TIMER,
			               EV_ADD | EV_ONESHOT, NOTE_SECONDS,
			               1) == 0,
			    errno_text());
			Wait w = wait_ms(kq, patient_ms());
			double after = now_s() - t0;
			KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_TIMER &&
			        w.ev.ident == 0,
			    when + show(w));
			KQ_REQUIRE(after >= 0.9,
			    when + "fired after " + std::to_string(after) +
			        " s");
			w = wait_ms(kq, 1200);
			KQ_REQUIRE(w.n == 0,
			    when + "one-shot timer fired again: " + show(w));
		}
		return "";
	};
	EXPECT_EQ(in_queue_child(body, 60), "");
}

// There is one timer: adding it again before it fired starts it anew, and
// it is reported once, with the ident it was last added with.
TEST(KqueueTimer, AddedAgainBeforeItFiredStartsAnew)
{
	auto body = [](int kq) -> std::string {
		KQ_REQUIRE(change(kq, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT,
		               NOTE_SECONDS, 1) == 0,
		    errno_text());
		double t0 = now_s();
		KQ_REQUIRE(change(kq, 7, EVFILT_TIMER, EV_ADD | EV_ONESHOT,
		               NOTE_SECONDS, 3) == 0,
		    errno_text());
		Wait w = wait_ms(kq, patient_ms());
		double after = now_s() - t0;
		KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_TIMER &&
		        w.ev.ident == 7,
		    show(w));
		KQ_REQUIRE(after >= 2.9,
		    "fired after " + std::to_string(after) + " s");
		w = wait_ms(kq, 1200);
		KQ_REQUIRE(w.n == 0, "fired again: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body, 60), "");
}

// A wait has room for one event, as the supervisor asks; more is refused.
TEST(KqueueWait, RoomForMoreThanOneEventIsRefused)
{
	auto body = [](int kq) -> std::string {
		signal(SIGHUP, SIG_IGN);
		KQ_REQUIRE(change(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD) == 0,
		    errno_text());
		KQ_REQUIRE(kill(getpid(), SIGHUP) == 0, errno_text());
		struct kevent two[2];
		errno = 0;
		int n = kevent(kq, nullptr, 0, two, 2, nullptr);
		KQ_REQUIRE(n == -1 && errno == EINVAL,
		    "n=" + std::to_string(n) + " " + errno_text());
		Wait w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(w.n == 1 && w.ev.ident == SIGHUP,
		    "the refused wait took the event: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

// ---- changes ----------------------------------------------------------------

// A change that cannot be applied fails the call with errno set.
struct BadChange {
	const char *name;
	uintptr_t ident;
	int16_t filter;
	uint16_t flags;
	uint32_t fflags;
	int error;
};

class ChangeError : public testing::TestWithParam<BadChange> {};

TEST_P(ChangeError, FailsTheCall)
{
	const BadChange c = GetParam();
	auto body = [c](int kq) -> std::string {
		errno = 0;
		int n = change(kq, c.ident, c.filter, c.flags, c.fflags, 1);
		int err = errno;
		KQ_REQUIRE(n == -1 && err == c.error,
		    "n=" + std::to_string(n) + " errno=" + std::strerror(err));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeError,
    testing::Values(BadChange{"UnknownFilter", 0, 99, EV_ADD, 0, EINVAL},
        BadChange{"SignalKill", SIGKILL, EVFILT_SIGNAL, EV_ADD, 0, EINVAL},
        BadChange{"SignalZero", 0, EVFILT_SIGNAL, EV_ADD, 0, EINVAL},
        BadChange{"ReadClosedDescriptor", 900, EVFILT_READ, EV_ADD, 0, EBADF},
        BadChange{"WriteClosedDescriptor", 900, EVFILT_WRITE, EV_ADD, 0, EBADF},
        BadChange{"PeriodicTimer", 5, EVFILT_TIMER, EV_ADD, NOTE_SECONDS,
            EINVAL},
        BadChange{"TimerInMilliseconds", 5, EVFILT_TIMER, EV_ADD | EV_ONESHOT,
            0, EINVAL}),
    kivren_test::row_name);

// ---- write ------------------------------------------------------------------

// Room is reported at every wait while there is some, not while the pipe is
// full, again once a reader has made room, and not after the registration
// is deleted.
TEST(KqueueWrite, RoomIsReportedWhileThereIsSome)
{
	auto body = [](int kq) -> std::string {
		int p[2];
		KQ_REQUIRE(pipe2(p, O_NONBLOCK) == 0, errno_text());
		KQ_REQUIRE(change(kq, p[1], EVFILT_WRITE, EV_ADD) == 0,
		    errno_text());
		for (int i = 0; i < 2; i++) {
			Wait w = wait_ms(kq, patient_ms());
			KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_WRITE &&
			        w.ev.ident == static_cast<uintptr_t>(p[1]),
			    show(w));
		}
		char buf[4096] = {};
		while (write(p[1], buf, sizeof buf) > 0)
			continue;
		Wait w = wait_ms(kq, 200);
		KQ_REQUIRE(w.n == 0, "a full pipe has room: " + show(w));
		while (read(p[0], buf, sizeof buf) > 0)
			continue;
		w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_WRITE, show(w));
		KQ_REQUIRE(change(kq, p[1], EVFILT_WRITE, EV_DELETE) == 0,
		    errno_text());
		w = wait_ms(kq, 200);
		KQ_REQUIRE(w.n == 0, "deleted, still reported: " + show(w));
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

// A full pipe whose reader has gone is reported as room: the write that
// follows fails at once and says why, instead of waiting for ever.
TEST(KqueueWrite, ReaderGoneIsReportedAsRoom)
{
	auto body = [](int kq) -> std::string {
		int p[2];
		KQ_REQUIRE(pipe2(p, O_NONBLOCK) == 0, errno_text());
		char buf[4096] = {};
		while (write(p[1], buf, sizeof buf) > 0)
			continue;
		KQ_REQUIRE(change(kq, p[1], EVFILT_WRITE, EV_ADD) == 0,
		    errno_text());
		close(p[0]);
		Wait w = wait_ms(kq, patient_ms());
		KQ_REQUIRE(w.n == 1 && w.ev.filter == EVFILT_WRITE, show(w));
		close(p[1]);
		return "";
	};
	EXPECT_EQ(in_queue_child(body), "");
}

// ---- descriptors ------------------------------------------------------------

// Open descriptors and what they are, leaving out the one used to list them.
std::map<int, std::string>
open_fds()
{
	std::map<int, std::string> fds;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return fds;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		int fd = std::atoi(e->d_name);
		if (fd == dirfd(d))
			continue;
		char target[256] = {};
		std::string path = std::string("/proc/self/fd/") + e->d_name;
		ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
		fds[fd] =
		    n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
	}
	closedir(d);
	return fds;
}

TEST(KqueueDescriptors, EveryDescriptorOfTheQueueIsCloseOnExec)
{
	auto body = []() -> std::string {
		arm_watchdog();
		std::map<int, std::string> before = open_fds();
		int kq = kqueuex(KQUEUE_CLOEXEC);
		KQ_REQUIRE(kq >= 0, errno_text());
		signal(SIGHUP, SIG_IGN);
		KQ_REQUIRE(change(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD) == 0,
		    errno_text());
		KQ_REQUIRE(change(kq, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT,
		               NOTE_SECONDS, 60) == 0,
		    errno_text());

		std::string kinds;
		bool saw_queue = false;
		for (const auto &[fd, what] : open_fds()) {
			if (before.count(fd))
				continue;
			saw_queue = saw_queue || fd == kq;
			kinds += what + " ";
			int fl = fcntl(fd, F_GETFD);
			KQ_REQUIRE(fl != -1 && (fl & FD_CLOEXEC),
			    "descriptor " + std::to_string(fd) + " (" + what +
			        ") is inherited");
		}
		KQ_REQUIRE(saw_queue,
		    "queue descriptor not among the new ones: " + kinds);
		for (const char *kind : {"eventpoll", "signalfd", "timerfd"})
			KQ_REQUIRE(kinds.find(kind) != std::string::npos,
			    std::string("no ") + kind +
			        " among the new descriptors: " + kinds);
		return "";
	};
	EXPECT_EQ(in_child(body), "");
}

} // namespace
