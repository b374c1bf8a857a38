// What the fault-injection tests need beyond harness.h: figures reported
// per run, numbered lines in the numbers helper's format, a pipe the test
// feeds the command through at its own pace, a private mount namespace with
// a small tmpfs, and a pids cgroup that can make fork(2) fail.

#ifndef KIVREN_TEST_FAULT_UTIL_H
#define KIVREN_TEST_FAULT_UTIL_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivren_test {

// ---- figures --------------------------------------------------------------

// Records a figure of the run: a gtest property (in the XML report) and a
// line "[ figure ] NAME = VALUE" on standard output.
void record_figure(const std::string &name, long long value);
void record_figure(const std::string &name, double value);
void record_figure(const std::string &name, const std::string &value);

// ---- numbered lines -------------------------------------------------------

// Length of one line of tests/helpers/numbers with its default length:
// eight digits and a newline.
constexpr size_t numbered_line_length = 9;

// `count` lines in the numbers helper's format, the first numbered `first`.
std::string numbered_lines(unsigned long first, unsigned long count);

// Checks that `text` is whole numbered lines `first`, `first` + 1, ... in
// order.  Returns a description of the first fault ("" if none) and stores
// the number the next line would have in `*next`.
std::string numbered_fault(std::string_view text, unsigned long first,
			   unsigned long *next);

// Occurrences of `needle` in `text`.
size_t count_of(std::string_view text, std::string_view needle);

// ---- feeding a command ----------------------------------------------------

// A pipe whose read end becomes a command's standard input (pass
// read_fd() as {read_fd(), 0} in RunOptions::pass_fds) and whose write end
// the test writes to, bounded by deadlines.  SIGPIPE is ignored while one
// exists, so a reader that went away fails the write instead of killing
// the test.
class FeedPipe {
public:
	FeedPipe();
	~FeedPipe();
	FeedPipe(const FeedPipe &) = delete;
	FeedPipe &operator=(const FeedPipe &) = delete;

	bool ok() const { return write_fd_ >= 0; }
	int read_fd() const { return read_fd_; }
	// Closes the test's copy of the read end, once the command has its own.
	void close_read();
	// Writes all of `data` within `seconds` (scaled); false on a timeout
	// or an error.
	bool write_all(std::string_view data, double seconds);
	// End of file for the reader.
	void close_write();

private:
	int read_fd_ = -1;
	int write_fd_ = -1;
	void (*old_sigpipe_)(int) = nullptr;
};

// ---- mounts ---------------------------------------------------------------

// Goes back to the mount namespace `ns_fd` and, in it, to the root and
// working directories `root_fd` and `cwd_fd` (O_PATH descriptors taken
// before leaving).  setns(2) alone sets both to the namespace's own root,
// which inside a chroot lies outside it.  False with errno on failure.
bool return_to_mount_namespace(int ns_fd, int root_fd, int cwd_fd);

// The test process in a mount namespace of its own whose mounts propagate
// nowhere; processes started afterwards share it.  The destructor returns
// the process to the namespace it started in.  Needs root and no other
// thread in the process; ok() is false with a reason otherwise.
class MountNamespace {
public:
	MountNamespace();
	~MountNamespace();
	MountNamespace(const MountNamespace &) = delete;
	MountNamespace &operator=(const MountNamespace &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }

private:
	bool ok_ = false;
	bool entered_ = false;
	std::string reason_;
	int orig_ns_fd_ = -1;
	int orig_root_fd_ = -1;
	int orig_cwd_fd_ = -1;
};

// A tmpfs mounted on `dir` (created if missing) with `options`
// ("size=256k"), unmounted by the destructor.
class TmpfsMount {
public:
	TmpfsMount(const std::string &dir, const std::string &options);
	~TmpfsMount();
	TmpfsMount(const TmpfsMount &) = delete;
	TmpfsMount &operator=(const TmpfsMount &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }

private:
	std::string dir_;
	bool ok_ = false;
	std::string reason_;
};

// Writes `path` until the file system refuses more (ENOSPC); returns the
// bytes written, or -1 on another error.
long long fill_file_system(const std::string &path);

// ---- cgroups --------------------------------------------------------------

// A fresh cgroup with the pids controller: cgroup v2 (at /sys/fs/cgroup, or
// /sys/fs/cgroup/unified on a hybrid host) when it offers pids, else the v1
// pids hierarchy.  The destructor moves whatever is left in it back to the
// test's own cgroup and removes it.
class PidsCgroup {
public:
	PidsCgroup();
	~PidsCgroup();
	PidsCgroup(const PidsCgroup &) = delete;
	PidsCgroup &operator=(const PidsCgroup &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }
	const std::string &path() const { return path_; }
	// "v2" or "v1".
	const std::string &kind() const { return kind_; }

	// Writes pids.max ("1", "max").
	bool set_max(const std::string &value);
	// Moves one process (not its threads' siblings elsewhere) in.
	bool add(pid_t pid);
	std::vector<pid_t> procs() const;
	// The "max" counter of pids.events: forks refused so far.
	long refused_forks() const;

private:
	bool write_to(const std::string &file, const std::string &value);

	bool ok_ = false;
	std::string reason_;
	std::string kind_;
	std::string path_;
	std::string home_; // the cgroup the test process is in
};

} // namespace kivren_test

#endif
