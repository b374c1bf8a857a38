// The chaos run's matcher: it must find what a faulty relay would do.

#include <gtest/gtest.h>

#include "line_rules.h"
#include "match.h"
#include "script.h"
#include "tables.h"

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

// A child killed around its last write: the journal named the write, the
// pipe may or may not have got it.  On a full disk the file matches either
// end, so the reading with every named write made counts a write never made
// as a loss; the one with the fewest writes made counts only what the file
// lacks of what surely reached the pipe.
struct LastWriteCase {
	const char *name;
	std::vector<std::string> writes; // the last one named, maybe not made
	bool made;                       // the relay got the last write
	bool kept;                       // and the file kept it
	size_t lost_most;                // missing or cut, read with it made
	size_t lost_fewest;              // read with it not made
};
using kivren_test::PrintTo;

const std::string long_start = "C0.2.4702.00000000|" + std::string(1530, 'q');
const LastWriteCase last_write_cases[] = {
    // The round that broke: the first 1549 bytes of a long line, then a
    // 3798-byte chunk that would have filled its 4095-byte piece.
    {"ChunkPastThePieceCutNeverMade",
        {"C0.0.a.00000000|aaaa\n", long_start, std::string(3798, 'r')}, false,
        false, 2, 0},
    {"ChunkNeverMade", {"C0.0.a.00000000|aaaa\n", "C0.1.a.00000000|", "bbbb\n"},
        false, false, 1, 0},
    // Made and lost: it warned, and the file cannot tell it from the end
    // above; the reading with it made is the one that counts it.
    {"LineMadeAndLost", {"C0.0.a.00000000|aaaa\n", "C0.1.a.00000000|bbbb\n"},
        true, false, 1, 0},
    // Made and kept: nothing lost either way, and the file's bytes are
    // not taken for anything else.
    {"LineMadeAndKept", {"C0.0.a.00000000|aaaa\n", "C0.1.a.00000000|bbbb\n"},
        true, true, 0, 0},
};

class LastWrite : public ::testing::TestWithParam<LastWriteCase> {};

TEST_P(LastWrite, CountsAWriteNeverMadeOnlyWhenReadAsMade)
{
	const LastWriteCase &c = GetParam();
	std::string before, all;
	for (size_t k = 0; k < c.writes.size(); k++) {
		if (k + 1 < c.writes.size())
			before += c.writes[k];
		all += c.writes[k];
	}
	// The drain passes the line a killed child left unfinished on as it
	// is.
	const std::string file = c.made && c.kept ? all : before;
	const std::vector<GenExpect> gens = {GenExpect{0,
	    {kivren_test::reference_pieces(all),
	        kivren_test::reference_pieces(before)}}};
	MatchRules r;
	r.final = true;
	r.lossy = true;
	chaos::SinkReport most = chaos::match_bytes(file, gens, r);
	EXPECT_EQ(most.fault, "");
	EXPECT_EQ(most.missing + most.truncated, c.lost_most);
	r.fewest_writes_first = true;
	chaos::SinkReport fewest = chaos::match_bytes(file, gens, r);
	EXPECT_EQ(fewest.fault, "");
	EXPECT_EQ(fewest.missing + fewest.truncated, c.lost_fewest);
	EXPECT_EQ(fewest.tail_fragment, 0u);
	EXPECT_EQ(fewest.child_pieces,
	    kivren_test::reference_pieces(file).size());
	// Without a full disk the file holds one of the ends exactly, and
	// either order finds it.
	r.lossy = false;
	for (bool fewest_first : {false, true}) {
		r.fewest_writes_first = fewest_first;
		chaos::SinkReport exact = chaos::match_bytes(file, gens, r);
		EXPECT_EQ(exact.fault, "");
		EXPECT_EQ(exact.child_pieces, fewest.child_pieces);
	}
}

INSTANTIATE_TEST_SUITE_P(ChaosMatch, LastWrite,
    ::testing::ValuesIn(last_write_cases), kivren_test::row_name);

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

