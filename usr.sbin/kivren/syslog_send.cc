// The supervisor's own syslog client; see syslog_send.h.

#include "syslog_send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "sinks.h"

static constexpr char log_path[] = "/dev/log";

static void
disconnect(supervisor_state *state)
{
	sink *log = &state->sinks[sink_is_syslog];

	if (log->fd >= 0)
		(void)close(log->fd);
	log->fd = -1;
	state->syslog_connected = false;
}

// A socket of the type last used, connected; a receiver that answers
// EPROTOTYPE gets the other type, which is then kept.
static void
connect_log(supervisor_state *state)
{
	struct sockaddr_un sun = {};
	sink *log = &state->sinks[sink_is_syslog];

	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, log_path, sizeof log_path);
	if (log->socket_type == 0)
		log->socket_type = SOCK_DGRAM;
	for (int tries = 0; tries < 2 && !state->syslog_connected; tries++) {
		log->fd = socket(AF_UNIX,
		    log->socket_type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (log->fd == -1)
			return;
		if (connect(log->fd, reinterpret_cast<struct sockaddr *>(&sun),
		        sizeof sun) == 0) {
			state->syslog_connected = true;
			return;
		}
		int saved = errno;
		disconnect(state);
		errno = saved;
		if (saved != EPROTOTYPE)
			return;
		log->socket_type =
		    log->socket_type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
	}
}

void
syslog_open(supervisor_state *state)
{
	int saved = errno;
	connect_log(state);
	errno = saved;
}

void
syslog_close(supervisor_state *state)
{
	disconnect(state);
}

// Sends the whole message, waiting for room as the other sinks do.  False
// when the socket failed; a receiver given up drops the message, whose
// `text` bytes it then did not get.
static bool
send_all(supervisor_state *state, struct iovec *iov, int iovcnt, size_t text)
{
	struct msghdr msg = {};
	sink *log = &state->sinks[sink_is_syslog];

	msg.msg_iov = iov;
	msg.msg_iovlen = static_cast<size_t>(iovcnt);
	for (;;) {
		if (log->given_up) {
			log->lost += text;
			return true;
		}
		ssize_t n = sendmsg(log->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n == -1) {
			if (errno == EAGAIN) {
				(void)sink_wait(state, log);
				continue;
			}
			return false;
		}
		// A datagram goes whole; a stream may take part of it.
		size_t sent = static_cast<size_t>(n);
		while (msg.msg_iovlen > 0 && sent >= msg.msg_iov->iov_len) {
			sent -= msg.msg_iov->iov_len;
			msg.msg_iov++;
			msg.msg_iovlen--;
		}
		if (msg.msg_iovlen == 0)
			return true;
		msg.msg_iov->iov_base =
		    static_cast<char *>(msg.msg_iov->iov_base) + sent;
		msg.msg_iov->iov_len -= sent;
	}
}

// The C locale's "%h %e %T " of the local time: "Dec 25 01:02:03 ".
static void
format_stamp(char *out, size_t size)
{
	static constexpr const char months[12][4] = {"Jan", "Feb", "Mar", "Apr",
	    "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	struct tm tm;
	time_t now = time(nullptr);

	out[0] = '\0';
	if (localtime_r(&now, &tm) == nullptr || tm.tm_mon < 0 ||
	    tm.tm_mon > 11)
		return;
	(void)snprintf(out, size, "%s %2d %02d:%02d:%02d ", months[tm.tm_mon],
	    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void
sink_syslog(supervisor_state *state, const char *p, size_t len)
{
	static char nul = '\0';
	char head[64], tail[32];
	char stamp[32];
	struct iovec iov[5];

	// As syslog(3): the facility only for a priority without facility
	// bits of its own ("none" has some).
	int pri = state->syslog_priority;
	if ((pri & LOG_FACMASK) == 0)
		pri |= state->syslog_facility;
	format_stamp(stamp, sizeof stamp);
	(void)snprintf(head, sizeof head, "<%d>%s", pri, stamp);
	pid_t pid =
	    state->supervisor_pid > 0 ? state->supervisor_pid : getpid();
	(void)snprintf(tail, sizeof tail, "[%d]: ", static_cast<int>(pid));
	// "%.*s" ends the text at a zero byte.
	iov[0] = {head, strlen(head)};
	iov[1] = {const_cast<char *>(state->syslog_tag),
	    strlen(state->syslog_tag)};
	iov[2] = {tail, strlen(tail)};
	iov[3] = {const_cast<char *>(p), strnlen(p, len)};
	iov[4] = {&nul, 1};

	int saved = errno;
	bool sent = false;
	int error = 0;
	if (!state->syslog_connected) {
		connect_log(state);
		error = errno;
	}
	for (int tries = 0; tries < 2 && state->syslog_connected; tries++) {
		// A stream receiver takes the zero byte as the end of a record.
		int iovcnt =
		    state->sinks[sink_is_syslog].socket_type == SOCK_STREAM ? 5
		                                                            : 4;
		struct iovec copy[5];
		memcpy(copy, iov, sizeof copy);
		if (send_all(state, copy, iovcnt, iov[3].iov_len)) {
			sent = true;
			break;
		}
		error = errno;
		disconnect(state);
		if (tries == 0) {
			connect_log(state);
			if (!state->syslog_connected)
				error = errno;
		}
	}
	if (sent)
		sink_line_sent(state, &state->sinks[sink_is_syslog]);
	else
		sink_line_lost(state, &state->sinks[sink_is_syslog], error);
	errno = saved;
}
