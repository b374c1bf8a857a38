// Pidfiles locked with flock(2), found again through their directory.

#include "compat/pidfile.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct pidfh {
	bool used;
	int fd;                  // the locked pidfile
	int dirfd;               // its directory, for the removal
	dev_t dev;               // identity of the locked file, to tell it from
	ino_t ino;               // a file that later took its name
	char name[NAME_MAX + 1]; // final component, relative to dirfd
};

// The program holds two pidfiles; a few more slots cost nothing.  Each
// holds a final component, not a path: sized by PATH_MAX, the pool spread
// the small variables around it over two pages where one does.
static struct pidfh pidfh_pool[4];

// An opener that lost the race against a removal may lock a file whose name
// is already gone; it then opens the name again, a bounded number of times.
static const int open_attempts = 5;

static void
close_keep_errno(int fd)
{
	int saved = errno;

	if (fd >= 0)
		(void)close(fd);
	errno = saved;
}

// Reads the pid the lock holder wrote; -1 when there is none (empty file,
// or text that is not a pid).
static pid_t
read_other_pid(int fd)
{
	char buf[32];
	ssize_t n;

	do
		n = pread(fd, buf, sizeof(buf) - 1, 0);
	while (n < 0 && errno == EINTR);
	if (n <= 0)
		return -1;

	long long pid = 0;
	ssize_t i = 0;
	for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
		pid = pid * 10 + (buf[i] - '0');
		if (pid > INT_MAX)
			return -1;
	}
	if (i == 0 || pid == 0 || (i < n && buf[i] != '\n'))
		return -1;
	return static_cast<pid_t>(pid);
}

// Splits `path` into the directory, opened as `*dirfd`, and the final
// component, copied into `name`.
static int
open_parent(const char *path, int *dirfd, char *name)
{
	size_t len = strlen(path);

	if (len == 0) {
		errno = ENOENT;
		return -1;
	}
	if (len >= PATH_MAX) {
		errno = ENAMETOOLONG;
		return -1;
	}
	const char *slash = strrchr(path, '/');
	const char *base = slash != nullptr ? slash + 1 : path;
	if (*base == '\0') {
		// "dir/": names a directory, never a file to create.
		errno = EISDIR;
		return -1;
	}
	if (strlen(base) > NAME_MAX) {
		// What openat would say of the name.
		errno = ENAMETOOLONG;
		return -1;
	}

	char dir[PATH_MAX];
	if (slash == nullptr) {
		dir[0] = '.';
		dir[1] = '\0';
	} else if (slash == path) {
		dir[0] = '/';
		dir[1] = '\0';
	} else {
		size_t dlen = static_cast<size_t>(slash - path);
		memcpy(dir, path, dlen);
		dir[dlen] = '\0';
	}

	int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	memcpy(name, base, len - static_cast<size_t>(base - path) + 1);
	*dirfd = fd;
	return 0;
}

// True while `name` in `dirfd` is the very file open as `fd`.
static bool
name_is_file(int dirfd, const char *name, dev_t dev, ino_t ino)
{
	struct stat cur;

	if (fstatat(dirfd, name, &cur, AT_SYMLINK_NOFOLLOW) != 0)
		return false;
	return cur.st_dev == dev && cur.st_ino == ino;
}

