#!/bin/bash
# kivren under the init systems people run: a Debian release's systemd
# booted as PID 1 of a private PID and mount namespace over a minimal tree
# (.ci/debian-tree.sh), the kivren package installed in it with dpkg, and
# there the shipped unit, logrotate snippet and init script from contrib/,
# each adapted only in the service name (and one copy of the unit switched
# to syslog as its header says); the init script's options come from its
# defaults, then from /etc/default as its header says.
#
#   tests/systemd/run.sh PACKAGE.deb [SUITE [WORKDIR]]
#
# SUITE is bookworm (the default) or trixie; PACKAGE is the one built on that
# release (`make check-systemd` passes build-release/SUITE/'s, which
# .ci/debian-checks.sh builds in a tree of it): a package depends on the C
# library of the release it was built on, and dpkg refuses it on an older
# one (the `dpkg -i` below then fails).
#
# Needs root, PID and mount namespaces and the Debian package source; skips
# with a reason otherwise.  Every process it starts lives in that namespace
# (or is one of the two that make it) and is ended by pid on every way out.
# Deadlines scale with KIVREN_TEST_TIMEOUT_SCALE.
set -u
export LC_ALL=C

deb=${1:?usage: run.sh PACKAGE.deb [SUITE [WORKDIR]]}
suite=${2:-bookworm}
src=$(cd "$(dirname "$0")/../.." && pwd)
scale=${KIVREN_TEST_TIMEOUT_SCALE:-1}

skip() { echo "check-systemd($suite): SKIPPED: $*"; exit 0; }
note() { echo "check-systemd($suite): $*"; }
secs() { awk -v s="$1" -v k="$scale" 'BEGIN { printf "%d", s * k + 0.999 }'; }

[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, chroot, dpkg)"
command -v mmdebstrap >/dev/null || skip "mmdebstrap not installed (.ci/install-deps installs it)"
unshare --pid --fork --mount --net --propagation private true 2>/dev/null ||
	skip "no PID, mount and network namespaces here"
mountpoint -q /sys/fs/cgroup || skip "no cgroup file system at /sys/fs/cgroup (systemd needs one)"
[ -f "$deb" ] || { echo "check-systemd($suite): no package $deb" >&2; exit 1; }

base=${3:-$src/build-systemd}
mkdir -p "$base"
work=$(mktemp -d "$base/run.XXXXXX")
root=$work/root
unshare_pid=
sd_pid=
mm_pid=

# The namespace's PID 1 ends every process in it when it ends.  An orderly
# poweroff first, SIGKILL to it when that does not come in time.
stop_systemd() {
	[ -n "$sd_pid" ] || return 0
	if kill -0 "$sd_pid" 2>/dev/null; then
		timeout -k 2 "$(secs 10)" nsenter -t "$sd_pid" -m -p -r -w systemctl poweroff \
		    >/dev/null 2>&1
		wait_gone "$sd_pid" "$(secs 20)" || kill -KILL "$sd_pid" 2>/dev/null
	fi
	if [ -n "$unshare_pid" ]; then
		wait_gone "$unshare_pid" "$(secs 10)" || kill -KILL "$unshare_pid" 2>/dev/null
		wait "$unshare_pid" 2>/dev/null
	fi
	sd_pid=
	unshare_pid=
}

cleanup() {
	if [ -n "$mm_pid" ]; then
		kill -TERM "$mm_pid" 2>/dev/null
		wait "$mm_pid" 2>/dev/null
	fi
	stop_systemd
	# The mounts lived in the namespace; none may be left before removal.
	if grep -q " $root" /proc/self/mountinfo; then
		echo "check-systemd($suite): mounts left under $root; not removing $work" >&2
	elif [ -z "${KIVREN_SYSTEMD_KEEP:-}" ]; then
		rm -rf "$work"
	fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

wait_gone() { # pid seconds
	local end=$((SECONDS + $2))
	while kill -0 "$1" 2>/dev/null; do
		[ -d "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ] && return 0
		[ $SECONDS -ge $end ] && return 1
		sleep 0.1
	done
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
	local end=$((SECONDS + $(secs "$1")))
	shift
	until "$@"; do
		[ $SECONDS -ge $end ] && { "$@"; return; }
		sleep 0.1
	done
}

# ---- the tree -------------------------------------------------------------

# In the background, so that a signal to this script is not held up by it.
"$src/.ci/debian-tree.sh" "$suite" "$root" systemd systemd-sysv dbus procps logrotate &
mm_pid=$!
wait "$mm_pid"
mm_status=$?
mm_pid=
case $mm_status in
0) ;;
75) skip "the Debian package source is not reachable" ;;
*) echo "check-systemd($suite): no $suite tree" >&2; exit 1 ;;
esac

# No getty: the tree has no console of its own; no kernel modules to load.
for u in console-getty.service getty@.service container-getty@.service serial-getty@.service \
    systemd-modules-load.service; do
	ln -sf /dev/null "$root/etc/systemd/system/$u"
