// Reading what tests/helpers/probe reports about the process it runs as
// (see the top of probe.cc for the keys).

#ifndef KIVREN_TEST_PROBE_H
#define KIVREN_TEST_PROBE_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivren_test {

// One report of the probe: key -> value.
using ProbeReport = std::map<std::string, std::string>;

// Splits the content of a probe report file into its reports, in order (a
// restarted probe appends one per run).  Only complete reports count.
std::vector<ProbeReport> parse_probe_reports(const std::string &text);

// Waits until the file holds at least `count` complete reports and returns
// the last of them; std::nullopt on timeout.
std::optional<ProbeReport> wait_probe_report(const std::string &path,
    double seconds = 10, size_t count = 1);

// Descriptor numbers listed in a report ("fds" key), ascending.
std::vector<int> probe_fds(const ProbeReport &report);

} // namespace kivren_test

#endif
