#!/bin/bash
# What of a quiet supervisor's memory is kivren's own: the private pages
# (Anonymous in /proc/PID/smaps, the ones PSS cannot share out) of
# `kivren -P PIDFILE -o FILE` beside those of bench/idle, the smallest
# process of the same build, region by region; and the same supervisor
# again after its child wrote one burst.  FOOTPRINT_SAMPLES processes of
# each kind (default 5).
#
#     bench/footprint.sh [BUILD_DIR]    (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
kivren=${KIVREN:-$build/kivren}
gen=$build/bench/gen
idle=$build/bench/idle
for p in "$kivren" "$gen" "$idle"; do
	[ -x "$p" ] || { echo "footprint.sh: $p missing: build first" >&2; exit 2; }
done
lines=${FOOTPRINT_LINES:-500000}

dir=$(mktemp -d /tmp/kivren-footprint.XXXXXX)
pids=
cleanup() {
	for p in $pids; do
		kill "$p" 2> /dev/null || true
	done
	rm -rf "$dir"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
. "$here"/lib.sh

# Private kB of PID by region: "region kB" lines.  A mapping without a
# name is the bss of the object whose mappings end where it begins;
# otherwise it is "other anonymous" (thread storage, the copy of the
# arguments and environment made for process titles, ...).
regions() {
	awk -v prog="$2" '
		/^[0-9a-f]+-[0-9a-f]+ / {
			split($1, r, "-")
			path = NF >= 6 ? $6 : ""
			n = split(path, parts, "/")
			base = n ? parts[n] : ""
			if (path == prog) obj = "program"
			else if (base ~ /^libc[.-]/) obj = "libc"
			else if (base ~ /^ld-linux/) obj = "loader"
			else if (path == "[stack]") obj = "stack"
			else if (path == "") obj = (r[1] == last_end && last_obj != "") ? last_obj : ""
			else obj = "other file " base
			if (path == "")
				region = last_obj != "" && r[1] == last_end ? last_obj " bss" : "other anonymous"
			else if (obj == "stack")
				region = "stack"
			else
				region = obj " " ($2 ~ /w/ ? "data" : "relocated, read-only")
			if (path != "") { last_obj = obj == "stack" ? "" : obj } else if (region == "other anonymous") last_obj = ""
			last_end = r[2]
			next
		}
		$1 == "Anonymous:" { kb[region] += $2 }
		END { for (k in kb) if (kb[k]) print k "\t" kb[k] }' "/proc/$1/smaps"
}

# The minimal processes, and supervisors of quiet children: the stack's top
# lies at a random offset in its page, so one process's stack may take a
# page more than another's; the figures are means over SAMPLES of each.
samples=${FOOTPRINT_SAMPLES:-5}
idle_pids=
sups=
for ((i = 0; i < samples; i++)); do
	"$idle" &
	idle_pids+=" $!"
	mkfifo "$dir"/go.$i
	"$kivren" -P "$dir"/sup.$i -o "$dir"/out.$i "$gen" --burst "$lines" 100 "$dir"/go.$i
	wait_file "$dir"/sup.$i
	sups+=" $(cat "$dir"/sup.$i)"
done
pids+="$idle_pids$sups"
sleep 1
for p in $idle_pids; do regions "$p" "$idle"; done > "$dir"/idle
for p in $sups; do regions "$p" "$kivren"; done > "$dir"/quiet

# One burst through each, then quiet again.
for ((i = 0; i < samples; i++)); do
	: > "$dir"/go.$i
	for ((k = 0; k < 30000; k++)); do
		[ "$(stat -c %s "$dir"/out.$i)" -ge $((lines * 100)) ] && break
		sleep 0.01
	done
	"$gen" --check "$lines" 100 "$dir"/out.$i ||
		{ echo "footprint.sh: the burst's output is wrong" >&2; exit 1; }
	rm -f "$dir"/out.$i
done
sleep 1
for p in $sups; do regions "$p" "$kivren"; done > "$dir"/burst

echo
echo "private memory (kB) by region, mean of $samples: the smallest process of this"
echo "build, a quiet supervisor, the same after one burst of $((lines * 100 / 1000000)) MB"
awk -F '\t' -v s="$samples" '
	FILENAME ~ /idle$/ { m[$1] += $2 / s; seen[$1] = 1; next }
	FILENAME ~ /quiet$/ { q[$1] += $2 / s; seen[$1] = 1; next }
	{ b[$1] += $2 / s; seen[$1] = 1 }
	END {
		printf "  %-34s %8s %8s %8s %8s\n", "region", "minimal", "quiet", "burst", "own"
		for (k in seen) {
			printf "  %-34s %8.1f %8.1f %8.1f %8.1f\n", k, m[k], q[k], b[k], q[k] - m[k] + 0 | "sort"
			tm += m[k]; tq += q[k]; tb += b[k]
		}
		close("sort")
		printf "  %-34s %8.1f %8.1f %8.1f %8.1f\n", "all", tm, tq, tb, tq - tm
		printf "  after the burst over quiet: %.2fx\n", tb / tq
	}' "$dir"/idle "$dir"/quiet "$dir"/burst
echo "  own: the quiet supervisor's private pages beyond the minimal process's"
