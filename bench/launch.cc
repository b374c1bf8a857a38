// launch: the least a launcher can do, as the floor of the start-up
// benchmark: fork, a new session in the child, exec; the parent returns at
// once.
//
//     launch command args...

#include <cstdio>
#include <unistd.h>

int
main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: launch command args...\n");
		return 2;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("launch: fork");
		return 1;
	}
	if (pid > 0)
		_exit(0);
	setsid();
	execvp(argv[1], argv + 1);
	perror(argv[1]);
	_exit(127);
}
