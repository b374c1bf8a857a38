// The chaos driver: chaos_driver [--seed N] [--seconds N] [--round N].
//
// Runs one kivren supervisor per round, with options drawn from the round's
// seed, over tests/chaos/cmd.cc, and applies events at random moments:
// rotations, SIGHUPs, SIGTERM, SIGKILL and SIGSTOP/SIGCONT of the child,
// signal bursts, a full disk under the output file, refused forks, a
// second instance.  After every event and at the end of every round it
// checks what kivren promises; a broken promise prints the seed, the round,
// the round's events and what broke.  Every draw comes from the seed, so
// the same seed replays the same rounds and events (timing aside).

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgroups.h"
#include "files.h"
#include "line_rules.h"
#include "match.h"
#include "mounts.h"
#include "proc.h"
#include "process.h"
#include "script.h"
#include "syslog_capture.h"
#include "text.h"
#include "timing.h"

using namespace kivren_test;

namespace {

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

double
seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

void
pause_ms(unsigned ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What the whole run needs once: syslog, a cgroup, a test user.
struct Facilities {
	std::unique_ptr<SyslogCapture> syslog;
	std::unique_ptr<PidsCgroup> cgroup;
	bool tmpfs = false;
	std::string user;
	std::string sanitizer_logs;
};

const char *const event_names[] = {"rotate", "sighup", "sigterm", "kill-child",
    "stop-child", "sigchld-burst", "sighup-burst", "disk-full", "disk-release",
    "fork-block", "fork-release", "second-instance", "kill-supervisor"};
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
	event_count
};

struct Totals {
	long rounds = 0, passed = 0, failed = 0;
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

std::string
describe(const Config &c)
{
	std::string s;
	if (c.file)
		s += " -o";
	if (c.hup)
		s += " -H";
	if (c.syslog)
		s += " -S";
	if (!c.file && !c.syslog)
		s += " (stdout)";
	s += " -m " + std::to_string(c.mask);
	if (c.restart == -1)
		s += " -r";
	else if (c.restart > 0)
		s += " -R " + std::to_string(c.restart);
	if (c.cpid)
		s += " -p";
	if (c.spid)
		s += " -P";
	if (c.user)
		s += " -u";
	return s;
}

// A journal of one child, as cmd.cc writes it.
struct Journal {
	pid_t pid = -1;
	std::string fds;
	long last_write = -1;
	bool ended = false;
	std::vector<pid_t> spawned;
};

Journal
read_journal(const std::string &path)
{
	Journal j;
	std::optional<std::string> text = read_file(path);
	if (!text)
		return j;
	std::istringstream in(*text);
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind("pid ", 0) == 0)
			j.pid = std::atoi(line.c_str() + 4);
		else if (line.rfind("fds", 0) == 0)
			j.fds = line.substr(3);
		else if (line.rfind("w ", 0) == 0)
			j.last_write = std::atol(line.c_str() + 2);
		else if (line == "e")
			j.ended = true;
		else if (line.rfind("spawn ", 0) == 0 && line != "spawn failed")
			j.spawned.push_back(std::atoi(line.c_str() + 6));
	}
	return j;
}

// Descriptors the command may have: the three standard ones.
std::string
foreign_fds(const std::string &fds)
{
	std::string extra;
	std::istringstream in(fds);
	std::string item;
	while (in >> item) {
		int fd = std::atoi(item.c_str());
		if (fd > 2)
			extra += " " + item;
	}
	return extra;
}

std::string
title_pid(pid_t sup)
{
	std::vector<std::string> argv = proc_cmdline(sup);
	if (argv.empty())
		return "";
	const std::string &t = argv[0];
	size_t open = t.rfind('['), close = t.rfind(']');
	if (open == std::string::npos || close != t.size() - 1)
		return "";
	return t.substr(open + 1, close - open - 1);
}

long
syscall_of(pid_t pid)
{
	std::optional<std::string> s =
	    read_file("/proc/" + std::to_string(pid) + "/syscall");
	if (!s || s->empty() || !isdigit(static_cast<unsigned char>((*s)[0])))
		return -1;
	return std::atol(s->c_str());
}

bool
has_pipe(pid_t pid)
{
	for (const auto &[fd, target] : proc_fds(pid))
		if (target.rfind("pipe:", 0) == 0)
			return true;
	return false;
}

// The supervisor is waiting out the pause between two children: no pipe,
// and blocked in the queue's wait.
bool
in_pause(pid_t sup)
{
	long nr = syscall_of(sup);
	return (nr == SYS_epoll_wait || nr == SYS_epoll_pwait) &&
	    !has_pipe(sup) && proc_state(sup) == 'S';
}

long
rss_kb(pid_t pid)
{
	std::optional<std::string> v = proc_status_field(pid, "VmRSS");
	return v ? std::atol(v->c_str()) : -1;
}

