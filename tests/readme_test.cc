// README.md shows what `kivren -h` prints; the copy there must be the text
// the binary prints, so that a change to the usage shows up here.  Its
// examples do what their words say and stop as the README says.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace kivren_test;

namespace {

const std::string readme_path = std::string(KIVREN_SOURCE_DIR) + "/README.md";

// The block indented by four spaces after the line `intro`, without the
// indentation; nullopt when there is no such line.
std::optional<std::string>
indented_block_after(const std::string &text, const std::string &intro)
{
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line) && line != intro) {
	}
	if (line != intro)
		return std::nullopt;
	std::string block;
	while (std::getline(in, line) && line.empty()) {
	}
	do {
		if (line.compare(0, 4, "    ") != 0)
			break;
		block += line.substr(4) + "\n";
	} while (std::getline(in, line));
	return block;
}

TEST(Readme, UsageIsWhatKivrenHelpPrints)
{
	std::optional<std::string> text = read_file(readme_path);
	ASSERT_TRUE(text.has_value()) << "cannot read " << readme_path;
	std::optional<std::string> shown =
	    indented_block_after(*text, "`kivren -h` prints:");
	ASSERT_TRUE(shown.has_value())
	    << "no line \"`kivren -h` prints:\" in " << readme_path;
	RunResult run = run_kivren({"-h"});
	ASSERT_TRUE(run.finished);
	ASSERT_EQ(run.status.code(), 0) << run.status.describe();
	EXPECT_EQ(*shown, run.err())
	    << "README.md's usage text differs from what kivren -h prints";
}

// The example run as another user: only the command's stderr reaches the
// file, its stdout goes nowhere, and the -P file stops it.  It once sent both
// streams into the file (the uncaptured stdout was kivren's, redirected to
// the same file) and kept no pidfile to stop it by.
TEST(Readme, StderrOnlyExampleCapturesStderrAndStopsByItsPidfile)
{
	std::optional<std::string> text = read_file(readme_path);
	ASSERT_TRUE(text.has_value()) << "cannot read " << readme_path;
	const std::string intro = "to `/dev/null`:";
	std::optional<std::string> shown = indented_block_after(*text, intro);
	ASSERT_TRUE(shown.has_value())
	    << "no example after \"" << intro << "\" in " << readme_path;

	TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	const std::string worker = dir.file("worker");
	write_file(worker,
	    "#!/bin/sh\n"
	    "n=0\n"
	    "while :; do n=$((n + 1)); echo \"out $n\";"
	    " echo \"err $n\" >&2; sleep 0.05; done\n");
	ASSERT_EQ(chmod(worker.c_str(), 0755), 0);
	const std::string log = dir.file("worker.err");
	const std::string pidfile = dir.file("worker.sup.pid");
	const bool as_root = geteuid() == 0;

	std::vector<std::string> words = split(*shown, ' ');
	ASSERT_FALSE(words.empty());
	ASSERT_EQ(words.front(), "kivren") << *shown;
	words.erase(words.begin());
	std::vector<std::string> args;
	for (size_t i = 0; i < words.size(); i++) {
		std::string w = words[i];
		if (!w.empty() && w.back() == '\n')
			w.pop_back();
		if (w == "-u" && !as_root) {
			i++; // as another user only where the test may switch
			continue;
		}
		if (w == "/var/log/worker.err")
			w = log;
		else if (w == "/run/worker.sup.pid")
			w = pidfile;
		else if (w == "/usr/bin/worker")
			w = worker;
		args.push_back(w);
	}

	RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run)) << *shown;
	pid_t supervisor = wait_for_pid_file(pidfile, 10);
	ASSERT_GT(supervisor, 0) << "no -P file in the example: " << *shown;
	ASSERT_TRUE(wait_until(
	    [&] { return count_of(read_file(log).value_or(""), "err ") >= 5; },
	    10))
	    << "the file holds: " << read_file(log).value_or("(none)");

	ASSERT_EQ(kill(supervisor, SIGTERM), 0);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(pidfile));
	const std::string captured = read_file(log).value_or("");
	EXPECT_EQ(count_of(captured, "out "), 0u) << captured;
	EXPECT_EQ(count_of(run.out(), "out "), 0u) << run.out();
}

} // namespace
