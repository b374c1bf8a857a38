#include "syslog_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fault_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivren_test {

namespace {

constexpr const char *log_path = "/dev/log";

std::string
errno_text(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool
parse_int(std::string_view s, int &out)
{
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

// Copies one entry of the host's /dev into the fresh one.
bool
copy_dev_entry(int olddev, const char *name, std::string &error)
{
	struct stat st;
	std::string target = std::string("/dev/") + name;

	if (fstatat(olddev, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
		error = errno_text("stat /dev/" + std::string(name));
		return false;
	}
	if (S_ISLNK(st.st_mode)) {
		char buf[PATH_MAX];
		ssize_t n = readlinkat(olddev, name, buf, sizeof buf - 1);
		if (n < 0) {
			error = errno_text("readlink " + target);
			return false;
		}
		buf[n] = '\0';
		if (symlink(buf, target.c_str()) == -1) {
			error = errno_text("symlink " + target);
			return false;
		}
	} else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		if (mknod(target.c_str(), st.st_mode, st.st_rdev) == -1) {
			error = errno_text("mknod " + target);
			return false;
		}
		chmod(target.c_str(), st.st_mode & 07777);
		if (chown(target.c_str(), st.st_uid, st.st_gid) == -1) {
			error = errno_text("chown " + target);
			return false;
		}
	} else if (S_ISDIR(st.st_mode)) {
		// pts, shm, mqueue and the like stay the host's own.
		std::string source = "/proc/self/fd/" + std::to_string(olddev) +
		    "/" + name;
		if (mkdir(target.c_str(), st.st_mode & 07777) == -1 ||
		    mount(source.c_str(), target.c_str(), nullptr,
			MS_BIND | MS_REC, nullptr) == -1) {
			error = errno_text("bind " + target);
			return false;
		}
	}
	// Sockets, fifos and plain files are left out.
	return true;
}

} // namespace

std::chrono::milliseconds
syslog_scaled(std::chrono::milliseconds timeout)
{
	const char *s = std::getenv("KIVREN_TEST_TIMEOUT_SCALE");
	double scale = s != nullptr ? std::atof(s) : 1.0;
	if (scale < 1.0)
		scale = 1.0;
	return std::chrono::milliseconds(
	    static_cast<long long>(static_cast<double>(timeout.count()) * scale));
}

// --- PrivateDev ---

PrivateDev::PrivateDev()
{
	ok_ = setup();
	if (!ok_)
		teardown();
}

bool
PrivateDev::fail(const std::string &what)
{
	reason_ = what;
	return false;
}

bool
PrivateDev::setup()
{
	if (geteuid() != 0)
		return fail("a private /dev needs root");
	orig_ns_fd_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	if (orig_ns_fd_ == -1)
		return fail(errno_text("open /proc/self/ns/mnt"));
	orig_root_fd_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	orig_cwd_fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (unshare(CLONE_NEWNS) == -1) {
		std::string r = errno_text("unshare(CLONE_NEWNS)");
		close(orig_ns_fd_);
		orig_ns_fd_ = -1;
		return fail(r);
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return fail(errno_text("make mounts private"));

	int olddev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (olddev == -1)
		return fail(errno_text("open /dev"));
	if (mount("kivren-test-dev", "/dev", "tmpfs", MS_NOSUID, "mode=755") ==
	    -1) {
		close(olddev);
		return fail(errno_text("mount tmpfs on /dev"));
	}
	mounted_ = true;

	DIR *d = fdopendir(dup(olddev));
	if (d == nullptr) {
		close(olddev);
		return fail(errno_text("read /dev"));
	}
	std::string error;
	while (struct dirent *e = readdir(d)) {
		// /dev/log is ours, whatever the host has there (a socket, or
		// on a journald host a symbolic link to the journal's socket).
		if (std::strcmp(e->d_name, ".") == 0 ||
		    std::strcmp(e->d_name, "..") == 0 ||
		    std::strcmp(e->d_name, "log") == 0)
			continue;
		if (!copy_dev_entry(olddev, e->d_name, error))
			break;
	}
	closedir(d);
	close(olddev);
	if (!error.empty())
		return fail(error);
	return true;
}

PrivateDev::~PrivateDev()
{
	teardown();
}

void
PrivateDev::teardown()
{
	if (mounted_) {
		umount2("/dev", MNT_DETACH);
		mounted_ = false;
	}
	if (orig_ns_fd_ >= 0) {
		(void)return_to_mount_namespace(orig_ns_fd_, orig_root_fd_, orig_cwd_fd_);
		close(orig_ns_fd_);
		orig_ns_fd_ = -1;
	}
	for (int *fd : {&orig_root_fd_, &orig_cwd_fd_}) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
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
	if (close == std::string_view::npos || !parse_int(raw.substr(1, close - 1), m.pri))
		return std::nullopt;
	std::string_view rest = raw.substr(close + 1);

	// "Mmm dd hh:mm:ss " (the day padded with a blank).
	if (rest.size() < 16 || rest[3] != ' ' || rest[6] != ' ' ||
	    rest[9] != ':' || rest[12] != ':' || rest[15] != ' ')
		return std::nullopt;
	m.timestamp = std::string(rest.substr(0, 15));
	rest.remove_prefix(16);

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
	if (blank == std::string_view::npos || !parse_int(line.substr(0, blank), l.pri))
		return std::nullopt;
	std::string_view rest = line.substr(blank + 1);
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
	if (bind(sock_, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) == -1) {
		reason_ = errno_text("bind /dev/log");
		return;
	}
	chmod(log_path, 0666);
	// Room for many long lines while the thread catches up.
	int size = 4 << 20;
	setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	stop_fd_ = eventfd(0, EFD_CLOEXEC);
	if (stop_fd_ == -1) {
		reason_ = errno_text("eventfd");
		return;
	}
	thread_ = std::thread([this] { receiver(); });
	ok_ = true;
}

SyslogCapture::~SyslogCapture()
{
	if (thread_.joinable()) {
		uint64_t one = 1;
		(void)!write(stop_fd_, &one, sizeof one);
		thread_.join();
	}
	if (stop_fd_ >= 0)
		close(stop_fd_);
	if (sock_ >= 0) {
		close(sock_);
		unlink(log_path);
	}
}

void
SyslogCapture::receiver()
{
	std::vector<char> buf(1 << 17);
	struct pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
	for (;;) {
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (fds[0].revents & POLLIN) {
			ssize_t n = recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
			if (n >= 0) {
				std::lock_guard<std::mutex> lock(mutex_);
				queue_.emplace_back(buf.data(), static_cast<size_t>(n));
				cv_.notify_all();
			}
			continue;
		}
		if (fds[1].revents & POLLIN)
			return;
	}
}

std::optional<std::string>
SyslogCapture::receive_raw(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!cv_.wait_for(lock, syslog_scaled(timeout), [this] { return !queue_.empty(); }))
		return std::nullopt;
	std::string s = std::move(queue_.front());
	queue_.pop_front();
	return s;
}

std::optional<SyslogMessage>
SyslogCapture::receive(std::chrono::milliseconds timeout)
{
	std::optional<std::string> raw = receive_raw(timeout);
	if (!raw)
		return std::nullopt;
	std::optional<SyslogMessage> m = parse_syslog_datagram(*raw);
	if (!m) {
		ADD_FAILURE() << "unparsable syslog datagram: " << *raw;
		SyslogMessage bad;
		bad.raw = *raw;
		return bad;
	}
	return m;
}

std::vector<SyslogMessage>
SyslogCapture::receive_n(size_t count, std::chrono::milliseconds timeout)
{
	std::vector<SyslogMessage> out;
	auto deadline = std::chrono::steady_clock::now() + syslog_scaled(timeout);
	while (out.size() < count) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		std::unique_lock<std::mutex> lock(mutex_);
		if (!cv_.wait_for(lock, left, [this] { return !queue_.empty(); }))
			break;
		std::string raw = std::move(queue_.front());
		queue_.pop_front();
		lock.unlock();
		std::optional<SyslogMessage> m = parse_syslog_datagram(raw);
		if (!m) {
			ADD_FAILURE() << "unparsable syslog datagram: " << raw;
			m = SyslogMessage{};
			m->raw = raw;
		}
		out.push_back(std::move(*m));
	}
	return out;
}

std::vector<SyslogMessage>
SyslogCapture::drain()
{
	std::vector<SyslogMessage> out;
	while (std::optional<SyslogMessage> m = receive(std::chrono::milliseconds(0)))
		out.push_back(std::move(*m));
	return out;
}

// --- RsyslogDaemon ---

namespace {

constexpr const char *rsyslogd_path = "/usr/sbin/rsyslogd";

std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace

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
	char tmpl[] = "/tmp/kivren-rsyslog.XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		reason_ = errno_text("mkdtemp");
		return false;
	}
	dir_ = tmpl;
	output_path_ = dir_ + "/messages";
	std::string conf = dir_ + "/rsyslog.conf";
	{
		std::ofstream c(conf);
		c << "global(workDirectory=\"" << dir_ << "\")\n"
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
	std::string pidfile = dir_ + "/rsyslogd.pid";
	std::string logfile = dir_ + "/rsyslogd.log";

	pid_ = fork();
	if (pid_ == -1) {
		reason_ = errno_text("fork");
		return false;
	}
	if (pid_ == 0) {
		int null = open("/dev/null", O_RDONLY);
		int log = open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (null >= 0)
			dup2(null, 0);
		if (log >= 0) {
			dup2(log, 1);
			dup2(log, 2);
		}
		execl(rsyslogd_path, rsyslogd_path, "-n", "-f", conf.c_str(), "-i",
		    pidfile.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}

	// Ready once a probe sent through the socket has reached the file.
	auto deadline = std::chrono::steady_clock::now() +
	    syslog_scaled(std::chrono::seconds(20));
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	std::strcpy(sun.sun_path, log_path);
	bool sent = false;
	while (std::chrono::steady_clock::now() < deadline) {
		int status;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			reason_ = "rsyslogd exited at start: " + daemon_log();
			close(sock);
			return false;
		}
		if (!sent) {
			const char probe[] = "<13>Jan  1 00:00:00 kivren-test-probe: ready";
			sent = sendto(sock, probe, sizeof probe - 1, 0,
			    reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) >= 0;
		}
		if (sent && read_file(output_path_).find("kivren-test-probe") !=
		    std::string::npos) {
			close(sock);
			return true;
		}
		usleep(20000);
	}
	close(sock);
	reason_ = "rsyslogd did not come up: " + daemon_log();
	return false;
}

void
RsyslogDaemon::stop()
{
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		auto deadline = std::chrono::steady_clock::now() +
		    syslog_scaled(std::chrono::seconds(10));
		int status;
		while (waitpid(pid_, &status, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() >= deadline) {
				kill(pid_, SIGKILL);
				waitpid(pid_, &status, 0);
				break;
			}
			usleep(10000);
		}
		pid_ = -1;
	}
	if (!dir_.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
		dir_.clear();
	}
}

std::vector<std::string>
RsyslogDaemon::lines() const
{
	std::vector<std::string> out;
	std::istringstream in(read_file(output_path_));
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

std::vector<RsyslogLine>
RsyslogDaemon::wait_for_tag(const std::string &tag, size_t count,
    std::chrono::milliseconds timeout) const
{
	auto deadline = std::chrono::steady_clock::now() + syslog_scaled(timeout);
	std::vector<RsyslogLine> found;
	for (;;) {
		found.clear();
		for (const std::string &line : lines()) {
			std::optional<RsyslogLine> l = parse_rsyslog_line(line);
			if (l && l->tag == tag)
				found.push_back(std::move(*l));
		}
		if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
			return found;
		usleep(20000);
	}
}

std::string
RsyslogDaemon::daemon_log() const
{
	return dir_.empty() ? std::string() : read_file(dir_ + "/rsyslogd.log");
}

} // namespace kivren_test