// Our children: the supervisor, and the orphans handed to us as subreaper.
std::vector<pid_t>
children_of_self()
{
	std::vector<pid_t> out;
	for (pid_t p : proc_pids())
		if (proc_ppid(p) == getpid())
			out.push_back(p);
	return out;
}

// Reaps orphans handed to us (background writers whose child has gone),
// leaving `keep` alone.
void
reap_strays(pid_t keep)
{
	for (pid_t p : children_of_self())
		if (p != keep)
			(void)waitpid(p, nullptr, WNOHANG);
}

void
kill_strays(pid_t keep)
{
	for (pid_t p : children_of_self())
		if (p != keep)
			kill_tree(p);
}

class Round {
public:
	Round(uint64_t run_seed, long index, Facilities &fac, Totals &totals,
	    const std::string &root)
	    : seed_(chaos::mix(run_seed, static_cast<uint64_t>(index))),
	      index_(index), rng_(seed_), fac_(fac), totals_(totals),
	      dir_(root + "/r" + std::to_string(index))
	{
	}

	// True when every check held.
	bool run(double seconds_left);
	const std::string &fault() const { return fault_; }
	const std::vector<std::string> &log() const { return log_; }
	const Config &config() const { return cfg_; }
	const std::string &kept() const { return kept_; }

private:
	void note(const std::string &what);
	bool broken(const std::string &what);
	void draw_config();
	std::vector<std::string> args() const;
	bool step_checks();
	bool sink_checks(bool final);
	bool end_checks(std::optional<ExitStatus> status, bool killed);
	void apply(Event e);
	std::vector<chaos::GenExpect> expectations(bool final);
	std::vector<Journal> journals() const;
	std::vector<std::string> syslog_pieces();
	std::string file_sink();
	long write_warnings() const;
	bool pause_probe();
	void keep();

	uint64_t seed_;
	long index_;
	chaos::Rng rng_;
	Facilities &fac_;
	Totals &totals_;
	std::string dir_;
	Config cfg_;
	std::vector<std::string> log_;
	std::string fault_;
	std::string kept_;
	Clock::time_point start_;
	RunResult run_;
	pid_t sup_ = -1;
	std::unique_ptr<TmpfsMount> tmpfs_;
	std::unique_ptr<DeleteLog> deletes_;
	std::vector<std::string> messages_;
	unsigned rotations_ = 0;
	bool disk_was_full_ = false, disk_full_ = false, forks_blocked_ = false;
	bool ended_ = false;
	bool ended_with_forks_blocked_ = false;
	bool file_closed_ = false;
	std::set<pid_t> killed_;
	size_t fds_first_ = 0;
	std::string fds_list_;
	long rss_first_ = -1;
	std::set<unsigned> fds_checked_;
	double idle_seconds_ = 0;
	long idle_ticks_ = 0;
};

void
Round::note(const std::string &what)
{
	char t[32];
	std::snprintf(t, sizeof t, "%7.3f ", seconds_since(start_));
	log_.push_back(t + what);
}

bool
Round::broken(const std::string &what)
{
	if (fault_.empty())
		fault_ = what;
	return false;
}

void
Round::draw_config()
{
	switch (rng_.below(4)) {
	case 0:
		cfg_.file = true;
		break;
	case 1:
		cfg_.syslog = true;
		break;
	case 2:
		cfg_.file = cfg_.syslog = true;
		break;
	default:
		break; // standard output
	}
	if (cfg_.syslog && !fac_.syslog)
		cfg_.syslog = false, cfg_.file = true;
	cfg_.hup = cfg_.file && rng_.chance(0.75);
	cfg_.mask = static_cast<int>(rng_.range(1, 3));
	switch (rng_.below(4)) {
	case 0:
		cfg_.restart = 0;
		break;
	case 1:
		cfg_.restart = -1;
		break;
	default:
		cfg_.restart = static_cast<int>(rng_.range(1, 2));
		break;
	}
	cfg_.cpid = rng_.chance(0.6);
	cfg_.spid = rng_.chance(0.6);
	// Standard output alone, without restart or pidfile, is direct mode:
	// kivren would become the command, and there would be no supervisor.
	if (!cfg_.file && !cfg_.syslog && cfg_.restart == 0 && !cfg_.cpid &&
	    !cfg_.spid)
		cfg_.spid = true;
	cfg_.user = !fac_.user.empty() && rng_.chance(0.3);
}

