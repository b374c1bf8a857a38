// -u: the command runs with the user's ids, exactly the user's groups and
// the user's USER, LOGNAME, HOME and SHELL.  (An unknown name:
// hopeless_start_test.cc and restart_test.cc.)
// Switching users needs root; these tests skip otherwise.  An invoker
// without that privilege is refused before the detach.

#include "harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace kivren_test;

namespace {

class UserTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (std::string why =
		        root_missing("running a command as another user");
		    !why.empty())
			GTEST_SKIP() << why;
	}

	std::string probe() const { return reports.probe(); }
	std::string report() const { return reports.file("report"); }

	// The environment a user switch must overwrite.
	static RunOptions foreign_env()
	{
		RunOptions opts;
		opts.set_env = {"USER=someone-else", "LOGNAME=someone-else",
		    "HOME=/elsewhere", "SHELL=/bin/false"};
		return opts;
	}

	// The command writes its report here as the other user.
	SharedDir reports;
};

std::string
sorted_groups(std::vector<gid_t> groups)
{
	std::set<gid_t> unique(groups.begin(), groups.end());
	std::string out;
	for (gid_t g : unique)
		out += (out.empty() ? "" : ",") + std::to_string(g);
	return out;
}

void
expect_identity(ProbeReport &r, uid_t uid, gid_t gid, const std::string &groups)
{
	for (const char *k : {"uid", "euid", "suid"})
		EXPECT_EQ(r[k], std::to_string(uid)) << k;
	for (const char *k : {"gid", "egid", "sgid"})
		EXPECT_EQ(r[k], std::to_string(gid)) << k;
	EXPECT_EQ(r["groups"], groups);
}

// ---- users of the host's database -------------------------------------------

class ExistingUser : public UserTest,
                     public ::testing::WithParamInterface<const char *> {};

TEST_P(ExistingUser, CommandRunsWithTheUsersIdentity)
{
	struct passwd *pw = getpwnam(GetParam());
	if (pw == nullptr)
		GTEST_SKIP() << "no user " << GetParam() << " on this host";
	std::string name = pw->pw_name, dir = pw->pw_dir, shell = pw->pw_shell;
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;
	int n = 0;
	getgrouplist(name.c_str(), gid, nullptr, &n);
	std::vector<gid_t> groups(static_cast<size_t>(n));
	ASSERT_GE(getgrouplist(name.c_str(), gid, groups.data(), &n), 0);

	RunResult run = run_kivren({"-u", name, probe(), report(), "forever"},
	    foreign_env());
	ASSERT_TRUE(started(run));
	auto r = wait_probe_report(report());
	ASSERT_TRUE(r) << run.err();
	expect_identity(*r, uid, gid, sorted_groups(groups));
	EXPECT_EQ((*r)["env.USER"], name);
	EXPECT_EQ((*r)["env.LOGNAME"], name);
	EXPECT_EQ((*r)["env.HOME"], dir);
	EXPECT_EQ((*r)["env.SHELL"], shell.empty() ? "/bin/sh" : shell);
	// Direct mode: the detached process itself took on the identity.
	EXPECT_EQ((*r)["pid"], std::to_string(run.detached.pid()));
}

INSTANTIATE_TEST_SUITE_P(User, ExistingUser,
    ::testing::Values("nobody", "daemon", "root"));

// ---- a user with an empty shell field --------------------------------------

// The user exists only in a private mount namespace of the run, where a copy
// of /etc/passwd and /etc/group with one more user is mounted over the real
// ones: the host's user database is never touched.
TEST_F(UserTest, EmptyShellFieldGivesBinSh)
{
	TempDir db;
	auto passwd = read_file("/etc/passwd").value_or("");
	auto group = read_file("/etc/group").value_or("");
	write_file(db.file("passwd"),
	    passwd + "kivren-noshell:x:4321:4321:test user:/kivren-home:\n");
	write_file(db.file("group"),
	    group +
	        "kivren-main:x:4321:\nkivren-extra:x:4322:nobody,kivren-noshell\n");
	ASSERT_EQ(chmod(db.path().c_str(), 0755), 0);

	RunOptions opts = foreign_env();
	std::string pw_copy = db.file("passwd"), gr_copy = db.file("group");
	opts.in_child = [&] {
		return unshare(CLONE_NEWNS) == 0 &&
		    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
		    0 &&
		    mount(pw_copy.c_str(), "/etc/passwd", nullptr, MS_BIND,
		        nullptr) == 0 &&
		    mount(gr_copy.c_str(), "/etc/group", nullptr, MS_BIND,
		        nullptr) == 0;
	};
	RunResult run =
	    run_kivren({"-u", "kivren-noshell", probe(), report(), "forever"},
	        opts);
	ASSERT_TRUE(run.finished);
	if (run.status.code() == 126)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_TRUE(started(run));
	auto r = wait_probe_report(report());
	ASSERT_TRUE(r) << run.err();
	EXPECT_EQ((*r)["env.SHELL"], "/bin/sh");
	EXPECT_EQ((*r)["env.USER"], "kivren-noshell");
	EXPECT_EQ((*r)["env.HOME"], "/kivren-home");
	// Exactly the user's groups: its own and the one that lists it.
	expect_identity(*r, 4321, 4321, "4321,4322");
}

