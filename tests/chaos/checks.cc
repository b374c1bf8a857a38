// What kivren promises, checked from outside: after every event
// (step_checks), when the supervisor has ended (end_checks) and over the
// whole round (round_checks).  Every check is exact unless a bound stands
// beside it, with the reason timing decides there.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "line_rules.h"
#include "observe.h"
#include "proc.h"
#include "round.h"
#include "text.h"
#include "timing.h"

using namespace kivren_test;

namespace chaos {

// An outage of standard output ends only when a line is written again: a
// piece with nothing before its first zero byte writes nothing and leaves
// the outage as it was.
constexpr bool outage_ends_only_with_a_line_written = true;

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
			if ((done_.ended_with_forks_blocked ||
			        done_.forks_blocked) &&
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
	if (!pidfile_checks())
		return false;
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
	if (!growth_checks())
		return false;
	if (!pause_probe())
		return false;
	return sink_checks(false);
}

// The pidfiles of a running supervisor: each names its process and is
// locked.
bool
Round::pidfile_checks()
{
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
				return done_.killed.count(p) > 0 ||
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
	return true;
}

// Descriptors and memory stay flat.
bool
Round::growth_checks()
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
	// Bound: a descriptor opened for a moment (the OOM score) is no leak,
	// so one more than at the first look must be gone within 2 s.
	if (seen_.fds_first == 0) {
		seen_.fds_first = count();
		seen_.fds_list = list;
	} else if (count() > seen_.fds_first &&
	    !wait_until([&] { return count() <= seen_.fds_first; }, 2)) {
		return broken("supervisor descriptors grew from" +
		    seen_.fds_list + " to" + list);
	}
	// Bound: the resident set moves by a few pages as the relay's buffer
	// and the stack are touched; 1 MB (16 MB under ASan, whose quarantine
	// grows) over the first look is growth.
	const long rss_slack = sanitized ? 16384 : 1024;
	long rss = rss_kb(sup_);
	if (seen_.rss_first < 0)
		seen_.rss_first = rss;
	else if (rss > seen_.rss_first + rss_slack)
		return broken("supervisor RSS grew from " +
		    std::to_string(seen_.rss_first) + " kB to " +
		    std::to_string(rss) + " kB");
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
	// Up to half a second of the pause is sampled; round_checks judges
	// the sum.
	long t0 = proc_cpu_ticks(sup_);
	Clock::time_point c0 = Clock::now();
	wait_until([&] { return !in_pause(sup_) || seconds_since(c0) > 0.5; },
	    5);
	long t1 = proc_cpu_ticks(sup_);
	if (t0 >= 0 && t1 >= t0) {
		seen_.idle_seconds += seconds_since(c0);
		seen_.idle_ticks += t1 - t0;
	}
	return true;
}

// What each child may have put into the pipe, from its script and its
// journal.
std::vector<GenExpect>
Round::expectations(bool final)
{
	std::vector<GenExpect> gens;
	std::vector<Journal> js = journals();
	for (unsigned g = 0; g < js.size(); g++) {
		const Journal &j = js[g];
		std::vector<Action> script = child_script(seed_, g, cfg_.mask);
		GenExpect e;
		e.gen = g;
		size_t writes = j.ended ? script_writes(script)
		                        : static_cast<size_t>(j.last_write + 1);
		e.cands.push_back(
		    reference_pieces(script_bytes(script, writes)));
		// Bound: the journal names a write before it is made, so a
		// child SIGKILLed in between has made either all the writes it
		// named or all but the last; which, only timing decides.
		if (!j.ended && writes > 0)
			e.cands.push_back(
			    reference_pieces(script_bytes(script, writes - 1)));
		gens.push_back(std::move(e));
		if (final && seen_.counted.insert(g).second) {
			totals_.children++;
		}
	}
	return gens;
}

