// A user's identity applied with initgroups and the set-res-id calls.

#include "compat/login_cap.h"

#include <cerrno>
#include <grp.h>
#include <unistd.h>

static int
set_groups(const struct passwd *pwd)
{
	gid_t gid = pwd->pw_gid;

	if (initgroups(pwd->pw_name, gid) != 0)
		return -1;
	if (setresgid(gid, gid, gid) != 0)
		return -1;

	gid_t r, e, s;
	if (getresgid(&r, &e, &s) != 0)
		return -1;
	if (r != gid || e != gid || s != gid) {
		errno = EPERM;
		return -1;
	}
	return 0;
}

static int
set_user(uid_t uid)
{
	if (setresuid(uid, uid, uid) != 0)
		return -1;

	uid_t r, e, s;
	if (getresuid(&r, &e, &s) != 0)
		return -1;
	if (r != uid || e != uid || s != uid) {
		errno = EPERM;
		return -1;
	}

	// A process that can still become root has not really dropped it
	// (kept capabilities, say).  Either call succeeding is a failure.
	if (uid != 0) {
		if (setuid(0) == 0 || setreuid((uid_t)-1, 0) == 0) {
			errno = EPERM;
			return -1;
		}
	}
	return 0;
}

int
setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid,
    unsigned flags)
{
	if (lc != nullptr || pwd == nullptr || pwd->pw_name == nullptr) {
		errno = EINVAL;
		return -1;
	}

	// Groups first: once the user id is dropped they can no longer be set.
	if ((flags & LOGIN_SETGROUP) != 0 && set_groups(pwd) != 0)
		return -1;
	if ((flags & LOGIN_SETUSER) != 0 && set_user(uid) != 0)
		return -1;

	// With the groups and the user both given, the old group must be out
	// of reach too.
	if ((flags & (LOGIN_SETGROUP | LOGIN_SETUSER)) ==
	        (LOGIN_SETGROUP | LOGIN_SETUSER) &&
	    uid != 0 && pwd->pw_gid != 0 && setgid(0) == 0) {
		errno = EPERM;
		return -1;
	}
	return 0;
}
