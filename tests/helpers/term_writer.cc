// term_writer: a service that writes while it stops.
//
//     term_writer
//
// Writes "tick" lines to standard output without end.  Its SIGTERM handler
// is installed with SA_RESTART, so a write blocked on a full pipe goes on
// blocking after the signal; once a write has returned, it writes the line
// "stopping" and exits 0.  Exits 1 when a write fails.

#include <signal.h>
#include <unistd.h>

#include <cstring>

static volatile sig_atomic_t term_seen;

static void
on_term(int)
{
	term_seen = 1;
}

static bool
write_line(const char *line)
{
	size_t len = strlen(line);
	while (len > 0) {
		ssize_t n = write(STDOUT_FILENO, line, len);
		if (n <= 0)
			return false;
		line += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

int
main()
{
	struct sigaction sa = {};
	sa.sa_handler = on_term;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGTERM, &sa, nullptr) != 0)
		return 2;
	while (!term_seen)
		if (!write_line("tick\n"))
			return 1;
	return write_line("stopping\n") ? 0 : 1;
}
