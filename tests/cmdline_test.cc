// The command line: the program's option and keyword tables and usage text,
// held once to their fixed texts; then, seen from outside, what each bad
// value, a missing command and -h print and which status the invoker gets;
// that good values are taken; that the command's own options stay the
// command's.

#include "harness.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace kivren_test;

namespace {

// The usage text as the program holds it; the tests below compare what the
// binary prints with it, and Usage.IsTheFixedText compares it with the text.
const std::string usage_text =
    std::string(usage_synopsis, usage_synopsis_length) +
    std::string(usage_options, usage_options_length);

// ---- the tables themselves, against the fixed texts and rows -------------

TEST(Usage, IsTheFixedText)
{
	EXPECT_EQ(std::string(usage_synopsis, usage_synopsis_length),
	    "usage: kivren [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
	    "              [-u user] [-o output_file] [-t title]\n"
	    "              [-l syslog_facility] [-s syslog_priority]\n"
	    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
	    "command arguments ...\n");
	EXPECT_EQ(std::string(usage_options, usage_options_length),
	    "  --change-dir         -c         Change the current working directory to root\n"
	    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
	    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
	    "  --syslog             -S         Send output to syslog\n"
	    "  --output-file        -o <file>  Append output of the child process to file\n"
	    "  --output-mask        -m <mask>  What to send to syslog/file\n"
	    "                                  1=stdout, 2=stderr, 3=both\n"
	    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
	    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
	    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
	    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
	    "  --title              -t <title> Set the title of the supervisor process\n"
	    "  --user               -u <user>  Drop privileges, run as given user\n"
	    "  --syslog-priority    -s <prio>  Set syslog priority\n"
	    "  --syslog-facility    -l <flty>  Set syslog facility\n"
	    "  --syslog-tag         -T <tag>   Set syslog tag\n"
	    "  --help               -h         Show this help\n");
}

// The option summary names every long option with its letter and argument,
// in table order, and the getopt string holds the same letters: the tables
// are held to the fixed text above, not to a copy of their own.
TEST(Options, TablesAgreeWithTheOptionSummary)
{
	struct row {
		std::string name;
		char letter;
		bool takes_argument;
	};
	std::vector<row> summary;
	std::istringstream in(std::string(usage_options, usage_options_length));
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("  --", 0) != 0)
			continue; // a continued description
		std::istringstream words(line);
		std::string name, letter, next;
		words >> name >> letter >> next;
		ASSERT_EQ(letter.size(), 2u) << line;
		summary.push_back({name.substr(2), letter[1], next[0] == '<'});
	}

	std::vector<row> table;
	const struct option *o = long_options;
	for (; o->name != nullptr; o++) {
		EXPECT_EQ(o->flag, nullptr) << o->name;
		EXPECT_NE(o->has_arg, optional_argument) << o->name;
		table.push_back({o->name, static_cast<char>(o->val),
		    o->has_arg == required_argument});
	}
	EXPECT_EQ(o->has_arg, 0);
	EXPECT_EQ(o->val, 0);
	auto text = [](const std::vector<row> &rows) {
		std::string t;
		for (const row &r : rows)
			t += r.name + " -" + r.letter +
			    (r.takes_argument ? " arg\n" : "\n");
		return t;
	};
	EXPECT_EQ(text(table), text(summary));

	// "+" first: the command's own options are never parsed as kivren's.
	ASSERT_EQ(short_options[0], '+');
	std::vector<row> letters;
	for (const char *p = short_options + 1; *p != '\0'; p++) {
		bool takes_argument = p[1] == ':';
		std::string name;
		for (const row &r : summary)
			if (r.letter == *p)
				name = r.name;
		letters.push_back({name, *p, takes_argument});
		if (takes_argument)
			p++;
	}
	auto by_name = [](const row &a, const row &b) {
		return a.name < b.name;
	};
	std::sort(letters.begin(), letters.end(), by_name);
	std::sort(summary.begin(), summary.end(), by_name);
	EXPECT_EQ(text(letters), text(summary)) << short_options;
}

