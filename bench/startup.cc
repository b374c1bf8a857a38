// startup: how long launchers take to start a command, run after run.
//
//     startup N SOCKDIR NAME=LAUNCHER... -- PROBE
//     startup --probe SOCKET TOKEN      (a probe, when no smaller one is at hand)
//
// Each LAUNCHER is a command line, words split at blanks, to which the
// probe and its arguments (SOCKET TOKEN) are appended; "%p" in it is
// replaced by a fresh path in SOCKDIR (for pidfiles).  PROBE is the command
// the launchers start: bench/stamp, a small program that sends its
// CLOCK_MONOTONIC reading over a datagram socket as its first act.
//
// Each run starts from a process that already sits, forked, in a fresh
// cgroup v2 group of its own and waits to be released; the clock starts at
// the release, so the fork of this program costs no launcher anything, and
// every process the run makes is found in the group, whoever its parent.
// Per run:
//   ret_ms  release to the launcher's exit (the invoker returned);
//   run_ms  release to the probe's first instruction (the command running).
// A run ends when its group is empty (every process of it ended, a
// supervisor included).  Round r starts with launcher r mod the count, so
// that no launcher always follows the same other one; the medians are
// reported.  Without a writable cgroup v2 hierarchy the runs are collected
// as a child subreaper instead, and the output says so.
//
// A run counts only when its probe reported with the run's token and the
// launcher exited 0; any other run ends the benchmark with status 1.
// Output: one line per launcher with the medians and the minor page faults
// of the run (the launcher and all it made, from the group's or the
// children's usage), and a "runs N" line.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int max_launchers = 16;
constexpr int max_words = 32;
constexpr int max_runs = 1000;

double
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int
probe(const char *path, const char *token)
{
	double t = now_ms();
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
	char msg[128];
	int n = snprintf(msg, sizeof msg, "%s %.6f", token, t);
	return sendto(fd, msg, n, 0, reinterpret_cast<struct sockaddr *>(&sa),
	           sizeof sa) == n
	    ? 0
	    : 1;
}

struct launcher {
	const char *name;
	char *words[max_words];
	int nwords;
	double ret[max_runs], run[max_runs], faults[max_runs];
};

int
cmp(const void *a, const void *b)
{
	double x = *static_cast<const double *>(a),
	       y = *static_cast<const double *>(b);
	return x < y ? -1 : x > y;
}

double
median(double *v, int n)
{
	qsort(v, n, sizeof *v, cmp);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void
fail(const char *what, const char *name, int round)
{
	fprintf(stderr, "startup: %s: run %d: %s\n", name, round, what);
	exit(1);
}

// The cgroup v2 group this program runs in, as a directory under the
// hierarchy's mount: "" when there is no writable one.
char cg_base[PATH_MAX];

bool
find_cgroup_base()
{
	const char *roots[] = {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"};
	FILE *f = fopen("/proc/self/cgroup", "r");
	if (f == nullptr)
		return false;
	char line[PATH_MAX], own[PATH_MAX] = "";
	while (fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, "0::", 3) == 0) {
			snprintf(own, sizeof own, "%s", line + 3);
			own[strcspn(own, "\n")] = '\0';
		}
	fclose(f);
	if (own[0] == '\0')
		return false;
	for (const char *root : roots) {
		char probe_file[PATH_MAX + 32];
		snprintf(probe_file, sizeof probe_file, "%s/cgroup.controllers",
		    root);
		if (access(probe_file, F_OK) != 0)
			continue;
		snprintf(cg_base, sizeof cg_base, "%s%s/kivren-bench.%d", root,
		    strcmp(own, "/") == 0 ? "" : own, getpid());
		if (mkdir(cg_base, 0755) == 0)
			return true;
	}
	cg_base[0] = '\0';
	return false;
}

bool
read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return false;
	buf[n] = '\0';
	return true;
}

