// Matching a sink against a round's children; see match.h.

#include "match.h"

#include <algorithm>
#include <cstdio>

#include "line_rules.h"
#include "script.h"

namespace chaos {

namespace {

std::string
excerpt(std::string_view s)
{
	std::string out;
	for (char c : s.substr(0, 48)) {
		if (c == '\n')
			out += "\\n";
		else if (c == '\0')
			out += "\\0";
		else
			out += c;
	}
	if (s.size() > 48)
		out += "...";
	return "\"" + out + "\" (" + std::to_string(s.size()) + " bytes)";
}

size_t
common(std::string_view a, std::string_view b)
{
	size_t n = std::min(a.size(), b.size());
	return std::mismatch(a.begin(), a.begin() + n, b.begin()).first -
	    a.begin();
}

// A byte stream: the file (rotated parts joined) or standard output.
struct ByteCursor {
	static constexpr bool bytes = true;
	std::string_view sink;
	size_t pos = 0;

	bool at_end() const { return pos >= sink.size(); }
	std::string_view rest() const { return sink.substr(pos); }
	bool starts_bg() const { return !at_end() && sink[pos] == 'B'; }
	bool match(std::string_view p) const
	{
		return rest().substr(0, p.size()) == p;
	}
	void take_piece(size_t len) { pos += len; }
	std::string where() const { return "byte " + std::to_string(pos); }
	// The byte before rest()[t]; a newline at the start.
	char before(size_t t) const
	{
		return pos + t == 0 ? '\n' : sink[pos + t - 1];
	}
};

// Syslog: one message per piece.
struct MessageCursor {
	static constexpr bool bytes = false;
	const std::vector<std::string> *msgs;
	size_t pos = 0;

