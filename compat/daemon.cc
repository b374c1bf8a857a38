// daemon(3) with the pidfile written by the invoker, which knows the pid
// from the fork: the detached process only has to say that it leads its
// session, by closing a pipe, and the invoker exits once it has written the
// pid.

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

// The invoker waits for the detached process to lead its own session before
// it writes the pid: a reader of the pidfile may signal the pid's process
// group or session at once.  The detached process closes its end of
// `ready` right after setsid; the invoker sees end of file then, or when
// the process has ended without getting so far.  False when it did not
// get so far: there is nothing to name, and the start has failed.
static bool
write_once_detached(int ready[2], pid_t pid, struct pidfh *pfh)
{
	char c;

	(void)close(ready[1]);
	while (read(ready[0], &c, 1) == -1 && errno == EINTR)
		continue;
	(void)close(ready[0]);
	if (getsid(pid) != pid)
		return false;
	(void)pidfile_write_pid(pfh, pid);
	return true;
}

int
daemon_pidfile(int keep_cwd, int keep_std_fds, struct pidfh *pfh)
{
	int ready[2] = {-1, -1};
	// Without a pidfile nobody learns the pid from the invoker, and it
	// need not wait.
	if (pfh != nullptr && pipe2(ready, O_CLOEXEC) == -1)
		return -1;

	pid_t pid = fork();
	if (pid == -1) {
		int saved = errno;
		if (pfh != nullptr) {
			(void)close(ready[0]);
			(void)close(ready[1]);
		}
		errno = saved;
		return -1;
	}
	if (pid > 0) {
		if (pfh != nullptr && !write_once_detached(ready, pid, pfh)) {
			errno = ESRCH;
			return -1;
		}
		_exit(0);
	}
	int sid = setsid();
	if (pfh != nullptr) {
		int saved = errno;
		(void)close(ready[0]);
		(void)close(ready[1]);
		errno = saved;
	}
	if (sid == -1)
		return -1;
	if (!keep_cwd && chdir("/") == -1)
		return -1;
	if (!keep_std_fds && null_std_fds() == -1)
		return -1;
	return 0;
}
