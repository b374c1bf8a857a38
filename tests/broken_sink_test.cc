// A sink that fails under the supervisor must not end it: a pipe or FIFO
// whose reader went away (SIGPIPE), a file at the size limit (SIGXFSZ).
// The write fails (with its "write" warning for each line of the output
// file; standard output's one warning for the outage, and at the end the
// count of lines it did not get), supervision goes on, and SIGTERM still
// ends it in order.  The command gets SIGPIPE and SIGXFSZ as kivren
// was started with them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

using kivren_test::PrintTo;

enum class Sink { stdout_pipe, output_fifo, size_limited_file };

struct SinkCase {
	const char *name;
	Sink sink;
	const char *warning; // per failed write, or once for standard output
};

const SinkCase sink_cases[] = {
    {"StdoutPipeReaderGone", Sink::stdout_pipe,
        "kivren: standard output: Broken pipe\n"},
    {"OutputFifoReaderGone", Sink::output_fifo, "kivren: write: Broken pipe\n"},
    {"OutputFileAtSizeLimit", Sink::size_limited_file,
        "kivren: write: File too large\n"},
};

// Write calls the process has made so far (/proc/PID/io); -1 if unreadable.
long
write_calls(pid_t pid)
{
	auto io = read_file("/proc/" + std::to_string(pid) + "/io");
	auto at = io ? io->find("syscw: ") : std::string::npos;
	return at == std::string::npos ? -1 : std::stol(io->substr(at + 7));
}

class BrokenSink : public ::testing::TestWithParam<SinkCase> {};

TEST_P(BrokenSink, WriteWarnsAndSupervisionGoesOn)
{
	const SinkCase &c = GetParam();
	TempDir dir;
	const std::string spid = dir.file("sup.pid"), out = dir.file("out");
	RunOptions opts;
	std::vector<std::string> args{"-P", spid};
	int reader = -1, writer = -1;
	switch (c.sink) {
	case Sink::stdout_pipe: {
		int fds[2];
		ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
		reader = fds[0];
		fcntl(reader, F_SETFL, O_NONBLOCK);
		writer = fds[1];
		opts.pass_fds = {{writer, 1}};
		break;
	}
	case Sink::output_fifo:
		ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
		reader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		args.insert(args.end(), {"-o", out});
		break;
	case Sink::size_limited_file:
		opts.in_child = [] {
			struct rlimit limit = {4096, 4096};
			return setrlimit(RLIMIT_FSIZE, &limit) == 0;
		};
		args.insert(args.end(), {"-o", out});
		break;
	}
	// Numbered lines without end, one a millisecond.
	args.insert(args.end(), {helper_path("numbers"), "0", "1000"});
	RunResult run = run_kivren(args, opts);
	if (writer >= 0)
		close(writer);
	ASSERT_TRUE(started(run)) << run.err();
	const pid_t sup = run.detached.pid();

	// The reader takes some lines, then goes away.
	if (reader >= 0) {
		char buf[4096];
		ASSERT_TRUE(wait_until(
		    [&] { return read(reader, buf, sizeof buf) > 0; }, 10))
		    << "no lines reached the reader: " << run.err();
		close(reader);
	}

	ASSERT_TRUE(run.wait_err_contains(c.warning, 10))
	    << "the supervisor " << end_of(run.detached, 0) << ": "
	    << run.err();
	// Supervision goes on: the supervisor keeps writing lines that fail,
	// and the child runs.
	const long writes = write_calls(sup);
	ASSERT_GE(writes, 0);
	ASSERT_TRUE(
	    wait_until([&] { return write_calls(sup) >= writes + 20; }, 10))
	    << "the supervisor " << end_of(run.detached, 0) << ": "
	    << run.err();
	EXPECT_EQ(proc_children(sup).size(), 1u);
	if (c.sink != Sink::stdout_pipe) {
		EXPECT_GE(count_of(run.err(), c.warning), 5u)
		    << run.err().substr(0, 300);
		EXPECT_EQ(run.err().find("kivren: write: "),
		    run.err().find(c.warning))
		    << "another warning first: " << run.err().substr(0, 300);
	} else {
		EXPECT_EQ(run.err(), c.warning);
	}

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(spid));
	if (c.sink == Sink::stdout_pipe) {
		EXPECT_TRUE(run.err().starts_with(c.warning));
		EXPECT_TRUE(run.err().ends_with(" lines not written\n"))
		    << run.err();
		EXPECT_EQ(count_of(run.err(), "\n"), 2u) << run.err();
	}
}

INSTANTIATE_TEST_SUITE_P(Relay, BrokenSink, ::testing::ValuesIn(sink_cases),
    row_name);

struct StartCase {
	const char *name;
	bool ignored_at_start; // SIGPIPE and SIGXFSZ ignored in the invoker
	bool supervised;
};

const StartCase start_cases[] = {
    {"DefaultSupervised", false, true},
    {"IgnoredSupervised", true, true},
    {"DefaultDirect", false, false},
    {"IgnoredDirect", true, false},
};

class SinkSignalsAtStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SinkSignalsAtStart, ReachTheCommandAsKivrenGotThem)
{
	const StartCase &c = GetParam();
	TempDir dir;
	const std::string report = dir.file("report");
	RunOptions opts;
	if (c.ignored_at_start)
		opts.ignored_signals = {SIGPIPE, SIGXFSZ};
	std::vector<std::string> args;
	if (c.supervised)
		args = {"-P", dir.file("sup.pid")};
	args.insert(args.end(), {helper_path("probe"), report, "forever"});
	RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(started(run)) << run.err();
	auto r = wait_probe_report(report);
	ASSERT_TRUE(r) << run.err();

	const uint64_t both = sigbit(SIGPIPE) | sigbit(SIGXFSZ);
	const uint64_t ignored = std::stoull((*r)["SigIgn"], nullptr, 16);
	EXPECT_EQ(ignored & both, c.ignored_at_start ? both : 0)
	    << (*r)["SigIgn"];
	if (c.supervised) {
		auto own = proc_sigset(run.detached.pid(), "SigIgn");
		ASSERT_TRUE(own);
		EXPECT_EQ(*own & both, both)
		    << "the supervisor does not ignore both";
	}
}

INSTANTIATE_TEST_SUITE_P(Relay, SinkSignalsAtStart,
    ::testing::ValuesIn(start_cases), row_name);

} // namespace
