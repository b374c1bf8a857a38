// syslog_floor: the floor of the syslog sink, one syslog(3) call per line
// of standard input, with the options kivren -S uses.
//
//     syslog_floor TAG < lines

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

int
main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: syslog_floor TAG < lines\n");
		return 2;
	}
	openlog(argv[1], LOG_PID | LOG_NDELAY, LOG_DAEMON);
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&line, &cap, stdin)) > 0)
		syslog(LOG_NOTICE, "%.*s", static_cast<int>(n), line);
	free(line);
	closelog();
	return 0;
}
