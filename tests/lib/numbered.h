// Numbered lines as tests/helpers/numbers writes them, and the one check
// that a sink received them whole, in order, without gaps or repeats.
//
// A line is its number in eight digits ("00000001", counting from 1 by
// default), padded with '.' to the line length, and a newline.

#ifndef KIVREN_TEST_NUMBERED_H
#define KIVREN_TEST_NUMBERED_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kivren_test {

// Length of one line of tests/helpers/numbers with its default length:
// eight digits and a newline.
constexpr size_t numbered_line_length = 9;

// `count` lines in the numbers helper's format, the first numbered `first`.
std::string numbered_lines(unsigned long first, unsigned long count);

// The number of `line` when it is one whole numbered line of the default
// length ("00000042\n" is 42), else 0.
unsigned long numbered_line_number(std::string_view line);

// Checks that `text` is whole numbered lines `first`, `first` + 1, ... in
// order.  Returns a description of the first fault ("" if none) and stores
// the number the next line would have in `*next`.
std::string numbered_fault(std::string_view text, unsigned long first,
    unsigned long *next = nullptr);

} // namespace kivren_test

#endif
