// Real syslog for tests: a private /dev whose "log" socket the test owns, and
// a real rsyslogd listening on that socket.
//
// Both work by moving the test process into a mount namespace of its own
// (unshare(CLONE_NEWNS), mounts made private) and mounting a tmpfs on /dev
// there.  The host's device nodes are recreated in it (mknod with the same
// numbers), its symlinks copied and its subdirectories (pts, shm, ...)
// bind-mounted, so everything but /dev/log behaves as before.  The host's
// /dev is never written to.  Every process the test starts afterwards, the
// kivren binary and its detached supervisor among them, inherits the
// namespace, so glibc's syslog() there talks to the test's socket.  The
// destructor unmounts the tmpfs and returns the test process to the mount
// namespace it started in.
//
// Needs root and a kernel that allows mount namespaces; when either is
// missing, ok() is false and skip_reason() says why: callers GTEST_SKIP().
// Only one of these objects may exist at a time, and the test process must
// have no other threads when one is created or destroyed (gtest has none).
//
// Timeouts given to the wait functions are multiplied by the environment
// variable KIVREN_TEST_TIMEOUT_SCALE when it is set.

#ifndef KIVREN_TEST_SYSLOG_CAPTURE_H
#define KIVREN_TEST_SYSLOG_CAPTURE_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivren_test {

// The test process in a private mount namespace with a fresh /dev.
class PrivateDev {
public:
	PrivateDev();
	~PrivateDev();
	PrivateDev(const PrivateDev &) = delete;
	PrivateDev &operator=(const PrivateDev &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }

private:
	bool setup();
	void teardown();
	bool fail(const std::string &what);

	bool ok_ = false;
	bool mounted_ = false;
	std::string reason_;
	int orig_ns_fd_ = -1;
	int orig_root_fd_ = -1;
	int orig_cwd_fd_ = -1;
};

// One message as glibc's syslog() sends it to /dev/log:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG" ("[PID]" only with LOG_PID).
struct SyslogMessage {
	int pri = -1;
	std::string timestamp; // "Mmm dd hh:mm:ss"
	std::string tag;
	pid_t pid = -1; // -1 when the message carries none
	std::string msg; // everything after "TAG[PID]: ", byte for byte
	std::string raw; // the whole datagram

	int facility() const { return pri >> 3; }
	int severity() const { return pri & 7; }
};

// Splits a datagram; nullopt when it does not have the shape above.
std::optional<SyslogMessage> parse_syslog_datagram(std::string_view raw);

// Receives what processes in the namespace send to syslog.  A thread drains
// the socket as datagrams arrive, so senders never block on a full queue.
class SyslogCapture {
public:
	SyslogCapture();
	~SyslogCapture();
	SyslogCapture(const SyslogCapture &) = delete;
	SyslogCapture &operator=(const SyslogCapture &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }

	// The next datagram, waiting at most `timeout`; nullopt if none came.
	std::optional<std::string> receive_raw(std::chrono::milliseconds timeout);
	// The next datagram, parsed.  One that does not parse is a test failure
	// (ADD_FAILURE) and is returned with pri -1 and the bytes in raw.
	std::optional<SyslogMessage> receive(std::chrono::milliseconds timeout);
	// Messages until `count` have come or `timeout` has passed in all.
	std::vector<SyslogMessage> receive_n(size_t count,
	    std::chrono::milliseconds timeout);
	// What has come so far, without waiting.
	std::vector<SyslogMessage> drain();

private:
	void receiver();

	PrivateDev dev_;
	bool ok_ = false;
	std::string reason_;
	int sock_ = -1;
	int stop_fd_ = -1;
	std::thread thread_;
	std::mutex mutex_;
	std::condition_variable cv_;
	std::deque<std::string> queue_;
};

// One line of the daemon's output file: "PRI TAG[PID]: MSG".
struct RsyslogLine {
	int pri = -1;
	std::string tag;
	pid_t pid = -1;
	std::string msg; // with the blank after the colon removed
	std::string raw;
};

std::optional<RsyslogLine> parse_rsyslog_line(std::string_view line);

// Debian's rsyslogd, run in the foreground as a child of the test inside a
// private /dev, with only the local socket as input and one file as output.
// ok() is false (with a reason) when rsyslogd is not installed, when the
// namespace cannot be made, or when the daemon does not come up.
class RsyslogDaemon {
public:
	RsyslogDaemon();
	~RsyslogDaemon();
	RsyslogDaemon(const RsyslogDaemon &) = delete;
	RsyslogDaemon &operator=(const RsyslogDaemon &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }
	pid_t pid() const { return pid_; }
	const std::string &output_path() const { return output_path_; }

	// Lines written so far.
	std::vector<std::string> lines() const;
	// Waits until at least `count` lines whose tag is `tag` were written or
	// `timeout` has passed; returns those lines, parsed.
	std::vector<RsyslogLine> wait_for_tag(const std::string &tag, size_t count,
	    std::chrono::milliseconds timeout) const;
	// rsyslogd's own standard output and error, for failure messages.
	std::string daemon_log() const;

private:
	bool start();
	void stop();

	PrivateDev dev_;
	bool ok_ = false;
	std::string reason_;
	std::string dir_;
	std::string output_path_;
	pid_t pid_ = -1;
};

// Multiplies a timeout by KIVREN_TEST_TIMEOUT_SCALE.
std::chrono::milliseconds syslog_scaled(std::chrono::milliseconds timeout);

} // namespace kivren_test

#endif
