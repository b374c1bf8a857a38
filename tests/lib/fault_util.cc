// Helpers for the fault-injection tests; see fault_util.h.

#include "fault_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "harness.h"

namespace kivren_test {

namespace {

// Gives fault tests their input, their checks and their broken surroundings. Numbered lines are
// made by one function and checked by another, and a pipe with a deadline can carry such text to a
// command. The mount, tmpfs and pids cgroup classes each set up in the constructor, leave ok_
// false with a reason when a step fails, and undo in the destructor what was done. Errors pass
// through errno, so errno_text has to run before another call can change it.
std::string
errno_text(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool
is_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of the process's cgroup in one hierarchy of /proc/self/cgroup:
// the v2 one, or the v1 one that has `controller`.
std::optional<std::string>
own_cgroup(bool v2, const std::string &controller)
{
	// The second colon ends the controller list, so a path may hold colons itself. A v1 hierarchy
	// can carry several controllers, as in "cpu,cpuacct", hence the split instead of a plain
	// comparison.
	auto text = read_file("/proc/self/cgroup");
	if (!text)
		return std::nullopt;
	std::istringstream in(*text);
	for (std::string line; std::getline(in, line);) {
		auto c1 = line.find(':');
		auto c2 = line.find(':', c1 + 1);
		if (c1 == std::string::npos || c2 == std::string::npos)
			continue;
		std::string num = line.substr(0, c1);
		std::string ctl = line.substr(c1 + 1, c2 - c1 - 1);
		if (v2 && num == "0")
			return line.substr(c2 + 1);
		if (!v2 && num != "0")
			for (const auto &c : split(ctl, ','))
				if (c == controller)
					return line.substr(c2 + 1);
	}
	return std::nullopt;
}

bool
lists_word(const std::string &path, const std::string &word)
{
	auto text = read_file(path);
	if (!text)
		return false;
	std::istringstream in(*text);
	for (std::string w; in >> w;)
		if (w == word)
			return true;
	return false;
}

} // namespace

// ---- figures --------------------------------------------------------------

void
record_figure(const std::string &name, long long value)
{
	::testing::Test::RecordProperty(name, std::to_string(value));
	std::printf("[ figure ] %s = %lld\n", name.c_str(), value);
	// Flushed at once, so the figure is out even if the test is killed later.
	std::fflush(stdout);
}

void
record_figure(const std::string &name, double value)
{
	char text[64];
	// Three decimals: 2.0 / 3 is recorded as "0.667". snprintf cuts a number too long for the
	// buffer instead of overrunning it.
	std::snprintf(text, sizeof text, "%.3f", value);
	record_figure(name, std::string(text));
}

void
record_figure(const std::string &name, const std::string &value)
{
	::testing::Test::RecordProperty(name, value);
	std::printf("[ figure ] %s = %s\n", name.c_str(), value.c_str());
	std::fflush(stdout);
}

// ---- numbered lines -------------------------------------------------------

std::string
numbered_lines(unsigned long first, unsigned long count)
{
	// Filled with newlines first; the loop then overwrites the eight digits at the start of each
	// slot, which leaves the line end in place.
	std::string text(count * numbered_line_length, '\n');
	char digits[16];
	for (unsigned long i = 0; i < count; i++) {
		// The remainder keeps the number at eight digits: 99999999 is followed by 00000000.
		// numbered_fault wraps in the same way.
		std::snprintf(digits, sizeof digits, "%08lu", (first + i) % 100000000);
		std::memcpy(&text[i * numbered_line_length], digits, 8);
	}
	return text;
}

// Walks the text line by line and stops at the first fault; "" means whole lines in unbroken
// order. next gets the number expected at the point where the walk ended, fault or not. From first
// = 1, two good lines give "" and 3, while empty text gives "" and 1.
std::string
numbered_fault(std::string_view text, unsigned long first, unsigned long *next)
{
	unsigned long expect = first;
	size_t pos = 0;
	std::string fault;
	char digits[16];
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
		std::snprintf(digits, sizeof digits, "%08lu", expect % 100000000);
		// Tested before the digits, so a last line without its newline is a fault even when its
		// number is right.
		if (nl == std::string_view::npos) {
			fault = "line " + std::to_string(expect) + " cut: \"" + std::string(line) + "\"";
			break;
		}
		if (line != digits) {
			fault = "expected line " + std::string(digits) + " at byte " +
				std::to_string(pos) + ", found \"" + std::string(line.substr(0, 40)) + "\"";
			break;
		}
		expect++;
		pos = nl + 1;
	}
	if (next != nullptr)
		*next = expect;
	return fault;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must hold at least one
// byte, because the search moves on by its length.
size_t
count_of(std::string_view text, std::string_view needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string_view::npos;
	     at = text.find(needle, at + needle.size()))
		n++;
	return n;
}

// ---- feeding a command ----------------------------------------------------

FeedPipe::FeedPipe()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return;
	read_fd_ = fds[0];
	write_fd_ = fds[1];
	// Non-blocking, so that a full pipe returns EAGAIN and write_all can watch its deadline. The
	// flag is set on the write end alone; reads still block.
	fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
	// A write after the reader has gone then fails with EPIPE instead of killing the test process.
	// The setting holds for the whole process until the destructor restores the old one.
	old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
}

