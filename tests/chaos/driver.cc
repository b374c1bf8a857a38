// The chaos driver: chaos_driver [--seed N] [--seconds N] [--round N].
//
// Runs one kivren supervisor per round, with options drawn from the round's
// seed, over tests/chaos/cmd.cc, and applies events at random moments:
// rotations, SIGHUPs, SIGTERM, SIGKILL and SIGSTOP/SIGCONT of the child,
// signal bursts, a full disk under the output file, refused forks, a
// second instance, a syslog receiver or standard error that stops reading,
// standard output's reader that exits, a child that writes while it stops.
// After every event and at the end of every round it checks what kivren
// promises; a broken promise prints the seed, the round, the round's events
// and what broke.  Every draw comes from the seed, so the same seed replays
// the same rounds and events (timing aside).  This unit runs the rounds;
// round.h lists the others.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "observe.h"
#include "proc.h"
#include "round.h"
#include "text.h"
#include "timing.h"

using namespace kivren_test;

namespace chaos {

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

// A failed round's files, its sinks and its events, kept for a look.
void
Round::keep()
{
	std::string all;
	for (const std::string &m : messages_)
		all += m + "\n--\n";
	write_file(dir_ + "/syslog", all);
	write_file(dir_ + "/stdout", out_text());
	write_file(dir_ + "/stderr", err_text());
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
	if (cfg_.user && !fac_.user_unreachable.empty()) {
		skipped_ = fac_.user_unreachable;
		return true;
	}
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
	out_tap_ = std::make_unique<StreamTap>();
	err_tap_ = std::make_unique<StreamTap>();
	if (!out_tap_->ok() || !err_tap_->ok())
		return broken("no pipe for the standard streams");
	opts.pass_fds = {{out_tap_->write_end(), STDOUT_FILENO},
	    {err_tap_->write_end(), STDERR_FILENO}};
	run_ = run_kivren(args(), opts);
	// The supervisor's copies are the only ones: a reader that goes is
	// gone for it.
	out_tap_->close_write_end();
	err_tap_->close_write_end();
	if (!started(run_))
		return broken("kivren did not start: " +
		    run_.status.describe() + " " + err_text());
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
			done_.ended_with_forks_blocked = done_.forks_blocked;
			note("supervisor ended by itself");
			if (cfg_.restart != 0)
				broken("supervisor ended with restart on and "
				       "no SIGTERM");
			break;
		}
		// The last event is SIGTERM; faults in force are undone first.
		const bool last = seconds_since(start_) >= length;
		const Event e = last ? sigterm : draw_event();
		if (ends_round(e))
			release_faults();
		apply(e);
		if (ends_round(e)) {
			killed = e == kill_supervisor;
			status = run_.detached.wait(20);
			ended_ = true;
			break;
		}
		if (!step_checks())
			break;
	}
	if (fault_.empty()) {
		release_faults();
		end_checks(status, killed);
	}
	if (fac_.cgroup)
		fac_.cgroup->set_max("max");
	run_.detached.kill();
	kill_strays(-1);
	round_checks();
	if (!fault_.empty() && totals_.failed < 20)
		keep();
	deletes_.reset();
	tmpfs_.reset();
	return fault_.empty();
}

} // namespace chaos

// Why `user` cannot run the command or enter `dir` (a build tree under a
// directory of mode 0700, as /root is), or "" when it can.
static std::string
unreachable_for(const char *user, const std::string &dir)
{
	struct passwd *pw = getpwnam(user);
	if (pw == nullptr)
		return std::string("no user ") + user;
	// The child's status: 0, the errno of the command's check, or 128
	// plus that of the directory's.
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
		    setuid(pw->pw_uid) != 0)
			_exit(255);
		if (access(CHAOS_CMD, X_OK) != 0)
			_exit(errno & 0x7f);
		if (access(dir.c_str(), X_OK) != 0)
			_exit(128 | (errno & 0x7f));
		_exit(0);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return "cannot test what -u " + std::string(user) + " reaches";
	const int code = WEXITSTATUS(status);
	if (code == 0)
		return "";
	if (code == 255)
		return "cannot become " + std::string(user);
	return "-u " + std::string(user) + " cannot reach " +
	    (code & 128 ? dir : std::string(CHAOS_CMD)) + ": " +
	    std::strerror(code & 0x7f);
}

