#!/bin/bash
# Debian's own checks of the package, on one release, in fresh trees of that
# release (.ci/debian-tree.sh), each a chroot in private mount and pid
# namespaces:
#
#   .ci/debian-checks.sh SUITE      bookworm or trixie
#
# In a build tree (at first only the package build's own dependencies,
# .ci/install-deps deb, and blhc: the build proves that set is enough; the
# other checkers come after it):
#  - the package built twice (`make deb`), from different build paths, in
#    different time zones and under different umasks: the packages must be
#    bit-identical (reproducible);
#  - blhc on the first build's log: every compile and link line with the
#    flags dpkg-buildflags gives (--all: each hardening flag; --debian: PIE
#    is the compiler's default, no flag);
#  - hardening-check on the packaged program: every protection it knows, or
#    else no worse than the release's own dpkg, which is built with
#    hardening=+all too: what a release's toolchain cannot give (the control
#    flow marks that Debian's C start files lack, so that the linker drops
#    them) or its dpkg-buildflags does not offer (stack clash and control
#    flow protection on Debian 12) is reported, not failed;
#  - autopkgtest (debian/tests/control) with its null runner: the tree is
#    the test bed, as a CI machine cannot boot a virtual machine for it.
# In a plain tree (only apt, init-functions and procps), what piuparts
# checks: install, upgrade from the previous version's package, remove,
# purge, and nothing left behind but what was there before; besides, the
# init script stopping a running service after `dpkg -r`.  The project's own
# steps rather than piuparts: kivren is in no archive, so piuparts' upgrade
# test would have no previous version to start from, and its own chroots
# need debootstrap and a mirror of their own on the CI machine.  The
# previous version is the same package under a lower version (0.1.0~prev),
# until a released one exists.
#
# The package stays in build-release/SUITE/ (`make check-systemd` installs
# it in the same release's tree).  Needs root, util-linux, mmdebstrap and
# the Debian mirror; prints one line a check and "N passed, N failed" last.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=${1:?usage: debian-checks.sh SUITE}
src=$PWD
out=$src/build-release/$suite
name="debian-checks($suite)"
note() { echo "$name: $*"; }
die() { echo "$name: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root (chroot, mounts, dpkg)"
version=$(make -s version)

work=$(mktemp -d /var/tmp/kivren-checks.XXXXXX)
tree_pids=
cleanup() {
	local p
	for p in $tree_pids; do kill -TERM "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	if [ "${KEEP_TREE:-}" = 1 ]; then
		note "trees kept in $work"
	else
		# Every mount lived in a namespace that has ended; never cross one.
		rm -rf --one-file-system "$work"
	fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

passed=0
failed=0
verdict() { # name status [time]
	if [ "$2" -eq 0 ]; then
		passed=$((passed + 1))
		echo "$name: $1: ok${3:+ ($3 s)}"
	else
		failed=$((failed + 1))
		echo "$name: $1: FAILED${3:+ ($3 s)}"
	fi
}

# in_tree ROOT COMMAND...: COMMAND run as root in the chroot ROOT with its own
# proc, devpts, /run and /tmp, the host's /sys, and this source tree
# read-only at /src; every process of it ends with it.
in_tree() {
	local root=$1
	shift
	unshare --mount --propagation private --pid --fork --kill-child \
	    env ROOT="$root" SRC="$src" /bin/bash -euc '
		mount --bind "$ROOT" "$ROOT"
		mount -t proc proc "$ROOT/proc"
		mount --rbind /sys "$ROOT/sys"
		mount --make-rslave "$ROOT/sys"
		mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts"
		mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/dev/shm"
		mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$ROOT/run"
		mkdir -m 1777 "$ROOT/run/lock"
		mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/tmp"
		mkdir -p "$ROOT/src"
		mount --bind "$SRC" "$ROOT/src"
		mount -o remount,bind,ro "$ROOT/src"
		status=0
		chroot "$ROOT" env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
		    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		    ${KIVREN_TEST_TIMEOUT_SCALE:+KIVREN_TEST_TIMEOUT_SCALE=$KIVREN_TEST_TIMEOUT_SCALE} \
		    "$@" || status=$?
		exit "$status"
		' in-tree "$@" </dev/null
}

# ---- the trees, side by side ------------------------------------------------

start=$SECONDS
build=$work/build
plain=$work/plain
# shellcheck disable=SC2046 # the set is a list of words
.ci/debian-tree.sh "$suite" "$build" $(.ci/install-deps -l deb) blhc &
build_pid=$!
# init-functions (sysvinit-utils; Essential on 12, not on 13) for the init
# script; procps for pgrep.
.ci/debian-tree.sh "$suite" "$plain" sysvinit-utils procps &
plain_pid=$!
tree_pids="$build_pid $plain_pid"
status=0
wait "$build_pid" || status=$?
wait "$plain_pid" || status=$((status ? status : $?))
tree_pids=
[ "$status" -ne 75 ] || die "the Debian package source is not reachable"
[ "$status" -eq 0 ] || die "no $suite trees"
note "trees made in $((SECONDS - start)) s"

# ---- two builds: reproducible ---------------------------------------------

arch=$(in_tree "$build" dpkg --print-architecture)
deb=kivren_${version}_$arch.deb
dbgsym=kivren-dbgsym_${version}_$arch.deb
# The first build in /build/first, in UTC, under umask 022; the second from
# another path (deeper, other names), in another time zone (+14 against UTC),
# under another umask.
t=$SECONDS
status=0
in_tree "$build" sh -c 'umask 022; TZ=UTC make -C /src deb DEB_DIR=/build/first' \
    >"$work/first.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || tail -n 40 "$work/first.log"
verdict "package build" "$status" $((SECONDS - t))
[ "$status" -eq 0 ] || die "the package does not build on $suite"
t=$SECONDS
status=0
in_tree "$build" sh -c 'umask 007; TZ=Pacific/Kiritimati make -C /src deb DEB_DIR=/var/tmp/other/place' \
    >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || tail -n 40 "$work/second.log"
if [ "$status" -eq 0 ]; then
	for f in "$deb" "$dbgsym"; do
		cmp -s "$build/build/first/$f" "$build/var/tmp/other/place/$f" && continue
		status=1
		echo "$name: $f differs between the two builds:"
		diff <(dpkg-deb -c "$build/build/first/$f") <(dpkg-deb -c "$build/var/tmp/other/place/$f") |
		    head -n 20 || true
	done
fi
verdict "reproducible (two paths, time zones, umasks)" "$status" $((SECONDS - t))

mkdir -p "$out"
rm -f "$out"/*.deb
cp "$build/build/first/$deb" "$build/build/first/$dbgsym" "$out/"

# ---- the build log and the binary's hardening -----------------------------

status=0
cp "$work/first.log" "$out/build.log"
cp "$work/first.log" "$build/root/build.log"
in_tree "$build" blhc --all --debian /root/build.log >"$work/blhc" 2>&1 && [ ! -s "$work/blhc" ] || status=1
[ "$status" -eq 0 ] || head -n 20 "$work/blhc"
verdict "blhc --all --debian on the build log" "$status"

# The other checkers, and the as-installed test's Depends (debian/tests), so
# that autopkgtest finds them there.
test_depends=$(sed -n 's/^Depends: *//p' debian/tests/control | tr ',' ' ' | sed 's/^ *@ //')
t=$SECONDS
# shellcheck disable=SC2086 # a list of words
in_tree "$build" sh -c "apt-get -q update && apt-get -q -y install --no-install-recommends \
    devscripts autopkgtest $test_depends" >"$work/apt.log" 2>&1 ||
	{ tail -n 20 "$work/apt.log"; die "the checkers do not install"; }
note "checkers installed in $((SECONDS - t)) s"

# hardening-check's lines, one a protection: each must say yes, or else what
# it says of the release's own dpkg.
status=0
features=$(in_tree "$build" env DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    dpkg-buildflags --query-features hardening |
    awk '/^Feature:/ { f = $2 } /^Enabled: yes/ { print f }')
in_tree "$build" sh -c "mkdir -p /tmp/x && dpkg-deb -x /build/first/$deb /tmp/x &&
    { hardening-check /tmp/x/usr/sbin/kivren; hardening-check /usr/bin/dpkg; }" \
    >"$work/hardening" 2>&1 || true
sed -n '\|^/tmp/x/|,\|^/usr/bin/dpkg|{\|^ |p}' "$work/hardening" >"$work/hardening.kivren"
sed -n '\|^/usr/bin/dpkg|,${\|^ |p}' "$work/hardening" >"$work/hardening.dpkg"
[ -s "$work/hardening.kivren" ] || { cat "$work/hardening"; status=1; }
while IFS= read -r line; do
	case $line in
	*': yes'*) continue ;;
	esac
	if grep -qxF -- "$line" "$work/hardening.dpkg"; then
		note "hardening-check:$line (so for the release's own dpkg too)"
		continue
	fi
	echo "$name: hardening-check:$line"
	status=1
done <"$work/hardening.kivren"
verdict "hardening-check (dpkg-buildflags offers: $(echo $features))" "$status"

# ---- piuparts' checks, in the plain tree ---------------------------------

cp "$out/$deb" "$plain/root/kivren.deb"
# The previous version: the same package under a lower version.
dpkg-deb -R "$out/$deb" "$work/prev"
sed -i "s/^Version: .*/Version: $version~prev/" "$work/prev/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/prev" "$plain/root/kivren-prev.deb" >/dev/null
cp "$src/.ci/package-steps.sh" "$plain/root/package-steps.sh"
sed 's/myservice/kvsysv/g' "$src/contrib/kivren.init" >"$plain/root/kvsysv.init"
t=$SECONDS
status=0
tenths=$(awk -v k="${KIVREN_TEST_TIMEOUT_SCALE:-1}" 'BEGIN { printf "%d", 100 * k + 0.999 }')
in_tree "$plain" sh /root/package-steps.sh "$version" "$tenths" >"$work/steps.log" 2>&1 || status=$?
sed "s/^/$name: /" "$work/steps.log"
verdict "install, upgrade, remove, purge; the init script after dpkg -r" "$status" $((SECONDS - t))

# ---- autopkgtest ----------------------------------------------------------

t=$SECONDS
status=0
in_tree "$build" autopkgtest -q "/build/first/$deb" /build/first/src -- null \
    >"$work/autopkgtest.log" 2>&1 || status=$?
# 2: at least one test was skipped; every other non-zero is a failure.
[ "$status" -eq 0 ] || tail -n 60 "$work/autopkgtest.log"
cp "$work/autopkgtest.log" "$out/autopkgtest.log"
verdict "autopkgtest (debian/tests, the null runner in the tree)" "$status" $((SECONDS - t))

note "the $suite package: build-release/$suite/$deb; $((SECONDS - start)) s in all"
echo "$name: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
