// Reading what tests/helpers/probe reports about the process it runs as
// (see the top of probe.cc for the keys).

#ifndef KIVREN_TEST_PROBE_H
#define KIVREN_TEST_PROBE_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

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

// A temporary directory every user may write to, with a copy of the probe
// that every user may run: a command run as another user (-u) writes its
// report here and finds its program here, wherever the build tree is (a
// clone under a 0700 directory such as /root included).
class SharedDir {
public:
	SharedDir();

	const std::string &path() const { return dir_.path(); }
	std::string file(const std::string &name) const
	{
		return dir_.file(name);
	}
	// The probe's copy.
	std::string probe() const { return file("probe"); }
	// Copies the program at `from` in as `name`, runnable by every user;
	// returns the copy's path.
	std::string add_program(const std::string &from,
	    const std::string &name) const;

private:
	TempDir dir_;
};

} // namespace kivren_test

#endif
