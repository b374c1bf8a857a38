// A sink that stops taking output must never hold the supervisor: SIGTERM
// reaches the child while the sink is still stalled, and from then on (and
// once the child is gone) a sink that takes nothing for five seconds is
// given up with one warning, so that a child that writes while it stops
// can end and the supervisor ends (status 1, pidfiles removed).  A
// stalled sink that resumes loses nothing; a full or non-blocking standard
// output waits for room.  A reopen never blocks and, when it fails, warns
// and is tried again at the next SIGHUP.  A SIGTERM the supervisor may not
// pass on warns.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

using kivren_test::PrintTo;

// The child is blocked writing to its standard output: the pipe to the
// supervisor is full because the supervisor takes nothing from it.
bool
blocked_in_write(pid_t pid)
{
	auto sys = read_file("/proc/" + std::to_string(pid) + "/syscall");
	if (!sys || proc_state(pid) != 'S')
		return false;
	char *end = nullptr;
	long nr = strtol(sys->c_str(), &end, 10);
	if (end == sys->c_str() ||
	    std::string_view(end).substr(0, 5) != " 0x1 ")
		return false;
#if defined(__i386__)
	// The child is the machine's shell: under an i386 build on an x86_64
	// kernel its calls carry x86_64's numbers.
	if (nr == 1)
		return true;
#endif
	return nr == SYS_write;
}

enum class Sink {
	stdout_fifo,
	stdout_pty,
	stdout_socket,
	syslog_socket,
	output_fifo
};

struct StallCase {
	const char *name;
	Sink sink;
	const char *given_up; // how the warning names the sink
};

const StallCase stall_cases[] = {
    {"StdoutFifoNeverRead", Sink::stdout_fifo, "standard output"},
    {"StdoutPtyStopped", Sink::stdout_pty, "standard output"},
    {"StdoutSocketNeverRead", Sink::stdout_socket, "standard output"},
    {"SyslogNeverRead", Sink::syslog_socket, "syslog"},
    {"OutputFifoNeverRead", Sink::output_fifo, nullptr},
};

