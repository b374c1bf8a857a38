// numbers COUNT [DELAY_US [LENGTH]]
//
// Writes numbered lines to standard output, each with one write(2):
// "00000001", "00000002", ... (eight digits), padded with '.' so that every
// line, newline included, is LENGTH bytes (default and minimum 9), and
// sleeps DELAY_US microseconds (default 0) after each line.  COUNT 0 means
// without end.  Ends with status 0 after COUNT lines, 1 when a write fails,
// 2 on bad arguments.  Tests check what arrives for gaps, repeats and lines
// cut in two.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static bool
parse(const char *text, unsigned long *value)
{
	char *end = nullptr;
	errno = 0;
	*value = strtoul(text, &end, 10);
	return errno == 0 && end != text && *end == '\0';
}

int
main(int argc, char **argv)
{
	unsigned long count = 0, delay_us = 0, length = 9;
	if (argc < 2 || argc > 4 || !parse(argv[1], &count) ||
	    (argc > 2 && !parse(argv[2], &delay_us)) || (argc > 3 && !parse(argv[3], &length))) {
		fprintf(stderr, "usage: numbers COUNT [DELAY_US [LENGTH]]\n");
		return 2;
	}
	static char line[65536];
	if (length < 9)
		length = 9;
	if (length > sizeof line)
		length = sizeof line;
	memset(line, '.', length);
	line[length - 1] = '\n';

	for (unsigned long n = 1; count == 0 || n <= count; n++) {
		char digits[16];
		snprintf(digits, sizeof digits, "%08lu", n % 100000000);
		memcpy(line, digits, 8);
		size_t done = 0;
		while (done < length) {
			ssize_t w = write(1, line + done, length - done);
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0)
				return 1;
			done += static_cast<size_t>(w);
		}
		if (delay_us > 0)
			usleep(static_cast<useconds_t>(delay_us));
	}
	return 0;
}
