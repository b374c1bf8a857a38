// The built binary end to end: what a command prints reaches syslog (a
// socket of the test's own, and a real rsyslogd), the output file and the
// supervisor's standard output, cut into lines as the relay cuts them.

#include "harness.h"
#include "settings.h"
#include "syslog_capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

using namespace kivren_test;

namespace {

// The supervisor ends with status 1 once its only child has ended.
void
expect_supervisor_ends(RunResult &run)
{
	ASSERT_TRUE(started(run));
	EXPECT_EQ(end_of(run.detached, 20), "exit 1");
}

// ---- identity and priority -----------------------------------------------

struct IdentityCase {
	const char *name;
	std::vector<std::string> options;
	int pri;
	const char *tag;
};

const IdentityCase identity_cases[] = {
    {"Defaults", {"-S"}, LOG_DAEMON | LOG_NOTICE, "kivren"},
    {"Tag", {"-S", "-T", "mytag"}, LOG_DAEMON | LOG_NOTICE, "mytag"},
    {"FacilityAndPriority", {"-S", "-l", "local3", "-s", "err"},
        LOG_LOCAL3 | LOG_ERR, "kivren"},
    {"LongOptions",
        {"--syslog", "--syslog-tag", "long", "--syslog-facility", "user",
            "--syslog-priority", "debug"},
        LOG_USER | LOG_DEBUG, "long"},
};

using kivren_test::PrintTo;

class SyslogIdentity : public ::testing::TestWithParam<IdentityCase> {
protected:
	void SetUp() override
	{
		if (!capture.ok())
			GTEST_SKIP() << "no private syslog socket: "
			             << capture.skip_reason();
	}
	SyslogCapture capture;
	TempDir dir;
};

// Every line is one message from the supervisor's pid, with the chosen
// identity and priority and the line's text, newline included.
TEST_P(SyslogIdentity, LinesCarryTheSupervisorsIdentity)
{
	const IdentityCase &c = GetParam();
	std::string pidfile = dir.file("supervisor.pid");
	std::vector<std::string> args = {"-P", pidfile};
	args.insert(args.end(), c.options.begin(), c.options.end());
	// The supervisor writes its pidfile before it starts the child, and
	// removes it when it ends; the child reports what it holds.
	args.insert(args.end(),
	    {"/bin/sh", "-c",
	        "echo one; echo 'two  words'; echo three >&2; echo \"pid $(cat " +
	            pidfile + ")\""});

	kivren_test::RunResult run = run_kivren(args);
	auto msgs = capture.receive_n(4, 20);
	expect_supervisor_ends(run);

	ASSERT_EQ(msgs.size(), 4u);
	pid_t supervisor = run.detached.pid();
	std::vector<std::string> texts;
	for (const auto &m : msgs) {
		EXPECT_EQ(m.pri, c.pri) << m.raw;
		EXPECT_EQ(m.tag, c.tag) << m.raw;
		EXPECT_EQ(m.pid, supervisor) << m.raw;
		texts.push_back(m.msg);
	}
	EXPECT_EQ(texts,
	    (std::vector<std::string>{"one\n", "two  words\n", "three\n",
	        "pid " + std::to_string(supervisor) + "\n"}));
	EXPECT_EQ(run.out(), "")
	    << "syslog was chosen; nothing belongs on stdout";
	EXPECT_TRUE(capture.drain().empty());
}

INSTANTIATE_TEST_SUITE_P(Syslog, SyslogIdentity,
    ::testing::ValuesIn(identity_cases), row_name);

TEST(Rsyslog, LinesReachTheDaemonsFile)
{
	RsyslogDaemon rs;
	if (!rs.ok())
		GTEST_SKIP() << "no rsyslogd: " << rs.skip_reason();
	TempDir dir;
	std::string pidfile = dir.file("supervisor.pid");
	kivren_test::RunResult run =
	    run_kivren({"-P", pidfile, "-S", "-T", "rstest", "/bin/sh", "-c",
	        "echo hello; echo world; echo \"pid $(cat " + pidfile + ")\""});
	auto lines = rs.wait_for_tag("rstest", 3, 20);
	expect_supervisor_ends(run);

	ASSERT_EQ(lines.size(), 3u) << rs.daemon_log();
	pid_t supervisor = run.detached.pid();
	EXPECT_EQ(lines[0].msg, "hello");
	EXPECT_EQ(lines[1].msg, "world");
	EXPECT_EQ(lines[2].msg, "pid " + std::to_string(supervisor));
	for (const auto &l : lines) {
		EXPECT_EQ(l.pri, LOG_DAEMON | LOG_NOTICE) << l.raw;
		EXPECT_EQ(l.pid, supervisor) << l.raw;
	}
}

// ---- the line rules through every sink ------------------------------------

struct LineCase {
	const char *name;
	std::string input;
	std::vector<std::string> sizes; // the command's writes
};

std::string operator""_b(const char *s, size_t n)
{
	return std::string(s, n);
}

std::string
chars(size_t n, char c = 'x')
{
	return std::string(n, c);
}

const LineCase line_cases[] = {
    {"Line4094", chars(4094) + "\n", {}},
    {"Line4095", chars(4095) + "\n", {}},
    {"LongLineInSmallWrites", chars(9000) + "\n", {"1000"}},
    {"ZeroBytes", "ab\0cd\n\0gone\nnext\n"_b, {}},
    {"IncompleteLastLine", "one\ntwo", {}},
    {"LineAcrossWrites", "first\nsecond\n", {"3"}},
};

class LineRules : public ::testing::TestWithParam<LineCase> {
protected:
	// kivren with `options` runs the row's writes of its input.
	RunResult run_rows_writer(std::vector<std::string> options)
	{
		write_file(dir.file("input"), GetParam().input);
		options.insert(options.end(),
		    {helper_path("relay_writer"), dir.file("input")});
		options.insert(options.end(), GetParam().sizes.begin(),
		    GetParam().sizes.end());
		return run_kivren(options);
	}
	TempDir dir;
};

TEST_P(LineRules, OutputFileGetsEveryByte)
{
	RunResult run = run_rows_writer({"-o", dir.file("out.log")});
	expect_supervisor_ends(run);
	EXPECT_EQ(read_file(dir.file("out.log")), GetParam().input);
	EXPECT_EQ(run.out(), "");
}

// A supervisor pidfile makes kivren supervise without choosing a sink.
TEST_P(LineRules, StdoutGetsLinesCutAtZeroBytes)
{
	RunResult run = run_rows_writer({"-P", dir.file("supervisor.pid")});
	expect_supervisor_ends(run);
	EXPECT_EQ(run.out(), concat(reference_pieces(GetParam().input), true));
	EXPECT_EQ(run.err(), "");
}

TEST_P(LineRules, SyslogGetsOneMessagePerPiece)
{
	SyslogCapture capture;
	if (!capture.ok())
		GTEST_SKIP()
		    << "no private syslog socket: " << capture.skip_reason();
	RunResult run = run_rows_writer({"-S"});
	const std::vector<std::string> want =
	    reference_messages(GetParam().input);
	auto msgs = capture.receive_n(want.size(), 20);
	expect_supervisor_ends(run);
	std::vector<std::string> texts;
	for (const auto &m : msgs)
		texts.push_back(m.msg);
	EXPECT_EQ(texts, want);
	EXPECT_TRUE(capture.drain().empty());
}

// A syslog message with its time and pid put as words: "<PRI>" is followed
// by the 15 bytes of the time and a blank, "[PID]: " by the text.
std::string
without_time_and_pid(std::string raw, pid_t pid)
{
	size_t at = raw.find('>') + 1;
	EXPECT_TRUE(raw.size() > at + 16 && raw[at + 15] == ' ') << raw;
	if (raw.size() > at + 16)
		raw.replace(at, 15, "Mmm dd hh:mm:ss");
	std::string id = "[" + std::to_string(pid) + "]: ";
	size_t p = raw.find(id);
	EXPECT_NE(p, std::string::npos) << raw;
	if (p != std::string::npos)
		raw.replace(p, id.size(), "[PID]: ");
	return raw;
}

// The records a stream receiver at /dev/log got from one sender: the
// connection waiting on `listener` read to its end, cut at each zero byte.
std::vector<std::string>
stream_records(int listener, pid_t pid)
{
	std::vector<std::string> out;
	// A sender that never connects must fail the test, not hang it.
	struct pollfd pfd = {listener, POLLIN, 0};
	if (poll(&pfd, 1, static_cast<int>(10000 * timeout_scale())) != 1) {
		ADD_FAILURE() << "no sender connected to the stream receiver";
		return out;
	}
	int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	if (c < 0) {
		ADD_FAILURE() << errno_text("accept");
		return out;
	}
	std::string all;
	char buf[65536];
	ssize_t n;
	while ((n = read(c, buf, sizeof buf)) > 0)
		all.append(buf, static_cast<size_t>(n));
	close(c);
	EXPECT_TRUE(all.empty() || all.back() == '\0') << all;
	for (const std::string &r : split(all, '\0'))
		if (!r.empty())
			out.push_back(without_time_and_pid(r, pid));
	return out;
}

// The supervisor sends its messages itself; they are, byte for byte, what
// the C library's syslog(3) sends for the same piece, tag, facility and
// priority, but for the pid and the time they carry.
TEST_P(LineRules, SyslogBytesAreTheCLibrarys)
{
	SyslogCapture capture;
	if (!capture.ok())
		GTEST_SKIP()
		    << "no private syslog socket: " << capture.skip_reason();
	RunResult run = run_rows_writer(
	    {"-S", "-T", "same-tag", "-l", "local3", "-s", "err"});
	const std::vector<std::string> pieces =
	    reference_pieces(GetParam().input);
	auto ours = capture.receive_n(pieces.size(), 20);
	expect_supervisor_ends(run);
	ASSERT_EQ(ours.size(), pieces.size());

	openlog("same-tag", LOG_PID | LOG_NDELAY, LOG_LOCAL3);
	for (const std::string &p : pieces)
		syslog(LOG_ERR, "%.*s", static_cast<int>(p.size()), p.data());
	closelog();
	auto libc = capture.receive_n(pieces.size(), 20);
	ASSERT_EQ(libc.size(), pieces.size());

	for (size_t i = 0; i < pieces.size(); i++) {
		EXPECT_EQ(without_time_and_pid(ours[i].raw, run.detached.pid()),
		    without_time_and_pid(libc[i].raw, getpid()))
		    << "piece " << i;
		// The same kind of time: month name, day padded with a blank.
		EXPECT_EQ(ours[i].timestamp.substr(0, 3),
		    libc[i].timestamp.substr(0, 3));
		EXPECT_EQ(ours[i].timestamp[4] == ' ',
		    libc[i].timestamp[4] == ' ');
	}
}

// A receiver that takes only streams (EPROTOTYPE for a datagram) gets the
// same records as from the C library: each message ended by a zero byte.
TEST_P(LineRules, SyslogStreamRecordsAreTheCLibrarys)
{
	PrivateDev dev;
	if (!dev.ok())
		GTEST_SKIP() << "no private /dev: " << dev.skip_reason();
	int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sun),
	              sizeof sun),
	    0)
	    << errno_text("bind");
	ASSERT_EQ(listen(listener, 4), 0);
	const std::vector<std::string> pieces =
	    reference_pieces(GetParam().input);

	RunResult run = run_rows_writer({"-S", "-T", "stream-tag"});
	expect_supervisor_ends(run);
	auto ours = stream_records(listener, run.detached.pid());

	openlog("stream-tag", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	for (const std::string &p : pieces)
		syslog(LOG_NOTICE, "%.*s", static_cast<int>(p.size()),
		    p.data());
	closelog();
	auto libc = stream_records(listener, getpid());
	close(listener);
	EXPECT_EQ(ours.size(), pieces.size());
	EXPECT_EQ(ours, libc);
}

