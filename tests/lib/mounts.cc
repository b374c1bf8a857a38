// Mount namespaces and tmpfs mounts for tests; see mounts.h.

#include "mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "text.h"

namespace kivren_test {

namespace {

// Copies one entry of the host's /dev into the fresh one.
bool
copy_dev_entry(int olddev, const char *name, std::string &error)
{
	struct stat st;
	std::string target = std::string("/dev/") + name;

	// The link itself is examined, not its target, so that a symlink is recreated as a symlink and
	// a dangling one does not fail here.
	if (fstatat(olddev, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
		error = errno_text("stat " + target);
		return false;
	}
	if (S_ISLNK(st.st_mode)) {
		char buf[PATH_MAX];
		ssize_t n = readlinkat(olddev, name, buf, sizeof buf - 1);
		if (n < 0) {
			error = errno_text("readlink " + target);
			return false;
		}
		// readlinkat() does not terminate what it writes; the size passed to it leaves one byte
		// free for this zero.
		buf[n] = '\0';
		if (symlink(buf, target.c_str()) == -1) {
			error = errno_text("symlink " + target);
			return false;
		}
	} else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		if (mknod(target.c_str(), st.st_mode, st.st_rdev) == -1) {
			error = errno_text("mknod " + target);
			return false;
		}
		// mknod() applies the umask to the mode, so the permission bits are set again here.
		// Otherwise a node such as a 0666 one could end up closed to other users.
		chmod(target.c_str(), st.st_mode & 07777);
		if (chown(target.c_str(), st.st_uid, st.st_gid) == -1) {
			error = errno_text("chown " + target);
			return false;
		}
	} else if (S_ISDIR(st.st_mode)) {
		// pts, shm, mqueue and the like stay the host's own.
		std::string source =
		    "/proc/self/fd/" + std::to_string(olddev) + "/" + name;
		// The path through the descriptor still leads into the covered /dev, where the plain name
		// would now find the new tmpfs. MS_REC brings along whatever is mounted below the
		// directory.
		if (mkdir(target.c_str(), st.st_mode & 07777) == -1 ||
		    mount(source.c_str(), target.c_str(), nullptr,
		        MS_BIND | MS_REC, nullptr) == -1) {
			error = errno_text("bind " + target);
			return false;
		}
	}
	// Sockets, fifos and plain files are left out.
	return true;
}

} // namespace

MountNamespace::MountNamespace()
{
	if (!have_root("a mount namespace"))
		return;
	// The three descriptors are the way back for the destructor, so they must be open before
	// unshare() changes anything. Each failure returns with ok_ still unset and leaves the reason
	// for the caller to skip with.
	orig_ns_fd_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	if (orig_ns_fd_ < 0) {
		reason_ = errno_text("open /proc/self/ns/mnt");
		return;
	}
	orig_root_fd_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	orig_cwd_fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (orig_root_fd_ < 0 || orig_cwd_fd_ < 0) {
		reason_ = errno_text("open / and .");
		return;
	}
	if (unshare(CLONE_NEWNS) != 0) {
		reason_ = errno_text("unshare(CLONE_NEWNS)");
		return;
	}
	// Set before the next step can fail: from here on the process has left its first namespace,
	// and the destructor must bring it back even if this object never becomes ok.
	entered_ = true;
	// A new namespace starts as a copy whose shared mounts still propagate to the old one. Making
	// the whole tree private keeps later mounts and unmounts from reaching the host.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		reason_ = errno_text("making mounts private");
		return;
	}
	ok_ = true;
}

MountNamespace::~MountNamespace()
{
	// setns(2) also puts the root and the working directory at the
	// namespace's own root, which inside a chroot lies outside it: both
	// are taken back.
	if (entered_ &&
	    (setns(orig_ns_fd_, CLONE_NEWNS) != 0 ||
	        fchdir(orig_root_fd_) != 0 || chroot(".") != 0 ||
	        fchdir(orig_cwd_fd_) != 0))
		ADD_FAILURE()
		    << errno_text("back to the first mount namespace and root");
	// Runs after a partly failed constructor too; descriptors that were not opened are still
	// negative and are passed over.
	for (int fd : {orig_ns_fd_, orig_root_fd_, orig_cwd_fd_})
		if (fd >= 0)
			close(fd);
}

