// Rotation of the output file by the real logrotate, with the postrotate
// command of contrib/kivren.logrotate: while the command writes, every line
// ends up in exactly one of the files, in order, none cut in two.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace kivren_test;

namespace {

const char contrib_log[] = "/var/log/myservice.log";
const char contrib_pidfile[] = "/run/kivren/myservice.pid";
constexpr int rotations = 3;
constexpr size_t lines_per_round = 50;
constexpr size_t line_length =
    9; // numbers' default: eight digits and a newline

size_t
replace_all(std::string &text, const std::string &from, const std::string &to)
{
	size_t count = 0;
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
	     at += to.size(), count++)
		text.replace(at, from.size(), to);
	return count;
}

off_t
file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A rotated piece, plain or compressed; std::nullopt if it does not exist.
std::optional<std::string>
read_piece(const std::string &path)
{
	if (file_exists(path + ".gz")) {
		auto [text, status] =
		    run_capturing("gzip -dc '" + path + ".gz'");
		EXPECT_EQ(status, 0) << text;
		return text;
	}
	return read_file(path);
}

TEST(Logrotate, RotatedFilesHoldEveryLineOnceInOrder)
{
	const std::string logrotate = tool_path("logrotate");
	if (logrotate.empty())
		GTEST_SKIP()
		    << "logrotate is not installed (apt-get install logrotate)";
	if (!have_tool("gzip"))
		GTEST_SKIP()
		    << "gzip is not installed; the snippet compresses old files";

	TempDir dir;
	const std::string log = dir.file("myservice.log");
	const std::string pidfile = dir.file("myservice.pid");
	const std::string conf = dir.file("logrotate.conf");

	std::string snippet = read_file(
	    std::string(KIVREN_SOURCE_DIR) + "/contrib/kivren.logrotate")
	                          .value_or("");
	ASSERT_GE(replace_all(snippet, contrib_log, log), 1u)
	    << "snippet names no " << contrib_log;
	ASSERT_GE(replace_all(snippet, contrib_pidfile, pidfile), 1u)
	    << "snippet names no " << contrib_pidfile;
	write_file(conf, snippet);

	RunResult run = run_kivren({"-H", "-o", log, "-P", pidfile,
	    helper_path("numbers"), "0", "200"});
	ASSERT_TRUE(started(run));
	ASSERT_EQ(wait_for_pid_file(pidfile, 10), run.detached.pid());

	for (int round = 1; round <= rotations; round++) {
		ASSERT_TRUE(wait_until(
		    [&] {
			    return file_size(log) >=
			        off_t(lines_per_round * line_length);
		    },
		    10))
		    << "no output before rotation " << round;
		auto [output, status] = run_capturing(logrotate + " -f -s '" +
		    dir.file("state") + "' '" + conf + "'");
		ASSERT_EQ(status, 0) << output;
		ASSERT_TRUE(
		    file_exists(log + ".1") || file_exists(log + ".1.gz"))
		    << output;
		// The supervisor has reopened the file once new lines land under
		// the old name.
		ASSERT_TRUE(wait_until([&] { return file_size(log) > 0; }, 10))
		    << "no new file after rotation " << round;
	}

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(pidfile));

	// Oldest first: myservice.log.3(.gz) ... myservice.log.1, myservice.log.
	std::vector<std::string> pieces;
	for (int i = rotations; i >= 1; i--) {
		std::optional<std::string> piece =
		    read_piece(log + "." + std::to_string(i));
		ASSERT_TRUE(piece.has_value())
		    << "rotated file " << i << " is missing";
		pieces.push_back(*piece);
	}
	std::optional<std::string> current = read_file(log);
	ASSERT_TRUE(current.has_value());
	pieces.push_back(*current);

	unsigned long expected = 1;
	for (size_t p = 0; p < pieces.size(); p++) {
		const std::string &text = pieces[p];
		EXPECT_FALSE(text.empty()) << "piece " << p << " is empty";
		ASSERT_EQ(text.size() % line_length, 0u)
		    << "piece " << p << " holds a cut line";
		for (size_t at = 0; at < text.size();
		     at += line_length, expected++) {
			char want[16];
			snprintf(want, sizeof want, "%08lu\n", expected);
			ASSERT_EQ(text.substr(at, line_length), want)
			    << "piece " << p << ", offset " << at;
		}
	}
	EXPECT_GT(expected, rotations * lines_per_round);
}

// A user's PATH (/usr/bin:/bin) lacks /usr/sbin, where logrotate lives;
// the test above was skipped as "not installed" for every user but root.
TEST(Logrotate, FoundOutsideAUsersSearchPath)
{
	const std::string installed = "/usr/sbin/logrotate";
	if (access(installed.c_str(), X_OK) != 0)
		GTEST_SKIP() << installed << " is not installed here";
	const char *old = std::getenv("PATH");
	const std::string saved = old != nullptr ? old : "";
	setenv("PATH", "/usr/bin:/bin", 1);
	const std::string found = tool_path("logrotate");
	const bool have = have_tool("logrotate");
	setenv("PATH", saved.c_str(), 1);
	EXPECT_EQ(found, installed);
	EXPECT_TRUE(have);
}

} // namespace
