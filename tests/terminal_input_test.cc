// Without -f, a terminal is never left to the command to read: what is typed
// at the prompt after kivren returns belongs to the shell.  As standard
// input it is replaced; as a standard output or error that the command
// keeps, it may only be written.  Any other standard input (a file, a pipe)
// stays the command's.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace kivren_test;

namespace {

// A pseudo-terminal pair; the test holds the master, the invoker gets the
// slave as standard input.
class Pty {
public:
	Pty()
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master_ < 0 || grantpt(master_) != 0 ||
		    unlockpt(master_) != 0)
			return;
		name_ = ptsname(master_);
		slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	}
	~Pty()
	{
		if (slave_ >= 0)
			close(slave_);
		if (master_ >= 0)
			close(master_);
	}
	Pty(const Pty &) = delete;
	Pty &operator=(const Pty &) = delete;

	bool ok() const { return slave_ >= 0; }
	int master() const { return master_; }
	int slave() const { return slave_; }

	// Reads what the terminal shows until it holds `needle`; false after
	// the deadline.
	bool shows(const std::string &needle, double seconds)
	{
		return wait_until(
		    [&] {
			    struct pollfd p = {master_, POLLIN, 0};
			    char buf[512];
			    ssize_t n;
			    while (poll(&p, 1, 0) == 1 &&
			        (n = read(master_, buf, sizeof buf)) > 0)
				    shown_.append(buf, static_cast<size_t>(n));
			    return shown_.find(needle) != std::string::npos;
		    },
		    seconds);
	}
	// Types `text` at the terminal, as at a prompt.
	bool type(const std::string &text)
	{
		return write(master_, text.data(), text.size()) ==
		    static_cast<ssize_t>(text.size());
	}
	const std::string &shown() const { return shown_; }
	const std::string &name() const { return name_; }

private:
	int master_ = -1;
	int slave_ = -1;
	std::string name_;
	std::string shown_;
};

// `options` with each "@name" made the path of `name` in `dir`.
std::vector<std::string>
in_dir(const std::vector<std::string> &options, const std::string &dir)
{
	std::vector<std::string> out;
	for (const std::string &o : options)
		out.push_back(o.starts_with("@") ? dir + "/" + o.substr(1) : o);
	return out;
}

struct InputCase {
	const char *name;
	std::vector<std::string> options;
	bool terminal; // standard input is a terminal, else a file
};

using kivren_test::PrintTo;

const InputCase input_cases[] = {
    {"TerminalDirect", {}, true},
    {"TerminalSupervised", {"-P", "@sup.pid"}, true},
    {"FileDirect", {}, false},
    {"FileSupervised", {"-P", "@sup.pid"}, false},
};

class StandardInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(StandardInput, IsTheCommandsUnlessATerminal)
{
	Pty pty;
	if (!pty.ok())
		GTEST_SKIP() << "no pseudo-terminal here: " << errno_text();
	TempDir dir;
	RunOptions opts;
	if (GetParam().terminal)
		opts.pass_fds = {{pty.slave(), 0}};
	else
		opts.stdin_data = "typed\n";
	std::vector<std::string> args = in_dir(GetParam().options, dir.path());
	args.insert(args.end(),
	    {helper_path("probe"), dir.file("report"), "forever"});

	RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(started(run)) << run.err();
	auto r = wait_probe_report(dir.file("report"));
	ASSERT_TRUE(r) << run.err();
	const std::string in = (*r)["fd.0"];
	if (GetParam().terminal) {
		EXPECT_EQ(in, "/dev/null");
		// Open for reading: the command reads end of file, not EBADF.
		const std::string info =
		    read_file("/proc/" + (*r)["pid"] + "/fdinfo/0")
		        .value_or("");
		const size_t at = info.find("flags:");
		ASSERT_NE(at, std::string::npos) << info;
		const int flags = std::stoi(info.substr(at + 6), nullptr, 8);
		EXPECT_NE(flags & O_ACCMODE, O_WRONLY) << info;
	} else
		EXPECT_TRUE(in != "/dev/null" && in != pty.name() &&
		    in.find("/dev/") != 0)
		    << in;
	// Standard error stays the invoker's (a supervisor's child writes
	// into the pipe).
	if (GetParam().options.empty()) {
		EXPECT_EQ((*r)["fd.2"], run.stderr_path);
	}
}

INSTANTIATE_TEST_SUITE_P(Terminal, StandardInput,
    ::testing::ValuesIn(input_cases), row_name);

// A terminal as kivren's standard output and error.  The streams the
// command keeps (both in direct mode, the one -m leaves out when
// supervising) still reach the terminal, but a line typed there after the
// start cannot be read through them: under -u that would hand what root
// types next, a password say, to another user.
struct OutputCase {
	const char *name;
	std::vector<std::string> options;
	std::vector<int> kept; // the command's streams left on the terminal
	bool as_nobody;
};