// One sink that takes a little and then nothing, until `take()`.
class HeldSink {
public:
	HeldSink(Sink sink, const TempDir &dir) : sink_(sink)
	{
		switch (sink) {
		case Sink::stdout_fifo:
		case Sink::output_fifo:
			path_ = dir.file("fifo");
			if (mkfifo(path_.c_str(), 0600) != 0)
				return;
			reader_ = open(path_.c_str(),
			    O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			if (sink == Sink::stdout_fifo)
				writer_ =
				    open(path_.c_str(), O_WRONLY | O_CLOEXEC);
			break;
		case Sink::stdout_pty: {
			if (openpty(&reader_, &writer_, nullptr, nullptr,
			        nullptr) != 0) {
				skip_ = errno_text("openpty");
				return;
			}
			fcntl(reader_, F_SETFL, O_NONBLOCK);
			fcntl(reader_, F_SETFD, FD_CLOEXEC);
			fcntl(writer_, F_SETFD, FD_CLOEXEC);
			struct termios t;
			tcgetattr(writer_, &t);
			cfmakeraw(&t);
			tcsetattr(writer_, TCSANOW, &t);
			// Output on hold, as after Ctrl-S.
			tcflow(writer_, TCOOFF);
			break;
		}
		case Sink::stdout_socket: {
			int sv[2];
			if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0,
			        sv) != 0)
				return;
			reader_ = sv[0];
			writer_ = sv[1];
			break;
		}
		case Sink::syslog_socket: {
			dev_ = std::make_unique<PrivateDev>();
			if (!dev_->ok()) {
				skip_ = dev_->skip_reason();
				return;
			}
			reader_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			struct sockaddr_un sun = {};
			sun.sun_family = AF_UNIX;
			strcpy(sun.sun_path, "/dev/log");
			if (bind(reader_, reinterpret_cast<sockaddr *>(&sun),
			        sizeof sun) != 0) {
				close(reader_);
				reader_ = -1;
			}
			break;
		}
		}
	}
	~HeldSink()
	{
		if (reader_ >= 0)
			close(reader_);
		if (writer_ >= 0)
			close(writer_);
	}

	bool ok() const
	{
		return reader_ >= 0 && skip_.empty() &&
		    read_file("/proc/self/syscall").has_value();
	}
	const std::string &skip_reason() const
	{
		static const std::string no_syscall =
		    "/proc/PID/syscall cannot be read: a held-back child "
		    "cannot be told";
		return skip_.empty() && reader_ >= 0 ? no_syscall : skip_;
	}

	void add_to(std::vector<std::string> &args, RunOptions &opts) const
	{
		switch (sink_) {
		case Sink::stdout_fifo:
		case Sink::stdout_pty:
		case Sink::stdout_socket:
			opts.pass_fds = {{writer_, 1}};
			if (also_stderr_)
				opts.pass_fds.emplace_back(writer_, 2);
			break;
		case Sink::syslog_socket:
			args.push_back("-S");
			break;
		case Sink::output_fifo:
			args.insert(args.end(), {"-o", path_});
			break;
		}
	}
	// Standard error is the sink too, as in a terminal.
	void also_stderr() { also_stderr_ = true; }
	// The test's copy of standard output, once kivren has its own.
	void started()
	{
		if (sink_ == Sink::stdout_fifo ||
		    sink_ == Sink::stdout_socket) {
			close(writer_);
			writer_ = -1;
		}
	}
	// What comes until the sink has been quiet for a moment; the sink then
	// takes all it gets.  A datagram socket queues only a few messages
	// (ten at the kernel's default net.unix.max_dgram_qlen): the reader
	// waits for the next one instead of leaving the writer to wait for
	// the caller's next poll.
	std::string take()
	{
		if (sink_ == Sink::stdout_pty)
			tcflow(writer_, TCOON);
		std::string got;
		char buf[65536];
		for (;;) {
			ssize_t n = sink_ == Sink::syslog_socket ||
			        sink_ == Sink::stdout_socket
			    ? recv(reader_, buf, sizeof buf, MSG_DONTWAIT)
			    : read(reader_, buf, sizeof buf);
			if (n > 0) {
				got.append(buf, static_cast<size_t>(n));
				continue;
			}
			if (n == -1 && errno == EINTR)
				continue;
			struct pollfd p = {reader_, POLLIN, 0};
			if (n == 0 || poll(&p, 1, quiet_ms) <= 0 ||
			    (p.revents & POLLIN) == 0)
				break;
		}
		return got;
	}

private:
	// A pause in what comes: long beside the supervisor's next write once
	// the reader has made room, short beside the test's deadlines.
	static constexpr int quiet_ms = 50;

	Sink sink_;
	std::string path_;
	std::string skip_;
	std::unique_ptr<PrivateDev> dev_;
	int reader_ = -1;
	int writer_ = -1;
	bool also_stderr_ = false;
};

// kivren with `options` and pidfiles in the test's directory runs `script`
// into a held sink, until the sink has stopped taking output and the child
// is held back.  A test opens with
//     if (!stall(SINK, OPTIONS, SCRIPT))
//             return;
// which is false when the test skipped (no such sink here) or failed.
class StalledSink : public ::testing::Test {
protected:
	bool stall(Sink kind, std::vector<std::string> options,
	    const std::string &script, bool stderr_too = false)
	{
		start(kind, std::move(options), script, stderr_too);
		return !IsSkipped() && !HasFatalFailure();
	}

	TempDir dir;
	std::optional<HeldSink> sink;
	std::string spid, cpid;
	RunResult run;
	pid_t child = -1;

private:
	void start(Sink kind, std::vector<std::string> options,
	    const std::string &script, bool stderr_too)
	{
		sink.emplace(kind, dir);
		if (!sink->ok())
			GTEST_SKIP()
			    << "no stalled sink: " << sink->skip_reason();
		if (stderr_too)
			sink->also_stderr();
		spid = dir.file("s.pid");
		cpid = dir.file("c.pid");
		options.insert(options.end(), {"-P", spid, "-p", cpid});
		RunOptions opts;
		sink->add_to(options, opts);
		options.insert(options.end(), {"sh", "-c", script});
		run = run_kivren(options, opts);
		ASSERT_TRUE(started(run)) << run.err();
		sink->started();
		child = wait_for_pid_file(cpid, 10);
		ASSERT_GT(child, 0);
		ASSERT_TRUE(
		    wait_until([&] { return blocked_in_write(child); }, 10))
		    << "the sink never filled up";
	}
};

