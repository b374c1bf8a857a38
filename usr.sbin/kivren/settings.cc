// The command line: options, keyword tables, usage text and the orderly end.

#include "settings.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "compat/pidfile.h"
#include "relay.h"
#include "sinks.h"
#include "syslog_send.h"

// Each value is a facility number already multiplied by 8, which leaves the low three bits free
// for a priority from 0 to 7: local0 is 16 * 8 = 128. The extern declaration in settings.h is what
// gives this constexpr array external linkage; without it the table would be local to this file.
constexpr syslog_name facilitynames[] = {
    {"auth", 32},
    {"authpriv", 80},
    {"console", 112},
    {"cron", 72},
    {"daemon", 24},
    {"ftp", 88},
    {"kern", 0},
    {"lpr", 48},
    {"mail", 16},
    {"mark", 192},
    {"news", 56},
    {"ntp", 96},
    {"security", 104},
    {"syslog", 40},
    {"user", 8},
    {"uucp", 64},
    {"local0", 128},
    {"local1", 136},
    {"local2", 144},
    {"local3", 152},
    {"local4", 160},
    {"local5", 168},
    {"local6", 176},
    {"local7", 184},
    {nullptr, -1},
};

// Several spellings share a value: err and error are 3, warn and warning 4, emerg and panic 0.
constexpr syslog_name prioritynames[] = {
    {"alert", 1},
    {"crit", 2},
    {"debug", 7},
    {"emerg", 0},
    {"err", 3},
    {"error", 3},
    {"info", 6},
    {"none", 16},
    {"notice", 5},
    {"panic", 0},
    {"warn", 4},
    {"warning", 4},
    {nullptr, -1},
};

// "+" stops at the first non-option: the command's own options stay its own.
constexpr char short_options[] = "+cfHSp:P:ru:o:s:l:t:m:R:T:h";

// The null flag field makes getopt_long return the letter in the last field, so a long option
// lands in the same switch case as its short form. A new option needs a row here, its letter in
// short_options, a case in parse_command_line and a line in the usage text.
constexpr struct option long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr char usage_synopsis[] =
    "usage: kivren [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n";

constexpr char usage_options[] =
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
    "  --help               -h         Show this help\n";

// sizeof sees the whole array, so it counts the terminating NUL that must not be written.
constexpr size_t usage_synopsis_length = sizeof(usage_synopsis) - 1;
constexpr size_t usage_options_length = sizeof(usage_options) - 1;

// The match is case-sensitive. Callers must test for -1 and not for zero, since kern and emerg are
// valid rows with the value 0.
int
syslog_name_to_value(const syslog_name *table, const char *word)
{
	for (; table->name != nullptr; table++)
		if (strcmp(table->name, word) == 0)
			return table->value;
	return -1;
}

void
print_usage(int status)
{
	fwrite(usage_synopsis, usage_synopsis_length, 1, stderr);
	fwrite(usage_options, usage_options_length, 1, stderr);
	exit(status);
}

// A number read into 64 bits, saturating there, then cut to its low 32 bits
// as a signed value; `converted` tells whether any character was taken.  The
// width is fixed, not `long`'s, so that every architecture reads a number the
// same way: -R 2147483648 is refused and -m 4294967296 is 0 on 32-bit hosts
// too.
static_assert(sizeof(long long) == sizeof(int64_t));

