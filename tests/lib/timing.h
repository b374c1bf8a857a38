// Deadlines for every test: one scale for all timeouts, given in seconds, and
// polling until a condition holds instead of sleeping a fixed time.

#ifndef KIVREN_TEST_TIMING_H
#define KIVREN_TEST_TIMING_H

#include <chrono>
#include <functional>

namespace kivren_test {

// Factor applied to every deadline: env KIVREN_TEST_TIMEOUT_SCALE, default 1.
double timeout_scale();

// The moment `seconds` * timeout_scale() from now.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// Polls `pred` every few milliseconds until it returns true (-> true) or
// `seconds` * timeout_scale() have passed (-> false, after one last try).
bool wait_until(const std::function<bool()> &pred, double seconds);

} // namespace kivren_test

#endif
