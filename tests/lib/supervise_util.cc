// Helpers for the supervision tests; see supervise_util.h.

#include "supervise_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace kivren_test {

namespace {

// Reads process state from /proc, tests file locks, logs removals through inotify and checks
// numbered output for the supervision tests. The stat-based helpers share one parser that yields
// the fields after the command name, and an unreadable process shows as an empty list, -1 or
// nullopt rather than an error. DeleteLog sets its watch at construction, so it must exist before
// the removals it is to report; names() then drains the non-blocking descriptor into a list that
// keeps growing.
std::vector<std::string>
stat_fields_after_name(pid_t pid)
{
	std::vector<std::string> fields;
	auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
	if (!text)
		return fields;
	// The command name stands in parentheses and may itself hold blanks or ')', so the last ')'
	// marks its end.
	auto close = text->rfind(')');
	if (close == std::string::npos)
		return fields;
	std::istringstream in(text->substr(close + 1));
	for (std::string f; in >> f;)
		fields.push_back(f);
	return fields; // [0] state (field 3 of stat), [1] ppid, [2] pgrp, ...
}

} // namespace

std::string
path_with_helpers()
{
	const char *path = getenv("PATH");
	return "PATH=" + std::string(KIVREN_HELPERS) + ":" +
	       (path != nullptr ? path : "/usr/bin:/bin");
}

std::vector<pid_t>
proc_children(pid_t pid)
{
	std::vector<pid_t> kids;
	auto text = read_file("/proc/" + std::to_string(pid) + "/task/" +
			      std::to_string(pid) + "/children");
	if (!text)
		return kids;
	std::istringstream in(*text);
	for (long p; in >> p;)
		kids.push_back(static_cast<pid_t>(p));
	return kids;
}

std::optional<uint64_t>
proc_sigset(pid_t pid, const std::string &field)
{
	auto v = proc_status_field(pid, field);
	if (!v)
		return std::nullopt;
	return strtoull(v->c_str(), nullptr, 16);
}

long
proc_cpu_ticks(pid_t pid)
{
	auto f = stat_fields_after_name(pid);
	// utime and stime are fields 14 and 15 of stat.
	if (f.size() < 13)
		return -1;
	// The list starts at field 3, so field 14 is at index 11 and field 15 at index 12, which is
	// why 13 entries are needed.
	return std::stol(f[11]) + std::stol(f[12]);
}

pid_t
proc_pgrp(pid_t pid)
{
	auto f = stat_fields_after_name(pid);
	return f.size() > 2 ? static_cast<pid_t>(std::stol(f[2])) : -1;
}

bool
flock_held_elsewhere(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// LOCK_NB keeps the call from waiting for the holder; failures other than EWOULDBLOCK count as
	// not held.
	bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	close(fd); // also drops the lock if we got it
	return busy;
}

DeleteLog::DeleteLog(const std::string &dir)
{
	fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_DELETE) < 0) {
		close(fd_);
		fd_ = -1;
	}
}

DeleteLog::~DeleteLog()
{
	if (fd_ >= 0)
		close(fd_);
}

const std::vector<std::string> &
DeleteLog::names()
{
	alignas(struct inotify_event) char buf[4096];
	for (;;) {
		ssize_t n = read(fd_, buf, sizeof buf);
		if (n <= 0)
			break;
		for (ssize_t off = 0; off < n;) {
			auto *ev = reinterpret_cast<struct inotify_event *>(buf + off);
			if ((ev->mask & IN_DELETE) && ev->len > 0)
				names_.emplace_back(ev->name);
			// Records vary in length: the name follows the fixed header and ev->len includes its
			// padding, so this lands on the next header.
			off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
		}
	}
	return names_;
}

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			lines.push_back(text.substr(start));
			break;
		}
		lines.push_back(text.substr(start, nl - start));
		// "a\n\nb" gives "a", "" and "b"; after a final newline start equals the size, so no empty
		// piece is added.
		start = nl + 1;
	}
	return lines;
}

std::string
check_numbered(const std::vector<std::string> &lines, long first)
{
	char want[16];
	for (size_t i = 0; i < lines.size(); i++) {
		// With first = 7, the line at index 2 must read "000000009".
		snprintf(want, sizeof want, "%09ld", first + static_cast<long>(i));
		if (lines[i] != want)
			return "line " + std::to_string(i) + " is \"" + lines[i] +
			       "\", expected \"" + want + "\"";
	}
	return "";
}

void
kill_pid_in_file(const std::string &path)
{
	auto text = read_file(path);
	if (!text)
		return;
	long pid = strtol(text->c_str(), nullptr, 10);
	// Only an orphan handed to us: a pid read from a file may be stale.
	if (pid > 1 && proc_ppid(static_cast<pid_t>(pid)) == getpid())
		kill_and_reap(static_cast<pid_t>(pid));
}

} // namespace kivren_test
