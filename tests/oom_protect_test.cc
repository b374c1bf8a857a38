// Protection from the out-of-memory killer: taken by the supervisor, shed by
// the child before it runs the command.  Every case runs in a forked child so
// that the test process keeps its own value.

#include <gtest/gtest.h>

#include <fstream>
#include <linux/capability.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "compat/oom_protect.h"

#include "harness.h"

using kivren_test::in_child;
using kivren_test::proc_status_field;
using kivren_test::read_file;
using kivren_test::root_missing;

namespace {

int
read_adj()
{
	auto text = read_file("/proc/self/oom_score_adj");
	return text ? std::stoi(*text) : -9999;
}

bool
write_adj(int v)
{
	std::ofstream out("/proc/self/oom_score_adj");
	out << v << "\n";
	out.flush();
	return out.good();
}

// Lowering below what the process had needs CAP_SYS_RESOURCE, which root
// in a container may lack.
bool
has_sys_resource()
{
	auto caps = proc_status_field(getpid(), "CapEff");
	return caps &&
	    ((std::stoull(*caps, nullptr, 16) >> CAP_SYS_RESOURCE) & 1);
}

std::string
expect_adj(const char *when, int want)
{
	int got = read_adj();
	if (got == want)
		return "";
	return std::string(" ") + when + ": " + std::to_string(got) +
	    " instead of " + std::to_string(want);
}

TEST(OomProtect, ProtectsAndPutsTheFirstValueBack)
{
	if (!has_sys_resource())
		GTEST_SKIP() << "lowering oom_score_adj needs CAP_SYS_RESOURCE";
	std::string report = in_child([]() -> std::string {
		// Raising is always allowed: start from a value of our own.
		if (!write_adj(123))
			return "cannot set a start value";
		std::string bad;
		if (madvise_protect() != 0)
			bad += " first protect failed";
		bad += expect_adj("after protect", -1000);
		if (madvise_protect() != 0)
			bad += " second protect failed";
		bad += expect_adj("after second protect", -1000);

		// The child of the supervisor sheds the protection; the
		// supervisor keeps it.
		std::string child = in_child([]() -> std::string {
			madvise_unprotect();
			return expect_adj("in child after unprotect", 123);
		});
		bad += child;
		bad += expect_adj("in parent after child", -1000);

		madvise_unprotect();
		bad += expect_adj("after unprotect", 123);
		madvise_unprotect();
		bad += expect_adj("after second unprotect", 123);
		return bad;
	});
	EXPECT_EQ(report, "");
}

TEST(OomProtect, UnprotectWithoutProtectChangesNothing)
{
	std::string report = in_child([]() -> std::string {
		int before = read_adj();
		if (before < -1000)
			return "cannot read oom_score_adj";
		if (before < 1000 && !write_adj(before + 1))
			return "cannot set a start value";
		int start = read_adj();
		madvise_unprotect();
		return expect_adj("after unprotect", start);
	});
	EXPECT_EQ(report, "");
}

TEST(OomProtect, WithoutPrivilegeFailsAndChangesNothing)
{
	bool privileged = has_sys_resource();
	if (std::string why = root_missing("shedding CAP_SYS_RESOURCE");
	    privileged && !why.empty())
		GTEST_SKIP() << why;
	std::string report = in_child([privileged]() -> std::string {
		if (!write_adj(200))
			return "cannot set a start value";
		if (privileged &&
		    (setresgid(65534, 65534, 65534) != 0 ||
		        setresuid(65534, 65534, 65534) != 0))
			return "cannot drop privileges";
		std::string bad;
		if (madvise_protect() != -1)
			bad += " protect succeeded without privilege";
		bad += expect_adj("after protect", 200);
		madvise_unprotect();
		bad += expect_adj("after unprotect", 200);
		return bad;
	});
	EXPECT_EQ(report, "");
}

} // namespace