namespace {

struct Options {
	uint64_t seed = 0;
	bool have_seed = false;
	double seconds = 60;
	long only_round = -1;
};

// The command line, or std::nullopt after the usage text.
std::optional<Options>
parse_options(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--seed" && i + 1 < argc && argv[i + 1][0] != '\0') {
			o.seed = std::strtoull(argv[++i], nullptr, 0);
			o.have_seed = true;
		} else if (a == "--seed" && i + 1 < argc) {
			i++;
		} else if (a == "--round" && i + 1 < argc) {
			if (argv[i + 1][0] != '\0')
				o.only_round = std::atol(argv[i + 1]);
			i++;
		} else if (a == "--seconds" && i + 1 < argc) {
			if (argv[i + 1][0] != '\0')
				o.seconds = std::atof(argv[i + 1]);
			i++;
		} else {
			std::fprintf(stderr,
			    "usage: chaos_driver [--seed N] [--seconds N] "
			    "[--round N]\n");
			return std::nullopt;
		}
	}
	if (!o.have_seed)
		o.seed = std::random_device{}() * 0x100000000ULL +
		    std::random_device{}();
	return o;
}

// What this machine lets the rounds use; each thing missing is said.
void
find_facilities(chaos::Facilities &fac)
{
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
}

// What the rounds under `root` need of the facilities: a user that
// reaches them, a place for the sanitizers' reports.
void
fit_facilities(chaos::Facilities &fac, const TempDir &root)
{
	if (!fac.user.empty()) {
		fac.user_unreachable =
		    unreachable_for(fac.user.c_str(), root.path());
		if (!fac.user_unreachable.empty())
			std::printf("degraded: %s: rounds with -u skipped\n",
			    fac.user_unreachable.c_str());
	}
	if (chaos::sanitized) {
		fac.sanitizer_logs = root.file("sanitizer");
		mkdir(fac.sanitizer_logs.c_str(), 0777);
	}
}

// A round that did not pass or skip: its seed, its events, what broke.
void
report_failure(const chaos::Round &round, uint64_t seed, long r,
    double at_seconds)
{
	std::printf("FAILED: seed %llu, round %ld (%.1f s into the run), "
	            "options%s\n"
	            "  broken: %s\n  events:\n",
	    static_cast<unsigned long long>(seed), r, at_seconds,
	    describe(round.config()).c_str(), round.fault().c_str());
	for (const std::string &l : round.log())
		std::printf("    %s\n", l.c_str());
	if (!round.kept().empty())
		std::printf("  files kept in %s\n", round.kept().c_str());
	std::fflush(stdout);
}

// Rounds draw from the seed and their number alone, so one of them can be
// replayed by itself.
void
run_rounds(const Options &o, chaos::Facilities &fac, const TempDir &root,
    chaos::Totals &totals, chaos::Clock::time_point begin)
{
	using chaos::seconds_since;
	for (long r = o.only_round < 0 ? 0 : o.only_round;
	     o.only_round < 0 ? seconds_since(begin) < o.seconds
	                      : r == o.only_round;
	     r++) {
		chaos::Round round(o.seed, r, fac, totals, root.path());
		totals.rounds++;
		if (round.run(o.seconds - seconds_since(begin)) &&
		    !round.skipped().empty()) {
			totals.skipped++;
			std::printf("skipped: round %ld, options%s: %s\n", r,
			    describe(round.config()).c_str(),
			    round.skipped().c_str());
		} else if (round.fault().empty()) {
			totals.passed++;
		} else {
			totals.failed++;
			report_failure(round, o.seed, r, seconds_since(begin));
		}
		remove_tree(root.path() + "/r" + std::to_string(r));
	}
}

void
print_totals(const chaos::Totals &totals, uint64_t seed, double seconds)
{
	using namespace chaos;
	long events = 0;
	for (long n : totals.events)
		events += n;
	std::printf("seed %llu: %ld rounds, %ld events in %.0f s\n",
	    static_cast<unsigned long long>(seed), totals.rounds, events,
	    seconds);
	for (int e = 0; e < event_count; e++)
		std::printf("  %-16s %ld\n", event_name(static_cast<Event>(e)),
		    totals.events[e]);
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
	std::printf("%ld passed, %ld failed, %ld skipped\n", totals.passed,
	    totals.failed, totals.skipped);
}

} // namespace

int
main(int argc, char **argv)
{
	std::optional<Options> o = parse_options(argc, argv);
	if (!o)
		return 2;
	std::printf("chaos seed %llu (replay: make chaos SEED=%llu)\n",
	    static_cast<unsigned long long>(o->seed),
	    static_cast<unsigned long long>(o->seed));
	std::fflush(stdout);

	signal(SIGPIPE, SIG_IGN);
	// Orphans come to us, not to init: background writers that outlive
	// their child, and a child that outlives a killed supervisor.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
		std::perror("PR_SET_CHILD_SUBREAPER");
		return 2;
	}
	chaos::Facilities fac;
	find_facilities(fac);
	TempDir root;
	chmod(root.path().c_str(), 0711);
	fit_facilities(fac, root);

	chaos::Totals totals;
	const chaos::Clock::time_point begin = chaos::Clock::now();
	run_rounds(*o, fac, root, totals, begin);
	print_totals(totals, o->seed, chaos::seconds_since(begin));
	return totals.failed == 0 ? 0 : 1;
}
