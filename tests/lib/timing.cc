// Scaled deadlines; see timing.h.

#include "timing.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kivren_test {

// Turns seconds into steady-clock deadlines stretched by a factor from the environment, and polls
// conditions against them; a factor that is unset, not a number or not positive counts as 1.
double
timeout_scale()
{
	const char *v = getenv("KIVREN_TEST_TIMEOUT_SCALE");
	if (v == nullptr || *v == '\0')
		return 1;
	double scale = strtod(v, nullptr);
	return scale > 0 ? scale : 1;
}

std::chrono::steady_clock::time_point
deadline_after(double seconds)
{
	using steady = std::chrono::steady_clock;
	auto span = std::chrono::duration<double>(seconds * timeout_scale());
	return steady::now() +
	    std::chrono::duration_cast<steady::duration>(span);
}

bool
wait_until(const std::function<bool()> &pred, double seconds)
{
	auto deadline = deadline_after(seconds);
	auto pause = std::chrono::milliseconds(1);
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return pred();
		std::this_thread::sleep_for(pause);
		// Pauses run 1, 2, 4, 8, 16 and then 20 ms, so quick conditions return fast and slow ones
		// cost little CPU.
		pause = std::min(pause * 2, std::chrono::milliseconds(20));
	}
}

} // namespace kivren_test
