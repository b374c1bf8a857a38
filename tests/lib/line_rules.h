// The one model of how the relay cuts output into pieces, for every test that
// needs to know what a sink should receive.  Depends on nothing but the
// standard library, so the fuzz targets and the chaos driver can use it too.
//
// The rules: every newline ends a piece (the piece keeps it); so does the
// 4095th byte since the last piece ended; when the stream ends (end of file,
// or a drain that stops with the rest of the line not coming), what is left
// is a piece of its own.  Syslog and standard output get each piece cut at
// its first zero byte; the output file gets every byte.

#ifndef KIVREN_TEST_LINE_RULES_H
#define KIVREN_TEST_LINE_RULES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivren_test {

// The longest piece: the line buffer less its terminating zero byte.
constexpr size_t piece_max = 4095;

// Cuts a stream fed in any splits; the splits do not change the pieces.
class LineCutter {
public:
	// Appends to `out` every piece that `bytes` completes.
	void feed(std::string_view bytes, std::vector<std::string> &out);
	// The stream ended: appends the incomplete piece, if any, to `out`.
	void end(std::vector<std::string> &out);
	// Bytes held for a piece not yet complete.
	const std::string &pending() const { return cur_; }

private:
	std::string cur_;
};

// The pieces of a whole stream that ends after `input`.
std::vector<std::string> reference_pieces(std::string_view input);

// The same pieces as end offsets into `input`, ascending.
std::vector<size_t> reference_ends(std::string_view input);

// What syslog receives of a whole stream: one message a piece, each cut at
// its first zero byte.
std::vector<std::string> reference_messages(std::string_view input);

// What "%.*s" makes of a piece: the text up to its first zero byte.
std::string cut_at_nul(std::string_view piece);

// The pieces joined, each cut at its first zero byte when `cut` is set
// (what standard output receives) or whole (what the output file receives).
std::string concat(const std::vector<std::string> &pieces, bool cut);

} // namespace kivren_test

#endif
