// The pidfile layer: the lock outlives its opener, dies with its holder, and
// the removal finds the opened file however the directory changed.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "compat/pidfile.h"

#include "files.h"
#include "tables.h"
#include "process.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace kivren_test;

namespace {

// Reads one pid a child sends through a pipe; -1 after the deadline.
pid_t
read_pid(int fd)
{
	pid_t pid = -1;
	fcntl(fd, F_SETFL, O_NONBLOCK);
	bool got = wait_until(
	    [&] { return read(fd, &pid, sizeof(pid)) == (ssize_t)sizeof(pid); },
	    10);
	return got ? pid : -1;
}

class PidfileTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = tmp.path();
		path = dir / "test.pid";
		// The grandchildren below are collected here, not by init.
		ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	}
	void TearDown() override
	{
		for (pid_t pid : started)
			kill_and_reap(pid);
	}

	// Starts a process that opens the pidfile, hands the handle to a
	// child of its own, and exits; the child writes its pid into the file
	// and reports it, then waits to be killed.  Returns the child's pid.
	pid_t start_detached_holder()
	{
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		pid_t opener = fork();
		if (opener == 0) {
			close(p[0]);
			pid_t other;
			struct pidfh *h =
			    pidfile_open(path.c_str(), 0600, &other);
			if (h == nullptr)
				_exit(2);
			pid_t holder = fork();
			if (holder == 0) {
				if (pidfile_write(h) != 0)
					_exit(3);
				pid_t me = getpid();
				(void)!write(p[1], &me, sizeof(me));
				for (;;)
					pause();
			}
			_exit(holder > 0 ? 0 : 4);
		}
		close(p[1]);
		auto status = wait_for_exit(opener, 10);
		EXPECT_TRUE(status && status->code() == 0)
		    << "opener: "
		    << (status ? status->describe() : "still running");
		pid_t holder = read_pid(p[0]);
		close(p[0]);
		if (holder > 0)
			started.push_back(holder);
		return holder;
	}

	TempDir tmp{"kivren-pidfile"};
	fs::path dir;
	fs::path path;
	std::vector<pid_t> started;
};

TEST_F(PidfileTest, OpenLocksAnEmptyFileThatWriteFillsWithThePid)
{
	pid_t other = 777;
	struct pidfh *h = pidfile_open(path.c_str(), 0600, &other);
	ASSERT_NE(h, nullptr) << strerror(errno);
	EXPECT_EQ(other, 777) << "success must leave *other alone";
	EXPECT_GE(pidfile_fileno(h), 0);

	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);

	// flock locks belong to the open file description: a second open in
	// this very process conflicts.  The file is still empty: -1.
	errno = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(other, -1);

	ASSERT_EQ(pidfile_write(h), 0);
	EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
	ASSERT_EQ(pidfile_write(h), 0) << "a second write replaces the text";
	EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");

	other = 777;
	errno = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(other, getpid());

	EXPECT_EQ(pidfile_remove(h), 0);
	EXPECT_FALSE(fs::exists(path));
}

TEST_F(PidfileTest, NullHandleDoesNothing)
{
	EXPECT_EQ(pidfile_write(nullptr), 0);
	EXPECT_EQ(pidfile_remove(nullptr), 0);
	EXPECT_EQ(pidfile_fileno(nullptr), -1);
}

TEST_F(PidfileTest, StaleContentOfADeadOwnerIsDiscarded)
{
	write_file(path, "999999\n");
	pid_t other = 777;
	struct pidfh *h = pidfile_open(path.c_str(), 0600, &other);
	ASSERT_NE(h, nullptr) << strerror(errno);
	EXPECT_EQ(read_file(path), "");
	EXPECT_EQ(other, 777);
	pidfile_remove(h);
}

TEST_F(PidfileTest, LockOutlivesTheOpenerAndHolderWritesItsOwnPid)
{
	pid_t holder = start_detached_holder();
	ASSERT_GT(holder, 0);

	pid_t other = 777;
	errno = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(other, holder);
	EXPECT_EQ(read_file(path), std::to_string(holder) + "\n")
	    << "a failed open must not touch the holder's file";
}

TEST_F(PidfileTest, LockIsReleasedWhenTheHolderIsKilled)
{
	pid_t holder = start_detached_holder();
	ASSERT_GT(holder, 0);

	ASSERT_EQ(kill(holder, SIGKILL), 0);
	auto status = wait_for_exit(holder, 10);
	ASSERT_TRUE(status && status->signaled())
	    << (status ? status->describe() : "still running");
	started.clear();

	pid_t other = 777;
	struct pidfh *h = pidfile_open(path.c_str(), 0600, &other);
	ASSERT_NE(h, nullptr) << strerror(errno);
	EXPECT_EQ(other, 777);
	EXPECT_EQ(read_file(path), "") << "the dead holder's pid is discarded";
	pidfile_remove(h);
}

