// Syslog for tests; see syslog_capture.h.

#include "syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "text.h"
#include "timing.h"

namespace kivren_test {

namespace {

// Receives syslog messages at /dev/log inside a private /dev, either in the test process or
// through an rsyslogd child that writes them to a file. In the capture, a thread moves datagrams
// from the socket into a queue guarded by mutex_, and the receive calls take them out and parse
// them in the caller's thread. Two eventfds steer that thread: one ends it, the other makes it
// look at held_ again. The daemon side writes a configuration, starts rsyslogd and counts it as
// ready once a probe message has reached the output file.
constexpr const char *log_path = "/dev/log";

bool
parse_int(std::string_view s, int &out)
{
	// Nine digits at most keep the value, up to 999999999, inside an int; signs and blanks are
	// refused below.
	if (s.empty() || s.size() > 9)
		return false;
	int v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (c - '0');
	}
	out = v;
	return true;
}

// "TAG[PID]" or "TAG" into its parts.
void
split_tag(std::string_view ident, std::string &tag, pid_t &pid)
{
	int v;
	size_t open = ident.rfind('[');
	// A pid is split off only when digits stand between '[' and a final ']': "cron[42]" gives
	// "cron" and 42, while "cron[]" and "cron[x]" stay whole with pid -1.
	if (open != std::string_view::npos && ident.size() > open + 2 &&
	    ident.back() == ']' &&
	    parse_int(ident.substr(open + 1, ident.size() - open - 2), v)) {
		tag = std::string(ident.substr(0, open));
		pid = v;
	} else {
		tag = std::string(ident);
		pid = -1;
	}
}

// --- parsing ---

std::optional<SyslogMessage>
parse_syslog_datagram(std::string_view raw)
{
	SyslogMessage m;
	m.raw = std::string(raw);
	if (raw.size() < 3 || raw[0] != '<')
		return std::nullopt;
	size_t close = raw.find('>');
	if (close == std::string_view::npos ||
	    !parse_int(raw.substr(1, close - 1), m.pri))
		return std::nullopt;
	std::string_view rest = raw.substr(close + 1);

	// "Mmm dd hh:mm:ss " (the day padded with a blank).
	if (rest.size() < 16 || rest[3] != ' ' || rest[6] != ' ' ||
	    rest[9] != ':' || rest[12] != ':' || rest[15] != ' ')
		return std::nullopt;
	m.timestamp = std::string(rest.substr(0, 15));
	rest.remove_prefix(16);

	// The first ": " ends the tag, so one inside the message survives: "sh[7]: a: b" gives the
	// message "a: b".
	size_t colon = rest.find(": ");
	if (colon == std::string_view::npos)
		return std::nullopt;
	split_tag(rest.substr(0, colon), m.tag, m.pid);
	m.msg = std::string(rest.substr(colon + 2));
	return m;
}

std::optional<RsyslogLine>
parse_rsyslog_line(std::string_view line)
{
	RsyslogLine l;
	l.raw = std::string(line);
	size_t blank = line.find(' ');
	if (blank == std::string_view::npos ||
	    !parse_int(line.substr(0, blank), l.pri))
		return std::nullopt;
	std::string_view rest = line.substr(blank + 1);
	// A bare colon ends the tag here, as the blank after it is optional; at most one blank is
	// dropped, so further ones stay in msg.
	size_t colon = rest.find(':');
	if (colon == std::string_view::npos)
		return std::nullopt;
	split_tag(rest.substr(0, colon), l.tag, l.pid);
	rest.remove_prefix(colon + 1);
	if (!rest.empty() && rest[0] == ' ')
		rest.remove_prefix(1);
	l.msg = std::string(rest);
	return l;
}

} // namespace

// --- SyslogCapture ---

SyslogCapture::SyslogCapture()
{
	if (!dev_.ok()) {
		reason_ = dev_.skip_reason();
		return;
	}
	sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock_ == -1) {
		reason_ = errno_text("socket");
		return;
	}
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	std::strcpy(sun.sun_path, log_path);
	if (bind(sock_, reinterpret_cast<struct sockaddr *>(&sun),
	        sizeof sun) == -1) {
		reason_ = errno_text("bind /dev/log");
		return;
	}
	// Sending to a Unix socket takes write permission on its file, and senders may run as other
	// users, whatever the umask left.
	chmod(log_path, 0666);
	// Room for many long lines while the thread catches up.
	int size = 4 << 20;
	// SO_RCVBUFFORCE can exceed the system's rmem_max limit but needs CAP_NET_ADMIN; a refusal
	// just leaves the default size.
	setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	stop_fd_ = eventfd(0, EFD_CLOEXEC);
	wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (stop_fd_ == -1 || wake_fd_ == -1) {
		reason_ = errno_text("eventfd");
		return;
	}
	thread_ = std::thread([this] { receiver(); });
	ok_ = true;
}