// Saturation still ends in a refusal for a huge positive number: 99999999999999999999 stops at the
// largest 64-bit value, whose low 32 bits are all ones, so the result is -1, which both -R and -m
// reject. An empty argument leaves `end` at `arg`, so `converted` is false.
static int32_t
parse_int32(const char *arg, int base, bool *converted)
{
	char *end = nullptr;
	int64_t value = strtoll(arg, &end, base);
	*converted = end != arg;
	// The unsigned steps keep exactly the low 32 bits: 2147483648 becomes 0x80000000 and comes
	// back as -2147483648.
	return static_cast<int32_t>(
	    static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// String options are kept as pointers into argv, not copied, so argv must outlive `state`. A
// repeated option overwrites the earlier value. Options that need a running supervisor also move
// `mode` to supervising; -c, -f, -H, -t, -u and -m leave it alone, so with only those the process
// becomes the command itself.
void
parse_command_line(supervisor_state *state, int argc, char **argv)
{
	assert(state != nullptr);
	bool converted;
	int ch;

	while ((ch = getopt_long(argc, argv, short_options, long_options,
	            nullptr)) != -1) {
		switch (ch) {
		case 'c':
			state->keep_cwd = 0;
			break;
		case 'f':
			state->keep_std_fds = 0;
			break;
		case 'H':
			state->reopen_on_sighup = true;
			break;
		// Giving a tag implies syslog output, hence the fall into the next case.
		case 'T':
			state->syslog_tag = optarg;
			[[fallthrough]];
		case 'S':
			state->syslog_enabled = true;
			state->mode = supervision_mode::supervising;
			break;
		case 'p':
			state->child_pidfile = optarg;
			state->mode = supervision_mode::supervising;
			break;
		case 'P':
			state->supervisor_pidfile = optarg;
			state->mode = supervision_mode::supervising;
			break;
		case 'o':
			state->output_file = optarg;
			// From here on the sink's warnings carry the path instead of the default name "output
			// file".
			state->sinks[sink_is_file].name = optarg;
			state->mode = supervision_mode::supervising;
			break;
		case 'r':
			state->restart_enabled = true;
			state->mode = supervision_mode::supervising;
			break;
		case 'R': {
			// Base 0 accepts C prefixes: 010 is 8 seconds and 0x10 is 16. The mask below is read
			// in base 10, where 010 is 10.
			int32_t delay = parse_int32(optarg, 0, &converted);
			if (!converted || delay <= 0)
				errx(6, "invalid restart delay");
			state->restart_delay_secs = delay;
			state->restart_enabled = true;
			state->mode = supervision_mode::supervising;
			break;
		}
		case 't':
			state->title = optarg;
			break;
		case 'u':
			state->user = optarg;
			break;
		case 's': {
			int value = syslog_name_to_value(prioritynames, optarg);
			if (value == -1)
				errx(4, "unrecognized syslog priority");
			state->syslog_priority = value;
			state->syslog_enabled = true;
			state->mode = supervision_mode::supervising;
			break;
		}
		case 'l': {
			int value = syslog_name_to_value(facilitynames, optarg);
			if (value == -1)
				errx(5, "unrecognized syslog facility");
			state->syslog_facility = value;
			state->syslog_enabled = true;
			state->mode = supervision_mode::supervising;
			break;
		}
		case 'm': {
			// The unsigned comparison checks both ends at once: -1 turns into 4294967295 and is
			// refused like 4, which leaves 0 to 3.
			int32_t mask = parse_int32(optarg, 10, &converted);
			// "listening mask" is kept on purpose: scripts match the text.
			if (!converted || static_cast<uint32_t>(mask) >= 4)
				errx(6, "unrecognized listening mask");
			state->output_mask = mask;
			break;
		}
		case 'h':
			print_usage(0);
		// getopt_long returns '?' for an unknown option or a missing argument, after printing its
		// own message.
		default:
			print_usage(1);
		}
	}

	if (optind == argc)
		print_usage(1);
	// The tail of argv keeps its terminating null pointer, so it can serve as an argument vector
	// as it stands.
	state->command_argv = argv + optind;
	// Done after the loop, so that -t wins wherever it appears; the check above guarantees that a
	// command name exists.
	if (state->title == nullptr)
		state->title = state->command_argv[0];
}

// A negative descriptor means that the resource is not held, so this can run from any stage of the
// set-up. The exit status is 1 even when the end was asked for.
void
kivren_terminate(supervisor_state *state)
{
	assert(state != nullptr);

	if (state->kqueue_fd >= 0)
		close(state->kqueue_fd);
	// Reports the count of missed lines for each outage still under way, which would otherwise go
	// unreported, and does so while the sinks are still open.
	sinks_outages_over(state);
	// Before the pidfiles go: a stop script that sees them gone may power
	// the machine off.
	if (state->output_fd >= 0) {
		flush_output_file(state);
		close(state->output_fd);
	}
	if (state->pipe_fd[0] >= 0)
		close(state->pipe_fd[0]);
	if (state->pipe_fd[1] >= 0)
		close(state->pipe_fd[1]);
	if (state->syslog_enabled)
		syslog_close(state);
	pidfile_remove(state->child_pidfile_handle);
	pidfile_remove(state->supervisor_pidfile_handle);
	exit(1);
}