// Relative and absolute paths; the removal runs after a move to "/".
struct PathCase {
	const char *name;
	const char *subdir;  // created under the temporary directory
	const char *relpath; // path given, relative to the temporary directory
	bool absolute;       // pass it as an absolute path instead
};

using kivren_test::PrintTo;

class PidfileRemoveTest : public PidfileTest,
                          public ::testing::WithParamInterface<PathCase> {};

TEST_P(PidfileRemoveTest, RemoveFindsTheFileAfterChdir)
{
	const PathCase &c = GetParam();
	if (c.subdir[0] != '\0')
		fs::create_directories(dir / c.subdir);
	fs::path target = dir / c.relpath;

	fs::path saved = fs::current_path();
	ASSERT_EQ(chdir(dir.c_str()), 0);
	std::string given = c.absolute ? target.string() : c.relpath;
	pid_t other;
	struct pidfh *h = pidfile_open(given.c_str(), 0600, &other);
	int open_errno = errno;
	ASSERT_EQ(chdir("/"), 0);
	ASSERT_NE(h, nullptr) << strerror(open_errno);
	EXPECT_TRUE(fs::exists(target));

	// A file of the same name in the new working directory is no
	// business of the handle's.
	fs::path decoy = fs::path("/") / target.filename();
	bool decoy_existed = fs::exists(decoy);

	EXPECT_EQ(pidfile_remove(h), 0) << strerror(errno);
	EXPECT_FALSE(fs::exists(target));
	EXPECT_EQ(fs::exists(decoy), decoy_existed);
	ASSERT_EQ(chdir(saved.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, PidfileRemoveTest,
    ::testing::Values(PathCase{"BareName", "", "bare.pid", false},
        PathCase{"InSubdirectory", "run", "run/sub.pid", false},
        PathCase{"DotSlash", "", "./dot.pid", false},
        PathCase{"DoubledSlash", "run", "run//two.pid", false},
        PathCase{"Absolute", "run", "run/abs.pid", true}),
    row_name);

// The name handed to the removal no longer refers to the locked file.
struct ReplaceCase {
	const char *name;
	void (*replace)(const fs::path &path);
};

class PidfileReplacedTest : public PidfileTest,
                            public ::testing::WithParamInterface<ReplaceCase> {
};

TEST_P(PidfileReplacedTest, RemoveLeavesAFileThatTookTheName)
{
	pid_t other;
	struct pidfh *h = pidfile_open(path.c_str(), 0600, &other);
	ASSERT_NE(h, nullptr) << strerror(errno);
	ASSERT_EQ(pidfile_write(h), 0);

	GetParam().replace(path);
	std::string before = read_file(path).value_or("");

	EXPECT_EQ(pidfile_remove(h), 0);
	EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
	EXPECT_EQ(read_file(path), before);
}

INSTANTIATE_TEST_SUITE_P(Replacements, PidfileReplacedTest,
    ::testing::Values(ReplaceCase{"RenamedOver",
                          [](const fs::path &p) {
	                          write_file(p.string() + ".new", "other\n");
	                          fs::rename(p.string() + ".new", p);
                          }},
        ReplaceCase{"UnlinkedAndCreatedAgain",
            [](const fs::path &p) {
	            fs::remove(p);
	            write_file(p, "again\n");
            }},
        ReplaceCase{"ReplacedBySymlinkToIt",
            [](const fs::path &p) {
	            fs::rename(p, p.string() + ".moved");
	            fs::create_symlink(p.filename().string() + ".moved", p);
            }}),
    row_name);

// Failures other than the lock: errno of the failing step, *other untouched.
struct FailCase {
	const char *name;
	void (*prepare)(const fs::path &dir);
	std::string (*path)(const fs::path &dir);
	int expected_errno;
};

class PidfileFailTest : public PidfileTest,
                        public ::testing::WithParamInterface<FailCase> {};

TEST_P(PidfileFailTest, OpenFailsWithTheErrorOfTheFailingStep)
{
	const FailCase &c = GetParam();
	c.prepare(dir);
	std::string p = c.path(dir);
	pid_t other = 777;
	errno = 0;
	EXPECT_EQ(pidfile_open(p.c_str(), 0600, &other), nullptr);
	EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
	EXPECT_EQ(other, 777);
}

INSTANTIATE_TEST_SUITE_P(Errors, PidfileFailTest,
    ::testing::Values(FailCase{"SymlinkFinalComponent",
                          [](const fs::path &d) {
	                          fs::create_symlink(d / "target.pid",
	                              d / "link.pid");
                          },
                          [](const fs::path &d) {
	                          return (d / "link.pid").string();
                          },
                          ELOOP},
        FailCase{"DanglingSymlinkCreatesNothing",
            [](const fs::path &d) {
	            fs::create_symlink("/nonexistent-kivren/x.pid",
	                d / "link.pid");
            },
            [](const fs::path &d) { return (d / "link.pid").string(); }, ELOOP},
        FailCase{"MissingDirectory", [](const fs::path &) {},
            [](const fs::path &d) { return (d / "no/such.pid").string(); },
            ENOENT},
        FailCase{"NameIsADirectory",
            [](const fs::path &d) { fs::create_directory(d / "dir.pid"); },
            [](const fs::path &d) { return (d / "dir.pid").string(); }, EISDIR},
        FailCase{"TrailingSlash", [](const fs::path &) {},
            [](const fs::path &d) { return (d / "x.pid/").string(); }, EISDIR},
        FailCase{"EmptyPath", [](const fs::path &) {},
            [](const fs::path &) { return std::string(); }, ENOENT},
        FailCase{"PathTooLong", [](const fs::path &) {},
            [](const fs::path &d) {
	            return d.string() + "/" + std::string(PATH_MAX, 'a');
            },
            ENAMETOOLONG},
        FailCase{"FinalComponentTooLong", [](const fs::path &) {},
            [](const fs::path &d) {
	            return d.string() + "/" + std::string(NAME_MAX + 1, 'a');
            },
            ENAMETOOLONG}),
    row_name);

// The handle keeps the final component alone; the longest one the file
// system takes must come back whole for the removal.
TEST_F(PidfileTest, LongestFinalComponentIsRemovedWhole)
{
	fs::path p = dir / std::string(NAME_MAX, 'n');
	pid_t other;
	struct pidfh *h = pidfile_open(p.c_str(), 0600, &other);
	ASSERT_NE(h, nullptr) << strerror(errno);
	ASSERT_EQ(pidfile_write(h), 0);
	EXPECT_TRUE(fs::exists(p));
	EXPECT_EQ(pidfile_remove(h), 0);
	EXPECT_FALSE(fs::exists(p));
}

TEST_F(PidfileTest, SymlinkTargetIsNotCreated)
{
	fs::create_symlink(dir / "target.pid", dir / "link.pid");
	pid_t other;
	EXPECT_EQ(pidfile_open((dir / "link.pid").c_str(), 0600, &other),
	    nullptr);
	EXPECT_FALSE(fs::exists(dir / "target.pid"));
}

TEST_F(PidfileTest, PoolRunsOutAndSlotsComeBack)
{
	std::vector<struct pidfh *> hs;
	pid_t other;
	for (int i = 0;; i++) {
		ASSERT_LT(i, 64) << "the pool never ran out";
		std::string p = (dir / ("p" + std::to_string(i))).string();
		struct pidfh *h = pidfile_open(p.c_str(), 0600, &other);
		if (h == nullptr) {
			EXPECT_EQ(errno, EMFILE);
			break;
		}
		hs.push_back(h);
	}
	ASSERT_GE(hs.size(), 2u) << "the program needs two handles";
	pidfile_remove(hs.back());
	hs.pop_back();
	struct pidfh *h = pidfile_open(path.c_str(), 0600, &other);
	EXPECT_NE(h, nullptr) << "a removed handle's slot is reused";
	pidfile_remove(h);
	for (struct pidfh *x : hs)
		pidfile_remove(x);
}

TEST_F(PidfileTest, NoDescriptorReachesAnExecdCommand)
{
	pid_t other;
	struct pidfh *h = pidfile_open(path.c_str(), 0600, &other);
	ASSERT_NE(h, nullptr) << strerror(errno);
	// A descriptor left open on purpose shows that the listing sees the
	// directory when something does leak.
	fs::path control = dir / "control";
	int leak = open(control.c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(leak, 0);

	// The shell inherits our descriptors; $$ is its own pid.
	auto [out, status] = run_capturing("ls -l /proc/$$/fd");
	close(leak);
	ASSERT_EQ(status, 0) << out;

	// Every descriptor naming the temporary directory is the control.
	size_t pos = 0;
	int mentions = 0;
	while ((pos = out.find(dir.string(), pos)) != std::string::npos) {
		mentions++;
		EXPECT_EQ(out.compare(pos, control.string().size(),
		              control.string()),
		    0)
		    << out;
		pos += dir.string().size();
	}
	EXPECT_EQ(mentions, 1) << out;
	pidfile_remove(h);
}

} // namespace
