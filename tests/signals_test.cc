// Signals to the supervisor: SIGTERM goes to the child's pid alone and only
// once; SIGHUP never reaches the child and, with -H, reopens the output file
// so that it can be rotated.
//
// The commands here keep SIGHUP and SIGTERM blocked (tests/helpers/holdsig),
// so a signal sent to them stays pending where /proc shows it: what reached
// a process is read at once, without waiting to see whether it dies.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

bool
pending(pid_t pid, int signo)
{
	auto set = proc_sigset(pid, "ShdPnd");
	return set && (*set & sigbit(signo)) != 0;
}

// True once the supervisor has taken `signo` off its queue (it keeps the
// signals it watches blocked, so until then they are pending).
bool
consumed(pid_t sup, int signo)
{
	return wait_until([&] { return !pending(sup, signo); }, 10);
}

// SIGTERM is sent to the child's pid, not to its process group: a
// background process of the child in the same group gets nothing.
TEST(Sigterm, ReachesTheChildAlone)
{
	TempDir dir;
	std::string gc_file = dir.file("gc.pid"), report = dir.file("report");
	std::string cpid = dir.file("child.pid"), spid = dir.file("sup.pid");
	kivren_test::RunResult run =
	    run_kivren({"-p", cpid, "-P", spid, "sh", "-c",
	        helper_path("holdsig") + " " + gc_file + " & exec " +
	            helper_path("probe") + " " + report + " forever"});
	ASSERT_TRUE(started(run));
	auto probe = wait_probe_report(report);
	ASSERT_TRUE(probe);
	pid_t child = std::stoi((*probe)["pid"]);
	pid_t gc = wait_for_pid_file(gc_file, 10);
	ASSERT_GT(gc, 0);
	ASSERT_EQ(proc_pgrp(gc), proc_pgrp(child))
	    << "the test needs one process group";

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_TRUE(wait_process_ended(child, 10));
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
	// The supervisor sent its signals before it ended.
	EXPECT_NE(proc_state(gc), 0);
	EXPECT_FALSE(pending(gc, SIGTERM));
	kill_pid_in_file(gc_file);
}

// A second SIGTERM while the child is still stopping does nothing: no
// stronger signal, no early exit; the supervisor waits as long as the child
// runs.
TEST(Sigterm, SecondOneDoesNothing)
{
	TempDir dir;
	std::string cpid = dir.file("child.pid"), spid = dir.file("sup.pid");
	std::string child_file = dir.file("holdsig.pid");
	kivren_test::RunResult run = run_kivren(
	    {"-r", "-p", cpid, "-P", spid, helper_path("holdsig"), child_file});
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();
	pid_t child = wait_for_pid_file(child_file, 10);
	ASSERT_GT(child, 0);

	run.detached.signal(SIGTERM);
	ASSERT_TRUE(wait_until([&] { return pending(child, SIGTERM); }, 10));
	run.detached.signal(SIGTERM);
	ASSERT_TRUE(consumed(sup, SIGTERM));
	// Nothing is to happen: give a wrong reaction time to show.
	EXPECT_FALSE(wait_until(
	    [&] { return proc_state(sup) == 'Z' || proc_state(child) == 0; },
	    1));
	EXPECT_EQ(read_file(cpid), std::to_string(child) + "\n");
	EXPECT_TRUE(file_exists(spid));

	kill(child, SIGKILL);
	// SIGTERM also cleared the restart.
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
}

// A stopped child (a job-control stop, a debugger) is continued right
// after the SIGTERM, so that its handler runs and it ends as a running one
// would.
TEST(Sigterm, ContinuesAStoppedChild)
{
	TempDir dir;
	std::string cpid = dir.file("child.pid"), spid = dir.file("sup.pid");
	kivren_test::RunResult run = run_kivren({"-p", cpid, "-P", spid, "sh",
	    "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
	ASSERT_TRUE(started(run));
	pid_t child = wait_for_pid_file(cpid, 10);
	ASSERT_GT(child, 0);
	ASSERT_EQ(kill(child, SIGSTOP), 0);
	ASSERT_TRUE(wait_until([&] { return proc_state(child) == 'T'; }, 10));

	run.detached.signal(SIGTERM);
	EXPECT_TRUE(wait_process_ended(child, 10))
	    << "the stopped child was never continued";
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(cpid));
	EXPECT_FALSE(file_exists(spid));
}

class SighupTest : public ::testing::TestWithParam<bool> {};

// SIGHUP is the supervisor's alone, with or without -H.  It is sent before a
// SIGTERM that does reach the child, so it has been handled by the time that
// one is pending there.
TEST_P(SighupTest, IsNeverPassedOn)
{
	TempDir dir;
	std::string child_file = dir.file("holdsig.pid");
	std::vector<std::string> args{"-o", dir.file("out")};
	if (GetParam())
		args.push_back("-H");
	args.insert(args.end(), {helper_path("holdsig"), child_file});
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));
	pid_t child = wait_for_pid_file(child_file, 10);
	ASSERT_GT(child, 0);

	run.detached.signal(SIGHUP);
	run.detached.signal(SIGTERM);
	ASSERT_TRUE(wait_until([&] { return pending(child, SIGTERM); }, 10));
	EXPECT_FALSE(pending(child, SIGHUP));
	kill(child, SIGKILL);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Reopen, SighupTest, ::testing::Bool(),
    [](const auto &info) { return info.param ? "with_H" : "without_H"; });

