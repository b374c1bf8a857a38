// timeit: runs a command, waits for every process it leaves behind, and
// reports wall time and CPU time.
//
//     timeit [-o REPORT] command args...
//
// timeit is a child subreaper: a process that detaches from the command
// (kivren's daemon(3) child, the supervisor) is reparented to timeit when
// the command exits, and timeit collects it with wait4, which gives that
// process's own resource usage plus that of the children it reaped.  The
// clock stops when the last descendant has been collected.
//
// The report ("key value" lines, to REPORT or standard error):
//   wall_s           start of the command to the end of its last descendant
//   tree_user_s      user and system CPU of every process of the tree
//   tree_sys_s
//   status           exit status of the command itself (-1: killed)
//   detached         number of processes collected that were not the command
//   det_user_s       CPU of those detached processes, including the children
//   det_sys_s        they reaped themselves
//   det_nvcsw        their voluntary and involuntary context switches
//   det_nivcsw
//   det_maxrss_kb    largest resident set among them (and their children)
//   det_status       exit status of the last one collected (-1: killed)
// The exit status of timeit is 0 when every process it collected exited 0.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double
seconds(const struct timeval &tv)
{
	return static_cast<double>(tv.tv_sec) +
	    static_cast<double>(tv.tv_usec) / 1e6;
}

double
now()
{
	using clock = std::chrono::steady_clock;
	return std::chrono::duration<double>(clock::now().time_since_epoch())
	    .count();
}

int
exit_code(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int
main(int argc, char **argv)
{
	const char *report_path = nullptr;
	int first = 1;
	if (argc > 2 && strcmp(argv[1], "-o") == 0) {
		report_path = argv[2];
		first = 3;
	}
	if (first >= argc) {
		fprintf(stderr, "usage: timeit [-o REPORT] command args...\n");
		return 2;
	}
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("timeit: prctl");
		return 2;
	}

	double start = now();
	pid_t child = fork();
	if (child < 0) {
		perror("timeit: fork");
		return 2;
	}
	if (child == 0) {
		execvp(argv[first], argv + first);
		fprintf(stderr, "timeit: %s: %s\n", argv[first],
		    strerror(errno));
		_exit(127);
	}

	int status_cmd = -1, status_det = -1, detached = 0;
	double det_user = 0, det_sys = 0;
	long det_nvcsw = 0, det_nivcsw = 0, det_maxrss = 0;
	bool all_ok = true;
	for (;;) {
		int status;
		struct rusage ru;
		pid_t pid = wait4(-1, &status, 0, &ru);
		if (pid < 0) {
			if (errno == EINTR)
				continue;
			break; // ECHILD: nothing of the tree is left
		}
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			all_ok = false;
		if (pid == child) {
			status_cmd = exit_code(status);
			continue;
		}
		detached++;
		status_det = exit_code(status);
		det_user += seconds(ru.ru_utime);
		det_sys += seconds(ru.ru_stime);
		det_nvcsw += ru.ru_nvcsw;
		det_nivcsw += ru.ru_nivcsw;
		if (ru.ru_maxrss > det_maxrss)
			det_maxrss = ru.ru_maxrss;
	}
	double wall = now() - start;

	struct rusage tree;
	getrusage(RUSAGE_CHILDREN, &tree);
	FILE *out = stderr;
	if (report_path != nullptr &&
	    (out = fopen(report_path, "w")) == nullptr) {
		perror("timeit: report");
		return 2;
	}
	fprintf(out,
	    "wall_s %.6f\ntree_user_s %.6f\ntree_sys_s %.6f\nstatus %d\n"
	    "detached %d\ndet_user_s %.6f\ndet_sys_s %.6f\ndet_nvcsw %ld\n"
	    "det_nivcsw %ld\ndet_maxrss_kb %ld\ndet_status %d\n",
	    wall, seconds(tree.ru_utime), seconds(tree.ru_stime), status_cmd,
	    detached, det_user, det_sys, det_nvcsw, det_nivcsw, det_maxrss,
	    status_det);
	if (out != stderr)
		fclose(out);
	return all_ok ? 0 : 1;
}
