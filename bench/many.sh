#!/bin/bash
# Many logged services: N services, each logged to a file of its own, under
# kivren (-r -P -o, one process per service) and under the peers'
# arrangements, one after the other in one run: runit (runsvdir, runsv and
# svlogd), daemontools (svscan, supervise for the service and for its log,
# multilog), s6 (s6-svscan, s6-supervise for both, s6-log) and supervisord
# (one process, stdout_logfile).  bench/README.md describes the figures and
# the variables read; bench/peers.sh installs the missing peers.
#
#     bench/many.sh [BUILD_DIR]         (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
kivren=$build/kivren
gen=$build/bench/gen
for p in "$kivren" "$gen"; do
	[ -x "$p" ] || { echo "many.sh: $p missing: build first" >&2; exit 2; }
done
ns=${MANY_N:-500}
lines=${MANY_LINES:-500000}
len=100
burst=$((lines * len))
par=${MANY_PAR:-8}
idle_secs=${IDLE_SECS:-10}
arrangements=${MANY_ARRANGEMENTS:-"kivren runit daemontools s6 supervisord"}
[ -n "${KIVREN2:-}" ] && arrangements="kivren kivren2 ${arrangements/kivren/}"
# Loggers that rotate keep every file of a burst: 16 MiB a file (the largest
# multilog takes), ten kept.
rot_size=16777215

# The processes of one arrangement are told apart by a cgroup v2 group of
# their own, made beside the one this script runs in.
cg_root=
for r in /sys/fs/cgroup/unified /sys/fs/cgroup; do
	if [ "$(stat -fc %T "$r" 2>/dev/null)" = cgroup2fs ]; then
		cg_root=$r
		break
	fi
done
cg_base=
if [ -n "$cg_root" ]; then
	cg_base=$cg_root$(sed -n 's/^0:://p' /proc/self/cgroup)
	mkdir "$cg_base/kivren-many.$$" 2>/dev/null || cg_base=
fi
if [ -z "$cg_base" ]; then
	echo "many services: skipped: no writable cgroup v2 group to tell one arrangement's processes by"
	exit 0
fi
cg_base=$cg_base/kivren-many.$$

# Every descriptor this script's own limit allows: supervisord holds three
# for each program.
ulimit -n "$(ulimit -Hn)"

made_dir=
if [ -z "${BENCH_DIR:-}" ]; then
	BENCH_DIR=$(mktemp -d /tmp/kivren-many.XXXXXX)
	made_dir=$BENCH_DIR
fi
dir=$BENCH_DIR/many
cg=
cleanup() {
	if [ -n "$cg" ] && [ -d "$cg" ]; then
		# What a failed run left: every process of the group, then the
		# group.
		kill_group
		for _ in $(seq 100); do
			grep -q '^populated 0' "$cg"/cgroup.events && break
			sleep 0.1
		done
		rmdir "$cg" 2> /dev/null || true
	fi
	rmdir "$cg_base" 2> /dev/null || true
	rm -rf "$dir"
	[ -n "$made_dir" ] && rmdir "$made_dir" 2> /dev/null || true
}
trap cleanup EXIT

