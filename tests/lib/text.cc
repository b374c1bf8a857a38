// Small text helpers; see text.h.

#include "text.h"

#include <cstring>

namespace kivren_test {

// Builds error texts, splits strings and counts substrings for the tests; line splitting reuses
// the general split and drops the empty piece that a final newline leaves.
std::string
errno_text(const std::string &what, int e)
{
	std::string text = std::strerror(e);
	return what.empty() ? text : what + ": " + text;
}

std::vector<std::string>
split(const std::string &text, char sep)
{
	std::vector<std::string> parts;
	if (text.empty())
		return parts;
	size_t start = 0;
	for (;;) {
		size_t pos = text.find(sep, start);
		// At the last piece pos is npos, and npos - start still covers the remaining text; "a,,b"
		// gives "a", "" and "b".
		parts.push_back(text.substr(start, pos - start));
		if (pos == std::string::npos)
			break;
		start = pos + 1;
	}
	return parts;
}

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines = split(text, '\n');
	// A final newline ends the last line; it does not start another.
	if (!lines.empty() && lines.back().empty())
		lines.pop_back();
	return lines;
}

size_t
count_of(std::string_view text, std::string_view needle)
{
	size_t n = 0;
	// The search resumes after each match, so overlaps do not count: "aa" occurs once in "aaa".
	for (size_t at = text.find(needle); at != std::string_view::npos;
	     at = text.find(needle, at + needle.size()))
		n++;
	return n;
}

} // namespace kivren_test