INSTANTIATE_TEST_SUITE_P(Relay, LineRules, ::testing::ValuesIn(line_cases),
    row_name);

// Every facility of the table with a priority that carries facility bits
// of its own ("none") and with one that does not: the C library adds the
// facility only to the second.
struct FacilityRow {
	const char *name;
	int value;
};

std::vector<FacilityRow>
facility_rows()
{
	std::vector<FacilityRow> rows;
	for (const syslog_name *f = facilitynames; f->name != nullptr; f++)
		rows.push_back({f->name, f->value});
	return rows;
}

class FacilityBytes : public ::testing::TestWithParam<FacilityRow> {};

TEST_P(FacilityBytes, SyslogBytesAreTheCLibrarys)
{
	SyslogCapture capture;
	if (!capture.ok())
		GTEST_SKIP()
		    << "no private syslog socket: " << capture.skip_reason();
	const FacilityRow &facility = GetParam();
	for (const char *priority : {"none", "err"}) {
		SCOPED_TRACE(priority);
		RunResult run = run_kivren({"-S", "-T", "same-tag", "-l",
		    facility.name, "-s", priority, "/bin/echo", "hi"});
		auto ours = capture.receive_n(1, 20);
		expect_supervisor_ends(run);
		ASSERT_EQ(ours.size(), 1u);

		openlog("same-tag", LOG_PID | LOG_NDELAY, facility.value);
		syslog(syslog_name_to_value(prioritynames, priority), "%.*s", 3,
		    "hi\n");
		closelog();
		auto libc = capture.receive_n(1, 20);
		ASSERT_EQ(libc.size(), 1u);
		EXPECT_EQ(without_time_and_pid(ours[0].raw, run.detached.pid()),
		    without_time_and_pid(libc[0].raw, getpid()));
	}
}

