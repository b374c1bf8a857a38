// Matches what a sink received against what the children of a round wrote.
//
// Exact where the relay is exact: every piece of every child, cut by the
// reference cutter and given in the sink's form (the file whole, syslog and
// standard output cut at a zero byte), in order, once.  Background lines
// may come between two of a child's lines (never inside one: the command
// sees to that), each whole and in its writer's order; the drain may stop
// inside one, so a background piece may be a prefix of its line.  Only the
// file may lose pieces (a failed write) or hold a prefix of one (a short
// write on a full disk), and only when asked to allow it.

#ifndef KIVREN_CHAOS_MATCH_H
#define KIVREN_CHAOS_MATCH_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

struct GenExpect {
	unsigned gen = 0;
	// The pieces the child may have left, one list per possible end, the
	// one with the most writes first (a child killed may or may not have
	// made the last write its journal names).
	std::vector<std::vector<std::string>> cands;
};

struct SinkReport {
	std::string fault; // "" when the sink is consistent
	size_t child_pieces = 0;
	size_t missing = 0; // pieces lost (file only)
	size_t truncated =
	    0; // pieces of which only a prefix arrived (file only)
	size_t bg_whole = 0;
	size_t bg_partial = 0;
	size_t bg_gaps = 0; // background lines skipped inside a writer's run
	// Background lines that a short write cut inside their header: there,
	// but whose they are cannot be told.
	size_t bg_headless = 0;
	// Bytes at the end of the file that a short write left of a piece
	// without a header: whose they are cannot be told.
	size_t tail_fragment = 0;
	std::map<long, unsigned> bg_count; // lines seen per writer
};

struct MatchRules {
	bool cut = false; // pieces cut at a zero byte (syslog, standard output)
	bool lossy =
	    false; // pieces may be lost or cut short (the file, disk full)
	bool final = false; // the sink is complete; otherwise a prefix suffices
	// Each child's ends tried with the fewest writes first.  A sink that
	// may lose pieces matches either end of a child killed around its last
	// write: read with the most writes, a write never made counts as lost;
	// with the fewest, a write made and lost counts as never made.
	bool fewest_writes_first = false;
	// Background writer pid -> the children that started a writer with
	// that pid (pids come round again on a busy machine).
	std::map<long, std::vector<unsigned>> bg_gen;
};

SinkReport match_bytes(std::string_view sink,
    const std::vector<GenExpect> &gens, const MatchRules &rules);
SinkReport match_messages(const std::vector<std::string> &messages,
    const std::vector<GenExpect> &gens, const MatchRules &rules);

} // namespace chaos

#endif
