// Under -u the command keeps nothing of the root that started it: not the
// supervisor's protection from the OOM killer (shed while the child may
// still write its own oom_score_adj), and not the invoker's session keyring
// (a login starts a new one).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

using kivren_test::PrintTo;

bool
write_text(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0 &&
	    write(fd, text.data(), text.size()) ==
	        static_cast<ssize_t>(text.size());
	if (fd >= 0)
		close(fd);
	return ok;
}

// Why a command run as another user under strace cannot be had here, or "".
std::string
cannot_trace_as_user()
{
	if (std::string why = root_missing("running a command as another user");
	    !why.empty())
		return why;
	return have_strace() ? "" : "strace is not installed";
}

// The supervisor's write of -1000 is made to succeed by strace, as it does
// for a root with CAP_SYS_RESOURCE; its real value is lowered from outside
// as far as this host allows.  The child must put back the value kivren
// was started with before it becomes the user: afterwards its
// /proc/self/oom_score_adj is root's and the write would fail.
TEST(UserSwitch, CommandDoesNotKeepTheOomProtection)
{
	if (std::string why = cannot_trace_as_user(); !why.empty())
		GTEST_SKIP() << why;
	SharedDir dir;
	const std::string cpid = dir.file("child.pid"),
	                  trace = dir.file("trace");

	RunOptions opts;
	opts.in_child = [] {
		return write_text("/proc/self/oom_score_adj", "500");
	};
	opts.set_env = {leak_check_off()};
	// The probe reports to its standard output, which the supervisor
	// relays to its own.
	RunResult run = run_kivren({"-r", "-p", cpid, "-u", "nobody",
	                               dir.probe(), "-", "forever"},
	    opts);
	ASSERT_TRUE(started(run)) << run.err();
	const pid_t sup = run.detached.pid();
	auto reports = [&] { return parse_probe_reports(run.out()); };
	ASSERT_TRUE(wait_until([&] { return reports().size() == 1; }, 10))
	    << run.err();
	ASSERT_EQ(reports()[0]["oom_score_adj"], "500");

	// The next cycle's protection "succeeds"; the supervisor really is at
	// 200 when it forks.
	StraceAttach tracer(sup,
	    {"-e", "trace=write", "-e", "inject=write:retval=6:when=1"}, trace);
	ASSERT_TRUE(tracer.attached()) << "strace did not attach";
	const std::string sup_adj =
	    "/proc/" + std::to_string(sup) + "/oom_score_adj";
	ASSERT_TRUE(write_text(sup_adj, "200"));
	pid_t first = wait_for_pid_file(cpid, 10);
	ASSERT_GT(first, 0);
	kill(first, SIGKILL);

	ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }, 15))
	    << run.err();
	ASSERT_TRUE(wait_for_file(trace, 10, [](const std::string &t) {
		auto at = t.find("\"-1000\\n\", 6)");
		return at != std::string::npos &&
		    t.find("= 6 (INJECTED)", at) != std::string::npos;
	})) << read_file(trace).value_or("(no trace)");
	EXPECT_EQ(read_file(sup_adj).value_or(""), "200\n")
	    << "the supervisor keeps its own value";
	auto second = reports()[1];
	EXPECT_EQ(second["uid"], std::to_string(65534));
	EXPECT_EQ(second["oom_score_adj"], "500")
	    << "the command kept the supervisor's value";

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

long
keyctl(int op, unsigned long a = 0, unsigned long b = 0)
{
	return syscall(SYS_keyctl, op, a, b, 0, 0);
}

struct KeyringCase {
	const char *name;
	std::vector<std::string> options;
};

class SessionKeyring : public ::testing::TestWithParam<KeyringCase> {};

