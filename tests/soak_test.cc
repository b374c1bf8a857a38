// Soak: many restart cycles of a short-lived child must leave the supervisor
// as it was after the first ones: the same descriptors, a flat resident set,
// no unreaped child.  Runs only when KIVREN_SOAK_CYCLES is set (the count of
// cycles, default 60 when the value is not a number of 3 or more): one cycle
// takes about a second, the restart delay.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace kivren_test;

constexpr int lines_per_child = 50;

int
soak_cycles()
{
	const char *v = getenv("KIVREN_SOAK_CYCLES");
	if (v == nullptr)
		return 0;
	int n = atoi(v);
	return n >= 3 ? n : 60;
}

// Children of `pid` that have ended and not been reaped.
std::vector<pid_t>
zombie_children(pid_t pid)
{
	std::vector<pid_t> found;
	for (pid_t p : proc_children(pid))
		if (proc_state(p) == 'Z')
			found.push_back(p);
	return found;
}

long
rss_kb(pid_t pid)
{
	auto v = proc_status_field(pid, "VmRSS");
	return v ? atol(v->c_str()) : -1;
}

size_t
completed_children(const std::string &log)
{
	const std::string last =
	    "soak line " + std::to_string(lines_per_child - 1) + "\n";
	return count_of(read_file(log).value_or(""), last);
}

struct sample {
	size_t cycle = 0;
	std::map<int, std::string> fds;
	long rss = -1;
	std::vector<pid_t> zombies;
};

// Takes a sample in the pause between two children, when the child pidfile
// is empty: then no pipe is open, whichever cycle it is.
bool
sample_in_pause(pid_t sup, const std::string &child_pidfile,
    const std::string &log, size_t at_least, sample *s, double seconds)
{
	return wait_until(
	    [&] {
		    auto before = read_file(child_pidfile);
		    size_t cycle = completed_children(log);
		    if (!before || !before->empty() || cycle < at_least)
			    return false;
		    s->fds = proc_fds(sup);
		    s->rss = rss_kb(sup);
		    s->zombies = zombie_children(sup);
		    auto after = read_file(child_pidfile);
		    s->cycle = cycle;
		    return after && after->empty() &&
		        completed_children(log) == cycle;
	    },
	    seconds);
}

std::string
describe(const std::map<int, std::string> &fds)
{
	std::string text;
	for (const auto &[fd, target] : fds)
		text += " " + std::to_string(fd) + "=" + target;
	return text;
}

TEST(Soak, RestartCyclesLeaveTheSupervisorAsItWas)
{
	const int cycles = soak_cycles();
	if (cycles == 0)
		GTEST_SKIP()
		    << "set KIVREN_SOAK_CYCLES to run the soak (about a second per cycle)";

	TempDir dir;
	const std::string log = dir.file("out.log"),
	                  child_pid = dir.file("child.pid"),
	                  sup_pid = dir.file("sup.pid");
	const std::string script = "i=0; while [ $i -lt " +
	    std::to_string(lines_per_child) +
	    " ]; do echo \"soak line $i\"; i=$((i+1)); done";
	kivren_test::RunResult run = run_kivren({"-r", "-o", log, "-p",
	    child_pid, "-P", sup_pid, "/bin/sh", "-c", script});
	ASSERT_TRUE(started(run));
	const pid_t sup = run.detached.pid();

	sample early, late;
	ASSERT_TRUE(sample_in_pause(sup, child_pid, log, 2, &early, 30))
	    << "no pause after the second child";
	ASSERT_TRUE(sample_in_pause(sup, child_pid, log,
	    static_cast<size_t>(cycles), &late, cycles * 3.0 + 30))
	    << "only " << completed_children(log) << " of " << cycles
	    << " children completed";

	printf("soak: %d cycles; after child %zu: %zu fds, VmRSS %ld kB; "
	       "after child %zu: %zu fds, VmRSS %ld kB; zombies %zu\n",
	    cycles, early.cycle, early.fds.size(), early.rss, late.cycle,
	    late.fds.size(), late.rss, late.zombies.size());
	RecordProperty("fds_early", static_cast<int>(early.fds.size()));
	RecordProperty("fds_late", static_cast<int>(late.fds.size()));
	RecordProperty("rss_kb_early", static_cast<int>(early.rss));
	RecordProperty("rss_kb_late", static_cast<int>(late.rss));

	EXPECT_EQ(early.fds, late.fds) << "early:" << describe(early.fds)
	                               << "\nlate: " << describe(late.fds);
	ASSERT_GT(early.rss, 0);
	EXPECT_LE(late.rss, early.rss + 64)
	    << "resident set grew over the cycles";
	EXPECT_TRUE(early.zombies.empty());
	EXPECT_TRUE(late.zombies.empty())
	    << late.zombies.size() << " unreaped children";

	// Every line of every child, in order, nothing else.
	auto text = read_file(log);
	ASSERT_TRUE(text);
	std::string one;
	for (int i = 0; i < lines_per_child; i++)
		one += "soak line " + std::to_string(i) + "\n";
	size_t whole = text->size() / one.size();
	EXPECT_GE(whole, static_cast<size_t>(cycles));
	for (size_t k = 0; k < whole; k++)
		ASSERT_EQ(text->compare(k * one.size(), one.size(), one), 0)
		    << "child " << k;

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

} // namespace
