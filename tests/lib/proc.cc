// Readers of /proc; see proc.h.

#include "proc.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "files.h"

namespace kivren_test {

namespace {

// Fields of /proc/PID/stat after the command name, which may hold blanks
// and parentheses itself: [0] is field 3 of stat (the state).
std::vector<std::string>
stat_fields(pid_t pid)
{
	auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
	if (!text)
		return {};
	// The last parenthesis is the one that closes the name: in "42 (a) b) S 1" the fields begin
	// with "S".
	auto close = text->rfind(')');
	if (close == std::string::npos)
		return {};
	std::istringstream in(text->substr(close + 1));
	std::vector<std::string> fields;
	for (std::string f; in >> f;)
		fields.push_back(f);
	return fields;
}

// Stat field `n` (numbered as in proc(5)) as a number; -1 if gone.
long
stat_number(pid_t pid, size_t n)
{
	auto f = stat_fields(pid);
	// Field 4 is f[1], since f[0] is field 3. A process that has gone yields no fields, which
	// fails the size check and gives -1.
	return f.size() > n - 3 ? std::stol(f[n - 3]) : -1;
}

std::string
proc_path(pid_t pid, const std::string &name)
{
	return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

std::vector<pid_t>
read_pids(const std::string &path)
{
	std::vector<pid_t> pids;
	// A file that cannot be read counts as empty, so callers cannot tell it from one that lists no
	// process.
	std::istringstream in(read_file(path).value_or(""));
	for (long p; in >> p;)
		pids.push_back(static_cast<pid_t>(p));
	return pids;
}

std::vector<pid_t>
proc_pids()
{
	std::vector<pid_t> pids;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return pids;
	while (struct dirent *e = readdir(d)) {
		char *end;
		long v = strtol(e->d_name, &end, 10);
		// Only names that are numbers to their end are processes; "self" and the like drop out.
		// The list is a snapshot, and a process in it may be gone before it is looked at.
		if (*end == '\0' && v > 0)
			pids.push_back(static_cast<pid_t>(v));
	}
	closedir(d);
	return pids;
}

std::optional<std::string>
proc_status_field(pid_t pid, const std::string &field)
{
	auto text = read_file(proc_path(pid, "status"));
	if (!text)
		return std::nullopt;
	std::istringstream in(*text);
	for (std::string line; std::getline(in, line);) {
		// The colon is part of the comparison, so a field name that is only the beginning of a
		// longer one does not match.
		if (line.compare(0, field.size() + 1, field + ":") != 0)
			continue;
		auto v = line.substr(field.size() + 1);
		// Strips the blanks after the colon: "State:\tS (sleeping)" yields "S (sleeping)".
		v.erase(0, v.find_first_not_of(" \t"));
		return v;
	}
	return std::nullopt;
}

std::vector<std::string>
proc_cmdline(pid_t pid)
{
	std::vector<std::string> args;
	auto text = read_file(proc_path(pid, "cmdline"));
	if (!text)
		return args;
	size_t start = 0;
	while (start < text->size()) {
		// Each argument ends at a zero byte, and two in a row yield an empty argument, which is
		// kept. A last argument without its zero byte runs to the end of the text.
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
	std::string dir = proc_path(pid, "fd");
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
		// A descriptor closed since the directory was read stays in the map with an empty target.
		fds[fd] = proc_link(pid, "fd/" + std::string(e->d_name));
	}
	closedir(d);
	return fds;
}

std::string
proc_link(pid_t pid, const std::string &name)
{
	std::string path = proc_path(pid, name);
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
	// readlink() adds no zero byte, so the length comes from its result; a target longer than the
	// buffer is cut.
	return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

char
proc_state(pid_t pid)
{
	auto f = stat_fields(pid);
	// Zero stands for a process that is gone; otherwise this is the kernel's state letter, such as
	// 'Z' for a zombie.
	return f.empty() || f[0].empty() ? 0 : f[0][0];
}

pid_t
proc_ppid(pid_t pid)
{
	return static_cast<pid_t>(stat_number(pid, 4));
}

pid_t
proc_pgrp(pid_t pid)
{
	return static_cast<pid_t>(stat_number(pid, 5));
}

pid_t
proc_session(pid_t pid)
{
	return static_cast<pid_t>(stat_number(pid, 6));
}

long
proc_cpu_ticks(pid_t pid)
{
	// utime and stime are fields 14 and 15, read in one go.
	auto f = stat_fields(pid);
	// Field 14 is f[11] and field 15 is f[12]. One read for both keeps the sum from mixing two
	// moments.
	return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

std::vector<pid_t>
proc_children(pid_t pid)
{
	// The kernel keeps this list per thread, so it holds the children of the main thread only.
	return read_pids(
	    proc_path(pid, "task/" + std::to_string(pid) + "/children"));
}

std::optional<uint64_t>
proc_sigset(pid_t pid, const std::string &field)
{
	auto v = proc_status_field(pid, field);
	if (!v)
		return std::nullopt;
	// The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, shows as 4000.
	return strtoull(v->c_str(), nullptr, 16);
}

} // namespace kivren_test
