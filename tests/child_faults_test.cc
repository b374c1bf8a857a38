// Children that misbehave: one killed by a signal, one that leaves a
// background process holding the pipe, one that puts the pipe in packet
// mode, one that writes binary data with zero bytes and no newline at all.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace kivren_test;

namespace {

// ---- a child killed by a signal ------------------------------------------

struct KillCase {
	const char *name;
	bool restart;
};

using kivren_test::PrintTo;

class KilledChild : public ::testing::TestWithParam<KillCase> {};

// The cycle ends with what the child wrote relayed; without restart the
// supervisor then ends, with restart the command runs again.
TEST_P(KilledChild, OutputRelayedCycleEnds)
{
	const KillCase &c = GetParam();
	TempDir dir;
	const std::string out = dir.file("out");
	std::vector<std::string> args = {"-o", out, "-P", dir.file("sup.pid")};
	if (c.restart)
		args.push_back("-r");
	for (const char *a :
	    {"sh", "-c", "echo before; kill -KILL $$; echo after"})
		args.push_back(a);
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));

	size_t cycles = 1;
	if (c.restart) {
		cycles = 3;
		ASSERT_TRUE(wait_for_file(out, 10 + cycles,
		    [&](const std::string &t) {
			    return count_of(t, "before\n") >= cycles;
		    }))
		    << "the killed command was not started again: "
		    << run.err();
		EXPECT_TRUE(run.detached.running());
		run.detached.signal(SIGTERM);
	}
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	auto text = read_file(out).value_or("");
	const size_t seen = count_of(text, "before\n");
	if (c.restart) {
		EXPECT_GE(seen, cycles);
	} else {
		EXPECT_EQ(seen, 1u);
	}
	std::string expected;
	for (size_t i = 0; i < seen; i++)
		expected += "before\n";
	EXPECT_EQ(text, expected);
	EXPECT_EQ(run.err(), "");
	record_figure("cycles", static_cast<long long>(seen));
}

INSTANTIATE_TEST_SUITE_P(Restart, KilledChild,
    ::testing::Values(KillCase{"Off", false}, KillCase{"On", true}), row_name);

// ---- a background process holding the pipe --------------------------------

// Each child leaves a background process that keeps the pipe's write end
// for minutes.  Each cycle still ends once the child has: what the child
// wrote is relayed and the next child starts after the pause, while the
// earlier background processes live on.
TEST(PipeHolder, CyclesGoOnWhileEarlierHoldersLive)
{
	TempDir dir;
	const std::string out = dir.file("out"), holders = dir.file("holders");
	const std::string script =
	    "echo parent; (sleep 300; echo late) & echo $! >> " + holders +
	    "; echo bye";
	auto t0 = std::chrono::steady_clock::now();
	kivren_test::RunResult run = run_kivren(
	    {"-r", "-o", out, "-P", dir.file("sup.pid"), "sh", "-c", script});
	ASSERT_TRUE(started(run));

	constexpr size_t cycles = 3;
	// Far less than the holders' 300 s: a cycle that waited for them
	// would not get here.
	bool reached =
	    wait_for_file(out, 10 + cycles, [&](const std::string &t) {
		    return count_of(t, "parent\nbye\n") >= cycles;
	    }).has_value();
	double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
	        .count();

	std::vector<pid_t> holder_pids;
	std::istringstream in(read_file(holders).value_or(""));
	for (long p; in >> p;)
		holder_pids.push_back(static_cast<pid_t>(p));
	size_t holders_alive = 0;
	for (pid_t p : holder_pids)
		if (proc_state(p) != 0 && proc_state(p) != 'Z')
			holders_alive++;

	run.detached.signal(SIGTERM);
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	for (pid_t p : holder_pids)
		kill_tree(p); // orphaned to us, the subreaper

	ASSERT_TRUE(reached) << "cycles did not follow one another: "
	                     << read_file(out).value_or("");
	auto text = read_file(out).value_or("");
	const size_t seen = count_of(text, "parent\nbye\n");
	EXPECT_EQ(text.size(), seen * std::string("parent\nbye\n").size())
	    << text;
	EXPECT_GE(holder_pids.size(), cycles);
	EXPECT_GE(holders_alive, cycles)
	    << "the background processes should have lived on";
	EXPECT_EQ(run.err(), "");

	record_figure("cycles", static_cast<long long>(seen));
	record_figure("holders_alive", static_cast<long long>(holders_alive));
	record_figure("seconds_for_cycles", seconds);
}

// A background process that writes without a pause into the pipe it
// inherited: the drain takes what was waiting when the child ended and
// stops, so the cycle ends and the supervisor with it.
TEST(PipeHolder, AWriterThatOutlivesTheChildDoesNotHoldTheDrain)
{
	TempDir dir;
	const std::string out = dir.file("out");
	kivren_test::RunResult run =
	    run_kivren({"-o", out, "-P", dir.file("sup.pid"), "sh", "-c",
	        "echo first; yes spam & echo last"});
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 20), "exit 1") << run.err();
	const std::string text = read_file(out).value_or("");
	EXPECT_TRUE(text.starts_with("first\n")) << text.substr(0, 100);
	EXPECT_NE(text.find("last\n"), std::string::npos);
	EXPECT_EQ(run.err(), "");
}

