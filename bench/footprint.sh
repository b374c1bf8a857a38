#!/bin/bash
# What of a quiet supervisor's memory is kivren's own: the private pages
# (Anonymous in /proc/PID/smaps, the ones PSS cannot share out) of
# `kivren -P PIDFILE -o FILE` beside those of bench/idle, the smallest
# process of the same build, region by region; and the same supervisor
# again after its child wrote one burst.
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

rollup() { awk -v k="$1:" '$1 == k { print $2 }' /proc/"$2"/smaps_rollup; }

# The minimal process, and a supervisor of a quiet child.
"$idle" &
idle_pid=$!
pids+=" $idle_pid"
mkfifo "$dir"/go
"$kivren" -P "$dir"/sup.pid -o "$dir"/out "$gen" --burst "$lines" 100 "$dir"/go
wait_file "$dir"/sup.pid
sup=$(cat "$dir"/sup.pid)
pids+=" $sup"
sleep 1
regions "$idle_pid" "$idle" > "$dir"/idle
regions "$sup" "$kivren" > "$dir"/quiet
q_anon=$(rollup Anonymous "$sup")
q_pss=$(rollup Pss "$sup")
i_anon=$(rollup Anonymous "$idle_pid")
i_pss=$(rollup Pss "$idle_pid")

# One burst through it, then quiet again.
: > "$dir"/go
for ((k = 0; k < 30000; k++)); do
	[ "$(stat -c %s "$dir"/out)" -ge $((lines * 100)) ] && break
	sleep 0.01
done
"$gen" --check "$lines" 100 "$dir"/out || { echo "footprint.sh: the burst's output is wrong" >&2; exit 1; }
sleep 1
regions "$sup" "$kivren" > "$dir"/burst
b_anon=$(rollup Anonymous "$sup")
b_pss=$(rollup Pss "$sup")

echo
echo "private memory (kB) by region: the smallest process of this build, a quiet"
echo "supervisor, the same after one burst of $((lines * 100 / 1000000)) MB"
awk -F '\t' '
	FILENAME ~ /idle$/ { m[$1] = $2; seen[$1] = 1; next }
	FILENAME ~ /quiet$/ { q[$1] = $2; seen[$1] = 1; next }
	{ b[$1] = $2; seen[$1] = 1 }
	END {
		printf "  %-34s %8s %8s %8s %8s\n", "region", "minimal", "quiet", "burst", "own"
		for (k in seen)
			printf "  %-34s %8d %8d %8d %8d\n", k, m[k], q[k], b[k], q[k] - m[k] | "sort"
	}' "$dir"/idle "$dir"/quiet "$dir"/burst
printf '  %-34s %8d %8d %8d %8d\n' "Anonymous (all)" "$i_anon" "$q_anon" "$b_anon" $((q_anon - i_anon))
printf '  %-34s %8d %8d %8d\n' "Pss" "$i_pss" "$q_pss" "$b_pss"
echo "  own: the quiet supervisor's private pages beyond the minimal process's;"
echo "  after the burst over quiet: $(awk -v b="$b_anon" -v q="$q_anon" 'BEGIN { printf "%.2fx", b / q }') (private pages)"