done
cp "$deb" "$root/root/kivren.deb"
install -m 0755 "$src/tests/systemd/command" "$root/usr/bin/kvdemo"
install -m 0755 "$src/tests/systemd/command" "$root/usr/bin/kvlog"
install -m 0755 "$src/tests/systemd/command" "$root/usr/bin/kvsysv"
# As shipped, each file adapted only in the service name; kvdemo's unit
# switched to syslog the way its header says.
sed -e 's/myservice/kvdemo/g' -e 's|-H -o /var/log/kvdemo.log|-S -T kvdemo|' \
    "$src/contrib/kivren.service" >"$root/etc/systemd/system/kvdemo.service"
grep -q -- '-S -T kvdemo /usr/bin/kvdemo' "$root/etc/systemd/system/kvdemo.service" ||
	{ echo "check-systemd($suite): the unit's ExecStart= has no '-H -o /var/log/myservice.log'" >&2; exit 1; }
sed 's/myservice/kvlog/g' "$src/contrib/kivren.service" >"$root/etc/systemd/system/kvlog.service"
for n in kvlog kvsysv; do
	sed "s/myservice/$n/g" "$src/contrib/kivren.logrotate" >"$root/etc/logrotate.d/$n"
done
sed 's/myservice/kvsysv/g' "$src/contrib/kivren.init" >"$root/etc/init.d/kvsysv"
chmod 0755 "$root/etc/init.d/kvsysv"

# ---- boot -----------------------------------------------------------------

note "booting systemd"
# Every setting the booted system writes stays in its namespaces: the net.*
# sysctls (its PID 1 raises net.unix.max_dgram_qlen) belong to a network
# namespace of its own, and the rest of /proc/sys is read-only inside, as a
# container manager makes it (systemd-sysctl then stands aside).
unshare --pid --fork --mount --net --propagation private /bin/sh -c '
	root=$1
	mount --bind "$root" "$root" &&
	mount -t proc proc "$root/proc" &&
	mount --bind "$root/proc/sys" "$root/proc/sys" &&
	mount -o remount,bind,ro "$root/proc/sys" &&
	mount --rbind /sys "$root/sys" &&
	# A /dev of its own with a few device nodes of the machine bound in: the
	# booted journald puts /dev/log there, never into the /dev of the machine.
	mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev" &&
	for n in null zero full random urandom tty; do
		touch "$root/dev/$n" && mount --bind "/dev/$n" "$root/dev/$n" || exit 1
	done &&
	mkdir "$root/dev/pts" "$root/dev/shm" &&
	mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts" &&
	ln -s pts/ptmx "$root/dev/ptmx" &&
	mount -t tmpfs -o nosuid,nodev tmpfs "$root/dev/shm" &&
	ln -s /proc/self/fd "$root/dev/fd" &&
	ln -s /proc/self/fd/0 "$root/dev/stdin" &&
	ln -s /proc/self/fd/1 "$root/dev/stdout" &&
	ln -s /proc/self/fd/2 "$root/dev/stderr" &&
	mount -t tmpfs tmpfs "$root/run" &&
	mount -t tmpfs tmpfs "$root/tmp" &&
	exec chroot "$root" env container=lxc /lib/systemd/systemd --system' sh "$root" \
    </dev/null >"$work/console.log" 2>&1 &
unshare_pid=$!

systemd_is_up() {
	[ -n "$sd_pid" ] || sd_pid=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null)
	sd_pid=${sd_pid%% *}
	[ -n "$sd_pid" ] && [[ $(readlink "/proc/$sd_pid/exe") == */systemd ]] || return 1
	case $(in_tree systemctl is-system-running 2>/dev/null) in
	running | degraded) return 0 ;;
	*) return 1 ;;
	esac
}

# in_tree COMMAND...: runs COMMAND inside the booted tree, bounded;
# in_tree_for SECONDS COMMAND... with another bound.
in_tree_for() {
	local limit=$1
	shift
	timeout -k 2 "$(secs "$limit")" nsenter -t "$sd_pid" -m -p -r -w \
	    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}
in_tree() { in_tree_for 60 "$@"; }

t0=$SECONDS
if ! wait_for 60 systemd_is_up; then
	tail -n 20 "$work/console.log" >&2
	echo "check-systemd($suite): systemd did not come up" >&2
	exit 1
fi
state=$(in_tree systemctl is-system-running)
note "systemd is $state after $((SECONDS - t0)) s"
[ "$state" = running ] || in_tree systemctl --failed --no-pager
in_tree dpkg -i /root/kivren.deb >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log" >&2; echo "check-systemd($suite): dpkg -i failed" >&2; exit 1; }
in_tree systemctl daemon-reload

# ---- cases ----------------------------------------------------------------

passed=0
failed=0
why=

# bad MESSAGE: records why the current case fails and fails it.
bad() { why="$why${why:+; }$*"; return 1; }

run_case() { # name function
	why=
	local t=$SECONDS
	if "$2" && [ -z "$why" ]; then
		passed=$((passed + 1))
		echo "PASS $suite/$1 ($((SECONDS - t)) s)"
	else
		failed=$((failed + 1))
		echo "FAIL $suite/$1: ${why:-failed}"
	fi
}

. "$src/tests/systemd/cases.sh"

for c in "${cases[@]}"; do
	run_case "$c" "case_${c//-/_}"
done

stop_systemd
echo "$suite: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
