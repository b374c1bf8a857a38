// The child's output relay.
//
// Each call takes as much from the pipe as it holds, up to READ_SIZE, and
// cuts it by the line rules: a newline ends a piece, which keeps it, and so
// does the 4095th byte since the last piece ended.  What follows the last cut
// is the start of a line; it waits in line_buffer for the rest.
//
// Syslog gets one call per piece.  The output file and standard output get
// the pieces of one read together when they take batches (a stream, or a
// stream socket): one write up to the last cut, the same bytes as one write
// per piece would give, so the relay costs a read and a write per pipe-full.
// Any other sink gets one write per piece.
//
// The send functions, by what they take: relay_pieces a batch of whole
// pieces, for every chosen sink (the one place the sinks are chosen);
// put_batch a batch, for the output file or standard output; put_piece one
// piece.  Each sink is passed as its record (settings.h).  The output file
// warns for each line it loses; standard output and syslog once per outage
// (sinks.h).

#include "relay.h"

#include "sinks.h"
#include "syslog_send.h"
#include "warnings.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// The longest piece: the line buffer less its terminating zero byte.
static constexpr size_t piece_max = LBUF_SIZE - 1;

// A read takes up to a pipe's default capacity.
static constexpr size_t READ_SIZE = 65536;

// The incomplete line and its length: they outlive every call and every
// child, and only this unit reads or writes them.  Data never reaches the
// last byte, which stays 0.
static char line_buffer[LBUF_SIZE];
static size_t bytes_read;

// One call's bytes: the incomplete line, then what the read brought.  Only
// valid during the call.  The bytes of it touched since its pages were last
// given back (quiet_again).
static char read_buffer[piece_max + READ_SIZE];
static size_t read_buffer_touched;

// ---- what kind of sink ------------------------------------------------

// Files on these keep each write as an entry of its own (tracefs's
// trace_marker, most files of procfs, sysfs, debugfs, cgroupfs).
static bool
on_record_file_system(int fd)
{
	static constexpr unsigned long record_types[] = {PROC_SUPER_MAGIC,
	    SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC, CGROUP_SUPER_MAGIC,
	    CGROUP2_SUPER_MAGIC};
	struct statfs fs;

	// A file system that cannot be told gets one write per line, which
	// can lose nothing whatever the file keeps.
	if (fstatfs(fd, &fs) == -1)
		return true;
	for (unsigned long type : record_types)
		if (static_cast<unsigned long>(fs.f_type) == type)
			return true;
	return false;
}

// How a sink is written (settings.h): a regular file on a file system that
// stores bytes and a pipe or FIFO not in packet mode (O_DIRECT makes each
// write a packet) are streams; a socket is sent to.  Anything else may keep
// each write as a record of its own (a device such as /dev/kmsg), so it gets
// one write per line, as if nothing were batched.  Terminals are character
// devices like /dev/kmsg and go line by line too: telling them apart would
// cost a call, and nobody reads a terminal fast enough for the difference to
// show.
static void
find_kind(sink *s)
{
	struct stat st;

	s->kind = sink_kind::record;
	s->socket_type = 0;
	if (s->fd < 0 || fstat(s->fd, &st) == -1)
		return;
	if (S_ISREG(st.st_mode) && !on_record_file_system(s->fd))
		s->kind = sink_kind::stream;
	if (S_ISFIFO(st.st_mode)) {
		int flags = fcntl(s->fd, F_GETFL);
		if (flags != -1 && (flags & O_DIRECT) == 0)
			s->kind = sink_kind::stream;
	}
	if (S_ISSOCK(st.st_mode)) {
		socklen_t len = sizeof s->socket_type;
		s->kind = sink_kind::socket;
		if (getsockopt(s->fd, SOL_SOCKET, SO_TYPE, &s->socket_type,
		        &len) == -1)
			s->socket_type = 0;
	}
}

// A sink that takes a read's lines in one write.
static bool
takes_batches(const sink *s)
{
	return s->kind == sink_kind::stream ||
	    (s->kind == sink_kind::socket && s->socket_type == SOCK_STREAM);
}

// ---- cutting ----------------------------------------------------------

// End of the piece that starts at p, within [p, end): after its newline,
// after its 4095th byte, or at end.
static char *
piece_end(char *p, char *end)
{
	size_t room = std::min(static_cast<size_t>(end - p), piece_max);
	char *nl = static_cast<char *>(memchr(p, '\n', room));
	return nl != nullptr ? nl + 1 : p + room;
}

