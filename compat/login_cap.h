// Applying a user's login context on a host without login classes.
//
// What the program relies on, and what this layer guarantees:
//
//  * setusercontext(nullptr, pwd, uid, LOGIN_SETALL) gives the calling
//    process the user's identity: the supplementary groups of the group
//    database for pwd->pw_name plus pwd->pw_gid, then real, effective and
//    saved group id pwd->pw_gid, then real, effective and saved user id `uid`.
//    Groups go first, the user id last: once the user id is dropped the rest
//    could no longer be changed.
//  * Every step is checked, and afterwards the real, effective and saved ids
//    must be exactly the target's.  For a target other than root the call
//    also checks that root cannot be regained: setuid(0) and
//    setreuid(-1, 0) must fail, and, with groups and user both set and a
//    group other than 0, setgid(0) must fail too.  Any failure returns -1
//    with errno (EPERM when root or the old group could be regained); the
//    process must then not go on to run anything as that user.
//  * With LOGIN_SETUSER the process first joins a new, empty session
//    keyring, as a login does, while it still has the caller's identity (the
//    keyring belongs to the caller; the process possesses it, so the user
//    has full use of it).  The caller's session keyring, and every key
//    reached only through it, is then out of the process's reach.  A kernel
//    without keyrings (ENOSYS), or a filter that refuses every keyctl call to
//    the process (EPERM also for looking up its session keyring; it binds
//    all the process runs), needs nothing; any other failure returns -1.
//  * Linux has no login-class database, so the class-only settings (resource
//    limits, priority, umask, path, environment from the class) have nothing
//    to apply; the bits are accepted and do nothing.
//  * Only a null login class is accepted: any other, or a null pwd, gives
//    EINVAL and changes nothing.
//  * setusercontext_denied(pwd, flags) is true when the calling process
//    certainly lacks a privilege that setusercontext(nullptr, pwd,
//    pwd->pw_uid, flags) needs, so the call would fail: CAP_SETGID in its
//    effective set for LOGIN_SETGROUP (the group list can never be set
//    without it, whatever the list), and, with a pwd given, CAP_SETUID for
//    LOGIN_SETUSER with a user id that is none of the process's own.  A
//    null pwd asks about the group list alone.  It changes nothing; false
//    promises nothing (a user namespace may still refuse the group list).

#ifndef KIVREN_COMPAT_LOGIN_CAP_H
#define KIVREN_COMPAT_LOGIN_CAP_H

#include <pwd.h>
#include <sys/types.h>

struct login_cap;
typedef struct login_cap login_cap_t;

enum : unsigned {
	LOGIN_SETGROUP = 0x0001,      // group id and supplementary groups
	LOGIN_SETLOGIN = 0x0002,      // login name (no such thing on Linux)
	LOGIN_SETPATH = 0x0004,       // class-only
	LOGIN_SETPRIORITY = 0x0008,   // class-only
	LOGIN_SETRESOURCES = 0x0010,  // class-only
	LOGIN_SETUMASK = 0x0020,      // class-only
	LOGIN_SETUSER = 0x0040,       // user id
	LOGIN_SETENV = 0x0080,        // class-only
	LOGIN_SETMAC = 0x0100,        // class-only
	LOGIN_SETCPUMASK = 0x0200,    // class-only
	LOGIN_SETLOGINCLASS = 0x0400, // class-only
	LOGIN_SETALL = 0x07ff,
};

int setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid,
    unsigned flags);
bool setusercontext_denied(const struct passwd *pwd, unsigned flags);

#endif