// Waits (bounded) until the group holds no process, then removes it.
bool
empty_and_remove(const char *group)
{
	char events[PATH_MAX + 64], text[256];
	snprintf(events, sizeof events, "%s/cgroup.events", group);
	double end = now_ms() + 10000;
	while (now_ms() < end) {
		if (read_text(events, text, sizeof text) &&
		    strstr(text, "populated 0") != nullptr)
			return rmdir(group) == 0;
		// The file signals a change of "populated" with POLLPRI.
		int fd = open(events, O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			struct pollfd pfd = {fd, POLLPRI, 0};
			(void)poll(&pfd, 1, 100);
			close(fd);
		}
	}
	return false;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "--probe") == 0)
		return probe(argv[2], argv[3]);

	int sep = 0;
	for (int i = 1; i < argc; i++)
		if (strcmp(argv[i], "--") == 0)
			sep = i;
	int rounds = argc > 3 ? atoi(argv[1]) : 0;
	if (sep < 4 || sep + 1 >= argc || rounds < 1 || rounds > max_runs ||
	    sep - 3 > max_launchers) {
		fprintf(stderr,
		    "usage: startup N SOCKDIR NAME=LAUNCHER... -- PROBE\n"
		    "       startup --probe SOCKET TOKEN\n");
		return 2;
	}
	const char *dir = argv[2];
	const char *probe_path = argv[sep + 1];
	static launcher ls[max_launchers];
	int nl = 0;
	for (int i = 3; i < sep; i++, nl++) {
		char *eq = strchr(argv[i], '=');
		if (eq == nullptr)
			fail("launcher without NAME=", argv[i], 0);
		*eq = '\0';
		ls[nl].name = argv[i];
		for (char *w = strtok(eq + 1, " "); w != nullptr;
		     w = strtok(nullptr, " "))
			if (ls[nl].nwords < max_words - 5)
				ls[nl].words[ls[nl].nwords++] = w;
	}

	char sock_path[108];
	snprintf(sock_path, sizeof sock_path, "%s/probe.sock", dir);
	unlink(sock_path);
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_path);
	if (bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) !=
	    0) {
		perror("startup: bind");
		return 1;
	}
	// Also with groups: a detached process is reparented here when its
	// invoker exits, and is reaped here.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("startup: prctl");
		return 1;
	}
	bool groups = find_cgroup_base();

	char pidfile[128], token[32], group[PATH_MAX + 32];
	for (int r = 0; r < rounds; r++) {
		for (int j = 0; j < nl; j++) {
			int k = (r + j) % nl;
			launcher &l = ls[k];
			snprintf(pidfile, sizeof pidfile, "%s/run.pid", dir);
			snprintf(token, sizeof token, "%d.%d", r, k);
			char *av[max_words];
			int n = 0;
			for (int i = 0; i < l.nwords; i++)
				av[n++] = strcmp(l.words[i], "%p") == 0
				    ? pidfile
				    : l.words[i];
			av[n++] = const_cast<char *>(probe_path);
			const char *base = strrchr(probe_path, '/');
			if (strcmp(base != nullptr ? base + 1 : probe_path,
			        "startup") == 0)
				av[n++] = const_cast<char *>("--probe");
			av[n++] = sock_path;
			av[n++] = token;
			av[n] = nullptr;

			if (groups) {
				snprintf(group, sizeof group, "%s/run",
				    cg_base);
				if (mkdir(group, 0755) != 0)
					fail("cannot make the run's group",
					    l.name, r);
			}
			int release[2];
			if (pipe2(release, O_CLOEXEC) != 0)
				fail("pipe failed", l.name, r);
			struct rusage before;
			getrusage(RUSAGE_CHILDREN, &before);
			pid_t pid = fork();
			if (pid < 0)
				fail("fork failed", l.name, r);
			if (pid == 0) {
				close(release[1]);
				if (groups) {
					char procs[PATH_MAX + 64];
					snprintf(procs, sizeof procs,
					    "%s/cgroup.procs", group);
					int fd = open(procs, O_WRONLY);
					if (fd < 0 || write(fd, "0", 1) != 1)
						_exit(126);
					close(fd);
				}
				char go;
				if (read(release[0], &go, 1) != 1)
					_exit(126);
				execv(av[0], av);
				_exit(127);
			}
			close(release[0]);
			// Settled in its group and blocked on the pipe.
			usleep(2000);
			double t0 = now_ms();
			if (write(release[1], "g", 1) != 1)
				fail("release failed", l.name, r);
			close(release[1]);
			int status;
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
			double t_ret = now_ms();
			if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
				fail("launcher did not exit 0", l.name, r);

			struct pollfd pfd = {sock, POLLIN, 0};
			if (poll(&pfd, 1, 10000) != 1)
				fail("no report from the probe", l.name, r);
			char msg[128];
			ssize_t got = recv(sock, msg, sizeof msg - 1, 0);
			if (got <= 0)
				fail("no report from the probe", l.name, r);
			msg[got] = '\0';
			char *sp = strchr(msg, ' ');
			if (sp == nullptr ||
			    static_cast<size_t>(sp - msg) != strlen(token) ||
			    strncmp(msg, token, sp - msg) != 0)
				fail("report of another run", l.name, r);
			l.ret[r] = t_ret - t0;
			l.run[r] = atof(sp + 1) - t0;
			// Whatever the run left behind (a supervisor, a detached
			// child) ends, and is reaped, before the next run starts.
			if (groups && !empty_and_remove(group))
				fail("processes of the run outlived it", l.name,
				    r);
			while (wait(&status) > 0 || errno == EINTR) {
			}
			struct rusage after;
			getrusage(RUSAGE_CHILDREN, &after);
			l.faults[r] = static_cast<double>(
			    after.ru_minflt - before.ru_minflt);
			if (access(pidfile, F_OK) == 0)
				fail("pidfile left behind", l.name, r);
		}
	}
	unlink(sock_path);
	if (groups)
		(void)rmdir(cg_base);

	printf("%-22s %14s %14s %10s\n", "launcher", "running_ms",
	    "returned_ms", "faults");
	for (int k = 0; k < nl; k++)
		printf("%-22s %14.3f %14.3f %10.0f\n", ls[k].name,
		    median(ls[k].run, rounds), median(ls[k].ret, rounds),
		    median(ls[k].faults, rounds));
	printf("runs %d per launcher, rotated; every probe reported; %s\n",
	    rounds,
	    groups ? "each run released in a fresh cgroup"
	           : "no cgroup v2: forked at the start of each run");
	return 0;
}
