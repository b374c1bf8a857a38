// Start-up before the detach: the output file and the pidfiles are opened
// and locked while the invoker still has its standard error, and their
// failures reach it with their own statuses.  Then: the locks stay with the
// detached process, and the files go when it ends.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

using namespace kivren_test;

namespace {

// Holds an exclusive flock on `path`, with `content` written in it, the way
// a running instance holds its pidfile.
class HeldLock {
public:
	HeldLock(const std::string &path, const std::string &content)
	{
		fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
		    0600);
		EXPECT_GE(fd_, 0) << strerror(errno);
		EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << strerror(errno);
		EXPECT_EQ(write(fd_, content.data(), content.size()),
		    static_cast<ssize_t>(content.size()));
	}
	~HeldLock() { close(fd_); }
	HeldLock(const HeldLock &) = delete;
	HeldLock &operator=(const HeldLock &) = delete;

private:
	int fd_ = -1;
};

// ---- the output file ------------------------------------------------------

struct OutputCase {
	const char *name;
	const char *path; // relative to the test's dir; "" is the dir itself
	int error;
};

using kivren_test::PrintTo;

const OutputCase output_cases[] = {
    {"IsADirectory", "", EISDIR},
    {"MissingDirectory", "missing/out", ENOENT},
    {"BelowAFile", "plain/out", ENOTDIR},
};

class OutputFileFailure : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFileFailure, ExitsSevenBeforeAnyPidfile)
{
	TempDir dir;
	write_file(dir.file("plain"), "");
	std::string path =
	    *GetParam().path ? dir.file(GetParam().path) : dir.path();
	RunResult run = run_kivren({"-o", path, "-p", dir.file("child.pid"),
	    "-P", dir.file("super.pid"), helper_path("probe"),
	    dir.file("report")});
	EXPECT_TRUE(refused(run, 7));
	EXPECT_EQ(run.err(),
	    "kivren: open: " + errno_text("", GetParam().error) + "\n");
	EXPECT_FALSE(file_exists(dir.file("child.pid")));
	EXPECT_FALSE(file_exists(dir.file("super.pid")));
	EXPECT_FALSE(file_exists(dir.file("report")));
}

INSTANTIATE_TEST_SUITE_P(Startup, OutputFileFailure,
    ::testing::ValuesIn(output_cases), row_name);

TEST(Startup, OutputFileIsCreatedPrivateAndAppended)
{
	TempDir dir;
	write_file(dir.file("old"), "earlier line\n");
	for (const char *name : {"new", "old"}) {
		RunResult run = run_kivren({"-o", dir.file(name),
		    helper_path("probe"), dir.file("report"), "forever"});
		ASSERT_TRUE(started(run));
		struct stat sb;
		ASSERT_EQ(stat(dir.file(name).c_str(), &sb), 0) << name;
		if (std::string(name) == "new") {
			EXPECT_EQ(sb.st_mode & 07777, 0600u);
		}
	}
	// Opening for appending left the earlier content alone.
	EXPECT_EQ(read_file(dir.file("old"))
	              .value_or("")
	              .rfind("earlier line\n", 0),
	    0u);
}

// ---- pidfiles that cannot be opened ----------------------------------------

struct PidfileCase {
	const char *name;
	bool supervisor;  // the bad path is -P's (else -p's)
	const char *path; // relative to the test's dir
	int error;
};

const PidfileCase pidfile_cases[] = {
    {"ChildMissingDirectory", false, "missing/child.pid", ENOENT},
    {"ChildIsADirectory", false, "subdir", EISDIR},
    {"ChildBelowAFile", false, "plain/child.pid", ENOTDIR},
    {"SupervisorMissingDirectory", true, "missing/super.pid", ENOENT},
    {"SupervisorIsADirectory", true, "subdir", EISDIR},
    {"SupervisorBelowAFile", true, "plain/super.pid", ENOTDIR},
    // The last component is never followed.
    {"ChildIsASymlink", false, "link.pid", ELOOP},
    {"SupervisorIsASymlink", true, "link.pid", ELOOP},
};

class PidfileFailure : public ::testing::TestWithParam<PidfileCase> {};

