// daemon(3) with a word from the detached process to the invoker: one byte
// over a socket pair once it is set up.  The invoker only listens; what the
// start leaves (the pidfile's content above all) is the detached process's
// own doing, so an invoker killed while it waits takes nothing with it.

#include "compat/daemon.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Standard input and output, and standard error with `and_stderr`, on
// "/dev/null".  Not close-on-exec: it may itself be one of the three.
static int
null_std_fds(bool and_stderr)
{
	int last = and_stderr ? STDERR_FILENO : STDOUT_FILENO;
	int fd = open("/dev/null", O_RDWR);
	if (fd == -1)
		return -1;
	struct stat st;
	if (fstat(fd, &st) == -1 || !S_ISCHR(st.st_mode)) {
		(void)close(fd);
		errno = ENODEV;
		return -1;
	}
	for (int std = STDIN_FILENO; std <= last; std++)
		(void)dup2(fd, std);
	if (fd > last)
		(void)close(fd);
	return 0;
}

// The standard error the invoker lent, given up: standard input is
// "/dev/null" already, opened for reading and writing.
static void
give_back_stderr(int keep_std_fds)
{
	if (!keep_std_fds)
		(void)dup2(STDIN_FILENO, STDERR_FILENO);
}

// The invoker's side: a byte is the word that the start succeeded; an end
// of file without it, the end of the detached process (its socket end is
// closed only by daemon_ready or the exit).  After the word, the end of
// file: a child forked before it holds a copy until daemon_release, so the
// invoker returns only once that child has done what the start promises.
static int
wait_for_word(int word[2], pid_t pid)
{
	char c;
	ssize_t n;

	(void)close(word[1]);
	do
		n = read(word[0], &c, 1);
	while (n == -1 && errno == EINTR);
	if (n == 1) {
		do
			n = read(word[0], &c, 1);
		while (n == 1 || (n == -1 && errno == EINTR));
		_exit(0);
	}
	(void)close(word[0]);

	int status = 0;
	pid_t got;
	do
		got = waitpid(pid, &status, 0);
	while (got == -1 && errno == EINTR);
	if (got == pid && WIFEXITED(status))
		return 1;
	errno = ESRCH;
	return -1;
}

int
daemon_detach(int keep_cwd, int keep_std_fds, int *ready)
{
	int word[2] = {-1, -1};
	if (ready != nullptr &&
	    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, word) == -1)
		return -1;

	pid_t pid = fork();
	if (pid == -1) {
		int saved = errno;
		if (ready != nullptr) {
			(void)close(word[0]);
			(void)close(word[1]);
		}
		errno = saved;
		return -1;
	}
	if (pid > 0) {
		if (ready != nullptr)
			return wait_for_word(word, pid);
		_exit(0);
	}
	if (ready != nullptr) {
		(void)close(word[0]);
		*ready = word[1];
	}
	if (setsid() == -1)
		return -1;
	if (!keep_cwd && chdir("/") == -1)
		return -1;
	if (!keep_std_fds && null_std_fds(ready == nullptr) == -1)
		return -1;
	return 0;
}

void
daemon_ready(int *ready, int keep_std_fds)
{
	if (*ready == -1)
		return;
	give_back_stderr(keep_std_fds);
	while (send(*ready, "", 1, MSG_NOSIGNAL) == -1 && errno == EINTR)
		continue;
	(void)close(*ready);
	*ready = -1;
}

void
daemon_child(int ready, int keep_std_fds)
{
	if (ready == -1)
		return;
	give_back_stderr(keep_std_fds);
}

void
daemon_release(int *ready)
{
	if (*ready == -1)
		return;
	(void)close(*ready);
	*ready = -1;
}