// The keyword tables row for row, end row included.
TEST(Keywords, TablesHoldTheFixedRows)
{
	using rows = std::vector<std::pair<std::string, int>>;
	auto read = [](const syslog_name *table) {
		rows r;
		for (; table->name != nullptr; table++)
			r.emplace_back(table->name, table->value);
		r.emplace_back("(end)", table->value);
		return r;
	};
	EXPECT_EQ(read(facilitynames),
	    (rows{{"auth", 32}, {"authpriv", 80}, {"console", 112},
	        {"cron", 72}, {"daemon", 24}, {"ftp", 88}, {"kern", 0},
	        {"lpr", 48}, {"mail", 16}, {"mark", 192}, {"news", 56},
	        {"ntp", 96}, {"security", 104}, {"syslog", 40}, {"user", 8},
	        {"uucp", 64}, {"local0", 128}, {"local1", 136}, {"local2", 144},
	        {"local3", 152}, {"local4", 160}, {"local5", 168},
	        {"local6", 176}, {"local7", 184}, {"(end)", -1}}));
	EXPECT_EQ(read(prioritynames),
	    (rows{{"alert", 1}, {"crit", 2}, {"debug", 7}, {"emerg", 0},
	        {"err", 3}, {"error", 3}, {"info", 6}, {"none", 16},
	        {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
	        {"(end)", -1}}));
}

// ---- bad values: fixed message, fixed status, nothing started -------------

struct Rejected {
	const char *name;
	std::vector<std::string> args; // the command "true" is appended
	int status;
	const char *message;
};

void
PrintTo(const Rejected &c, std::ostream *os)
{
	*os << c.name;
}

const Rejected rejected[] = {
    {"DelayZero", {"-R", "0"}, 6, "invalid restart delay"},
    {"DelayNegative", {"-R", "-5"}, 6, "invalid restart delay"},
    {"DelayNotANumber", {"-R", "abc"}, 6, "invalid restart delay"},
    {"DelayEmpty", {"-R", ""}, 6, "invalid restart delay"},
    {"DelayLong", {"--restart-delay=0"}, 6, "invalid restart delay"},
    {"MaskFour", {"-m", "4"}, 6, "unrecognized listening mask"},
    {"MaskNegative", {"-m", "-1"}, 6, "unrecognized listening mask"},
    {"MaskNotANumber", {"-m", "x"}, 6, "unrecognized listening mask"},
    // Read in base ten, "08" is 8; as C reads a leading 0 it would be 0.
    {"MaskLeadingZeroIsBaseTen", {"-m", "08"}, 6,
        "unrecognized listening mask"},
    {"MaskLong", {"--output-mask", "7"}, 6, "unrecognized listening mask"},
    // Numbers are read into 64 bits and cut to their low 32 on every host,
    // 32-bit ones too: 2^31 is negative, 2^32 is 0, and a number past 64
    // bits stops at the largest (low 32 bits: -1) or smallest (0).
    {"DelayTwoToThe31", {"-R", "2147483648"}, 6, "invalid restart delay"},
    {"DelayTwoToThe32", {"-R", "4294967296"}, 6, "invalid restart delay"},
    {"DelayPast64Bits", {"-R", "99999999999999999999"}, 6,
        "invalid restart delay"},
    {"DelayPast64BitsNegative", {"-R", "-99999999999999999999"}, 6,
        "invalid restart delay"},
    {"MaskTwoToThe32PlusFour", {"-m", "4294967300"}, 6,
        "unrecognized listening mask"},
    {"MaskTwoToThe31", {"-m", "2147483648"}, 6, "unrecognized listening mask"},
    {"MaskPast64Bits", {"-m", "99999999999999999999"}, 6,
        "unrecognized listening mask"},
    {"PriorityCapitals", {"-s", "NOTICE"}, 4, "unrecognized syslog priority"},
    {"PriorityUnknown", {"-s", "loud"}, 4, "unrecognized syslog priority"},
    {"PriorityLong", {"--syslog-priority", "Info"}, 4,
        "unrecognized syslog priority"},
    {"FacilityUnknown", {"-l", "bogus"}, 5, "unrecognized syslog facility"},
    {"FacilityCapitals", {"-l", "DAEMON"}, 5, "unrecognized syslog facility"},
    {"FacilityLong", {"--syslog-facility=local8"}, 5,
        "unrecognized syslog facility"},
    // The first bad value ends the parse; later ones are never looked at.
    {"FirstBadValueWins", {"-R", "0", "-s", "NOTICE"}, 6,
        "invalid restart delay"},
    {"FirstBadValueWinsOtherOrder", {"-s", "NOTICE", "-R", "0"}, 4,
        "unrecognized syslog priority"},
    {"BadValueAfterGoodOnes", {"-c", "-S", "-m", "2", "-l", "bogus"}, 5,
        "unrecognized syslog facility"},
};

class RejectedValue : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedValue, PrintsMessageAndExitsWithStatus)
{
	TempDir dir;
	const Rejected &c = GetParam();
	auto args = c.args;
	// A pidfile after the bad value must never be created: nothing is
	// opened once a value is rejected.
	args.insert(args.end(), {"-p", dir.file("child.pid"), "true"});
	RunResult run = run_kivren(args);
	ASSERT_TRUE(run.finished);
	EXPECT_EQ(run.status.code(), c.status) << run.status.describe();
	EXPECT_EQ(run.err(), std::string("kivren: ") + c.message + "\n");
	EXPECT_EQ(run.out(), "");
	EXPECT_FALSE(run.detached.valid()) << "a process was detached";
	EXPECT_FALSE(file_exists(dir.file("child.pid")));
}

