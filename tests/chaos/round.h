// One chaos round as the units of the driver share it: the options drawn
// for it, the events it may receive, and what it has seen so far.
//
//   events.cc   drawing the round and its events, applying an event
//   observe.cc  reading journals, sinks and /proc
//   checks.cc   what kivren promises, checked after every event and at the end
//   driver.cc   the run: rounds one after another, the totals
//   tap.cc      the supervisor's standard output and error, read by the
//               driver

#ifndef KIVREN_CHAOS_ROUND_H
#define KIVREN_CHAOS_ROUND_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cgroups.h"
#include "files.h"
#include "match.h"
#include "mounts.h"
#include "process.h"
#include "script.h"
#include "syslog_capture.h"
#include "tap.h"

namespace chaos {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

using Clock = std::chrono::steady_clock;

inline double
seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

inline void
pause_ms(unsigned ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What the whole run needs once: syslog, a cgroup, a test user.
struct Facilities {
	std::unique_ptr<kivren_test::SyslogCapture> syslog;
	std::unique_ptr<kivren_test::PidsCgroup> cgroup;
	bool tmpfs = false;
	std::string user;
	// Why `user` cannot run the command (a build tree under a directory
	// of mode 0700): rounds drawn with -u are skipped for it.
	std::string user_unreachable;
	std::string sanitizer_logs;
};

// The events, in the order of their rows in `event_table` (events.cc, which
// says how to add one).
enum Event {
	rotate,
	sighup,
	sigterm,
	kill_child,
	stop_child,
	sigchld_burst,
	sighup_burst,
	disk_full,
	disk_release,
	fork_block,
	fork_release,
	second,
	kill_supervisor,
	sink_stall,
	sink_stall_stop,
	stderr_stall_stop,
	stdout_reader_goes,
	stop_writes_stalled,
	event_count
};

const char *event_name(Event e);
// SIGTERM and SIGKILL of the supervisor: the round's last event.
bool ends_round(Event e);

struct Totals {
	long rounds = 0, passed = 0, failed = 0, skipped = 0;
	long events[event_count] = {};
	long children = 0, pieces = 0, bg_lines = 0, missing = 0, truncated = 0;
	long write_warnings = 0, warning_mismatches = 0;
	double idle_seconds = 0;
	long idle_ticks = 0;
	long rss_min = 0;
};

struct Config {
	bool file = false, hup = false, syslog = false;
	int mask = 3;
	int restart = 0; // 0 none, -1 -r, N -R N
	bool cpid = false, spid = false;
	bool user = false;
};

std::string describe(const Config &c);

// A journal of one child, as cmd.cc writes it.
struct Journal {
	pid_t pid = -1;
	std::string fds;
	long last_write = -1;
	bool ended = false;
	std::vector<pid_t> spawned;
};

class Round {
public:
	Round(uint64_t run_seed, long index, Facilities &fac, Totals &totals,
	    const std::string &root)
	    : seed_(mix(run_seed, static_cast<uint64_t>(index))), index_(index),
	      rng_(seed_), fac_(fac), totals_(totals),
	      dir_(root + "/r" + std::to_string(index))
	{
	}

	// True when every check held (or the round was skipped: skipped()).
	bool run(double seconds_left);
	const std::string &fault() const { return fault_; }
	const std::string &skipped() const { return skipped_; }
	const std::vector<std::string> &log() const { return log_; }
	const Config &config() const { return cfg_; }
	const std::string &kept() const { return kept_; }

private:
	// driver.cc
	void note(const std::string &what);
	bool broken(const std::string &what);
	void keep();

	// events.cc
	void draw_config();
	std::vector<std::string> args() const;
	Event draw_event();
	void apply(Event e);
	void release_faults();
	pid_t current_child() const;
	// The events of more than a few lines.
	void rotate_and_reopen();
	void stop_child_a_while();
	void signal_burst(int sig);
	void second_instance();
	void syslog_stall();
	void syslog_stall_to_stop();
	void stderr_stall_to_stop();
	void stdout_reader_exits();
	void stop_child_that_writes();

	// observe.cc
	std::vector<Journal> journals() const;
	std::vector<std::string> syslog_pieces();
	std::string file_sink();
	long write_warnings();
	// What the supervisor wrote to its standard output and error.
	std::string out_text() { return out_tap_->text(); }
	std::string err_text() { return err_tap_->text(); }

	// checks.cc
	bool step_checks();
	bool pidfile_checks();
	bool growth_checks();
	bool pause_probe();
	std::vector<GenExpect> expectations(bool final);
	bool sink_checks(bool final);
	bool end_checks(std::optional<kivren_test::ExitStatus> status,
	    bool killed);
	void round_checks();

	uint64_t seed_;
	long index_;
	Rng rng_;
	Facilities &fac_;
	Totals &totals_;
	std::string dir_;
	Config cfg_;
	std::vector<std::string> log_;
	std::string fault_;
	std::string skipped_;
	std::string kept_;
	Clock::time_point start_;
	kivren_test::RunResult run_;
	// Standard output and error of the invoker and the supervisor.
	std::unique_ptr<StreamTap> out_tap_, err_tap_;
	pid_t sup_ = -1;
	std::unique_ptr<kivren_test::TmpfsMount> tmpfs_;
	std::unique_ptr<kivren_test::DeleteLog> deletes_;
	std::vector<std::string> messages_;
	// What the events have done to the round, for the checks to allow.
	struct {
		unsigned rotations = 0;
		bool disk_full = false, disk_was_full = false;
		bool forks_blocked = false, ended_with_forks_blocked = false;
		bool file_closed = false; // a reopen failed on the full disk
		bool syslog_held = false; // the receiver stopped reading
		bool syslog_stalled_to_stop = false;
		bool syslog_given_up = false; // and the drain gave it up
		bool stderr_held = false;     // standard error full, not read
		bool stderr_was_held = false;
		bool stdout_gone = false; // standard output's reader exited
		std::set<pid_t> killed;   // children sent SIGKILL
	} done_;
	bool ended_ = false;
	// What the checks remember from one step to the next.
	struct {
		size_t fds_first = 0;
		std::string fds_list;
		long rss_first = -1;
		double idle_seconds = 0;
		long idle_ticks = 0;
		std::set<unsigned> counted; // children counted in the totals
	} seen_;
};

} // namespace chaos

#endif
