// startup: how long launchers take to start a command, run after run.
//
//     startup N SOCKDIR NAME=LAUNCHER... -- PROBE
//     startup --probe SOCKET TOKEN      (the command the launchers start)
//
// Each LAUNCHER is a command line, words split at blanks, to which the
// probe and its arguments are appended; "%p" in it is replaced by a fresh
// path in SOCKDIR (for pidfiles).  The launchers run in turn, N rounds, so
// that a slow moment of the machine falls on all of them.  Per run:
//   ret_ms  fork of the launcher to its exit (the invoker returned);
//   run_ms  fork of the launcher to the probe's first instruction (the
//           command running), from the clock the probe sends at once
//           over a datagram socket.
// startup is a child subreaper and collects every process a run leaves
// behind before the next run starts.  A run counts only when its probe
// reported with the run's token and the launcher exited 0; any other run
// ends the benchmark with status 1.  Output: one line per launcher, with
// the medians, and "runs N" checks.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
	double ret[max_runs], run[max_runs];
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
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("startup: prctl");
		return 1;
	}

	char pidfile[128], token[32];
	for (int r = 0; r < rounds; r++) {
		for (int k = 0; k < nl; k++) {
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
			av[n++] = const_cast<char *>("--probe");
			av[n++] = sock_path;
			av[n++] = token;
			av[n] = nullptr;

			double t0 = now_ms();
			pid_t pid = fork();
			if (pid < 0)
				fail("fork failed", l.name, r);
			if (pid == 0) {
				execv(av[0], av);
				_exit(127);
			}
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
			// child) ends before the next run starts.
			while (wait(&status) > 0 || errno == EINTR) {
			}
			if (access(pidfile, F_OK) == 0)
				fail("pidfile left behind", l.name, r);
		}
	}
	unlink(sock_path);

	printf("%-22s %14s %14s\n", "launcher", "running_ms", "returned_ms");
	for (int k = 0; k < nl; k++)
		printf("%-22s %14.3f %14.3f\n", ls[k].name,
		    median(ls[k].run, rounds), median(ls[k].ret, rounds));
	printf("runs %d per launcher, interleaved; every probe reported\n",
	    rounds);
	return 0;
}
