// The output file on its way to the disk: a reopen on SIGHUP flushes the
// old descriptor (fdatasync) before it closes it, so that a rotated file is
// whole on disk before anyone compresses or ships it, and the orderly end
// flushes the file before the pidfiles go.  A flush that fails warns and
// the stop goes on.  Seen through strace.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// Group `group` of `pattern` in each line of the strace log that has it.
std::vector<std::string>
matches(const std::string &log, const std::string &pattern, int group)
{
	const std::regex re(pattern);
	std::vector<std::string> found;
	for (const std::string &line :
	    split_lines(read_file(log).value_or(""))) {
		std::smatch m;
		if (std::regex_search(line, m, re))
			found.push_back(m[group]);
	}
	return found;
}

// The calls of process `pid`, in order, as strace -f logged them:
// "close(5)", "fdatasync(5)", "unlinkat(4, \"sup.pid\", 0)", ...
std::vector<std::string>
calls(const std::string &log, pid_t pid)
{
	return matches(log, "^" + std::to_string(pid) + R"(\s+(\w+\([^)]*\)))",
	    1);
}

// The descriptor each open of `path` returned, in order.
std::vector<std::string>
opens_of(const std::string &log, const std::string &path)
{
	return matches(log,
	    "open(at)?\\((AT_FDCWD, )?\"" + path + "\".*\\) += (\\d+)", 3);
}

// Where a call that holds `text` comes first in `seen` at or after `from`;
// seen.size() if nowhere.
size_t
first(const std::vector<std::string> &seen, const std::string &text,
    size_t from = 0)
{
	for (size_t i = from; i < seen.size(); i++)
		if (seen[i].find(text) != std::string::npos)
			return i;
	return seen.size();
}

struct FlushRun {
	std::string log, out, pidfile, err, end;
	pid_t supervisor = -1;
};

// A supervisor relaying a line every 10 ms to `out`: the file rotated
// (renamed, SIGHUP), then the supervisor stopped.  `inject` is an extra
// strace option, or empty.
FlushRun
rotate_then_stop(TempDir &dir, const std::string &inject)
{
	FlushRun r;
	r.log = dir.file("strace.log");
	r.out = dir.file("out");
	r.pidfile = dir.file("sup.pid");
	std::vector<std::string> options = {"-e",
	    "trace=fsync,fdatasync,close,open,openat,unlink,unlinkat"};
	if (!inject.empty())
		options.insert(options.end(), {"-e", inject});
	RunResult run = run_kivren_traced(r.log, options,
	    {"-H", "-o", r.out, "-P", r.pidfile, helper_path("numbers"), "0",
	        "10000"});
	EXPECT_TRUE(started(run)) << run.err();
	r.supervisor = run.detached.pid();
	EXPECT_TRUE(wait_for_file(r.out, 10)) << run.err();
	EXPECT_EQ(rename(r.out.c_str(), (r.out + ".1").c_str()), 0);
	run.detached.signal(SIGHUP);
	EXPECT_TRUE(wait_for_file(r.out, 10)) << "no reopen: " << run.err();
	run.detached.signal(SIGTERM);
	r.end = end_of(run.detached, 10);
	r.err = run.err();
	return r;
}

TEST(OutputFlush, ReopenFlushesTheOldFileAndTheEndFlushesTheFile)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	FlushRun r = rotate_then_stop(dir, "");
	EXPECT_EQ(r.end, "exit 1") << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(file_exists(r.pidfile));

	const std::vector<std::string> fds = opens_of(r.log, r.out);
	ASSERT_EQ(fds.size(), 2u) << read_file(r.log).value_or("");
	const std::vector<std::string> seen = calls(r.log, r.supervisor);
	// The reopen: the old file is flushed, then the new one opened (so
	// that a script that waits for it finds the old one on disk), then
	// the old one closed.
	const size_t old_flushed = first(seen, "fdatasync(" + fds[0] + ")");
	const size_t old_closed = first(seen, "close(" + fds[0] + ")");
	EXPECT_LT(old_flushed, seen.size()) << "the old file was not flushed";
	EXPECT_LT(old_flushed, old_closed);
	// (The first open was the invoker's, before the detach.)
	const size_t reopened = first(seen, "\"" + r.out + "\"");
	EXPECT_LT(reopened, seen.size()) << "no reopen";
	EXPECT_LT(old_flushed, reopened) << "the new file was opened first";
	// The end: the file is flushed, then the pidfile removed.
	const size_t new_flushed =
	    first(seen, "fdatasync(" + fds[1] + ")", old_closed);
	// (Removed by name, from a descriptor of its directory.)
	const size_t removed = first(seen, "\"sup.pid\"", old_closed);
	EXPECT_LT(new_flushed, seen.size()) << "the file was not flushed";
	EXPECT_LT(removed, seen.size()) << "the pidfile was not removed";
	EXPECT_LT(new_flushed, removed) << "the pidfile went first";
}

TEST(OutputFlush, AFailedFlushWarnsAndTheStopGoesOn)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	FlushRun r = rotate_then_stop(dir, "inject=fdatasync:error=EIO");
	EXPECT_EQ(r.end, "exit 1") << r.err;
	EXPECT_FALSE(file_exists(r.pidfile));
	EXPECT_EQ(r.err,
	    "kivren: fdatasync: Input/output error\n"
	    "kivren: fdatasync: Input/output error\n");
	// The lines are all there all the same.
	unsigned long next = 0;
	EXPECT_EQ(numbered_fault(read_file(r.out + ".1").value_or(""), 1,
	              &next),
	    "");
	EXPECT_EQ(numbered_fault(read_file(r.out).value_or(""), next), "");
}

} // namespace