class StalledSinkTest : public StalledSink,
                        public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledSinkTest, StopReachesTheChildAndTheDrainGivesUp)
{
	const StallCase &c = GetParam();
	if (!stall(c.sink, {}, "while :; do echo x; done"))
		return;

	run.detached.signal(SIGTERM);
	EXPECT_TRUE(wait_process_ended(child, 5))
	    << "the child did not get SIGTERM while the sink stalled";
	// Nothing is taken from the sink: it is given up after five seconds.
	EXPECT_EQ(end_of(run.detached, 5 + 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(cpid));
	const std::string name =
	    c.given_up != nullptr ? c.given_up : dir.file("fifo");
	EXPECT_EQ(count_of(run.err(),
	              "kivren: " + name + " took nothing for 5 seconds: "),
	    1u)
	    << run.err();
	// What it did not get: at least the line the stop found waiting.
	const std::string err = run.err();
	const size_t colon = err.rfind("seconds: ");
	ASSERT_NE(colon, std::string::npos) << err;
	EXPECT_GE(std::stol(err.substr(colon + 9)), 2) << err;
	EXPECT_TRUE(err.ends_with(" bytes not written\n")) << err;
}

// The sink stalls, the stop comes, and then the sink takes everything:
// nothing is lost, nothing is given up.
TEST_P(StalledSinkTest, StallThenResumeLosesNothing)
{
	const StallCase &c = GetParam();
	// The child ends on SIGTERM after its last line is written.
	if (!stall(c.sink, {},
	        "trap 'echo end; exit 0' TERM; while :; do echo x; done"))
		return;
	run.detached.signal(SIGTERM);

	// Until the last line, or until the supervisor has ended and nothing
	// more can come.
	std::string got;
	ASSERT_TRUE(wait_until(
	    [&] {
		    got += sink->take();
		    return got.ends_with("end\n") ||
		        wait_process_ended(run.detached.pid(), 0);
	    },
	    20))
	    << "the rest never came";
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	got += sink->take();
	EXPECT_EQ(run.err(), "");
	if (c.sink == Sink::syslog_socket) {
		EXPECT_NE(got.find("]: end\n"), std::string::npos);
		return;
	}
	// Every line, in order: the terminal is raw, so bytes pass as they are.
	ASSERT_TRUE(got.ends_with("end\n"));
	const size_t lines = (got.size() - 4) / 2;
	std::string expected;
	for (size_t i = 0; i < lines; i++)
		expected += "x\n";
	EXPECT_EQ(got, expected + "end\n");
}

INSTANTIATE_TEST_SUITE_P(Sinks, StalledSinkTest,
    ::testing::ValuesIn(stall_cases), row_name);

// With -r, a SIGTERM that comes while the drain waits on a stalled sink
// still ends the supervisor instead of a restart.
TEST_F(StalledSink, StopDuringTheDrainEndsARestartingSupervisor)
{
	if (!stall(Sink::stdout_fifo, {"-r"}, "while :; do echo x; done"))
		return;
	// The child ends on its own; the drain then waits on the sink.
	kill(child, SIGKILL);
	ASSERT_TRUE(wait_process_ended(child, 10));
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 5 + 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(spid));
}

// A terminal on hold is standard error as well: the warning of the sink
// given up finds no room there either and must not hold the supervisor.
TEST_F(StalledSink, TerminalOnHoldAsStandardErrorStillEnds)
{
	if (!stall(Sink::stdout_pty, {}, "while :; do echo x; done", true))
		return;
	run.detached.signal(SIGTERM);
	EXPECT_TRUE(wait_process_ended(child, 5));
	EXPECT_EQ(end_of(run.detached, 5 + 10), "exit 1");
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(cpid));
}

