// holdsig: a command that keeps signals blocked, so that a test can see in
// /proc/PID/status (ShdPnd) which of them were sent to it.
//
//     holdsig PIDFILE [SIGNO...]
//
// Blocks the given signal numbers (default: SIGHUP and SIGTERM), writes its
// pid and a newline to PIDFILE (whole, via a rename), then waits until
// SIGKILL ends it.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int
main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: holdsig PIDFILE [SIGNO...]\n");
		return 64;
	}
	sigset_t set;
	sigemptyset(&set);
	if (argc == 2) {
		sigaddset(&set, SIGHUP);
		sigaddset(&set, SIGTERM);
	}
	for (int i = 2; i < argc; i++)
		sigaddset(&set, atoi(argv[i]));
	sigprocmask(SIG_BLOCK, &set, nullptr);

	std::string tmp = std::string(argv[1]) + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (f == nullptr ||
	    fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 ||
	    fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
		perror("holdsig");
		return 65;
	}
	for (;;)
		pause();
}
