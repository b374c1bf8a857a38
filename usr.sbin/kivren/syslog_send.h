// The supervisor's own syslog client, so that a receiver that stops
// reading can never block it.
//
// Contract: each message is, byte for byte, what the C library's syslog(3)
// sends after openlog(syslog_tag, LOG_PID | LOG_NDELAY, syslog_facility)
// for syslog(syslog_priority, "%.*s", len, p): the header
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: " (PRI the priority, with the facility
// added when the priority has no facility bits of its own, the
// time in the C locale's "%h %e %T" of the local time), then the text up to
// its first zero byte, the newline kept; a SOCK_STREAM receiver also gets a
// terminating zero byte.  The socket is AF_UNIX at "/dev/log", SOCK_DGRAM,
// and SOCK_STREAM when the receiver says EPROTOTYPE.  While unconnected,
// every message first tries to connect; a failed send closes the socket,
// connects again and sends once more; a message that still cannot go is
// dropped without a word, as when nobody listens.  Nothing blocks: when the
// socket has no room, the send waits in the event queue as every sink does
// (sinks.h), and a receiver given up in the drain drops the rest.  There is
// no size limit and nothing is allocated.

#ifndef KIVREN_SYSLOG_SEND_H
#define KIVREN_SYSLOG_SEND_H

#include <cstddef>

#include "settings.h"

// The connection, made at start-up as openlog's LOG_NDELAY makes it.
void syslog_open(supervisor_state *state);

// Sends one message.
void sink_syslog(supervisor_state *state, const char *p, size_t len);

// Closes the connection.
void syslog_close(supervisor_state *state);

#endif
