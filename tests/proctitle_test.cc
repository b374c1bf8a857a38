// Process titles: /proc/PID/cmdline becomes exactly the title while the
// program's own copies of its arguments and environment stay intact.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "process.h"
#include "tables.h"
#include "timing.h"

using namespace kivren_test;

namespace {

// Reads from `fd` until a newline or the deadline.
std::string
read_line(int fd)
{
	std::string line;
	auto end = deadline_after(10);
	while (std::chrono::steady_clock::now() < end) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 50) <= 0)
			continue;
		char c;
		if (read(fd, &c, 1) != 1)
			break;
		if (c == '\n')
			return line;
		line += c;
	}
	return line + "<no newline>";
}

// A running title_probe, ended when the object goes.
class Probe {
public:
	Probe(std::vector<std::string> args, std::vector<std::string> env)
	{
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
			return;
		std::string path = std::string(KIVREN_HELPERS) + "/title_probe";
		std::vector<char *> argv, envp;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			execve(path.c_str(), argv.data(), envp.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		to_probe = in[1];
		from_probe = out[0];
	}
	~Probe()
	{
		if (to_probe >= 0)
			close(to_probe);
		if (from_probe >= 0)
			close(from_probe);
		if (pid > 0 && !reaped) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	// Lets the probe end on its own; true when it exited with status 0.
	bool finish()
	{
		close(to_probe);
		to_probe = -1;
		auto status = wait_for_exit(pid, 10);
		reaped = status.has_value();
		return status && status->code() == 0;
	}

	pid_t pid = -1;
	int to_probe = -1;
	int from_probe = -1;
	bool reaped = false;
};

struct TitleCase {
	const char *name;
	std::vector<std::string> args; // argv[0] "" stands for the probe's path
	std::vector<std::string> env;
	std::string shown; // what cmdline must read
};

using kivren_test::PrintTo;

class ProctitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ProctitleTest, CmdlineIsExactlyTheTitle)
{
	const TitleCase &c = GetParam();
	std::vector<std::string> args = c.args;
	if (args[0].empty())
		args[0] = std::string(KIVREN_HELPERS) + "/title_probe";
	Probe probe(args, c.env);
	ASSERT_GT(probe.pid, 0);
	ASSERT_EQ(read_line(probe.from_probe), "ok");

	std::string cmdline =
	    read_file("/proc/" + std::to_string(probe.pid) + "/cmdline")
	        .value_or("");
	std::string shown = cmdline;
	if (!shown.empty() && shown.back() == '\0')
		shown.pop_back();
	EXPECT_EQ(shown, c.shown)
	    << "cmdline has " << cmdline.size() << " bytes";
	EXPECT_EQ(shown.find('\0'), std::string::npos);

	// The strings the title was written over are cleared, not left behind
	// it: ps e must not show an environment the process no longer has
	// there.
	std::string environ_area =
	    read_file("/proc/" + std::to_string(probe.pid) + "/environ")
	        .value_or("");
	for (const std::string &e : c.env)
		EXPECT_EQ(environ_area.find(e), std::string::npos)
		    << "\"" << e << "\" is still in /proc/PID/environ";

	if (access("/usr/bin/ps", X_OK) == 0 || access("/bin/ps", X_OK) == 0) {
		std::string ps =
		    run_capturing("ps -o args= -p " + std::to_string(probe.pid))
		        .first;
		EXPECT_EQ(ps, c.shown + "\n");
	}
	EXPECT_TRUE(probe.finish());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProctitleTest,
    ::testing::Values(TitleCase{"TitleShorterThanTheArguments",
                          {"", "first", "", "third argument"},
                          {"HOME=/nowhere", "X=1"}, "demo[42]"},
        TitleCase{"TitleRunsIntoTheEnvironment", {"p"},
            {"LONG_VARIABLE=some value", "Y="}, "demo[42]"},
        TitleCase{"TitleFillsTheArgumentsExactly", {"abcdefgh"}, {"X=1"},
            "demo[42]"},
        TitleCase{"TitleCutAtTheEndOfTheEnvironment", {"p"}, {"E=x"}, "demo["},
        TitleCase{"NoEnvironment", {"p", "q"}, {}, "dem"}),
    row_name);

} // namespace
