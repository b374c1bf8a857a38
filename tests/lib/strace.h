// strace(1) tampering with kivren's system calls, to bring about what this
// machine does not show by itself: a write that a real root's privilege
// lets succeed, a system call that takes long, a stop at a chosen call, an
// answer of a kernel without some facility.
//
// LeakSanitizer cannot work under ptrace: every run here turns it off (the
// rest of ASan stays on).  When strace is not installed, have_strace() is
// false and callers GTEST_SKIP().

#ifndef KIVREN_TEST_STRACE_H
#define KIVREN_TEST_STRACE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace kivren_test {

bool have_strace();

// "ASAN_OPTIONS=..." with leak checking off, for RunOptions::set_env of a
// run that will be traced later (see StraceAttach).
std::string leak_check_off();

// Runs kivren with `args` under "strace -D -f -qq -o LOG" and
// `strace_options` ("-e", "inject=..."): kivren is still the process the
// test starts (strace runs beside it) and the result reads as run_kivren's.
// strace follows the detached process and its children, and ends with them.
RunResult run_kivren_traced(const std::string &log,
    const std::vector<std::string> &strace_options,
    const std::vector<std::string> &args, RunOptions options = {});

// strace attached to the running process `pid` alone (not its children),
// logging to `log`; detached again when the object goes.
class StraceAttach {
public:
	StraceAttach(pid_t pid, const std::vector<std::string> &strace_options,
	    const std::string &log);
	~StraceAttach();
	StraceAttach(const StraceAttach &) = delete;
	StraceAttach &operator=(const StraceAttach &) = delete;

	// strace runs and has attached (the process shows it as its tracer).
	bool attached() const { return attached_; }

private:
	pid_t strace_ = -1;
	bool attached_ = false;
};

} // namespace kivren_test

#endif
