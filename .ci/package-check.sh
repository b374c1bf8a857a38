#!/bin/sh
# Builds the Debian package, has lintian judge it, installs it for real,
# checks what it installed, removes it and checks that nothing is left.  Needs
# root, dpkg-dev, debhelper and lintian.  Safe to run again: a kivren package
# left installed, also by an earlier run, is replaced and then removed.
set -eu

cd "$(dirname "$0")/.."

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
note() { echo "package-check: $*"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs the package)"
command -v dpkg >/dev/null || fail "dpkg not found"
command -v dpkg-buildpackage >/dev/null || fail "dpkg-buildpackage not found (apt-get install dpkg-dev)"
command -v dh >/dev/null || fail "dh not found (apt-get install debhelper)"
command -v lintian >/dev/null || fail "lintian not found (apt-get install lintian)"

work=$(mktemp -d)
installed=no
cleanup() {
	if [ "$installed" = yes ]; then
		dpkg -r kivren >/dev/null 2>&1 || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

make deb
arch=$(dpkg --print-architecture)
version=$(make -s version)
deb=build-deb/kivren_${version}_${arch}.deb
[ -f "$deb" ] || fail "$deb was not built"

# Debian's own checker, on everything the build made (the .changes names the
# package, its debug symbols and the build record).  Any error or warning
# fails; pedantic and informational tags are shown.
lintian --pedantic --info --fail-on error,warning \
	"build-deb/kivren_${version}_${arch}.changes" || fail "lintian"

# Only the program, its page, its completion, the examples and what Debian
# asks of every package (copyright, changelog).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
/usr/sbin/kivren
/usr/share/bash-completion/completions/kivren
/usr/share/doc/kivren/changelog.gz
/usr/share/doc/kivren/copyright
/usr/share/doc/kivren/examples/kivren.init
/usr/share/doc/kivren/examples/kivren.logrotate
/usr/share/doc/kivren/examples/kivren.service
/usr/share/man/man8/kivren.8.gz
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/files" || fail "unexpected package contents"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no Depends on libc6 (shlibdeps)"

installed=yes
dpkg -i "$deb"

while read -r f; do
	[ -e "$f" ] || fail "$f not installed"
done <"$work/files"
[ -x /usr/share/doc/kivren/examples/kivren.init ] ||
	fail "the example init script is not executable: a copy would not run"

status=0
/usr/sbin/kivren -h 2>"$work/usage" || status=$?
[ "$status" -eq 0 ] || fail "kivren -h exited with $status"
grep -q '^usage: kivren ' "$work/usage" || fail "kivren -h printed no usage"
grep -q -- '--supervisor-pidfile' "$work/usage" || fail "usage lacks the options"

if command -v man >/dev/null; then
	page=$(man -w kivren) || fail "man -w kivren found no page"
	[ "$page" = /usr/share/man/man8/kivren.8.gz ] || fail "man -w kivren gave $page"
else
	note "man not installed (package man-db): skipping man -w"
fi

bash -c '. /usr/share/bash-completion/completions/kivren && complete -p kivren' >/dev/null \
	|| fail "the completion does not register for kivren"

if command -v systemd-analyze >/dev/null; then
	cp /usr/share/doc/kivren/examples/kivren.service "$work/myservice.service"
	# verify only warns about a line it cannot parse; any output is a fault.
	systemd-analyze verify "$work/myservice.service" >"$work/verify" 2>&1 \
		|| { cat "$work/verify" >&2; fail "systemd-analyze verify"; }
	[ ! -s "$work/verify" ] || { cat "$work/verify" >&2; fail "systemd-analyze verify complained"; }
else
	note "systemd-analyze not installed: skipping the unit check"
fi

dpkg -r kivren
installed=no
dpkg -s kivren >/dev/null 2>&1 && fail "kivren still registered after dpkg -r"
while read -r f; do
	[ ! -e "$f" ] || fail "$f left behind by dpkg -r"
done <"$work/files"
[ ! -e /usr/share/doc/kivren ] || fail "/usr/share/doc/kivren left behind"

note "OK: $deb"
