// Starts that certainly cannot run are refused while the invoker watches: an
// unknown -u user, a command that execvp will not find, kivren as process 1
// of a pid namespace, -p and -P naming one file.  Status 1, the launch's own message, nothing created.
// With -r the restart loop stays as it was: the invoker warns, and the child
// reports each failure.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace kivren_test;

namespace {

// A directory with bin/cmd and cmd-here (copies of the probe), a plain
// file "plain" that is not executable, and the two files a refused start
// must not create.  Arguments starting with "@" are taken relative to it.
class StartDir {
public:
	StartDir()
	{
		std::filesystem::create_directory(dir.file("bin"));
		std::filesystem::copy_file(helper_path("probe"),
		    dir.file("bin/cmd"));
		std::filesystem::copy_file(helper_path("probe"),
		    dir.file("cmd-here"));
		write_file(dir.file("plain"), "#!/bin/sh\n");
		chmod(dir.file("plain").c_str(), 0644);
	}

	std::vector<std::string> expand(const std::vector<std::string> &args)
	{
		std::vector<std::string> out;
		for (const std::string &a : args)
			out.push_back(
			    a.starts_with("@") ? dir.file(a.substr(1)) : a);
		return out;
	}

	TempDir dir;
};

struct HopelessCase {
	const char *name;
	std::vector<std::string> args; // options and command
	const char *path;              // PATH for the run; null: the test's
	const char *message;           // after "kivren: "; "@" as above
};

using kivren_test::PrintTo;

const HopelessCase hopeless_cases[] = {
    {"UnknownUser", {"-u", "kivren-no-such-user", "@bin/cmd", "-"}, nullptr,
        "unknown user: kivren-no-such-user"},
    {"MissingAbsolute", {"/nonexistent-kivren/cmd"}, nullptr,
        "/nonexistent-kivren/cmd: No such file or directory"},
    {"MissingAlongPath", {"cmd-kivren-lacks"}, "/nonexistent-kivren:@bin",
        "cmd-kivren-lacks: No such file or directory"},
    {"BelowAPlainFile", {"@plain/cmd"}, nullptr, "@plain/cmd: Not a directory"},
    // From "/" after -c, as the command's process resolves it.
    {"RelativeUnderChangeDir", {"-c", "bin/cmd", "-"}, nullptr,
        "bin/cmd: No such file or directory"},
    {"RelativePathEntryUnderChangeDir", {"-c", "cmd", "-"}, "bin",
        "cmd: No such file or directory"},
    // An empty entry is the working directory, "/" after -c.
    {"EmptyPathEntryUnderChangeDir", {"-c", "cmd-here", "-"},
        "/nonexistent-kivren:", "cmd-here: No such file or directory"},
    {"EmptyName", {""}, nullptr, ": No such file or directory"},
};

class Hopeless : public ::testing::TestWithParam<HopelessCase> {
protected:
	RunOptions options()
	{
		RunOptions opts;
		opts.cwd = start.dir.path();
		if (GetParam().path != nullptr) {
			std::string path = GetParam().path;
			size_t at;
			while ((at = path.find('@')) != std::string::npos)
				path.replace(at, 1, start.dir.path() + "/");
			opts.set_env = {"PATH=" + path};
		}
		return opts;
	}

	std::vector<std::string> args(std::vector<std::string> front)
	{
		front.insert(front.end(),
		    {"-P", start.dir.file("sup.pid"), "-o",
		        start.dir.file("out.log")});
		auto rest = start.expand(GetParam().args);
		front.insert(front.end(), rest.begin(), rest.end());
		return front;
	}

	std::string message()
	{
		std::string m = GetParam().message;
		if (m.starts_with("@"))
			m = start.dir.file(m.substr(1));
		return "kivren: " + m + "\n";
	}

	// What the invoker says of it when restart is on.
	std::string warning()
	{
		std::string m = message();
		return m.substr(0, m.size() - 1) +
		    "; the supervisor will keep trying\n";
	}

