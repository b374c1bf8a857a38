// strace for the fault tests; see strace.h.

#include "strace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "proc.h"
#include "timing.h"

namespace kivren_test {

namespace {

// Runs the program under strace, or hooks strace onto a process that is already running, using the
// path the shell finds for it. A traced run keeps the ordinary run path: strace becomes the
// program to start and the real program moves into its arguments. The attaching object forks
// strace itself, waits until the kernel names it as the tracer, and interrupts and reaps it on
// destruction.
std::string
strace_path()
{
	auto [out, status] = run_capturing("command -v strace");
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return status == 0 ? out : "";
}

} // namespace

bool
have_strace()
{
	return !strace_path().empty();
}

std::string
leak_check_off()
{
	const char *now = std::getenv("ASAN_OPTIONS");
	// Options already in the environment stay in front, since the last setting of a flag wins:
	// "a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0".
	return std::string("ASAN_OPTIONS=") +
	    (now != nullptr ? std::string(now) + ":" : "") + "detect_leaks=0";
}

RunResult
run_kivren_traced(const std::string &log,
    const std::vector<std::string> &strace_options,
    const std::vector<std::string> &args, RunOptions options)
{
	std::vector<std::string> all{"-D", "-f", "-qq", "-o", log};
	all.insert(all.end(), strace_options.begin(), strace_options.end());
	// The traced program must follow strace's own options, and is read here before options.program
	// is replaced by strace.
	all.push_back(
	    options.program.empty() ? kivren_path() : options.program);
	all.insert(all.end(), args.begin(), args.end());
	options.program = strace_path();
	options.set_env.push_back(leak_check_off());
	return run_kivren(all, options);
}

StraceAttach::StraceAttach(pid_t pid,
    const std::vector<std::string> &strace_options, const std::string &log)
{
	std::vector<std::string> args{"strace", "-qq", "-o", log, "-p",
	    std::to_string(pid)};
	args.insert(args.end(), strace_options.begin(), strace_options.end());
	std::string path = strace_path();
	if (path.empty())
		return;
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	strace_ = fork();
	if (strace_ == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	// A successful fork() does not mean that tracing has begun, so the constructor waits until
	// TracerPid shows the new pid.
	attached_ = strace_ > 0 &&
	    wait_until(
	        [&] {
		        return proc_status_field(pid, "TracerPid")
		                   .value_or("0") == std::to_string(strace_);
	        },
	        10);
}

StraceAttach::~StraceAttach()
{
	if (strace_ <= 0)
		return;
	// On SIGINT strace detaches and leaves the traced process running.
	kill(strace_, SIGINT);
	int st;
	if (!wait_until(
	        [&] { return waitpid(strace_, &st, WNOHANG) == strace_; }, 10))
		kill_and_reap(strace_);
}

} // namespace kivren_test
