// The kivren of another architecture under qemu's user-mode emulator, run as
// if it were the program itself: the tests exec this with their own argv[0],
// and qemu hands that argv[0] on (-0).  The pid stays the same through the
// exec.  QEMU and BINARY are fixed when .ci/cross.sh builds it; the binary's
// loader and libraries are the host's own for that architecture (multiarch),
// or named by the binary itself, so no -L.
#include <unistd.h>

#include <cstdio>
#include <vector>

int
main(int argc, char **argv)
{
	std::vector<char *> args = {const_cast<char *>(QEMU),
	    const_cast<char *>("-0"), argv[0], const_cast<char *>(BINARY)};
	for (int i = 1; i < argc; i++)
		args.push_back(argv[i]);
	args.push_back(nullptr);
	execv(QEMU, args.data());
	perror(QEMU);
	return 127;
}
