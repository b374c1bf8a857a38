// Taking on a user's identity: exactly the user's ids and groups, and no way
// back to root.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat/login_cap.h"

#include "harness.h"

using kivren_test::in_child;
using kivren_test::root_missing;

namespace {

// Checks that setusercontext() with LOGIN_SETALL gives a process just the ids and groups the user
// database lists, fails with EPERM when the caller lacks the privilege, and rejects a login class
// without changing the identity. Expected groups come from the database and actual ones from the
// kernel, compared as sets so that order and duplicates do not matter. The tests that change
// identity do so inside in_child() and bring their findings back as a string, where empty means
// success; they are skipped when root is missing.
std::set<gid_t>
current_groups()
{
	// A size of 0 asks only for the count; a failure gives -1, which max() turns into an empty
	// set.
	int n = getgroups(0, nullptr);
	std::vector<gid_t> g((size_t)std::max(n, 0));
	n = getgroups(n, g.data());
	g.resize((size_t)std::max(n, 0));
	return {g.begin(), g.end()};
}

std::set<gid_t>
database_groups(const struct passwd *pw)
{
	int n = 0;
	// With no room given, the call stores the needed count in n, which sizes the buffer for the
	// second call.
	getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &n);
	std::vector<gid_t> g((size_t)n);
	getgrouplist(pw->pw_name, pw->pw_gid, g.data(), &n);
	g.resize((size_t)n);
	std::set<gid_t> s(g.begin(), g.end());
	s.insert(pw->pw_gid);
	return s;
}

// What the process is now, compared with what `pw` should make it.
std::string
identity_report(const struct passwd *pw)
{
	std::string bad;
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	// The saved uid matters as much as the others: while it is 0, the process could take root
	// back.
	if (ru != pw->pw_uid || eu != pw->pw_uid || su != pw->pw_uid)
		bad += " uids " + std::to_string(ru) + "/" +
		    std::to_string(eu) + "/" + std::to_string(su);
	if (rg != pw->pw_gid || eg != pw->pw_gid || sg != pw->pw_gid)
		bad += " gids " + std::to_string(rg) + "/" +
		    std::to_string(eg) + "/" + std::to_string(sg);
	if (current_groups() != database_groups(pw))
		bad += " supplementary groups differ";
	return bad;
}

struct UserCase {
	const char *name;
	const char *user;
	// True for root itself, whose setuid(0) succeeds; that row shows that the check can also
	// detect success.
	bool can_regain_root;
};

using kivren_test::PrintTo;

class SetUserContextTest : public ::testing::TestWithParam<UserCase> {};

TEST_P(SetUserContextTest, IdentityIsExactlyTheUsers)
{
	if (std::string why = root_missing("changing identity"); !why.empty())
		GTEST_SKIP() << why;
	const UserCase &c = GetParam();
	struct passwd *pw = getpwnam(c.user);
	if (pw == nullptr)
		GTEST_SKIP() << "no user " << c.user;

	std::string report = in_child([&]() -> std::string {
		// Start from a group list the user does not have.
		gid_t extra[] = {4242, 4343};
		if (setgroups(2, extra) != 0)
			return "setgroups";
		if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0)
			return std::string("setusercontext: ") +
			    strerror(errno);
		std::string bad = identity_report(pw);
		// Each call tries another way back to root and the first success ends the attempts; -1
		// leaves the real uid as it is.
		bool regained = setuid(0) == 0 || seteuid(0) == 0 ||
		    setreuid((uid_t)-1, 0) == 0;
		if (regained != c.can_regain_root)
			bad += regained ? " regained root" : " lost root";
		return bad;
	});
	EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Users, SetUserContextTest,
    ::testing::Values(UserCase{"Nobody", "nobody", false},
        UserCase{"Root", "root", true}),
    kivren_test::row_name);

TEST(SetUserContext, FailsWithoutThePrivilegeAndKeepsTheIdentity)
{
	if (std::string why = root_missing("becoming nobody first");
	    !why.empty())
		GTEST_SKIP() << why;
	struct passwd *nobody = getpwnam("nobody");
	if (nobody == nullptr)
		GTEST_SKIP() << "no user nobody";
	// getpwnam() may reuse its static storage when root is looked up below, while
	// identity_report() still needs nobody's ids and name, so both are copied.
	struct passwd nb = *nobody;
	std::string name = nb.pw_name;
	nb.pw_name = name.data();

	std::string report = in_child([&]() -> std::string {
		if (setusercontext(nullptr, &nb, nb.pw_uid, LOGIN_SETALL) != 0)
			return "first setusercontext failed";
		struct passwd *root = getpwnam("root");
		if (root == nullptr)
			return "no root";
		// Cleared so that a value left by an earlier call cannot pass for EPERM.
		errno = 0;
		if (setusercontext(nullptr, root, 0, LOGIN_SETALL) != -1)
			return "second setusercontext succeeded";
		std::string bad;
		if (errno != EPERM)
			bad += std::string(" errno ") + strerror(errno);
		return bad + identity_report(&nb);
	});
	EXPECT_EQ(report, "");
}

TEST(SetUserContext, RefusesALoginClass)
{
	struct passwd *pw = getpwuid(geteuid());
	ASSERT_NE(pw, nullptr);
	std::set<gid_t> before = current_groups();
	uid_t uid = geteuid();
	gid_t gid = getegid();
	// Only its address is used, as a login class pointer that is not null.
	char fake_class = 0;

	errno = 0;
	EXPECT_EQ(setusercontext(reinterpret_cast<login_cap_t *>(&fake_class),
	              pw, pw->pw_uid, LOGIN_SETALL),
	    -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(geteuid(), uid);
	EXPECT_EQ(getegid(), gid);
	EXPECT_EQ(current_groups(), before);
}

} // namespace
