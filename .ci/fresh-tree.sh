#!/bin/bash
# The README's Quick start, proven on a fresh Debian release:
#
#   .ci/fresh-tree.sh [SUITE]     bookworm (the default) or trixie
#
# A new minimal tree (.ci/debian-tree.sh: mmdebstrap's apt variant with git
# and sudo, nothing more), a clone of the
# commit under test in it, and the Quick start's commands run there one after
# the other, exactly as the README writes them, as root in a login-like
# environment.  The tree is a chroot whose root is bound on itself, in private
# mount and pid namespaces: its own proc, devpts, /run and /tmp (a tmpfs, as
# on many servers), the host's /sys; every process in it ends with the step
# (--kill-child: also when this script is killed).
#
# Needs root, mmdebstrap, util-linux and the Debian mirror.  KEEP_TREE=1 keeps
# the tree (its path is printed) to look into after a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=${1:-bookworm}
fail() { echo "fresh-tree($suite): FAIL: $*" >&2; exit 1; }
note() { echo "fresh-tree($suite): $*"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (chroot, mounts)"
command -v git >/dev/null || fail "git not found"

# The commands are the indented lines of the Quick start section, verbatim.
commands=$(sed -n '/^## Quick start/,/^## /{/^    [^ ]/s/^    //p}' README.md)
[ "$(printf '%s\n' "$commands" | grep -c .)" -eq 2 ] ||
	fail "the README's Quick start should hold exactly two commands, not: $commands"

work=$(mktemp -d /var/tmp/kivren-fresh.XXXXXX)
cleanup() {
	if [ "${KEEP_TREE:-}" = 1 ]; then
		note "tree kept in $work/root"
	else
		# Every mount lived in the namespace that has ended; never cross one.
		rm -rf --one-file-system "$work"
	fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

root=$work/root
start=$SECONDS
.ci/debian-tree.sh "$suite" "$root" git sudo || fail "no $suite tree"

git bundle create --quiet "$root/root/kivren.bundle" HEAD
printf '%s\n' "$commands" >"$root/root/quickstart-commands"

# Runs inside the chroot: clone, then each command in turn, timed.
cat >"$root/root/quickstart-run" <<'RUN'
set -eu
git clone --quiet /root/kivren.bundle /root/kivren
cd /root/kivren
n=0
while IFS= read -r command; do
	n=$((n + 1))
	echo "fresh-tree: \$ $command"
	start=$(date +%s)
	status=0
	bash -c "$command" </dev/null || status=$?
	echo "fresh-tree: command $n ended with status $status after $(($(date +%s) - start)) s"
	[ "$status" -eq 0 ] || exit 1
done </root/quickstart-commands
RUN
# Its lines name the release: trees of two releases may run side by side.
sed -i "s/fresh-tree: /fresh-tree($suite): /" "$root/root/quickstart-run"

# A user's shell on a fresh machine: none of CI's environment, only the test
# timeout scale when CI sets one.
env_args=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8
	PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
[ -z "${KIVREN_TEST_TIMEOUT_SCALE:-}" ] ||
	env_args+=("KIVREN_TEST_TIMEOUT_SCALE=$KIVREN_TEST_TIMEOUT_SCALE")

status=0
unshare --mount --propagation private --pid --fork --kill-child \
	env ROOT="$root" /bin/bash -euc '
	mount --bind "$ROOT" "$ROOT"
	mount -t proc proc "$ROOT/proc"
	mount --rbind /sys "$ROOT/sys"
	mount --make-rslave "$ROOT/sys"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts"
	mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/dev/shm"
	mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$ROOT/run"
	mkdir -m 1777 "$ROOT/run/lock"
	mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/tmp"
	# This shell stays as the namespace'"'"'s init and reaps what is orphaned.
	status=0
	chroot "$ROOT" env -i "$@" /bin/sh /root/quickstart-run || status=$?
	exit "$status"
	' fresh-tree "${env_args[@]}" || status=$?

[ "$status" -eq 0 ] || fail "the Quick start failed in the fresh tree (status $status)"
note "OK: both Quick start commands passed in a fresh $suite tree in $((SECONDS - start)) s"
