// linegen: writes numbered lines, for the relay tests.
//
//     linegen [-n COUNT] [-i USEC] [-s STOPFILE] [-e]
//
// Each line is the line number, zero-padded to nine digits, and a newline
// (ten bytes), starting at 0.
//   -n COUNT     write this many lines, then exit 0.  Without -i they are
//                written in large blocks and the program exits right after
//                the last write.
//   -i USEC      pause between lines; each line is then one write(2).
//   -s STOPFILE  check for STOPFILE before each line; once it exists, write
//                the line "end" and exit 0.  Needs -i or stops only by -n.
//   -e           write to standard error instead of standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static int out_fd = STDOUT_FILENO;

static void
write_all(const char *p, size_t len)
{
	while (len > 0) {
		ssize_t n = write(out_fd, p, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			_exit(3);
		}
		p += n;
		len -= static_cast<size_t>(n);
	}
}

// Nine digits and a newline; numbers stay below 10^9.
static void
format_line(char *buf, long number)
{
	for (int i = 8; i >= 0; i--) {
		buf[i] = static_cast<char>('0' + number % 10);
		number /= 10;
	}
	buf[9] = '\n';
}

int
main(int argc, char **argv)
{
	long count = -1;
	long interval_us = 0;
	const char *stop_file = nullptr;
	int c;

	while ((c = getopt(argc, argv, "n:i:s:e")) != -1) {
		switch (c) {
		case 'n':
			count = strtol(optarg, nullptr, 10);
			break;
		case 'i':
			interval_us = strtol(optarg, nullptr, 10);
			break;
		case 's':
			stop_file = optarg;
			break;
		case 'e':
			out_fd = STDERR_FILENO;
			break;
		default:
			fprintf(stderr, "usage: linegen [-n COUNT] [-i USEC] [-s STOPFILE] [-e]\n");
			return 64;
		}
	}
	if (count < 0 && stop_file == nullptr) {
		fprintf(stderr, "linegen: -n or -s is needed\n");
		return 64;
	}

	if (interval_us == 0 && stop_file == nullptr) {
		static char block[65536];
		size_t used = 0;
		for (long i = 0; i < count; i++) {
			if (used + 10 > sizeof(block)) {
				write_all(block, used);
				used = 0;
			}
			format_line(block + used, i);
			used += 10;
		}
		write_all(block, used);
		_exit(0);
	}

	for (long i = 0; count < 0 || i < count; i++) {
		if (stop_file != nullptr && access(stop_file, F_OK) == 0) {
			write_all("end\n", 4);
			return 0;
		}
		char line[11];
		format_line(line, i);
		write_all(line, 10);
		if (interval_us > 0) {
			struct timespec ts = {interval_us / 1000000,
			    (interval_us % 1000000) * 1000};
			while (nanosleep(&ts, &ts) != 0)
				;
		}
	}
	return 0;
}
