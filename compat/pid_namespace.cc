// NSpid of /proc/self/status, and the namespace links of /proc/self/ns.

#include "compat/pid_namespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Fills `pids` with the NSpid entries of the calling process, outermost
// first; returns their count, or -1 when /proc does not give them.
static int
read_nspid(pid_t *pids, int max)
{
	char text[4096];
	int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	ssize_t len = read(fd, text, sizeof text - 1);
	(void)close(fd);
	if (len <= 0)
		return -1;
	text[len] = '\0';

	const char *p = strstr(text, "\nNSpid:");
	if (p == nullptr)
		return -1;
	p += strlen("\nNSpid:");
	int n = 0;
	while (n < max) {
		while (*p == ' ' || *p == '\t')
			p++;
		if (*p < '0' || *p > '9')
			break;
		long v = 0;
		while (*p >= '0' && *p <= '9' && v < 0x7fffffff)
			v = v * 10 + (*p++ - '0');
		pids[n++] = static_cast<pid_t>(v);
	}
	return n > 0 ? n : -1;
}

static bool
same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	return stat(a, &sa) == 0 && stat(b, &sb) == 0 &&
	    sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

static constexpr int max_levels = 33; // the kernel nests 32 below the first

int
pid_namespace_level(void)
{
	int saved = errno;
	int level = -1;

	if (access("/proc/self/ns/pid_for_children", F_OK) == 0 &&
	    !same_file("/proc/self/ns/pid", "/proc/self/ns/pid_for_children")) {
		pid_t pids[max_levels];
		int n = read_nspid(pids, max_levels);
		if (n > 0 && pids[n - 1] == getpid())
			level = n - 1;
	}
	errno = saved;
	return level;
}

pid_t
pid_at_level(int level)
{
	int saved = errno;
	pid_t pids[max_levels];
	int n = read_nspid(pids, max_levels);
	errno = saved;
	return level >= 0 && level < n ? pids[level] : -1;
}
