// Mount namespaces for tests: the test process in a namespace of its own,
// small tmpfs mounts inside it, and a private /dev for the syslog socket.
//
// Every process the test starts afterwards, the kivren binary and its
// detached supervisor among them, inherits the namespace.  The host's mounts
// and its /dev are never changed.  Needs root and a kernel that allows mount
// namespaces, and no other thread in the test process while an object here
// is made or destroyed (gtest has none); when something is missing, ok() is
// false and skip_reason() says why: callers GTEST_SKIP().

#ifndef KIVREN_TEST_MOUNTS_H
#define KIVREN_TEST_MOUNTS_H

#include <memory>
#include <optional>
#include <string>

#include "facility.h"

namespace kivren_test {

// The test process in a mount namespace of its own whose mounts propagate
// nowhere.  The destructor returns the process to the namespace (and the
// root and working directories) it started in.
class MountNamespace : public Facility {
public:
	MountNamespace();
	~MountNamespace();

private:
	bool entered_ = false;
	int orig_ns_fd_ = -1;
	int orig_root_fd_ = -1;
	int orig_cwd_fd_ = -1;
};

// A tmpfs mounted on `dir` (created if missing) with `options`
// ("size=256k"), unmounted by the destructor.  Device nodes work in it only
// with `device_nodes`.
class TmpfsMount : public Facility {
public:
	TmpfsMount(const std::string &dir, const std::string &options,
	    bool device_nodes = false);
	~TmpfsMount();

private:
	std::string dir_;
};

// A small tmpfs of `size` (mount's "size=" value) at `dir`, inside a mount
// namespace of the test's own: a disk a test may fill up without touching
// the machine's.  With `full`, a file "filler" in it has taken all its room
// already (fill_file_system): every write that needs room fails.
class SmallDisk : public Facility {
public:
	SmallDisk(const std::string &dir, const std::string &size,
	    bool full = false);

private:
	// In this order, so that the tmpfs is unmounted before the namespace is
	// left.
	MountNamespace ns_;
	std::unique_ptr<TmpfsMount> tmpfs_;
};

// Writes `path` until the file system refuses more (ENOSPC); returns the
// bytes written, or -1 on another error.
long long fill_file_system(const std::string &path);

// A mount namespace with a fresh /dev: a tmpfs in which the host's device
// nodes are recreated (mknod with the same numbers), its symlinks copied and
// its subdirectories (pts, shm, ...) bind-mounted, so that everything but
// /dev/log behaves as before.  Only one may exist at a time.
class PrivateDev : public Facility {
public:
	PrivateDev();

private:
	// Declared in this order so that /dev is unmounted before the
	// namespace is left.
	MountNamespace ns_;
	std::optional<TmpfsMount> dev_;
};

} // namespace kivren_test

#endif