// A sink given up in one drain is written again for the next child: the
// give-up ends with the drain, and a restarted child's lines wait for room
// as before.
TEST_F(StalledSink, GivenUpSinkIsWrittenAgainAfterARestart)
{
	const std::string mark = dir.file("restarted");
	if (!stall(Sink::stdout_fifo, {"-R", "1"},
	        "if [ -e '" + mark + "' ]; then echo after; exec sleep 600; " +
	            "fi; : > '" + mark + "'; while :; do echo x; done"))
		return;
	kill(child, SIGKILL);
	ASSERT_TRUE(wait_until(
	    [&] {
		    return run.err().find(" took nothing for ") !=
		        std::string::npos;
	    },
	    5 + 10))
	    << "the drain did not give up: " << run.err();
	std::string got;
	EXPECT_TRUE(wait_until(
	    [&] {
		    got += sink->take();
		    return got.ends_with("after\n");
	    },
	    10))
	    << "the restarted child's line never came; got " << got.size()
	    << " bytes";
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(count_of(run.err(), " took nothing for "), 1u) << run.err();
}

// SIGHUP's signal `pid` has taken: it is pending no more.
bool
sighup_taken(pid_t pid)
{
	const std::string status =
	    read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
	for (const char *field : {"SigPnd:\t", "ShdPnd:\t"}) {
		const size_t at = status.find(field);
		if (at == std::string::npos)
			return false;
		const unsigned long long mask =
		    std::stoull(status.substr(at + strlen(field), 16), nullptr,
		        16);
		if (mask & (1ULL << (SIGHUP - 1)))
			return false;
	}
	return true;
}

// A SIGHUP that comes while a write waits for room on the output file (a
// FIFO whose reader has stopped) reopens it only once that write is over:
// the write goes on when the reader takes again, and so does every line
// after it.
TEST_F(StalledSink, SighupWhileTheOutputFileIsFullReopensAfterTheWrite)
{
	const std::string stop = dir.file("stop");
	if (!stall(Sink::output_fifo, {"-H"},
	        "exec '" + helper_path("numbers") + "' -s '" + stop + "' 0"))
		return;
	run.detached.signal(SIGHUP);
	ASSERT_TRUE(
	    wait_until([&] { return sighup_taken(run.detached.pid()); }, 10));

	write_file(stop, "");
	std::string got;
	EXPECT_TRUE(wait_until(
	    [&] {
		    got += sink->take();
		    return got.ends_with("end\n");
	    },
	    20))
	    << "the output stopped after the SIGHUP; got " << got.size()
	    << " bytes: " << run.err();
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	got += sink->take();
	ASSERT_TRUE(got.ends_with("end\n"));
	EXPECT_EQ(numbered_fault(std::string_view(got).substr(0,
	                             got.size() - 4),
	              1),
	    "");
	EXPECT_EQ(run.err(), "");
}

// What a give-up reports lost is what its own drain lost: the count starts
// anew with each child.  The first child leaves the supervisor's read and
// a full pipe behind (far more than the second child writes); the second
// writes the few lines of `seq 10000` (48,894 bytes, less than the pipe
// holds) and ends, into the same standard output, still stalled.
TEST_F(StalledSink, EachGiveUpCountsOnlyWhatItsOwnDrainLost)
{
	const std::string mark = dir.file("restarted");
	if (!stall(Sink::stdout_fifo, {"-R", "1"},
	        "if [ -e '" + mark + "' ]; then exec seq 10000; fi; : > '" +
	            mark + "'; while :; do echo x; done"))
		return;
	kill(child, SIGKILL);
	const std::string words = "took nothing for 5 seconds: ";
	ASSERT_TRUE(wait_until(
	    [&] { return count_of(run.err(), " bytes not written\n") >= 2; },
	    2 * (5 + 1) + 20))
	    << run.err();
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 5 + 10), "exit 1") << run.err();

	const std::string err = run.err();
	const size_t first = err.find(words);
	ASSERT_NE(first, std::string::npos) << err;
	const size_t second = err.find(words, first + 1);
	ASSERT_NE(second, std::string::npos) << err;
	const long lost_first = std::stol(err.substr(first + words.size()));
	const long lost_second = std::stol(err.substr(second + words.size()));
	EXPECT_GT(lost_first, 48894) << err;
	EXPECT_GT(lost_second, 0) << err;
	EXPECT_LE(lost_second, 48894)
	    << "the first drain's loss counted again: " << err;
}

