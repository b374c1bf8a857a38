// The supervisor's warnings never hold it up: with standard error a pipe
// whose reader stopped reading, a warning that finds no room is counted and
// not written, the next one written says how many were not, and SIGTERM
// still stops the supervisor.
//
// The warnings come from an output file on a full 256 KiB tmpfs (a "write"
// warning per line, thousands a second), in a mount namespace of the test's
// own; the child writes 5,000 more lines when it is asked to stop, so that
// the stop itself has warnings to give.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "harness.h"
#include "strace.h"

using namespace kivren_test;

namespace {

const std::string no_space = "kivren: write: No space left on device\n";

// Standard error of the supervisor: a pipe that the test reads only when
// it says so, as a reader that is stopped and continued.
class StderrPipe {
public:
	StderrPipe()
	{
		ok_ = pipe2(fds_, O_CLOEXEC) == 0;
		if (ok_)
			(void)fcntl(fds_[0], F_SETFL, O_NONBLOCK);
	}
	~StderrPipe()
	{
		if (ok_) {
			close(fds_[0]);
			close(fds_[1]);
		}
	}
	bool ok() const { return ok_; }
	int write_end() const { return fds_[1]; }
	// No room left for a writer.
	bool full() const
	{
		struct pollfd pfd = {fds_[1], POLLOUT, 0};
		return poll(&pfd, 1, 0) == 0;
	}
	// Fills the pipe through a description of the test's own, not
	// blocking, as another writer of the same pipe would: the
	// supervisor's description stays as it was.
	bool fill_from_elsewhere() const
	{
		int fd =
		    open(("/proc/self/fd/" + std::to_string(fds_[0])).c_str(),
		        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd == -1)
			return false;
		const std::string line = std::string(511, '#') + "\n";
		while (write(fd, line.data(), line.size()) > 0)
			continue;
		// The last page's rest too: not even a short line fits.
		while (write(fd, "\n", 1) > 0)
			continue;
		close(fd);
		return full();
	}
	// Everything waiting now, appended to what was read before.
	const std::string &read_waiting()
	{
		char buf[65536];
		ssize_t n;
		while ((n = read(fds_[0], buf, sizeof buf)) > 0)
			text_.append(buf, static_cast<size_t>(n));
		return text_;
	}

private:
	int fds_[2] = {-1, -1};
	bool ok_ = false;
	std::string text_;
};

// The count line and the warning written with it: "kivren: N warnings not
// written: standard error had no room" ("1 warning"), then the warning.
// Returns N, or 0 when no such pair is in `text`.
unsigned long
counted_warnings(const std::string &text)
{
	const std::string words = " not written: standard error had no room\n";
	size_t at = text.find(words);
	if (at == std::string::npos)
		return 0;
	size_t start = text.rfind("kivren: ", at);
	if (start == std::string::npos ||
	    text.compare(at + words.size(), no_space.size(), no_space) != 0)
		return 0;
	return std::stoul(text.substr(start + 8, at - start - 8));
}

// kivren relaying into an output file on a full disk, with standard error
// the test's pipe.  A test opens with
//     if (!start())
//             return;
// which is false when it skipped (no small disk here) or failed.
class StderrStalled : public ::testing::Test {
protected:
	bool start()
	{
		begin();
		return !IsSkipped() && !HasFatalFailure();
	}

	TempDir dir;
	// Before the supervisor, which goes first.
	std::optional<SmallDisk> small_disk;
	StderrPipe err;
	RunResult run;

private:
	void begin()
	{
		const std::string disk = dir.file("disk");
		small_disk.emplace(disk, "256k");
		if (!small_disk->ok())
			GTEST_SKIP() << small_disk->skip_reason();
		ASSERT_TRUE(err.ok()) << errno_text("pipe");

		RunOptions options;
		options.pass_fds = {{err.write_end(), STDERR_FILENO}};
		run = run_kivren({"-o", disk + "/out", "-P",
		                     dir.file("sup.pid"), "/bin/sh", "-c",
		                     "trap 'seq 5000; exit 0' TERM; "
		                     "while :; do seq 100; sleep 0.01; done"},
		    options);
		ASSERT_TRUE(started(run));
		ASSERT_GT(fill_file_system(disk + "/filler"), 0)
		    << "the tmpfs could not be filled";
	}
};

TEST_F(StderrStalled, WarningsAreCountedAndTheStopHolds)
{
	if (!start())
		return;

	// The reader stops: the warnings fill the pipe, and those after are
	// counted.  Once it reads again, the next warning says how many.
	ASSERT_TRUE(wait_until([&] { return err.full(); }, 20))
	    << "the warnings did not fill standard error";
	unsigned long counted = 0;
	EXPECT_TRUE(wait_until(
	    [&] {
		    return (counted = counted_warnings(err.read_waiting())) > 0;
	    },
	    20))
	    << "no count of the warnings not written; read "
	    << count_of(err.read_waiting(), "\n") << " lines";

	// Stopped again, the reader holds nothing up.  Nothing waits in this
	// stop (the output file fails at once, standard error is never waited
	// on): the end comes once the child's last lines are read, well inside
	// the harness's usual 10 s for an end.
	ASSERT_TRUE(wait_until([&] { return err.full(); }, 20));
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(dir.file("sup.pid")));

