// The command-line tables as written in usr.sbin/kivren/settings.cc, read
// from the source so that the manual page and the shell completion can be
// checked against what the program really accepts.

#ifndef KIVREN_TESTS_SETTINGS_SOURCE_H
#define KIVREN_TESTS_SETTINGS_SOURCE_H

#include <string>
#include <vector>

struct source_long_option {
	std::string name;
	bool takes_argument;
	char letter;
};

// Whole contents of a file below the source tree; fails the test if absent.
std::string read_source_file(const std::string &relative_path);

// Rows of `long_options`, in table order.
std::vector<source_long_option> source_long_options();

// The getopt string, e.g. "+cfH...".
std::string source_short_options();

// Names of the keyword table `table` ("facilitynames", "prioritynames").
std::vector<std::string> source_keywords(const std::string &table);

// The usage synopsis text, string literals joined.
std::string source_usage_synopsis();

#endif
