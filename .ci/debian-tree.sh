#!/bin/bash
# Builds a fresh minimal Debian tree for the checks that run kivren on a
# release as it is installed: mmdebstrap's apt variant with the packages
# named, nothing more.  Used by .ci/fresh-tree.sh (the README's Quick start)
# and tests/systemd/run.sh (the package under a booted systemd).
#
#   .ci/debian-tree.sh SUITE ROOT [PACKAGE ...]
#
# SUITE is a Debian release (bookworm, trixie); ROOT must not exist yet.
# mmdebstrap's output goes to ROOT.log beside it.  Bounded by 600 s, scaled
# by KIVREN_TEST_TIMEOUT_SCALE.  Exits 0 with the tree made, 75 when the
# Debian package source cannot be reached, 1 on any other failure.  Run in
# the background by its callers' own means; a TERM ends mmdebstrap with it.
set -uo pipefail

suite=${1:?usage: debian-tree.sh SUITE ROOT [PACKAGE ...]}
root=${2:?usage: debian-tree.sh SUITE ROOT [PACKAGE ...]}
shift 2
log=$root.log
scale=${KIVREN_TEST_TIMEOUT_SCALE:-1}
limit=$(awk -v k="$scale" 'BEGIN { printf "%d", 600 * k + 0.999 }')

[ ! -e "$root" ] || { echo "debian-tree: $root exists already" >&2; exit 1; }
command -v mmdebstrap >/dev/null ||
	{ echo "debian-tree: mmdebstrap not found (.ci/install-deps installs it)" >&2; exit 1; }

include=$(IFS=,; echo "$*")
mm_pid=
trap '[ -z "$mm_pid" ] || kill -TERM "$mm_pid" 2>/dev/null; exit 1' HUP INT TERM

start=$SECONDS
# In the background, so that a signal to this script is not held up by it.
timeout -k 10 "$limit" mmdebstrap --variant=apt ${include:+--include="$include"} \
    "$suite" "$root" </dev/null >"$log" 2>&1 &
mm_pid=$!
wait "$mm_pid"
status=$?
mm_pid=
if [ "$status" -ne 0 ]; then
	if grep -Eq "Failed to fetch|Temporary failure resolving|Could not (connect|resolve)|Unable to connect|Network is unreachable" "$log"; then
		tail -n 5 "$log" >&2
		echo "debian-tree: the Debian package source is not reachable" >&2
		exit 75
	fi
	tail -n 20 "$log" >&2
	echo "debian-tree: mmdebstrap failed for $suite (status $status)" >&2
	exit 1
fi
echo "debian-tree: $suite tree made in $((SECONDS - start)) s"