std::vector<std::string>
Round::args() const
{
	std::vector<std::string> a;
	if (cfg_.file)
		a.insert(a.end(), {"-o", dir_ + "/out/log"});
	if (cfg_.hup)
		a.push_back("-H");
	if (cfg_.syslog)
		a.insert(a.end(), {"-T", "chaos" + std::to_string(index_)});
	a.insert(a.end(), {"-m", std::to_string(cfg_.mask)});
	if (cfg_.restart == -1)
		a.push_back("-r");
	else if (cfg_.restart > 0)
		a.insert(a.end(), {"-R", std::to_string(cfg_.restart)});
	if (cfg_.cpid)
		a.insert(a.end(), {"-p", dir_ + "/pid/child"});
	if (cfg_.spid)
		a.insert(a.end(), {"-P", dir_ + "/pid/supervisor"});
	if (cfg_.user)
		a.insert(a.end(), {"-u", fac_.user});
	a.insert(a.end(),
	    {CHAOS_CMD, dir_, std::to_string(seed_),
	        std::to_string(cfg_.mask)});
	return a;
}

// The journals of the round's children, in order.
std::vector<Journal>
Round::journals() const
{
	std::vector<Journal> all;
	for (unsigned g = 0;; g++) {
		std::string jpath = dir_ + "/j." + std::to_string(g);
		if (!file_exists(jpath))
			return all;
		all.push_back(read_journal(jpath));
	}
}

std::vector<chaos::GenExpect>
Round::expectations(bool final)
{
	std::vector<chaos::GenExpect> gens;
	std::vector<Journal> js = journals();
	for (unsigned g = 0; g < js.size(); g++) {
		const Journal &j = js[g];
		std::vector<chaos::Action> script =
		    chaos::child_script(seed_, g, cfg_.mask);
		chaos::GenExpect e;
		e.gen = g;
		size_t writes = j.ended ? script_writes(script)
		                        : static_cast<size_t>(j.last_write + 1);
		e.cands.push_back(
		    reference_pieces(script_bytes(script, writes)));
		if (!j.ended && writes > 0)
			e.cands.push_back(
			    reference_pieces(script_bytes(script, writes - 1)));
		gens.push_back(std::move(e));
		if (final && fds_checked_.insert(g).second) {
			totals_.children++;
		}
	}
	return gens;
}

std::vector<std::string>
Round::syslog_pieces()
{
	if (fac_.syslog)
		for (SyslogMessage &m : fac_.syslog->drain())
			if (m.tag == "chaos" + std::to_string(index_) &&
			    m.pid == sup_)
				messages_.push_back(m.msg);
	return messages_;
}

std::string
Round::file_sink()
{
	std::string all;
	for (unsigned k = 1; k <= rotations_; k++)
		all += read_file(dir_ + "/out/log." + std::to_string(k))
		           .value_or("");
	return all + read_file(dir_ + "/out/log").value_or("");
}

long
Round::write_warnings() const
{
	return static_cast<long>(count_of(run_.err(), "kivren: write: "));
}

bool
Round::sink_checks(bool final)
{
	// The sinks first, the journals after: a journal names every write
	// before it is made, so it covers whatever the sinks hold by then.
	const std::vector<std::string> messages =
	    cfg_.syslog ? syslog_pieces() : std::vector<std::string>{};
	const std::string file = cfg_.file ? file_sink() : "";
	const std::string out = run_.out();
	const long warns = write_warnings();
	std::vector<chaos::GenExpect> gens = expectations(final);
	chaos::MatchRules rules;
	rules.final = final;
	std::vector<Journal> js = journals();
	for (unsigned g = 0; g < js.size(); g++)
		for (pid_t p : js[g].spawned)
			rules.bg_gen[p].push_back(g);

	std::optional<chaos::SinkReport> from_syslog;
	if (cfg_.syslog) {
		rules.cut = true;
		chaos::SinkReport r =
		    chaos::match_messages(messages, gens, rules);
		if (!r.fault.empty())
			return broken("syslog: " + r.fault);
		from_syslog = r;
	}
	if (file_closed_) {
		// After a failed reopen the output goes where it may.
	} else if (cfg_.file) {
		rules.cut = false;
		rules.lossy = disk_was_full_;
		chaos::SinkReport r = chaos::match_bytes(file, gens, rules);
		if (!r.fault.empty())
			return broken("output file: " + r.fault);
		long lost = static_cast<long>(r.missing + r.bg_gaps);
		if (final && from_syslog) {
			// Syslog got every relayed line: what the file lacks of
			// them is known exactly.
			for (const auto &[pid, n] : from_syslog->bg_count) {
				unsigned in_file = r.bg_count.count(pid)
				    ? r.bg_count.at(pid)
				    : 0;
				if (n > in_file)
					lost += n - in_file;
			}
			lost -= static_cast<long>(r.bg_gaps + r.bg_headless);
		}
		// A fragment nobody can be told to have begun may stand for a
		// piece counted lost: then one warning fewer than losses.
		const long unsure = r.tail_fragment > 0 ? 1 : 0;
		if (final &&
		    (warns < lost - unsure ||
		        (from_syslog && warns != lost &&
		            warns != lost - unsure))) {
			totals_.warning_mismatches++;
			return broken("output file: " + std::to_string(lost) +
			    " pieces missing, " + std::to_string(warns) +
			    " \"write\" warnings: each lost piece warns once "
			    "(a failed write of several lines that warns once "
			    "breaks this)");
		}
		if (final) {
			totals_.missing += static_cast<long>(r.missing);
			totals_.truncated += static_cast<long>(r.truncated);
			totals_.write_warnings += warns;
		}
		if (!from_syslog && final) {
			totals_.pieces += static_cast<long>(r.child_pieces);
			totals_.bg_lines +=
			    static_cast<long>(r.bg_whole + r.bg_partial);
		}
	} else if (!cfg_.syslog) {
		rules.cut = true;
		chaos::SinkReport r = chaos::match_bytes(out, gens, rules);
		if (!r.fault.empty())
			return broken("standard output: " + r.fault);
		if (final) {
			totals_.pieces += static_cast<long>(r.child_pieces);
			totals_.bg_lines +=
			    static_cast<long>(r.bg_whole + r.bg_partial);
		}
	}
	if (from_syslog && final) {
		totals_.pieces += static_cast<long>(from_syslog->child_pieces);
		totals_.bg_lines += static_cast<long>(
		    from_syslog->bg_whole + from_syslog->bg_partial);
	}
	return true;
}