TmpfsMount::TmpfsMount(const std::string &dir, const std::string &options,
    bool device_nodes)
    : dir_(dir)
{
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
		reason_ = errno_text("mkdir " + dir);
		return;
	}
	unsigned long flags = MS_NOSUID | (device_nodes ? 0 : MS_NODEV);
	if (mount("kivren-test", dir.c_str(), "tmpfs", flags,
	        options.c_str()) != 0) {
		reason_ = errno_text("mount tmpfs on " + dir);
		return;
	}
	ok_ = true;
}

TmpfsMount::~TmpfsMount()
{
	// Only a mount this object made is undone. MNT_DETACH takes it out of the tree at once even
	// while a process still has files open there or other file systems are mounted below it, where
	// a plain umount would fail as busy.
	if (ok_ && umount2(dir_.c_str(), MNT_DETACH) != 0)
		ADD_FAILURE() << errno_text("umount " + dir_);
}

SmallDisk::SmallDisk(const std::string &dir, const std::string &size, bool full)
{
	if (!ns_.ok()) {
		reason_ = "no private mount namespace: " + ns_.skip_reason();
		return;
	}
	tmpfs_ = std::make_unique<TmpfsMount>(dir, "size=" + size);
	if (!tmpfs_->ok()) {
		reason_ = "no small tmpfs: " + tmpfs_->skip_reason();
		return;
	}
	// Zero counts as failure as well: it means that not a single byte fitted before the file
	// system refused.
	if (full && fill_file_system(dir + "/filler") <= 0) {
		reason_ = "the small tmpfs at " + dir + " could not be filled";
		return;
	}
	ok_ = true;
}

long long
fill_file_system(const std::string &path)
{
	int fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	static const char block[4096] = {};
	long long total = 0;
	for (;;) {
		// A write may be cut short when little room is left. Its bytes are counted and the loop
		// goes on, so that the next write reports the actual end with ENOSPC.
		ssize_t n = write(fd, block, sizeof block);
		if (n > 0) {
			total += n;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// Evaluated before close(), which may change errno.
		bool full = n < 0 && errno == ENOSPC;
		close(fd);
		return full ? total : -1;
	}
}

PrivateDev::PrivateDev()
{
	if (!ns_.ok()) {
		reason_ = ns_.skip_reason();
		return;
	}
	// The host's /dev, still reachable through this descriptor once the
	// tmpfs covers it.
	int olddev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (olddev == -1) {
		reason_ = errno_text("open /dev");
		return;
	}
	dev_.emplace("/dev", "mode=755", true);
	if (!dev_->ok()) {
		reason_ = dev_->skip_reason();
		close(olddev);
		return;
	}
	// closedir() closes the descriptor the stream was made from, so the stream gets a duplicate
	// and olddev stays usable for copy_dev_entry() during the loop.
	DIR *d = fdopendir(dup(olddev));
	if (d == nullptr) {
		reason_ = errno_text("read /dev");
		close(olddev);
		return;
	}
	std::string error;
	while (struct dirent *e = readdir(d)) {
		// /dev/log is the test's, whatever the host has there (on
		// systemd hosts a symlink into the journal).
		if (std::strcmp(e->d_name, ".") == 0 ||
		    std::strcmp(e->d_name, "..") == 0 ||
		    std::strcmp(e->d_name, "log") == 0)
			continue;
		if (!copy_dev_entry(olddev, e->d_name, error))
			break;
	}
	closedir(d);
	close(olddev);
	reason_ = error;
	// The first entry that fails ends the loop with error set, so a partly filled /dev is reported
	// as not ok.
	ok_ = error.empty();
}

} // namespace kivren_test