SyslogCapture::~SyslogCapture()
{
	if (thread_.joinable()) {
		// The thread must be gone before its descriptors are closed: the write wakes its poll, and
		// the join waits for it.
		uint64_t one = 1;
		(void)!write(stop_fd_, &one, sizeof one);
		thread_.join();
	}
	if (stop_fd_ >= 0)
		close(stop_fd_);
	if (wake_fd_ >= 0)
		close(wake_fd_);
	if (sock_ >= 0) {
		close(sock_);
		unlink(log_path);
	}
}

void
SyslogCapture::receiver()
{
	std::vector<char> buf(1 << 17);
	struct pollfd fds[3] = {{sock_, POLLIN, 0}, {stop_fd_, POLLIN, 0},
	    {wake_fd_, POLLIN, 0}};
	for (;;) {
		// With events at 0, poll ignores arriving datagrams, which then pile up in the kernel's
		// queue.
		fds[0].events = held_ ? 0 : POLLIN;
		if (poll(fds, 3, -1) == -1) {
			if (errno == EINTR)
				continue;
			return;
		}
		// The count is read away so that poll does not return at once again; starting the loop
		// over picks up the new held_.
		if (fds[2].revents & POLLIN) {
			uint64_t n;
			(void)!read(wake_fd_, &n, sizeof n);
			continue;
		}
		// Checked before the stop request, so that datagrams already waiting are still taken in
		// before the thread ends, unless held.
		if (fds[0].revents & POLLIN) {
			ssize_t n =
			    recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
			if (n >= 0) {
				std::lock_guard<std::mutex> lock(mutex_);
				queue_.emplace_back(buf.data(),
				    static_cast<size_t>(n));
				cv_.notify_all();
			}
			continue;
		}
		if (fds[1].revents & POLLIN)
			return;
	}
}

void
SyslogCapture::hold(bool held)
{
	held_ = held;
	uint64_t one = 1;
	(void)!write(wake_fd_, &one, sizeof one);
}

std::optional<SyslogMessage>
SyslogCapture::next(std::chrono::steady_clock::time_point deadline)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); }))
		return std::nullopt;
	std::string raw = std::move(queue_.front());
	queue_.pop_front();
	lock.unlock();
	std::optional<SyslogMessage> m = parse_syslog_datagram(raw);
	if (!m) {
		ADD_FAILURE() << "unparsable syslog datagram: " << raw;
		m = SyslogMessage{};
		m->raw = raw;
	}
	return m;
}

std::optional<SyslogMessage>
SyslogCapture::receive(double seconds)
{
	return next(deadline_after(seconds));
}

std::vector<SyslogMessage>
SyslogCapture::receive_n(size_t count, double seconds)
{
	std::vector<SyslogMessage> out;
	// One deadline covers the whole batch, so time spent on early messages is not given again to
	// later ones.
	auto deadline = deadline_after(seconds);
	while (out.size() < count) {
		std::optional<SyslogMessage> m = next(deadline);
		if (!m)
			break;
		out.push_back(std::move(*m));
	}
	return out;
}

std::vector<SyslogMessage>
SyslogCapture::drain()
{
	std::vector<SyslogMessage> out;
	while (std::optional<SyslogMessage> m = receive(0))
		out.push_back(std::move(*m));
	return out;
}

// --- RsyslogDaemon ---

constexpr const char *rsyslogd_path = "/usr/sbin/rsyslogd";

RsyslogDaemon::RsyslogDaemon()
{
	if (access(rsyslogd_path, X_OK) != 0) {
		reason_ = std::string(rsyslogd_path) +
		    " is not installed (apt-get install -y rsyslog)";
		return;
	}
	if (!dev_.ok()) {
		reason_ = dev_.skip_reason();
		return;
	}
	// A start that fails after the fork can leave a child running, which stop() ends; without a
	// child it returns at once.
	ok_ = start();
	if (!ok_)
		stop();
}

RsyslogDaemon::~RsyslogDaemon()
{
	stop();
}