// The five seconds a stalled sink is given run from the start of its wait:
// signals that come meanwhile (a SIGHUP every 100 ms here, as a rotation
// script in a loop would send) do not start them anew, so the supervisor
// still ends.
TEST_F(StalledSink, SignalsDuringTheDrainDoNotPostponeTheGiveUp)
{
	if (!stall(Sink::stdout_fifo, {}, "while :; do echo x; done"))
		return;
	kill(child, SIGKILL);
	ASSERT_TRUE(wait_process_ended(child, 10));

	auto next = std::chrono::steady_clock::now();
	EXPECT_TRUE(wait_until(
	    [&] {
		    if (std::chrono::steady_clock::now() >= next) {
			    run.detached.signal(SIGHUP);
			    next += std::chrono::milliseconds(100);
		    }
		    return wait_process_ended(run.detached.pid(), 0);
	    },
	    5 + 10))
	    << "the SIGHUPs kept the drain waiting: " << run.err();
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(count_of(run.err(),
	              "kivren: standard output took nothing for 5 seconds: "),
	    1u)
	    << run.err();
	EXPECT_FALSE(file_exists(spid));
}

// A standard output shared in non-blocking mode: a full pipe is waited on,
// not a lost line; also where the supervisor cannot have a description of
// its own (no /proc) and writes the shared one.
struct OwnCase {
	const char *name;
	bool own_description;
};

const OwnCase own_cases[] = {
    {"OwnDescription", true},
    {"SharedDescription", false},
};

class NonBlockingStdout : public ::testing::TestWithParam<OwnCase> {};

TEST_P(NonBlockingStdout, WaitsForRoom)
{
	if (!GetParam().own_description && !have_strace())
		GTEST_SKIP() << "strace is not installed";
	if (!read_file("/proc/self/syscall"))
		GTEST_SKIP() << "/proc/PID/syscall cannot be read: a held-back "
		                "child cannot be told";
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
	TempDir dir;
	const std::string spid = dir.file("s.pid"), cpid = dir.file("c.pid");
	RunOptions opts;
	opts.pass_fds = {{fds[1], 1}};
	const std::vector<std::string> args{"-P", spid, "-p", cpid,
	    helper_path("numbers"), "100000"};
	RunResult run = GetParam().own_description
	    ? run_kivren(args, opts)
	    : run_kivren_traced(dir.file("strace.log"),
	          {"--seccomp-bpf", "-e", "trace=openat", "-P",
	              "/proc/self/fd/1", "-e", "inject=openat:error=ENOENT"},
	          args, opts);
	close(fds[1]);
	ASSERT_TRUE(started(run)) << run.err();
	// The reader comes late: the pipe has long been full.
	const pid_t child = wait_for_pid_file(cpid, 10);
	ASSERT_GT(child, 0);
	// Held back by the full pipe; or, where lines are dropped, done.
	ASSERT_TRUE(wait_until(
	    [&] {
		    return blocked_in_write(child) ||
		        wait_process_ended(child, 0);
	    },
	    10));
	std::string got;
	char buf[65536];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		got.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	unsigned long next = 0;
	EXPECT_EQ(numbered_fault(got, 1, &next), "");
	EXPECT_EQ(next, 100001u) << run.err();
	// strace writes its log as it ends, just after kivren.
	if (!GetParam().own_description) {
		EXPECT_TRUE(wait_for_file_contains(dir.file("strace.log"),
		    "(INJECTED)", 10))
		    << "the supervisor got its own description all the same: "
		    << read_file(dir.file("strace.log")).value_or("no log")
		    << run.err();
	}
}

INSTANTIATE_TEST_SUITE_P(Sinks, NonBlockingStdout,
    ::testing::ValuesIn(own_cases), row_name);

