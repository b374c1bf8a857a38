// Black-box test harness; see harness.h.

#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// Runs a program as a child process and watches it from outside through files, signals and /proc.
// run_kivren makes the test process a subreaper, starts the invoker with chosen descriptors,
// signals and environment, waits for it, and then looks for children that were not there before.
// The one it picks goes to a DetachedProcess, whose destructor kills it unless it was released or
// has been reaped. children_before_last_run is the shared state that tells new children from old
// ones, so each run replaces it just before fork. Deadlines come from deadline_after, which
// applies timeout_scale.
extern char **environ;

namespace kivren_test {

namespace {

using steady = std::chrono::steady_clock;

steady::time_point
deadline_after(double seconds)
{
	// With a scale of 3, a limit of 10 seconds ends 30 seconds from now. The steady clock keeps
	// changes of the wall clock out of it.
	auto span = std::chrono::duration<double>(seconds * timeout_scale());
	return steady::now() + std::chrono::duration_cast<steady::duration>(span);
}

// Parts of /proc/PID/stat after the command name, which may hold blanks
// and parentheses itself.
std::vector<std::string>
proc_stat_fields(pid_t pid)
{
	auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
	if (!text)
		return {};
	// The last parenthesis is the one that closes the name: in "42 (a) b) S 1 42 42" the fields
	// start at "S".
	auto close = text->rfind(')');
	if (close == std::string::npos)
		return {};
	std::istringstream in(text->substr(close + 1));
	std::vector<std::string> fields;
	for (std::string f; in >> f;)
		fields.push_back(f);
	return fields; // [0] state, [1] ppid, [2] pgrp, [3] session, ...
}

std::vector<pid_t>
all_pids()
{
	std::vector<pid_t> pids;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return pids;
	while (struct dirent *e = readdir(d)) {
		char *end;
		long v = strtol(e->d_name, &end, 10);
		// Names such as "self" stop strtol before their end and are skipped. The list is a
		// snapshot; a process in it may be gone by the time it is looked at.
		if (*end == '\0' && v > 0)
			pids.push_back(static_cast<pid_t>(v));
	}
	closedir(d);
	return pids;
}

// Reaps `pid` if it is (or becomes) our child, or waits until it has gone
// from /proc; bounded.
void
reap_or_wait_gone(pid_t pid, steady::time_point deadline)
{
	std::string dir = "/proc/" + std::to_string(pid);
	for (;;) {
		int st;
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return;
		// ECHILD alone is not enough to stop: while the /proc entry exists, the process may still
		// be handed to us when its parent dies, and then needs reaping.
		if (r < 0 && errno == ECHILD && !file_exists(dir))
			return;
		if (steady::now() >= deadline)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

std::string
unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			char c = s[++i];
			// Backslash and "n" become a newline, and another escaped character stands for itself,
			// so two backslashes give one. A single backslash at the very end is kept.
			out += c == 'n' ? '\n' : c;
		} else {
			out += s[i];
		}
	}
	return out;
}

} // namespace

// ---- time -----------------------------------------------------------------

double
timeout_scale()
{
	const char *v = getenv("KIVREN_TEST_TIMEOUT_SCALE");
	if (v == nullptr || *v == '\0')
		return 1;
	double scale = strtod(v, nullptr);
	// Text that is not a number parses as 0 and, like zero and negative values, falls back to 1.
	return scale > 0 ? scale : 1;
}

bool
wait_until(const std::function<bool()> &pred, double seconds)
{
	auto deadline = deadline_after(seconds);
	auto pause = std::chrono::milliseconds(1);
	for (;;) {
		// The predicate runs before the clock is read, so it is tried even when `seconds` is 0. It
		// may run many times and must bear that.
		if (pred())
			return true;
		// One more try after the deadline catches a condition that came true since the last check.
		if (steady::now() >= deadline)
			return pred();
		std::this_thread::sleep_for(pause);
		// The pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms: quick answers are seen quickly,
		// long waits cost little.
		pause = std::min(pause * 2, std::chrono::milliseconds(20));
	}
}