INSTANTIATE_TEST_SUITE_P(Cmdline, RejectedValue, ::testing::ValuesIn(rejected),
    [](const auto &info) { return std::string(info.param.name); });

// The program names itself by the base name it was invoked under.
TEST(Diagnostics, UseInvokedBaseName)
{
	RunOptions opts;
	opts.argv0 = "/some/where/other-name";
	RunResult run = run_kivren({"-R", "0", "true"}, opts);
	ASSERT_TRUE(run.finished);
	EXPECT_EQ(run.status.code(), 6);
	EXPECT_EQ(run.err(), "other-name: invalid restart delay\n");
}

// ---- usage text -----------------------------------------------------------

struct UsageCase {
	const char *name;
	std::vector<std::string> args;
	int status;
	bool complaint; // the option parser's own line comes first
};

void
PrintTo(const UsageCase &c, std::ostream *os)
{
	*os << c.name;
}

const UsageCase usage_cases[] = {
    {"Help", {"-h"}, 0, false},
    {"HelpLong", {"--help"}, 0, false},
    {"HelpWithCommand", {"-h", "true"}, 0, false},
    {"HelpBeforeBadOption", {"-h", "-x"}, 0, false},
    {"HelpBeforeBadValue", {"-h", "-R", "0"}, 0, false},
    {"HelpAfterGoodOptions", {"-c", "-m", "1", "-h"}, 0, false},
    {"NoArguments", {}, 1, false},
    {"OptionsButNoCommand", {"-c", "-f"}, 1, false},
    {"OnlyDoubleDash", {"--"}, 1, false},
    {"UnknownOption", {"-x", "true"}, 1, true},
    {"UnknownLongOption", {"--bogus", "true"}, 1, true},
    {"AmbiguousLongOption", {"--sys", "true"}, 1, true},
    {"ArgumentToFlag", {"--restart=yes", "true"}, 1, true},
    {"MissingArgument", {"-p"}, 1, true},
    {"MissingArgumentLong", {"--output-file"}, 1, true},
};

