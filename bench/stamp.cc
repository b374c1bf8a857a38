// stamp: the command of the start-up benchmark, as small as a command can
// be: its first act sends its CLOCK_MONOTONIC reading, in milliseconds,
// with the run's token over a datagram socket, then it exits.
//
//     stamp SOCKET TOKEN

#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>

int
main(int argc, char **argv)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	if (argc != 3)
		return 2;
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[1]);
	char msg[128];
	int n = snprintf(msg, sizeof msg, "%s %.6f", argv[2],
	    ts.tv_sec * 1e3 + ts.tv_nsec / 1e6);
	return sendto(fd, msg, n, 0, reinterpret_cast<struct sockaddr *>(&sa),
	           sizeof sa) == n
	    ? 0
	    : 1;
}
