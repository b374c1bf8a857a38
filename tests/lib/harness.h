// Black-box test harness: runs the built kivren binary as a real process and
// inspects what it leaves behind.
//
// kivren detaches with daemon(3): the process we start (the "invoker") exits
// at once, and the detached process lives on.  Every run function first makes
// the test process a child subreaper, so the detached process becomes our
// child when the invoker exits and we can collect its exit status.
//
// Typical use:
//
//     using namespace kivren_test;
//     TempDir dir;
//     RunResult run = run_kivren({"-c", helper_path("probe"), dir.file("report")});
//     ASSERT_TRUE(run.finished);              // the invoker ended in time
//     EXPECT_EQ(run.status.code(), 0);
//     ASSERT_TRUE(run.detached.valid());      // the daemon(3) child
//     auto report = wait_probe_report(dir.file("report"));
//     ...
//     auto end = run.detached.wait(5);         // its exit status, bounded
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
//
// Deadlines are given in seconds and multiplied by timeout_scale() (env
// KIVREN_TEST_TIMEOUT_SCALE, default 1).  No function here sleeps a fixed
// time as a pass criterion: they poll a condition until a deadline.

#ifndef KIVREN_TEST_HARNESS_H
#define KIVREN_TEST_HARNESS_H

#include <sys/types.h>

#include <functional>

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivren_test {

// ---- time -----------------------------------------------------------------

// Factor applied to every deadline: env KIVREN_TEST_TIMEOUT_SCALE, default 1.
double timeout_scale();

// Polls `pred` every few milliseconds until it returns true (-> true) or
// `seconds` * timeout_scale() have passed (-> false, after one last try).
bool wait_until(const std::function<bool()> &pred, double seconds);

// ---- files ----------------------------------------------------------------

// A fresh directory under /tmp (mkdtemp), removed with its contents on
// destruction.  Not copyable.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	// path() + "/" + name; the file is not created.
	std::string file(const std::string &name) const;

private:
	std::string path_;
};

// Removes `path` and, if it is a directory, everything below it.
void remove_tree(const std::string &path);

// Whole content of a file; std::nullopt if it cannot be opened.
std::optional<std::string> read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

// Waits until the file exists and its content satisfies `pred` (default:
// non-empty).  Returns the content that satisfied it, or std::nullopt.
std::optional<std::string> wait_for_file(
	const std::string &path, double seconds,
	const std::function<bool(const std::string &)> &pred = nullptr);

// Waits until the file contains `needle`.
bool wait_for_file_contains(const std::string &path, const std::string &needle,
			    double seconds);

// Waits until the file holds a positive decimal pid (optionally followed by a
// newline) and returns it; -1 on timeout.
pid_t wait_for_pid_file(const std::string &path, double seconds);

// Waits until `path` no longer exists.
bool wait_for_file_gone(const std::string &path, double seconds);

// ---- programs -------------------------------------------------------------

// KIVREN_BIN: the built kivren binary.
std::string kivren_path();
// KIVREN_HELPERS "/" name: a helper program built from tests/helpers/.
std::string helper_path(const std::string &name);

// ---- processes ------------------------------------------------------------

// prctl(PR_SET_CHILD_SUBREAPER, 1) for the test process; idempotent.  The run
// functions call it; call it yourself before forking by other means.
void become_subreaper();

// A wait(2) status with readable accessors.
struct ExitStatus {
	int raw = 0;
	bool exited() const;
	int code() const;     // WEXITSTATUS, or -1 if the process did not exit
	bool signaled() const;
	int signal() const;   // WTERMSIG, or 0 if not killed by a signal
	std::string describe() const; // "exit 3", "signal 9 (Killed)"
};

// Kills `pid` with SIGKILL and reaps it if it is our child; waits (bounded)
// until it is gone.  Harmless if the process has already ended.
void kill_and_reap(pid_t pid);

// Kills `pid` and all its descendants with SIGKILL, then reaps whichever of
// them become our children (they do, since we are a subreaper).
void kill_tree(pid_t pid);

// Our direct children, found by scanning /proc (zombies included, since an
// ended child stays there until it is reaped).
std::vector<pid_t> children_of_self();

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
	// Gives up ownership without killing.
	pid_t release();

private:
	pid_t pid_ = -1;
	std::optional<ExitStatus> status_;
};

// Waits until `pid` has no entry in /proc, or is a zombie.
bool wait_process_ended(pid_t pid, double seconds);

// ---- /proc ----------------------------------------------------------------

// Value of a field of /proc/PID/status ("PPid", "SigIgn", "Uid" ...), without
// the name and leading blanks; std::nullopt if absent or the process is gone.
std::optional<std::string> proc_status_field(pid_t pid, const std::string &field);
// Arguments from /proc/PID/cmdline.
std::vector<std::string> proc_cmdline(pid_t pid);
// Open descriptors of PID with their readlink targets.
std::map<int, std::string> proc_fds(pid_t pid);
// readlink of /proc/PID/<name> ("exe", "cwd"); empty if unreadable.
std::string proc_link(pid_t pid, const std::string &name);
// Parent pid from /proc/PID/stat; -1 if the process is gone.
pid_t proc_ppid(pid_t pid);
// State letter from /proc/PID/stat ('R', 'S', 'Z', ...); 0 if gone.
char proc_state(pid_t pid);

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
	bool wait_out_contains(const std::string &needle, double seconds) const;

	// Keeps the capture files alive as long as the RunResult.
	std::shared_ptr<TempDir> capture_dir;
};

// Older name of RunResult.  Inside a TEST body `Run` means the test's own
// testing::Test::Run, so tests must say RunResult; helper code may use either.
using Run = RunResult;

// Runs KIVREN_BIN (or options.program) with `args` (argv[1]...), waits for
// the invoker (bounded by options.timeout) and returns what it did.
RunResult run_kivren(const std::vector<std::string> &args, const RunOptions &options = {});

// Success when the invoker exited 0 in time and left a detached process.
::testing::AssertionResult started(const RunResult &run);

// How the process ended within `seconds` (scaled): "exit 1", "signal 9
// (Killed)", or "still running".
std::string end_of(DetachedProcess &process, double seconds);

// ---- probe helper ---------------------------------------------------------

// One report of tests/helpers/probe (see the top of probe.cc for the keys).
using ProbeReport = std::map<std::string, std::string>;

// Splits the content of a probe report file into its reports, in order (a
// restarted probe appends one per run).  Only complete reports count.
std::vector<ProbeReport> parse_probe_reports(const std::string &text);

// Waits until the file holds at least `count` complete reports and returns
// the last of them; std::nullopt on timeout.
std::optional<ProbeReport> wait_probe_report(const std::string &path,
					     double seconds = 10, size_t count = 1);

// Descriptor numbers listed in a report ("fds" key), ascending.
std::vector<int> probe_fds(const ProbeReport &report);

// Splits "a,b,c" (empty string -> empty list).
std::vector<std::string> split(const std::string &text, char sep);


// ---- small runners ------------------------------------------------------------

// Runs `body` in a forked child, so that what it changes (identity, OOM
// score) stays there; returns what it reported, "" when all was well.
std::string in_child(const std::function<std::string()> &body);

// True when the shell finds `name` on the search path.
bool have_tool(const std::string &name);

// Runs a shell command: its standard output and error together, and its exit
// status (-1 if it did not exit normally).
std::pair<std::string, int> run_capturing(const std::string &command);

} // namespace kivren_test

#endif