// In the pause between two children the child pidfile is empty; the time
// the supervisor spends there shows whether it waits without spinning.
bool
Round::pause_probe()
{
	if (!in_pause(sup_))
		return true;
	const std::string t = title_pid(sup_);
	if (cfg_.cpid && cfg_.restart != 0 && !t.empty()) {
		std::optional<std::string> content =
		    read_file(dir_ + "/pid/child");
		if (in_pause(sup_) && title_pid(sup_) == t && content &&
		    content->substr(0, content->find('\n')) == t)
			return broken("child pidfile still names child " + t +
			    " during the pause");
	}
	long t0 = proc_cpu_ticks(sup_);
	Clock::time_point c0 = Clock::now();
	wait_until([&] { return !in_pause(sup_) || seconds_since(c0) > 0.5; },
	    5);
	long t1 = proc_cpu_ticks(sup_);
	if (t0 >= 0 && t1 >= t0) {
		idle_seconds_ += seconds_since(c0);
		idle_ticks_ += t1 - t0;
	}
	return true;
}

bool
Round::step_checks()
{
	reap_strays(sup_);
	if (!fac_.sanitizer_logs.empty()) {
		auto [ls, rc] = run_capturing("ls -A " + fac_.sanitizer_logs);
		if (!ls.empty()) {
			// Shown once, then moved into the round's directory.
			auto [text, rc2] = run_capturing("cat " +
			    fac_.sanitizer_logs + "/*; mv " +
			    fac_.sanitizer_logs + "/* " + dir_ + "/");
			// LeakSanitizer needs a thread of its own at exit, which
			// a cgroup refusing every fork does not give it.
			// The log may be seen before the end is.
			if ((ended_with_forks_blocked_ || forks_blocked_) &&
			    text.find("LeakSanitizer has encountered a fatal "
			              "error") != std::string::npos &&
			    text.find("ERROR:") == std::string::npos)
				note("no leak check: forks refused at the "
				     "supervisor's exit");
			else
				return broken("sanitizer report:\n" +
				    text.substr(0, 4000));
		}
	}
	if (ended_)
		return true;
	const std::string sup = std::to_string(sup_);
	auto pidfiles = [&]() -> std::string {
		if (cfg_.spid) {
			std::optional<std::string> c =
			    read_file(dir_ + "/pid/supervisor");
			if (!c || c->substr(0, c->find('\n')) != sup)
				return "supervisor pidfile holds \"" +
				    c.value_or("(none)") + "\", not " + sup;
			if (!flock_held_elsewhere(dir_ + "/pid/supervisor"))
				return "supervisor pidfile not locked";
		}
		if (cfg_.cpid) {
			if (!file_exists(dir_ + "/pid/child"))
				return "child pidfile gone while the "
				       "supervisor runs";
			if (!flock_held_elsewhere(dir_ + "/pid/child"))
				return "child pidfile not locked";
			// Empty between children, else the pid of one of them
			// (whose journal may come just after the pid).
			std::string c =
			    read_file(dir_ + "/pid/child").value_or("");
			c = c.substr(0, c.find('\n'));
			// A child killed before its command began has no journal.
			auto known = [&] {
				for (const Journal &j : journals())
					if (std::to_string(j.pid) == c)
						return true;
				pid_t p = std::atoi(c.c_str());
				return killed_.count(p) > 0 ||
				    proc_ppid(p) == sup_;
			};
			if (!c.empty() && !wait_until(known, 5))
				return "child pidfile holds \"" + c +
				    "\", no child's pid";
		}
		return "";
	};
	if (std::string f = pidfiles(); !f.empty()) {
		// A supervisor on its way out (its child ended without restart)
		// removes its pidfiles: the checks of a running one no longer
		// apply.  Whether it should have ended is checked by the caller.
		if (wait_until([&] { return proc_state(sup_) == 'Z'; }, 5))
			return true;
		return broken(f);
	}
	// Every child's descriptors: the three standard ones only.
	std::vector<Journal> js = journals();
	for (unsigned g = 0; g < js.size(); g++) {
		if (js[g].pid > 0) {
			std::string extra = foreign_fds(js[g].fds);
			if (!extra.empty())
				return broken("child " + std::to_string(g) +
				    " started with descriptors of kivren's:" +
				    extra);
		}
	}
	// An ended child is reaped, not left a zombie.
	for (pid_t c : proc_children(sup_)) {
		if (proc_state(c) != 'Z')
			continue;
		if (!wait_until([&] { return proc_state(c) != 'Z'; }, 5))
			return broken(
			    "child " + std::to_string(c) + " left a zombie");
	}
	// Descriptors and memory stay flat.
	{
		std::string list;
		auto count = [&] {
			size_t fds = 0;
			list.clear();
			for (const auto &[fd, target] : proc_fds(sup_)) {
				// A pipe during a cycle, a timer during the pause.
				if (target.rfind("pipe:", 0) == 0 ||
				    target == "anon_inode:[timerfd]")
					continue;
				fds++;
				list += " " + std::to_string(fd) + "=" + target;
			}
			return fds;
		};
		if (fds_first_ == 0) {
			fds_first_ = count();
			fds_list_ = list;
		} else if (count() > fds_first_ &&
		    // One opened for a moment (the OOM score) is no leak.
		    !wait_until([&] { return count() <= fds_first_; }, 2)) {
			return broken("supervisor descriptors grew from" +
			    fds_list_ + " to" + list);
		}
		long rss = rss_kb(sup_);
		if (rss_first_ < 0)
			rss_first_ = rss;
		else if (rss > rss_first_ + (sanitized ? 16384 : 1024))
			return broken("supervisor RSS grew from " +
			    std::to_string(rss_first_) + " kB to " +
			    std::to_string(rss) + " kB");
	}
	if (!pause_probe())
		return false;
	return sink_checks(false);
}

