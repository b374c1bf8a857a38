#!/bin/bash
# Installs the peers the many-services bench compares against, from
# Debian, only those missing: runit (runsv, svlogd), daemontools (supervise,
# multilog), s6 (s6-supervise, s6-log) and supervisor (supervisord).  For
# the bench only, run by hand; CI never calls it.
#
# No package may start a service of its own while it installs: a
# policy-rc.d answering 101 (action forbidden) stands for the install and
# any one already there is put back afterwards.  Recommends stay out, so
# runit's package never brings runit-init and nothing becomes init.
#
#     bench/peers.sh            (as root)
set -euo pipefail

want=
command -v runsv > /dev/null && command -v svlogd > /dev/null || want+=" runit"
command -v supervise > /dev/null && command -v multilog > /dev/null || want+=" daemontools"
command -v s6-supervise > /dev/null && command -v s6-log > /dev/null || want+=" s6"
command -v supervisord > /dev/null || want+=" supervisor"
[ -n "$want" ] || { echo "peers.sh: every peer is installed"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "peers.sh: installing$want needs root" >&2; exit 2; }

policy=/usr/sbin/policy-rc.d
saved=
if [ -e "$policy" ]; then
	saved=$(mktemp /tmp/policy-rc.d.XXXXXX)
	cp -p "$policy" "$saved"
fi
restore() {
	if [ -n "$saved" ]; then
		mv -f "$saved" "$policy"
	else
		rm -f "$policy"
	fi
}
trap restore EXIT
printf '#!/bin/sh\nexit 101\n' > "$policy"
chmod 755 "$policy"

echo "peers.sh: installing$want"
# shellcheck disable=SC2086 # one word a package
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $want
