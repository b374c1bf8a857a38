// A user's identity applied with initgroups and the set-res-id calls.

#include "compat/login_cap.h"

#include <cerrno>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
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
		if (setuid(0) == 0 ||
		    setreuid(static_cast<uid_t>(-1), 0) == 0) {
			errno = EPERM;
			return -1;
		}
	}
	return 0;
}

// A login starts a session keyring of its own; without one the process
// would keep the caller's, and the user could read root's keys in it.
static int
new_session_keyring(void)
{
	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) != -1 ||
	    errno == ENOSYS)
		return 0;
	// A filter that refuses keyctl to this process refuses it to all it
	// runs as well: then no keyring is within reach, and that is enough.
	int saved = errno;
	if (saved == EPERM &&
	    syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING,
	        0) == -1 &&
	    errno == EPERM)
		return 0;
	errno = saved;
	return -1;
}

int
setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid,
    unsigned flags)
{
	if (lc != nullptr || pwd == nullptr || pwd->pw_name == nullptr) {
		errno = EINVAL;
		return -1;
	}

	// While still the caller: the new keyring is made and joined before
	// anything about the identity has changed.
	if ((flags & LOGIN_SETUSER) != 0 && new_session_keyring() != 0)
		return -1;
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

// The effective set as the kernel holds it; a kernel that will not say
// leaves the answer to the call itself.
static bool
capability_missing(int cap)
{
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3,
	    0};
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};

	if (syscall(SYS_capget, &header, data) != 0)
		return false;
	unsigned word = static_cast<unsigned>(cap) / 32;
	unsigned bit = static_cast<unsigned>(cap) % 32;
	return (data[word].effective & (1U << bit)) == 0;
}

bool
setusercontext_denied(const struct passwd *pwd, unsigned flags)
{
	if ((flags & LOGIN_SETGROUP) != 0 && capability_missing(CAP_SETGID))
		return true;
	if ((flags & LOGIN_SETUSER) == 0 || pwd == nullptr)
		return false;
	uid_t r, e, s;
	if (getresuid(&r, &e, &s) != 0)
		return false;
	uid_t uid = pwd->pw_uid;
	return uid != r && uid != e && uid != s &&
	    capability_missing(CAP_SETUID);
}
