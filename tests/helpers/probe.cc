// probe: a command for the tests to run under kivren.  It reports what it
// inherited, then lingers and exits as told.
//
//     probe REPORT [SLEEP [STATUS]] [ARG...]
//
//   REPORT  file to append the report to, or "-" for standard output.  The
//           report is written with one write(2), so a restarted probe adds a
//           whole report per run.
//   SLEEP   seconds to wait after writing it (may be fractional; default 0),
//           or "forever": wait until a signal ends the process.  SIGTERM
//           keeps the action the probe inherited.
//   STATUS  exit status (default 0).
//   ARG...  ignored; recorded with the rest of argv.
//
// When the environment variable KIVREN_PROBE_REPORT is set, every argument
// is left alone (they are only recorded) and REPORT, SLEEP and STATUS come
// from KIVREN_PROBE_REPORT, KIVREN_PROBE_SLEEP and KIVREN_PROBE_STATUS.
// That lets a test put arbitrary arguments, even option-like ones, right
// after the command name.
//
// After the report, KIVREN_PROBE_STDOUT and KIVREN_PROBE_STDERR, when set,
// are written with a newline to standard output and standard error.
//
// Report: "key=value" lines, then a line "end".  A newline in a value is
// written as "\n" and a backslash as "\\".  Keys:
//   pid ppid pgid sid       process ids
//   exe cwd                 readlink of /proc/self/exe and /proc/self/cwd
//   uid euid suid gid egid sgid
//   groups                  supplementary groups, ascending, comma separated
//   env.USER env.LOGNAME env.HOME env.SHELL env.PATH   only those set
//   SigBlk SigIgn           as in /proc/self/status (hex masks)
//   oom_score_adj
//   fds                     open descriptors, ascending, comma separated
//   fd.N                    readlink of /proc/self/fd/N for each of them
//   sighup sigterm          inherited action: "default", "ignore", "handler"
//   argc argv.N

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

static std::string
escape(const std::string &s)
{
	std::string out;
	for (char c : s) {
		if (c == '\n')
			out += "\\n";
		else if (c == '\\')
			out += "\\\\";
		else
			out += c;
	}
	return out;
}

static std::string
link_of(const std::string &path)
{
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
	return n < 0 ? std::string("?")
	             : std::string(buf, static_cast<size_t>(n));
}

static std::string
status_field(const std::string &name)
{
	std::ifstream in("/proc/self/status");
	for (std::string line; std::getline(in, line);)
		if (line.compare(0, name.size() + 1, name + ":") == 0) {
			auto v = line.substr(name.size() + 1);
			v.erase(0, v.find_first_not_of(" \t"));
			return v;
		}
	return "?";
}

static const char *
action_of(int sig)
{
	struct sigaction sa;
	if (sigaction(sig, nullptr, &sa) != 0)
		return "?";
	if (sa.sa_handler == SIG_DFL)
		return "default";
	if (sa.sa_handler == SIG_IGN)
		return "ignore";
	return "handler";
}

template <typename T>
static std::string
join(const std::vector<T> &v)
{
	std::ostringstream s;
	for (size_t i = 0; i < v.size(); i++)
		s << (i ? "," : "") << v[i];
	return s.str();
}

int
main(int argc, char **argv)
{
	// Descriptors first, before this program opens any of its own.
	std::vector<int> fds;
	std::vector<std::string> targets;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (struct dirent *e = readdir(d)) {
			if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
				continue;
			fds.push_back(atoi(e->d_name));
		}
		closedir(d);
	}
	std::sort(fds.begin(), fds.end());
	for (int fd : fds)
		targets.push_back(
		    link_of("/proc/self/fd/" + std::to_string(fd)));

	const char *env_report = getenv("KIVREN_PROBE_REPORT");
	std::string report_path, sleep_arg, status_arg;
	if (env_report != nullptr) {
		report_path = env_report;
		sleep_arg = getenv("KIVREN_PROBE_SLEEP")
		    ? getenv("KIVREN_PROBE_SLEEP")
		    : "";
		status_arg = getenv("KIVREN_PROBE_STATUS")
		    ? getenv("KIVREN_PROBE_STATUS")
		    : "";
	} else {
		if (argc < 2) {
			fprintf(stderr,
			    "usage: probe REPORT [SLEEP [STATUS]] [ARG...]\n");
			return 64;
		}
		report_path = argv[1];
		sleep_arg = argc > 2 ? argv[2] : "";
		status_arg = argc > 3 ? argv[3] : "";
	}

	std::ostringstream r;
	auto put = [&](const std::string &k, const std::string &v) {
		r << k << '=' << escape(v) << '\n';
	};
	put("pid", std::to_string(getpid()));
	put("ppid", std::to_string(getppid()));
	put("pgid", std::to_string(getpgrp()));
	put("sid", std::to_string(getsid(0)));
	put("exe", link_of("/proc/self/exe"));
	put("cwd", link_of("/proc/self/cwd"));
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	put("uid", std::to_string(ru));
	put("euid", std::to_string(eu));
	put("suid", std::to_string(su));
	put("gid", std::to_string(rg));
	put("egid", std::to_string(eg));
	put("sgid", std::to_string(sg));
	std::vector<gid_t> groups(
	    static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
	int ng = getgroups(static_cast<int>(groups.size()), groups.data());
	groups.resize(static_cast<size_t>(std::max(ng, 0)));
	std::sort(groups.begin(), groups.end());
	put("groups", join(groups));
	for (const char *name : {"USER", "LOGNAME", "HOME", "SHELL", "PATH"})
		if (const char *v = getenv(name))
			put(std::string("env.") + name, v);
	put("SigBlk", status_field("SigBlk"));
	put("SigIgn", status_field("SigIgn"));
	std::string oom;
	std::ifstream("/proc/self/oom_score_adj") >> oom;
	put("oom_score_adj", oom);
	put("fds", join(fds));
	for (size_t i = 0; i < fds.size(); i++)
		put("fd." + std::to_string(fds[i]), targets[i]);
	put("sighup", action_of(SIGHUP));
	put("sigterm", action_of(SIGTERM));
	put("argc", std::to_string(argc));
	for (int i = 0; i < argc; i++)
		put("argv." + std::to_string(i), argv[i]);
	r << "end\n";

	std::string text = r.str();
	int fd = report_path == "-"
	    ? 1
	    : open(report_path.c_str(),
	          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
	if (fd < 0 ||
	    write(fd, text.data(), text.size()) !=
	        static_cast<ssize_t>(text.size())) {
		perror("probe: report");
		return 65;
	}
	if (fd != 1)
		close(fd);

	if (const char *v = getenv("KIVREN_PROBE_STDOUT"))
		dprintf(1, "%s\n", v);
	if (const char *v = getenv("KIVREN_PROBE_STDERR"))
		dprintf(2, "%s\n", v);

	if (sleep_arg == "forever") {
		for (;;)
			pause();
	} else if (!sleep_arg.empty()) {
		double secs = strtod(sleep_arg.c_str(), nullptr);
		struct timespec ts;
		ts.tv_sec = static_cast<time_t>(secs);
		ts.tv_nsec = static_cast<long>(
		    (secs - static_cast<double>(ts.tv_sec)) * 1e9);
		while (nanosleep(&ts, &ts) != 0)
			;
	}
	return status_arg.empty() ? 0 : atoi(status_arg.c_str());
}
