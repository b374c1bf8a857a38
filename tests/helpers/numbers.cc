// numbers [-b] [-e] [-s STOPFILE] COUNT [DELAY_US [LENGTH]]
//
// Writes numbered lines: "00000001", "00000002", ... (eight digits), padded
// with '.' so that every line, newline included, is LENGTH bytes (default
// and minimum 9).  COUNT 0 means without end.  tests/lib/numbered.h builds
// and checks the same lines; tests check what arrives for gaps, repeats and
// lines cut in two.
//   DELAY_US     pause after each line (default 0).
//   -b           write in blocks of many lines rather than one write(2) a
//                line (with no DELAY_US), to give the relay full reads.
//   -e           write to standard error instead of standard output.
//   -s STOPFILE  before each line, look for STOPFILE; once it exists, write
//                the line "end" and exit 0.
// Ends with status 0 after COUNT lines, 1 when a write fails, 2 on bad
// arguments.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static int out_fd = STDOUT_FILENO;

static bool
parse(const char *text, unsigned long *value)
{
	char *end = nullptr;
	errno = 0;
	*value = strtoul(text, &end, 10);
	return errno == 0 && end != text && *end == '\0';
}

static bool
write_all(const char *p, size_t len)
{
	while (len > 0) {
		ssize_t w = write(out_fd, p, len);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		len -= static_cast<size_t>(w);
	}
	return true;
}

static void
pause_us(unsigned long us)
{
	struct timespec ts = {static_cast<time_t>(us / 1000000),
	    static_cast<long>(us % 1000000) * 1000};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

int
main(int argc, char **argv)
{
	bool blocks = false;
	const char *stop_file = nullptr;
	int c;
	while ((c = getopt(argc, argv, "+bes:")) != -1) {
		switch (c) {
		case 'b':
			blocks = true;
			break;
		case 'e':
			out_fd = STDERR_FILENO;
			break;
		case 's':
			stop_file = optarg;
			break;
		default:
			argc = 0; // usage below
		}
	}
	argc -= optind;
	argv += optind;
	unsigned long count = 0, delay_us = 0, length = 9;
	if (argc < 1 || argc > 3 || !parse(argv[0], &count) ||
	    (argc > 1 && !parse(argv[1], &delay_us)) ||
	    (argc > 2 && !parse(argv[2], &length)) ||
	    (blocks && (delay_us > 0 || count == 0))) {
		fprintf(stderr,
		    "usage: numbers [-b] [-e] [-s STOPFILE] COUNT [DELAY_US [LENGTH]]\n");
		return 2;
	}
	static char block[65536];
	if (length < 9)
		length = 9;
	if (length > sizeof block)
		length = sizeof block;

	size_t used = 0;
	for (unsigned long n = 1; count == 0 || n <= count; n++) {
		if (stop_file != nullptr && access(stop_file, F_OK) == 0)
			return write_all("end\n", 4) ? 0 : 1;
		if (used + length > sizeof block) {
			if (!write_all(block, used))
				return 1;
			used = 0;
		}
		char digits[16];
		snprintf(digits, sizeof digits, "%08lu", n % 100000000);
		memset(block + used, '.', length);
		memcpy(block + used, digits, 8);
		block[used + length - 1] = '\n';
		used += length;
		if (!blocks) {
			if (!write_all(block, used))
				return 1;
			used = 0;
		}
		if (delay_us > 0)
			pause_us(delay_us);
	}
	return write_all(block, used) ? 0 : 1;
}