TEST_P(PidfileFailure, ExitsTwoAndLeavesNoPidfile)
{
	TempDir dir;
	const PidfileCase &c = GetParam();
	write_file(dir.file("plain"), "");
	ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
	ASSERT_EQ(symlink("target.pid", dir.file("link.pid").c_str()), 0);
	std::string bad = dir.file(c.path);
	std::string child = c.supervisor ? dir.file("child.pid") : bad;
	std::string super = c.supervisor ? bad : dir.file("super.pid");

	RunResult run = run_kivren({"-o", dir.file("out"), "-p", child, "-P",
	    super, helper_path("probe"), dir.file("report")});
	EXPECT_TRUE(refused(run, 2));
	EXPECT_EQ(run.err(),
	    std::string("kivren: ") + (c.supervisor ? "ppidfile" : "pidfile") +
	        " ``" + bad + "'': " + errno_text("", c.error) + "\n");
	// The child pidfile opened before a failing supervisor pidfile is
	// removed again; the output file opened before both stays.
	EXPECT_FALSE(file_exists(dir.file("child.pid")));
	EXPECT_FALSE(file_exists(dir.file("super.pid")));
	EXPECT_TRUE(file_exists(dir.file("out")));
	EXPECT_TRUE(file_exists(dir.file("subdir")));
	EXPECT_FALSE(file_exists(dir.file("target.pid")));
}

INSTANTIATE_TEST_SUITE_P(Startup, PidfileFailure,
    ::testing::ValuesIn(pidfile_cases), row_name);

// ---- pidfiles locked by someone else ---------------------------------------

struct LockedCase {
	const char *name;
	bool supervisor; // the locked file is -P's (else -p's)
	bool with_pid;   // the holder wrote a pid into it
};

const LockedCase locked_cases[] = {
    {"Child", false, true},
    {"Supervisor", true, true},
    {"ChildEmpty", false, false},
    {"SupervisorEmpty", true, false},
};

class LockedPidfile : public ::testing::TestWithParam<LockedCase> {};

TEST_P(LockedPidfile, ExitsThreeNamingTheHolder)
{
	TempDir dir;
	const LockedCase &c = GetParam();
	std::string locked = dir.file(c.supervisor ? "super.pid" : "child.pid");
	std::string content = c.with_pid ? std::to_string(getpid()) + "\n" : "";
	HeldLock lock(locked, content);

	RunResult run = run_kivren({"-o", dir.file("out"), "-p",
	    dir.file("child.pid"), "-P", dir.file("super.pid"),
	    helper_path("probe"), dir.file("report")});
	EXPECT_TRUE(refused(run, 3));
	if (c.with_pid) {
		EXPECT_EQ(run.err(),
		    "kivren: process already running, pid: " +
		        std::to_string(getpid()) + "\n");
	} else {
		EXPECT_TRUE(std::regex_match(run.err(),
		    std::regex(
		        "kivren: process already running, pid: -?[0-9]+\n")))
		    << run.err();
	}
	// The holder's file is neither emptied nor removed; a child pidfile
	// opened before a locked supervisor pidfile is removed.
	EXPECT_EQ(read_file(locked), content);
	if (c.supervisor) {
		EXPECT_FALSE(file_exists(dir.file("child.pid")));
	}
	EXPECT_TRUE(file_exists(dir.file("out")));
}

INSTANTIATE_TEST_SUITE_P(Startup, LockedPidfile,
    ::testing::ValuesIn(locked_cases), row_name);

// ---- a running instance ----------------------------------------------------

// A supervisor with both pidfiles and a child that runs until killed.
struct Instance {
	RunResult run;
	pid_t child = -1;
};

Instance
start_instance(const TempDir &dir)
{
	Instance i{run_kivren({"-P", dir.file("super.pid"), "-p",
	               dir.file("child.pid"), "-r", helper_path("probe"),
	               dir.file("report"), "forever"}),
	    -1};
	EXPECT_TRUE(started(i.run));
	auto report = wait_probe_report(dir.file("report"));
	EXPECT_TRUE(report) << i.run.err();
	if (report)
		i.child = std::stoi((*report)["pid"]);
	EXPECT_EQ(wait_for_pid_file(dir.file("super.pid"), 10),
	    i.run.detached.pid());
	EXPECT_EQ(wait_for_pid_file(dir.file("child.pid"), 10), i.child);
	return i;
}

