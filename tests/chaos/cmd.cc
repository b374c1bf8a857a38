// The command of a chaos round: chaos_cmd DIR SEED MASK.
//
// Each start takes the next child number from DIR/gen, plays that child's
// script (script.h) into the streams that lead into kivren's pipe, starts
// background writers that may outlive it, and ends as the script says,
// unless it is killed first.  DIR/j.N is its journal: its pid and uid, the
// descriptors it found open, and the number of each write before it is
// made, so that the driver knows what it wrote even after a SIGKILL.
//
// Background lines must not land inside one of the child's incomplete
// lines: they would change its cutting in a way no one could check.  So the
// child holds DIR/lock while the merged stream is inside a line, and a
// writer writes only with the lock held and the shared flag clear; a flag
// still set when a writer gets the lock means the child died inside a
// line, and the writer then keeps the pipe open but writes no more.
//
// SIGTERM ends a child at once, unless DIR/hurry exists: then it plays the
// rest of its script without its pauses, as a service that writes while it
// stops, and ends as the script says.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "script.h"

namespace {

std::string dir;
int lock_fd = -1;
volatile int *inside_line;
char hurry_path[4096];
volatile sig_atomic_t hurry = 0;

void
on_sigterm(int)
{
	if (access(hurry_path, F_OK) == 0) {
		hurry = 1;
		return;
	}
	signal(SIGTERM, SIG_DFL);
	raise(SIGTERM);
}

// A pause; asked to hurry, none.
void
sleep_ms(unsigned ms)
{
	struct timespec ts = {static_cast<time_t>(ms / 1000),
	    static_cast<long>(ms % 1000) * 1000000L};
	while (!hurry && nanosleep(&ts, &ts) == -1 && errno == EINTR) {
	}
}

long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void
lock(bool on)
{
	while (flock(lock_fd, on ? LOCK_EX : LOCK_UN) == -1 && errno == EINTR) {
	}
}

bool
write_all(int fd, const char *p, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, p, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= n;
	}
	return true;
}

void
journal(int fd, const std::string &line)
{
	(void)write_all(fd, line.data(), line.size());
}

std::string
open_fds()
{
	std::string out;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return "?";
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
			continue;
		char target[256] = "";
		std::string path = std::string("/proc/self/fd/") + e->d_name;
		ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
		if (n > 0)
			target[n] = '\0';
		out += std::string(" ") + e->d_name + "=" + target;
	}
	closedir(d);
	return out;
}

[[noreturn]] void
background_writer(uint64_t seed, int mask, int jfd)
{
	// In the journal before the first line, so that whoever finds the
	// line finds the writer too.
	journal(jfd, "spawn " + std::to_string(getpid()) + "\n");
	close(jfd);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGTERM, SIG_DFL);
	close(lock_fd); // shared with the child: a lock of our own
	lock_fd = open((dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
	chaos::WriterPlan plan = chaos::writer_plan(seed, mask);
	chaos::Rng r(seed);
	const long end = now_ms() + plan.lifetime_ms;
	const pid_t me = getpid();
	for (unsigned seq = 0; now_ms() < end; seq++) {
		sleep_ms(r.range(0, plan.pause_max_ms));
		lock(true);
		if (*inside_line) {
			lock(false);
			sleep_ms(static_cast<unsigned>(
			    std::max(0L, end - now_ms())));
			_exit(0);
		}
		std::string line = chaos::background_line(seed, me, seq);
		bool ok = write_all(plan.fd, line.data(), line.size());
		lock(false);
		if (!ok)
			_exit(0);
	}
	_exit(0);
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: chaos_cmd dir seed mask\n");
		return 64;
	}
	const std::string fds = open_fds();
	dir = argv[1];
	(void)std::snprintf(hurry_path, sizeof hurry_path, "%s/hurry",
	    dir.c_str());
	// No SA_RESTART: a pause ends at once.
	struct sigaction sa = {};
	sa.sa_handler = on_sigterm;
	sigemptyset(&sa.sa_mask);
	(void)sigaction(SIGTERM, &sa, nullptr);
	const uint64_t seed = std::strtoull(argv[2], nullptr, 0);
	const int mask = std::atoi(argv[3]);

	int gen_fd = open((dir + "/gen").c_str(), O_RDWR | O_CLOEXEC);
	if (gen_fd == -1 || flock(gen_fd, LOCK_EX) == -1)
		return 65;
	char buf[32] = "";
	ssize_t n = pread(gen_fd, buf, sizeof buf - 1, 0);
	unsigned gen = n > 0 ? static_cast<unsigned>(std::atoi(buf)) : 0;
	std::string next = std::to_string(gen + 1) + "\n";
	if (ftruncate(gen_fd, 0) == -1 ||
	    pwrite(gen_fd, next.data(), next.size(), 0) !=
	        static_cast<ssize_t>(next.size()))
		return 65;

	// The journal exists before the number is given up, so the driver
	// never sees a child number without its journal.
	std::string jpath = dir + "/j." + std::to_string(gen);
	int jfd = open(jpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
	    0666);
	close(gen_fd);
	if (jfd == -1)
		return 66;
	journal(jfd,
	    "pid " + std::to_string(getpid()) + " uid " +
	        std::to_string(getuid()) + "\nfds" + fds + "\n");

	inside_line = static_cast<volatile int *>(mmap(nullptr, sizeof(int),
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	lock_fd = open((dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
	if (inside_line == MAP_FAILED || lock_fd == -1)
		return 66;
	*inside_line = 0;
	lock(true);

	const std::vector<chaos::Action> script =
	    chaos::child_script(seed, gen, mask);
	bool at_boundary = true;
	size_t writes = 0;
	for (const chaos::Action &a : script) {
		switch (a.kind) {
		case chaos::Action::write:
			journal(jfd, "w " + std::to_string(writes++) + "\n");
			*inside_line = 1;
			if (!write_all(a.fd, a.bytes.data(), a.bytes.size())) {
				journal(jfd, "write failed\n");
				_exit(70);
			}
			at_boundary = a.boundary;
			*inside_line = at_boundary ? 0 : 1;
			break;
		case chaos::Action::sleep:
			if (at_boundary)
				lock(false);
			sleep_ms(a.ms);
			if (at_boundary)
				lock(true);
			break;
		case chaos::Action::spawn: {
			pid_t pid = fork();
			if (pid == 0)
				background_writer(a.seed, mask, jfd);
			if (pid == -1)
				journal(jfd, "spawn failed\n");
			break;
		}
		case chaos::Action::finish:
			journal(jfd, "e\n");
			if (at_boundary)
				lock(false);
			sleep_ms(a.ms);
			_exit(a.status);
		}
	}
	return 0;
}