// ---- files ----------------------------------------------------------------

TempDir::TempDir()
{
	char templ[] = "/tmp/kivren-test.XXXXXX";
	if (mkdtemp(templ) == nullptr)
		throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
	path_ = templ;
}

TempDir::~TempDir()
{
	remove_tree(path_);
}

std::string
TempDir::file(const std::string &name) const
{
	return path_ + "/" + name;
}

void
remove_tree(const std::string &path)
{
	// The error code overloads are used because the TempDir destructor calls this and must not
	// throw over a missing path.
	std::error_code ec;
	// Directories left without permissions by a test must still go.
	std::filesystem::permissions(path, std::filesystem::perms::owner_all,
				     std::filesystem::perm_options::add, ec);
	std::filesystem::remove_all(path, ec);
}

std::optional<std::string>
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
write_file(const std::string &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

bool
file_exists(const std::string &path)
{
	struct stat sb;
	return lstat(path.c_str(), &sb) == 0;
}

std::optional<std::string>
wait_for_file(const std::string &path, double seconds,
	      const std::function<bool(const std::string &)> &pred)
{
	std::optional<std::string> found;
	wait_until([&] {
		auto text = read_file(path);
		if (text && (pred ? pred(*text) : !text->empty())) {
			// Keeps the very text the predicate accepted; reading the file again later could give
			// something else.
			found = text;
			return true;
		}
		return false;
	}, seconds);
	return found;
}

bool
wait_for_file_contains(const std::string &path, const std::string &needle,
		       double seconds)
{
	return wait_for_file(path, seconds, [&](const std::string &t) {
		return t.find(needle) != std::string::npos;
	}).has_value();
}

pid_t
wait_for_pid_file(const std::string &path, double seconds)
{
	pid_t pid = -1;
	wait_for_file(path, seconds, [&](const std::string &t) {
		std::string s = t;
		if (!s.empty() && s.back() == '\n')
			s.pop_back();
		if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
			return false;
		pid = static_cast<pid_t>(std::stol(s));
		return pid > 0;
	});
	return pid;
}

bool
wait_for_file_gone(const std::string &path, double seconds)
{
	return wait_until([&] { return !file_exists(path); }, seconds);
}

// ---- programs -------------------------------------------------------------

std::string
kivren_path()
{
	return KIVREN_BIN;
}

std::string
helper_path(const std::string &name)
{
	return std::string(KIVREN_HELPERS) + "/" + name;
}

// ---- processes ------------------------------------------------------------

void
become_subreaper()
{
	// Orphaned descendants are now handed to this process instead of init, which is what lets
	// waitpid work on a detached process. Setting it again on the next run changes nothing.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
		throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") +
					 strerror(errno));
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

std::string
ExitStatus::describe() const
{
	if (exited())
		return "exit " + std::to_string(code());
	if (signaled())
		return "signal " + std::to_string(signal()) + " (" + strsignal(signal()) + ")";
	return "wait status " + std::to_string(raw);
}

void
kill_and_reap(pid_t pid)
{
	// To kill(2), 0 means our own process group and -1 every process we may signal, so neither may
	// get through.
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
	std::map<pid_t, std::vector<pid_t>> kids;
	// A process that vanished since the listing has parent -1 and lands in a group the walk below
	// never visits.
	for (pid_t p : all_pids())
		kids[proc_ppid(p)].push_back(p);
	std::vector<pid_t> tree{root};
	// Walks breadth first while the vector grows, hence the index instead of iterators. With 11
	// and 12 under root 10, and 13 under 11, the order is 10, 11, 12, 13.
	for (size_t i = 0; i < tree.size(); i++)
		for (pid_t k : kids[tree[i]])
			tree.push_back(k);
	for (pid_t p : tree)
		::kill(p, SIGKILL);
	// One deadline covers the whole tree, so many stubborn processes do not add up to many waits.
	// As parents die, descendants can pass to us as subreaper and be reaped here.
	auto deadline = deadline_after(10);
	for (pid_t p : tree)
		reap_or_wait_gone(p, deadline);
}

std::vector<pid_t>
children_of_self()
{
	std::vector<pid_t> out;
	pid_t self = getpid();
	// A child that has ended but was not reaped still has its /proc entry and is listed too.
	for (pid_t p : all_pids())
		if (proc_ppid(p) == self)
			out.push_back(p);
	std::sort(out.begin(), out.end());
	return out;
}

namespace {
// Our children just before the last invoker was started.
std::set<pid_t> children_before_last_run;
}

std::vector<pid_t>
detached_children()
{
	std::vector<pid_t> out;
	// Compares with the snapshot of the latest run_kivren; before the first run that set is empty
	// and every child counts.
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
	// The source must forget the pid, or its destructor would kill the process that has just moved
	// here.
	other.pid_ = -1;
	other.status_.reset();
}

DetachedProcess &
DetachedProcess::operator=(DetachedProcess &&other) noexcept
{
	if (this != &other) {
		// The process held so far is killed before its pid is overwritten, since nothing else
		// would remember it. The self-assignment check keeps that from hitting the process being
		// assigned.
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
	// Goes by what was recorded, not by asking the kernel: a process that has died counts as
	// running until wait() or kill() reaps it.
	return pid_ > 0 && !status_;
}

std::optional<ExitStatus>
DetachedProcess::wait(double seconds)
{
	// A child can be reaped just once, so later calls return the stored status. Without a process
	// the result is empty.
	if (pid_ <= 0 || status_)
		return status_;
	wait_until([&] {
		int st;
		if (waitpid(pid_, &st, WNOHANG) == pid_) {
			status_ = ExitStatus{st};
			return true;
		}
		return false;
	}, seconds);
	return status_;
}

void
DetachedProcess::signal(int sig) const
{
	if (running())
		::kill(pid_, sig);
}

void
DetachedProcess::kill()
{
	if (!running())
		return;
	int st;
	// Reaping first preserves the true status of a process that ended by itself; otherwise it
	// would be recorded as killed.
	if (waitpid(pid_, &st, WNOHANG) == pid_) {
		status_ = ExitStatus{st};
		return;
	}
	kill_tree(pid_);
	status_ = ExitStatus{SIGKILL}; // what a SIGKILL death reports
}

pid_t
DetachedProcess::release()
{
	// The caller now answers for the pid. It is still our child, so the listener further down
	// kills it at the end of the test if it is left over.
	pid_t p = pid_;
	pid_ = -1;
	status_.reset();
	return p;
}

bool
wait_process_ended(pid_t pid, double seconds)
{
	return wait_until([&] {
		char s = proc_state(pid);
		// 0 means no /proc entry. A zombie counts as ended, so this also works for a process whose
		// parent has not reaped it.
		return s == 0 || s == 'Z' || s == 'X';
	}, seconds);
}

// ---- /proc ----------------------------------------------------------------

std::optional<std::string>
proc_status_field(pid_t pid, const std::string &field)
{
	auto text = read_file("/proc/" + std::to_string(pid) + "/status");
	if (!text)
		return std::nullopt;
	std::istringstream in(*text);
	for (std::string line; std::getline(in, line);) {
		// Matching the colon as well keeps "Cpus_allowed" from picking the "Cpus_allowed_list"
		// line.
		if (line.compare(0, field.size() + 1, field + ":") != 0)
			continue;
		auto v = line.substr(field.size() + 1);
		v.erase(0, v.find_first_not_of(" \t"));
		return v;
	}
	return std::nullopt;
}

std::vector<std::string>
proc_cmdline(pid_t pid)
{
	std::vector<std::string> args;
	auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
	if (!text)
		return args;
	size_t start = 0;
	while (start < text->size()) {
		// Each argument ends in a NUL, and empty ones are kept: "a", NUL, NUL, "b", NUL gives "a",
		// "" and "b".
		size_t nul = text->find('\0', start);
		if (nul == std::string::npos)
			nul = text->size();
		args.push_back(text->substr(start, nul - start));
		start = nul + 1;
	}
	return args;
}

std::map<int, std::string>
proc_fds(pid_t pid)
{
	std::map<int, std::string> fds;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return fds;
	// Our own descriptor of the directory shows up when pid is ourselves.
	int own = pid == getpid() ? dirfd(d) : -1;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		int fd = atoi(e->d_name);
		if (fd == own)
			continue;
		fds[fd] = proc_link(pid, "fd/" + std::string(e->d_name));
	}
	closedir(d);
	return fds;
}

std::string
proc_link(pid_t pid, const std::string &name)
{
	std::string path = "/proc/" + std::to_string(pid) + "/" + name;
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
	// readlink adds no terminating NUL, so the length has to come from its result. A link that
	// cannot be read gives an empty string.
	return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

pid_t
proc_ppid(pid_t pid)
{
	auto f = proc_stat_fields(pid);
	return f.size() > 1 ? static_cast<pid_t>(std::stol(f[1])) : -1;
}

char
proc_state(pid_t pid)
{
	auto f = proc_stat_fields(pid);
	return f.empty() || f[0].empty() ? 0 : f[0][0];
}

// ---- running kivren -------------------------------------------------------

std::string
RunResult::out() const
{
	// Read anew on each call, so output that a detached process writes later shows up.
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

bool
RunResult::wait_out_contains(const std::string &needle, double seconds) const
{
	return wait_for_file_contains(stdout_path, needle, seconds);
}

// glibc keeps signals 32 and 33 for itself and refuses to change them, yet
// an ignored action there survives exec (GNU make starts its commands so):
// go to the kernel directly so kivren starts from a known state.
static void
reset_signal_action(int signo)
{
	// Laid out for the raw system call, not as the C library's struct sigaction; the size passed
	// below is that of the mask alone.
	struct {
		void (*handler)(int);
		unsigned long flags;
		void (*restorer)(void);
		unsigned long mask;
	} action = {SIG_DFL, 0, nullptr, 0};
	syscall(SYS_rt_sigaction, signo, &action, nullptr, sizeof action.mask);
}

RunResult
run_kivren(const std::vector<std::string> &args, const RunOptions &options)
{
	// Must come before the fork: a process orphaned earlier than this would go to another reaper
	// and not be found among our children.
	become_subreaper();

	RunResult run;
	// Shared ownership keeps the capture files on disk as long as a copy of the result exists.
	run.capture_dir = std::make_shared<TempDir>();
	run.stdout_path = run.capture_dir->file("stdout");
	run.stderr_path = run.capture_dir->file("stderr");
	std::string stdin_path = "/dev/null";
	if (options.stdin_data) {
		stdin_path = run.capture_dir->file("stdin");
		write_file(stdin_path, *options.stdin_data);
	}

	// Everything the child needs is built before fork.
	std::string program = options.program.empty() ? kivren_path() : options.program;
	std::vector<std::string> argv_s{options.argv0.empty() ? program : options.argv0};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// These pointers lead into the strings of `argv_s`, which must not change from here until
	// execve. The same holds for `envp` and `env_s`.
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
		// The name keeps its "=", so setting "PATH=/x" replaces "PATH=..." but leaves "PATHS=..."
		// alone.
		auto name = kv.substr(0, kv.find('=') + 1);
		std::erase_if(env_s, [&](const std::string &e) { return e.starts_with(name); });
		env_s.push_back(kv);
	}
	std::vector<char *> envp;
	for (auto &e : env_s)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	// Close-on-exec does not carry over to the copies dup2 makes, so the child's 0, 1 and 2 stay
	// open across execve.
	int in_fd = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
	int out_fd = open(run.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	int err_fd = open(run.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (in_fd < 0 || out_fd < 0 || err_fd < 0)
		throw std::runtime_error("cannot open capture files");

	std::vector<int> targets;
	for (const auto &p : options.pass_fds)
		targets.push_back(p.second);
	// The child closes the gaps between the targets in one upward pass, which needs them in order.
	std::sort(targets.begin(), targets.end());

	sigset_t mask;
	sigemptyset(&mask);
	for (int s : options.blocked_signals)
		sigaddset(&mask, s);

	auto before = children_of_self();
	children_before_last_run = std::set<pid_t>(before.begin(), before.end());

	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error(std::string("fork: ") + strerror(errno));
	if (pid == 0) {
		// Move the passed descriptors out of the way first, so that
		// one's source is never another's target.
		std::vector<std::pair<int, int>> moved;
		for (const auto &p : options.pass_fds)
			moved.emplace_back(fcntl(p.first, F_DUPFD, 1000), p.second);
		// The capture files go in before the passed descriptors, so a pair with target 0 replaces
		// the standard input opened here.
		if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
			_exit(127);
		for (const auto &m : moved)
			if (m.first < 0 || dup2(m.first, m.second) < 0)
				_exit(127);
		// Closes whatever lies between the targets: for 5 and 7 that is 3 to 4, then 6, then 8 and
		// up, which includes the temporary copies from 1000. Targets below 3 leave `from` at 3.
		unsigned int from = 3;
		for (int t : targets) {
			if (static_cast<unsigned int>(t) > from)
				close_range(from, static_cast<unsigned int>(t) - 1, 0);
			from = std::max(from, static_cast<unsigned int>(t) + 1);
		}
		close_range(from, ~0U, 0);
		for (int s = 1; s < NSIG; s++)
			if (s != SIGKILL && s != SIGSTOP)
				reset_signal_action(s);
		// Ignored signals stay ignored across exec, so this has to follow the reset, which would
		// undo it.
		for (int s : options.ignored_signals)
			::signal(s, SIG_IGN);
		// The mask survives exec too; it is replaced, not extended, so nothing the test itself
		// blocks leaks into the command.
		sigprocmask(SIG_SETMASK, &mask, nullptr);
		if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
			_exit(127);
		// Runs last, with descriptors, signals and directory already in place. Status 126 tells
		// its refusal from the 127 of a failed setup or execve.
		if (options.in_child && !options.in_child())
			_exit(126);
		execve(program.c_str(), argv.data(), envp.data());
		// _exit skips the exit handlers and the stdio buffers copied from the test process, whose
		// output would otherwise appear twice.
		_exit(127);
	}
	close(in_fd);
	close(out_fd);
	close(err_fd);
	run.invoker_pid = pid;

	int st = 0;
	run.finished = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; },
				  options.timeout);
	if (!run.finished) {
		// Reaps the invoker as well, so no wait status is left to collect and the one below is
		// filled in by hand.
		kill_tree(pid);
		st = SIGKILL;
	}
	run.status = ExitStatus{st};

	// The invoker's children were handed to us when it exited, before we
	// could reap it: whatever child of ours is new now was detached by it.
	std::vector<pid_t> fresh;
	for (pid_t p : children_of_self())
		if (!children_before_last_run.count(p))
			fresh.push_back(p);
	if (!fresh.empty()) {
		// The one that daemon(3) made leads its own session - once it
		// has called setsid, which may come after its parent's exit.
		// Others (strace -D beside the run, say) never lead one.
		auto leader = fresh.end();
		wait_until([&] {
			leader = std::find_if(fresh.begin(), fresh.end(), [](pid_t p) {
				auto f = proc_stat_fields(p);
				return f.size() > 3 && std::to_string(p) == f[3];
			});
			return leader != fresh.end();
		}, 1);
		// If no child leads a session within the scaled second, the lowest pid is taken, as
		// children_of_self returns them sorted.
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

// The initializer registers the listener, so tests need not call anything. gtest owns the appended
// object and deletes it.
[[maybe_unused]] const bool leftovers_listener_installed = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new ReapLeftovers);
	return true;
}();

} // namespace

// ---- probe helper ---------------------------------------------------------

std::vector<ProbeReport>
parse_probe_reports(const std::string &text)
{
	std::vector<ProbeReport> reports;
	ProbeReport current;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		// A report counts once its "end" line is there, so one that is still being written is left
		// out.
		if (line == "end") {
			reports.push_back(std::move(current));
			current.clear();
			continue;
		}
		// Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". Lines without one are
		// ignored.
		auto eq = line.find('=');
		if (eq != std::string::npos)
			current[line.substr(0, eq)] = unescape(line.substr(eq + 1));
	}
	return reports;
}

