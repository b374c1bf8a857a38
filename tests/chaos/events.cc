// Drawing a round (its options, its events) from its seed, and applying an
// event to the running supervisor.
//
// Adding an event:
//   1. a name in `Event` (round.h), before `event_count`;
//   2. its row in `event_table` below, at the same place: the name the
//      totals print, its weight in the draw, and when it may be drawn
//      (`Moment` says what is known at that point; a fault that is undone by
//      a second event, like disk-full and disk-release, is drawn as one or
//      the other depending on whether it is in force);
//   3. its case in `Round::apply` (an event of more than a few lines gets
//      a function of its own beside the others), which notes what it does
//      (note()) and reports a broken promise it sees at once (broken());
//   4. if it leaves a fault in force that would stop the supervisor from
//      ending cleanly, undo it in `Round::release_faults`, which runs
//      before the round's last event and at its end;
//   5. if it changes what a sink may hold, a rule beside the check that
//      reads that sink (checks.cc), with the bound and its reason.
// Every draw comes from the round's generator, so a seed replays its rounds.

#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "proc.h"
#include "round.h"
#include "text.h"
#include "timing.h"

using namespace kivren_test;

namespace chaos {

namespace {

// What decides whether an event may be drawn now.
struct Moment {
	const Config &cfg;
	const Facilities &fac;
	bool tmpfs, disk_full, forks_blocked, stdout_gone;
};

struct EventRow {
	Event event;
	const char *name;
	unsigned weight; // 0: never drawn, applied by the driver alone
	bool (*drawable)(const Moment &);
	bool ends_round; // the supervisor is told to end (or killed)
};

bool
always(const Moment &)
{
	return true;
}

constexpr EventRow event_table[] = {
    {rotate, "rotate", 10, [](const Moment &m) { return m.cfg.file; }, false},
    {sighup, "sighup", 8, always, false},
    {sigterm, "sigterm", 1, always, true},
    {kill_child, "kill-child", 6, always, false},
    {stop_child, "stop-child", 5, always, false},
    {sigchld_burst, "sigchld-burst", 4, always, false},
    {sighup_burst, "sighup-burst", 3, always, false},
    {disk_full, "disk-full", 4,
        [](const Moment &m) { return m.tmpfs && m.cfg.file && !m.disk_full; },
        false},
    {disk_release, "disk-release", 4,
        [](const Moment &m) { return m.tmpfs && m.cfg.file && m.disk_full; },
        false},
    {fork_block, "fork-block", 3,
        [](const Moment &m) {
	        return m.fac.cgroup != nullptr && !m.forks_blocked;
        },
        false},
    {fork_release, "fork-release", 3,
        [](const Moment &m) {
	        return m.fac.cgroup != nullptr && m.forks_blocked;
        },
        false},
    {second, "second-instance", 3,
        [](const Moment &m) { return m.cfg.cpid || m.cfg.spid; }, false},
    {kill_supervisor, "kill-supervisor", 1, always, true},
    {sink_stall, "sink-stall", 3, [](const Moment &m) { return m.cfg.syslog; },
        false},
    {sink_stall_stop, "sink-stall-stop", 1,
        [](const Moment &m) { return m.cfg.syslog; }, true},
    // The warnings of a full disk are what meets the full standard error.
    {stderr_stall_stop, "stderr-stall", 2,
        [](const Moment &m) { return m.tmpfs && m.cfg.file; }, true},
    {stdout_reader_goes, "reader-goes", 3,
        [](const Moment &m) {
	        return !m.cfg.file && !m.cfg.syslog && !m.stdout_gone;
        },
        false},
    {stop_writes_stalled, "stop-writes", 2,
        [](const Moment &m) { return m.cfg.syslog; }, true},
};
static_assert(sizeof event_table / sizeof event_table[0] == event_count,
    "one row per event");

constexpr bool
rows_in_order()
{
	for (int e = 0; e < event_count; e++)
		if (event_table[e].event != e)
			return false;
	return true;
}
static_assert(rows_in_order(), "rows in the order of Event");

} // namespace

const char *
event_name(Event e)
{
	return event_table[e].name;
}

bool
ends_round(Event e)
{
	return event_table[e].ends_round;
}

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

// One of the events that may come now, by weight.
Event
Round::draw_event()
{
	const Moment m{cfg_, fac_, tmpfs_ != nullptr, done_.disk_full,
	    done_.forks_blocked, done_.stdout_gone};
	unsigned total = 0;
	for (const EventRow &row : event_table)
		if (row.drawable(m))
			total += row.weight;
	unsigned pick = static_cast<unsigned>(rng_.below(total));
	for (const EventRow &row : event_table) {
		if (!row.drawable(m))
			continue;
		if (pick < row.weight)
			return row.event;
		pick -= row.weight;
	}
	return sigterm;
}

// The faults that would keep the supervisor from ending as it should.
void
Round::release_faults()
{
	if (done_.forks_blocked)
		apply(fork_release);
	if (done_.disk_full)
		apply(disk_release);
	if (done_.syslog_held) {
		fac_.syslog->hold(false);
		done_.syslog_held = false;
	}
	if (done_.stderr_held) {
		err_tap_->hold(false);
		done_.stderr_held = false;
	}
}

// A process that shares the supervisor's memory: LeakSanitizer's tracer,
// which a sanitized supervisor clones at its exit (pidfiles gone) to stop
// the world for the leak check.  It is no child of kivren's making: killed
// or stopped, it leaves the supervisor spinning in the leak check, never
// ending.  False when the kernel cannot tell (kcmp missing or refused).
static bool
shares_memory_with(pid_t a, pid_t b)
{
	return syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0) == 0;
}