// -H -o FIFO whose reader went away: the reopen fails at once (no reader),
// warns, and the stop is answered.
TEST_F(StalledSink, ReopenOfAFifoWithoutReaderDoesNotBlock)
{
	const std::string fifo = dir.file("fifo");
	spid = dir.file("s.pid");
	cpid = dir.file("c.pid");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	run = run_kivren(
	    {"-H", "-o", fifo, "-P", spid, "-p", cpid, "sleep", "100"});
	ASSERT_TRUE(started(run)) << run.err();
	child = wait_for_pid_file(cpid, 10);
	ASSERT_GT(child, 0);
	close(reader);

	run.detached.signal(SIGHUP);
	EXPECT_TRUE(
	    run.wait_err_contains("kivren: " + errno_text(fifo, ENXIO) + "\n",
	        10))
	    << run.err();
	run.detached.signal(SIGTERM);
	EXPECT_TRUE(wait_process_ended(child, 5));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(spid));
}

// A reopen that fails warns with the path and the reason; the lines go to
// standard output meanwhile, and a later SIGHUP brings the file back.
TEST_F(StalledSink, FailedReopenIsTriedAgainAtTheNextSighup)
{
	const std::string sub = dir.file("logs"), log = sub + "/out.log";
	spid = dir.file("s.pid");
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	run = run_kivren({"-H", "-o", log, "-P", spid, "sh", "-c",
	    "i=0; while :; do i=$((i+1)); echo $i; sleep 0.02; done"});
	ASSERT_TRUE(started(run)) << run.err();
	ASSERT_TRUE(wait_for_file_contains(log, "3\n", 10));
	remove_tree(sub);

	const std::string warning = "kivren: " + errno_text(log, ENOENT) + "\n";
	run.detached.signal(SIGHUP);
	ASSERT_TRUE(run.wait_err_contains(warning, 10)) << run.err();
	EXPECT_EQ(run.err(), warning) << "one warning per failed reopen";
	ASSERT_TRUE(wait_until([&] { return run.out().size() > 4; }, 10))
	    << "the lines did not go to standard output";

	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	run.detached.signal(SIGHUP);
	EXPECT_TRUE(wait_for_file(log, 10).has_value())
	    << "the file did not come back";
	EXPECT_EQ(run.err(), warning);
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
}

// Without CAP_KILL, root's SIGTERM to a child running as another user
// fails: it warns, and the supervisor goes on waiting for the child.
TEST_F(StalledSink, RefusedKillWarnsAndTheChildIsStillWaitedFor)
{
	if (std::string why = root_missing("-u"); !why.empty())
		GTEST_SKIP() << why;
	if (!have_tool("setpriv"))
		GTEST_SKIP() << "setpriv is not installed";
	if (chmod(dir.path().c_str(), 0755) != 0)
		GTEST_SKIP() << "cannot open the directory to nobody";
	spid = dir.file("s.pid");
	cpid = dir.file("c.pid");
	RunOptions opts;
	opts.program = "/usr/bin/setpriv";
	opts.argv0 = "setpriv";
	run = run_kivren({"--bounding-set", "-kill", "--inh-caps", "-kill",
	                     kivren_path(), "-u", "nobody", "-P", spid, "-p",
	                     cpid, "-o", dir.file("o.log"), "sleep", "100"},
	    opts);
	ASSERT_TRUE(started(run)) << run.err();
	child = wait_for_pid_file(cpid, 10);
	ASSERT_GT(child, 0);
	ASSERT_TRUE(wait_until(
	    [&] {
		    auto uid = proc_status_field(child, "Uid");
		    return uid && !uid->starts_with("0\t");
	    },
	    10));

	run.detached.signal(SIGTERM);
	EXPECT_TRUE(
	    run.wait_err_contains("kivren: " + errno_text("kill", EPERM) + "\n",
	        10))
	    << run.err();
	EXPECT_TRUE(run.detached.running());
	EXPECT_EQ(read_file(cpid), std::to_string(child) + "\n");
	// The child's end is still seen.
	kill(child, SIGKILL);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(spid));
}

// A service that writes while it stops, into a sink that takes nothing:
// once SIGTERM was passed on, the sink is given up after five seconds as
// in the drain (the same warning), so the relay reads on, the child's last
// writes go through and it ends.  Before the stop nothing changes.
struct WritingStopCase {
	const char *name;
	Sink sink;
	const char *given_up;    // how the warning names the sink
	bool restarting_handler; // else a shell's trap
};

