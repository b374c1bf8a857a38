// Command-line fuzz target: parse_command_line runs in-process on an
// arbitrary argument vector, and its outcome is compared with a reference
// reading of the same vector: getopt_long's rules and each option's effect
// on the record written here, fed by the program's tables of names.
//
// The outcome is either a filled record, an exit through the usage text
// (status 0 for -h, 1 otherwise), or errx with one of the fixed message and
// status pairs.  exit and errx are wrapped (-Wl,--wrap=exit,--wrap=errx):
// while a parse runs they record what happened and jump back here; at any
// other time they behave as usual.  Standard error is pointed at a memfd
// during the parse, so the usage text can be checked too.

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "settings.h"
#include "targets.h"

namespace {

enum class ending { record, exited, errx_called };

struct outcome {
	ending how = ending::record;
	int status = 0;
	std::string message;
};

bool armed;
jmp_buf back;
outcome got;

} // namespace

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real_errx(int status, const char *fmt, ...);

[[noreturn]] void
__wrap_exit(int status)
{
	if (!armed)
		__real_exit(status);
	armed = false;
	got.how = ending::exited;
	got.status = status;
	longjmp(back, 1);
}

[[noreturn]] void
__wrap_errx(int status, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (!armed)
		verrx(status, fmt, ap);
	armed = false;
	char buf[512];
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	got.how = ending::errx_called;
	got.status = status;
	got.message = buf;
	longjmp(back, 1);
}
}

