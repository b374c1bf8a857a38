#!/bin/bash
# kivren under the init systems people run: Debian 12's systemd booted as
# PID 1 of a private PID and mount namespace over a minimal tree built by
# mmdebstrap, the kivren package installed in it with dpkg, and there the
# shipped unit, logrotate snippet and init script from contrib/, each
# adapted only in the service name (and the unit for logrotate in its
# output options).
#
#   tests/systemd/run.sh PACKAGE.deb [WORKDIR]
#
# Needs root, PID and mount namespaces and the Debian package source; skips
# with a reason otherwise.  Every process it starts lives in that namespace
# (or is one of the two that make it) and is ended by pid on every way out.
# Deadlines scale with KIVREN_TEST_TIMEOUT_SCALE.
set -u
export LC_ALL=C

deb=${1:?usage: run.sh PACKAGE.deb [WORKDIR]}
src=$(cd "$(dirname "$0")/../.." && pwd)
scale=${KIVREN_TEST_TIMEOUT_SCALE:-1}

skip() { echo "check-systemd: SKIPPED: $*"; exit 0; }
note() { echo "check-systemd: $*"; }
secs() { awk -v s="$1" -v k="$scale" 'BEGIN { printf "%d", s * k + 0.999 }'; }

[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, chroot, dpkg)"
command -v mmdebstrap >/dev/null || skip "mmdebstrap not installed (.ci/install-deps installs it)"
unshare --pid --fork --mount --propagation private true 2>/dev/null ||
	skip "no PID and mount namespaces here"
mountpoint -q /sys/fs/cgroup || skip "no cgroup file system at /sys/fs/cgroup (systemd needs one)"
[ -f "$deb" ] || { echo "check-systemd: no package $deb" >&2; exit 1; }

base=${2:-$src/build-systemd}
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
		echo "check-systemd: mounts left under $root; not removing $work" >&2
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

note "building a Debian 12 tree with mmdebstrap"
t0=$SECONDS
# In the background, so that a signal to this script is not held up by it.
timeout -k 10 "$(secs 600)" mmdebstrap --variant=apt \
    --include=systemd,systemd-sysv,dbus,procps,logrotate bookworm "$root" \
    >"$work/mmdebstrap.log" 2>&1 &
mm_pid=$!
wait "$mm_pid"
mm_status=$?
mm_pid=
if [ "$mm_status" -ne 0 ]; then
	if grep -Eq "Failed to fetch|Temporary failure resolving|Could not (connect|resolve)|Unable to connect|Network is unreachable" \
	    "$work/mmdebstrap.log"; then
		tail -n 5 "$work/mmdebstrap.log"
		skip "the Debian package source is not reachable"
	fi
	tail -n 20 "$work/mmdebstrap.log" >&2
	echo "check-systemd: mmdebstrap failed" >&2
	exit 1
fi
note "tree built in $((SECONDS - t0)) s"

# No getty: the tree has no console of its own.
for u in console-getty.service getty@.service container-getty@.service serial-getty@.service; do
	ln -sf /dev/null "$root/etc/systemd/system/$u"
done
cp "$deb" "$root/root/kivren.deb"
install -m 0755 "$src/tests/systemd/command" "$root/usr/bin/kvdemo"
install -m 0755 "$src/tests/systemd/command" "$root/usr/bin/kvlog"
install -m 0755 "$src/tests/systemd/command" "$root/usr/bin/kvsysv"
sed 's/myservice/kvdemo/g' "$src/contrib/kivren.service" >"$root/etc/systemd/system/kvdemo.service"
sed -e 's/myservice/kvlog/g' -e 's|-S -T kvlog|-H -o /var/log/kvlog.log|' \
    "$src/contrib/kivren.service" >"$root/etc/systemd/system/kvlog.service"
grep -q -- '-H -o /var/log/kvlog.log' "$root/etc/systemd/system/kvlog.service" ||
	{ echo "check-systemd: the unit's ExecStart= has no '-S -T myservice'" >&2; exit 1; }
sed 's/myservice/kvlog/g' "$src/contrib/kivren.logrotate" >"$root/etc/logrotate.d/kvlog"
sed 's/myservice/kvsysv/g' "$src/contrib/kivren.init" >"$root/etc/init.d/kvsysv"
chmod 0755 "$root/etc/init.d/kvsysv"

# ---- boot -----------------------------------------------------------------

note "booting systemd"
unshare --pid --fork --mount --propagation private /bin/sh -c '
	root=$1
	mount --bind "$root" "$root" &&
	mount -t proc proc "$root/proc" &&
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
	echo "check-systemd: systemd did not come up" >&2
	exit 1
fi
state=$(in_tree systemctl is-system-running)
note "systemd is $state after $((SECONDS - t0)) s"
[ "$state" = running ] || in_tree systemctl --failed --no-pager
in_tree dpkg -i /root/kivren.deb >"$work/dpkg.log" 2>&1 ||
	{ cat "$work/dpkg.log" >&2; echo "check-systemd: dpkg -i failed" >&2; exit 1; }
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
		echo "PASS $1 ($((SECONDS - t)) s)"
	else
		failed=$((failed + 1))
		echo "FAIL $1: ${why:-failed}"
	fi
}

. "$src/tests/systemd/cases.sh"

for c in "${cases[@]}"; do
	run_case "$c" "case_${c//-/_}"
done

stop_systemd
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
