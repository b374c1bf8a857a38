// Files for tests: temporary directories, whole-file reads and writes,
// waiting for a file to say something, locks and removals seen from outside.

#ifndef KIVREN_TEST_FILES_H
#define KIVREN_TEST_FILES_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivren_test {

// A fresh directory under /tmp (mkdtemp), removed with its contents on
// destruction.  Not copyable.
class TempDir {
public:
	// `prefix` names the directory: /tmp/PREFIX.XXXXXX.
	explicit TempDir(const std::string &prefix = "kivren-test");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	// path() + "/" + name; the file is not created.
	std::string file(const std::string &name) const;

private:
	std::string path_;
};

// Removes `path` and, if it is a directory, everything below it.
void remove_tree(const std::string &path);

// Whole content of a file; std::nullopt if it cannot be opened.
std::optional<std::string> read_file(const std::string &path);
// Replaces the file's content; throws when that fails.
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

// Waits until the file exists and its content satisfies `pred` (default:
// non-empty).  Returns the content that satisfied it, or std::nullopt.
std::optional<std::string> wait_for_file(const std::string &path,
    double seconds,
    const std::function<bool(const std::string &)> &pred = nullptr);

// Waits until the file contains `needle`.
bool wait_for_file_contains(const std::string &path, const std::string &needle,
    double seconds);

// Waits until the file holds a positive decimal pid (optionally followed by a
// newline) and returns it; -1 on timeout.
pid_t wait_for_pid_file(const std::string &path, double seconds);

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

} // namespace kivren_test

#endif