FeedPipe::~FeedPipe()
{
	close_read();
	close_write();
	signal(SIGPIPE, old_sigpipe_ == SIG_ERR ? SIG_DFL : old_sigpipe_);
}

void
FeedPipe::close_read()
{
	if (read_fd_ >= 0)
		close(read_fd_);
	// The -1 makes a second call do nothing, so a test may close an end early and leave the
	// destructor to call this again.
	read_fd_ = -1;
}

void
FeedPipe::close_write()
{
	if (write_fd_ >= 0)
		close(write_fd_);
	write_fd_ = -1;
}

// Returns true once all the data is in the pipe, which does not mean that it has been read. On
// false a part of it may have gone in already.
bool
FeedPipe::write_all(std::string_view data, double seconds)
{
	using clock = std::chrono::steady_clock;
	auto deadline = clock::now() + std::chrono::duration<double>(seconds * timeout_scale());
	while (!data.empty()) {
		// The write comes before the look at the clock, so even a limit of 0 seconds gets one
		// attempt.
		ssize_t n = write(write_fd_, data.data(), data.size());
		if (n > 0) {
			data.remove_prefix(static_cast<size_t>(n));
			continue;
		}
		// EAGAIN means a full pipe and EINTR a signal; both are worth another try. Other errors
		// end the call at once.
		if (n < 0 && errno != EAGAIN && errno != EINTR)
			return false;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
		if (left.count() <= 0)
			return false;
		struct pollfd p = {write_fd_, POLLOUT, 0};
		// Waits at most 100 ms at a time: with 250 ms left it sleeps up to 100, then tries again.
		// The result of poll is not needed, as the next write shows whether there is room.
		poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
	}
	return true;
}

// ---- mounts ---------------------------------------------------------------

bool
return_to_mount_namespace(int ns_fd, int root_fd, int cwd_fd)
{
	// The order matters: setns moves root and working directory to the root of the namespace it
	// enters, so both are put back afterwards. chroot(".") needs the fchdir to root_fd before it,
	// and the last fchdir restores the working directory.
	return setns(ns_fd, CLONE_NEWNS) == 0 && fchdir(root_fd) == 0 &&
	       chroot(".") == 0 && fchdir(cwd_fd) == 0;
}

MountNamespace::MountNamespace()
{
	if (geteuid() != 0) {
		reason_ = "needs root";
		return;
	}
	// The three descriptors are taken before unshare, while they still refer to the first
	// namespace; they are the way back.
	orig_ns_fd_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	if (orig_ns_fd_ < 0) {
		reason_ = errno_text("open /proc/self/ns/mnt");
		return;
	}
	orig_root_fd_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	orig_cwd_fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (orig_root_fd_ < 0 || orig_cwd_fd_ < 0) {
		reason_ = errno_text("open / and .");
		return;
	}
	if (unshare(CLONE_NEWNS) != 0) {
		reason_ = errno_text("unshare(CLONE_NEWNS)");
		return;
	}
	// Kept apart from ok_: if the next step fails, the process is in the new namespace all the
	// same and the destructor has to bring it back.
	entered_ = true;
	// A new namespace inherits shared propagation, with which mounts made here would show up in
	// the first namespace too.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		reason_ = errno_text("making mounts private");
		return;
	}
	ok_ = true;
}

MountNamespace::~MountNamespace()
{
	if (entered_ && !return_to_mount_namespace(orig_ns_fd_, orig_root_fd_, orig_cwd_fd_))
		ADD_FAILURE() << errno_text("back to the first mount namespace");
	for (int fd : {orig_ns_fd_, orig_root_fd_, orig_cwd_fd_})
		if (fd >= 0)
			close(fd);
}

// A directory that exists already is accepted, and it stays after the unmount. Inside a
// MountNamespace this object has to be destroyed first, or the umount would run in the wrong
// namespace.
TmpfsMount::TmpfsMount(const std::string &dir, const std::string &options) : dir_(dir)
{
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
		reason_ = errno_text("mkdir " + dir);
		return;
	}
	if (mount("kivren-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
		reason_ = errno_text("mount tmpfs on " + dir);
		return;
	}
	ok_ = true;
}

TmpfsMount::~TmpfsMount()
{
	// MNT_DETACH takes the mount out of the tree even while files on it are open.
	if (ok_ && umount2(dir_.c_str(), MNT_DETACH) != 0)
		ADD_FAILURE() << errno_text("umount " + dir_);
}