std::optional<ProbeReport>
wait_probe_report(const std::string &path, double seconds, size_t count)
{
	std::optional<ProbeReport> found;
	wait_for_file(path, seconds, [&](const std::string &t) {
		auto reports = parse_probe_reports(t);
		if (reports.size() < count)
			return false;
		// This is the newest complete report, which may be later than number `count` if several
		// arrived between two polls.
		found = reports.back();
		return true;
	});
	return found;
}

std::vector<std::string>
split(const std::string &text, char sep)
{
	std::vector<std::string> parts;
	if (text.empty())
		return parts;
	size_t start = 0;
	for (;;) {
		size_t pos = text.find(sep, start);
		// Empty parts are kept: "a,,b" gives "a", "" and "b", and "a," ends with an empty part.
		// For the last part the count is huge and substr cuts it at the end of the text.
		parts.push_back(text.substr(start, pos - start));
		if (pos == std::string::npos)
			break;
		start = pos + 1;
	}
	return parts;
}

std::vector<int>
probe_fds(const ProbeReport &report)
{
	std::vector<int> fds;
	auto it = report.find("fds");
	// A missing or empty "fds" entry gives an empty list; a part that is not a number makes stoi
	// throw.
	if (it != report.end())
		for (const auto &s : split(it->second, ','))
			fds.push_back(std::stoi(s));
	return fds;
}


