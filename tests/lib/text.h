// Small text helpers every part of the test library shares: naming an
// error, splitting and counting.

#ifndef KIVREN_TEST_TEXT_H
#define KIVREN_TEST_TEXT_H

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace kivren_test {

// strerror(e), after "WHAT: " when `what` is given: "mkdir /x: No such file
// or directory".  The one way the tests name a failed call.
std::string errno_text(const std::string &what = "", int e = errno);

// Splits "a,b,c" (empty string -> empty list).
std::vector<std::string> split(const std::string &text, char sep);

// Lines of `text` split at newlines; a last piece without one is kept.
std::vector<std::string> split_lines(const std::string &text);

// Occurrences of `needle` in `text`.
size_t count_of(std::string_view text, std::string_view needle);

} // namespace kivren_test

#endif