// Appends zero blocks until the file system reports ENOSPC and returns the bytes written; another
// error gives -1. The file is left in place, since it is what holds the space.
long long
fill_file_system(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	static const char block[4096] = {};
	long long total = 0;
	for (;;) {
		ssize_t n = write(fd, block, sizeof block);
		if (n > 0) {
			// A short write near the end counts for what it stored, and the next write meets the
			// error.
			total += n;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// Decided before close(), which may change errno.
		bool full = n < 0 && errno == ENOSPC;
		close(fd);
		return full ? total : -1;
	}
}

// ---- cgroups --------------------------------------------------------------

PidsCgroup::PidsCgroup()
{
	if (geteuid() != 0) {
		reason_ = "needs root";
		return;
	}
	static int serial;
	std::string name = "kivren-faults-" + std::to_string(getpid()) + "-" + std::to_string(++serial);

	// Holds the latest reason a v2 root was turned down, for use in reason_ if v1 fails as well.
	std::string why_not_v2 = "no cgroup v2 hierarchy";
	for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
		std::string r = root;
		if (!is_file(r + "/cgroup.controllers"))
			continue;
		if (!lists_word(r + "/cgroup.controllers", "pids")) {
			why_not_v2 = "cgroup v2 at " + r + " offers no pids controller";
			continue;
		}
		auto own = own_cgroup(true, "");
		if (!own) {
			why_not_v2 = "no cgroup v2 line in /proc/self/cgroup";
			continue;
		}
		// Left enabled afterwards: turning it off again would take it
		// from every other cgroup of the host too.
		if (!lists_word(r + "/cgroup.subtree_control", "pids") &&
		    !write_to(r + "/cgroup.subtree_control", "+pids")) {
			why_not_v2 = errno_text("enabling pids in " + r + "/cgroup.subtree_control");
			continue;
		}
		kind_ = "v2";
		// A plain "/" is dropped to avoid a double slash when "/cgroup.procs" is added later.
		home_ = r + (*own == "/" ? "" : *own);
		path_ = r + "/" + name;
		break;
	}
	if (kind_.empty()) {
		std::string r = "/sys/fs/cgroup/pids";
		auto own = own_cgroup(false, "pids");
		if (!is_file(r + "/cgroup.procs") || !own) {
			reason_ = why_not_v2 + ", and no v1 pids hierarchy";
			return;
		}
		kind_ = "v1";
		home_ = r + (*own == "/" ? "" : *own);
		path_ = home_ + "/" + name;
	}
	if (mkdir(path_.c_str(), 0755) != 0) {
		reason_ = errno_text("mkdir " + path_);
		// Cleared so that the destructor does not try to remove a directory that was not made
		// here.
		path_.clear();
		return;
	}
	if (!is_file(path_ + "/pids.max")) {
		reason_ = path_ + " has no pids.max";
		return;
	}
	ok_ = true;
}

PidsCgroup::~PidsCgroup()
{
	if (path_.empty())
		return;
	// Gone processes may linger a moment; the directory goes once empty.
	bool removed = wait_until([&] {
		// Writes one pid at a time, as cgroup.procs takes a single pid per write.
		for (pid_t p : procs())
			write_to(home_ + "/cgroup.procs", std::to_string(p));
		return rmdir(path_.c_str()) == 0 || errno == ENOENT;
	}, 10);
	if (!removed)
		ADD_FAILURE() << errno_text("rmdir " + path_);
}

bool
PidsCgroup::write_to(const std::string &file, const std::string &value)
{
	int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// A short write counts as failure. errno is carried past close() for callers that report it.
	bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
	int saved = errno;
	close(fd);
	errno = saved;
	return ok;
}

bool
PidsCgroup::set_max(const std::string &value)
{
	return write_to(path_ + "/pids.max", value);
}

bool
PidsCgroup::add(pid_t pid)
{
	return write_to(path_ + "/cgroup.procs", std::to_string(pid));
}

// An unreadable file gives the same empty list as a group without processes.
std::vector<pid_t>
PidsCgroup::procs() const
{
	std::vector<pid_t> found;
	auto text = read_file(path_ + "/cgroup.procs");
	if (!text)
		return found;
	std::istringstream in(*text);
	for (long p; in >> p;)
		found.push_back(static_cast<pid_t>(p));
	return found;
}

long
PidsCgroup::refused_forks() const
{
	auto text = read_file(path_ + "/pids.events");
	if (!text)
		return -1;
	std::istringstream in(*text);
	for (std::string key; in >> key;) {
		// Each key is followed by a number, so both are consumed even when the key is not the one
		// sought.
		long v;
		if (!(in >> v))
			break;
		if (key == "max")
			return v;
	}
	return -1;
}

} // namespace kivren_test