# Every process of the group: at once where the kernel has cgroup.kill.
kill_group() {
	if [ -e "$cg"/cgroup.kill ]; then
		echo 1 > "$cg"/cgroup.kill
	else
		xargs -r kill -KILL < "$cg"/cgroup.procs 2> /dev/null || true
	fi
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The arrangement's own processes: every one in the group but the
# services (the generator), one pid a line.
own_pids() {
	local p c
	while read -r p; do
		read -r c < /proc/"$p"/comm 2> /dev/null || continue
		[ "$c" = gen ] || echo "$p"
	done < "$cg"/cgroup.procs
}

count_comm() {
	local want=$1 p c k=0
	while read -r p; do
		read -r c < /proc/"$p"/comm 2> /dev/null || continue
		[ "$c" = "$want" ] && k=$((k + 1))
	done < "$cg"/cgroup.procs
	echo "$k"
}

# Sum of Pss (kB) of the arrangement's own processes.
pss_kb() {
	own_pids | sed 's|.*|/proc/&/smaps_rollup|' | xargs -r cat 2> /dev/null |
		awk '$1 == "Pss:" { s += $2 } END { print s + 0 }'
}

# "cpu_us switches" of the arrangement's own processes so far.
cpu_and_switches() {
	local pids ns sw
	pids=$(own_pids)
	ns=$(printf '/proc/%s/sched\n' $pids | xargs -r cat 2> /dev/null |
		awk '$1 == "se.sum_exec_runtime" { s += $3 } END { printf "%.0f", s * 1000 }')
	sw=$(printf '/proc/%s/status\n' $pids | xargs -r cat 2> /dev/null |
		awk '$1 ~ /ctxt_switches:$/ { s += $2 } END { print s + 0 }')
	echo "$ns $sw"
}

# Waits until the group has K processes named COMM, for every "COMM K"
# given; 1 when the deadline (S seconds) passes first.
wait_counts() {
	local s=$1 end
	shift
	end=$(($(date +%s) + s))
	while :; do
		local ok=1 i
		for ((i = 1; i < $#; i += 2)); do
			local c=${!i} j=$((i + 1))
			[ "$(count_comm "$c")" = "${!j}" ] || { ok=0; break; }
		done
		[ $ok = 1 ] && return 0
		[ "$(date +%s)" -lt "$end" ] || return 1
		sleep 0.2
	done
}

# Waits until the arrangement's own processes have used no CPU for a second
# (at most 60 s).
wait_quiet() {
	local a b k
	a=$(cpu_and_switches)
	for ((k = 0; k < 60; k++)); do
		sleep 1
		b=$(cpu_and_switches)
		[ "${a%% *}" = "${b%% *}" ] && return 0
		a=$b
	done
}

# Runs "$@" in the group, detached from this script's session.
in_group() {
	setsid -w sh -c 'echo $$ > "$0"/cgroup.procs && exec "$@"' "$cg" "$@" \
		< /dev/null >> "$dir"/starter.log 2>&1
}

# The service directories of the peers that run ./run and ./log/run.
make_service_dirs() {
	local n=$1 logger=$2 i
	for ((i = 0; i < n; i++)); do
		local s=$dir/sv/$i
		mkdir -p "$s"/log "$dir"/log/"$i"
		mkfifo "$dir"/go/"$i"
		printf '#!/bin/sh\nexec %s --burst %d %d %s\n' \
			"$gen" "$lines" "$len" "$dir/go/$i" > "$s"/run
		printf '#!/bin/sh\nexec %s %s\n' "$logger" "$dir/log/$i" > "$s"/log/run
		chmod +x "$s"/run "$s"/log/run
	done
}

# Per arrangement: start_A N, stop_A N, and the name of its logger process
# with the count of it expected (logger_A).
start_kivren() {
	local n=$1 bin=${2:-$kivren} i
	for ((i = 0; i < n; i++)); do
		mkdir -p "$dir"/s/"$i"
		mkfifo "$dir"/go/"$i"
	done
	in_group sh -c 'i=0; while [ $i -lt "$1" ]; do
		"$2" -r -P "$3/s/$i/pid" -o "$3/log/$i" "$4" --burst "$5" "$6" "$3/go/$i" || exit 1
		i=$((i + 1)); done' sh "$n" "$bin" "$dir" "$gen" "$lines" "$len"
}
stop_kivren() { cat "$dir"/s/*/pid | xargs kill -TERM; }
logger_kivren() { echo kivren "$1"; }
start_kivren2() { start_kivren "$1" "$KIVREN2"; }
stop_kivren2() { stop_kivren "$@"; }
logger_kivren2() { logger_kivren "$@"; }

# runsvdir, like svscan, starts at most 1,000 services.
start_runit() {
	local n=$1 i
	make_service_dirs "$n" svlogd
	for ((i = 0; i < n; i++)); do
		printf 's%d\nn10\n' "$rot_size" > "$dir"/log/"$i"/config
	done
	split_scan "$n"
	for c in "$dir"/scan/*; do
		in_group runsvdir "$c" 2> /dev/null &
		disown
	done
}
# runsvdir's HUP: a TERM to every runsv, each of which stops its service
# and then its logger.
stop_runit() { pid_of runsvdir | xargs kill -HUP; }
logger_runit() { echo svlogd "$1" runsv "$1"; }

# The service directories in groups of a thousand, each a directory of
# links for one scanner: $dir/scan/0, 1, ...
split_scan() {
	local n=$1 i
	for ((i = 0; i < n; i++)); do
		local c=$dir/scan/$((i / 1000))
		mkdir -p "$c"
		ln -s "$dir"/sv/"$i" "$c"/"$i"
	done
}

# svscan watches at most 1,000 services: one svscan for each thousand.
start_daemontools() {
	local n=$1
	make_service_dirs "$n" "multilog s$rot_size n10"
	split_scan "$n"
	for c in "$dir"/scan/*; do
		in_group svscan "$c" 2> /dev/null &
		disown
	done
}
# daemontools' own way: svscan ended first, so that nothing is restarted,
# then every service and every logger down and its supervise gone.
stop_daemontools() {
	pid_of svscan | xargs kill -TERM
	svc -dx "$dir"/sv/*
	svc -dx "$dir"/sv/*/log
}
logger_daemontools() { echo multilog "$1" supervise $(($1 * 2)); }

start_s6() {
	local n=$1
	make_service_dirs "$n" "s6-log n10 s$rot_size"
	in_group s6-svscan -c $((n + 100)) "$dir"/sv 2> /dev/null &
	disown
}
stop_s6() { s6-svscanctl -t "$dir"/sv; }
logger_s6() { echo s6-log "$1" s6-supervise $(($1 * 2)); }

start_supervisord() {
	local n=$1 i
	mkdir -p "$dir"/sd
	{
		printf '[supervisord]\nnodaemon=true\nlogfile=%s\npidfile=%s\nchildlogdir=%s\nminfds=%d\n' \
			"$dir"/sd/log "$dir"/sd/pid "$dir"/sd $((n * 3 + 100))
		for ((i = 0; i < n; i++)); do
			mkfifo "$dir"/go/"$i"
			printf '[program:s%d]\ncommand=%s --burst %d %d %s\n' \
				"$i" "$gen" "$lines" "$len" "$dir/go/$i"
			printf 'stdout_logfile=%s\nstdout_logfile_maxbytes=0\nredirect_stderr=true\n' \
				"$dir/log/$i"
			printf 'autorestart=true\nstartsecs=0\n'
		done
	} > "$dir"/sd/conf
	in_group supervisord -c "$dir"/sd/conf 2> /dev/null &
	disown
}
stop_supervisord() { kill -TERM "$(pid_of supervisord)"; }
logger_supervisord() { echo supervisord 1; }

pid_of() {
	local p c
	while read -r p; do
		read -r c < /proc/"$p"/comm 2> /dev/null || continue
		[ "$c" = "$1" ] && echo "$p"
	done < "$cg"/cgroup.procs
}

# The log of service I, as one file: rotated files in their order, then
# current; prints its path.
joined_log() {
	local l=$dir/log/$1
	if [ -f "$l" ]; then
		echo "$l"
	else
		cat "$l"/@* "$l"/current > "$dir"/joined."$1" 2> /dev/null || true
		echo "$dir/joined.$1"
	fi
}

log_bytes() {
	local l=$dir/log/$1
	if [ -f "$l" ]; then
		stat -c %s "$l"
	else
		stat -c %s "$l"/@* "$l"/current 2> /dev/null | awk '{ s += $1 } END { print s + 0 }'
	fi
}

# Frees the disk a checked log took.  No more is written to it: the
# service is quiet for good.
drop_log() {
	local l=$dir/log/$1
	rm -f "$dir"/joined."$1"
	if [ -f "$l" ]; then
		: > "$l"
	else
		rm -f "$l"/@*
		[ -f "$l"/current ] && : > "$l"/current
	fi
	return 0
}

# Releases services FIRST..LAST-1 at once and waits for their logs; prints
# one line for every log that did not get its whole burst.
burst_batch() {
	local first=$1 last=$2 i deadline openers=
	for ((i = first; i < last; i++)); do
		: > "$dir"/go/"$i" &
		openers+=" $!"
	done
	# shellcheck disable=SC2086 # pids
	wait $openers
	deadline=$(($(date +%s) + 300))
	for ((i = first; i < last; i++)); do
		while [ "$(log_bytes "$i")" -lt "$burst" ] && [ "$(date +%s)" -lt "$deadline" ]; do
			sleep 0.05
		done
		local f
		f=$(joined_log "$i")
		if ! "$gen" --check "$lines" "$len" "$f" > "$dir"/check 2>&1; then
			echo "    service $i: $(cat "$dir"/check)"
		fi
		drop_log "$i"
	done
}

# One arrangement at N: prints its line of the table.
run_arrangement() {
	local a=$1 n=$2 i t0 t1 q0 q1 s0 s1 c0 c1 pss_q pss_b short own
	rm -rf "$dir"
	mkdir -p "$dir"/go "$dir"/log
	cg=$cg_base/$a
	mkdir "$cg"
	sync
	"start_$a" "$n"
	# shellcheck disable=SC2046 # "COMM K" pairs
	if ! wait_counts $((60 + n / 10)) gen "$n" $("logger_$a" "$n"); then
		printf '%-12s did not start %d services: %s\n' "$a" "$n" \
			"$(tail -n 3 "$dir"/starter.log | tr '\n' ' ')"
		"stop_$a" "$n" > /dev/null 2>&1 || true
		cleanup_group
		return
	fi
	wait_quiet
	own=$(own_pids | wc -l)
	pss_q=$(pss_kb)
	c0=$(cpu_and_switches)
	sleep "$idle_secs"
	c1=$(cpu_and_switches)

	: > "$dir"/short
	for ((i = 0; i < n; i += par)); do
		burst_batch "$i" $((i + par < n ? i + par : n)) >> "$dir"/short
	done
	wait_quiet
	pss_b=$(pss_kb)
	short=$(grep -c . "$dir"/short || true)

	t0=$(now_ms)
	"stop_$a" "$n" > /dev/null 2>&1 || true
	local end=$(($(date +%s) + 120 + n / 10))
	until grep -q '^populated 0' "$cg"/cgroup.events; do
		[ "$(date +%s)" -lt "$end" ] || break
		sleep 0.005
	done
	t1=$(now_ms)
	local left
	left=$(wc -l < "$cg"/cgroup.procs)
	read -r q0 s0 <<< "$c0"
	read -r q1 s1 <<< "$c1"
	printf '%s %d %d %d %d %d %d %d %d %d\n' "$a" "$n" "$own" "$pss_q" "$pss_b" \
		$((q1 - q0)) $((s1 - s0)) $((t1 - t0)) "$short" "$left" >> "$results"
	sed 's/^/  /' "$dir"/short | head -n 5
	cleanup_group
}

cleanup_group() {
	if [ -d "$cg" ]; then
		kill_group
		until grep -q '^populated 0' "$cg"/cgroup.events; do sleep 0.1; done
		rmdir "$cg"
	fi
	cg=
	rm -rf "$dir"
}

# Whether the machine holds N services of the largest arrangement (four
# processes a service, supervisord's descriptors); the reason when not.
too_many() {
	local n=$1 procs avail_kb
	procs=$(ls -d /proc/[0-9]* 2> /dev/null | wc -l)
	if [ $((procs + n * 4 + 200)) -gt "$(cat /proc/sys/kernel/pid_max)" ]; then
		echo "pid_max $(cat /proc/sys/kernel/pid_max) leaves no room for $((n * 4)) more processes"
		return 0
	fi
	if [ $((procs + n * 4 + 200)) -gt "$(cat /proc/sys/kernel/threads-max)" ]; then
		echo "threads-max $(cat /proc/sys/kernel/threads-max) is too low"
		return 0
	fi
	avail_kb=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
	if [ $((n * 4 * 512 + par * burst / 1024 * 2)) -gt "$avail_kb" ]; then
		echo "$((avail_kb / 1024)) MB available is too little"
		return 0
	fi
	return 1
}

results=$BENCH_DIR/many.results
: > "$results"
echo
echo "many logged services: ${lines} lines of ${len} B a service ($((burst / 1000000)) MB), $par at a time; N = $ns"
for n in $ns; do
	if why=$(too_many "$n"); then
		echo "N = $n: skipped: $why"
		continue
	fi
	for a in $arrangements; do
		case $a in
		kivren | kivren2) ;;
		runit) command -v runsvdir > /dev/null && command -v svlogd > /dev/null || { echo "$a: not installed (bench/peers.sh)"; continue; } ;;
		daemontools) command -v svscan > /dev/null && command -v multilog > /dev/null || { echo "$a: not installed (bench/peers.sh)"; continue; } ;;
		s6) command -v s6-svscan > /dev/null && command -v s6-log > /dev/null || { echo "$a: not installed (bench/peers.sh)"; continue; } ;;
		supervisord)
			command -v supervisord > /dev/null || { echo "$a: not installed (bench/peers.sh)"; continue; }
			[ $((n * 3 + 100)) -le "$(ulimit -n)" ] || { echo "$a at N = $n: skipped: needs $((n * 3 + 100)) descriptors, the limit is $(ulimit -n)"; continue; } ;;
		*) echo "many.sh: no arrangement $a" >&2; exit 2 ;;
		esac
		run_arrangement "$a" "$n"
	done