namespace {

// ---- the reference reading ------------------------------------------------
//
// Which names and letters exist, and which take an argument, comes from the
// program's own tables (cmdline_test holds those to the fixed usage text and
// keyword rows); how getopt_long reads them and what each option does to
// the record is written here again from the rules.

// 1 if the short option `c` takes an argument, 0 if it takes none, -1 if
// short_options does not offer it.  The leading "+" and the ':' after a
// letter are the string's syntax, never options.
int
short_option(char c)
{
	const char *p = short_options;
	if (*p == '+')
		p++;
	for (; *p != '\0'; p++) {
		if (*p == ':')
			continue;
		if (*p == c)
			return p[1] == ':' ? 1 : 0;
	}
	return -1;
}

bool
takes_argument(const struct option &row)
{
	return row.has_arg == required_argument;
}

// Value of `word` among the rows of `table`, or -1.
int
lookup(const syslog_name *table, const char *word)
{
	for (; table->name != nullptr; table++)
		if (strcmp(table->name, word) == 0)
			return table->value;
	return -1;
}

bool
is_value_of(const syslog_name *table, int value)
{
	for (; table->name != nullptr; table++)
		if (table->value == value)
			return true;
	return false;
}

struct expectation {
	outcome end;
	bool option_error = false; // getopt itself complained before the usage
	supervisor_state state;
};

// Applies one option; false when it ends the parse (recorded in `e`).
bool
apply(expectation &e, char letter, char *arg)
{
	supervisor_state &s = e.state;
	auto fail = [&](int status, const char *message) {
		e.end = {ending::errx_called, status, message};
		return false;
	};
	auto supervise = [&] { s.mode = supervision_mode::supervising; };
	switch (letter) {
	case 'c':
		s.keep_cwd = 0;
		break;
	case 'f':
		s.keep_std_fds = 0;
		break;
	case 'H':
		s.reopen_on_sighup = true;
		break;
	case 'T':
		s.syslog_tag = arg;
		s.syslog_enabled = true;
		supervise();
		break;
	case 'S':
		s.syslog_enabled = true;
		supervise();
		break;
	case 'p':
		s.child_pidfile = arg;
		supervise();
		break;
	case 'P':
		s.supervisor_pidfile = arg;
		supervise();
		break;
	case 'o':
		s.output_file = arg;
		supervise();
		break;
	case 'r':
		s.restart_enabled = true;
		supervise();
		break;
	case 'R': {
		char *end;
		long long v = strtoll(arg, &end, 0);
		int32_t d = static_cast<int32_t>(static_cast<uint32_t>(v));
		if (end == arg || d <= 0)
			return fail(6, "invalid restart delay");
		s.restart_delay_secs = d;
		s.restart_enabled = true;
		supervise();
		break;
	}
	case 't':
		s.title = arg;
		break;
	case 'u':
		s.user = arg;
		break;
	case 's': {
		int v = lookup(prioritynames, arg);
		if (v == -1)
			return fail(4, "unrecognized syslog priority");
		s.syslog_priority = v;
		s.syslog_enabled = true;
		supervise();
		break;
	}
	case 'l': {
		int v = lookup(facilitynames, arg);
		if (v == -1)
			return fail(5, "unrecognized syslog facility");
		s.syslog_facility = v;
		s.syslog_enabled = true;
		supervise();
		break;
	}
	case 'm': {
		char *end;
		long long v = strtoll(arg, &end, 10);
		int32_t m = static_cast<int32_t>(static_cast<uint32_t>(v));
		if (end == arg || m < 0 || m > 3)
			return fail(6, "unrecognized listening mask");
		s.output_mask = m;
		break;
	}
	case 'h':
		e.end = {ending::exited, 0, ""};
		return false;
	default:
		// An option the program's tables gained and this reference did
		// not: say so, rather than let it pass for a parser mismatch.
		fprintf(stderr,
		    "cmdline reference: no case for option -%c (0x%02x) in "
		    "apply(); add what the program does with it\n",
		    letter, static_cast<unsigned char>(letter));
		abort();
	}
	return true;
}

void
usage_error(expectation &e)
{
	e.end = {ending::exited, 1, ""};
	e.option_error = true;
}

// What parse_command_line must do with argv, read the way getopt_long reads
// a "+" string of short options with a long table: options up to the
// first non-option or "--", short letters in clusters, an argument in the
// rest of the cluster or the next element, long names exact or as a prefix
// of exactly one name, "--name=value".  Filled in place: a record is never
// copied.
void
reference(expectation &e, int argc, char **argv)
{
	int i = 1;
	while (i < argc) {
		char *a = argv[i];
		if (a[0] != '-' || a[1] == '\0')
			break;
		if (strcmp(a, "--") == 0) {
			i++;
			break;
		}
		i++;
		if (a[1] == '-') {
			char *name = a + 2;
			char *eq = strchr(name, '=');
			size_t len = eq != nullptr
			    ? static_cast<size_t>(eq - name)
			    : strlen(name);
			const struct option *found = nullptr;
			int prefixes = 0;
			for (const struct option *r = long_options;
			     r->name != nullptr; r++) {
				if (strncmp(r->name, name, len) != 0)
					continue;
				if (strlen(r->name) == len) {
					found = r;
					prefixes = 1;
					break;
				}
				prefixes++;
				found = r;
			}
			if (found == nullptr || prefixes > 1)
				return usage_error(e);
			char *arg = nullptr;
			if (eq != nullptr) {
				if (!takes_argument(*found))
					return usage_error(e);
				arg = eq + 1;
			} else if (takes_argument(*found)) {
				if (i == argc)
					return usage_error(e);
				arg = argv[i++];
			}
			if (!apply(e, static_cast<char>(found->val), arg))
				return;
			continue;
		}
		for (char *p = a + 1; *p != '\0';) {
			char c = *p++;
			int wants = short_option(c);
			if (wants == 1) {
				char *arg;
				if (*p != '\0')
					arg = p;
				else if (i < argc)
					arg = argv[i++];
				else
					return usage_error(e);
				if (!apply(e, c, arg))
					return;
				break;
			}
			if (wants == -1)
				return usage_error(e);
			if (!apply(e, c, nullptr))
				return;
		}
	}
	if (i == argc) {
		e.end = {ending::exited, 1, ""};
		return;
	}
	e.state.command_argv = argv + i;
	if (e.state.title == nullptr)
		e.state.title = argv[i];
}

// ---- running the program's parser ------------------------------------------

int capture_fd = -1;
int real_stderr = -1;
std::string usage_text;

std::string
captured()
{
	std::string text;
	char buf[4096];
	ssize_t n;
	off_t at = 0;
	while ((n = pread(capture_fd, buf, sizeof buf, at)) > 0) {
		text.append(buf, static_cast<size_t>(n));
		at += n;
	}
	return text;
}

outcome
run_parser(supervisor_state *state, int argc, char **argv,
    std::string *err_text)
{
	fflush(stderr);
	if (ftruncate(capture_fd, 0) != 0 ||
	    lseek(capture_fd, 0, SEEK_SET) != 0 ||
	    dup2(capture_fd, STDERR_FILENO) < 0)
		abort();
	got = outcome{};
	optind = 0; // full reinitialisation of getopt's own state
	if (setjmp(back) == 0) {
		armed = true;
		parse_command_line(state, argc, argv);
		armed = false;
	}
	fflush(stderr);
	dup2(real_stderr, STDERR_FILENO);
	*err_text = captured();
	return got;
}

void
setup()
{
	if (capture_fd >= 0)
		return;
	capture_fd = memfd_create("kivren-fuzz-stderr", MFD_CLOEXEC);
	real_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
	if (capture_fd < 0 || real_stderr < 0)
		abort();
	// The usage text as -h prints it is the program's two texts, and every
	// usage exit must end with it.
	char a0[] = "kivren", a1[] = "-h";
	char *argv[] = {a0, a1, nullptr};
	supervisor_state state;
	outcome o = run_parser(&state, 2, argv, &usage_text);
	if (o.how != ending::exited || o.status != 0 ||
	    usage_text !=
	        std::string(usage_synopsis, usage_synopsis_length) +
	            std::string(usage_options, usage_options_length))
		abort();
}

[[noreturn]] void
finding(const std::vector<std::string> &args, const char *what)
{
	dprintf(real_stderr, "cmdline fuzz finding: %s\n  argv:", what);
	for (const std::string &a : args)
		dprintf(real_stderr, " [%s]", a.c_str());
	dprintf(real_stderr, "\n");
	abort();
}

bool
same_record(const supervisor_state &a, const supervisor_state &b)
{
	return a.pipe_fd[0] == b.pipe_fd[0] && a.pipe_fd[1] == b.pipe_fd[1] &&
	    a.command_argv == b.command_argv &&
	    a.child_pidfile == b.child_pidfile &&
	    a.supervisor_pidfile == b.supervisor_pidfile &&
	    a.output_file == b.output_file && a.syslog_tag == b.syslog_tag &&
	    a.title == b.title && a.user == b.user &&
	    a.supervisor_pidfile_handle == b.supervisor_pidfile_handle &&
	    a.child_pidfile_handle == b.child_pidfile_handle &&
	    a.mode == b.mode && a.child_pid == b.child_pid &&
	    a.keep_cwd == b.keep_cwd && a.kqueue_fd == b.kqueue_fd &&
	    a.restart_delay_secs == b.restart_delay_secs &&
	    a.output_mask == b.output_mask &&
	    a.syslog_priority == b.syslog_priority &&
	    a.syslog_facility == b.syslog_facility &&
	    a.keep_std_fds == b.keep_std_fds && a.output_fd == b.output_fd &&
	    a.restart_enabled == b.restart_enabled &&
	    a.syslog_enabled == b.syslog_enabled &&
	    a.reopen_on_sighup == b.reopen_on_sighup;
}

// The rules every accepted command line satisfies, checked on the record
// alone.  Which supervising options were given is read again from the
// strings before the command; on this path every option there is valid.
void
check_record(const supervisor_state &s, int argc, char **argv,
    const std::vector<std::string> &args)
{
	static constexpr char supervising_letters[] = "pPoSTslrR";
	if (s.command_argv == nullptr || s.command_argv <= argv ||
	    s.command_argv >= argv + argc)
		finding(args, "command does not point into argv");
	bool any = false;
	for (char **a = argv + 1; a < s.command_argv; a++) {
		const char *x = *a;
		if (strcmp(x, "--") == 0)
			continue;
		if (x[1] == '-') {
			size_t len = strcspn(x + 2, "=");
			const struct option *row = nullptr;
			for (const struct option *r = long_options;
			     r->name != nullptr; r++)
				if (strncmp(r->name, x + 2, len) == 0 &&
				    (row == nullptr || strlen(r->name) == len))
					row = r;
			if (row == nullptr)
				finding(args,
				    "an accepted long option matches no name");
			any = any ||
			    strchr(supervising_letters, row->val) != nullptr;
			if (takes_argument(*row) && x[2 + len] != '=')
				a++;
			continue;
		}
		for (const char *p = x + 1; *p != '\0'; p++) {
			any = any || strchr(supervising_letters, *p) != nullptr;
			if (short_option(*p) == 1) {
				if (p[1] == '\0')
					a++;
				break;
			}
		}
	}
	if (s.mode !=
	    (any ? supervision_mode::supervising : supervision_mode::direct))
		finding(args,
		    "mode does not follow the supervising options given");
	if (s.restart_delay_secs < 1)
		finding(args, "restart delay below 1");
	if (s.output_mask < 0 || s.output_mask > 3)
		finding(args, "output mask out of range");
	if (!is_value_of(prioritynames, s.syslog_priority))
		finding(args, "priority not in the table");
	if (!is_value_of(facilitynames, s.syslog_facility))
		finding(args, "facility not in the table");
	if (s.title == nullptr)
		finding(args, "no title");
}

} // namespace

