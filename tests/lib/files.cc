// Files for tests; see files.h.

#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "text.h"
#include "timing.h"

namespace kivren_test {

// Gives tests temporary directories, whole-file reads and writes, and waits built on polling. The
// pid and substring waits hand a predicate to wait_for_file, which rereads the whole file on each
// poll until the predicate accepts the content. DeleteLog instead keeps an inotify descriptor open
// and drains it when names() is called, so it knows just the removals made after its construction.
TempDir::TempDir(const std::string &prefix)
{
	std::string templ = "/tmp/" + prefix + ".XXXXXX";
	if (mkdtemp(templ.data()) == nullptr)
		throw std::runtime_error(errno_text("mkdtemp"));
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
	// Errors land in `ec` and are dropped, so a path that is already gone does not make the
	// destructor throw.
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
	// lstat does not follow links, so a dangling symbolic link counts as existing.
	return lstat(path.c_str(), &sb) == 0;
}

std::optional<std::string>
wait_for_file(const std::string &path, double seconds,
    const std::function<bool(const std::string &)> &pred)
{
	std::optional<std::string> found;
	wait_until(
	    [&] {
		    auto text = read_file(path);
		    if (text && (pred ? pred(*text) : !text->empty())) {
			    found = text;
			    return true;
		    }
		    return false;
	    },
	    seconds);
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
		if (s.empty() ||
		    s.find_first_not_of("0123456789") != std::string::npos)
			return false;
		pid = static_cast<pid_t>(std::stol(s));
		return pid > 0;
	});
	return pid;
}

bool
flock_held_elsewhere(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// A flock belongs to the open file description, so a lock this same process holds through
	// another open() also makes the file busy.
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
		// The descriptor is non-blocking: an empty queue fails with EAGAIN and ends the loop.
		if (n <= 0)
			break;
		for (ssize_t off = 0; off < n;) {
			auto *ev =
			    reinterpret_cast<struct inotify_event *>(buf + off);
			if ((ev->mask & IN_DELETE) && ev->len > 0)
				names_.emplace_back(ev->name);
			// `len` counts the name with its padding, so a 16-byte header with `len` 16 moves on
			// by 32.
			off += static_cast<ssize_t>(
			    sizeof(struct inotify_event) + ev->len);
		}
	}
	return names_;
}

} // namespace kivren_test