void
Round::apply(Event e)
{
	totals_.events[e]++;
	const std::string childfile = dir_ + "/pid/child";
	auto current_child = [&]() -> pid_t {
		std::vector<pid_t> c = proc_children(sup_);
		return c.empty() ? -1 : c.front();
	};
	switch (e) {
	case rotate: {
		std::string to =
		    dir_ + "/out/log." + std::to_string(rotations_ + 1);
		const bool moved =
		    rename((dir_ + "/out/log").c_str(), to.c_str()) == 0;
		rotations_ += moved;
		note(moved ? "rotate to log." + std::to_string(rotations_) +
		            " and SIGHUP"
		           : "rotate (no file to move) and SIGHUP");
		kill(sup_, SIGHUP);
		// With -H the reopen creates the file again, in the loop and
		// in the pause alike.
		if (moved && cfg_.hup &&
		    !wait_until([&] { return file_exists(dir_ + "/out/log"); },
		        5)) {
			// On a full disk the reopen may fail, and output to the
			// file ends there by design; what follows is not checked.
			if (disk_full_ && !file_exists(dir_ + "/out/log") &&
			    run_capturing("touch " + dir_ + "/out/probe")
			            .second != 0) {
				note("reopen failed on the full disk: file and "
				     "standard output unchecked");
				file_closed_ = true;
			} else {
				unlink((dir_ + "/out/probe").c_str());
				broken("SIGHUP did not reopen the output file");
			}
		}
		break;
	}
	case sighup:
		note("SIGHUP");
		kill(sup_, SIGHUP);
		break;
	case sigterm:
		note("SIGTERM to the supervisor");
		kill(sup_, SIGTERM);
		break;
	case kill_child: {
		pid_t c = current_child();
		note("SIGKILL child " + std::to_string(c));
		if (c > 0) {
			killed_.insert(c);
			kill(c, SIGKILL);
		}
		break;
	}
	case stop_child: {
		pid_t c = current_child();
		unsigned ms = static_cast<unsigned>(rng_.range(20, 600));
		note("SIGSTOP child " + std::to_string(c) + " for " +
		    std::to_string(ms) + " ms");
		if (c > 0) {
			kill(c, SIGSTOP);
			pause_ms(ms);
			kill(c, SIGCONT);
		}
		break;
	}
	case sigchld_burst:
	case sighup_burst: {
		int sig = e == sigchld_burst ? SIGCHLD : SIGHUP;
		unsigned n = static_cast<unsigned>(rng_.range(2, 40));
		note(std::to_string(n) + " x " + strsignal(sig));
		for (unsigned k = 0; k < n; k++)
			kill(sup_, sig);
		break;
	}
	case disk_full:
		note("disk full");
		(void)fill_file_system(dir_ + "/out/filler");
		disk_full_ = disk_was_full_ = true;
		break;
	case disk_release:
		note("disk released");
		unlink((dir_ + "/out/filler").c_str());
		disk_full_ = false;
		break;
	case fork_block:
		note("forks refused");
		fac_.cgroup->set_max("1");
		forks_blocked_ = true;
		break;
	case fork_release:
		note("forks allowed");
		fac_.cgroup->set_max("max");
		forks_blocked_ = false;
		break;
	case second: {
		note("second instance");
		// Same options and pidfiles, a command directory of its own: if
		// it ran, its children must not count as this round's.
		std::vector<std::string> a = args();
		a[a.size() - 3] = dir_ + "/second";
		RunResult other = run_kivren(a);
		// A supervisor that has just ended by itself has freed the locks.
		if ((!other.finished || other.status.code() != 3 ||
		        other.err().find("process already running, pid: ") ==
		            std::string::npos) &&
		    proc_state(sup_) != 'Z')
			broken("second instance: " + other.status.describe() +
			    ", " + other.err());
		// If it did start, it stops as a supervisor should, taking its
		// pidfiles with it.
		if (other.detached.valid()) {
			note("second instance started: the first had ended");
			other.detached.signal(SIGTERM);
			(void)other.detached.wait(10);
		}
		break;
	}
	case kill_supervisor:
		note("SIGKILL to the supervisor");
		kill(sup_, SIGKILL);
		break;
	default:
		break;
	}
}