	// Nothing but whole warnings, each of the two kinds.
	const std::string &text = err.read_waiting();
	EXPECT_TRUE(text.empty() || text.back() == '\n');
	for (const std::string &line : split(text, '\n')) {
		if (line.empty())
			continue;
		EXPECT_TRUE(line + "\n" == no_space ||
		    line.find(" not written: standard error had no room") !=
		        std::string::npos)
		    << line;
	}
	record_figure("warnings_counted_while_stalled",
	    static_cast<long long>(counted));
}

// Once the count has been said, the warnings after it are plain again:
// the count starts anew from the warning it was written with.
TEST_F(StderrStalled, CountIsSaidOnceThenWarningsArePlain)
{
	if (!start())
		return;
	ASSERT_TRUE(wait_until([&] { return err.full(); }, 20))
	    << "the warnings did not fill standard error";
	// Read from now on: the count comes with the next warning, then
	// plain warnings, unless the pipe fills again meanwhile (a reader
	// held off the processor for long), which is rare beside them.
	const std::string words = " not written: standard error had no room\n";
	size_t after = std::string::npos;
	EXPECT_TRUE(wait_until(
	    [&] {
		    const std::string &text = err.read_waiting();
		    if (after == std::string::npos) {
			    size_t at = text.find(words);
			    if (at != std::string::npos)
				    after = at + words.size();
		    }
		    return after != std::string::npos &&
		        count_of(text.substr(after), no_space) >= 200;
	    },
	    20))
	    << "no count, or too few warnings after it";
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");

	const std::string rest = err.read_waiting().substr(
	    after == std::string::npos ? err.read_waiting().size() : after);
	EXPECT_LT(count_of(rest, words) * 4, count_of(rest, no_space))
	    << "the count is said again and again: " << rest.substr(0, 400);
}

// Standard error is shared: another writer (the command under -m 1, any
// program given the same pipe) may take the room that poll saw before the
// warning's write comes, and that write must not wait for a reader.  Here
// every poll of the supervisor's is held a while by strace, the child's
// lines on the full disk give a warning each, and the test fills the pipe
// while the poll for the next warning has just seen room; SIGTERM must
// still end the supervisor.
TEST(StderrTakenByAnotherWriter, StopEndsWhenTheRoomGoesBeforeTheWrite)
{
	if (!have_strace())
		GTEST_SKIP() << "strace is not installed";
	TempDir dir;
	const std::string disk = dir.file("disk");
	SmallDisk small_disk(disk, "256k", true);
	if (!small_disk.ok())
		GTEST_SKIP() << small_disk.skip_reason();
	StderrPipe err;
	ASSERT_TRUE(err.ok()) << errno_text("pipe");

	// Far longer than the test needs between a warning read and the
	// pipe filled, so that the fill lands inside the next poll's hold.
	const std::string hold =
	    std::to_string(static_cast<long>(300000 * timeout_scale()));
	RunOptions options;
	options.pass_fds = {{err.write_end(), STDERR_FILENO}};
	RunResult run = run_kivren_traced(dir.file("trace"),
	    {"-e", "trace=poll", "-e", "inject=poll:delay_exit=" + hold},
	    {"-o", disk + "/out", "-P", dir.file("sup.pid"), "/bin/sh", "-c",
	        "seq 6; exec sleep 1000"},
	    options);
	ASSERT_TRUE(started(run)) << run.err();

	// Two warnings read: the pipe had room all along, so whatever poll is
	// under way now has seen room.
	ASSERT_TRUE(wait_until(
	    [&] { return count_of(err.read_waiting(), no_space) >= 2; }, 20))
	    << "no warnings: " << err.read_waiting();
	ASSERT_TRUE(err.fill_from_elsewhere());
	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	EXPECT_FALSE(file_exists(dir.file("sup.pid")));
}

} // namespace