// The last cut in [start, end), where start begins a piece and only
// [scan, end) can hold a newline: after the last newline, then every 4095
// bytes.
static char *
last_cut(char *start, char *scan, char *end)
{
	char *nl = static_cast<char *>(memrchr(scan, '\n', end - scan));
	char *from = nl != nullptr ? nl + 1 : start;
	return from + (end - from) / piece_max * piece_max;
}

// Standard output's text of the pieces [p, end), each cut at its first zero
// byte as "%.*s" cuts it, moved together in place; returns its end.  Only
// standard output reads these bytes, and nothing reads them after it.
static char *
cut_at_nul(char *p, char *end)
{
	char *to = p;

	while (p < end) {
		char *next = piece_end(p, end);
		size_t keep = strnlen(p, next - p);
		memmove(to, p, keep);
		to += keep;
		p = next;
	}
	return to;
}

// ---- sending ------------------------------------------------------------

// The disk gets the output file's bytes as they come, a few MiB at a time,
// not all at once when the kernel's writeback age runs out: a flush at a
// reopen or at the end (flush_output_file) then waits only for the last of
// them, and a power loss takes less.  Starting the writeback does not wait
// for it.
static constexpr size_t writeback_bytes = 8 << 20;

static void
start_writeback(sink *file)
{
	if (file->unsynced < writeback_bytes)
		return;
	file->unsynced = 0;
	(void)sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Every write to the output file.  A failed or short write is not retried;
// a line it cut, or a line an earlier write left unfinished whose rest is
// now lost, ends there, and the next write begins with a newline so that
// the next line stands alone.  Otherwise the file gets the bytes exactly, a
// child's last line without newline included.
static ssize_t
file_write(supervisor_state *state, const char *p, size_t len)
{
	sink *file = &state->sinks[sink_is_file];

	if (file->cut) {
		struct stat st;
		// A file emptied in place meanwhile has no line left to end.
		bool emptied = fstat(file->fd, &st) == 0 &&
		    S_ISREG(st.st_mode) && st.st_size == 0;
		if (!emptied && sink_write(state, file, "\n", 1) != 1)
			return -1;
		file->cut = false;
		file->mid_line = false;
	}
	ssize_t n = sink_write(state, file, p, len);
	if (n > 0) {
		file->mid_line = p[n - 1] != '\n';
		file->unsynced += static_cast<size_t>(n);
		start_writeback(file);
	}
	if (n < static_cast<ssize_t>(len))
		file->cut = file->mid_line;
	return n;
}

// One piece, in the one write it would get on its own.  The output file
// gets every byte in one call: a failed or a short write warns, and is not
// retried.  Standard output gets the text up to a zero byte, as printf
// "%.*s" on an unbuffered stream does: short writes are finished, failures
// are silent.  A piece with nothing before its zero byte writes nothing: it
// neither ends an outage nor counts as a line lost in one, as a batch,
// which drops it, would not count it either.
static void
put_piece(const char *p, size_t len, sink *to, supervisor_state *state)
{
	if (to == &state->sinks[sink_is_file]) {
		ssize_t n = file_write(state, p, len);
		if (n == -1 || (n > 0 && static_cast<size_t>(n) < len))
			kivren_warn(state, "write");
		return;
	}
	len = strnlen(p, len);
	if (len == 0)
		return;
	while (len > 0) {
		ssize_t n = sink_write(state, to, p, len);
		if (n <= 0) {
			if (n == -1)
				sink_line_lost(state, to, errno);
			return;
		}
		p += n;
		len -= n;
	}
	sink_line_sent(state, to);
}

// The first end of a piece at or after p, the pieces counted from start.
static char *
boundary_at(char *start, char *p, char *end)
{
	while (start < p)
		start = piece_end(start, end);
	return start;
}

// A batch, the whole pieces [p, end), to the output file or to standard
// output, with the result of one put_piece per piece.  A sink that takes
// batches gets the batch in one write (standard output's after its zero
// bytes are cut out).  Any other gets one write per piece; so do the pieces
// after a failed batched write, so that each piece that cannot be written
// fails (and warns) once, as it would have on its own.
static void
put_batch(char *p, char *end, sink *to, supervisor_state *state)
{
	const bool to_stdout = to == &state->sinks[sink_is_stdout];
	char *const start = p;

	// Standard output is a sink only when nothing else reads the pieces,
	// so its zero bytes may be cut out in place.
	assert(
	    !to_stdout || (state->output_fd == -1 && !state->syslog_enabled));
	if (takes_batches(to)) {
		if (to_stdout && memchr(p, '\0', end - p) != nullptr)
			end = cut_at_nul(p, end);
		while (p < end) {
			ssize_t n = to_stdout
			    ? sink_write(state, to, p, end - p)
			    : file_write(state, p, end - p);
			if (n > 0) {
				p += n;
				// The file's short write cuts its piece, which is
				// not retried and warns as a failed one does;
				// standard output's is finished.
				if (!to_stdout && p < end) {
					char *next = boundary_at(start, p, end);
					if (next != p)
						kivren_warn(state, "write");
					p = next;
				}
				continue;
			}
			// A piece that was begun is lost with its write, as on its
			// own, and so is the one a write of nothing was given;
			// the ones after it are tried one by one.
			p = n == 0 ? piece_end(p, end)
			           : boundary_at(start, p, end);
			break;
		}
		// A batch left empty by the cut wrote nothing.
		if (to_stdout && p == end && end != start)
			sink_line_sent(state, to);
	}
	while (p < end) {
		char *next = piece_end(p, end);
		put_piece(p, next - p, to, state);
		p = next;
	}
}

// The one place the sinks are chosen: the whole pieces [p, end), a batch (a
// single piece is a batch of one), to syslog piece by piece, then to the
// output file, or else to standard output when the standard descriptors
// were kept.
static void
relay_pieces(char *p, char *end, supervisor_state *state)
{
	if (state->syslog_enabled) {
		// "%.*s" keeps the line's newline and cuts the text at a zero
		// byte.
		for (char *q = p; q < end;) {
			char *next = piece_end(q, end);
			sink_syslog(state, q, next - q);
			q = next;
		}
	}
	if (state->output_fd != -1)
		put_batch(p, end, &state->sinks[sink_is_file], state);
	else if (state->keep_std_fds != 0 && !state->syslog_enabled)
		put_batch(p, end, &state->sinks[sink_is_stdout], state);
}

// The incomplete line goes out as it is: its rest will not follow.  The
// one place where a partial line is passed on.
static void
flush_partial_line(supervisor_state *state)
{
	if (bytes_read > 0) {
		relay_pieces(line_buffer, line_buffer + bytes_read, state);
		bytes_read = 0;
	}
}

// ---- reading ------------------------------------------------------------

enum class read_result {
	data,        // bytes were read and their pieces passed on
	interrupted, // EINTR: the incomplete line waits for the next call
	empty,       // EAGAIN: nothing waits in the (non-blocking) pipe
	end_of_file, // the incomplete line was passed on
	failed,      // warned "read"; the incomplete line stays
};

// A supervisor gone quiet keeps the footprint of a quiet one: the pages of
// the read buffer that only a burst needed go back to the kernel (they come
// back zeroed when the next burst touches them), from the first page wholly
// past `used` bytes at its start on.  A page shared with those bytes or with
// other data is never given back.
static void
give_back_pages(size_t used)
{
	const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	const uintptr_t mask = ~(page - 1);
	const uintptr_t start = reinterpret_cast<uintptr_t>(read_buffer);
	uintptr_t from = (start + used + page - 1) & mask;
	uintptr_t to = (start + read_buffer_touched) & mask;
	if (page > 0 && to > from)
		(void)madvise(reinterpret_cast<void *>(from), to - from,
		    MADV_DONTNEED);
	read_buffer_touched = used;
}

// A read that fits in the page it starts in is small.
static constexpr size_t small_read = 4096;

// At the turn from a burst to small reads, so a busy relay pays nothing.
static void
quiet_again(size_t used)
{
	if (used > small_read) {
		read_buffer_touched = std::max(read_buffer_touched, used);
		return;
	}
	if (read_buffer_touched > small_read)
		give_back_pages(used);
}

bool
relay_pages_held(void)
{
	return read_buffer_touched > small_read;
}

void
relay_give_back_pages(void)
{
	// Between two reads the buffer holds nothing.
	if (relay_pages_held())
		give_back_pages(0);
}

// One read from `fd`, adding what it took to *taken.
static read_result
read_pipe(int fd, supervisor_state *state, size_t *taken)
{
	assert(state != nullptr);
	assert(bytes_read < piece_max);

	memcpy(read_buffer, line_buffer, bytes_read);
	ssize_t n = read(fd, read_buffer + bytes_read, READ_SIZE);
	if (n > 0) {
		*taken += n;
		quiet_again(bytes_read + n);
		char *end = read_buffer + bytes_read + n;
		// Only the new bytes can hold a newline: the kept ones had none.
		char *cut =
		    last_cut(read_buffer, read_buffer + bytes_read, end);
		relay_pieces(read_buffer, cut, state);
		bytes_read = end - cut;
		assert(bytes_read < piece_max);
		memcpy(line_buffer, cut, bytes_read);
		return read_result::data;
	}
	if (n == 0) {
		flush_partial_line(state);
		return read_result::end_of_file;
	}
	if (errno == EINTR)
		return read_result::interrupted;
	// An empty non-blocking pipe is the end of a drain, not an error.
	if (errno == EAGAIN)
		return read_result::empty;
	kivren_warn(state, "read");
	return read_result::failed;
}

bool
listen_child(int fd, supervisor_state *state)
{
	size_t taken = 0;
	read_result r = read_pipe(fd, state, &taken);

	return r == read_result::data || r == read_result::interrupted;
}

void
drain_child_output(supervisor_state *state)
{
	const int fd = state->pipe_fd[0];
	int waiting = 0;
	size_t taken = 0;
	read_result r;

	// The bound is in bytes: everything the ended child wrote is among
	// the bytes waiting now (a pipe's FIONREAD counts every byte it holds,
	// packets included), and a read may return fewer than it asks for,
	// one packet of a command that put the pipe in packet mode.  Reads
	// stop once that many bytes are taken, so a background process that
	// inherited the write end and goes on writing cannot keep the drain
	// going; an empty pipe ends it at once (the read end is non-blocking).
	(void)ioctl(fd, FIONREAD, &waiting);
	do
		r = read_pipe(fd, state, &taken);
	while (
	    (r == read_result::data && taken < static_cast<size_t>(waiting)) ||
	    r == read_result::interrupted);

	// No end of file came: the rest of the child's last line will not
	// follow, so pass on what there is.
	if (r == read_result::data || r == read_result::empty)
		flush_partial_line(state);
	// The drain is over.
}

// ---- the output file ------------------------------------------------------

// A regular file whose last byte is not a newline: a crash, a power loss, a
// full disk or a child that ended without one left a line unfinished
// there.  The write-only descriptor cannot tell; a reading one of the same
// file can.  Anything that cannot be read counts as ending well.
static bool
ends_mid_line(int fd, const char *path)
{
	struct stat st, rst;
	char last = '\n';

	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_size == 0)
		return false;
	int rfd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (rfd == -1)
		return false;
	if (fstat(rfd, &rst) == 0 && rst.st_dev == st.st_dev &&
	    rst.st_ino == st.st_ino && rst.st_size > 0 &&
	    pread(rfd, &last, 1, rst.st_size - 1) != 1)
		last = '\n';
	(void)close(rfd);
	return last != '\n';
}