class UsageText : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageText, IsPrintedWithStatus)
{
	const UsageCase &c = GetParam();
	RunResult run = run_kivren(c.args);
	ASSERT_TRUE(run.finished);
	EXPECT_EQ(run.status.code(), c.status) << run.status.describe();
	EXPECT_EQ(run.out(), "");
	EXPECT_FALSE(run.detached.valid()) << "a process was detached";
	std::string err = run.err();
	if (!c.complaint) {
		EXPECT_EQ(err, usage_text);
		return;
	}
	ASSERT_GT(err.size(), usage_text.size())
	    << "no complaint before the usage:\n"
	    << err;
	EXPECT_EQ(err.substr(err.size() - usage_text.size()), usage_text);
	std::string complaint = err.substr(0, err.size() - usage_text.size());
	EXPECT_EQ(complaint.back(), '\n');
	EXPECT_EQ(std::count(complaint.begin(), complaint.end(), '\n'), 1)
	    << complaint;
}

INSTANTIATE_TEST_SUITE_P(Cmdline, UsageText, ::testing::ValuesIn(usage_cases),
    [](const auto &info) { return std::string(info.param.name); });

// ---- good values: taken, the command runs ----------------------------------

struct Accepted {
	const char *name;
	std::vector<std::string> args; // "@" starts a path in the test's dir
	const char *creates; // a file in the dir that must exist at once
};

void
PrintTo(const Accepted &c, std::ostream *os)
{
	*os << c.name;
}

const Accepted accepted[] = {
    {"DelayHex", {"-R", "0x10"}, nullptr},
    {"DelayOctal", {"-R", "010"}, nullptr},
    {"DelayTrailingText", {"-R", "5s"}, nullptr},
    {"DelayLong", {"--restart-delay", "3"}, nullptr},
    {"Restart", {"-r"}, nullptr},
    {"RestartLong", {"--restart"}, nullptr},
    {"MaskZero", {"-m", "0"}, nullptr},
    {"MaskThree", {"-m", "3"}, nullptr},
    {"MaskHexReadInBaseTen", {"-m", "0x3"}, nullptr},
    {"MaskLong", {"--output-mask=1"}, nullptr},
    // The boundary rows of the 64-bit read, cut to 32 bits.
    {"DelayLargest", {"-R", "2147483647"}, nullptr},
    {"DelayTwoToThe32PlusOne", {"-R", "4294967297"}, nullptr},
    {"DelayBelowMinusTwoToThe31", {"-R", "-2147483649"}, nullptr},
    {"MaskTwoToThe32", {"-m", "4294967296"}, nullptr},
    {"MaskTwoToThe32PlusThree", {"-m", "4294967299"}, nullptr},
    {"MaskPast64BitsNegative", {"-m", "-99999999999999999999"}, nullptr},
    {"PriorityNone", {"-s", "none"}, nullptr},
    {"PriorityWarning", {"--syslog-priority", "warning"}, nullptr},
    {"FacilityMark", {"-l", "mark"}, nullptr},
    {"FacilityLocal7", {"--syslog-facility=local7"}, nullptr},
    {"Syslog", {"-S"}, nullptr},
    {"SyslogLong", {"--syslog"}, nullptr},
    {"Tag", {"-T", "tagged"}, nullptr},
    {"TagLong", {"--syslog-tag", "tagged"}, nullptr},
    {"Title", {"-t", "a title"}, nullptr},
    {"TitleLong", {"--title", "a title"}, nullptr},
    {"Sighup", {"-H"}, nullptr},
    {"SighupLong", {"--sighup"}, nullptr},
    {"ChangeDir", {"-c"}, nullptr},
    {"ChangeDirLong", {"--change-dir"}, nullptr},
    {"CloseFds", {"-f"}, nullptr},
    {"CloseFdsLong", {"--close-fds"}, nullptr},
    {"User", {"-u", "root"}, nullptr},
    {"UserLong", {"--user=root"}, nullptr},
    {"OutputFile", {"-o", "@out"}, "out"},
    {"OutputFileLong", {"--output-file", "@out"}, "out"},
    {"ChildPidfile", {"-p", "@child.pid"}, "child.pid"},
    {"ChildPidfileLong", {"--child-pidfile", "@child.pid"}, "child.pid"},
    {"SupervisorPidfile", {"-P", "@super.pid"}, "super.pid"},
    {"SupervisorPidfileLong", {"--supervisor-pidfile=@super.pid"}, "super.pid"},
    {"Combined", {"-cfHS", "-m2", "-R1"}, nullptr},
    {"DoubleDashEndsOptions", {"--"}, nullptr},
};