int
kivren_fuzz_cmdline(const uint8_t *data, size_t size)
{
	setup();

	// Arguments are the zero-separated pieces; a final zero ends the last.
	std::vector<std::string> args{"kivren"};
	size_t start = 0;
	for (size_t i = 0; i <= size && args.size() < 200; i++) {
		if (i == size || data[i] == 0) {
			if (i < size || i > start)
				args.emplace_back(reinterpret_cast<
				                      const char *>(data) +
				        start,
				    i - start);
			start = i + 1;
		}
	}
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	int argc = static_cast<int>(args.size());

	expectation want;
	reference(want, argc, argv.data());
	supervisor_state state;
	std::string err_text;
	outcome o = run_parser(&state, argc, argv.data(), &err_text);

	if (o.how != want.end.how || o.status != want.end.status ||
	    o.message != want.end.message) {
		dprintf(real_stderr,
		    "got %d/%d/\"%s\", expected %d/%d/\"%s\"\n",
		    static_cast<int>(o.how), o.status, o.message.c_str(),
		    static_cast<int>(want.end.how), want.end.status,
		    want.end.message.c_str());
		finding(args, "outcome differs from the reference reading");
	}
	switch (o.how) {
	case ending::record:
		check_record(state, argc, argv.data(), args);
		if (!same_record(state, want.state))
			finding(args,
			    "record differs from the reference reading");
		if (!err_text.empty())
			finding(args,
			    "an accepted command line printed something");
		break;
	case ending::exited:
		if (o.status == 0 || !want.option_error) {
			if (err_text != usage_text)
				finding(args,
				    "usage exit without exactly the usage text");
		} else if (err_text.size() <= usage_text.size() ||
		    err_text.compare(err_text.size() - usage_text.size(),
		        usage_text.size(), usage_text) != 0) {
			finding(args,
			    "option error without a message and the usage text");
		}
		break;
	case ending::errx_called:
		if (!err_text.empty())
			finding(args,
			    "a value error printed more than its message");
		break;
	}
	return 0;
}
