// daemon(3) with the pidfile written by the invoker, which knows the pid
// from the fork: the detached process need not report back, and the invoker
// exits before the detached process writes to the pages they share.

#include "compat/daemon.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/pidfile.h"

static int
null_std_fds(void)
{
	// Not close-on-exec: it may itself be one of the standard three.
	int fd = open("/dev/null", O_RDWR);
	if (fd == -1)
		return -1;
	struct stat st;
	if (fstat(fd, &st) == -1 || !S_ISCHR(st.st_mode)) {
		(void)close(fd);
		errno = ENODEV;
		return -1;
	}
	for (int std = STDIN_FILENO; std <= STDERR_FILENO; std++)
		(void)dup2(fd, std);
	if (fd > STDERR_FILENO)
		(void)close(fd);
	return 0;
}

int
daemon_pidfile(int keep_cwd, int keep_std_fds, struct pidfh *pfh)
{
	pid_t pid = fork();
	if (pid == -1)
		return -1;
	if (pid > 0) {
		(void)pidfile_write_pid(pfh, pid);
		_exit(0);
	}
	if (setsid() == -1)
		return -1;
	if (!keep_cwd && chdir("/") == -1)
		return -1;
	if (!keep_std_fds && null_std_fds() == -1)
		return -1;
	return 0;
}
