// Numbered lines; see numbered.h.

#include "numbered.h"

#include <cstdio>
#include <cstring>

namespace kivren_test {

namespace {

// The digits of line `n`: eight, wrapping after 99999999 as the helper does.
std::string
label(unsigned long n)
{
	char digits[16];
	// The remainder keeps the label at eight digits: 100000000 becomes "00000000".
	std::snprintf(digits, sizeof digits, "%08lu", n % 100000000);
	return digits;
}

} // namespace

std::string
numbered_lines(unsigned long first, unsigned long count)
{
	// The text starts as all newlines, so copying eight digits to the start of each nine-byte slot
	// leaves the ninth byte as the line end. Two lines from 9 put "00000009" at byte 0 and
	// "00000010" at byte 9.
	std::string text(count * numbered_line_length, '\n');
	for (unsigned long i = 0; i < count; i++)
		std::memcpy(&text[i * numbered_line_length],
		    label(first + i).data(), 8);
	return text;
}

unsigned long
numbered_line_number(std::string_view line)
{
	if (line.size() != numbered_line_length || line.back() != '\n')
		return 0;
	unsigned long n = 0;
	for (char c : line.substr(0, 8)) {
		if (c < '0' || c > '9')
			return 0;
		n = n * 10 + static_cast<unsigned long>(c - '0');
	}
	return n;
}

std::string
numbered_fault(std::string_view text, unsigned long first, unsigned long *next)
{
	unsigned long expect = first;
	size_t pos = 0;
	std::string fault;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		std::string_view line = text.substr(pos,
		    nl == std::string_view::npos ? nl : nl - pos);
		std::string digits = label(expect);
		// A tail without its newline is a fault even when its digits are the expected ones.
		if (nl == std::string_view::npos) {
			fault = "line " + std::to_string(expect) + " cut: \"" +
			    std::string(line) + "\"";
			break;
		}
		if (line != digits) {
			fault = "expected line " + digits + " at byte " +
			    std::to_string(pos) + ", found \"" +
			    std::string(line.substr(0, 40)) + "\"";
			break;
		}
		expect++;
		pos = nl + 1;
	}
	// Stored on a fault too, as the number expected there: "00000001\n00000003\n" checked from 1
	// stops at byte 9 with 2. Empty text gives back `first`.
	if (next != nullptr)
		*next = expect;
	return fault;
}

} // namespace kivren_test
