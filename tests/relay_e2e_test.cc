// The child's output as it arrives at the sinks, through the whole program:
// which streams go into the pipe, output written just before the child
// ends, and long runs of lines through each sink.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "syslog_capture.h"

using namespace kivren_test;

namespace {

struct MaskCase {
	int mask;
	bool to_file; // -o FILE; otherwise kivren's own standard output
	// How -m spells it, when not as `mask`: a number past 32 bits whose
	// low 32 bits are `mask`, on every host.
	const char *spelled = nullptr;
	const char *label = nullptr;
};

void
PrintTo(const MaskCase &c, std::ostream *os)
{
	*os << (c.to_file ? "file" : "stdout") << " mask " << c.mask;
}

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

// -m picks the streams that go into the pipe; the other one stays the
// supervisor's own.  The child ends at once and is still noticed, with its
// output relayed.
TEST_P(MaskTest, RoutesExactlyTheChosenStreams)
{
	const MaskCase &c = GetParam();
	TempDir dir;
	std::string file = dir.file("out");
	std::vector<std::string> args{"-m",
	    c.spelled != nullptr ? c.spelled : std::to_string(c.mask), "-P",
	    dir.file("sup.pid")};
	if (c.to_file)
		args.insert(args.end(), {"-o", file});
	args.insert(args.end(), {"sh", "-c", "echo OUT; echo ERR >&2"});
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");

	bool out_piped = c.mask & 1, err_piped = c.mask & 2;
	std::string relayed =
	    std::string(out_piped ? "OUT\n" : "") + (err_piped ? "ERR\n" : "");
	std::string want_file, want_stdout,
	    want_stderr = err_piped ? "" : "ERR\n";
	if (c.to_file) {
		want_file = relayed;
		want_stdout = out_piped ? "" : "OUT\n";
	} else {
		// OUT reaches standard output either way, and before ERR, which
		// is relayed only after the child wrote it.
		want_stdout = "OUT\n" + std::string(err_piped ? "ERR\n" : "");
	}
	if (c.to_file)
		EXPECT_EQ(read_file(file), want_file);
	else
		EXPECT_FALSE(file_exists(file));
	EXPECT_EQ(run.out(), want_stdout);
	EXPECT_EQ(run.err(), want_stderr);
}

std::vector<MaskCase>
mask_cases()
{
	std::vector<MaskCase> cases;
	for (bool to_file : {true, false})
		for (int mask = 0; mask <= 3; mask++)
			cases.push_back({mask, to_file});
	cases.push_back({0, true, "4294967296", "TwoToThe32"});
	cases.push_back({3, true, "4294967299", "TwoToThe32PlusThree"});
	cases.push_back({1, true, "-4294967295", "MinusTwoToThe32PlusOne"});
	cases.push_back(
	    {0, true, "-99999999999999999999", "Past64BitsNegative"});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskTest, ::testing::ValuesIn(mask_cases()),
    [](const auto &info) {
	    return std::string(info.param.to_file ? "file" : "stdout") + "_m" +
	        std::to_string(info.param.mask) +
	        (info.param.label != nullptr
	                ? std::string("_as_") + info.param.label
	                : "");
    });

enum class Sink { file, stdout_, syslog };

struct BulkCase {
	const char *name;
	Sink sink;
	long lines;
};

using kivren_test::PrintTo;

class BulkTest : public ::testing::TestWithParam<BulkCase> {};

// Numbered lines arrive complete and in order, also what the child wrote
// right before it ended.
TEST_P(BulkTest, EveryLineArrivesInOrder)
{
	const BulkCase &c = GetParam();
	std::unique_ptr<SyslogCapture> syslog;
	if (c.sink == Sink::syslog) {
		syslog = std::make_unique<SyslogCapture>();
		if (std::string why = capture_missing(*syslog); !why.empty())
			GTEST_SKIP() << why;
	}
	TempDir dir;
	std::string file = dir.file("out");
	std::vector<std::string> args{"-P", dir.file("sup.pid")};
	if (c.sink == Sink::file)
		args.insert(args.end(), {"-o", file});
	if (c.sink == Sink::syslog)
		args.insert(args.end(), {"-S", "-T", "bulk"});
	args.insert(args.end(),
	    {helper_path("numbers"), "-b", std::to_string(c.lines)});
	kivren_test::RunResult run = run_kivren(args);
	ASSERT_TRUE(started(run));
	pid_t sup = run.detached.pid();
	EXPECT_EQ(end_of(run.detached, 60), "exit 1");

	std::vector<std::string> lines;
	std::string text;
	switch (c.sink) {
	case Sink::file:
		text = read_file(file).value_or("");
		break;
	case Sink::stdout_:
		text = run.out();
		break;
	case Sink::syslog:
		for (const auto &m :
		    syslog->receive_n(static_cast<size_t>(c.lines), 60)) {
			EXPECT_EQ(m.tag, "bulk");
			EXPECT_EQ(m.pid, sup);
			text += m.msg; // each keeps its newline
		}
		break;
	}
	EXPECT_EQ(text.size(),
	    static_cast<size_t>(c.lines) * numbered_line_length);
	EXPECT_TRUE(text.empty() || text.back() == '\n');
	lines = split_lines(text);
	EXPECT_EQ(lines.size(), static_cast<size_t>(c.lines));
	EXPECT_EQ(numbered_fault(text, 1), "");
	EXPECT_EQ(run.err(), "");
	RecordProperty("lines_received", static_cast<int>(lines.size()));
}

INSTANTIATE_TEST_SUITE_P(Bulk, BulkTest,
    ::testing::Values(BulkCase{"file_100k_then_exit", Sink::file, 10240},
        BulkCase{"stdout_100k_then_exit", Sink::stdout_, 10240},
        BulkCase{"file_200000_lines", Sink::file, 200000},
        BulkCase{"stdout_200000_lines", Sink::stdout_, 200000},
        BulkCase{"syslog_200000_lines", Sink::syslog, 200000}),
    row_name);

} // namespace
