// The bash completion: option names, keyword arguments and the point where
// the command begins, checked against the program's own tables.  Each case
// runs with the plain fallback and, where installed, with bash-completion.

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"

namespace {

// Each test hands a list of words to the completion function in a fresh bash and compares what it
// offers with names computed from the option and keyword tables. complete() forks the shell and
// gathers its standard output through a pipe, one candidate per line; the fixture's offered()
// passes on the test parameter and checks the exit status. The expected side comes from the table
// readers, filtered by starting_with(). Both sides are sets, so order and duplicates do not count.
const char bash_completion_library[] =
    "/usr/share/bash-completion/bash_completion";

// The completion file is sourced, COMP_* set from the words given as
// positional parameters (the last is the word being completed), and the
// function called the way bash calls it.
const char completion_script[] =
    "[ -n \"$KIVREN_BC\" ] && source \"$KIVREN_BC\"\n"
    "source \"$KIVREN_COMPLETION\" || exit 2\n"
    "COMP_WORDS=(\"$@\")\n"
    "COMP_CWORD=$(( $# - 1 ))\n"
    "COMP_LINE=\"$*\"\n"
    "COMP_POINT=${#COMP_LINE}\n"
    "_kivren kivren \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    "printf '%s\\n' \"${COMPREPLY[@]}\"\n";

struct completion_result {
	std::set<std::string> words;
	// Stays -1 if the pipe or fork fails or bash dies from a signal, so offered() reports a
	// failure.
	int status = -1;
};

completion_result
complete(const std::vector<std::string> &words, bool with_library)
{
	std::string completion =
	    std::string(KIVREN_SOURCE_DIR) + "/contrib/kivren.bash-completion";
	// The second "bash" becomes $0, so "$@" holds just the words: kivren -l lo gives three of them
	// and COMP_CWORD 2.
	std::vector<std::string> args = {"bash", "--norc", "--noprofile", "-c",
	    completion_script, "bash"};
	args.insert(args.end(), words.begin(), words.end());

	int out[2];
	if (pipe(out) != 0)
		return {};
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null,
		    2); // bash-completion complains about compopt outside a real completion
		close(out[0]);
		close(out[1]);
		setenv("KIVREN_COMPLETION", completion.c_str(), 1);
		// Unset for the plain run, since a value inherited from the environment would load the
		// library there too.
		if (with_library)
			setenv("KIVREN_BC", bash_completion_library, 1);
		else
			unsetenv("KIVREN_BC");
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		execvp("bash", argv.data());
		// _exit skips the exit handlers and stdio buffers copied from the test process; 127 then
		// shows up as a bad status.
		_exit(127);
	}
	// While the parent held a write end, the read loop would never see end of file.
	close(out[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	// Drained before waitpid: bash could block on a full pipe while the parent waited for it to
	// exit.
	while ((n = read(out[0], buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(out[0]);
	completion_result result;
	int status = 0;
	if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	size_t start = 0;
	// With no candidates printf still prints a bare newline; skipping empty lines turns that into
	// an empty set.
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
	     start = nl + 1)
		if (nl > start)
			result.words.insert(text.substr(start, nl - start));
	return result;
}

std::set<std::string>
starting_with(const std::vector<std::string> &names, const std::string &prefix,
    const std::string &add_in_front = "")
{
	std::set<std::string> chosen;
	// The prefix is matched with the dashes in place, so "--sys" finds "syslog" once "--" is put
	// in front. An empty prefix takes every name.
	for (const std::string &name : names)
		if ((add_in_front + name).rfind(prefix, 0) == 0)
			chosen.insert(add_in_front + name);
	return chosen;
}

std::vector<std::string>
long_option_names()
{
	std::vector<std::string> names;
	for (const struct option *opt = long_options; opt->name != nullptr;
	     opt++)
		names.push_back(opt->name);
	return names;
}

std::vector<std::string>
keywords(const syslog_name *table)
{
	std::vector<std::string> names;
	for (; table->name != nullptr; table++)
		names.push_back(table->name);
	return names;
}

std::vector<std::string>
short_option_names()
{
	std::vector<std::string> names;
	// "+" and ":" are getopt marks, not option letters.
	for (const char *c = short_options; *c != '\0'; c++)
		if (*c != '+' && *c != ':')
			names.push_back(std::string(1, *c));
	return names;
}

class Completion : public testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		if (GetParam() && access(bash_completion_library, R_OK) != 0)
			GTEST_SKIP() << bash_completion_library
			             << " is absent (package bash-completion)";
	}

	std::set<std::string> offered(const std::vector<std::string> &words)
	{
		completion_result r = complete(words, GetParam());
		// ASSERT_EQ would not compile here, as it returns without a value.
		EXPECT_EQ(r.status, 0) << "bash failed for the words given";
		return r.words;
	}
};

TEST_P(Completion, OptionNames)
{
	std::vector<std::string> longs = long_option_names();
	EXPECT_EQ(offered({"kivren", "--sys"}),
	    starting_with(longs, "--sys", "--"));
	EXPECT_EQ(offered({"kivren", "--"}), starting_with(longs, "--", "--"));
	// A lone "-" must bring the short options alone, without the long names.
	EXPECT_EQ(offered({"kivren", "-"}),
	    starting_with(short_option_names(), "-", "-"));
}

TEST_P(Completion, KeywordArguments)
{
	std::vector<std::string> facilities = keywords(facilitynames);
	std::vector<std::string> priorities = keywords(prioritynames);
	// The row with "=" as its own word mirrors how bash splits --syslog-facility=lo. In "-rT" the
	// last letter takes the argument, so "tag" is not the command.
	struct {
		std::vector<std::string> words;
		const std::vector<std::string> &table;
		const char *prefix;
	} cases[] = {
	    {{"kivren", "-l", "lo"}, facilities, "lo"},
	    {{"kivren", "--syslog-facility", "=", "lo"}, facilities, "lo"},
	    {{"kivren", "-s", "w"}, priorities, "w"},
	    {{"kivren", "--syslog-priority", "e"}, priorities, "e"},
	    // Arguments of earlier options are not taken for the command.
	    {{"kivren", "-T", "tag", "-p", "pidfile", "-s", "w"}, priorities,
	        "w"},
	    {{"kivren", "-rT", "tag", "-l", ""}, facilities, ""},
	};
	for (const auto &c : cases) {
		std::set<std::string> expected =
		    starting_with(c.table, c.prefix);
		// An empty expectation would also match a completion that offers nothing.
		ASSERT_FALSE(expected.empty());
		EXPECT_EQ(offered(c.words), expected)
		    << "completing after " << c.words[c.words.size() - 2];
	}
}

// From the command on, the words are the command's: its options are not
// completed as kivren's, and the command word itself is a command name.
TEST_P(Completion, CommandWordsAreNotOptions)
{
	// Were -s still read as kivren's, "w" would bring up "warn" and "warning".
	std::set<std::string> after_command =
	    offered({"kivren", "-r", "true", "-s", "w"});
	for (const std::string &priority : keywords(prioritynames))
		EXPECT_EQ(after_command.count(priority), 0u)
		    << priority << " offered after the command";

	EXPECT_EQ(offered({"kivren", "-r", "--", "-s", "w"}).count("warn"), 0u);

	// -S takes no argument, so "bas" is the command word; bash itself must be on PATH for execvp
	// to have run it.
	std::set<std::string> commands = offered({"kivren", "-S", "bas"});
	EXPECT_EQ(commands.count("bash"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bash, Completion, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) {
	    return std::string(info.param ? "WithBashCompletion" : "Plain");
    });

} // namespace