// ---- pidfile written before the switch ---------------------------------------

TEST_F(UserTest, ChildPidfileOnlyRootMayWriteStillGetsTheChildsPid)
{
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		GTEST_SKIP() << "no user nobody on this host";
	uid_t uid = pw->pw_uid;
	TempDir private_dir; // 0700, root's
	std::string pidfile = private_dir.file("child.pid");

	RunResult run = run_kivren(
	    {"-u", "nobody", "-p", pidfile, probe(), report(), "forever"});
	ASSERT_TRUE(started(run));
	auto r = wait_probe_report(report());
	ASSERT_TRUE(r) << run.err();
	EXPECT_EQ((*r)["uid"], std::to_string(uid));
	EXPECT_EQ(wait_for_pid_file(pidfile, 10), std::stoi((*r)["pid"]));
}

// ---- an invoker without the privilege to switch -----------------------------

struct UnprivilegedCase {
	const char *name;
	std::vector<std::string> options; // "@" names a file of the directory
};

using kivren_test::PrintTo;

const UnprivilegedCase unprivileged_cases[] = {
    {"Direct", {}},
    {"Supervised", {"-P", "@sup.pid", "-o", "@out.log"}},
    // No restart has more privilege than the invoker.
    {"Restart", {"-r", "-P", "@sup.pid", "-o", "@out.log"}},
    {"RestartDelay", {"-R", "5", "-P", "@sup.pid", "-o", "@out.log"}},
};

class UnprivilegedInvoker : public ::testing::TestWithParam<UnprivilegedCase> {
};

// Setting the groups needs privilege even for the invoker's own user: the
// start could only fail after the detach, so it is refused before.  Run as
// root, the invoker is nobody (its own copy of kivren, reachable wherever
// the build tree is); run as anyone else, the invoker is the test itself.
TEST_P(UnprivilegedInvoker, IsRefusedBeforeTheDetach)
{
	SharedDir dir;
	RunOptions opts;
	opts.cwd = dir.path();
	std::vector<std::string> args;
	std::string user;
	if (geteuid() == 0) {
		struct passwd *pw = getpwnam("nobody");
		if (pw == nullptr)
			GTEST_SKIP() << "no user nobody on this host";
		auto [where, found] = run_capturing("command -v setpriv");
		if (found != 0 || split_lines(where).empty())
			GTEST_SKIP() << "setpriv is not installed";
		opts.program = split_lines(where)[0];
		user = pw->pw_name;
		const std::string kivren =
		    dir.add_program(kivren_path(), "kivren");
		args = {"--reuid=" + std::to_string(pw->pw_uid),
		    "--regid=" + std::to_string(pw->pw_gid), "--clear-groups",
		    kivren};
		// The premise: nobody reaches its copy and may run it.
		auto [why, status] = run_capturing("cd / && " + opts.program +
		    " " + args[0] + " " + args[1] + " " + args[2] + " " +
		    kivren + " -h 2>&1");
		if (status != 0)
			GTEST_SKIP()
			    << "kivren cannot be run as nobody here: " << why;
	} else {
		struct passwd *pw = getpwuid(geteuid());
		if (pw == nullptr)
			GTEST_SKIP() << "this user has no name on this host";
		user = pw->pw_name;
	}
	for (const std::string &o : GetParam().options)
		args.push_back(o.starts_with("@") ? dir.file(o.substr(1)) : o);
	args.insert(args.end(), {"-u", user, dir.probe(), dir.file("report")});

	RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(refused(run, 1)) << run.err();
	EXPECT_EQ(run.err(), "kivren: failed to set user environment\n");
	EXPECT_FALSE(file_exists(dir.file("sup.pid")));
	EXPECT_FALSE(file_exists(dir.file("out.log")));
	EXPECT_FALSE(file_exists(dir.file("report")));
}

INSTANTIATE_TEST_SUITE_P(User, UnprivilegedInvoker,
    ::testing::ValuesIn(unprivileged_cases), row_name);

} // namespace