std::string
in_child(const std::function<std::string()> &body)
{
	int p[2];
	if (pipe(p) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		std::string report = body();
		(void)!write(p[1], report.data(), report.size());
		_exit(0);
	}
	// While we hold a write end ourselves, the read below would never see end of file.
	close(p[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(p[0]);
	int status = 0;
	// Waiting comes after reading, because a child with a report larger than the pipe's buffer
	// blocks in write until someone reads.
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		out += " child status " + std::to_string(status);
	return out;
}

bool
have_tool(const std::string &name)
{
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
	// -1 stands for a shell that did not exit normally, so it cannot be mistaken for an exit code.
	return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

::testing::AssertionResult
started(const RunResult &run)
{
	// The checks follow the order of events, so the message names the earliest thing that went
	// wrong. Death by a signal gives code -1 and fails the second one.
	if (!run.finished)
		return ::testing::AssertionFailure() << "the invoker did not end";
	if (run.status.code() != 0)
		return ::testing::AssertionFailure()
		       << "the invoker ended with " << run.status.describe()
		       << ", stderr: " << run.err();
	if (!run.detached.valid())
		return ::testing::AssertionFailure() << "nothing was detached";
	return ::testing::AssertionSuccess();
}

std::string
end_of(DetachedProcess &process, double seconds)
{
	// A timeout leaves the process running and still owned by `process`.
	auto status = process.wait(seconds);
	return status ? status->describe() : std::string("still running");
}

} // namespace kivren_test