bool
RsyslogDaemon::start()
{
	output_path_ = dir_.file("messages");
	std::string conf = dir_.file("rsyslog.conf");
	{
		std::ofstream c(conf);
		// A rate limit interval of 0 keeps rsyslogd from dropping bursts, and the template writes
		// the form parse_rsyslog_line() reads, such as "13 sh[7]: hi".
		c << "global(workDirectory=\"" << dir_.path() << "\")\n"
		  << "module(load=\"imuxsock\" SysSock.Name=\"" << log_path
		  << "\" SysSock.RateLimit.Interval=\"0\")\n"
		  << "template(name=\"kivren_test\" type=\"string\" "
		     "string=\"%PRI% %syslogtag%%msg%\\n\")\n"
		  << "*.* action(type=\"omfile\" file=\"" << output_path_
		  << "\" template=\"kivren_test\")\n";
		if (!c) {
			reason_ = "cannot write " + conf;
			return false;
		}
	}
	std::string pidfile = dir_.file("rsyslogd.pid");
	std::string logfile = dir_.file("rsyslogd.log");

	pid_ = fork();
	if (pid_ == -1) {
		reason_ = errno_text("fork");
		return false;
	}
	if (pid_ == 0) {
		int null = open("/dev/null", O_RDONLY);
		int log =
		    open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (null >= 0)
			dup2(null, 0);
		if (log >= 0) {
			dup2(log, 1);
			dup2(log, 2);
		}
		// With -n rsyslogd stays in the foreground, so pid_ is the daemon itself and can be
		// signalled and waited for.
		execl(rsyslogd_path, rsyslogd_path, "-n", "-f", conf.c_str(),
		    "-i", pidfile.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}

	// Ready once a probe sent through the socket has reached the file.
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	std::strcpy(sun.sun_path, log_path);
	bool sent = false, exited = false;
	bool up = wait_until(
	    [&] {
		    int status;
		    if (waitpid(pid_, &status, WNOHANG) == pid_) {
			    exited = true;
			    return true;
		    }
		    // Until rsyslogd has bound the socket, sendto fails and the next poll tries again;
		    // once sent, only the file is watched.
		    if (!sent) {
			    const char probe[] =
			        "<13>Jan  1 00:00:00 kivren-test-probe: ready";
			    sent =
			        sendto(sock, probe, sizeof probe - 1, 0,
			            reinterpret_cast<struct sockaddr *>(&sun),
			            sizeof sun) >= 0;
		    }
		    return sent &&
		        read_file(output_path_)
		            .value_or("")
		            .find("kivren-test-probe") != std::string::npos;
	    },
	    20);
	close(sock);
	if (exited) {
		// The child is already reaped, so stop() must not signal this pid, which may come into use
		// again.
		pid_ = -1;
		reason_ = "rsyslogd exited at start: " + daemon_log();
		return false;
	}
	if (!up)
		reason_ = "rsyslogd did not come up: " + daemon_log();
	return up;
}

void
RsyslogDaemon::stop()
{
	if (pid_ <= 0)
		return;
	kill(pid_, SIGTERM);
	int status;
	if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; },
	        10)) {
		kill(pid_, SIGKILL);
		waitpid(pid_, &status, 0);
	}
	pid_ = -1;
}

std::vector<std::string>
RsyslogDaemon::lines() const
{
	return split_lines(read_file(output_path_).value_or(""));
}

std::vector<RsyslogLine>
RsyslogDaemon::wait_for_tag(const std::string &tag, size_t count,
    double seconds) const
{
	std::vector<RsyslogLine> found;
	wait_until(
	    [&] {
		    // Each poll reads the whole file again, so matches from the last round must go or they
		    // would count twice.
		    found.clear();
		    for (const std::string &line : lines()) {
			    std::optional<RsyslogLine> l =
			        parse_rsyslog_line(line);
			    if (l && l->tag == tag)
				    found.push_back(std::move(*l));
		    }
		    return found.size() >= count;
	    },
	    seconds);
	return found;
}

std::string
RsyslogDaemon::daemon_log() const
{
	return read_file(dir_.file("rsyslogd.log")).value_or("");
}

// Removes the path first: closing a socket leaves its file behind, and bind() would then fail with
// EADDRINUSE.
int
bind_log_datagrams()
{
	(void)unlink(log_path);
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	std::strcpy(sun.sun_path, log_path);
	if (fd >= 0 &&
	    bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
		ADD_FAILURE() << errno_text("bind");
		close(fd);
		fd = -1;
	}
	return fd;
}

} // namespace kivren_test
