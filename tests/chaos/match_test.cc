// The chaos run's matcher: it must find what a faulty relay would do.

#include <gtest/gtest.h>

#include "line_rules.h"
#include "match.h"
#include "script.h"

namespace {

using chaos::GenExpect;
using chaos::MatchRules;

std::vector<GenExpect>
one_child(const std::string &bytes)
{
	return {GenExpect{0, {kivren_test::reference_pieces(bytes)}}};
}

const std::string lines =
    "C0.0.a.00000000|aaaa\nC0.1.a.00000000|bbbb\nC0.2.a.00000000|cc";

TEST(ChaosMatch, TakesTheExactPieces)
{
	MatchRules r;
	r.final = true;
	EXPECT_EQ(chaos::match_bytes(lines, one_child(lines), r).fault, "");
	r.cut = true;
	std::vector<std::string> msgs = kivren_test::reference_pieces(lines);
	EXPECT_EQ(chaos::match_messages(msgs, one_child(lines), r).fault, "");
}

TEST(ChaosMatch, FindsALostADoubledAndASwappedLine)
{
	MatchRules r;
	r.final = true;
	std::vector<std::string> p = kivren_test::reference_pieces(lines);
	EXPECT_NE(chaos::match_bytes(p[0] + p[2], one_child(lines), r).fault,
	    "");
	EXPECT_NE(chaos::match_bytes(p[0] + p[0] + p[1] + p[2],
	              one_child(lines), r)
	              .fault,
	    "");
	EXPECT_NE(chaos::match_bytes(p[1] + p[0] + p[2], one_child(lines), r)
	              .fault,
	    "");
	EXPECT_NE(chaos::match_messages({p[0], p[2]}, one_child(lines), r)
	              .fault,
	    "");
}

TEST(ChaosMatch, APrefixIsEnoughOnlyBeforeTheEnd)
{
	MatchRules r;
	std::string half = lines.substr(0, 30);
	EXPECT_EQ(chaos::match_bytes(half, one_child(lines), r).fault, "");
	r.final = true;
	EXPECT_NE(chaos::match_bytes(half, one_child(lines), r).fault, "");
}

TEST(ChaosMatch, CountsWhatAFullDiskLost)
{
	MatchRules r;
	r.final = true;
	r.lossy = true;
	std::vector<std::string> p = kivren_test::reference_pieces(lines);
	chaos::SinkReport rep =
	    chaos::match_bytes(p[0] + p[2], one_child(lines), r);
	EXPECT_EQ(rep.fault, "");
	EXPECT_EQ(rep.missing, 1u);
	rep = chaos::match_bytes(p[0] + p[1].substr(0, 7) + p[2],
	    one_child(lines), r);
	EXPECT_EQ(rep.fault, "");
	EXPECT_EQ(rep.truncated, 1u);
	EXPECT_EQ(rep.missing, 0u);
}

// A full disk may leave a few headerless bytes at the end: accepted there
// as a fragment whose owner cannot be told, and nowhere without a full disk.
TEST(ChaosMatch, AcceptsAHeaderlessFragmentAtTheEndOfAFullDiskOnly)
{
	MatchRules r;
	r.final = true;
	const std::string tail = "8z4f3ydt66";
	EXPECT_NE(chaos::match_bytes(lines + tail, one_child(lines), r).fault,
	    "");
	r.lossy = true;
	chaos::SinkReport rep =
	    chaos::match_bytes(lines + tail, one_child(lines), r);
	EXPECT_EQ(rep.fault, "");
	EXPECT_EQ(rep.tail_fragment, tail.size());
	EXPECT_NE(chaos::match_bytes(lines + "C9.9.", one_child(lines), r)
	              .fault,
	    "");
	EXPECT_NE(chaos::match_bytes(lines + std::string(30, 'x'),
	              one_child(lines), r)
	              .fault,
	    "");
}

TEST(ChaosMatch, TakesWritersLinesBetweenLinesOnly)
{
	MatchRules r;
	r.final = true;
	r.bg_gen[77] = {0};
	std::string bg =
	    chaos::background_line(5, 77, 0) + chaos::background_line(5, 77, 1);
	std::vector<std::string> p = kivren_test::reference_pieces(lines);
	chaos::SinkReport rep =
	    chaos::match_bytes(p[0] + bg + p[1] + p[2], one_child(lines), r);
	EXPECT_EQ(rep.fault, "");
	EXPECT_EQ(rep.bg_whole, 2u);
	// Inside a line, out of order, from a writer no child started.
	EXPECT_NE(chaos::match_bytes(p[0] + p[1] + bg + p[2].substr(0, 3) + bg +
	                  p[2].substr(3),
	              one_child(lines), r)
	              .fault,
	    "");
	EXPECT_NE(chaos::match_bytes(p[0] + chaos::background_line(5, 77, 1) +
	                  chaos::background_line(5, 77, 0) + p[1] + p[2],
	              one_child(lines), r)
	              .fault,
	    "");
	r.bg_gen.clear();
	EXPECT_NE(chaos::match_bytes(p[0] + bg + p[1] + p[2], one_child(lines),
	              r)
	              .fault,
	    "");
}

TEST(ChaosMatch, ReplaysTheSameScriptFromTheSameSeed)
{
	auto a = chaos::child_script(42, 3, 3),
	     b = chaos::child_script(42, 3, 3);
	EXPECT_EQ(chaos::script_bytes(a, chaos::script_writes(a)),
	    chaos::script_bytes(b, chaos::script_writes(b)));
	auto c = chaos::child_script(43, 3, 3);
	EXPECT_NE(chaos::script_bytes(a, chaos::script_writes(a)),
	    chaos::script_bytes(c, chaos::script_writes(c)));
}

} // namespace
