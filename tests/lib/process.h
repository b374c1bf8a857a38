// Running the built kivren binary as a real process and owning what it
// detaches, so that nothing a test starts outlives the test.
//
// kivren detaches with daemon(3): the process we start (the "invoker") exits
// at once, and the detached process lives on.  run_kivren first makes the
// test process a child subreaper, so the detached process becomes our child
// when the invoker exits and we can collect its exit status.
//
// Anything a run leaves running is killed (SIGKILL, with its descendants) and
// reaped when the RunResult (its DetachedProcess) goes out of scope.  As a
// last net, a listener installed by this library kills and reaps every child
// of the test process still present when a test ends (a command orphaned by a
// killed supervisor, say), so nothing outlives its test.
//
// Standard output and error of the invoker are captured in files, not pipes:
// without -f the detached process shares them, so a pipe would only reach end
// of file when the detached process ends.  Read them with out()/err() at any
// time; they show what has been written so far by either process.

#ifndef KIVREN_TEST_PROCESS_H
#define KIVREN_TEST_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"

namespace kivren_test {

// ---- programs -------------------------------------------------------------

// KIVREN_BIN: the built kivren binary, or the program that
// KIVREN_TEST_BINARY names (a build for another architecture under an
// emulator, say).
std::string kivren_path();
// KIVREN_HELPERS "/" name: a helper program built from tests/helpers/.
std::string helper_path(const std::string &name);
// "PATH=" with the helper programs' directory first, for RunOptions::set_env,
// so that a command can be named "probe" and the title shows that name.
std::string path_with_helpers();

// ---- processes ------------------------------------------------------------

// A wait(2) status with readable accessors.
struct ExitStatus {
	int raw = 0;
	bool exited() const;
	int code() const; // WEXITSTATUS, or -1 if the process did not exit
	bool signaled() const;
	int signal() const; // WTERMSIG, or 0 if not killed by a signal
	std::string describe() const; // "exit 3", "signal 9 (Killed)"
};

// Waits (bounded) for our child `pid` to end and reaps it: its status, or
// std::nullopt on timeout (the child is left as it is) or if it is not ours.
std::optional<ExitStatus> wait_for_exit(pid_t pid, double seconds);

// Kills `pid` with SIGKILL and reaps it if it is our child; waits (bounded)
// until it is gone.  Harmless if the process has already ended.
void kill_and_reap(pid_t pid);

// Kills `pid` and all its descendants with SIGKILL, then reaps whichever of
// them become our children (they do, since we are a subreaper).
void kill_tree(pid_t pid);

// Reads a pid from `path` and, if that process is our child (an orphan
// handed to us as subreaper), SIGKILLs and reaps it.
void kill_pid_in_file(const std::string &path);

// Children of the test process that did not exist when the harness last
// started an invoker, i.e. processes detached by kivren (or orphaned below it)
// since then.  Prefer RunResult::detached.
std::vector<pid_t> detached_children();

// Owns one process that is our child (typically the detached kivren).  The
// destructor kills it and its descendants if it has not been reaped.  Move
// only.
class DetachedProcess {
public:
	DetachedProcess() = default;
	explicit DetachedProcess(pid_t pid) : pid_(pid) {}
	~DetachedProcess();
	DetachedProcess(DetachedProcess &&other) noexcept;
	DetachedProcess &operator=(DetachedProcess &&other) noexcept;
	DetachedProcess(const DetachedProcess &) = delete;
	DetachedProcess &operator=(const DetachedProcess &) = delete;

