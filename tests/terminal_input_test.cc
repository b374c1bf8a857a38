// Without -f, a terminal as standard input is not left to the command: what
// is typed at the prompt after kivren returns belongs to the shell.  Any
// other standard input (a file, a pipe) stays the command's.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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
	int slave() const { return slave_; }
	const std::string &name() const { return name_; }

private:
	int master_ = -1;
	int slave_ = -1;
	std::string name_;
};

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
	std::vector<std::string> args;
	for (const std::string &o : GetParam().options)
		args.push_back(o.starts_with("@") ? dir.file(o.substr(1)) : o);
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

} // namespace
