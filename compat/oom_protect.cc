// Protection from the out-of-memory killer through /proc/self/oom_score_adj.

#include "compat/oom_protect.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

static const char oom_path[] = "/proc/self/oom_score_adj";

static bool found_saved; // the value below was read
static int found_value;  // what the process had before the first protect
static bool changed;     // protect wrote something since

static int
read_adj(int *value)
{
	int fd = open(oom_path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;

	char buf[16];
	ssize_t n;
	do
		n = read(fd, buf, sizeof(buf) - 1);
	while (n < 0 && errno == EINTR);
	(void)close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';

	char *end;
	errno = 0;
	long v = strtol(buf, &end, 10);
	if (errno != 0 || end == buf || v < -1000 || v > 1000)
		return -1;
	*value = static_cast<int>(v);
	return 0;
}

static int
write_adj(int value)
{
	char buf[16];
	int len = snprintf(buf, sizeof(buf), "%d\n", value);

	int fd = open(oom_path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n;
	do
		n = write(fd, buf, static_cast<size_t>(len));
	while (n < 0 && errno == EINTR);
	(void)close(fd);
	return n == len ? 0 : -1;
}

int
madvise_protect(void)
{
	int saved = errno;
	int rv = -1;

	if (!found_saved && read_adj(&found_value) == 0)
		found_saved = true;
	// Without the value to put back, the protection is not taken: a
	// child could not shed it again.
	if (found_saved && write_adj(-1000) == 0) {
		changed = true;
		rv = 0;
	}
	errno = saved;
	return rv;
}

void
madvise_unprotect(void)
{
	int saved = errno;

	if (changed && write_adj(found_value) == 0)
		changed = false;
	errno = saved;
}
