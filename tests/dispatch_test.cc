// The supervisor's moves, row by row: for each mode and each event its
// waits hand on, dispatch() moves `mode` where the row below says and does
// what goes with the move, shown on real processes, pipes and files.  The
// rows here are the tests' own statement of the moves; the program's table
// must hold exactly these, and every other (mode, event) must have none.
//
// Each case runs in a forked process of its own: an action may end it
// (kivren_terminate) or signal its child.  The child blocks the signals a
// stop may send, so /proc shows which were sent (ShdPnd) without waiting.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "compat/pidfile.h"
#include "dispatch.h"
#include "harness.h"
#include "sinks.h"

using namespace kivren_test;

namespace {

using kivren_test::PrintTo;

using mode = supervision_mode;
using event = supervision_event;

// What a move must be seen to do, besides setting `mode`.
enum class effect {
	nothing,        // the state is as it was, the child got no signal
	child_stopped,  // SIGTERM, then SIGCONT sent to the child; no restart
	restart_off,    // no restart; the supervisor goes on (the drain)
	ends,           // the supervisor ends, status 1, its pidfile removed
	child_released, // child_pid is -1, the child pidfile empty
	reopen_asked,   // the reopen waits for the write to be over
	relayed,        // the pipe's line reached the output file
	pause_over,     // restart still on: the next cycle may begin
	write_goes_on,  // the wait for room is over, the sink whole
	sink_given_up,  // the wait for room is over, the sink given up
};

struct MoveCase {
	const char *name;
	mode from;
	event ev;
	mode to;
	effect what;
	bool draining = false; // the pipe is still open: a write of the drain
};

const MoveCase moves[] = {
    {"SupervisingTerm", mode::supervising, event::sigterm, mode::stopping,
        effect::child_stopped},
    {"SupervisingHup", mode::supervising, event::sighup, mode::supervising,
        effect::reopen_asked},
    {"SupervisingChildEnded", mode::supervising, event::child_ended,
        mode::child_gone, effect::child_released},
    {"SupervisingOutput", mode::supervising, event::output, mode::supervising,
        effect::relayed},
    {"SupervisingForkFailed", mode::supervising, event::fork_failed,
        mode::child_gone, effect::nothing},
    {"SupervisingRoom", mode::supervising, event::room, mode::supervising,
        effect::write_goes_on},

    {"StoppingTerm", mode::stopping, event::sigterm, mode::stopping,
        effect::nothing},
    {"StoppingHup", mode::stopping, event::sighup, mode::stopping,
        effect::reopen_asked},
    {"StoppingChildEnded", mode::stopping, event::child_ended, mode::child_gone,
        effect::child_released},
    {"StoppingOutput", mode::stopping, event::output, mode::stopping,
        effect::relayed},
    {"StoppingRoom", mode::stopping, event::room, mode::stopping,
        effect::write_goes_on},
    {"StoppingSinkStalled", mode::stopping, event::sink_stalled, mode::stopping,
        effect::sink_given_up},

    {"DrainTerm", mode::child_gone, event::sigterm, mode::child_gone,
        effect::restart_off, true},
    {"PauseTerm", mode::child_gone, event::sigterm, mode::child_gone,
        effect::ends},
    {"GoneHup", mode::child_gone, event::sighup, mode::child_gone,
        effect::reopen_asked},
    {"PauseOver", mode::child_gone, event::pause_over, mode::supervising,
        effect::pause_over},
    {"DrainRoom", mode::child_gone, event::room, mode::child_gone,
        effect::write_goes_on, true},
    {"DrainSinkStalled", mode::child_gone, event::sink_stalled,
        mode::child_gone, effect::sink_given_up, true},
};

const mode run_modes[] = {mode::supervising, mode::stopping, mode::child_gone};
const event all_events[] = {event::sigterm, event::sighup, event::child_ended,
    event::output, event::fork_failed, event::pause_over, event::room,
    event::sink_stalled};

std::string
signals_sent(pid_t pid)
{
	auto pending = proc_sigset(pid, "ShdPnd");
	if (!pending)
		return "?";
	std::string s;
	for (int sig : {SIGTERM, SIGCONT, SIGHUP, SIGKILL})
		if (*pending & sigbit(sig))
			s += std::string(s.empty() ? "" : " ") + strsignal(sig);
	return s;
}

// The case's process: a state in `from` with a child (while one runs), the
// child's pipe holding a line, an output file and a child pidfile; then the
// move, and a report of what differs from what the case expects ("" when
// nothing).
std::string
run_move(const MoveCase &c, const TempDir &dir)
{
	// Once the child has ended there is none (child_pid is -1).
	pid_t child = -1;
	if (c.from != mode::child_gone) {
		sigset_t held;
		sigemptyset(&held);
		for (int sig : {SIGTERM, SIGCONT, SIGHUP})
			sigaddset(&held, sig);
		sigprocmask(SIG_BLOCK, &held, nullptr);
		const pid_t parent = getpid();
		child = fork();
		if (child == 0) {
			// It ends with the case, and holds nothing of the
			// test's (the report pipe, ctest's output).
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent)
				_exit(0);
			for (int fd = 0; fd < 1024; fd++)
				close(fd);
			for (;;)
				pause();
		}
		if (child < 0)
			return "fork: " + errno_text();
	}