// A key in the session keyring of the root that starts kivren is out of
// the reach of a command run as another user: by its id and by a search of
// the command's own session keyring.
TEST_P(SessionKeyring, OfTheInvokerIsOutOfTheUsersReach)
{
	if (std::string why = root_missing("running a command as another user");
	    !why.empty())
		GTEST_SKIP() << why;
	if (!have_tool("keyctl"))
		GTEST_SKIP()
		    << "keyctl is not installed (apt-get install keyutils)";
	// A session keyring of this test process's own, inherited by what it
	// starts.
	if (keyctl(KEYCTL_JOIN_SESSION_KEYRING) == -1)
		GTEST_SKIP() << "no session keyring here: " << strerror(errno);
	const std::string secret = "kivren-secret-" + std::to_string(getpid());
	long key = syscall(SYS_add_key, "user", "kivren-test-key",
	    secret.data(), secret.size(), KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(key, 0) << strerror(errno);
	// Readable from a process that shares the keyring: the premise.
	auto [mine, mine_status] =
	    run_capturing("keyctl print " + std::to_string(key));
	ASSERT_EQ(mine, secret + "\n");

	TempDir dir;
	std::vector<std::string> args = GetParam().options;
	if (args.size() == 1)
		args.push_back(dir.file("sup.pid"));
	const std::string script = "keyctl print " + std::to_string(key) +
	    "; keyctl search @s user kivren-test-key; echo done";
	args.insert(args.end(), {"-u", "nobody", "/bin/sh", "-c", script});
	RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run)) << run.err();
	ASSERT_TRUE(wait_until(
	    [&] { return run.out().find("done\n") != std::string::npos; }, 10))
	    << run.out() << run.err();
	EXPECT_EQ(run.out().find(secret), std::string::npos) << run.out();
	EXPECT_EQ(run.out().find(std::to_string(key)), std::string::npos)
	    << run.out();
}

INSTANTIATE_TEST_SUITE_P(UserSwitch, SessionKeyring,
    ::testing::Values(KeyringCase{"Direct", {}},
        KeyringCase{"Supervised", {"-P"}}),
    row_name);

// What the kernel says to the keyring calls, made up by strace: without
// keyrings, or with keyctl refused to the process and all it runs, there is
// nothing to leave behind and the command runs; a refused join alone leaves
// the caller's keyring within reach, so the command must not run.
struct KeyctlCase {
	const char *name;
	const char *inject;
	bool runs;
};

class KeyctlAnswer : public ::testing::TestWithParam<KeyctlCase> {};

TEST_P(KeyctlAnswer, DecidesWhetherTheCommandRuns)
{
	const KeyctlCase &c = GetParam();
	if (std::string why = cannot_trace_as_user(); !why.empty())
		GTEST_SKIP() << why;
	SharedDir dir;
	const std::string report = dir.file("report");
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=keyctl", "-e",
	        std::string("inject=keyctl:") + c.inject},
	    {"-u", "nobody", dir.probe(), report});
	ASSERT_TRUE(started(run)) << run.err();
	auto end = end_of(run.detached, 10);
	if (c.runs) {
		EXPECT_EQ(end, "exit 0") << run.err();
		auto r = wait_probe_report(report);
		ASSERT_TRUE(r) << run.err();
		EXPECT_EQ((*r)["uid"], "65534");
	} else {
		EXPECT_EQ(end, "exit 1");
		EXPECT_EQ(run.err(),
		    "kivren: failed to set user environment\n");
		EXPECT_FALSE(file_exists(report));
	}
	EXPECT_TRUE(wait_for_file_contains(dir.file("trace"),
	    "KEYCTL_JOIN_SESSION_KEYRING", 10))
	    << read_file(dir.file("trace")).value_or("(no trace)");
}

INSTANTIATE_TEST_SUITE_P(UserSwitch, KeyctlAnswer,
    ::testing::Values(KeyctlCase{"NoKeyrings", "error=ENOSYS", true},
        KeyctlCase{"KeyctlRefused", "error=EPERM", true},
        KeyctlCase{"JoinRefused", "error=EPERM:when=1", false},
        KeyctlCase{"JoinOutOfQuota", "error=EDQUOT:when=1", false}),
    row_name);

} // namespace