INSTANTIATE_TEST_SUITE_P(Syslog, FacilityBytes,
    ::testing::ValuesIn(facility_rows()), row_name);

// The next datagram on `fd` within `seconds` (scaled); "" if none came.
std::string
next_datagram(int fd, double seconds)
{
	char buf[8192];
	ssize_t n = -1;
	wait_until(
	    [&] {
		    n = recv(fd, buf, sizeof buf, 0);
		    return n > 0;
	    },
	    seconds);
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The receiver restarted between two lines (a new socket at /dev/log): the
// send on the old connection fails, and the line goes again over a new one
// instead of being dropped.
TEST(SyslogReconnect, LineAfterTheReceiverRestartsArrives)
{
	PrivateDev dev;
	if (!dev.ok())
		GTEST_SKIP() << "no private /dev: " << dev.skip_reason();
	TempDir dir;
	int first = bind_log_datagrams();
	ASSERT_GE(first, 0);
	RunResult run = run_kivren({"-S", "-T", "restart-tag", "/bin/sh", "-c",
	    "echo one; until [ -e \"$0\" ]; do sleep 0.01; done; echo two",
	    dir.file("go")});
	ASSERT_TRUE(started(run)) << run.err();
	const std::string one = next_datagram(first, 10);
	EXPECT_NE(one.find("]: one"), std::string::npos) << one;
	close(first);
	int second = bind_log_datagrams();
	ASSERT_GE(second, 0);
	write_file(dir.file("go"), "");
	const std::string two = next_datagram(second, 10);
	EXPECT_NE(two.find("]: two"), std::string::npos) << "got: " << two;
	EXPECT_EQ(end_of(run.detached, 10), "exit 1");
	close(second);
}

// A zone file (TZif, version 1) of one type, `utoff` seconds east of UTC.
std::string
zone_file(int32_t utoff)
{
	auto be32 = [](uint32_t v) {
		return std::string{static_cast<char>(v >> 24),
		    static_cast<char>(v >> 16), static_cast<char>(v >> 8),
		    static_cast<char>(v)};
	};
	std::string z = "TZif" + std::string(16, '\0');
	for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) // one type, "XYZ"
		z += be32(count);
	z += be32(static_cast<uint32_t>(utoff));
	z += std::string{'\0', '\0'} + std::string("XYZ", 4);
	return z;
}