// The child the supervisor runs now, or -1.
pid_t
Round::current_child() const
{
	for (pid_t c : proc_children(sup_))
		if (!shares_memory_with(sup_, c))
			return c;
	return -1;
}

void
Round::apply(Event e)
{
	totals_.events[e]++;
	switch (e) {
	case rotate:
		rotate_and_reopen();
		break;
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
			done_.killed.insert(c);
			kill(c, SIGKILL);
		}
		break;
	}
	case stop_child:
		stop_child_a_while();
		break;
	case sigchld_burst:
	case sighup_burst:
		signal_burst(e == sigchld_burst ? SIGCHLD : SIGHUP);
		break;
	case disk_full:
		note("disk full");
		(void)fill_file_system(dir_ + "/out/filler");
		done_.disk_full = done_.disk_was_full = true;
		break;
	case disk_release:
		note("disk released");
		unlink((dir_ + "/out/filler").c_str());
		done_.disk_full = false;
		break;
	case fork_block:
		note("forks refused");
		fac_.cgroup->set_max("1");
		done_.forks_blocked = true;
		break;
	case fork_release:
		note("forks allowed");
		fac_.cgroup->set_max("max");
		done_.forks_blocked = false;
		break;
	case second:
		second_instance();
		break;
	case kill_supervisor:
		note("SIGKILL to the supervisor");
		kill(sup_, SIGKILL);
		break;
	case sink_stall:
		syslog_stall();
		break;
	case sink_stall_stop:
		syslog_stall_to_stop();
		break;
	case stderr_stall_stop:
		stderr_stall_to_stop();
		break;
	case stdout_reader_goes:
		stdout_reader_exits();
		break;
	case stop_writes_stalled:
		stop_child_that_writes();
		break;
	case event_count:
		break;
	}
}

void
Round::rotate_and_reopen()
{
	const std::string log = dir_ + "/out/log";
	std::string to = log + "." + std::to_string(done_.rotations + 1);
	const bool moved = rename(log.c_str(), to.c_str()) == 0;
	done_.rotations += moved;
	note(moved ? "rotate to log." + std::to_string(done_.rotations) +
	            " and SIGHUP"
	           : "rotate (no file to move) and SIGHUP");
	kill(sup_, SIGHUP);
	if (!moved || !cfg_.hup)
		return;
	// With -H the reopen creates the file again, in the loop and in the
	// pause alike.  A supervisor on its way out (its child ended without
	// restart, the drain's reopen behind it) reopens nothing and ends;
	// whether it should have ended is the round loop's check.  Bound: the
	// reopen comes at the loop's next turn, the end once the pidfiles are
	// gone; 5 s is either, under the sanitizers on two loaded cores.
	const auto ended = [&] { return proc_state(sup_) == 'Z'; };
	(void)wait_until([&] { return file_exists(log) || ended(); }, 5);
	if (file_exists(log))
		return;
	if (ended()) {
		note("the supervisor ended before the reopen");
		return;
	}
	// On a full disk the reopen may fail, and output to the file ends
	// there by design; what follows is not checked.
	if (done_.disk_full &&
	    run_capturing("touch " + dir_ + "/out/probe").second != 0) {
		note("reopen failed on the full disk: file and standard output "
		     "unchecked");
		done_.file_closed = true;
		return;
	}
	unlink((dir_ + "/out/probe").c_str());
	broken("SIGHUP did not reopen the output file");
}

