// What one child of a chaos round writes, drawn from a seed.  The command
// (cmd.cc) plays the script; the driver draws the same script again to know,
// byte for byte, what went into the pipe.
//
// A child's lines start with 'C', a background writer's with 'B'; neither
// letter, nor a newline, ever appears in a payload, so a piece's first byte
// tells where it may belong.

#ifndef KIVREN_CHAOS_SCRIPT_H
#define KIVREN_CHAOS_SCRIPT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chaos {

// splitmix64: small, fast, the same everywhere.
struct Rng {
	uint64_t s;
	explicit Rng(uint64_t seed) : s(seed) {}
	uint64_t next();
	// Uniform in [0, n); 0 when n is 0.
	uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
	// Uniform in [lo, hi].
	uint64_t range(uint64_t lo, uint64_t hi)
	{
		return lo + below(hi - lo + 1);
	}
	bool chance(double p) { return (next() >> 11) * 0x1.0p-53 < p; }
};

uint64_t mix(uint64_t a, uint64_t b);

// One write is at most this long: a pipe takes it whole or not at all, so a
// child killed at any moment has written a known prefix of its script.
constexpr size_t chunk_max = 4096;

struct Action {
	enum Kind { write, sleep, spawn, finish } kind = write;
	int fd = 1;        // write: 1 or 2
	std::string bytes; // write
	unsigned ms = 0;   // sleep; finish: how long to linger first
	uint64_t seed = 0; // spawn: the background writer's seed
	int status = 0;    // finish: exit status
	bool boundary =
	    true; // write: the merged stream is at a line end after it
};

// The script of child number `gen` of a round; `mask` is kivren's -m value
// (the streams that lead into the pipe; the script writes to no other).
std::vector<Action> child_script(uint64_t seed, unsigned gen, int mask);

// The merged bytes of the first `writes` write actions of `script`.
std::string script_bytes(const std::vector<Action> &script, size_t writes);
size_t script_writes(const std::vector<Action> &script);

// A background writer's line number `seq`: "B<pid>.<seq>.<len>.<sum>|payload\n".
std::string background_line(uint64_t seed, pid_t pid, unsigned seq);

// The background line whose header `text` starts with: its writer's pid,
// its number and the whole line the header promises; nullopt when `text`
// does not start with a valid header.
struct BackgroundId {
	long pid;
	unsigned seq;
	std::string line;
};
std::optional<BackgroundId> parse_background(std::string_view text);

// How long a background writer lives, and its pause between lines.
struct WriterPlan {
	unsigned lifetime_ms;
	unsigned pause_max_ms;
	int fd;
};
WriterPlan writer_plan(uint64_t seed, int mask);

} // namespace chaos

#endif