class AcceptedValue : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedValue, CommandRuns)
{
	if (std::string why = root_missing("switching to root");
	    !why.empty() && GetParam().args[0].find("-u") != std::string::npos)
		GTEST_SKIP() << why;
	TempDir dir;
	std::vector<std::string> args;
	for (auto a : GetParam().args) {
		auto at = a.find('@');
		if (at != std::string::npos)
			a = a.substr(0, at) + dir.path() + "/" +
			    a.substr(at + 1);
		args.push_back(a);
	}
	args.insert(args.end(),
	    {helper_path("probe"), dir.file("report"), "forever"});

	RunResult run = run_kivren(args);
	ASSERT_TRUE(run.finished);
	EXPECT_EQ(run.status.code(), 0) << run.err();
	EXPECT_EQ(run.err(), "");
	if (GetParam().creates != nullptr) {
		EXPECT_TRUE(file_exists(dir.file(GetParam().creates)));
	}
	ASSERT_TRUE(run.detached.valid());
	EXPECT_TRUE(wait_probe_report(dir.file("report")).has_value())
	    << "the command did not run; stderr: " << run.err();
}

INSTANTIATE_TEST_SUITE_P(Cmdline, AcceptedValue, ::testing::ValuesIn(accepted),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the command's own options --------------------------------------------

struct CommandArgs {
	const char *name;
	std::vector<std::string> before; // kivren's options
	std::vector<std::string> after;  // the command's arguments
};

void
PrintTo(const CommandArgs &c, std::ostream *os)
{
	*os << c.name;
}

const CommandArgs command_args[] = {
    {"Direct", {}, {"-x"}},
    {"Restart", {"-r"}, {"-x"}},
    {"OwnOptionsAfterCommand", {"-c"}, {"-f", "-R", "0", "--help"}},
    {"AfterDoubleDash", {"-c", "--"}, {"-h", "--", "x"}},
};

class CommandArguments : public ::testing::TestWithParam<CommandArgs> {};

TEST_P(CommandArguments, BelongToTheCommand)
{
	TempDir dir;
	const CommandArgs &c = GetParam();
	std::vector<std::string> args = c.before;
	args.push_back(helper_path("probe"));
	args.insert(args.end(), c.after.begin(), c.after.end());
	RunOptions opts;
	// The probe takes its report path from the environment, so every
	// argument after the command name is free.
	opts.set_env = {"KIVREN_PROBE_REPORT=" + dir.file("report"),
	    "KIVREN_PROBE_SLEEP=forever"};

	RunResult run = run_kivren(args, opts);
	ASSERT_TRUE(run.finished);
	ASSERT_EQ(run.status.code(), 0) << run.err();
	auto report = wait_probe_report(dir.file("report"));
	ASSERT_TRUE(report) << run.err();
	ASSERT_EQ((*report)["argc"], std::to_string(c.after.size() + 1));
	EXPECT_EQ((*report)["argv.0"], helper_path("probe"));
	for (size_t i = 0; i < c.after.size(); i++)
		EXPECT_EQ((*report)["argv." + std::to_string(i + 1)],
		    c.after[i]);
	// -f after the command was not taken as kivren's: stdout is kept.
	EXPECT_NE((*report)["fd.2"], "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(Cmdline, CommandArguments,
    ::testing::ValuesIn(command_args),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
