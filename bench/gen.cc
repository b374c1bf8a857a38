// gen: writes numbered lines as fast as it can, or checks a file of them.
//
//     gen N L              write lines 0..N-1 to standard output
//     gen --check N L FILE verify that FILE holds exactly those lines
//     gen --syslog N L SOCKET
//                          receive N syslog messages on a datagram socket
//                          bound at SOCKET and verify that they carry
//                          those lines, in order
//     gen --burst N L GO   a logged service: quiet until something opens
//                          the FIFO at GO for writing, then writes those
//                          lines once and is quiet again until it is
//                          killed
//     gen --paced N L RATE write those lines at RATE lines a second, the
//                          ones due every 10 ms in one write
//
// Every line is L bytes including its newline: the decimal line number, then
// padding up to the newline.  The padding byte depends on the line number
// ('a' + n % 26), so a piece of one line pasted into another is seen.  L
// must leave room for the largest number and the newline.
//
// Output goes out in writes of about 1 MiB, always whole lines.  When the
// environment variable GEN_RUSAGE names a file, the writer appends its own
// CPU time there at the end ("user_us sys_us"), so a benchmark can tell the
// generator's share from the relay's.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t chunk_target = 1 << 20;

// Decimal digits of n, written at p; returns their count.
size_t
put_number(char *p, unsigned long n)
{
	char tmp[24];
	size_t k = 0;
	do {
		tmp[k++] = static_cast<char>('0' + n % 10);
		n /= 10;
	} while (n != 0);
	for (size_t i = 0; i < k; i++)
		p[i] = tmp[k - 1 - i];
	return k;
}

size_t
digits(unsigned long n)
{
	char tmp[24];
	return put_number(tmp, n);
}

char
pad_byte(unsigned long n)
{
	return static_cast<char>('a' + n % 26);
}

void
make_line(char *p, unsigned long n, size_t len)
{
	size_t k = put_number(p, n);
	memset(p + k, pad_byte(n), len - 1 - k);
	p[len - 1] = '\n';
}

bool
write_all(int fd, const char *p, size_t len)
{
	while (len > 0) {
		ssize_t w = write(fd, p, len);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		p += w;
		len -= static_cast<size_t>(w);
	}
	return true;
}

void
report_rusage()
{
	const char *path = getenv("GEN_RUSAGE");
	if (path == nullptr || *path == '\0')
		return;
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	FILE *f = fopen(path, "a");
	if (f == nullptr)
		return;
	fprintf(f, "%lld %lld\n",
	    static_cast<long long>(ru.ru_utime.tv_sec) * 1000000 +
	        ru.ru_utime.tv_usec,
	    static_cast<long long>(ru.ru_stime.tv_sec) * 1000000 +
	        ru.ru_stime.tv_usec);
	fclose(f);
}

int
generate(unsigned long count, size_t len)
{
	size_t per_chunk = chunk_target / len + 1;
	size_t cap = per_chunk * len;
	char *buf = static_cast<char *>(malloc(cap));
	if (buf == nullptr) {
		perror("gen: malloc");
		return 1;
	}
	unsigned long n = 0;
	while (n < count) {
		size_t fill = 0;
		for (size_t i = 0; i < per_chunk && n < count; i++, n++) {
			make_line(buf + fill, n, len);
			fill += len;
		}
		if (!write_all(STDOUT_FILENO, buf, fill)) {
			perror("gen: write");
			return 1;
		}
	}
	free(buf);
	report_rusage();
	return 0;
}

// Blocked in open(2) and then in pause(2), the service costs its logger
// nothing while quiet: no read, no wake-up.
int
burst(unsigned long count, size_t len, const char *go)
{
	int fd = open(go, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "gen: %s: %s\n", go, strerror(errno));
		return 1;
	}
	close(fd);
	if (generate(count, len) != 0)
		return 1;
	for (;;)
		pause();
}

int
paced(unsigned long count, size_t len, unsigned long rate)
{
	constexpr long tick_ns = 10 * 1000 * 1000;
	char *buf = static_cast<char *>(malloc(chunk_target));
	if (buf == nullptr || rate == 0 || len > chunk_target) {
		fprintf(stderr, "gen: paced: bad arguments\n");
		return 1;
	}
	struct timespec start, at;
	clock_gettime(CLOCK_MONOTONIC, &start);
	at = start;
	unsigned long n = 0;
	while (n < count) {
		at.tv_nsec += tick_ns;
		if (at.tv_nsec >= 1000000000) {
			at.tv_sec++;
			at.tv_nsec -= 1000000000;
		}
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at,
		           nullptr) == EINTR) {
		}
		double elapsed = static_cast<double>(at.tv_sec - start.tv_sec) +
		    static_cast<double>(at.tv_nsec - start.tv_nsec) / 1e9;
		auto due = static_cast<unsigned long>(
		    elapsed * static_cast<double>(rate));
		size_t fill = 0;
		while (n < count && n < due && fill + len <= chunk_target) {
			make_line(buf + fill, n++, len);
			fill += len;
		}
		if (fill > 0 && !write_all(STDOUT_FILENO, buf, fill)) {
			perror("gen: write");
			return 1;
		}
	}
	free(buf);
	return 0;
}

