// What the supervision tests need beyond harness.h: the supervisor's view
// of its children, pending signals and CPU time from /proc, an inotify log
// of removals, and checks on numbered lines from tests/helpers/linegen.

#ifndef KIVREN_TEST_SUPERVISE_UTIL_H
#define KIVREN_TEST_SUPERVISE_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace kivren_test {

// "PATH=" with the helper programs' directory first, for RunOptions::set_env,
// so that a command can be named "probe" and the title shows that name.
std::string path_with_helpers();

// Direct children of `pid` (/proc/PID/task/PID/children); empty if gone.
std::vector<pid_t> proc_children(pid_t pid);

// A signal set from /proc/PID/status ("SigBlk", "SigIgn", "ShdPnd", ...) as
// a bit mask, bit (n - 1) for signal n; std::nullopt if unreadable.
std::optional<uint64_t> proc_sigset(pid_t pid, const std::string &field);

// Bit of signal `signo` in such a mask.
constexpr uint64_t
sigbit(int signo)
{
	return uint64_t{1} << (signo - 1);
}

// utime + stime of `pid` in clock ticks; -1 if gone.
long proc_cpu_ticks(pid_t pid);

// Process group of `pid` from /proc/PID/stat; -1 if gone.
pid_t proc_pgrp(pid_t pid);

// True when another open file description holds a flock on `path`: our
// LOCK_EX | LOCK_NB attempt fails with EWOULDBLOCK.
bool flock_held_elsewhere(const std::string &path);

// Records, in order, the names removed from one directory (IN_DELETE).
class DeleteLog {
public:
	explicit DeleteLog(const std::string &dir);
	~DeleteLog();
	DeleteLog(const DeleteLog &) = delete;
	DeleteLog &operator=(const DeleteLog &) = delete;

	bool ok() const { return fd_ >= 0; }
	// Reads what has come so far and returns every name removed up to now.
	const std::vector<std::string> &names();

private:
	int fd_ = -1;
	std::vector<std::string> names_;
};

// Lines of `text` split at newlines; a last piece without one is kept.
std::vector<std::string> split_lines(const std::string &text);

// Checks that `lines` are linegen's lines first, first + 1, ... in order,
// each nine digits; returns a description of the first fault, or "" if
// there is none.
std::string check_numbered(const std::vector<std::string> &lines, long first);

// Reads a pid from `path` and, if that process is our child (an orphan
// handed to us as subreaper), SIGKILLs and reaps it.
void kill_pid_in_file(const std::string &path);

} // namespace kivren_test

#endif