// The day of the month is padded with a blank below 10, as the C library
// pads it.  A zone that puts the local date on the 5th shows it whatever
// the day the test runs on.
TEST(SyslogStamp, DayBelowTenIsPaddedAsTheCLibrarysIs)
{
	SyslogCapture capture;
	if (!capture.ok())
		GTEST_SKIP()
		    << "no private syslog socket: " << capture.skip_reason();
	TempDir dir;
	time_t now = time(nullptr);
	struct tm utc;
	ASSERT_NE(gmtime_r(&now, &utc), nullptr);
	write_file(dir.file("zone"), zone_file((5 - utc.tm_mday) * 86400));
	const std::string tz = "TZ=" + dir.file("zone");

	RunOptions opts;
	opts.set_env = {tz};
	RunResult run =
	    run_kivren({"-S", "-T", "stamp-tag", "/bin/echo", "x"}, opts);
	auto ours = capture.receive(10);
	expect_supervisor_ends(run);
	ASSERT_TRUE(ours);

	const char *saved = getenv("TZ");
	const std::string old = saved != nullptr ? saved : "";
	setenv("TZ", dir.file("zone").c_str(), 1);
	tzset();
	openlog("stamp-tag", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	syslog(LOG_NOTICE, "x\n");
	closelog();
	if (saved != nullptr)
		setenv("TZ", old.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
	auto libc = capture.receive(10);
	ASSERT_TRUE(libc);

	EXPECT_EQ(libc->timestamp.substr(3, 3), "  5") << "the zone took";
	EXPECT_EQ(ours->raw.substr(0, ours->raw.find('>') + 7),
	    libc->raw.substr(0, libc->raw.find('>') + 7));
	EXPECT_EQ(without_time_and_pid(ours->raw, run.detached.pid()),
	    without_time_and_pid(libc->raw, getpid()));
}

} // namespace