done

echo
awk -v idle="$idle_secs" '
	{ a[NR] = $1; n[NR] = $2; own[NR] = $3; q[NR] = $4; b[NR] = $5
	  cpu[NR] = $6; sw[NR] = $7; stop[NR] = $8; short[NR] = $9; left[NR] = $10 }
	END {
		printf "%-12s %6s %6s %9s %9s %6s %9s %9s %8s %6s\n", "arrangement", "N",
		    "procs", "quiet_kB", "after_kB", "ratio", "idle_us", "idle_sw", "stop_ms", "short"
		for (i = 1; i <= NR; i++) {
			printf "%-12s %6d %6d %9.1f %9.1f %6.2f %9d %9d %8d %6d%s\n", a[i], n[i],
			    own[i], q[i] / n[i], b[i] / n[i], q[i] ? b[i] / q[i] : 0,
			    cpu[i], sw[i], stop[i], short[i],
			    left[i] ? sprintf("  (%d processes left at the deadline)", left[i]) : ""
			if (a[i] == "kivren") k[n[i]] = i
		}
		print ""
		print "kivren over each arrangement at the same N (per service; stop time):"
		for (i = 1; i <= NR; i++) {
			j = k[n[i]]
			if (!j || i == j || a[i] == "kivren2")
				continue
			printf "  %-12s N %5d: quiet %.2fx, after %.2fx, stop %.2fx\n", a[i], n[i],
			    q[i] ? q[j] / q[i] : 0, b[i] ? b[j] / b[i] : 0,
			    stop[i] ? stop[j] / stop[i] : 0
		}
	}' "$results"
echo "  procs: the arrangement's own processes (services left out);"
echo "  quiet_kB / after_kB: their PSS per service, quiet, and quiet again after"
echo "  every service wrote its burst; idle_us / idle_sw: their CPU time and"
echo "  context switches over ${idle_secs} s quiet; stop_ms: from the stop to the"
echo "  last service and logger gone; short: logs without their whole burst."
rm -f "$results"