TEST(RunningInstance, SecondStartIsRefusedWithTheHoldersPid)
{
	TempDir dir;
	Instance first = start_instance(dir);
	ASSERT_GT(first.child, 0);
	auto super_before = read_file(dir.file("super.pid"));
	auto child_before = read_file(dir.file("child.pid"));

	struct Attempt {
		std::vector<std::string> pidfiles;
		pid_t holder;
	} attempts[] = {
	    // A child pidfile names the instance's current child.
	    {{"-p", dir.file("child.pid")}, first.child},
	    {{"-P", dir.file("super.pid")}, first.run.detached.pid()},
	    {{"-p", dir.file("other.pid"), "-P", dir.file("super.pid")},
	        first.run.detached.pid()},
	};
	for (const auto &a : attempts) {
		auto args = a.pidfiles;
		args.insert(args.end(),
		    {helper_path("probe"), dir.file("second"), "forever"});
		RunResult second = run_kivren(args);
		EXPECT_TRUE(refused(second, 3));
		EXPECT_EQ(second.err(),
		    "kivren: process already running, pid: " +
		        std::to_string(a.holder) + "\n");
	}
	EXPECT_FALSE(file_exists(dir.file("other.pid")));
	EXPECT_FALSE(file_exists(dir.file("second")));
	EXPECT_EQ(read_file(dir.file("super.pid")), super_before);
	EXPECT_EQ(read_file(dir.file("child.pid")), child_before);
	EXPECT_TRUE(first.run.detached.running());
}

// ---- the end of a supervisor ----------------------------------------------

struct EndCase {
	const char *name;
	bool sigterm; // stopped by SIGTERM (else its child just exits)
};

const EndCase end_cases[] = {
    {"ChildExits", false},
    {"Sigterm", true},
};

class RelativePidfiles : public ::testing::TestWithParam<EndCase> {};

// Relative paths are taken from the starting directory even with -c, and
// the files removed there when the supervisor ends, with status 1.
TEST_P(RelativePidfiles, AreRemovedFromTheStartingDirectory)
{
	TempDir dir;
	// Unique names: a faulty program would put them in "/".
	std::string tag = "kivren-test-" + std::to_string(getpid());
	std::string child = tag + ".child.pid", super = tag + ".super.pid";
	RunOptions opts;
	opts.cwd = dir.path();
	RunResult run = run_kivren({"-c", "-p", child, "-P", super,
	                               helper_path("probe"), dir.file("report"),
	                               GetParam().sigterm ? "forever" : "0"},
	    opts);
	ASSERT_TRUE(started(run));
	EXPECT_FALSE(file_exists("/" + child));
	EXPECT_FALSE(file_exists("/" + super));

	auto report = wait_probe_report(dir.file("report"));
	ASSERT_TRUE(report) << run.err();
	EXPECT_EQ((*report)["cwd"], "/");
	if (GetParam().sigterm) {
		EXPECT_EQ(wait_for_pid_file(dir.file(super), 10),
		    run.detached.pid());
		EXPECT_EQ(wait_for_pid_file(dir.file(child), 10),
		    std::stoi((*report)["pid"]));
		run.detached.signal(SIGTERM);
	}
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(dir.file(child)));
	EXPECT_FALSE(file_exists(dir.file(super)));
	EXPECT_FALSE(file_exists("/" + child));
	EXPECT_FALSE(file_exists("/" + super));
	EXPECT_TRUE(wait_process_ended(std::stoi((*report)["pid"]), 10));
}

INSTANTIATE_TEST_SUITE_P(Startup, RelativePidfiles,
    ::testing::ValuesIn(end_cases), row_name);

TEST(Startup, SecondChildPidfileOptionWins)
{
	TempDir dir;
	RunResult run = run_kivren(
	    {"-p", dir.file("first.pid"), "-p", dir.file("second.pid"),
	        helper_path("probe"), dir.file("report"), "forever"});
	ASSERT_TRUE(started(run));
	// Opened before the detach, so there once the invoker is gone.
	EXPECT_TRUE(file_exists(dir.file("second.pid")));
	EXPECT_FALSE(file_exists(dir.file("first.pid")));
}

} // namespace
