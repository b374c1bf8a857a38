// idle: the smallest process of this build, to measure kivren's memory
// against: the same compiler flags, the same libraries, nothing done but
// waiting.  Ends on a signal.

#include <unistd.h>

int
main()
{
	for (;;)
		pause();
}
