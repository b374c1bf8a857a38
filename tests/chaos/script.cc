// The chaos command's scripts; see script.h.

#include "script.h"

#include <cstdio>

namespace chaos {

// Draws, from seeds alone, the bytes, pauses and exits of a round's children and background
// writers, so that two processes with the same seed get the same result. Each draw advances the
// generator, so adding, dropping or reordering one changes what follows it. A child's script
// depends on the seed, its number and the mask. A background payload depends only on pid and line
// number, which lets parse_background rebuild it from the header.
uint64_t
Rng::next()
{
	uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

uint64_t
mix(uint64_t a, uint64_t b)
{
	// The multiplier is odd, so for a fixed a, different values of b give different starting
	// states.
	Rng r(a ^ (b * 0xd1342543de82ef95ULL));
	r.next();
	return r.next();
}

namespace {

constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 -_";

uint32_t
checksum(std::string_view s)
{
	uint32_t h = 2166136261u;
	for (unsigned char c : s)
		h = (h ^ c) * 16777619u;
	return h;
}

std::string
payload(Rng &r, size_t len)
{
	std::string p(len, ' ');
	for (char &c : p)
		c = alphabet[r.below(alphabet.size())];
	return p;
}

// A line of `len` bytes in all, newline included: a numbered, checksummed
// header when there is room for one, bare payload otherwise.
std::string
child_line(Rng &r, unsigned gen, unsigned n, size_t len)
{
	std::string body;
	char head[64];
	int h = std::snprintf(head, sizeof head, "C%x.%x.%zx.", gen, n, len);
	if (len > static_cast<size_t>(h) + 10) {
		std::string p = payload(r, len - h - 10);
		if (r.chance(0.1)) {
			// Zero bytes: syslog and standard output see the line cut
			// at the first, the file gets every byte.
			for (int k = 1 + r.below(3); k > 0; k--)
				p[r.below(p.size())] = '\0';
		}
		char sum[16];
		std::snprintf(sum, sizeof sum, "%08x|", checksum(p));
		body = std::string(head, h) + sum + p;
	} else {
		body = payload(r, len - 1);
	}
	return body + "\n";
}

size_t
line_length(Rng &r)
{
	uint64_t k = r.below(100);
	if (k < 55)
		return r.range(1, 120);
	if (k < 80)
		return r.range(121, 4200);
	if (k < 85)
		return r.range(4090, 4100); // around the 4095-byte cut
	return r.range(4201, 20480);
}

} // namespace

std::vector<Action>
child_script(uint64_t seed, unsigned gen, int mask)
{
	// With plain gen, child 0 would be seeded with the second output of Rng(seed) itself, since
	// mix drops b when it is 0.
	Rng r(mix(seed, gen + 1));
	std::vector<Action> s;
	const bool busy = r.chance(0.2);
	const unsigned lines = r.range(1, busy ? 400 : 60);
	const unsigned spawn_max = r.below(4);
	unsigned spawned = 0;
	auto pick_fd = [&] {
		// Only mask 3 costs a draw here, so both sides must pass the same mask to get the same
		// script.
		if (mask == 3)
			return r.chance(0.5) ? 1 : 2;
		return mask == 2 ? 2 : 1;
	};

	for (unsigned n = 0; n < lines; n++) {
		std::string line = child_line(r, gen, n, line_length(r));
		const bool last = n + 1 == lines;
		if (last && r.chance(0.3))
			line.pop_back(); // the child's last line without its newline
		// Written in one piece, or in chunks with pauses in between, so
		// that the relay sees incomplete lines too.
		const bool chunked = line.size() > chunk_max || r.chance(0.2);
		size_t off = 0;
		// A one-byte last line that lost its newline is empty and adds no write.
		while (off < line.size()) {
			size_t len = line.size() - off;
			if (chunked)
				len = std::min<size_t>(len,
				    r.range(1, chunk_max));
			Action w;
			w.kind = Action::write;
			w.fd = pick_fd();
			w.bytes = line.substr(off, len);
			off += len;
			// Only a line's final chunk can end at a boundary, and an unterminated last line never
			// does.
			w.boundary = off == line.size() && line.back() == '\n';
			s.push_back(std::move(w));
			if (off < line.size() && r.chance(0.3)) {
				Action p;
				p.kind = Action::sleep;
				p.ms = r.range(0, 30);
				s.push_back(p);
			}
		}
		if (spawned < spawn_max && r.chance(0.05)) {
			Action b;
			b.kind = Action::spawn;
			b.seed = r.next();
			s.push_back(b);
			spawned++;
		}
		if (r.chance(busy ? 0.1 : 0.5)) {
			Action p;
			p.kind = Action::sleep;
			p.ms =
			    r.chance(0.1) ? r.range(100, 400) : r.range(0, 40);
			s.push_back(p);
		}
	}
	Action f;
	f.kind = Action::finish;
	f.ms = r.chance(0.25) ? r.range(1000, 8000) : 0;
	f.status = static_cast<int>(r.below(4));
	s.push_back(f);
	return s;
}

std::string
script_bytes(const std::vector<Action> &script, size_t writes)
{
	std::string out;
	for (const Action &a : script) {
		if (a.kind != Action::write)
			continue;
		// The count is tested before it drops: with writes 2, two pieces are added and the third
		// write ends the loop. A count beyond the script gives all its bytes.
		if (writes-- == 0)
			break;
		out += a.bytes;
	}
	return out;
}

size_t
script_writes(const std::vector<Action> &script)
{
	size_t n = 0;
	for (const Action &a : script)
		n += a.kind == Action::write;
	return n;
}

WriterPlan
writer_plan(uint64_t seed, int mask)
{
	Rng r(seed);
	WriterPlan w;
	w.lifetime_ms = r.range(200, 4000);
	w.pause_max_ms = r.range(1, 60);
	w.fd = mask == 3 ? (r.chance(0.5) ? 1 : 2) : (mask == 2 ? 2 : 1);
	return w;
}

namespace {

std::string
background_payload(long pid, unsigned seq, size_t len)
{
	Rng r(mix(static_cast<uint64_t>(pid), seq));
	return payload(r, len);
}

} // namespace

std::string
background_line(uint64_t seed, pid_t pid, unsigned seq)
{
	Rng r(mix(seed, seq));
	size_t len = r.range(1, 1000);
	std::string p = background_payload(pid, seq, len);
	char head[96];
	std::snprintf(head, sizeof head, "B%ld.%x.%zx.%08x|",
	    static_cast<long>(pid), seq, len, checksum(p));
	return head + p + "\n";
}

std::optional<BackgroundId>
parse_background(std::string_view text)
{
	long pid;
	unsigned seq;
	size_t len;
	unsigned sum;
	int used = 0;
	std::string head(text.substr(0, 64));
	// sscanf does not count %n, so four matches can come without the bar; used then stays 0 and
	// the header is refused. The length limit bounds the payload rebuilt from an untested header.
	if (std::sscanf(head.c_str(), "B%ld.%x.%zx.%8x|%n", &pid, &seq, &len,
	        &sum, &used) != 4 ||
	    used == 0 || len > 4000)
		return std::nullopt;
	std::string p = background_payload(pid, seq, len);
	// This tests the header against the rebuilt payload, not the rest of text, so a cut line is
	// still identified and comparing the bytes is left to the caller.
	if (checksum(p) != sum)
		return std::nullopt;
	return BackgroundId{pid, seq, head.substr(0, used) + p + "\n"};
}

} // namespace chaos
