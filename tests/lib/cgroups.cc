// A pids cgroup for tests; see cgroups.h.

#include "cgroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "files.h"
#include "proc.h"
#include "text.h"
#include "timing.h"

namespace kivren_test {

namespace {

// Limits how many tasks a group of processes may have, through a cgroup directory of its own. The
// constructor tries the v2 roots, falls back to v1, makes the directory and sets ok_ as its last
// step. After that the other methods read and write control files under path_. A non-empty path_
// also tells the destructor that there is a directory to empty into home_ and remove.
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
	auto text = read_file("/proc/self/cgroup");
	if (!text)
		return std::nullopt;
	std::istringstream in(*text);
	for (std::string line; std::getline(in, line);) {
		// A line reads number, controllers, path. In "4:cpu,pids:/a:b" c1 is 1 and c2 is 10, so
		// ctl is "cpu,pids" and the path "/a:b" keeps its own colon.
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

PidsCgroup::PidsCgroup()
{
	if (!have_root("a pids cgroup"))
		return;
	// The pid keeps concurrent test processes apart, the serial keeps apart several groups made by
	// one process.
	static int serial;
	std::string name = "kivren-faults-" + std::to_string(getpid()) + "-" +
	    std::to_string(++serial);

	std::string why_not_v2 = "no cgroup v2 hierarchy";
	for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
		std::string r = root;
		if (!is_file(r + "/cgroup.controllers"))
			continue;
		if (!lists_word(r + "/cgroup.controllers", "pids")) {
			why_not_v2 =
			    "cgroup v2 at " + r + " offers no pids controller";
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
			why_not_v2 = errno_text("enabling pids in " + r +
			    "/cgroup.subtree_control");
			continue;
		}
		kind_ = "v2";
		home_ = r + (*own == "/" ? "" : *own);
		// Directly under the root, not under home_: pids.max appears in the children of a cgroup
		// whose subtree_control lists pids, and that was arranged for r.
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
		// With path_ empty the destructor leaves the directory alone, as this object did not make
		// it.
		path_.clear();
		return;
	}
	// path_ stays set on this failure, so the directory just made is still removed.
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
	bool removed = wait_until(
	    [&] {
		    // The list is read afresh on each attempt, since a process may have forked between the
		    // last reading and the rmdir, which fails while the group has members.
		    for (pid_t p : procs())
			    write_to(home_ + "/cgroup.procs",
			        std::to_string(p));
		    return rmdir(path_.c_str()) == 0 || errno == ENOENT;
	    },
	    10);
	if (!removed)
		ADD_FAILURE() << errno_text("rmdir " + path_);
}

bool
PidsCgroup::write_to(const std::string &file, const std::string &value)
{
	int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, value.data(), value.size()) ==
	    static_cast<ssize_t>(value.size());
	// close() may change errno, and the constructor reports the errno of the failed write.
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

std::vector<pid_t>
PidsCgroup::procs() const
{
	return read_pids(path_ + "/cgroup.procs");
}

// Reads key and number pairs up to "max". A result of -1 means no count could be read, as opposed
// to 0 for no refusals.
long
PidsCgroup::refused_forks() const
{
	auto text = read_file(path_ + "/pids.events");
	if (!text)
		return -1;
	std::istringstream in(*text);
	for (std::string key; in >> key;) {
		long v;
		if (!(in >> v))
			break;
		if (key == "max")
			return v;
	}
	return -1;
}

} // namespace kivren_test
