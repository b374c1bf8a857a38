// The example init script as an administrator meets it: what kivren says
// before it detaches (a refusal, a warning) stands on a line of its own, and
// a failed start names the file the options came from, so the path that
// failed can be found.  Run as sysvinit would (no redirection to
// systemctl), in a mount namespace whose /etc/default and /run are the
// test's own.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace kivren_test;

namespace {

const std::string script =
    std::string(KIVREN_SOURCE_DIR) + "/contrib/kivren.init";

struct InitCase {
	const char *name;
	const char *options; // KIVREN_OPTS
	int status;          // of "start"
	const char *said;    // kivren's line
};

using kivren_test::PrintTo;

const InitCase init_cases[] = {
    {"OutputFileCannotBeOpened", "-f -r -H -o /nonexistent-kivren/x.log", 1,
        "kivren: open: No such file or directory"},
    {"UnknownUserWithRestart", "-f -r -u kivren-no-such-user", 0,
        "kivren: unknown user: kivren-no-such-user; the supervisor will "
        "keep trying"},
};

class InitScript : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitScript, StartPutsKivrensWordsOnALineOfTheirOwn)
{
	const InitCase &c = GetParam();
	if (!file_exists("/lib/lsb/init-functions") ||
	    !have_tool("start-stop-daemon"))
		GTEST_SKIP() << "no LSB init functions or start-stop-daemon "
		                "here (Debian's lsb-base and dpkg)";
	MountNamespace ns;
	if (!ns.ok())
		GTEST_SKIP() << "no mount namespace: " << ns.skip_reason();
	TmpfsMount defaults("/etc/default", "size=64k");
	TmpfsMount run("/run", "size=64k");
	if (!defaults.ok() || !run.ok())
		GTEST_SKIP() << defaults.skip_reason() << run.skip_reason();
	write_file("/etc/default/myservice",
	    "KIVREN=" + kivren_path() +
	        "\nDAEMON=/bin/sleep\nDAEMON_ARGS=1000\nKIVREN_OPTS=\"" +
	        c.options + "\"\n");

	const std::string init = "SYSTEMCTL_SKIP_REDIRECT=1 sh " + script;
	auto [said, status] = run_capturing(init + " start </dev/null");
	EXPECT_EQ(status, c.status) << said;
	const std::vector<std::string> lines = split_lines(said);
	ASSERT_GE(lines.size(), 2u) << said;
	EXPECT_TRUE(lines[0].starts_with("Starting ")) << said;
	EXPECT_EQ(lines[1], c.said) << said;
	if (c.status != 0) {
		// The failure line names where the options were set, and so
		// the path that failed.
		ASSERT_EQ(lines.size(), 3u) << said;
		EXPECT_NE(lines[2].find("/etc/default/myservice"),
		    std::string::npos)
		    << said;
		EXPECT_NE(lines[2].find(c.options), std::string::npos) << said;
	} else
		EXPECT_EQ(lines.size(), 2u) << said;

	// The script removes the pidfile after its stop whatever the stop
	// found: the supervisor must be gone too.
	const std::string pid_text =
	    read_file("/run/kivren/myservice.pid").value_or("");
	auto [stopped, stop_status] = run_capturing(init + " stop");
	EXPECT_EQ(stop_status, 0) << stopped;
	EXPECT_FALSE(file_exists("/run/kivren/myservice.pid"));
	if (c.status == 0) {
		ASSERT_FALSE(pid_text.empty())
		    << "no supervisor pid after start";
		const pid_t pid = std::stoi(pid_text);
		EXPECT_TRUE(wait_process_ended(pid, 10))
		    << "the supervisor " << pid << " runs on after the stop";
		if (!wait_process_ended(pid, 0))
			kill(pid, SIGKILL);
	}
}

INSTANTIATE_TEST_SUITE_P(Contrib, InitScript, ::testing::ValuesIn(init_cases),
    row_name);

} // namespace
