#!/bin/bash
# The syslog sink against its floor, inside a private mount namespace where
# /dev/log is a socket of ours: `kivren -S` relaying N lines of a generator,
# and `gen | syslog_floor`, one syslog(3) call per line.  Every message is
# checked against the line it should carry (gen --syslog).  Run by run.sh:
#
#     unshare -m --propagation private bench/syslog.sh BUILD DIR N L REPS
set -euo pipefail
build=$1 dir=$2 n=$3 l=$4 reps=$5
kivren=$build/kivren gen=$build/bench/gen timeit=$build/bench/timeit
floor=$build/bench/syslog_floor

# Our socket where glibc's syslog looks: over /dev/log itself, or, when
# that is a link to nowhere, over a file made where the link points, in a
# tmpfs on the nearest directory that exists (all of it in this namespace
# only).
# A machine without any /dev/log gets a private /dev holding the nodes the
# runs need.
target=$(readlink -m /dev/log)
if [ ! -e "$target" ] && [ "$(dirname "$target")" = /dev ]; then
	mkdir -p "$dir"/host-dev
	mount --bind /dev "$dir"/host-dev
	mount -t tmpfs kivren-bench /dev
	for node in null zero full random urandom; do
		: > /dev/$node
		mount --bind "$dir"/host-dev/$node /dev/$node
	done
	: > "$target"
elif [ ! -e "$target" ]; then
	top=$(dirname "$target")
	while [ ! -d "$top" ]; do top=$(dirname "$top"); done
	mount -t tmpfs kivren-bench "$top"
	mkdir -p "$(dirname "$target")"
	: > "$target"
fi
sock=$dir/log.sock
: > "$dir"/syslog.results

recv=
trap '[ -z "$recv" ] || kill "$recv" 2>/dev/null || true' EXIT
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
for ((r = 1; r <= reps; r++)); do
	for sink in kivren-S floor; do
		rm -f "$sock" "$dir"/rep "$dir"/sup.pid
		"$gen" --syslog "$n" "$l" "$sock" &
		recv=$!
		i=0
		while [ ! -S "$sock" ] && ((i++ < 500)); do sleep 0.01; done
		mount --bind "$sock" "$target"
		if [ $sink = kivren-S ]; then
			"$timeit" -o "$dir"/rep "$kivren" -S -T bench -P "$dir"/sup.pid "$gen" "$n" "$l" || true
		else
			"$timeit" -o "$dir"/rep sh -c '"$0" "$1" "$2" | "$3" bench' "$gen" "$n" "$l" "$floor" || true
		fi
		wait "$recv" || { recv=; echo "syslog.sh: $sink: messages are wrong" >&2; exit 1; }
		recv=
		umount "$target"
		[ "$(field status "$dir"/rep)" = 0 ] || { echo "syslog.sh: $sink failed" >&2; exit 1; }
		awk -v s=$sink '{ v[$1] = $2 } END { printf "%s %.6f %.6f\n", s, v["wall_s"], v["tree_user_s"] + v["tree_sys_s"] }' \
			"$dir"/rep >> "$dir"/syslog.results
	done
done
rm -f "$sock"
awk -v n="$n" -v l="$l" '
	function median(s,   a, k, i, j, t) {
		k = split(s, a, " ")
		for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++)
			if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return a[int((k + 1) / 2)]
	}
	{ w[$1] = w[$1] " " $2; c[$1] = c[$1] " " $3 }
	END {
		fw = median(w["floor"]); fc = median(c["floor"])
		printf "%-10s %12s %8s %8s %8s %8s\n", "sink", "lines/s", "wall_s", "wall/fl", "cpu_s", "cpu/fl"
		split("floor kivren-S", order, " ")
		for (i = 1; i <= 2; i++) {
			s = order[i]; mw = median(w[s]); mc = median(c[s])
			printf "%-10s %12.0f %8.3f %8.2f %8.3f %8.2f\n", s, n / mw, mw, mw / fw, mc, mc / fc
		}
	}' "$dir"/syslog.results
rm -f "$dir"/syslog.results "$dir"/rep
