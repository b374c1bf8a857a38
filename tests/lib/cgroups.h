// Cgroups for tests: a pids cgroup of its own, to make fork(2) fail for the
// processes moved into it.

#ifndef KIVREN_TEST_CGROUPS_H
#define KIVREN_TEST_CGROUPS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "facility.h"

namespace kivren_test {

// A fresh cgroup with the pids controller: cgroup v2 (at /sys/fs/cgroup, or
// /sys/fs/cgroup/unified on a hybrid host) when it offers pids, else the v1
// pids hierarchy.  The destructor moves whatever is left in it back to the
// test's own cgroup and removes it.
class PidsCgroup : public Facility {
public:
	PidsCgroup();
	~PidsCgroup();

	const std::string &path() const { return path_; }
	// "v2" or "v1".
	const std::string &kind() const { return kind_; }

	// Writes pids.max ("1", "max").
	bool set_max(const std::string &value);
	// Moves one process (not its threads' siblings elsewhere) in.
	bool add(pid_t pid);
	std::vector<pid_t> procs() const;
	// The "max" counter of pids.events: forks refused so far.
	long refused_forks() const;

private:
	bool write_to(const std::string &file, const std::string &value);

	std::string kind_;
	std::string path_;
	std::string home_; // the cgroup the test process is in
};

} // namespace kivren_test

#endif