const WritingStopCase writing_stop_cases[] = {
    {"FifoShellTrap", Sink::stdout_fifo, "standard output", false},
    {"FifoRestartingHandler", Sink::stdout_fifo, "standard output", true},
    {"SyslogShellTrap", Sink::syslog_socket, "syslog", false},
    {"SyslogRestartingHandler", Sink::syslog_socket, "syslog", true},
};

class ChildWritingWhileItStops
    : public StalledSink,
      public ::testing::WithParamInterface<WritingStopCase> {};

TEST_P(ChildWritingWhileItStops, EndsOnceTheStalledSinkIsGivenUp)
{
	const WritingStopCase &c = GetParam();
	if (!c.restarting_handler && !have_tool("bash"))
		GTEST_SKIP() << "bash is not installed";
	if (!stall(c.sink, {},
	        c.restarting_handler
	            ? "exec '" + helper_path("term_writer") + "'"
	            : "exec bash -c 'trap \"echo stopping; exit 0\" TERM; "
	              "while :; do echo tick; done'"))
		return;

	run.detached.signal(SIGTERM);
	EXPECT_TRUE(wait_process_ended(child, 5 + 10))
	    << "the child never got its last line out";
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(spid));
	EXPECT_FALSE(file_exists(cpid));
	const std::string err = run.err();
	EXPECT_EQ(count_of(err,
	              std::string("kivren: ") + c.given_up +
	                  " took nothing for 5 seconds: "),
	    1u)
	    << err;
	// Among what it did not get: the last line, "stopping".
	const size_t colon = err.rfind("seconds: ");
	ASSERT_NE(colon, std::string::npos) << err;
	EXPECT_GE(std::stol(err.substr(colon + 9)), 9) << err;
	EXPECT_TRUE(err.ends_with(" bytes not written\n")) << err;
}

INSTANTIATE_TEST_SUITE_P(Sinks, ChildWritingWhileItStops,
    ::testing::ValuesIn(writing_stop_cases), row_name);

// Until SIGTERM a sink may hold the child back for as long as it stalls:
// longer than the give-up's five seconds, nothing is given up.
TEST_F(StalledSink, StallBeforeTheStopHoldsTheChildBack)
{
	if (!stall(Sink::stdout_fifo, {}, "while :; do echo x; done"))
		return;
	// Not a wait for a condition: the time nothing may happen in.
	sleep(6);
	EXPECT_TRUE(blocked_in_write(child)) << "the child was let go";
	EXPECT_EQ(run.err(), "");
	// The sink takes again: what was held back comes, and the stop ends.
	run.detached.signal(SIGTERM);
	std::string got;
	EXPECT_TRUE(wait_until(
	    [&] {
		    got += sink->take();
		    return wait_process_ended(run.detached.pid(), 0);
	    },
	    5 + 10))
	    << "the supervisor did not end";
	EXPECT_GT(got.size(), 65536u) << "the lines held back never came";
	EXPECT_EQ(got.find_first_not_of("x\n"), std::string::npos);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
}

// The child pidfile is emptied as soon as the child is reaped, not after
// a drain that a stalled sink holds for five seconds: meanwhile its pid
// may name another process.
TEST_F(StalledSink, ChildPidfileIsEmptiedBeforeTheDrainIsOver)
{
	if (!stall(Sink::stdout_fifo, {"-R", "100"},
	        "while :; do echo x; done"))
		return;
	kill(child, SIGKILL);
	// The drain ends with its warning: what was seen before that was seen
	// during the drain.
	std::string err_before;
	EXPECT_TRUE(wait_until(
	    [&] {
		    err_before = run.err();
		    return read_file(cpid) == std::string();
	    },
	    5 + 10))
	    << "the child pidfile was never emptied";
	EXPECT_EQ(count_of(err_before, " took nothing for "), 0u)
	    << "emptied only after the drain: " << err_before;
	EXPECT_TRUE(run.wait_err_contains(" took nothing for ", 5 + 10))
	    << run.err();
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_FALSE(file_exists(cpid));
}

} // namespace