void
Round::stop_child_a_while()
{
	pid_t c = current_child();
	unsigned ms = static_cast<unsigned>(rng_.range(20, 600));
	note("SIGSTOP child " + std::to_string(c) + " for " +
	    std::to_string(ms) + " ms");
	if (c > 0) {
		kill(c, SIGSTOP);
		pause_ms(ms);
		kill(c, SIGCONT);
	}
}

void
Round::signal_burst(int sig)
{
	unsigned n = static_cast<unsigned>(rng_.range(2, 40));
	note(std::to_string(n) + " x " + strsignal(sig));
	for (unsigned k = 0; k < n; k++)
		kill(sup_, sig);
}

void
Round::second_instance()
{
	note("second instance");
	// Same options and pidfiles, a command directory and an output file
	// of its own: if it ran (the first had just ended), its children must
	// not count as this round's, nor their lines land in its file.
	std::vector<std::string> a = args();
	a[a.size() - 3] = dir_ + "/second";
	for (size_t k = 0; k + 1 < a.size(); k++)
		if (a[k] == "-o")
			a[k + 1] = dir_ + "/second/log";
	RunResult other = run_kivren(a);
	// A supervisor that has just ended by itself has freed the locks.
	if ((!other.finished || other.status.code() != 3 ||
	        other.err().find("process already running, pid: ") ==
	            std::string::npos) &&
	    proc_state(sup_) != 'Z')
		broken("second instance: " + other.status.describe() + ", " +
		    other.err());
	// If it did start, it stops as a supervisor should, taking its
	// pidfiles with it.
	if (other.detached.valid()) {
		note("second instance started: the first had ended");
		other.detached.signal(SIGTERM);
		(void)other.detached.wait(10);
	}
}

void
Round::syslog_stall()
{
	// The supervisor holds the child back meanwhile; the checks after the
	// event find every line, in order.
	unsigned ms = static_cast<unsigned>(rng_.range(50, 800));
	note("syslog stops reading for " + std::to_string(ms) + " ms");
	fac_.syslog->hold(true);
	pause_ms(ms);
	fac_.syslog->hold(false);
}

void
Round::syslog_stall_to_stop()
{
	// SIGTERM reaches the child although syslog takes nothing; the drain
	// gives syslog up after five seconds and the supervisor ends as after
	// any SIGTERM (end_checks).
	note("syslog stops reading, then SIGTERM to the supervisor");
	fac_.syslog->hold(true);
	done_.syslog_held = done_.syslog_stalled_to_stop = true;
	pause_ms(static_cast<unsigned>(rng_.range(50, 400)));
	pid_t c = current_child();
	kill(sup_, SIGTERM);
	if (c > 0 && !wait_process_ended(c, 2))
		broken("SIGTERM did not reach child " + std::to_string(c) +
		    " while syslog stalled");
}

void
Round::stderr_stall_to_stop()
{
	// Every piece the file loses warns, and standard error has no room:
	// the warnings are counted, not written, and SIGTERM still ends the
	// supervisor (the round's wait for its end).
	note("disk full, standard error stops being read, then SIGTERM to the "
	     "supervisor");
	(void)fill_file_system(dir_ + "/out/filler");
	done_.disk_full = done_.disk_was_full = true;
	err_tap_->fill_and_hold();
	done_.stderr_held = done_.stderr_was_held = true;
	pause_ms(static_cast<unsigned>(rng_.range(50, 400)));
	kill(sup_, SIGTERM);
}

void
Round::stdout_reader_exits()
{
	// The lines after it are lost; the supervisor goes on as before
	// (sink_checks, end_checks).
	note("standard output's reader exits");
	out_tap_->close_reader();
	done_.stdout_gone = true;
}

void
Round::stop_child_that_writes()
{
	// The child writes the rest of its script on SIGTERM (cmd.cc), into
	// a pipe the supervisor reads only while syslog takes its lines, until
	// it gives syslog up.
	note("syslog stops reading, then SIGTERM to a child that writes while "
	     "it stops");
	write_file(dir_ + "/hurry", "");
	fac_.syslog->hold(true);
	done_.syslog_held = done_.syslog_stalled_to_stop = true;
	pause_ms(static_cast<unsigned>(rng_.range(50, 400)));
	pid_t c = current_child();
	kill(sup_, SIGTERM);
	// Bound: syslog is given up 5 s after the SIGTERM, then the child
	// writes the rest of its script unhindered; 15 s is both on two
	// loaded cores.
	if (c > 0 && !wait_process_ended(c, 15))
		broken("child " + std::to_string(c) +
		    " writing while it stops did not end while syslog stalled");
}

} // namespace chaos
