// Syslog for tests: the messages processes send to /dev/log, received by
// the test itself or by a real rsyslogd, both inside a private /dev (see
// mounts.h) so that the host's syslog is never involved.
//
// Every process the test starts afterwards, the kivren binary and its
// detached supervisor among them, shares the private /dev, so glibc's
// syslog() there talks to the test's socket.  Only one SyslogCapture or
// RsyslogDaemon may exist at a time; ok() is false with a reason when the
// private /dev cannot be made or rsyslogd is missing: callers GTEST_SKIP().

#ifndef KIVREN_TEST_SYSLOG_CAPTURE_H
#define KIVREN_TEST_SYSLOG_CAPTURE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "mounts.h"

#include "facility.h"

namespace kivren_test {

// One message as glibc's syslog() sends it to /dev/log:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG" ("[PID]" only with LOG_PID).
struct SyslogMessage {
	int pri = -1;
	std::string timestamp; // "Mmm dd hh:mm:ss"
	std::string tag;
	pid_t pid = -1;  // -1 when the message carries none
	std::string msg; // everything after "TAG[PID]: ", byte for byte
	std::string raw; // the whole datagram

	int facility() const { return pri >> 3; }
	int severity() const { return pri & 7; }
};

// Receives what processes in the namespace send to syslog.  A thread drains
// the socket as datagrams arrive, so senders never block on a full queue.
class SyslogCapture : public Facility {
public:
	SyslogCapture();
	~SyslogCapture();

	// The next datagram, parsed, waiting at most `seconds` (scaled);
	// nullopt if none came.  One that does not parse is a test failure
	// (ADD_FAILURE) and is returned with pri -1 and the bytes in raw.
	std::optional<SyslogMessage> receive(double seconds);
	// Messages until `count` have come or `seconds` (scaled) have passed
	// in all.
	std::vector<SyslogMessage> receive_n(size_t count, double seconds);
	// What has come so far, without waiting.
	std::vector<SyslogMessage> drain();
	// While held, the socket is not read: a receiver that stops reading,
	// whose queue fills until senders find no room.
	void hold(bool held);

private:
	void receiver();
	// The next datagram, parsed, if one comes before `deadline`.
	std::optional<SyslogMessage> next(
	    std::chrono::steady_clock::time_point deadline);

	PrivateDev dev_;
	int sock_ = -1;
	int stop_fd_ = -1;
	int wake_fd_ = -1; // hold() changed
	std::atomic<bool> held_{false};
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

// Debian's rsyslogd, run in the foreground as a child of the test inside a
// private /dev, with only the local socket as input and one file as output.
// ok() is false (with a reason) when rsyslogd is not installed, when the
// namespace cannot be made, or when the daemon does not come up.
class RsyslogDaemon : public Facility {
public:
	RsyslogDaemon();
	~RsyslogDaemon();

	// Lines written so far.
	std::vector<std::string> lines() const;
	// Waits until at least `count` lines whose tag is `tag` were written or
	// `seconds` (scaled) have passed; returns those lines, parsed.
	std::vector<RsyslogLine> wait_for_tag(const std::string &tag,
	    size_t count, double seconds) const;
	// rsyslogd's own standard output and error, for failure messages.
	std::string daemon_log() const;

private:
	bool start();
	void stop();

	PrivateDev dev_;
	TempDir dir_{"kivren-rsyslog"};
	std::string output_path_;
	pid_t pid_ = -1;
};

// A datagram receiver of the test's own at /dev/log (inside a PrivateDev),
// bound afresh and not blocking: a receiver that a test closes and binds
// again, as a restarting daemon does.  -1 (and a test failure) if the bind
// fails.
int bind_log_datagrams();

} // namespace kivren_test

#endif