	supervisor_state st;
	const std::string out = dir.file("out");
	const std::string pidfile = dir.file("child.pid");
	st.mode = c.from;
	st.restart_enabled = true;
	st.child_pid = child;
	st.output_file = out.c_str();
	st.reopen_on_sighup = true;
	st.output_fd = open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
	pid_t other;
	st.child_pidfile_handle = pidfile_open(pidfile.c_str(), 0600, &other);
	if (st.output_fd < 0 || st.child_pidfile_handle == nullptr ||
	    pidfile_write(st.child_pidfile_handle) != 0)
		return "set-up: " + errno_text();
	if (c.from != mode::child_gone || c.draining) {
		if (pipe(st.pipe_fd) != 0 ||
		    write(st.pipe_fd[1], "x\n", 2) != 2)
			return "pipe: " + errno_text();
		close(st.pipe_fd[1]);
		st.pipe_fd[1] = -1;
	}
	if (c.ev == event::room || c.ev == event::sink_stalled)
		st.waiting_sink = sink_is_file;

	dispatch(&st, c.ev);

	std::string report;
	auto expect = [&report](bool ok, const std::string &what) {
		if (!ok)
			report += what + "; ";
	};
	expect(st.mode == c.to,
	    "mode " + std::to_string(static_cast<int>(st.mode)));
	const bool stopped = c.what == effect::child_stopped;
	if (child > 0) {
		const std::string sent = signals_sent(child);
		expect(sent == (stopped ? "Terminated Continued" : ""),
		    "child got: " + sent);
	}
	const bool no_restart =
	    stopped || c.what == effect::restart_off || c.what == effect::ends;
	expect(st.restart_enabled == !no_restart, "restart_enabled");
	expect((st.child_pid == -1) ==
	        (c.what == effect::child_released || child == -1),
	    "child_pid " + std::to_string(st.child_pid));
	expect(st.reopen_pending == (c.what == effect::reopen_asked),
	    "reopen_pending");
	const auto written = read_file(out);
	expect(written == std::string(c.what == effect::relayed ? "x\n" : ""),
	    "output file: " + written.value_or("(none)"));
	const bool waited = c.ev == event::room || c.ev == event::sink_stalled;
	expect(!waited || st.waiting_sink == -1, "still waiting for room");
	expect(st.sinks[sink_is_file].given_up ==
	        (c.what == effect::sink_given_up),
	    "sink_given_up");
	const auto pid_text = read_file(pidfile);
	expect(pid_text.has_value(), "child pidfile gone");
	expect(pid_text.value_or("").empty() ==
	        (c.what == effect::child_released),
	    "child pidfile: \"" + pid_text.value_or("") + "\"");
	if (child > 0) {
		kill(child, SIGKILL);
		waitpid(child, nullptr, 0);
	}
	return report;
}

class DispatchMove : public testing::TestWithParam<MoveCase> {};

TEST_P(DispatchMove, MovesTheModeAndDoesWhatGoesWithIt)
{
	const MoveCase c = GetParam();
	TempDir dir;
	ChildReport child = in_child_status([&] { return run_move(c, dir); });

	if (c.what == effect::ends) {
		EXPECT_EQ(child.status.code(), 1)
		    << child.status.describe()
		    << "; after the move: " << child.report;
		EXPECT_NE(access(dir.file("child.pid").c_str(), F_OK), 0)
		    << "the child pidfile was not removed";
		return;
	}
	EXPECT_EQ(child.status.code(), 0) << child.status.describe();
	EXPECT_EQ(child.report, "");
}

INSTANTIATE_TEST_SUITE_P(Moves, DispatchMove, testing::ValuesIn(moves),
    kivren_test::row_name);

// The program's table holds the rows above and no others: every (mode,
// event) that has no case cannot happen in that mode.
TEST(DispatchTable, HoldsExactlyTheMovesAndNoOthers)
{
	std::set<std::tuple<int, int, int>> want;
	for (const MoveCase &c : moves)
		want.emplace(static_cast<int>(c.from), static_cast<int>(c.ev),
		    static_cast<int>(c.to));
	std::set<std::tuple<int, int, int>> have;
	for (const mode_move &m : mode_table::moves) {
		EXPECT_TRUE(
		    have.emplace(static_cast<int>(m.from),
		            static_cast<int>(m.event), static_cast<int>(m.to))
		        .second)
		    << "a second row for mode " << static_cast<int>(m.from)
		    << ", event " << static_cast<int>(m.event);
		EXPECT_EQ(find_move(m.from, m.event), &m);
	}
	EXPECT_EQ(have, want);

	for (mode m : run_modes)
		for (event e : all_events) {
			bool has_case = false;
			for (const MoveCase &c : moves)
				has_case =
				    has_case || (c.from == m && c.ev == e);
			EXPECT_EQ(find_move(m, e) != nullptr, has_case)
			    << "mode " << static_cast<int>(m) << ", event "
			    << static_cast<int>(e);
		}
	for (event e : all_events)
		EXPECT_EQ(find_move(mode::direct, e), nullptr)
		    << "a move out of direct, event " << static_cast<int>(e);
}

} // namespace
