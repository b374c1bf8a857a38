// Figures a test reports about its run (lines relayed, forks refused), for
// the XML report and the log, never as a pass criterion.

#ifndef KIVREN_TEST_FIGURES_H
#define KIVREN_TEST_FIGURES_H

#include <string>

namespace kivren_test {

// Records a figure of the run: a gtest property (in the XML report) and a
// line "[ figure ] NAME = VALUE" on standard output.
void record_figure(const std::string &name, long long value);
void record_figure(const std::string &name, double value);
void record_figure(const std::string &name, const std::string &value);

} // namespace kivren_test

#endif