// A write cut short on the full disk leaves its line unfinished, and the
// next write that succeeds begins with a newline: once, and only there,
// whether the line cut or the line after it is a child's or a writer's.
struct CutLineCase {
	const char *name;
	std::string file;
	bool full_disk;
	bool accepted;
	size_t child_pieces; // when accepted
	size_t lost;         // missing or cut, of the child's
	size_t writers_cut;  // writers' lines cut, with header or inside it
};

// Lines long enough that a cut one keeps more than a header's worth.
const std::string long_lines = "C0.0.2e.00000000|" + std::string(30, 'a') +
    "\nC0.1.2e.00000000|" + std::string(30, 'b') + "\nC0.2.2e.00000000|" +
    std::string(30, 'c') + "\n";
const std::vector<std::string> lp = kivren_test::reference_pieces(long_lines);
// Of 106 and 903 bytes: longer than a cut.
const std::string bg0 = chaos::background_line(8, 77, 0);
const std::string bg2 = chaos::background_line(8, 77, 2);

std::string
cut(const std::string &line, size_t n)
{
	return line.substr(0, n);
}

const CutLineCase cut_line_cases[] = {
    {"CutLineThenWritersLine", lp[0] + cut(lp[1], 30) + "\n" + bg0 + lp[2],
        true, true, 2, 1, 0},
    // A few bytes of a child's last line: a line's start, since the
    // newline ends them.
    {"CutLastLineThenWritersLine", lp[0] + lp[1] + cut(lp[2], 10) + "\n" + bg0,
        true, true, 2, 1, 0},
    {"CutWritersLineThenLine", lp[0] + cut(bg0, 30) + "\n" + lp[1] + lp[2],
        true, true, 3, 0, 1},
    // The round that broke: a writer's line cut, its next lines lost, and
    // a later one after the newline.
    {"CutWritersLineThenWritersLine",
        lp[0] + lp[1] + lp[2] + cut(bg0, 30) + "\n" + bg2, true, true, 3, 0, 1},
    {"WritersLineCutInItsHeaderThenLine",
        lp[0] + cut(bg0, 5) + "\n" + lp[1] + lp[2], true, true, 3, 0, 1},
    // Two cuts, the disk full twice: the writer's line between the cut
    // line and the line after it.
    {"CutLineThenCutWritersLineThenLine",
        lp[0] + cut(lp[1], 30) + "\n" + cut(bg0, 30) + "\n" + lp[2], true, true,
        2, 1, 1},
    {"NewlineAfterAWholeLine", lp[0] + "\n" + bg0 + lp[1] + lp[2], true, false,
        0, 0, 0},
    {"NewlineAfterAWholeWritersLine", lp[0] + bg0 + "\n" + lp[1] + lp[2], true,
        false, 0, 0, 0},
    {"TwoNewlinesAfterACut", lp[0] + cut(bg0, 30) + "\n\n" + lp[1] + lp[2],
        true, false, 0, 0, 0},
    {"NewlineAfterNoHeaderStart", lp[0] + "Bxyz\n" + lp[1] + lp[2], true, false,
        0, 0, 0},
    {"CutWritersLineWithoutAFullDisk",
        lp[0] + cut(bg0, 30) + "\n" + lp[1] + lp[2], false, false, 0, 0, 0},
};

class CutLine : public ::testing::TestWithParam<CutLineCase> {};

TEST_P(CutLine, TakesTheNewlineThatEndsACutLineOnly)
{
	const CutLineCase &c = GetParam();
	MatchRules r;
	r.final = true;
	r.lossy = c.full_disk;
	r.bg_gen[77] = {0};
	chaos::SinkReport rep =
	    chaos::match_bytes(c.file, one_child(long_lines), r);
	if (!c.accepted) {
		EXPECT_NE(rep.fault, "");
		return;
	}
	EXPECT_EQ(rep.fault, "");
	EXPECT_EQ(rep.child_pieces, c.child_pieces);
	EXPECT_EQ(rep.missing + rep.truncated, c.lost);
	EXPECT_EQ(rep.bg_partial + rep.bg_headless, c.writers_cut);
	EXPECT_EQ(rep.tail_fragment, 0u);
}

INSTANTIATE_TEST_SUITE_P(ChaosMatch, CutLine,
    ::testing::ValuesIn(cut_line_cases), kivren_test::row_name);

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
