// What the command inherits from the supervisor: the signal actions and mask
// kivren was started with, not its OOM protection, and none of its own
// descriptors (queue, signal and timer sources, pidfiles, output file,
// syslog socket) - only the standard streams and what kivren inherited.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "syslog_capture.h"

using namespace kivren_test;

namespace {

std::string
mask_text(uint64_t mask)
{
	char buf[17];
	snprintf(buf, sizeof buf, "%016llx",
	    static_cast<unsigned long long>(mask));
	return buf;
}

bool
has_target(const std::map<int, std::string> &fds, const std::string &prefix)
{
	return std::any_of(fds.begin(), fds.end(),
	    [&](const auto &fd) { return fd.second.rfind(prefix, 0) == 0; });
}

// Run with everything open (-p -P -o -S -r), SIGUSR1 blocked, an OOM score
// of its own and an extra descriptor 5; the first child and a restarted one
// must both look as if kivren had not been there.
TEST(CommandStart, InheritsStartStateNotSupervisorState)
{
	SyslogCapture syslog;
	if (std::string why = capture_missing(syslog); !why.empty())
		GTEST_SKIP() << why;
	TempDir dir;
	std::string extra = dir.file("extra");
	int extra_fd = open(extra.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(extra_fd, 0);
	std::string cpid = dir.file("child.pid"), spid = dir.file("sup.pid");
	std::string out = dir.file("out"), report = dir.file("report");

	RunOptions opts;
	opts.blocked_signals = {SIGUSR1};
	opts.pass_fds = {{extra_fd, 5}};
	opts.in_child = [] {
		int fd = open("/proc/self/oom_score_adj", O_WRONLY);
		bool ok = fd >= 0 && write(fd, "123", 3) == 3;
		if (fd >= 0)
			close(fd);
		return ok;
	};
	kivren_test::RunResult run =
	    run_kivren({"-p", cpid, "-P", spid, "-o", out, "-S", "-r",
	                   helper_path("probe"), report, "0"},
	        opts);
	close(extra_fd);
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();
	auto second = wait_probe_report(report, 15, 2);
	ASSERT_TRUE(second);
	auto reports = parse_probe_reports(read_file(report).value_or(""));

	// The supervisor does hold all of it, so the check below means something.
	auto own = proc_fds(sup);
	for (const std::string &target :
	    {cpid, spid, out, std::string("anon_inode:[eventpoll]"),
	        std::string("anon_inode:[signalfd]"), std::string("socket:")})
		EXPECT_TRUE(has_target(own, target))
		    << "supervisor lacks " << target << ": "
		    << ::testing::PrintToString(own);
	// Only with CAP_SYS_RESOURCE can the supervisor protect itself (a
	// container's root may lack it); the child must not keep it either way.
	auto caps =
	    proc_sigset(getpid(), "CapEff"); // a hex mask like the others
	bool can_protect = caps && (*caps & (uint64_t{1} << 24)) != 0;
	if (can_protect) {
		EXPECT_EQ(read_file("/proc/" + std::to_string(sup) +
		              "/oom_score_adj"),
		    "-1000\n");
	} else {
		RecordProperty("oom_protection",
		    "not checked: no CAP_SYS_RESOURCE");
	}

	for (size_t i = 0; i < 2; i++) {
		auto &r = reports[i];
		SCOPED_TRACE("child " + std::to_string(i + 1));
		EXPECT_EQ(probe_fds(r), (std::vector<int>{0, 1, 2, 5}));
		EXPECT_EQ(r["fd.0"], "/dev/null");
		EXPECT_EQ(r["fd.1"].rfind("pipe:", 0), 0u) << r["fd.1"];
		EXPECT_EQ(r["fd.2"], r["fd.1"]);
		EXPECT_EQ(r["fd.5"], extra);
		EXPECT_EQ(r["SigBlk"], mask_text(sigbit(SIGUSR1)));
		EXPECT_EQ(r["SigIgn"], mask_text(0));
		EXPECT_EQ(r["sighup"], "default");
		EXPECT_EQ(r["sigterm"], "default");
		EXPECT_EQ(r["oom_score_adj"], "123");
	}
	EXPECT_NE(reports[0]["fd.1"], reports[1]["fd.1"])
	    << "each child has a pipe of its own";

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

// Started with its standard output and error closed (and no -f), kivren's
// own descriptors take the standard numbers.  After a reopen freed the
// output file's old number, the next child's pipe can get descriptor 1 for
// its read end; the command must still get the pipe as both streams, not a
// closed stdout.
TEST(CommandStart, PipeOnTheStandardNumbersStillReachesTheCommand)
{
	TempDir dir;
	std::string out = dir.file("out"), report = dir.file("report");
	RunOptions opts;
	opts.in_child = [] {
		close(STDOUT_FILENO);
		close(STDERR_FILENO);
		return true;
	};
	kivren_test::RunResult run =
	    run_kivren({"-H", "-r", "-o", out, helper_path("probe"), report,
	                   "0"},
	        opts);
	ASSERT_TRUE(started(run));
	ASSERT_TRUE(wait_probe_report(report, 10, 1));
	run.detached.signal(SIGHUP);
	auto reports = [&] {
		return parse_probe_reports(read_file(report).value_or(""));
	};
	ASSERT_TRUE(wait_until([&] { return reports().size() >= 3; }, 20));
	for (auto &r : reports()) {
		EXPECT_EQ(probe_fds(r), (std::vector<int>{0, 1, 2}));
		EXPECT_EQ(r["fd.1"].rfind("pipe:", 0), 0u) << r["fd.1"];
		EXPECT_EQ(r["fd.2"], r["fd.1"]);
	}
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

// Standard output a pipe: the supervisor writes it through a description of
// its own (non-blocking, its own flags), opened once more; that one must not
// reach the command either.
TEST(CommandStart, OwnDescriptionOfStandardOutputIsNotInherited)
{
	TempDir dir;
	std::string report = dir.file("report");
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0) << errno_text("pipe2");
	RunOptions opts;
	opts.pass_fds = {{p[1], 7}};
	opts.in_child = [] {
		return dup2(7, STDOUT_FILENO) == 1 && close(7) == 0;
	};
	kivren_test::RunResult run =
	    run_kivren({"-P", dir.file("sup.pid"), helper_path("probe"), report,
	                   "forever"},
	        opts);
	close(p[1]);
	ASSERT_TRUE(started(run)) << run.err();
	auto r = wait_probe_report(report, 10, 1);
	ASSERT_TRUE(r);
	pid_t sup = run.detached.pid();
	auto own = proc_fds(sup);
	const std::string stdout_pipe = own[1];
	EXPECT_EQ(stdout_pipe.rfind("pipe:", 0), 0u) << stdout_pipe;
	EXPECT_TRUE(std::any_of(own.begin(), own.end(),
	    [&](const auto &fd) {
		    return fd.first > 2 && fd.second == stdout_pipe;
	    }))
	    << "no description of its own: " << ::testing::PrintToString(own);
	EXPECT_EQ(probe_fds(*r), (std::vector<int>{0, 1, 2}));
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	close(p[0]);
}

} // namespace