int
open_output_file(supervisor_state *state)
{
	sink *file = &state->sinks[sink_is_file];
	int fd = open(state->output_file,
	    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

	state->output_fd = fd;
	if (fd < 0)
		return fd;
	// The description is ours alone: a FIFO without room must not hold
	// the supervisor (sinks.h).
	(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	// This run's first line stands alone; within the run, the file gets
	// the relay's bytes exactly.
	file->mid_line = file->cut = ends_mid_line(fd, state->output_file);
	return fd;
}

// The lines written so far on their way to the disk: a rotated file is
// whole there before it is compressed or shipped, and a stopped
// supervisor's output survives a power loss.  A descriptor that cannot be
// flushed (a FIFO, a terminal) has nothing to flush.
void
flush_output_file(supervisor_state *state)
{
	int fd = state->output_fd;

	if (fd >= 0 && fdatasync(fd) == -1 && errno != EINVAL)
		kivren_warn(state, "fdatasync");
}

void
reopen_output_file(supervisor_state *state)
{
	sink *file = &state->sinks[sink_is_file];
	struct stat was, is;

	// First, so that once the new file exists the old one is on disk.
	flush_output_file(state);
	// Not blocking: a FIFO without a reader fails at once (ENXIO), as a
	// failed reopen; the next SIGHUP tries again.
	int fd = open(state->output_file,
	    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
	if (fd == -1)
		kivren_warn(state, "%s", state->output_file);
	// The same file, not emptied meanwhile, goes on as it was; any other
	// starts afresh.
	if (fd == -1 || state->output_fd == -1 ||
	    fstat(state->output_fd, &was) == -1 || fstat(fd, &is) == -1 ||
	    was.st_dev != is.st_dev || was.st_ino != is.st_ino ||
	    is.st_size == 0)
		file->mid_line = file->cut = false;
	if (state->output_fd >= 0)
		close(state->output_fd);
	state->output_fd = fd;
	find_kind(file);
}

void
note_sink_kinds(supervisor_state *state)
{
	find_kind(&state->sinks[sink_is_file]);
	find_kind(&state->sinks[sink_is_stdout]);
}

size_t
held_line(const char **start)
{
	*start = line_buffer;
	return bytes_read;
}