	StartDir start;
};

TEST_P(Hopeless, IsRefusedWithoutRestart)
{
	RunResult run = run_kivren(args({}), options());
	ASSERT_TRUE(refused(run, 1));
	EXPECT_EQ(run.err(), message());
	EXPECT_FALSE(file_exists(start.dir.file("sup.pid")));
	EXPECT_FALSE(file_exists(start.dir.file("out.log")));
}

// A user or a file that appears later is picked up by a restart, so the
// start goes ahead and every child reports its failure into the file.  The
// invoker says first what it found, where an init script or a service
// manager shows it.
TEST_P(Hopeless, WithRestartWarnsThenEachChildReports)
{
	RunResult run = run_kivren(args({"-r"}), options());
	ASSERT_TRUE(started(run)) << run.err();
	const std::string line = message();
	EXPECT_TRUE(wait_for_file(start.dir.file("out.log"), 20,
	    [&](const std::string &t) { return count_of(t, line) >= 2; }))
	    << read_file(start.dir.file("out.log")).value_or("(none)");
	EXPECT_EQ(run.err(), warning());
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Refusal, Hopeless, ::testing::ValuesIn(hopeless_cases),
    row_name);

// What may yet run is not refused: the relative names without -c, and a
// file that exists but may not be run (only the launch can tell).
struct HopefulCase {
	const char *name;
	std::vector<std::string> args;
	const char *path;
	const char *end;     // how the detached process ends
	const char *message; // its standard error; "@" as above
};

const HopefulCase hopeful_cases[] = {
    {"RelativeFromTheStartingDirectory", {"bin/cmd", "-"}, nullptr, "exit 0",
        ""},
    {"RelativePathEntry", {"cmd", "-"}, "bin", "exit 0", ""},
    {"EmptyPathEntryIsTheWorkingDirectory", {"cmd-here", "-"},
        "/nonexistent-kivren:", "exit 0", ""},
    {"NotExecutable", {"@plain"}, nullptr, "exit 1",
        "kivren: @plain: Permission denied\n"},
};

class Hopeful : public ::testing::TestWithParam<HopefulCase> {};

TEST_P(Hopeful, StartsAndTheLaunchDecides)
{
	StartDir start;
	RunOptions opts;
	opts.cwd = start.dir.path();
	if (GetParam().path != nullptr)
		opts.set_env = {std::string("PATH=") + GetParam().path};
	RunResult run = run_kivren(start.expand(GetParam().args), opts);
	ASSERT_TRUE(started(run)) << run.err();
	EXPECT_EQ(end_of(run.detached, 10), GetParam().end);
	std::string m = GetParam().message;
	if (m.find('@') != std::string::npos)
		m.replace(m.find('@'), 1, start.dir.path() + "/");
	EXPECT_EQ(run.err(), m);
}

INSTANTIATE_TEST_SUITE_P(Refusal, Hopeful, ::testing::ValuesIn(hopeful_cases),
    row_name);

// -p and -P naming one file: the second open would find the first one's
// lock and report a running instance that does not exist.  One file is what
// the pidfile layer would lock as one: the same name in the same directory
// however it is spelt (relative, "..", a directory reached through a
// symbolic link), or one existing file under two names (a hard link).
struct SamePidfileCase {
	const char *name;
	const char *child;      // -p; "@" as above, else relative to it
	const char *supervisor; // -P
	bool exists;            // @a.pid is there before the start
	bool same;              // refused; otherwise the start goes ahead
};

const SamePidfileCase same_pidfile_cases[] = {
    {"SamePath", "@a.pid", "@a.pid", false, true},
    {"SamePathLeftBehind", "@a.pid", "@a.pid", true, true},
    {"RelativeAndAbsolute", "a.pid", "@a.pid", false, true},
    {"ThroughDotDot", "@sub/../a.pid", "@a.pid", false, true},
    {"ThroughALinkedDirectory", "@link/a.pid", "@a.pid", false, true},
    {"HardLinks", "@a.pid", "@hard.pid", true, true},
    {"SameNameOtherDirectory", "@sub/a.pid", "@a.pid", false, false},
    {"OtherNameSameDirectory", "@b.pid", "@a.pid", false, false},
};

class SamePidfile : public ::testing::TestWithParam<SamePidfileCase> {};

TEST_P(SamePidfile, IsRefusedAsAPidfileError)
{
	const SamePidfileCase &c = GetParam();
	TempDir dir;
	std::filesystem::create_directory(dir.file("sub"));
	std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
	if (c.exists) {
		write_file(dir.file("a.pid"), "");
		std::filesystem::create_hard_link(dir.file("a.pid"),
		    dir.file("hard.pid"));
	}
	auto at = [&](const std::string &a) {
		return a.starts_with("@") ? dir.file(a.substr(1)) : a;
	};
	RunOptions opts;
	opts.cwd = dir.path();
	RunResult run = run_kivren({"-p", at(c.child), "-P", at(c.supervisor),
	                               "-o", dir.file("out.log"), "/bin/true"},
	    opts);
	if (!c.same) {
		ASSERT_TRUE(started(run)) << run.err();
		EXPECT_EQ(end_of(run.detached, 10), "exit 1");
		EXPECT_EQ(run.err(), "");
		return;
	}
	ASSERT_TRUE(refused(run, 2));
	EXPECT_EQ(run.err(),
	    "kivren: child pidfile ``" + at(c.child) +
	        "'' and supervisor pidfile ``" + at(c.supervisor) +
	        "'' are one file; they must differ\n");
	// Refused before anything is opened.
	EXPECT_FALSE(file_exists(dir.file("out.log")));
	EXPECT_EQ(file_exists(dir.file("a.pid")), c.exists);
}

INSTANTIATE_TEST_SUITE_P(Refusal, SamePidfile,
    ::testing::ValuesIn(same_pidfile_cases), row_name);

// As the first process of a new pid namespace the invoker is its init:
// when it exits after the detach, the kernel ends everything in it.
TEST(Refusal, ProcessOneOfAPidNamespace)
{
	auto [why, status] =
	    run_capturing("unshare -p -f --mount-proc true 2>&1");
	if (status != 0)
		GTEST_SKIP() << "no new pid namespace here: " << why;
	TempDir dir;
	RunOptions opts;
	opts.program = "/usr/bin/unshare";
	RunResult run =
	    run_kivren({"-p", "-f", "--mount-proc", kivren_path(), "-P",
	                   dir.file("sup.pid"), "-o", dir.file("out.log"),
	                   "/bin/sh", "-c", "echo started"},
	        opts);
	ASSERT_TRUE(refused(run, 1));
	EXPECT_EQ(run.err(),
	    "kivren: refusing to run as process 1: kivren "
	    "detaches, and process 1 may not exit\n");
	EXPECT_FALSE(file_exists(dir.file("sup.pid")));
	EXPECT_FALSE(file_exists(dir.file("out.log")));
}

// Only an answer of the user database is certain: when it fails to answer
// (here the file it reads cannot be opened) the start goes ahead, and the
// launch decides.  The namespace's own nsswitch.conf keeps the lookup to
// those files, whose failure another source would otherwise hide.
TEST(Refusal, UserDatabaseErrorIsNoRefusal)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	MountNamespace ns;
	if (!ns.ok())
		GTEST_SKIP() << "no mount namespace: " << ns.skip_reason();
	TempDir dir;
	write_file(dir.file("nsswitch.conf"), "passwd: files\ngroup: files\n");
	ASSERT_EQ(mount(dir.file("nsswitch.conf").c_str(), "/etc/nsswitch.conf",
	              nullptr, MS_BIND, nullptr),
	    0)
	    << errno_text("bind mount");
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-P", "/etc/passwd", "-e", "trace=openat", "-e",
	        "inject=openat:error=EIO"},
	    {"-u", "root", "-P", dir.file("sup.pid"), "-o", dir.file("out.log"),
	        "/bin/true"});
	ASSERT_TRUE(started(run)) << run.err();
	// The launch meets the same failing database and reports it.
	EXPECT_TRUE(wait_for_file_contains(dir.file("out.log"),
	    "kivren: unknown user: root\n", 10))
	    << read_file(dir.file("out.log")).value_or("(none)");
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_NE(read_file(dir.file("trace")).value_or("").find("(INJECTED)"),
	    std::string::npos)
	    << "strace failed no lookup";
}

} // namespace