bool
Round::end_checks(std::optional<ExitStatus> status, bool killed)
{
	if (!status)
		return broken("supervisor did not end after SIGTERM");
	note("supervisor ended: " + status->describe());
	if (killed) {
		if (!status->signaled() || status->signal() != SIGKILL)
			return broken("supervisor killed ended with " +
			    status->describe());
		// Nothing of the dead supervisor holds the pidfiles, not even a
		// child it left running.
		for (const char *f : {"child", "supervisor"}) {
			std::string p = dir_ + "/pid/" + f;
			if (file_exists(p) && flock_held_elsewhere(p))
				return broken(std::string(f) +
				    " pidfile still locked after SIGKILL");
		}
	} else {
		if (status->code() != 1)
			return broken("supervisor ended with " +
			    status->describe() + ", not exit 1");
		if (file_exists(dir_ + "/pid/child") ||
		    file_exists(dir_ + "/pid/supervisor"))
			return broken("pidfiles left after the end");
		if (cfg_.cpid && cfg_.spid) {
			const std::vector<std::string> &gone =
			    deletes_->names();
			if (gone.size() != 2 || gone[0] != "child")
				return broken(
				    "pidfiles not removed child first");
		}
	}
	// Output relayed and stopped: every sink, final.
	if (!killed) {
		if (!step_checks())
			return false;
		if (cfg_.syslog)
			pause_ms(
			    50); // let the capture thread take the last datagrams
		std::string unexpected;
		std::istringstream err(run_.err());
		std::string line;
		while (std::getline(err, line))
			if (line.rfind("kivren: write: ", 0) != 0 &&
			    line.rfind("kivren: fork: ", 0) != 0)
				unexpected += line + "\n";
		if (!unexpected.empty())
			return broken("unexpected diagnostics: " + unexpected);
		return sink_checks(true);
	}
	return true;
}

// A failed round's files, its sinks and its events, kept for a look.
void
Round::keep()
{
	std::string all;
	for (const std::string &m : messages_)
		all += m + "\n--\n";
	write_file(dir_ + "/syslog", all);
	write_file(dir_ + "/stdout", run_.out());
	write_file(dir_ + "/stderr", run_.err());
	std::string events;
	for (const std::string &l : log_)
		events += l + "\n";
	write_file(dir_ + "/events", events + "broken: " + fault_ + "\n");
	unlink((dir_ + "/out/filler").c_str());
	kept_ = "/tmp/chaos-failed-" + std::to_string(seed_);
	remove_tree(kept_);
	(void)run_capturing("cp -a " + dir_ + " " + kept_);
}

