// Reading the probe's reports; see probe.h.

#include "probe.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "files.h"
#include "process.h"
#include "text.h"

namespace kivren_test {

namespace {

// Turns the probe's key=value text into maps and sets up a directory where other users can run the
// probe. wait_probe_report() parses the file's text through parse_probe_reports(), which undoes
// the escapes in values here, and probe_fds() reads one key of the result. A backslash pair is
// consumed as a unit, so an escaped backslash before an "n" does not become a newline; a lone
// backslash at the end is kept.
std::string
unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			char c = s[++i];
			out += c == 'n' ? '\n' : c;
		} else {
			out += s[i];
		}
	}
	return out;
}

} // namespace

std::vector<ProbeReport>
parse_probe_reports(const std::string &text)
{
	std::vector<ProbeReport> reports;
	ProbeReport current;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		if (line == "end") {
			reports.push_back(std::move(current));
			current.clear();
			continue;
		}
		auto eq = line.find('=');
		if (eq != std::string::npos)
			current[line.substr(0, eq)] =
			    unescape(line.substr(eq + 1));
	}
	// A report whose "end" line has not arrived is still in `current` and is dropped here.
	return reports;
}

std::optional<ProbeReport>
wait_probe_report(const std::string &path, double seconds, size_t count)
{
	std::optional<ProbeReport> found;
	wait_for_file(path, seconds, [&](const std::string &t) {
		auto reports = parse_probe_reports(t);
		if (reports.size() < count)
			return false;
		// The newest complete report, which may be later than number `count` if more have arrived
		// by then.
		found = reports.back();
		return true;
	});
	return found;
}

std::vector<int>
probe_fds(const ProbeReport &report)
{
	std::vector<int> fds;
	auto it = report.find("fds");
	if (it != report.end())
		for (const auto &s : split(it->second, ','))
			fds.push_back(std::stoi(s));
	return fds;
}

SharedDir::SharedDir()
{
	if (chmod(dir_.path().c_str(), 0777) != 0)
		throw std::runtime_error(errno_text("chmod " + dir_.path()));
	add_program(helper_path("probe"), "probe");
}

std::string
SharedDir::add_program(const std::string &from, const std::string &name) const
{
	const std::string to = file(name);
	std::filesystem::copy_file(from, to);
	// Set explicitly because chmod() does not depend on the umask.
	if (chmod(to.c_str(), 0755) != 0)
		throw std::runtime_error(errno_text("chmod " + to));
	return to;
}

} // namespace kivren_test
