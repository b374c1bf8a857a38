// Readers of /proc: what a process is (state, parent, group, session), what
// it holds (descriptors, signal sets) and what it runs (arguments, links).

#ifndef KIVREN_TEST_PROC_H
#define KIVREN_TEST_PROC_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivren_test {

// The pids listed in a file, as /proc and cgroupfs list them (blank or
// newline between them); empty if the file cannot be read.
std::vector<pid_t> read_pids(const std::string &path);

// Every pid that has an entry in /proc.
std::vector<pid_t> proc_pids();

// Value of a field of /proc/PID/status ("PPid", "SigIgn", "Uid" ...), without
// the name and leading blanks; std::nullopt if absent or the process is gone.
std::optional<std::string> proc_status_field(pid_t pid,
    const std::string &field);
// Arguments from /proc/PID/cmdline.
std::vector<std::string> proc_cmdline(pid_t pid);
// Open descriptors of PID with their readlink targets.
std::map<int, std::string> proc_fds(pid_t pid);
// readlink of /proc/PID/<name> ("exe", "cwd"); empty if unreadable.
std::string proc_link(pid_t pid, const std::string &name);

// From /proc/PID/stat; -1 (the state: 0) if the process is gone.
char proc_state(pid_t pid); // 'R', 'S', 'Z', ...
pid_t proc_ppid(pid_t pid);
pid_t proc_pgrp(pid_t pid);
pid_t proc_session(pid_t pid);
// utime + stime in clock ticks.
long proc_cpu_ticks(pid_t pid);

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

} // namespace kivren_test

#endif