bool
Round::sink_checks(bool final)
{
	// The sinks first, the journals after: a journal names every write
	// before it is made, so it covers whatever the sinks hold by then.
	const std::vector<std::string> messages =
	    cfg_.syslog ? syslog_pieces() : std::vector<std::string>{};
	const std::string file = cfg_.file ? file_sink() : "";
	const std::string out = out_text();
	const long warns = write_warnings();
	std::vector<GenExpect> gens = expectations(final);
	MatchRules rules;
	rules.final = final;
	std::vector<Journal> js = journals();
	for (unsigned g = 0; g < js.size(); g++)
		for (pid_t p : js[g].spawned)
			rules.bg_gen[p].push_back(g);

	std::optional<SinkReport> from_syslog;
	if (cfg_.syslog) {
		// Bound: syslog given up in the drain lacks the drain's rest,
		// so what it got is a prefix, in order, and says nothing of
		// what the file lacks.
		MatchRules srules = rules;
		srules.cut = true;
		srules.final = final && !done_.syslog_given_up;
		SinkReport r = match_messages(messages, gens, srules);
		if (!r.fault.empty())
			return broken("syslog: " + r.fault);
		if (!done_.syslog_given_up)
			from_syslog = r;
	}
	if (done_.file_closed) {
		// After a failed reopen the output goes where it may.
	} else if (cfg_.file) {
		rules.cut = false;
		rules.lossy = done_.disk_was_full;
		SinkReport r = match_bytes(file, gens, rules);
		if (!r.fault.empty())
			return broken("output file: " + r.fault);
		// The pieces a reading of the file counts lost or cut.
		auto lost_in = [&](const SinkReport &rep) {
			long lost =
			    static_cast<long>(rep.missing + rep.bg_gaps);
			if (final && from_syslog) {
				// Syslog got every relayed line: what the file
				// lacks of them is known exactly.
				for (const auto &[pid, n] :
				    from_syslog->bg_count) {
					unsigned in_file =
					    rep.bg_count.count(pid)
					    ? rep.bg_count.at(pid)
					    : 0;
					if (n > in_file)
						lost += n - in_file;
				}
				lost -= static_cast<long>(
				    rep.bg_gaps + rep.bg_headless);
			}
			// A short write warns as a failed one does: a piece cut
			// short warned once too.
			return lost + static_cast<long>(rep.truncated);
		};
		// Bound: a short write on the full disk may leave a fragment
		// nobody can be told to have begun; it may stand for a piece
		// counted lost (one warning fewer), and a background line it cut
		// counts as there, not lost (one warning more each).
		auto unsure_in = [](const SinkReport &rep) {
			return rep.tail_fragment > 0 ? 1L : 0L;
		};
		const long lost = lost_in(r);
		const long cut_bg =
		    static_cast<long>(r.bg_headless + r.bg_partial);
		// Bound: a child killed around its last write has two ends
		// (expectations), and a file that may lose pieces matches
		// both.  The reading above takes every write named as made,
		// so a write never made counts as lost or cut; the one with
		// the fewest writes made counts only what the file must have
		// lost, and each of those warned.
		long low_lost = lost, low_unsure = unsure_in(r);
		if (final && rules.lossy) {
			MatchRules least = rules;
			least.fewest_writes_first = true;
			SinkReport f = match_bytes(file, gens, least);
			if (f.fault.empty() &&
			    lost_in(f) - unsure_in(f) < low_lost - low_unsure) {
				low_lost = lost_in(f);
				low_unsure = unsure_in(f);
			}
		}
		// Bound: warnings that met a full standard error are counted,
		// not written, and the count comes only with a later warning:
		// then no more warnings than losses is all that can be told.
		const bool all_written = !done_.stderr_was_held;
		if (final && from_syslog && warns > lost + cut_bg) {
			totals_.warning_mismatches++;
			return broken("output file: " + std::to_string(lost) +
			    " pieces missing or cut, " + std::to_string(warns) +
			    " \"write\" warnings: more warnings than losses");
		}
		if (final && all_written && warns < low_lost - low_unsure) {
			totals_.warning_mismatches++;
			return broken(
			    "output file: " + std::to_string(low_lost) +
			    " pieces missing or cut, " + std::to_string(warns) +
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
		// Bound: after its reader went, standard output has what came
		// before, in order: a prefix.
		rules.final = final && !done_.stdout_gone;
		SinkReport r = match_bytes(out, gens, rules);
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

bool
Round::end_checks(std::optional<ExitStatus> status, bool killed)
{
	if (!status)
		return broken("supervisor did not end after SIGTERM");
	note("supervisor ended: " + status->describe());
	// A process SIGKILL reached cannot exit: this one had ended by itself
	// (its child's end, without restart) between the driver's last look
	// and the signal, and is judged as such.
	if (killed && !status->signaled()) {
		if (cfg_.restart != 0)
			return broken("supervisor ended with restart on and "
			              "no SIGTERM");
		note("supervisor had ended by itself before the SIGKILL");
		killed = false;
	}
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
		return true;
	}
	if (status->code() != 1)
		return broken("supervisor ended with " + status->describe() +
		    ", not exit 1");
	if (file_exists(dir_ + "/pid/child") ||
	    file_exists(dir_ + "/pid/supervisor"))
		return broken("pidfiles left after the end");
	if (cfg_.cpid && cfg_.spid) {
		const std::vector<std::string> &gone = deletes_->names();
		if (gone.size() != 2 || gone[0] != "child")
			return broken("pidfiles not removed child first");
	}
	// Output relayed and stopped: every sink, final.
	if (!step_checks())
		return false;
	// Bound: syslog datagrams sent before the exit reach the capture
	// thread a moment later; 50 ms is plenty for a local socket.
	if (cfg_.syslog)
		pause_ms(50);
	std::string unexpected;
	std::istringstream err(err_text());
	std::string line;
	const std::string given_up =
	    "kivren: syslog took nothing for 5 seconds: ";
	const std::string not_written =
	    " not written: standard error had no room";
	long about_stdout = 0;
	while (std::getline(err, line)) {
		// Only after syslog stalled until the stop, and once.
		if (line.rfind(given_up, 0) == 0 &&
		    done_.syslog_stalled_to_stop && !done_.syslog_given_up) {
			done_.syslog_given_up = true;
			continue;
		}
		// Only after standard error was full.
		if (done_.stderr_was_held &&
		    line.find(not_written) != std::string::npos)
			continue;
		// Only after standard output's reader went: in each outage
		// the first line lost warns, its end says how many were.
		if (done_.stdout_gone &&
		    line.rfind("kivren: standard output: ", 0) == 0) {
			const bool count =
			    line.ends_with(" lines not written") ||
			    line.ends_with(" line not written");
			if (count != (about_stdout % 2 == 1))
				return broken("standard output's outage "
				              "warnings out of turn: " +
				    line);
			about_stdout++;
			continue;
		}
		if (line.rfind("kivren: write: ", 0) != 0 &&
		    line.rfind("kivren: fork: ", 0) != 0)
			unexpected += line + "\n";
	}
	if (!unexpected.empty())
		return broken("unexpected diagnostics: " + unexpected);
	// Bound: an outage ends with its child at the latest, so there are no
	// more than the children since the reader went; never one per line.
	if (about_stdout % 2 != 0 ||
	    (outage_ends_only_with_a_line_written &&
	        about_stdout / 2 > static_cast<long>(journals().size())))
		return broken(std::to_string(about_stdout) +
		    " warnings about standard output after its reader went: "
		    "a pair for each outage, one outage a child at most");
	return sink_checks(true);
}

// Over the whole round: memory against the earlier rounds, CPU in the
// pauses.
void
Round::round_checks()
{
	// Bound: rounds differ in options and in what the relay has touched;
	// 2 MB (32 MB under ASan) over the smallest round so far is growth
	// across rounds.
	const long rss_slack = sanitized ? 32768 : 2048;
	long rss = seen_.rss_first;
	if (rss > 0 && (totals_.rss_min == 0 || rss < totals_.rss_min))
		totals_.rss_min = rss;
	if (fault_.empty() && rss > 0 && totals_.rss_min > 0 &&
	    rss > totals_.rss_min + rss_slack)
		broken("supervisor RSS " + std::to_string(rss) +
		    " kB, first rounds had " + std::to_string(totals_.rss_min) +
		    " kB");
	// Bound: a supervisor waiting for its timer uses next to no CPU; a
	// spinning one uses all it gets.  Half a second per second is
	// generous on a loaded machine and far from a busy loop.
	totals_.idle_seconds += seen_.idle_seconds;
	totals_.idle_ticks += seen_.idle_ticks;
	if (fault_.empty() && seen_.idle_seconds >= 1 &&
	    seen_.idle_ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) >
	        0.5 * seen_.idle_seconds)
		broken("supervisor busy in the pause: " +
		    std::to_string(seen_.idle_ticks) + " ticks in " +
		    std::to_string(seen_.idle_seconds) + " s");
}

} // namespace chaos
