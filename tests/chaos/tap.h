// A standard stream of the supervisor read by the driver through a pipe,
// so that an event can stop reading it (a reader that stalls) or close it
// (a reader that goes).  A thread reads the pipe as bytes come, unless held.

#ifndef KIVREN_CHAOS_TAP_H
#define KIVREN_CHAOS_TAP_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace chaos {

class StreamTap {
public:
	StreamTap();
	~StreamTap();
	StreamTap(const StreamTap &) = delete;
	StreamTap &operator=(const StreamTap &) = delete;

	bool ok() const { return fds_[0] >= 0; }
	// For the invoker; close_write_end() once it has its copy.
	int write_end() const { return fds_[1]; }
	void close_write_end();
	// Fills the pipe until it has no room, as a reader that stopped long
	// ago, and holds it; the filler's lines are kept out of text().
	void fill_and_hold();
	void hold(bool held);
	// The reader goes: the read end is closed, writes fail with EPIPE.
	void close_reader();
	// Everything read so far (what is waiting is read first, unless held
	// or gone), less the filler.
	std::string text();

private:
	// Takes what waits in the pipe; with mutex_ held.  False at its end.
	bool read_waiting();
	void reader();

	int fds_[2] = {-1, -1};
	std::atomic<bool> held_{false}, stop_{false}, gone_{false};
	std::mutex mutex_;
	std::string text_;
	std::thread thread_;
};

} // namespace chaos

#endif