int
check(unsigned long count, size_t len, const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "gen: %s: %s\n", path, strerror(errno));
		return 1;
	}
	struct stat st;
	fstat(fd, &st);
	size_t size = static_cast<size_t>(st.st_size);
	size_t want = count * len;
	if (size == 0 && want == 0)
		return 0;
	const char *data = nullptr;
	if (size > 0) {
		void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
		if (m == MAP_FAILED) {
			perror("gen: mmap");
			return 1;
		}
		madvise(m, size, MADV_SEQUENTIAL);
		data = static_cast<const char *>(m);
	}
	close(fd);

	char *expect = static_cast<char *>(malloc(len));
	size_t whole = size / len;
	for (unsigned long n = 0; n < count && n < whole; n++) {
		make_line(expect, n, len);
		const char *got = data + n * len;
		if (memcmp(got, expect, len) != 0) {
			size_t at = 0;
			while (got[at] == expect[at])
				at++;
			fprintf(stderr,
			    "gen: %s: line %lu differs at byte %zu (file offset %zu)\n",
			    path, n, at, static_cast<size_t>(n) * len + at);
			return 1;
		}
	}
	free(expect);
	if (size != want) {
		fprintf(stderr,
		    "gen: %s: %zu bytes, expected %zu (%lu lines of %zu)\n",
		    path, size, want, count, len);
		return 1;
	}
	return 0;
}

// The text of a syslog datagram ("<PRI>TIMESTAMP TAG[PID]: TEXT") after the
// header.
const char *
syslog_text(const char *msg, size_t len)
{
	const char *colon =
	    static_cast<const char *>(memmem(msg, len, "]: ", 3));
	return colon == nullptr ? nullptr : colon + 3;
}

int
receive_syslog(unsigned long count, size_t len, const char *path)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
	unlink(path);
	if (fd < 0 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) !=
	        0) {
		fprintf(stderr, "gen: %s: %s\n", path, strerror(errno));
		return 1;
	}
	int size = 8 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	char *expect = static_cast<char *>(malloc(len));
	char buf[1 << 16];
	for (unsigned long n = 0; n < count; n++) {
		ssize_t got = recv(fd, buf, sizeof buf, 0);
		if (got < 0) {
			perror("gen: recv");
			return 1;
		}
		make_line(expect, n, len);
		const char *text = syslog_text(buf, static_cast<size_t>(got));
		if (text == nullptr ||
		    static_cast<size_t>(buf + got - text) != len ||
		    memcmp(text, expect, len) != 0) {
			fprintf(stderr,
			    "gen: syslog message %lu is not line %lu: %.*s\n",
			    n, n, static_cast<int>(got), buf);
			return 1;
		}
	}
	free(expect);
	close(fd);
	unlink(path);
	return 0;
}

bool
parse_args(const char *ns, const char *ls, unsigned long *count, size_t *len)
{
	char *end;
	*count = strtoul(ns, &end, 10);
	if (*end != '\0')
		return false;
	*len = strtoul(ls, &end, 10);
	if (*end != '\0')
		return false;
	unsigned long top = *count > 0 ? *count - 1 : 0;
	return *len >= digits(top) + 1;
}

} // namespace

int
main(int argc, char **argv)
{
	unsigned long count;
	size_t len;

	if (argc == 3 && parse_args(argv[1], argv[2], &count, &len))
		return generate(count, len);
	if (argc == 5 && strcmp(argv[1], "--check") == 0 &&
	    parse_args(argv[2], argv[3], &count, &len))
		return check(count, len, argv[4]);
	if (argc == 5 && strcmp(argv[1], "--syslog") == 0 &&
	    parse_args(argv[2], argv[3], &count, &len))
		return receive_syslog(count, len, argv[4]);
	if (argc == 5 && strcmp(argv[1], "--burst") == 0 &&
	    parse_args(argv[2], argv[3], &count, &len))
		return burst(count, len, argv[4]);
	if (argc == 5 && strcmp(argv[1], "--paced") == 0 &&
	    parse_args(argv[2], argv[3], &count, &len))
		return paced(count, len, strtoul(argv[4], nullptr, 10));
	fprintf(stderr,
	    "usage: gen N L\n       gen --check N L FILE\n"
	    "       gen --syslog N L SOCKET\n"
	    "       gen --burst N L GO\n"
	    "       gen --paced N L RATE\n"
	    "  (L includes the newline and must hold the largest number)\n");
	return 2;
}
