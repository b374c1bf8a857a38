// Sets the title "demo[42]" and checks that its own argument and environment
// strings survived.  Prints "ok" (or what went wrong) on standard output,
// then stays until standard input reaches end of file, so that the caller can
// read /proc/PID/cmdline meanwhile.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "compat/setproctitle.h"

extern char **environ;

int
main(int argc, char **argv)
{
	std::vector<std::string> args(argv, argv + argc);
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	std::string short_name = program_invocation_short_name;

	setproctitle_init(argc, argv);
	errno = 1234;
	setproctitle("demo[%d]", 42);

	std::string bad;
	if (errno != 1234)
		bad += " errno";
	for (int i = 0; i < argc; i++)
		if (args[(size_t)i] != argv[i])
			bad += " argv[" + std::to_string(i) + "]";
	size_t n = 0;
	for (char **e = environ; *e != nullptr; e++, n++)
		if (n >= env.size() || env[n] != *e)
			bad += " environ[" + std::to_string(n) + "]";
	if (n != env.size())
		bad += " environ-count";
	for (const std::string &kv : env) {
		size_t eq = kv.find('=');
		const char *v = getenv(kv.substr(0, eq).c_str());
		if (eq != std::string::npos &&
		    (v == nullptr || kv.substr(eq + 1) != v))
			bad += " getenv(" + kv.substr(0, eq) + ")";
	}
	if (short_name != program_invocation_short_name)
		bad += " short-name";

	printf("%s\n", bad.empty() ? "ok" : ("bad:" + bad).c_str());
	fflush(stdout);

	char c;
	while (read(0, &c, 1) > 0)
		;
	return 0;
}
