// The driver's end of the supervisor's standard streams; see tap.h.

#include "tap.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

// A line no kivren diagnostic can be: a page holds four, so a pipe filled
// with them has no room even for a short warning.
const std::string filler(1023, '#');

} // namespace

namespace chaos {

StreamTap::StreamTap()
{
	if (pipe2(fds_, O_CLOEXEC) != 0) {
		fds_[0] = fds_[1] = -1;
		return;
	}
	(void)fcntl(fds_[0], F_SETFL, O_NONBLOCK);
	thread_ = std::thread([this] { reader(); });
}

StreamTap::~StreamTap()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	for (int fd : fds_)
		if (fd >= 0)
			close(fd);
}

void
StreamTap::close_write_end()
{
	if (fds_[1] >= 0)
		close(fds_[1]);
	fds_[1] = -1;
}

void
StreamTap::fill_and_hold()
{
	std::lock_guard<std::mutex> lock(mutex_);
	held_ = true;
	// A description of the driver's own, not blocking: the pipe is full
	// when a write finds no room.  Each line goes whole (PIPE_BUF).
	int fd = open(("/proc/self/fd/" + std::to_string(fds_[0])).c_str(),
	    O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;
	const std::string line = filler + "\n";
	while (write(fd, line.data(), line.size()) > 0)
		continue;
	close(fd);
}

void
StreamTap::hold(bool held)
{
	held_ = held;
}

void
StreamTap::close_reader()
{
	std::lock_guard<std::mutex> lock(mutex_);
	gone_ = true;
	close(fds_[0]);
	fds_[0] = -1;
}

std::string
StreamTap::text()
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!held_ && !gone_)
		(void)read_waiting();
	std::string out;
	std::string_view rest = text_;
	while (!rest.empty()) {
		size_t end = rest.find('\n');
		std::string_view line =
		    rest.substr(0, end == rest.npos ? rest.size() : end + 1);
		if (line.substr(0, filler.size()) != filler)
			out += line;
		rest.remove_prefix(line.size());
	}
	return out;
}

bool
StreamTap::read_waiting()
{
	char buf[65536];
	ssize_t n;
	while ((n = read(fds_[0], buf, sizeof buf)) > 0)
		text_.append(buf, static_cast<size_t>(n));
	return n != 0;
}

void
StreamTap::reader()
{
	bool open = true;
	while (!stop_) {
		if (held_ || gone_ || !open) {
			usleep(10000);
			continue;
		}
		struct pollfd pfd = {fds_[0], POLLIN, 0};
		if (poll(&pfd, 1, 20) > 0) {
			std::lock_guard<std::mutex> lock(mutex_);
			if (!held_ && !gone_)
				open = read_waiting();
		}
	}
}

} // namespace chaos