// A file written by the numbers helper: its lines, then an "end" line if
// the writer was told to stop.
struct Numbered {
	std::string text; // without the "end" line
	bool ended = false;
	bool whole = true; // the file ends with a newline
};

Numbered
numbered(const std::string &path)
{
	Numbered n;
	n.text = read_file(path).value_or("");
	n.whole = n.text.empty() || n.text.back() == '\n';
	n.ended = n.text.ends_with("end\n");
	if (n.ended)
		n.text.resize(n.text.size() - 4);
	return n;
}

size_t
line_count(const std::string &path)
{
	return split_lines(read_file(path).value_or("")).size();
}

// A child that writes a numbered line every millisecond until told to stop.
std::vector<std::string>
steady_writer(const TempDir &dir)
{
	return {helper_path("numbers"), "-s", dir.file("stop"), "0", "1000"};
}

// Rotation: rename the file, send SIGHUP; every line is in exactly one of
// the two files, whole, in order, none lost.
TEST(Rotation, SighupWithHReopensTheFile)
{
	TempDir dir;
	std::string out = dir.file("out"), old = dir.file("out.1");
	std::vector<std::string> args{"-H", "-o", out};
	auto writer = steady_writer(dir);
	args.insert(args.end(), writer.begin(), writer.end());
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));

	ASSERT_TRUE(wait_until([&] { return line_count(out) >= 1000; }, 10));
	ASSERT_EQ(rename(out.c_str(), old.c_str()), 0);
	run.detached.signal(SIGHUP);
	ASSERT_TRUE(wait_until([&] { return line_count(out) >= 1000; }, 10))
	    << "nothing reached a reopened file";
	write_file(dir.file("stop"), "");
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");

	struct stat sb;
	ASSERT_EQ(stat(out.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 0777, 0600u);
	Numbered first = numbered(old), second = numbered(out);
	EXPECT_TRUE(first.whole);
	EXPECT_TRUE(second.whole);
	EXPECT_FALSE(first.ended);
	EXPECT_TRUE(second.ended) << "the writer did not finish";
	unsigned long next = 0;
	EXPECT_EQ(numbered_fault(first.text, 1, &next), "");
	EXPECT_EQ(numbered_fault(second.text, next, nullptr), "");
	RecordProperty("lines_before",
	    static_cast<int>(first.text.size() / numbered_line_length));
	RecordProperty("lines_after",
	    static_cast<int>(second.text.size() / numbered_line_length));
}

// Without -H a SIGHUP changes nothing: the file keeps growing under its old
// name, and the child, which would die of a SIGHUP, writes to the end.
TEST(Rotation, SighupWithoutHKeepsTheFile)
{
	TempDir dir;
	std::string out = dir.file("out"), old = dir.file("out.1");
	std::vector<std::string> args{"-o", out};
	auto writer = steady_writer(dir);
	args.insert(args.end(), writer.begin(), writer.end());
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();

	ASSERT_TRUE(wait_until([&] { return line_count(out) >= 1000; }, 10));
	ASSERT_EQ(rename(out.c_str(), old.c_str()), 0);
	run.detached.signal(SIGHUP);
	ASSERT_TRUE(consumed(sup, SIGHUP));
	size_t at_signal = line_count(old);
	ASSERT_TRUE(
	    wait_until([&] { return line_count(old) >= at_signal + 1000; },
	        10));
	write_file(dir.file("stop"), "");
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");

	EXPECT_FALSE(file_exists(out));
	Numbered all = numbered(old);
	EXPECT_TRUE(all.whole);
	EXPECT_TRUE(all.ended) << "the writer did not finish";
	EXPECT_EQ(numbered_fault(all.text, 1), "");
}

// The pause answers SIGHUP too.
TEST(Rotation, SighupDuringThePauseReopens)
{
	TempDir dir;
	std::string out = dir.file("out"), old = dir.file("out.1");
	kivren_test::RunResult run =
	    run_kivren({"-H", "-R", "30", "-o", out, "sh", "-c", "echo first"});
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();
	ASSERT_TRUE(wait_for_file_contains(out, "first\n", 10));
	ASSERT_TRUE(wait_until([&] { return proc_children(sup).empty(); }, 10));

	ASSERT_EQ(rename(out.c_str(), old.c_str()), 0);
	run.detached.signal(SIGHUP);
	EXPECT_TRUE(wait_until([&] { return file_exists(out); }, 10));
	EXPECT_EQ(proc_children(sup).size(), 0u) << "the pause did not last";
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 15), "exit 1");
	EXPECT_EQ(read_file(old), "first\n");
	EXPECT_EQ(read_file(out), "");
}

} // namespace
