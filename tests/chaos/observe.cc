// Observing a round: the journals the children write, the sinks kivren
// writes to, and /proc of the supervisor and of the driver's own children.

#include "observe.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "proc.h"
#include "text.h"

using namespace kivren_test;

namespace chaos {

// Turns what a round leaves in its directory, in syslog and in /proc into plain values. Journals
// are parsed by line prefix, and a missing one gives the default journal with pid -1 instead of an
// error. The /proc readers likewise answer "" or -1 when a process shows nothing usable. The Round
// methods build on these and on state the events update, such as the rotation count.
Journal
read_journal(const std::string &path)
{
	Journal j;
	std::optional<std::string> text = read_file(path);
	if (!text)
		return j;
	std::istringstream in(*text);
	std::string line;
	while (std::getline(in, line)) {
		// "spawn failed" is kept out below because atoi would record it as pid 0.
		if (line.rfind("pid ", 0) == 0)
			j.pid = std::atoi(line.c_str() + 4);
		else if (line.rfind("fds", 0) == 0)
			j.fds = line.substr(3);
		else if (line.rfind("w ", 0) == 0)
			j.last_write = std::atol(line.c_str() + 2);
		else if (line == "e")
			j.ended = true;
		else if (line.rfind("spawn ", 0) == 0 && line != "spawn failed")
			j.spawned.push_back(std::atoi(line.c_str() + 6));
	}
	return j;
}

// The list "0 1 2 5 7" gives " 5 7", so an empty result means there are none.
std::string
foreign_fds(const std::string &fds)
{
	std::string extra;
	std::istringstream in(fds);
	std::string item;
	while (in >> item) {
		int fd = std::atoi(item.c_str());
		if (fd > 2)
			extra += " " + item;
	}
	return extra;
}

std::string
title_pid(pid_t sup)
{
	std::vector<std::string> argv = proc_cmdline(sup);
	if (argv.empty())
		return "";
	const std::string &t = argv[0];
	size_t open = t.rfind('['), close = t.rfind(']');
	if (open == std::string::npos || close != t.size() - 1)
		return "";
	return t.substr(open + 1, close - open - 1);
}

static long
syscall_of(pid_t pid)
{
	std::optional<std::string> s =
	    read_file("/proc/" + std::to_string(pid) + "/syscall");
	// For a process that is not blocked the kernel writes "running" here, so only a leading digit
	// starts a syscall number.
	if (!s || s->empty() || !isdigit(static_cast<unsigned char>((*s)[0])))
		return -1;
	return std::atol(s->c_str());
}

static bool
has_pipe(pid_t pid)
{
	for (const auto &[fd, target] : proc_fds(pid))
		if (target.rfind("pipe:", 0) == 0)
			return true;
	return false;
}

bool
in_pause(pid_t sup)
{
	// These looks at /proc follow one another and are no snapshot: the supervisor may move on
	// between them.
	long nr = syscall_of(sup);
	return (nr == SYS_epoll_wait || nr == SYS_epoll_pwait) &&
	    !has_pipe(sup) && proc_state(sup) == 'S';
}

long
rss_kb(pid_t pid)
{
	std::optional<std::string> v = proc_status_field(pid, "VmRSS");
	return v ? std::atol(v->c_str()) : -1;
}

// Our children: the supervisor, and the orphans handed to us as subreaper.
static std::vector<pid_t>
children_of_self()
{
	std::vector<pid_t> out;
	for (pid_t p : proc_pids())
		if (proc_ppid(p) == getpid())
			out.push_back(p);
	return out;
}

void
reap_strays(pid_t keep)
{
	for (pid_t p : children_of_self())
		if (p != keep)
			(void)waitpid(p, nullptr, WNOHANG);
}

void
kill_strays(pid_t keep)
{
	for (pid_t p : children_of_self())
		if (p != keep)
			kill_tree(p);
}

// The journals of the round's children, in order.
std::vector<Journal>
Round::journals() const
{
	std::vector<Journal> all;
	// Numbering starts at 0 and the first gap ends it, so an entry's index is its child's number.
	for (unsigned g = 0;; g++) {
		std::string jpath = dir_ + "/j." + std::to_string(g);
		if (!file_exists(jpath))
			return all;
		all.push_back(read_journal(jpath));
	}
}

std::vector<std::string>
Round::syslog_pieces()
{
	// Matches from earlier calls stay in messages_, so each call returns the round's whole list so
	// far.
	if (fac_.syslog)
		for (SyslogMessage &m : fac_.syslog->drain())
			if (m.tag == "chaos" + std::to_string(index_) &&
			    m.pid == sup_)
				messages_.push_back(m.msg);
	return messages_;
}

// The output file with the rotated ones before it, oldest first.
std::string
Round::file_sink()
{
	std::string all;
	// After two rotations the order is log.1, log.2, log; a missing file counts as empty.
	for (unsigned k = 1; k <= done_.rotations; k++)
		all += read_file(dir_ + "/out/log." + std::to_string(k))
		           .value_or("");
	return all + read_file(dir_ + "/out/log").value_or("");
}

long
Round::write_warnings()
{
	return static_cast<long>(count_of(err_text(), "kivren: write: "));
}

} // namespace chaos