bool
Round::run(double seconds_left)
{
	start_ = Clock::now();
	draw_config();
	for (const std::string &d : {dir_, dir_ + "/second"}) {
		mkdir(d.c_str(), 0777);
		chmod(d.c_str(), 0777);
		write_file(d + "/gen", "0\n");
		write_file(d + "/lock", "");
		chmod((d + "/gen").c_str(), 0666);
		chmod((d + "/lock").c_str(), 0666);
	}
	mkdir((dir_ + "/pid").c_str(), 0700);
	mkdir((dir_ + "/out").c_str(), 0700);
	if (fac_.tmpfs) {
		tmpfs_ =
		    std::make_unique<TmpfsMount>(dir_ + "/out", "size=16m");
		if (!tmpfs_->ok())
			tmpfs_.reset();
	}
	deletes_ = std::make_unique<DeleteLog>(dir_ + "/pid");
	if (fac_.cgroup)
		fac_.cgroup->set_max("max");
	note("options" + describe(cfg_));

	RunOptions opts;
	if (!fac_.sanitizer_logs.empty())
		opts.set_env = {"ASAN_OPTIONS=detect_leaks=1:log_path=" +
		        fac_.sanitizer_logs + "/asan",
		    "UBSAN_OPTIONS=print_stacktrace=1:log_path=" +
		        fac_.sanitizer_logs + "/ubsan"};
	run_ = run_kivren(args(), opts);
	if (!started(run_))
		return broken("kivren did not start: " +
		    run_.status.describe() + " " + run_.err());
	sup_ = run_.detached.pid();
	if (fac_.cgroup && !fac_.cgroup->add(sup_))
		note("cannot move the supervisor into the cgroup");
	// The supervisor pidfile is written after the detach.
	if (cfg_.spid)
		wait_until(
		    [&] {
			    std::optional<std::string> c =
			        read_file(dir_ + "/pid/supervisor");
			    return c && !c->empty();
		    },
		    5);

	const double length =
	    std::min(seconds_left, 1.5 + rng_.below(60) / 10.0);
	bool killed = false;
	std::optional<ExitStatus> status;
	while (fault_.empty()) {
		pause_ms(static_cast<unsigned>(rng_.range(5, 400)));
		if (proc_state(sup_) == 'Z' || !run_.detached.running()) {
			status = run_.detached.wait(10);
			ended_ = true;
			ended_with_forks_blocked_ = forks_blocked_;
			note("supervisor ended by itself");
			if (cfg_.restart != 0)
				broken("supervisor ended with restart on and "
				       "no SIGTERM");
			break;
		}
		bool last = seconds_since(start_) >= length;
		Event e = sigterm;
		if (!last) {
			std::vector<std::pair<Event, unsigned>> menu = {{sighup,
			                                                    8},
			    {kill_child, 6}, {stop_child, 5},
			    {sigchld_burst, 4}, {sighup_burst, 3}, {sigterm, 1},
			    {kill_supervisor, 1}};
			if (cfg_.file)
				menu.push_back({rotate, 10});
			if (tmpfs_ && cfg_.file)
				menu.push_back(
				    {disk_full_ ? disk_release : disk_full, 4});
			if (fac_.cgroup)
				menu.push_back(
				    {forks_blocked_ ? fork_release : fork_block,
				        3});
			if (cfg_.cpid || cfg_.spid)
				menu.push_back({second, 3});
			unsigned total = 0;
			for (auto &m : menu)
				total += m.second;
			unsigned pick =
			    static_cast<unsigned>(rng_.below(total));
			for (auto &m : menu) {
				if (pick < m.second) {
					e = m.first;
					break;
				}
				pick -= m.second;
			}
		}
		if (e == sigterm || e == kill_supervisor) {
			if (forks_blocked_)
				apply(fork_release);
			if (disk_full_)
				apply(disk_release);
		}
		apply(e);
		if (e == sigterm || e == kill_supervisor) {
			killed = e == kill_supervisor;
			status = run_.detached.wait(20);
			ended_ = true;
			break;
		}
		if (!step_checks())
			break;
	}
	if (fault_.empty()) {
		if (forks_blocked_)
			apply(fork_release);
		if (disk_full_)
			apply(disk_release);
		end_checks(status, killed);
	}
	if (fac_.cgroup)
		fac_.cgroup->set_max("max");
	run_.detached.kill();
	kill_strays(-1);
	long rss = rss_first_;
	if (rss > 0 && (totals_.rss_min == 0 || rss < totals_.rss_min))
		totals_.rss_min = rss;
	if (fault_.empty() && rss > 0 && totals_.rss_min > 0 &&
	    rss > totals_.rss_min + (sanitized ? 32768 : 2048))
		broken("supervisor RSS " + std::to_string(rss) +
		    " kB, first rounds had " + std::to_string(totals_.rss_min) +
		    " kB");
	// A supervisor waiting for its timer uses next to no CPU; a spinning
	// one uses all it gets.  Half a second per second is generous on a
	// loaded machine and far from a busy loop.
	totals_.idle_seconds += idle_seconds_;
	totals_.idle_ticks += idle_ticks_;
	if (fault_.empty() && idle_seconds_ >= 1 &&
	    idle_ticks_ / static_cast<double>(sysconf(_SC_CLK_TCK)) >
	        0.5 * idle_seconds_)
		broken("supervisor busy in the pause: " +
		    std::to_string(idle_ticks_) + " ticks in " +
		    std::to_string(idle_seconds_) + " s");
	if (!fault_.empty() && totals_.failed < 20)
		keep();
	deletes_.reset();
	tmpfs_.reset();
	return fault_.empty();
}

} // namespace

