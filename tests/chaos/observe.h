// Reading a round from outside: the children's journals and what /proc
// shows of the supervisor and of the processes handed to the driver.

#ifndef KIVREN_CHAOS_OBSERVE_H
#define KIVREN_CHAOS_OBSERVE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "round.h"

namespace chaos {

Journal read_journal(const std::string &path);
// The descriptors in a journal's list beyond the three standard ones.
std::string foreign_fds(const std::string &fds);
// The child pid in the supervisor's title ("... [pid]"), or "".
std::string title_pid(pid_t sup);
// The supervisor is waiting out the pause between two children: no pipe,
// and blocked in the queue's wait.
bool in_pause(pid_t sup);
long rss_kb(pid_t pid);
// Reaps orphans handed to us (background writers whose child has gone),
// leaving `keep` alone; kill_strays kills them instead (-1: every one).
void reap_strays(pid_t keep);
void kill_strays(pid_t keep);

} // namespace chaos

#endif
