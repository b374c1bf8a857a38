// The checks of the launch, made early: a typo in a user or command name is
// reported to the invoker with a failing status instead of after the detach.

#include "refusals.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// What execvp searches when PATH is unset.
static constexpr char default_search_path[] = "/bin:/usr/bin";

// True when the user database answers, without error, that it has no entry.
static bool
user_certainly_missing(const char *name)
{
	static char buffer[16384];
	struct passwd pw;
	struct passwd *found = nullptr;

	return getpwnam_r(name, &pw, buffer, sizeof buffer, &found) == 0 &&
	    found == nullptr;
}

// True when nothing exists at `dir`/`name` (`dir` of `dir_len` bytes; none
// for a name used as it stands), resolved from "/" when `from_root` and the
// result is relative, as the command's process would.  errno then holds
// what execve would report for it.  A path that cannot be looked at for
// another reason (a directory that may not be searched, a name too long)
// may exist.
static bool
candidate_missing(const char *dir, size_t dir_len, const char *name,
    bool from_root)
{
	char path[PATH_MAX];
	size_t len = 0;
	size_t name_len = strlen(name);
	bool relative = dir_len > 0 ? dir[0] != '/' : name[0] != '/';

	if ((from_root && relative ? 1 : 0) + dir_len + 1 + name_len >=
	    sizeof path)
		return false;
	if (from_root && relative)
		path[len++] = '/';
	memcpy(path + len, dir, dir_len);
	len += dir_len;
	if (dir_len > 0)
		path[len++] = '/';
	memcpy(path + len, name, name_len + 1);

	struct stat st;
	if (stat(path, &st) == 0)
		return false;
	return errno == ENOENT || errno == ENOTDIR;
}

// True when execvp certainly finds no file for `name`; errno then holds
// what it would fail with.  The search follows execvp's: a name with a
// slash as it stands, any other along PATH (unset: the default path), an
// empty entry meaning the working directory.  Under -u the path is the
// same; only what may be searched changes, so only absence is certain.
static bool
command_certainly_missing(const char *name, bool from_root)
{
	if (name[0] == '\0') {
		errno = ENOENT;
		return true;
	}
	if (strchr(name, '/') != nullptr)
		return candidate_missing("", 0, name, from_root);

	const char *search = getenv("PATH");
	if (search == nullptr)
		search = default_search_path;
	for (const char *entry = search;;) {
		const char *end = strchrnul(entry, ':');
		if (!candidate_missing(entry, static_cast<size_t>(end - entry),
		        name, from_root))
			return false;
		if (*end == '\0')
			return true;
		entry = end + 1;
	}
}

void
refuse_hopeless_start(const supervisor_state *state)
{
	if (getpid() == 1)
		errx(1,
		    "refusing to run as process 1: kivren detaches, and "
		    "process 1 may not exit");
	if (state->restart_enabled)
		return;
	if (state->user != nullptr && user_certainly_missing(state->user))
		errx(1, "unknown user: %s", state->user);
	const char *command = state->command_argv[0];
	if (command_certainly_missing(command, state->keep_cwd == 0))
		err(1, "%s", command);
}
