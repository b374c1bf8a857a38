// The reference cutting of output into pieces; see line_rules.h.

#include "line_rules.h"

namespace kivren_test {

// Turns a byte stream into pieces: feed() gathers bytes in cur_ and end() flushes what is left. An
// unfinished piece stays in cur_ between feeds, so end() belongs after the last one. The reference
// functions run one such cutter over a whole input.
void
LineCutter::feed(std::string_view bytes, std::vector<std::string> &out)
{
	for (char c : bytes) {
		cur_ += c;
		if (c == '\n' || cur_.size() == piece_max) {
			out.push_back(std::move(cur_));
			cur_.clear();
		}
	}
}

void
LineCutter::end(std::vector<std::string> &out)
{
	if (!cur_.empty()) {
		out.push_back(std::move(cur_));
		cur_.clear();
	}
}

std::vector<std::string>
reference_pieces(std::string_view input)
{
	std::vector<std::string> pieces;
	LineCutter cutter;
	cutter.feed(input, pieces);
	cutter.end(pieces);
	return pieces;
}

std::vector<size_t>
reference_ends(std::string_view input)
{
	std::vector<size_t> ends;
	// Running sum of piece lengths: "ab\nc" gives pieces of 3 and 1 bytes, so the ends are 3 and
	// 4.
	size_t end = 0;
	for (const std::string &p : reference_pieces(input)) {
		end += p.size();
		ends.push_back(end);
	}
	return ends;
}

std::vector<std::string>
reference_messages(std::string_view input)
{
	std::vector<std::string> messages;
	for (const std::string &p : reference_pieces(input))
		messages.push_back(cut_at_nul(p));
	return messages;
}

std::string
cut_at_nul(std::string_view piece)
{
	// Without a zero byte find() returns npos, and substr() then keeps the whole piece.
	return std::string(piece.substr(0, piece.find('\0')));
}

std::string
concat(const std::vector<std::string> &pieces, bool cut)
{
	std::string out;
	for (const std::string &p : pieces)
		out += cut ? cut_at_nul(p) : p;
	return out;
}

} // namespace kivren_test