// The child's last line has no newline and a background process holds the
// pipe: no end of file comes, and the drain passes the line on as it is.
TEST(PipeHolder, LastLineWithoutNewlineIsPassedOnWithoutEndOfFile)
{
	TempDir dir;
	const std::string out = dir.file("out"), holder = dir.file("holder");
	kivren_test::RunResult run =
	    run_kivren({"-o", out, "-P", dir.file("sup.pid"), "sh", "-c",
	        "(sleep 300) & echo $! > " + holder +
	            "; printf 'first\\nno newline'"});
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 20), "exit 1") << run.err();
	std::istringstream in(read_file(holder).value_or(""));
	for (long p; in >> p;)
		kill_tree(static_cast<pid_t>(p));
	EXPECT_EQ(read_file(out), "first\nno newline");
	EXPECT_EQ(run.err(), "");
}

// ---- a command that puts the pipe in packet mode ---------------------------

// With O_DIRECT on its end of the pipe, each of the command's writes is a
// packet that a read returns alone, whatever the read asks for.  The
// supervisor is stopped until the command has written its 16 lines (as
// many packets as the pipe holds) and ended: every line is then waiting
// when the drain begins, and every one must reach the file.
TEST(PacketModeCommand, DrainTakesEveryPacket)
{
	TempDir dir;
	std::string input;
	for (int i = 0; i < 16; i++)
		input += "line " + std::string(i < 10 ? "0" : "") +
		    std::to_string(i) + "\n";
	write_file(dir.file("input"), input);
	const std::string go = dir.file("go"), out = dir.file("out");
	const std::string script = "while [ ! -e " + go +
	    " ]; do sleep 0.01; done; exec " + helper_path("relay_writer") +
	    " -p " + dir.file("input") + " 8";
	kivren_test::RunResult run = run_kivren({"-P", dir.file("sup.pid"),
	    "-p", dir.file("child.pid"), "-o", out, "sh", "-c", script});
	ASSERT_TRUE(started(run));
	const pid_t sup = run.detached.pid();
	const pid_t child = wait_for_pid_file(dir.file("child.pid"), 10);
	ASSERT_GT(child, 0) << run.err();

	ASSERT_EQ(kill(sup, SIGSTOP), 0);
	write_file(go, "");
	// A stopped supervisor cannot reap it: the ended command stays a
	// zombie, its packets in the pipe.
	const bool ended =
	    wait_until([&] { return proc_state(child) == 'Z'; }, 10);
	ASSERT_EQ(kill(sup, SIGCONT), 0);
	ASSERT_TRUE(ended) << "the command did not end";

	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(read_file(out).value_or("<missing>"), input);
	EXPECT_EQ(run.err(), "");
}

// ---- binary output ---------------------------------------------------------

// 100 KiB of random bytes, zero bytes among them, no newline.  The third
// piece has no zero byte at all and the sixth starts with one.
std::string
binary_input()
{
	std::mt19937 gen(20240611);
	std::uniform_int_distribution<int> byte(0, 255);
	std::string s(100 * 1024, '\0');
	for (char &c : s) {
		c = static_cast<char>(byte(gen));
		if (c == '\n')
			c = 'N';
	}
	for (size_t i = 2 * piece_max; i < 3 * piece_max; i++)
		if (s[i] == '\0')
			s[i] = 'Z';
	s[5 * piece_max] = '\0';
	return s;
}

struct BinaryCase {
	const char *name;
	bool to_file; // else to the supervisor's standard output
	std::vector<std::string> write_sizes;
};

class BinaryOutput : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryOutput, EveryByteToTheFileCutAtZeroToStdout)
{
	const BinaryCase &c = GetParam();
	TempDir dir;
	const std::string input = binary_input();
	write_file(dir.file("input"), input);
	std::vector<std::string> args = {"-P", dir.file("sup.pid")};
	if (c.to_file) {
		args.push_back("-o");
		args.push_back(dir.file("out"));
	}
	args.push_back(helper_path("relay_writer"));
	args.push_back(dir.file("input"));
	args.insert(args.end(), c.write_sizes.begin(), c.write_sizes.end());
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1") << run.err();
	EXPECT_EQ(run.err(), "");

	const std::vector<std::string> pieces = reference_pieces(input);
	const std::string got =
	    c.to_file ? read_file(dir.file("out")).value_or("") : run.out();
	const std::string expected = concat(pieces, !c.to_file);
	EXPECT_EQ(got.size(), expected.size());
	EXPECT_TRUE(got == expected) << "first difference at byte "
	                             << std::mismatch(got.begin(), got.end(),
	                                    expected.begin(), expected.end())
	                                    .first -
	        got.begin();
	if (c.to_file) {
		EXPECT_EQ(run.out(), "");
	}

	record_figure("bytes_written_by_the_child",
	    static_cast<long long>(input.size()));
	record_figure("bytes_received", static_cast<long long>(got.size()));
	record_figure("pieces", static_cast<long long>(pieces.size()));
	record_figure("pieces_with_a_zero_byte",
	    static_cast<long long>(std::count_if(pieces.begin(), pieces.end(),
	        [](const std::string &p) {
		        return p.find('\0') != std::string::npos;
	        })));
}

INSTANTIATE_TEST_SUITE_P(Sinks, BinaryOutput,
    ::testing::Values(BinaryCase{"FileOneWrite", true, {}},
        BinaryCase{"FileOddWrites", true, {"1", "4094", "7", "5000"}},
        BinaryCase{"StdoutOneWrite", false, {}},
        BinaryCase{"StdoutOddWrites", false, {"1", "4094", "7", "5000"}}),
    row_name);

} // namespace