	bool valid() const { return pid_ > 0; }
	pid_t pid() const { return pid_; }
	// True until the process has been reaped by wait()/kill().
	bool running() const;
	// Waits (bounded) for the process to end and reaps it.  Returns its
	// status, or std::nullopt on timeout (the process is left running).
	// Once reaped, returns the same status again.
	std::optional<ExitStatus> wait(double seconds);
	// Sends `sig` (if still unreaped).
	void signal(int sig) const;
	// SIGKILL to the process and its descendants, and reap.
	void kill();

private:
	pid_t pid_ = -1;
	std::optional<ExitStatus> status_;
};

// Waits until `pid` has no entry in /proc, or is a zombie.
bool wait_process_ended(pid_t pid, double seconds);

// ---- running kivren -------------------------------------------------------

struct RunOptions {
	// Program to run; default kivren_path().
	std::string program;
	// argv[0]; default: program.  The diagnostics use its base name.
	std::string argv0;
	// Written to a file given as standard input; default: /dev/null.
	std::optional<std::string> stdin_data;
	// Replaces the whole environment ("NAME=value" entries) when set.
	std::optional<std::vector<std::string>> env;
	// Added to (or overriding) the environment: "NAME=value".
	std::vector<std::string> set_env;
	// Working directory of the invoker; default: the test's own.
	std::string cwd;
	// Descriptors passed on: {fd in the test process, fd number in the
	// invoker}.  Every other descriptor above 2 is closed in the invoker.
	std::vector<std::pair<int, int>> pass_fds;
	// Signal mask of the invoker (default: empty) and signals it starts
	// with ignored (default: none; every other action is the default).
	std::vector<int> blocked_signals;
	std::vector<int> ignored_signals;
	// Runs in the forked invoker just before exec (after the descriptors,
	// signals and cwd are set up), e.g. to enter a namespace; returning
	// false ends the invoker with status 126.
	std::function<bool()> in_child;
	// Bound on the invoker's run; after it the invoker is killed.
	double timeout = 10;
};

// One run of the program.
struct RunResult {
	pid_t invoker_pid = -1;
	// The invoker ended within the timeout (otherwise it was killed and
	// `status` is that of the kill).
	bool finished = false;
	ExitStatus status;
	// The child of ours that appeared during the run (the process daemon(3)
	// left behind); invalid if none did.
	DetachedProcess detached;
	std::string stdout_path;
	std::string stderr_path;

	// What has been written so far to the captured stdout / stderr.
	std::string out() const;
	std::string err() const;
	// Waits until the captured stderr contains `needle`.
	bool wait_err_contains(const std::string &needle, double seconds) const;

	// Keeps the capture files alive as long as the RunResult.
	std::shared_ptr<TempDir> capture_dir;
};

// Runs KIVREN_BIN (or options.program) with `args` (argv[1]...), waits for
// the invoker (bounded by options.timeout) and returns what it did.
RunResult run_kivren(const std::vector<std::string> &args,
    const RunOptions &options = {});

// Success when the invoker exited 0 in time and left a detached process.
::testing::AssertionResult started(const RunResult &run);

// Success when the invoker ended in time with exit status `code`, detached
// nothing and wrote nothing to standard output: kivren refused to start.
::testing::AssertionResult refused(const RunResult &run, int code);

// How the process ended within `seconds` (scaled): "exit 1", "signal 9
// (Killed)", or "still running".
std::string end_of(DetachedProcess &process, double seconds);

// ---- small runners --------------------------------------------------------

// Runs `body` in a forked child, so that what it changes (identity, OOM
// score) stays there; returns what it reported, "" when all was well.
std::string in_child(const std::function<std::string()> &body);

// The same for a body that may end the child itself: what it reported
// before it returned (nothing if it did not), and how the child ended.
struct ChildReport {
	std::string report;
	ExitStatus status;
};
ChildReport in_child_status(const std::function<std::string()> &body);

// True when the shell finds `name` on the search path.
bool have_tool(const std::string &name);

// Runs a shell command: its standard output and error together, and its exit
// status (-1 if it did not exit normally).
std::pair<std::string, int> run_capturing(const std::string &command);

// ---- feeding a command ----------------------------------------------------

// A pipe whose read end becomes a command's standard input (pass
// read_fd() as {read_fd(), 0} in RunOptions::pass_fds) and whose write end
// the test writes to, bounded by deadlines.  SIGPIPE is ignored while one
// exists, so a reader that went away fails the write instead of killing
// the test.
class FeedPipe {
public:
	FeedPipe();
	~FeedPipe();
	FeedPipe(const FeedPipe &) = delete;
	FeedPipe &operator=(const FeedPipe &) = delete;

	bool ok() const { return write_fd_ >= 0; }
	int read_fd() const { return read_fd_; }
	// Closes the test's copy of the read end, once the command has its own.
	void close_read();
	// Writes all of `data` within `seconds` (scaled); false on a timeout
	// or an error.
	bool write_all(std::string_view data, double seconds);
	// End of file for the reader.
	void close_write();

private:
	int read_fd_ = -1;
	int write_fd_ = -1;
	void (*old_sigpipe_)(int) = nullptr;
};

} // namespace kivren_test

#endif
