// Running the built binary and owning what it detaches; see process.h.

#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "proc.h"
#include "text.h"
#include "timing.h"

// Starts a program as a forked child, waits for it within a bound and takes ownership of a process
// it leaves behind. run_kivren records the children the test process already has, forks, execs and
// reaps the invoker; a child absent from that record is new, and one such child goes into the
// result's DetachedProcess. The record is shared state that each run replaces, so newness is
// relative to the latest run. Killing collects a process tree from /proc before it signals the
// members, and a test listener clears the children that remain. The small runners and FeedPipe
// work without the record.
extern char **environ;

namespace kivren_test {

namespace {

using steady = std::chrono::steady_clock;

// Reaps `pid` if it is (or becomes) our child, or waits until it has gone
// from /proc; bounded.
void
reap_or_wait_gone(pid_t pid, steady::time_point deadline)
{
	std::string dir = "/proc/" + std::to_string(pid);
	// waitpid gives 0 while our child still runs and ECHILD while the process has another parent.
	// ECHILD is not final: a descendant becomes ours once its parent dies, so polling goes on
	// until it is reaped, has left /proc or the deadline passes.
	for (;;) {
		int st;
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return;
		if (r < 0 && errno == ECHILD && !file_exists(dir))
			return;
		if (steady::now() >= deadline)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

// Our direct children, found by scanning /proc (zombies included, since an
// ended child stays there until it is reaped).
std::vector<pid_t>
children_of_self()
{
	std::vector<pid_t> out;
	pid_t self = getpid();
	for (pid_t p : proc_pids())
		if (proc_ppid(p) == self)
			out.push_back(p);
	// Sorted, so that the first new child, which run_kivren falls back on, is the one with the
	// lowest pid and not a matter of scan order.
	std::sort(out.begin(), out.end());
	return out;
}

// Our children just before the last invoker was started.
std::set<pid_t> children_before_last_run;

// Orphans go to their nearest living subreaper ancestor instead of init, and only a parent can
// collect an exit status. This must be in force before the invoker exits; setting it again on a
// later run changes nothing.
void
become_subreaper()
{
	if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
		throw std::runtime_error(errno_text("PR_SET_CHILD_SUBREAPER"));
}

} // namespace

// ---- programs -------------------------------------------------------------

std::string
kivren_path()
{
	const char *other = getenv("KIVREN_TEST_BINARY");
	// A variable that is set but empty counts as unset.
	return other != nullptr && *other != '\0' ? other : KIVREN_BIN;
}

std::string
helper_path(const std::string &name)
{
	return std::string(KIVREN_HELPERS) + "/" + name;
}

std::string
path_with_helpers()
{
	// Built from the test's own PATH, not from RunOptions::env, with a fixed default if PATH is
	// unset.
	const char *path = getenv("PATH");
	return "PATH=" + std::string(KIVREN_HELPERS) + ":" +
	    (path != nullptr ? path : "/usr/bin:/bin");
}

// ---- processes ------------------------------------------------------------

bool
ExitStatus::exited() const
{
	return WIFEXITED(raw);
}
int
ExitStatus::code() const
{
	// -1 lies outside the exit codes 0 to 255, so comparing with an expected code also fails for a
	// process killed by a signal. A raw status of 768, for example, is exit 3 (768 / 256).
	return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
bool
ExitStatus::signaled() const
{
	return WIFSIGNALED(raw);
}
int
ExitStatus::signal() const
{
	return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

std::string
ExitStatus::describe() const
{
	if (exited())
		return "exit " + std::to_string(code());
	if (signaled())
		return "signal " + std::to_string(signal()) + " (" +
		    strsignal(signal()) + ")";
	return "wait status " + std::to_string(raw);
}

std::optional<ExitStatus>
wait_for_exit(pid_t pid, double seconds)
{
	std::optional<ExitStatus> status;
	// The poll stops on a reaped child or on an error other than EINTR, such as ECHILD for a
	// process that is not ours. Only the first sets the status, so an error and a timeout both
	// come back empty.
	wait_until(
	    [&] {
		    int st;
		    pid_t r = waitpid(pid, &st, WNOHANG);
		    if (r == pid)
			    status = ExitStatus{st};
		    return r == pid || (r < 0 && errno != EINTR);
	    },
	    seconds);
	return status;
}

void
kill_and_reap(pid_t pid)
{
	// For kill(2), 0 means our own process group and -1 every process we may signal, so such
	// values must not get through.
	if (pid <= 0)
		return;
	::kill(pid, SIGKILL);
	reap_or_wait_gone(pid, deadline_after(10));
}

void
kill_tree(pid_t root)
{
	if (root <= 0)
		return;
	// Stopped, the root cannot start a new child while we look for its
	// descendants.
	::kill(root, SIGSTOP);
	// The tree is collected before anything is killed: once a parent dies its children get a new
	// parent, and the links from root to them are lost.
	std::map<pid_t, std::vector<pid_t>> kids;
	for (pid_t p : proc_pids())
		kids[proc_ppid(p)].push_back(p);
	std::vector<pid_t> tree{root};
	// Breadth first, by index because the vector grows during the loop. If 10 has children 11 and
	// 12, and 11 has 13, the tree becomes 10, 11, 12, 13.
	for (size_t i = 0; i < tree.size(); i++)
		for (pid_t k : kids[tree[i]])
			tree.push_back(k);
	for (pid_t p : tree)
		::kill(p, SIGKILL);
	// One deadline covers the whole tree, so a large tree does not multiply the wait. Parents come
	// before their children in the list, and a child can only be handed to us after its parent has
	// died.
	auto deadline = deadline_after(10);
	for (pid_t p : tree)
		reap_or_wait_gone(p, deadline);
}

std::vector<pid_t>
detached_children()
{
	std::vector<pid_t> out;
	// The invoker itself is not in the record either; run_kivren calls this after reaping it, so
	// it does not show up as detached.
	for (pid_t p : children_of_self())
		if (!children_before_last_run.count(p))
			out.push_back(p);
	return out;
}

DetachedProcess::~DetachedProcess()
{
	kill();
}

DetachedProcess::DetachedProcess(DetachedProcess &&other) noexcept
    : pid_(other.pid_), status_(other.status_)
{
	// The source gives up the pid, so its destructor finds nothing to kill. Its status is reset by
	// hand because copying an optional leaves the source engaged.
	other.pid_ = -1;
	other.status_.reset();
}

DetachedProcess &
DetachedProcess::operator=(DetachedProcess &&other) noexcept
{
	// The process held so far is killed before the new one is taken over. Without the self check,
	// an assignment to itself would kill the process it is meant to keep.
	if (this != &other) {
		kill();
		pid_ = other.pid_;
		status_ = other.status_;
		other.pid_ = -1;
		other.status_.reset();
	}
	return *this;
}

bool
DetachedProcess::running() const
{
	// An ended process that has not been reaped still counts as running.
	return pid_ > 0 && !status_;
}

std::optional<ExitStatus>
DetachedProcess::wait(double seconds)
{
	if (pid_ <= 0 || status_)
		return status_;
	status_ = wait_for_exit(pid_, seconds);
	return status_;
}

void
DetachedProcess::signal(int sig) const
{
	// Until it is reaped, even an ended process keeps its pid reserved, so the signal cannot reach
	// an unrelated process that was given the same number.
	if (running())
		::kill(pid_, sig);
}

void
DetachedProcess::kill()
{
	if (!running())
		return;
	int st;
	// A process that ended by itself keeps its real status, exit 3 say, instead of being recorded
	// as killed. No tree is walked then, since its children went to another parent when it ended.
	if (waitpid(pid_, &st, WNOHANG) == pid_) {
		status_ = ExitStatus{st};
		return;
	}
	kill_tree(pid_);
	status_ = ExitStatus{SIGKILL}; // what a SIGKILL death reports
}

bool
wait_process_ended(pid_t pid, double seconds)
{
	return wait_until(
	    [&] {
		    char s = proc_state(pid);
		    // 0 means that the /proc entry is gone. A zombie counts as ended because its entry
		    // stays until the parent reaps it.
		    return s == 0 || s == 'Z' || s == 'X';
	    },
	    seconds);
}

void
kill_pid_in_file(const std::string &path)
{
	auto text = read_file(path);
	if (!text)
		return;
	// Text that does not start with a number gives 0, which the check below drops together with
	// negative values and pid 1.
	long pid = strtol(text->c_str(), nullptr, 10);
	// Only an orphan handed to us: a pid read from a file may be stale.
	if (pid > 1 && proc_ppid(static_cast<pid_t>(pid)) == getpid())
		kill_and_reap(static_cast<pid_t>(pid));
}

// ---- running kivren -------------------------------------------------------

std::string
RunResult::out() const
{
	return read_file(stdout_path).value_or("");
}

std::string
RunResult::err() const
{
	return read_file(stderr_path).value_or("");
}

bool
RunResult::wait_err_contains(const std::string &needle, double seconds) const
{
	return wait_for_file_contains(stderr_path, needle, seconds);
}

// glibc keeps signals 32 and 33 for itself and refuses to change them, yet
// an ignored action there survives exec (GNU make starts its commands so):
// go to the kernel directly so kivren starts from a known state.
static void
reset_signal_action(int signo)
{
	struct {
		void (*handler)(int);
		unsigned long flags;
		void (*restorer)(void);
		unsigned long mask;
	} action = {SIG_DFL, 0, nullptr, 0};
	// The struct follows the kernel's layout, not glibc's, and the kernel checks the last argument
	// against the size of its own signal mask.
	syscall(SYS_rt_sigaction, signo, &action, nullptr, sizeof action.mask);
}

RunResult
run_kivren(const std::vector<std::string> &args, const RunOptions &options)
{
	become_subreaper();

	RunResult run;
	run.capture_dir = std::make_shared<TempDir>();
	run.stdout_path = run.capture_dir->file("stdout");
	run.stderr_path = run.capture_dir->file("stderr");
	std::string stdin_path = "/dev/null";
	if (options.stdin_data) {
		stdin_path = run.capture_dir->file("stdin");
		write_file(stdin_path, *options.stdin_data);
	}

	// Everything the child needs is built before fork.
	std::string program =
	    options.program.empty() ? kivren_path() : options.program;
	std::vector<std::string> argv_s{
	    options.argv0.empty() ? program : options.argv0};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	// These pointers refer into argv_s, which must not change from here on. The same holds for
	// envp and env_s below.
	std::vector<char *> argv;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	std::vector<std::string> env_s;
	if (options.env) {
		env_s = *options.env;
	} else {
		for (char **e = environ; *e != nullptr; e++)
			env_s.emplace_back(*e);
	}
	for (const auto &kv : options.set_env) {
		// The name keeps its '=', so "FOO=1" replaces "FOO=0" but leaves "FOOBAR=x" alone. Each
		// entry must contain a '='. If a name is given twice, the later entry wins.
		auto name = kv.substr(0, kv.find('=') + 1);
		std::erase_if(env_s,
		    [&](const std::string &e) { return e.starts_with(name); });
		env_s.push_back(kv);
	}
	std::vector<char *> envp;
	for (auto &e : env_s)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	int in_fd = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
	int out_fd = open(run.stdout_path.c_str(),
	    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	int err_fd = open(run.stderr_path.c_str(),
	    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (in_fd < 0 || out_fd < 0 || err_fd < 0)
		throw std::runtime_error("cannot open capture files");

	std::vector<int> targets;
	for (const auto &p : options.pass_fds)
		targets.push_back(p.second);
	std::sort(targets.begin(), targets.end());

	sigset_t mask;
	sigemptyset(&mask);
	for (int s : options.blocked_signals)
		sigaddset(&mask, s);

	// Taken right before the fork, so that processes left from earlier runs are not mistaken for
	// ones this run detached.
	auto before = children_of_self();
	children_before_last_run =
	    std::set<pid_t>(before.begin(), before.end());

	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error(errno_text("fork"));
	if (pid == 0) {
		// Move the passed descriptors out of the way first, so that
		// one's source is never another's target.
		std::vector<std::pair<int, int>> moved;
		// The copies start at 1000, so targets are expected to be lower. This makes a swap such as
		// {5, 6} with {6, 5} work. The copies, and the targets made from them, do not carry
		// close-on-exec.
		for (const auto &p : options.pass_fds)
			moved.emplace_back(fcntl(p.first, F_DUPFD, 1000),
			    p.second);
		if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
		    dup2(err_fd, 2) < 0)
			_exit(127);
		// Done after the standard three, so a pair with target 0 replaces the stdin file.
		for (const auto &m : moved)
			if (m.first < 0 || dup2(m.first, m.second) < 0)
				_exit(127);
		// Closes the gaps between the sorted targets. With targets 5 and 9 it closes 3 to 4, 6 to
		// 8, and 10 upwards, which includes the high copies. Targets below 3 and repeated ones
		// leave the starting point where it is.
		unsigned int from = 3;
		for (int t : targets) {
			if (static_cast<unsigned int>(t) > from)
				close_range(from,
				    static_cast<unsigned int>(t) - 1, 0);
			from = std::max(from, static_cast<unsigned int>(t) + 1);
		}
		close_range(from, ~0U, 0);
		// Ignored signals stay ignored across exec, so all are reset before the requested ones are
		// ignored. SIGKILL and SIGSTOP cannot be changed.
		for (int s = 1; s < NSIG; s++)
			if (s != SIGKILL && s != SIGSTOP)
				reset_signal_action(s);
		for (int s : options.ignored_signals)
			::signal(s, SIG_IGN);
		sigprocmask(SIG_SETMASK, &mask, nullptr);
		if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
			_exit(127);
		// Other descriptors are already closed here, so a callback can use only the standard three
		// and those in pass_fds.
		if (options.in_child && !options.in_child())
			_exit(126);
		// execve does not search PATH, so program must be a path. If it returns it has failed, and
		// _exit leaves without flushing stdio buffers or running exit handlers copied from the
		// test process.
		execve(program.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(in_fd);
	close(out_fd);
	close(err_fd);
	run.invoker_pid = pid;

	int st = 0;
	// Waits for this pid only, so other children keep their status for their owners.
	run.finished =
	    wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; },
	        options.timeout);
	// The kill has already reaped the invoker, so its status is filled in by hand: a raw value of
	// SIGKILL reads as death by that signal.
	if (!run.finished) {
		kill_tree(pid);
		st = SIGKILL;
	}
	run.status = ExitStatus{st};

	// The invoker's children were handed to us when it exited, before we
	// could reap it: whatever child of ours is new now was detached by it.
	std::vector<pid_t> fresh = detached_children();
	if (!fresh.empty()) {
		// The one that daemon(3) made leads its own session - once it
		// has called setsid, which may come after its parent's exit.
		// Others (strace -D beside the run, say) never lead one.
		auto leader = fresh.end();
		wait_until(
		    [&] {
			    leader = std::find_if(fresh.begin(), fresh.end(),
			        [](pid_t p) { return proc_session(p) == p; });
			    return leader != fresh.end();
		    },
		    1);
		// If no session leader appears in time, the lowest new pid is taken. New children that are
		// not chosen have no owner and are left to the listener below.
		pid_t chosen = leader != fresh.end() ? *leader : fresh.front();
		run.detached = DetachedProcess(chosen);
	}
	return run;
}

// ---- safety net -----------------------------------------------------------

namespace {

// Whatever a test leaves running among our children (an orphaned command
// whose supervisor was killed, say) is killed when the test ends, so that
// one test cannot disturb the next in the same process.
class ReapLeftovers : public ::testing::EmptyTestEventListener {
	void OnTestEnd(const ::testing::TestInfo &) override
	{
		for (pid_t p : children_of_self())
			kill_tree(p);
	}
};

// The variable exists for its initializer, which runs before main and so needs no call from the
// tests. googletest owns the appended listener and deletes it.
[[maybe_unused]] const bool leftovers_listener_installed = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(
	    new ReapLeftovers);
	return true;
}();

} // namespace

// ---- small runners --------------------------------------------------------

ChildReport
in_child_status(const std::function<std::string()> &body)
{
	int p[2];
	if (pipe(p) != 0)
		return {"pipe failed", ExitStatus{0}};
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		std::string report = body();
		(void)!write(p[1], report.data(), report.size());
		_exit(0);
	}
	// The parent's write end must be closed, or the read loop would never see end of file. Reading
	// comes before waitpid so that a report larger than the pipe's buffer cannot block the child.
	close(p[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(p[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	return {out, ExitStatus{status}};
}

std::string
in_child(const std::function<std::string()> &body)
{
	ChildReport child = in_child_status(body);
	const int status = child.status.raw;
	// An abnormal end makes the report non-empty even if the body wrote nothing; exit 1, for
	// example, adds " child status 256".
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		child.report += " child status " + std::to_string(status);
	return child.report;
}

bool
have_tool(const std::string &name)
{
	// The name reaches the shell unquoted, so it must be a plain word.
	std::string probe = "command -v " + name + " >/dev/null 2>&1";
	return std::system(probe.c_str()) == 0;
}

std::pair<std::string, int>
run_capturing(const std::string &command)
{
	std::string line = command + " 2>&1";
	FILE *p = popen(line.c_str(), "r");
	if (p == nullptr)
		return {"popen failed", -1};
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int status = pclose(p);
	return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

::testing::AssertionResult
started(const RunResult &run)
{
	// Checked first, because after a timeout the status describes our own kill.
	if (!run.finished)
		return ::testing::AssertionFailure()
		    << "the invoker did not end";
	if (run.status.code() != 0)
		return ::testing::AssertionFailure()
		    << "the invoker ended with " << run.status.describe()
		    << ", stderr: " << run.err();
	if (!run.detached.valid())
		return ::testing::AssertionFailure() << "nothing was detached";
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult
refused(const RunResult &run, int code)
{
	if (!run.finished)
		return ::testing::AssertionFailure()
		    << "the invoker did not end";
	if (run.status.code() != code)
		return ::testing::AssertionFailure()
		    << "the invoker ended with " << run.status.describe()
		    << ", not exit " << code << "; stderr: " << run.err();
	if (run.detached.valid())
		return ::testing::AssertionFailure()
		    << "a process was detached";
	if (!run.out().empty())
		return ::testing::AssertionFailure()
		    << "standard output: " << run.out();
	return ::testing::AssertionSuccess();
}

std::string
end_of(DetachedProcess &process, double seconds)
{
	auto status = process.wait(seconds);
	return status ? status->describe() : std::string("still running");
}

// ---- feeding a command ----------------------------------------------------

FeedPipe::FeedPipe()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return;
	read_fd_ = fds[0];
	write_fd_ = fds[1];
	// Only the write end is non-blocking, so the command still sees an ordinary blocking standard
	// input.
	fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
	old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
}

FeedPipe::~FeedPipe()
{
	close_read();
	close_write();
	// Puts back the action saved by the constructor. With several pipes alive, they must go in
	// reverse order of creation for the first action to return.
	signal(SIGPIPE, old_sigpipe_ == SIG_ERR ? SIG_DFL : old_sigpipe_);
}

void
FeedPipe::close_read()
{
	if (read_fd_ >= 0)
		close(read_fd_);
	read_fd_ = -1;
}

void
FeedPipe::close_write()
{
	if (write_fd_ >= 0)
		close(write_fd_);
	write_fd_ = -1;
}

bool
FeedPipe::write_all(std::string_view data, double seconds)
{
	using clock = std::chrono::steady_clock;
	auto deadline = deadline_after(seconds);
	while (!data.empty()) {
		ssize_t n = write(write_fd_, data.data(), data.size());
		if (n > 0) {
			data.remove_prefix(static_cast<size_t>(n));
			continue;
		}
		// A full pipe (EAGAIN) or an interrupted call is retried until the deadline; other errors,
		// such as EPIPE when no reader is left, end the write at once. Part of the data may have
		// been written by then.
		if (n < 0 && errno != EAGAIN && errno != EINTR)
			return false;
		auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - clock::now());
		if (left.count() <= 0)
			return false;
		struct pollfd p = {write_fd_, POLLOUT, 0};
		// Each wait lasts at most 100 ms, after which the write is tried again and the deadline
		// checked.
		poll(&p, 1,
		    static_cast<int>(std::min<long long>(left.count(), 100)));
	}
	return true;
}

} // namespace kivren_test