	bool at_end() const { return pos >= msgs->size(); }
	std::string_view rest() const { return (*msgs)[pos]; }
	bool starts_bg() const
	{
		return !at_end() && !rest().empty() && rest()[0] == 'B';
	}
	bool match(std::string_view p) const { return rest() == p; }
	void take_piece(size_t) { pos++; }
	std::string where() const { return "message " + std::to_string(pos); }
	char before(size_t) const { return '\n'; }
};

template <class Cursor> class Matcher {
public:
	Matcher(Cursor cur, const std::vector<GenExpect> &gens,
	    const MatchRules &rules)
	    : cur_(cur), gens_(gens), rules_(rules)
	{
	}

	SinkReport run()
	{
		if (!gen(0)) {
			best_.fault = best_fault_;
			return best_;
		}
		rep_.fault.clear();
		return rep_;
	}

private:
	struct Saved {
		Cursor cur;
		SinkReport rep;
		std::map<long, unsigned> next;
		unsigned visible;
	};

	bool fail(const std::string &what)
	{
		if (best_fault_.empty() || cur_.pos >= best_pos_) {
			best_pos_ = cur_.pos;
			best_fault_ = what + " at " + cur_.where();
			best_ = rep_;
		}
		return false;
	}

	std::string form(const std::string &piece) const
	{
		return rules_.cut ? kivren_test::cut_at_nul(piece) : piece;
	}

	// Background lines where one may stand: from writers of children
	// `lo` to `hi`, each writer's lines in order.
	bool background(unsigned lo, unsigned hi)
	{
		while (cur_.starts_bg()) {
			std::string_view text = cur_.rest();
			std::optional<BackgroundId> id = parse_background(text);
			if (!id && Cursor::bytes && rules_.lossy) {
				// A short write on the full disk cut it inside its
				// header: what is left cannot be checked.  The newline
				// the next write began with ends it (or, where a
				// rotation began a new file, a whole line follows).
				size_t len =
				    std::min(text.find_first_of("\nBC", 1),
				        text.size());
				const bool ended =
				    len < text.size() && text[len] == '\n';
				if (!ended ||
				    header_start(text.substr(0, len))) {
					rep_.bg_headless++;
					cur_.take_piece(len + ended);
					continue;
				}
			}
			if (!id)
				return fail(
				    "not a background line: " + excerpt(text));
			size_t len = common(text, id->line);
			bool whole = len == id->line.size();
			if (!Cursor::bytes && len != text.size())
				return fail("background line garbled: " +
				    excerpt(text));
			auto g = rules_.bg_gen.find(id->pid);
			if (g == rules_.bg_gen.end())
				return fail(
				    "background line of unknown writer " +
				    std::to_string(id->pid));
			if (std::none_of(g->second.begin(), g->second.end(),
			        [&](unsigned n) { return n >= lo && n <= hi; }))
				return fail("background line of child " +
				    std::to_string(g->second.front()) +
				    " among child " + std::to_string(hi) +
				    "'s output");
			unsigned &next = next_[id->pid];
			if (id->seq == 0 && g->second.size() > 1)
				next = 0; // another writer with the same pid
			if (id->seq < next)
				return fail("background line " +
				    std::to_string(id->seq) + " of writer " +
				    std::to_string(id->pid) + " again");
			if (id->seq > next) {
				if (!rules_.lossy)
					return fail("background lines " +
					    std::to_string(next) + ".." +
					    std::to_string(id->seq - 1) +
					    " of writer " +
					    std::to_string(id->pid) +
					    " missing");
				rep_.bg_gaps += id->seq - next;
			}
			next = id->seq + 1;
			rep_.bg_count[id->pid]++;
			if (whole)
				rep_.bg_whole++;
			else
				rep_.bg_partial++;
			cur_.take_piece(len);
			// Cut by a short write: the next write began with a
			// newline.
			if (!whole && cut_ended(0))
				cur_.take_piece(1);
		}
		return true;
	}

	// The file lost piece `i` or kept a prefix of it: find where the
	// stream picks up again.  Never fails; what it wrongly takes for lost
	// shows as a mismatch further on.
	void recover(const std::vector<std::string> &pieces, size_t &i)
	{
		const std::string &p = pieces[i];
		size_t c = common(cur_.rest(), p);
		for (size_t t = c + 1; t-- > 0;) {
			if (t + 32 < c && t != 0)
				t = 0;
			// A line cut by a failed or short write ends where it
			// was cut: the next write begins with a newline.  Tried
			// first; a piece "\n" of its own may stand there too.
			for (int e = static_cast<int>(cut_ended(t)); e >= 0;
			     e--) {
				const size_t ended = static_cast<size_t>(e);
				std::string_view at =
				    cur_.rest().substr(t + ended);
				// Background lines may stand between the loss
				// and the next piece that arrived, one that a
				// later short write cut with the newline of the
				// write after it; they are checked as usual then.
				std::string_view after = at;
				while (!after.empty() && after[0] == 'B') {
					std::optional<BackgroundId> id =
					    parse_background(after);
					if (!id)
						break;
					size_t len = common(after, id->line);
					const size_t cut =
					    len < id->line.size() ? 1 : 0;
					if (cut && after.substr(len, 1) != "\n")
						break;
					after.remove_prefix(len + cut);
				}
				auto resumes = [&](size_t j) {
					return after.substr(0,
					           pieces[j].size()) ==
					    pieces[j];
				};
				// A piece long enough to hold a header does not turn up
				// by chance, nor does a prefix of one that long (a later
				// short write); a short piece ("\n", a few bytes) may,
				// unless the piece after it follows too.
				auto substantial = [&](size_t j) {
					return pieces[j].size() >= 24 &&
					    (resumes(j) ||
					        common(after, pieces[j]) >= 24);
				};
				auto confirmed = [&](size_t j) {
					if (!resumes(j))
						return false;
					std::string_view next =
					    after.substr(pieces[j].size());
					return j + 1 == pieces.size() ||
					    next.empty() || next[0] == 'B' ||
					    next.substr(0,
					        pieces[j + 1].size()) ==
					    pieces[j + 1];
				};
				size_t found = pieces.size();
				for (size_t j = i + 1; j < pieces.size() &&
				     found == pieces.size();
				     j++)
					if (substantial(j) || confirmed(j))
						found = j;
				if (found < pieces.size()) {
					rep_.truncated += t > 0;
					rep_.missing += found - i - (t > 0);
					cur_.take_piece(t + ended);
					i = found;
					return;
				}
			}
		}
		// Nothing of this child follows: the stream picks up inside a
		// later child's output, which that child's match then checks.
		// A few bytes in common are more likely the next line's header
		// than what a short write left, unless the file ends there or
		// the newline of the write after the cut does.
		if (c < 24 && c != cur_.rest().size() && !cut_ended(c))
			c = 0;
		rep_.truncated += c > 0;
		rep_.missing += pieces.size() - i - (c > 0);
		cur_.take_piece(c + cut_ended(c));
		i = pieces.size();
	}

	// The newline that begins the write after a loss, when the stream
	// kept `t` bytes of the lost piece: 1 when the line ended there
	// unfinished and a newline follows, else 0.  Only a file on a full
	// disk has one.
	size_t cut_ended(size_t t) const
	{
		if (!Cursor::bytes || !rules_.lossy)
			return 0;
		std::string_view after = cur_.rest().substr(t);
		return cur_.before(t) != '\n' && !after.empty() &&
		        after[0] == '\n'
		    ? 1
		    : 0;
	}

	// The first bytes of a writer's header, "B<pid>.<seq>.<len>.<sum>",
	// before its '|'.
	static bool header_start(std::string_view text)
	{
		return text.find_first_not_of("0123456789abcdef.", 1) ==
		    std::string_view::npos;
	}

	bool candidate(size_t gi, const std::vector<std::string> &pieces)
	{
		const unsigned g = gens_[gi].gen;
		bool boundary = true;
		for (size_t i = 0; i < pieces.size();) {
			// Where the file lost whole children, the next one's
			// writers may show before this child's output.
			if (boundary &&
			    !background(visible_,
			        rules_.lossy ? gens_.back().gen : g))
				return false;
			if (cur_.at_end()) {
				if (rules_.final && rules_.lossy) {
					rep_.missing += pieces.size() - i;
					return true;
				}
				if (rules_.final)
					return fail("child " +
					    std::to_string(g) + " piece " +
					    std::to_string(i) + " of " +
					    std::to_string(pieces.size()) +
					    " missing: " + excerpt(pieces[i]));
				exhausted_ = true;
				return true;
			}
			std::string f = form(pieces[i]);
			if (cur_.match(f)) {
				cur_.take_piece(f.size());
				if (!f.empty())
					visible_ = g;
				boundary = pieces[i].back() == '\n';
				rep_.child_pieces++;
				i++;
				continue;
			}
			if (!rules_.final &&
			    f.compare(0, cur_.rest().size(), cur_.rest()) ==
			        0 &&
			    cur_.rest().size() < f.size()) {
				exhausted_ = true;
				return true;
			}
			if (Cursor::bytes && rules_.lossy) {
				recover(pieces, i);
				boundary = true;
				continue;
			}
			return fail("child " + std::to_string(g) + " piece " +
			    std::to_string(i) + ": want " + excerpt(f) +
			    ", got " + excerpt(cur_.rest()));
		}
		return true;
	}

	bool gen(size_t gi)
	{
		if (exhausted_)
			return true;
		if (gi == gens_.size()) {
			unsigned last = gens_.empty() ? 0 : gens_.back().gen;
			if (!background(visible_, last))
				return false;
			if (!cur_.at_end() && Cursor::bytes && rules_.lossy &&
			    cur_.rest().size() < 24 && cur_.rest()[0] != 'B' &&
			    cur_.rest()[0] != 'C') {
				// A short write on the full disk left the first
				// bytes of a piece that has no header (a short
				// line, the rest of one past 4095 bytes): too few
				// to tell whose, nor which loss they began.
				rep_.tail_fragment = cur_.rest().size();
				cur_.take_piece(cur_.rest().size());
			}
			if (!cur_.at_end())
				return fail("output no child wrote: " +
				    excerpt(cur_.rest()));
			return true;
		}
		const std::vector<std::vector<std::string>> &cands =
		    gens_[gi].cands;
		for (size_t k = 0; k < cands.size(); k++) {
			const std::vector<std::string> &pieces =
			    cands[rules_.fewest_writes_first
			            ? cands.size() - 1 - k
			            : k];
			Saved saved{cur_, rep_, next_, visible_};
			if (candidate(gi, pieces) && gen(gi + 1))
				return true;
			cur_ = saved.cur;
			rep_ = saved.rep;
			next_ = saved.next;
			visible_ = saved.visible;
			exhausted_ = false;
		}
		return false;
	}

	Cursor cur_;
	const std::vector<GenExpect> &gens_;
	const MatchRules &rules_;
	SinkReport rep_;
	SinkReport best_;
	std::string best_fault_;
	size_t best_pos_ = 0;
	std::map<long, unsigned> next_;
	bool exhausted_ = false;
	// The last child with a piece in the sink.  A child's writers write
	// into its pipe until the cycle ends, so their lines may show until
	// the next child's first piece: pieces that a zero byte cut to
	// nothing, and children that wrote nothing, leave no mark of that.
	unsigned visible_ = 0;
};

} // namespace

SinkReport
match_bytes(std::string_view sink, const std::vector<GenExpect> &gens,
    const MatchRules &rules)
{
	ByteCursor cur{sink};
	return Matcher<ByteCursor>(cur, gens, rules).run();
}

SinkReport
match_messages(const std::vector<std::string> &messages,
    const std::vector<GenExpect> &gens, const MatchRules &rules)
{
	MessageCursor cur{&messages};
	return Matcher<MessageCursor>(cur, gens, rules).run();
}

} // namespace chaos
