#!/bin/sh
# The package's life in a plain Debian tree, as piuparts checks it, run there
# by .ci/debian-checks.sh as root:
#
#   package-steps.sh VERSION TENTHS
#
# TENTHS bounds each wait, in tenths of a second (scaled by the caller).
# with /root/kivren.deb (VERSION), /root/kivren-prev.deb (an earlier
# version) and /root/kvsysv.init (contrib/kivren.init for a service named
# kvsysv).  The previous version installed, upgraded to this one, the init
# script's service started and the package removed under it (its stop must
# still stop it), purged; then this version alone installed, removed and
# purged.  After each purge the tree holds what it held before the first
# install, and nothing else.
set -eu
version=${1:?usage: package-steps.sh VERSION TENTHS}
tenths=${2:?usage: package-steps.sh VERSION TENTHS}
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "step: $*"; }

# The tree's files and directories, less what changes by itself (apt's and
# dpkg's own records, logs, caches, the mounted ones) and this script's.
snapshot() {
	find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
	    -o -path /root -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
	    -o -path /var/lib/dpkg -o -path /src \) -prune -o -print | sort
}

# wait_for COMMAND...: polls COMMAND until it succeeds, at most TENTHS times.
wait_for() {
	n=0
	until "$@"; do
		n=$((n + 1))
		[ "$n" -le "$tenths" ] || return 1
		sleep 0.1
	done
}

installed_version() { dpkg-query -W -f='${Version}' kivren 2>/dev/null; }

# The program runs (its libraries are there) and prints its usage.
program_runs() {
	/usr/sbin/kivren -h 2>/tmp/usage || fail "kivren -h exited with $?"
	grep -q '^usage: kivren ' /tmp/usage || fail "kivren -h printed no usage"
}

# Every file the package lists is there.
files_present() {
	dpkg -L kivren >/tmp/files
	while read -r f; do
		[ -e "$f" ] || fail "$f of the package is missing"
	done </tmp/files
}

# Nothing of the package is left: its files, its directories of its own,
# dpkg's record of it, any file the tree did not hold before.
all_gone() { # what
	if dpkg -s kivren >/dev/null 2>&1; then fail "kivren still known to dpkg after $1"; fi
	! ls /var/lib/dpkg/info/kivren.* >/dev/null 2>&1 || fail "dpkg's files of kivren left after $1"
	apt-get -q -y autoremove --purge >/dev/null
	snapshot >/tmp/after
	diff /tmp/before /tmp/after >/tmp/diff || { cat /tmp/diff; fail "the tree differs after $1"; }
}

snapshot >/tmp/before

step "install the previous version"
apt-get -q -y install /root/kivren-prev.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get install"; }
[ "$(installed_version)" = "$version~prev" ] || fail "installed: $(installed_version)"
program_runs

step "upgrade to $version"
apt-get -q -y install /root/kivren.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "the upgrade"; }
[ "$(installed_version)" = "$version" ] || fail "installed after the upgrade: $(installed_version)"
files_present
program_runs

step "the init script's service running, then dpkg -r kivren, then its stop"
install -m 0755 /root/kvsysv.init /etc/init.d/kvsysv
printf 'DAEMON=/usr/bin/sleep\nDAEMON_ARGS=1000\n' >/etc/default/kvsysv
/etc/init.d/kvsysv start >/tmp/init.out 2>&1 || { cat /tmp/init.out; fail "start: status $?"; }
sup=$(cat /run/kivren/kvsysv.pid)
[ "$(cat "/proc/$sup/comm")" = kivren ] || fail "the -P file holds $sup, no kivren"
# The start returns once the -P file is written; the child comes after.
child_runs() {
	child=$(cat /run/kivren/kvsysv.child.pid 2>/dev/null) && [ -n "$child" ] &&
	    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = sleep ]
}
wait_for child_runs || fail "no sleep in the -p file: '$(cat /run/kivren/kvsysv.child.pid 2>&1)'"
dpkg -r kivren >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[ ! -e /usr/sbin/kivren ] || fail "dpkg -r left /usr/sbin/kivren"
status=0
/etc/init.d/kvsysv status >/tmp/init.out 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "status after dpkg -r: $status ($(cat /tmp/init.out)), the service runs"
grep -q 'is running' /tmp/init.out || fail "status after dpkg -r said: $(cat /tmp/init.out)"
status=0
/etc/init.d/kvsysv stop >/tmp/init.out 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "stop after dpkg -r: status $status ($(cat /tmp/init.out))"
if [ -d "/proc/$sup" ] || [ -d "/proc/$child" ]; then
	fail "stop after dpkg -r returned $status while the supervisor or the child runs"
fi
[ ! -e /run/kivren/kvsysv.pid ] && [ ! -e /run/kivren/kvsysv.child.pid ] ||
	fail "stop after dpkg -r left the pidfiles"
status=0
/etc/init.d/kvsysv status >/tmp/init.out 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "status after the stop: $status ($(cat /tmp/init.out))"
grep -q 'not running' /tmp/init.out || fail "status after the stop said: $(cat /tmp/init.out)"
/etc/init.d/kvsysv stop >/tmp/init.out 2>&1 || fail "a second stop: status $?"
# The service's own files are the administrator's, not the package's.
rm -f /etc/init.d/kvsysv /etc/default/kvsysv /var/log/kvsysv.log

step "purge"
dpkg --purge kivren >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg --purge"; }
all_gone "the purge"

step "install $version alone, remove, purge"
apt-get -q -y install /root/kivren.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get install"; }
files_present
program_runs
dpkg -r kivren >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
# No conffiles: dpkg -r already takes every file.
while read -r f; do
	[ -d "$f" ] || [ ! -e "$f" ] || fail "dpkg -r left $f"
done </tmp/files
[ ! -e /usr/share/doc/kivren ] || fail "dpkg -r left /usr/share/doc/kivren"
dpkg --purge kivren >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg --purge"; }
all_gone "remove and purge"
echo "all steps passed"
