// Direct mode: without supervision options the detached process turns into
// the command.  What the command then is and what it inherits.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

using namespace kivren_test;

namespace {

std::string
real_path(const std::string &path)
{
	char buf[PATH_MAX];
	return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Starts kivren with `options` and the probe (sleeping forever); returns
// the run and the probe's report.
struct Started {
	RunResult run;
	ProbeReport report;
};

Started
start_probe(const TempDir &dir, std::vector<std::string> options,
    const RunOptions &run_options = {})
{
	options.insert(options.end(),
	    {helper_path("probe"), dir.file("report"), "forever"});
	Started s{run_kivren(options, run_options), {}};
	EXPECT_TRUE(started(s.run));
	auto report = wait_probe_report(dir.file("report"));
	EXPECT_TRUE(report)
	    << "no report from the command; stderr: " << s.run.err();
	if (report)
		s.report = *report;
	return s;
}

TEST(Direct, DetachedProcessBecomesTheCommand)
{
	TempDir dir;
	auto s = start_probe(dir, {});
	ASSERT_TRUE(s.run.detached.valid());
	pid_t pid = s.run.detached.pid();

	// The invoker returned while the command still runs: it did not wait.
	EXPECT_TRUE(s.run.detached.running());
	EXPECT_EQ(s.report["pid"], std::to_string(pid));
	EXPECT_NE(pid, s.run.invoker_pid);
	// The command may report before the invoker is gone: its parent is
	// the invoker then, and this process once the invoker has exited.
	const std::string ppid = s.report["ppid"];
	EXPECT_TRUE(ppid == std::to_string(getpid()) ||
	    ppid == std::to_string(s.run.invoker_pid))
	    << "parent " << ppid;
	EXPECT_EQ(proc_ppid(pid), getpid());
	// A new session, led by the command itself.
	EXPECT_EQ(s.report["sid"], std::to_string(pid));
	EXPECT_EQ(s.report["pgid"], std::to_string(pid));
	EXPECT_NE(getsid(0), pid);

	// Nothing of kivren is left in the process.
	EXPECT_EQ(proc_link(pid, "exe"), real_path(helper_path("probe")));
	EXPECT_EQ(proc_cmdline(pid),
	    (std::vector<std::string>{helper_path("probe"), dir.file("report"),
	        "forever"}));
	EXPECT_EQ(detached_children(), std::vector<pid_t>{pid});

	// It is the command that ends, with the command's own status.
	s.run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(s.run.detached, 10), "signal 15 (Terminated)")
	    << "the command did not end on SIGTERM";
}

TEST(Direct, CommandExitStatusIsItsOwn)
{
	TempDir dir;
	RunResult run =
	    run_kivren({helper_path("probe"), dir.file("report"), "0", "42"});
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 42");
}

TEST(Direct, CommandIsSearchedAlongPath)
{
	TempDir dir;
	RunOptions opts;
	opts.set_env = {"PATH=/nonexistent:" + std::string(KIVREN_HELPERS)};
	RunResult run =
	    run_kivren({"probe", dir.file("report"), "0", "7"}, opts);
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 7") << run.err();
}

// ---- working directory ----------------------------------------------------

struct CwdCase {
	const char *name;
	std::vector<std::string> options;
	bool root; // the command runs in "/" rather than the starting directory
};

using kivren_test::PrintTo;

const CwdCase cwd_cases[] = {
    {"Kept", {}, false},
    {"ChangedWithC", {"-c"}, true},
    {"ChangedWithLongOption", {"--change-dir"}, true},
    {"KeptWithF", {"-f"}, false},
};

class WorkingDirectory : public ::testing::TestWithParam<CwdCase> {};

TEST_P(WorkingDirectory, FollowsChangeDir)
{
	TempDir dir, start;
	RunOptions opts;
	opts.cwd = start.path();
	auto s = start_probe(dir, GetParam().options, opts);
	EXPECT_EQ(s.report["cwd"],
	    GetParam().root ? "/" : real_path(start.path()));
}

INSTANTIATE_TEST_SUITE_P(Direct, WorkingDirectory,
    ::testing::ValuesIn(cwd_cases), row_name);

// ---- standard descriptors -------------------------------------------------

struct StdFdsCase {
	const char *name;
	std::vector<std::string> options;
	bool devnull;
};

const StdFdsCase std_fds_cases[] = {
    {"Kept", {}, false},
    {"DevNullWithF", {"-f"}, true},
    {"DevNullWithLongOption", {"--close-fds"}, true},
    {"KeptWithC", {"-c"}, false},
};

class StandardDescriptors : public ::testing::TestWithParam<StdFdsCase> {};

TEST_P(StandardDescriptors, FollowCloseFds)
{
	TempDir dir;
	RunOptions opts;
	opts.stdin_data = "input\n";
	auto s = start_probe(dir, GetParam().options, opts);
	if (GetParam().devnull) {
		for (const char *fd : {"fd.0", "fd.1", "fd.2"})
			EXPECT_EQ(s.report[fd], "/dev/null") << fd;
	} else {
		EXPECT_EQ(s.report["fd.0"], s.run.capture_dir->file("stdin"));
		EXPECT_EQ(s.report["fd.1"], s.run.stdout_path);
		EXPECT_EQ(s.report["fd.2"], s.run.stderr_path);
	}
}

INSTANTIATE_TEST_SUITE_P(Direct, StandardDescriptors,
    ::testing::ValuesIn(std_fds_cases), row_name);

// ---- options that leave the mode direct ------------------------------------

struct StaysDirectCase {
	const char *name;
	std::vector<std::string> options;
};

const StaysDirectCase stays_direct_cases[] = {
    {"Title", {"-t", "some title"}},
    {"Sighup", {"-H"}},
    {"Mask", {"-m", "1"}},
    {"MaskZero", {"-m", "0"}},
    {"ChangeDir", {"-c"}},
    {"CloseFds", {"-f"}},
    {"UserRoot", {"-u", "root"}},
    {"AllTogether", {"-t", "x", "-H", "-m", "2", "-c", "-f"}},
};

class StaysDirect : public ::testing::TestWithParam<StaysDirectCase> {};

TEST_P(StaysDirect, NoSupervisorIsLeft)
{
	if (std::string why = root_missing("switching to root");
	    !why.empty() && GetParam().options[0] == "-u")
		GTEST_SKIP() << why;
	TempDir dir;
	auto s = start_probe(dir, GetParam().options);
	ASSERT_TRUE(s.run.detached.valid());
	// The command is the detached process itself, and our child: no
	// supervisor stands between.
	EXPECT_EQ(s.report["pid"], std::to_string(s.run.detached.pid()));
	// Its parent is the invoker while that is still on its way out, then
	// this process.
	const std::string ppid = s.report["ppid"];
	EXPECT_TRUE(ppid == std::to_string(getpid()) ||
	    ppid == std::to_string(s.run.invoker_pid))
	    << "parent " << ppid;
	EXPECT_EQ(proc_link(s.run.detached.pid(), "exe"),
	    real_path(helper_path("probe")));
	// No syslog, no pipe: the standard descriptors are what they were.
	EXPECT_EQ(s.report["fds"], "0,1,2");
}

INSTANTIATE_TEST_SUITE_P(Direct, StaysDirect,
    ::testing::ValuesIn(stays_direct_cases), row_name);

// Each of these needs a supervisor: the command runs as its child.
const StaysDirectCase goes_supervised_cases[] = {
    {"ChildPidfile", {"-p", "@child.pid"}},
    {"SupervisorPidfile", {"-P", "@super.pid"}},
    {"OutputFile", {"-o", "@out"}},
    {"Syslog", {"-S"}},
    {"Tag", {"-T", "tag"}},
    {"Priority", {"-s", "info"}},
    {"Facility", {"-l", "user"}},
    {"Restart", {"-r"}},
    {"RestartDelay", {"-R", "2"}},
};

class GoesSupervised : public ::testing::TestWithParam<StaysDirectCase> {};

TEST_P(GoesSupervised, CommandIsAChildOfTheDetachedProcess)
{
	TempDir dir;
	std::vector<std::string> options;
	for (auto a : GetParam().options)
		options.push_back(a[0] == '@' ? dir.file(a.substr(1)) : a);
	auto s = start_probe(dir, options);
	ASSERT_TRUE(s.run.detached.valid());
	pid_t supervisor = s.run.detached.pid();
	EXPECT_EQ(s.report["ppid"], std::to_string(supervisor));
	EXPECT_NE(s.report["pid"], std::to_string(supervisor));
	// The child stays in the supervisor's new session.
	EXPECT_EQ(s.report["sid"], std::to_string(supervisor));
	EXPECT_EQ(proc_link(supervisor, "exe"), real_path(kivren_path()));
}

INSTANTIATE_TEST_SUITE_P(Direct, GoesSupervised,
    ::testing::ValuesIn(goes_supervised_cases), row_name);

// ---- signals ----------------------------------------------------------------

// Whatever kivren does with signals itself (ignoring SIGHUP and SIGTERM,
// blocking signals for its event queue), the command starts with SIGHUP and
// SIGTERM at their default actions and otherwise with the signal state, and
// the OOM score, that kivren was started with.
class StartingState : public ::testing::TestWithParam<StaysDirectCase> {};

TEST_P(StartingState, ReachesTheCommand)
{
	TempDir dir;
	RunOptions opts;
	opts.ignored_signals = {SIGHUP, SIGTERM, SIGINT, SIGCHLD};
	opts.blocked_signals = {SIGUSR1, SIGCHLD};
	auto s = start_probe(dir, GetParam().options, opts);
	EXPECT_EQ(s.report["sighup"], "default");
	EXPECT_EQ(s.report["sigterm"], "default");
	// SIGCHLD ignored stays ignored for the command, although a supervisor
	// needs its default action for itself.
	EXPECT_EQ(std::stoull(s.report["SigIgn"], nullptr, 16),
	    (1ull << (SIGINT - 1)) | (1ull << (SIGCHLD - 1)));
	EXPECT_EQ(std::stoull(s.report["SigBlk"], nullptr, 16),
	    (1ull << (SIGUSR1 - 1)) | (1ull << (SIGCHLD - 1)));
	auto own_oom = read_file("/proc/self/oom_score_adj");
	ASSERT_TRUE(own_oom);
	EXPECT_EQ(s.report["oom_score_adj"],
	    std::to_string(std::stoi(*own_oom)));
}

const StaysDirectCase starting_state_cases[] = {
    {"Direct", {}},
    {"Supervised", {"-S"}},
    {"SupervisedWithRestart", {"-r", "-H"}},
};

INSTANTIATE_TEST_SUITE_P(Direct, StartingState,
    ::testing::ValuesIn(starting_state_cases), row_name);

// ---- descriptors reaching the command ---------------------------------------

struct FdsCase {
	const char *name;
	std::vector<std::string> options; // "@" starts a path in the test's dir
};

// With each of these, kivren opens something of its own (pidfile, syslog
// socket, output file, event queue, pipe); none of it may reach the command.
const FdsCase fds_cases[] = {
    {"Direct", {}},
    {"DirectCloseFds", {"-f"}},
    {"ChildPidfile", {"-p", "@child.pid"}},
    {"SupervisorPidfile", {"-P", "@super.pid"}},
    {"OutputFile", {"-o", "@out"}},
    {"Syslog", {"-S"}},
    {"Everything",
        {"-p", "@child.pid", "-P", "@super.pid", "-o", "@out", "-S", "-r"}},
};

class InheritedDescriptors : public ::testing::TestWithParam<FdsCase> {};

TEST_P(InheritedDescriptors, OnlyStandardOnesAndThosePassedIn)
{
	TempDir dir;
	std::string passed = dir.file("passed");
	int fd = open(passed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	std::vector<std::string> options;
	for (auto a : GetParam().options)
		options.push_back(a[0] == '@' ? dir.file(a.substr(1)) : a);
	RunOptions opts;
	opts.pass_fds = {{fd, 7}};
	auto s = start_probe(dir, options, opts);
	close(fd);
	EXPECT_EQ(s.report["fds"], "0,1,2,7");
	EXPECT_EQ(s.report["fd.7"], passed);
}

INSTANTIATE_TEST_SUITE_P(Direct, InheritedDescriptors,
    ::testing::ValuesIn(fds_cases), row_name);

} // namespace
