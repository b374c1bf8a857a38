// Process titles written over the original argument and environment strings.
//
// /proc/PID/cmdline shows the argument area [arg_start, arg_end) when its last
// byte is still a NUL; once that byte is not, the kernel takes the area for a
// title and shows it from arg_start up to the first NUL, including that NUL,
// reading on into the environment area if need be.  A title therefore ends in
// a NUL and, when it is shorter than the argument area, the area's last byte
// is set to a non-NUL marker: cmdline reads exactly "TITLE\0".
//
// The thread name (/proc/PID/comm) is left alone, so the process keeps the
// program's name for tools that match on it.

#include "compat/setproctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern char **environ;
extern char *program_invocation_name;
extern char *program_invocation_short_name;

static char *title_start;  // the original strings; null when disabled
static size_t title_room;  // bytes from title_start to the end of the last
static size_t arg_room;    // bytes of the argument strings alone
static size_t title_dirty; // bytes that may still hold something not NUL

// Moves `*p` to the copy when it points into [start, start + len).
static void
repoint(char **p, const char *start, size_t len, char *copy)
{
	if (*p != nullptr && *p >= start && *p < start + len)
		*p = copy + (*p - start);
}

void
setproctitle_init(int argc, char **argv)
{
	if (argc <= 0 || argv == nullptr || argv[0] == nullptr)
		return;

	// The strings the kernel laid out back to back: arguments, then the
	// environment.  Stop at the first one that is elsewhere.
	char *start = argv[0];
	char *end = start;
	int i = 0;
	for (; i < argc && argv[i] == end; i++)
		end += strlen(end) + 1;
	bool args_whole = i == argc;
	size_t args_len = static_cast<size_t>(end - start);
	if (args_whole && environ != nullptr) {
		for (int j = 0; environ[j] != nullptr && environ[j] == end; j++)
			end += strlen(end) + 1;
	}
	size_t len = static_cast<size_t>(end - start);

	void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		return;
	char *copy = static_cast<char *>(m);
	memcpy(copy, start, len);

	for (int k = 0; k < argc; k++)
		repoint(&argv[k], start, len, copy);
	if (environ != nullptr) {
		for (int k = 0; environ[k] != nullptr; k++)
			repoint(&environ[k], start, len, copy);
	}
	repoint(&program_invocation_name, start, len, copy);
	repoint(&program_invocation_short_name, start, len, copy);

	title_start = start;
	title_room = len;
	// The kernel's argument area ends where the last argument did; only
	// when every argument lay in the run is that end known here.
	arg_room = args_whole ? args_len : 0;
	title_dirty = len;
}

void
setproctitle(const char *fmt, ...)
{
	if (title_start == nullptr)
		return;

	int saved = errno;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(title_start, title_room, fmt, ap);
	va_end(ap);
	size_t used = n < 0 ? 0 : static_cast<size_t>(n);
	if (used >= title_room)
		used = title_room - 1;
	title_start[used] = '\0';

	// Clear what earlier titles or the original strings left behind.
	if (title_dirty > used + 1)
		memset(title_start + used + 1, 0, title_dirty - used - 1);
	title_dirty = used + 1;

	if (arg_room > used + 1) {
		title_start[arg_room - 1] = '.';
		title_dirty = arg_room;
	}
	errno = saved;
}