struct pidfh *
pidfile_open(const char *path, mode_t mode, pid_t *other_pid)
{
	struct pidfh *pfh = nullptr;

	for (struct pidfh &slot : pidfh_pool) {
		if (!slot.used) {
			pfh = &slot;
			break;
		}
	}
	if (pfh == nullptr) {
		errno = EMFILE;
		return nullptr;
	}
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}

	int dirfd;
	if (open_parent(path, &dirfd, pfh->name) != 0)
		return nullptr;

	for (int attempt = 1;; attempt++) {
		int fd = openat(dirfd, pfh->name,
		    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
		    mode);
		if (fd < 0) {
			close_keep_errno(dirfd);
			return nullptr;
		}
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			if (errno == EWOULDBLOCK) {
				if (other_pid != nullptr)
					*other_pid = read_other_pid(fd);
				errno = EEXIST;
			}
			close_keep_errno(fd);
			close_keep_errno(dirfd);
			return nullptr;
		}

		struct stat st;
		if (fstat(fd, &st) != 0) {
			close_keep_errno(fd);
			close_keep_errno(dirfd);
			return nullptr;
		}
		if (!name_is_file(dirfd, pfh->name, st.st_dev, st.st_ino)) {
			// The previous holder removed the name between our
			// open and our lock: this inode is nobody's pidfile.
			(void)close(fd);
			if (attempt < open_attempts)
				continue;
			close_keep_errno(dirfd);
			errno = EAGAIN;
			return nullptr;
		}
		if (ftruncate(fd, 0) != 0) {
			close_keep_errno(fd);
			close_keep_errno(dirfd);
			return nullptr;
		}

		pfh->used = true;
		pfh->fd = fd;
		pfh->dirfd = dirfd;
		pfh->dev = st.st_dev;
		pfh->ino = st.st_ino;
		return pfh;
	}
}

int
pidfile_write(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	return pidfile_write_pid(pfh, getpid());
}

int
pidfile_write_pid(struct pidfh *pfh, pid_t pid)
{
	assert(pid > 0);
	if (pfh == nullptr)
		return 0;

	// The pid goes in before the old text is cut off, so a reader never
	// finds the file empty while a pid is being replaced.
	char buf[16];
	unsigned long n = static_cast<unsigned long>(pid);
	char *p = buf + sizeof(buf);
	*--p = '\n';
	do
		*--p = static_cast<char>('0' + n % 10);
	while ((n /= 10) != 0);
	size_t len = static_cast<size_t>(buf + sizeof(buf) - p);

	ssize_t done;
	do
		done = pwrite(pfh->fd, p, len, 0);
	while (done < 0 && errno == EINTR);
	if (done < 0)
		return -1;
	if (static_cast<size_t>(done) != len) {
		errno = EIO;
		return -1;
	}
	return ftruncate(pfh->fd, static_cast<off_t>(len));
}

int
pidfile_remove(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;

	// A name that now refers to another file (or to none) is left alone.
	int rv = 0;
	if (name_is_file(pfh->dirfd, pfh->name, pfh->dev, pfh->ino) &&
	    unlinkat(pfh->dirfd, pfh->name, 0) != 0)
		rv = -1;

	// Closing the last descriptor of the description drops the lock.
	close_keep_errno(pfh->fd);
	close_keep_errno(pfh->dirfd);
	pfh->fd = -1;
	pfh->dirfd = -1;
	pfh->name[0] = '\0';
	pfh->used = false;
	return rv;
}

int
pidfile_fileno(const struct pidfh *pfh)
{
	if (pfh == nullptr || !pfh->used) {
		errno = EINVAL;
		return -1;
	}
	return pfh->fd;
}

// Where a path leads: the file under its final component, or, while that
// name does not exist, the directory the open would create it in.
struct pidfile_place {
	bool exists;
	dev_t dev;
	ino_t ino;
	char name[PATH_MAX];
};

static bool
find_place(const char *path, struct pidfile_place *place)
{
	int dirfd;
	struct stat st = {};

	if (open_parent(path, &dirfd, place->name) != 0)
		return false;
	bool found = fstatat(dirfd, place->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
	bool known = found || (errno == ENOENT && fstat(dirfd, &st) == 0);
	(void)close(dirfd);
	place->exists = found;
	place->dev = st.st_dev;
	place->ino = st.st_ino;
	return known;
}

bool
pidfile_same(const char *a, const char *b)
{
	static struct pidfile_place first, second;

	if (a == nullptr || b == nullptr || !find_place(a, &first) ||
	    !find_place(b, &second))
		return false;
	if (first.exists != second.exists || first.dev != second.dev ||
	    first.ino != second.ino)
		return false;
	return first.exists || strcmp(first.name, second.name) == 0;
}
