// The manual page: lint-clean, and in step with the options, keywords and
// usage synopsis that the program really has.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "settings.h"

using kivren_test::have_tool;
using kivren_test::read_file;
using kivren_test::run_capturing;

namespace {

const std::string page_path =
    std::string(KIVREN_SOURCE_DIR) + "/usr.sbin/kivren/kivren.8";

// The page's lines with "\-" read as "-", so that "Fl \-user" and
// "Fl -user" compare alike.
std::vector<std::string>
page_lines()
{
	std::optional<std::string> text = read_file(page_path);
	EXPECT_TRUE(text.has_value()) << "cannot read " << page_path;
	std::vector<std::string> lines;
	std::istringstream in(text.value_or(""));
	for (std::string line; std::getline(in, line);) {
		for (size_t at; (at = line.find("\\-")) != std::string::npos;)
			line.replace(at, 2, "-");
		lines.push_back(line);
	}
	return lines;
}

std::vector<std::string>
words_of(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

// True when `words` holds "Fl" directly followed by `flag`.
bool
has_flag(const std::vector<std::string> &words, const std::string &flag)
{
	for (size_t i = 0; i + 1 < words.size(); i++)
		if (words[i] == "Fl" && words[i + 1] == flag)
			return true;
	return false;
}

// The ".It" line of the option list that names short letter `letter`, and
// the lines of its body up to the next ".It" or the end of the list.
struct page_item {
	std::string head;
	std::vector<std::string> body;
	bool found = false;
};

page_item
item_for(char letter)
{
	std::vector<std::string> lines = page_lines();
	page_item item;
	for (size_t i = 0; i < lines.size(); i++) {
		std::vector<std::string> w = words_of(lines[i]);
		if (w.size() < 3 || w[0] != ".It" || w[1] != "Fl" ||
		    w[2] != std::string(1, letter))
			continue;
		item.head = lines[i];
		item.found = true;
		for (size_t j = i + 1; j < lines.size(); j++) {
			if (lines[j].rfind(".It", 0) == 0 ||
			    lines[j].rfind(".El", 0) == 0)
				break;
			item.body.push_back(lines[j]);
		}
		break;
	}
	return item;
}

// Words marked "Cm" in an item's body, punctuation dropped.
std::set<std::string>
command_words(const page_item &item)
{
	std::set<std::string> found;
	for (const std::string &line : item.body) {
		std::vector<std::string> w = words_of(line);
		if (w.empty() || w[0] != ".Cm")
			continue;
		for (size_t i = 1; i < w.size(); i++)
			if (w[i] != "," && w[i] != "." && w[i] != "and")
				found.insert(w[i]);
	}
	return found;
}

struct lint_tool {
	const char *name;
	const char *command; // %s is the page
};

void
PrintTo(const lint_tool &tool, std::ostream *os)
{
	*os << tool.name;
}

class ManpageLint : public testing::TestWithParam<lint_tool> {};

TEST_P(ManpageLint, ReportsNothing)
{
	const lint_tool &tool = GetParam();
	if (!have_tool(tool.name))
		GTEST_SKIP()
		    << tool.name
		    << " is not installed (apt-get install mandoc groff)";
	char command[1024];
	snprintf(command, sizeof command, tool.command, page_path.c_str());
	auto [output, status] = run_capturing(command);
	EXPECT_EQ(status, 0) << command;
	EXPECT_EQ(output, "") << command;
}

INSTANTIATE_TEST_SUITE_P(Tools, ManpageLint,
    testing::Values(lint_tool{"mandoc", "mandoc -Tlint -W warning '%s'"},
        lint_tool{"groff", "groff -ww -z -mandoc '%s'"}),
    [](const testing::TestParamInfo<lint_tool> &info) {
	    return std::string(info.param.name);
    });

TEST(Manpage, EveryLongOptionIsListedWithItsLetterAndArgument)
{
	for (const struct option *opt = long_options; opt->name != nullptr;
	     opt++) {
		char letter = static_cast<char>(opt->val);
		page_item item = item_for(letter);
		ASSERT_TRUE(item.found)
		    << "no .It Fl " << letter << " for --" << opt->name;
		std::vector<std::string> w = words_of(item.head);
		EXPECT_TRUE(has_flag(w, std::string("-") + opt->name))
		    << "item of -" << letter << " lacks --" << opt->name << ": "
		    << item.head;
		bool has_argument =
		    std::find(w.begin(), w.end(), "Ar") != w.end();
		EXPECT_EQ(has_argument, opt->has_arg == required_argument)
		    << item.head;
	}
}

TEST(Manpage, EveryShortOptionIsListedWithItsArgument)
{
	std::string letters = short_options;
	for (size_t i = 0; i < letters.size(); i++) {
		if (letters[i] == '+' || letters[i] == ':')
			continue;
		bool takes_argument =
		    i + 1 < letters.size() && letters[i + 1] == ':';
		page_item item = item_for(letters[i]);
		ASSERT_TRUE(item.found) << "no .It Fl " << letters[i];
		std::vector<std::string> w = words_of(item.head);
		EXPECT_EQ(w.size() > 3 && w[3] == "Ar", takes_argument)
		    << item.head;
	}
}

// The keywords named under -l and -s are exactly the program's tables.
TEST(Manpage, KeywordListsMatchTheTables)
{
	struct {
		char letter;
		const syslog_name *table;
	} lists[] = {{'l', facilitynames}, {'s', prioritynames}};
	for (const auto &list : lists) {
		std::set<std::string> expected;
		for (const syslog_name *row = list.table; row->name != nullptr;
		     row++)
			expected.insert(row->name);
		page_item item = item_for(list.letter);
		ASSERT_TRUE(item.found) << "-" << list.letter;
		std::set<std::string> listed = command_words(item);
		// The default is named with Cm as well; it is one of the table's.
		EXPECT_EQ(listed, expected)
		    << "keywords under -" << list.letter;
	}
}

// "[-p child_pidfile]" style pieces of the usage synopsis, and the operand.
std::vector<std::string>
usage_pieces()
{
	std::string text(usage_synopsis, usage_synopsis_length);
	std::string prefix = "usage: kivren";
	EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
	text = text.substr(std::min(text.size(), prefix.size()));
	std::vector<std::string> pieces;
	std::regex bracket("\\[([^\\]]*)\\]");
	std::smatch m;
	std::string rest = text;
	while (std::regex_search(rest, m, bracket)) {
		pieces.push_back(m[1]);
		rest = m.suffix();
	}
	std::vector<std::string> operand = words_of(rest);
	std::string joined;
	for (const std::string &w : operand)
		joined += (joined.empty() ? "" : " ") + w;
	pieces.push_back(joined);
	return pieces;
}

// The same pieces rebuilt from the page's SYNOPSIS macros.
std::vector<std::string>
page_synopsis_pieces()
{
	std::vector<std::string> pieces;
	bool inside = false;
	for (const std::string &line : page_lines()) {
		if (line.rfind(".Sh", 0) == 0) {
			if (inside)
				break;
			inside = line == ".Sh SYNOPSIS";
			continue;
		}
		if (!inside || line == ".Nm")
			continue;
		std::vector<std::string> w = words_of(line);
		if (w.empty())
			continue;
		std::string piece;
		for (size_t i = 1; i < w.size(); i++) {
			if (w[i] == "Fl" || w[i] == "Ar")
				continue;
			bool flag = i > 0 && w[i - 1] == "Fl";
			piece += (piece.empty() ? "" : " ") +
			    (flag ? "-" + w[i] : w[i]);
		}
		pieces.push_back(piece);
	}
	return pieces;
}

TEST(Manpage, SynopsisMatchesTheUsageText)
{
	std::vector<std::string> usage = usage_pieces();
	ASSERT_GT(usage.size(), 1u);
	EXPECT_EQ(page_synopsis_pieces(), usage);
}

} // namespace
