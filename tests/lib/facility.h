// The base of every test facility the machine may not offer (a mount
// namespace, a cgroup, a syslog socket): ok() says whether it is there and
// skip_reason() why not, for GTEST_SKIP().

#ifndef KIVREN_TEST_FACILITY_H
#define KIVREN_TEST_FACILITY_H

#include <unistd.h>

#include <string>

namespace kivren_test {

// "WHAT needs root" when the test does not run as root, else "".  A test
// that needs root opens with
//     if (std::string why = root_missing("WHAT"); !why.empty())
//             GTEST_SKIP() << why;
inline std::string
root_missing(const std::string &what)
{
	return geteuid() == 0 ? "" : what + " needs root";
}

class Facility {
public:
	Facility(const Facility &) = delete;
	Facility &operator=(const Facility &) = delete;

	bool ok() const { return ok_; }
	const std::string &skip_reason() const { return reason_; }

protected:
	Facility() = default;
	~Facility() = default;

	// True when the test runs as root; otherwise false, with "WHAT needs
	// root" as the reason.
	bool have_root(const std::string &what)
	{
		reason_ = root_missing(what);
		return reason_.empty();
	}

	bool ok_ = false;
	std::string reason_;
};

} // namespace kivren_test

#endif
