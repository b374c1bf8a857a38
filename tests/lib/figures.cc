// Figures of a run; see figures.h.

#include "figures.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace kivren_test {

// Publishes each figure twice, as a gtest property and as a line on standard output, flushed at
// once so that it is not lost if the test dies later.
void
record_figure(const std::string &name, long long value)
{
	::testing::Test::RecordProperty(name, std::to_string(value));
	std::printf("[ figure ] %s = %lld\n", name.c_str(), value);
	std::fflush(stdout);
}

void
record_figure(const std::string &name, double value)
{
	char text[64];
	// Three decimals in both places: 0.5 is reported as "0.500".
	std::snprintf(text, sizeof text, "%.3f", value);
	record_figure(name, std::string(text));
}

void
record_figure(const std::string &name, const std::string &value)
{
	::testing::Test::RecordProperty(name, value);
	std::printf("[ figure ] %s = %s\n", name.c_str(), value.c_str());
	std::fflush(stdout);
}

} // namespace kivren_test
