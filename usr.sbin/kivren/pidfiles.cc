// Emptying the child pidfile between two children.

#include "pidfiles.h"

#include <cassert>
#include <unistd.h>

#include "compat/pidfile.h"

void
pidfile_truncate(supervisor_state *state)
{
	int fd = pidfile_fileno(state->child_pidfile_handle);

	assert(fd >= 0);
	if (ftruncate(fd, 0) == 0)
		(void)lseek(fd, 0, SEEK_SET);
}