int
main(int argc, char **argv)
{
	uint64_t seed = 0;
	bool have_seed = false;
	double seconds = 60;
	long only_round = -1;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--seed" && i + 1 < argc && argv[i + 1][0] != '\0') {
			seed = std::strtoull(argv[++i], nullptr, 0);
			have_seed = true;
		} else if (a == "--seed" && i + 1 < argc) {
			i++;
		} else if (a == "--round" && i + 1 < argc) {
			if (argv[i + 1][0] != '\0')
				only_round = std::atol(argv[i + 1]);
			i++;
		} else if (a == "--seconds" && i + 1 < argc) {
			if (argv[i + 1][0] != '\0')
				seconds = std::atof(argv[i + 1]);
			i++;
		} else {
			std::fprintf(stderr,
			    "usage: chaos_driver [--seed N] [--seconds N] "
			    "[--round N]\n");
			return 2;
		}
	}
	if (!have_seed)
		seed = std::random_device{}() * 0x100000000ULL +
		    std::random_device{}();
	std::printf("chaos seed %llu (replay: make chaos SEED=%llu)\n",
	    static_cast<unsigned long long>(seed),
	    static_cast<unsigned long long>(seed));
	std::fflush(stdout);

	signal(SIGPIPE, SIG_IGN);
	// Orphans come to us, not to init: background writers that outlive
	// their child, and a child that outlives a killed supervisor.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
		std::perror("PR_SET_CHILD_SUBREAPER");
		return 2;
	}
	Facilities fac;
	if (geteuid() != 0) {
		std::printf("degraded: not root: no syslog, no full disk, no "
		            "refused forks, no -u\n");
	} else {
		auto sys = std::make_unique<SyslogCapture>();
		if (sys->ok()) {
			fac.syslog = std::move(sys);
			fac.tmpfs = true;
		} else {
			std::printf("degraded: no mount namespace (%s): no "
			            "syslog sink, no full disk\n",
			    sys->skip_reason().c_str());
		}
		auto cg = std::make_unique<PidsCgroup>();
		if (cg->ok())
			fac.cgroup = std::move(cg);
		else
			std::printf("degraded: no pids cgroup (%s): no refused "
			            "forks\n",
			    cg->skip_reason().c_str());
		if (getpwnam("nobody") != nullptr)
			fac.user = "nobody";
		else
			std::printf("degraded: no user nobody: no -u\n");
	}
	TempDir root;
	chmod(root.path().c_str(), 0711);
	if (sanitized) {
		fac.sanitizer_logs = root.file("sanitizer");
		mkdir(fac.sanitizer_logs.c_str(), 0777);
	}

	Totals totals;
	const Clock::time_point begin = Clock::now();
	// Rounds draw from the seed and their number alone, so one of them can
	// be replayed by itself.
	for (long r = only_round < 0 ? 0 : only_round;
	     only_round < 0 ? seconds_since(begin) < seconds : r == only_round;
	     r++) {
		Round round(seed, r, fac, totals, root.path());
		totals.rounds++;
		if (round.run(seconds - seconds_since(begin))) {
			totals.passed++;
		} else {
			totals.failed++;
			std::printf("FAILED: seed %llu, round %ld (%.1f s into "
			            "the run), options%s\n"
			            "  broken: %s\n  events:\n",
			    static_cast<unsigned long long>(seed), r,
			    seconds_since(begin),
			    describe(round.config()).c_str(),
			    round.fault().c_str());
			for (const std::string &l : round.log())
				std::printf("    %s\n", l.c_str());
			if (!round.kept().empty())
				std::printf("  files kept in %s\n",
				    round.kept().c_str());
			std::fflush(stdout);
		}
		remove_tree(root.path() + "/r" + std::to_string(r));
	}

	long events = 0;
	for (long n : totals.events)
		events += n;
	std::printf("seed %llu: %ld rounds, %ld events in %.0f s\n",
	    static_cast<unsigned long long>(seed), totals.rounds, events,
	    seconds_since(begin));
	for (int e = 0; e < event_count; e++)
		std::printf("  %-16s %ld\n", event_names[e], totals.events[e]);
	std::printf("children %ld, child pieces checked %ld, background lines "
	            "%ld\n",
	    totals.children, totals.pieces, totals.bg_lines);
	std::printf("file: pieces missing %ld, cut short %ld, \"write\" "
	            "warnings %ld\n",
	    totals.missing, totals.truncated, totals.write_warnings);
	if (totals.idle_seconds > 0)
		std::printf("supervisor CPU while idle: %.1f%% over %.1f s\n",
		    100.0 * totals.idle_ticks / sysconf(_SC_CLK_TCK) /
		        totals.idle_seconds,
		    totals.idle_seconds);
	std::printf("invariants broken: %ld (of them \"write\" warnings not "
	            "matching the file's losses: %ld)\n",
	    totals.failed, totals.warning_mismatches);
	std::printf("%ld passed, %ld failed\n", totals.passed, totals.failed);
	return totals.failed == 0 ? 0 : 1;
}