const OutputCase output_cases[] = {
    {"DirectAsNobody", {"-u", "nobody"}, {1, 2}, true},
    {"StdoutCapturedAsNobody", {"-u", "nobody", "-m", "1", "-P", "@sup.pid"},
        {2}, true},
    {"StderrCapturedAsNobody", {"-u", "nobody", "-m", "2", "-P", "@sup.pid"},
        {1}, true},
    {"Direct", {}, {1, 2}, false},
    {"StdoutCaptured", {"-m", "1", "-P", "@sup.pid"}, {2}, false},
    {"StderrCaptured", {"-m", "2", "-P", "@sup.pid"}, {1}, false},
};

class TerminalOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(TerminalOutput, CanBeWrittenButNotRead)
{
	const OutputCase &c = GetParam();
	if (c.as_nobody) {
		if (std::string why =
		        root_missing("running a command as another user");
		    !why.empty())
			GTEST_SKIP() << why;
		if (getpwnam("nobody") == nullptr)
			GTEST_SKIP() << "no user nobody on this host";
	}
	Pty pty;
	if (!pty.ok())
		GTEST_SKIP() << "no pseudo-terminal here: " << errno_text();
	SharedDir dir;
	RunOptions opts;
	opts.pass_fds = {{pty.slave(), 1}, {pty.slave(), 2}};
	// For each kept stream: show that it reaches the terminal, then try
	// to read a line from it and say what came of it.
	std::string fds;
	for (int fd : c.kept)
		fds += " " + std::to_string(fd);
	const std::string script = "for n in" + fds +
	    "; do echo \"written-$n\" >&$n; "
	    "if read -r line <&$n 2>/dev/null; then r=\"read $line\"; "
	    "else r=unreadable; fi; echo \"$r\" > " +
	    dir.file("fd") + "$n; done";
	std::vector<std::string> args = in_dir(c.options, dir.path());
	args.insert(args.end(), {"/bin/sh", "-c", script});

	RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(started(run));
	ASSERT_TRUE(pty.shows("written-" + std::to_string(c.kept[0]), 10))
	    << pty.shown();
	// Typed after the start, once for each stream that might read it.
	for (size_t i = 0; i < c.kept.size(); i++)
		ASSERT_TRUE(pty.type("hunter2-typed-at-the-prompt\n"));
	for (int fd : c.kept) {
		const std::string report = dir.file("fd" + std::to_string(fd));
		ASSERT_TRUE(wait_for_file(report, 10,
		    [](const std::string &t) { return !t.empty(); }))
		    << "fd " << fd << " gave no answer; the terminal shows "
		    << pty.shown();
		EXPECT_EQ(read_file(report).value_or(""), "unreadable\n")
		    << "fd " << fd;
	}
	EXPECT_TRUE(pty.shows("written-" + std::to_string(c.kept.back()), 10))
	    << pty.shown();
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalOutput,
    ::testing::ValuesIn(output_cases), row_name);

// A terminal that cannot be opened anew (one the invoker was handed and may
// not open, made up here by strace) would stay readable: under -u the start
// is refused before anything is opened, naming the terminal; without -u the
// command is the invoker's own and it starts.
struct UnopenableCase {
	const char *name;
	std::vector<std::string> options;
	bool starts;
};

const UnopenableCase unopenable_cases[] = {
    {"RefusedAsNobody", {"-u", "nobody", "-P", "@sup.pid"}, false},
    {"KeptForTheInvokersOwnCommand", {"-P", "@sup.pid"}, true},
};

class UnopenableTerminal : public ::testing::TestWithParam<UnopenableCase> {};

TEST_P(UnopenableTerminal, DecidesTheStart)
{
	const UnopenableCase &c = GetParam();
	if (std::string why = root_missing("running a command as another user");
	    !why.empty())
		GTEST_SKIP() << why;
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	Pty pty;
	if (!pty.ok())
		GTEST_SKIP() << "no pseudo-terminal here: " << errno_text();
	TempDir dir;
	RunOptions opts;
	opts.pass_fds = {{pty.slave(), 1}, {pty.slave(), 2}};
	std::vector<std::string> args = in_dir(c.options, dir.path());
	args.insert(args.end(), {"/bin/sh", "-c", "echo started >&2"});
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-P", "/proc/self/fd/2", "-e", "trace=openat", "-e",
	        "inject=openat:error=EACCES"},
	    args, opts);
	if (c.starts) {
		ASSERT_TRUE(started(run));
		EXPECT_TRUE(pty.shows("started", 10)) << pty.shown();
		EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	} else {
		ASSERT_TRUE(run.finished);
		EXPECT_EQ(run.status.describe(), "exit 1");
		EXPECT_TRUE(pty.shows("kivren: reopening " + pty.name() +
		        " for writing: Permission denied\r\n",
		    10))
		    << pty.shown();
		// Nothing opened, so nothing detached.
		EXPECT_FALSE(file_exists(dir.file("sup.pid")));
	}
	EXPECT_NE(read_file(dir.file("trace")).value_or("").find("(INJECTED)"),
	    std::string::npos)
	    << "strace failed no open";
}

INSTANTIATE_TEST_SUITE_P(Terminal, UnopenableTerminal,
    ::testing::ValuesIn(unopenable_cases), row_name);

} // namespace
