// Starts that cannot run, found before the detach: the checks of the launch
// made early (a typo in a user or command name, a -u the invoker may not
// switch to) and two pidfiles that are one.  The invoker hears of them, with
// a failing status where no later attempt can succeed and a warning where a
// restart may, instead of only the supervisor's sinks after the detach.

#include "refusals.h"

#include "compat/login_cap.h"
#include "compat/pidfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The end of a warning for a start that fails now but may run later.
static constexpr char keep_trying[] = "the supervisor will keep trying";

// What execvp searches when PATH is unset.
static constexpr char default_search_path[] = "/bin:/usr/bin";

enum class user_lookup { found, missing, unknown };

// The user database's answer for `name`, with the entry in `pw` when found.
// Only an answer without error is certain.
static user_lookup
look_up_user(const char *name, struct passwd *pw)
{
	static char buffer[16384];
	struct passwd *found = nullptr;

	if (getpwnam_r(name, pw, buffer, sizeof buffer, &found) != 0)
		return user_lookup::unknown;
	return found != nullptr ? user_lookup::found : user_lookup::missing;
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
	// The second open would find the first one's lock and report a
	// running instance that does not exist.
	if (pidfile_same(state->child_pidfile, state->supervisor_pidfile))
		errx(2,
		    "child pidfile ``%s'' and supervisor pidfile ``%s'' are "
		    "one file; they must differ",
		    state->child_pidfile, state->supervisor_pidfile);

	// With restart the start goes ahead, but the invoker is told now:
	// the supervisor's later attempts reach only its sinks.
	const bool restart = state->restart_enabled;
	if (state->user != nullptr) {
		struct passwd pw;
		user_lookup lookup = look_up_user(state->user, &pw);
		if (lookup == user_lookup::missing) {
			if (!restart)
				errx(1, "unknown user: %s", state->user);
			warnx("unknown user: %s; %s", state->user, keep_trying);
		}
		// No later attempt has more privilege than the invoker: the
		// supervisor is the invoker's own process, restart or not.
		if (setusercontext_denied(lookup == user_lookup::found
		            ? &pw
		            : nullptr,
		        LOGIN_SETALL))
			errx(1, "failed to set user environment");
	}
	const char *command = state->command_argv[0];
	if (command_certainly_missing(command, state->keep_cwd == 0)) {
		if (!restart)
			err(1, "%s", command);
		warnx("%s: %s; %s", command, strerror(errno), keep_trying);
	}
}
