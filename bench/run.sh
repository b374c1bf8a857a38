#!/bin/bash
# Relay benchmark: kivren against cat and dd as sinks of the same generator,
# and against supervisord and s6-log where they are installed, plus the idle
# supervisor's context switches and memory, and the system calls it makes
# per read.  bench/README.md describes it and lists the environment
# variables it reads.
#
#     bench/run.sh [BUILD_DIR]          (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
kivren=$build/kivren
gen=$build/bench/gen
timeit=$build/bench/timeit
reps=${REPS:-3}
idle_secs=${IDLE_SECS:-10}
for p in "$kivren" "$gen" "$timeit" "$build"/bench/startup "$build"/bench/launch \
	"$build"/bench/stamp "$build"/bench/syslog_floor; do
	[ -x "$p" ] || { echo "run.sh: $p missing: build first" >&2; exit 2; }
done

made_dir=
if [ -z "${BENCH_DIR:-}" ]; then
	BENCH_DIR=$(mktemp -d /tmp/kivren-bench.XXXXXX)
	made_dir=$BENCH_DIR
fi
dir=$BENCH_DIR
sup_pid=
cleanup() {
	if [ -n "$sup_pid" ] && kill -0 "$sup_pid" 2>/dev/null; then
		kill "$sup_pid" 2>/dev/null || true
	fi
	rm -f "$dir"/out "$dir"/rep "$dir"/gen.ru "$dir"/sup.pid "$dir"/go \
		"$dir"/strace.* "$dir"/results "$dir"/probe.sock "$dir"/run.pid
	rm -rf "$dir"/sv "$dir"/s6
	[ -n "$made_dir" ] && rmdir "$made_dir" 2>/dev/null || true
}
trap cleanup EXIT

field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# One run: $1 sink, $2 N, $3 L.  Appends "sink N L wall sink_cpu sup_cpu" to
# results, after checking every line of the output.
run_one() {
	local sink=$1 n=$2 l=$3
	rm -f "$dir"/out "$dir"/rep "$dir"/gen.ru "$dir"/sup.pid
	# The file system's own work for the run before must not fall on this
	# one.
	sync
	export GEN_RUSAGE=$dir/gen.ru
	case $sink in
	cat) "$timeit" -o "$dir"/rep sh -c '"$0" "$1" "$2" | cat > "$3"' \
		"$gen" "$n" "$l" "$dir"/out || true ;;
	dd) "$timeit" -o "$dir"/rep sh -c '"$0" "$1" "$2" | dd bs=4095 status=none of="$3"' \
		"$gen" "$n" "$l" "$dir"/out || true ;;
	kivren-o) "$timeit" -o "$dir"/rep "$kivren" -P "$dir"/sup.pid -o "$dir"/out \
		"$gen" "$n" "$l" || true ;;
	kivren-stdout) "$timeit" -o "$dir"/rep "$kivren" -P "$dir"/sup.pid \
		"$gen" "$n" "$l" > "$dir"/out || true ;;
	s6-log)
		# No line limit; files of s6-log's largest size (256 MiB), every
		# one kept, joined in their order for the check.
		rm -rf "$dir"/s6
		"$timeit" -o "$dir"/rep sh -c '"$0" "$1" "$2" | s6-log -l 0 n100 s2000000000 "$3"' \
			"$gen" "$n" "$l" "$dir"/s6 || true
		cat $(ls "$dir"/s6/@*.s 2>/dev/null | sort) "$dir"/s6/current > "$dir"/out
		rm -rf "$dir"/s6 ;;
	supervisord) run_supervisord "$n" "$l" ;;
	esac
	unset GEN_RUSAGE
	if ! "$gen" --check "$n" "$l" "$dir"/out; then
		echo "run.sh: $sink $n x $l: output is wrong" >&2
		exit 1
	fi
	[ "$(field status "$dir"/rep)" = 0 ] || { echo "run.sh: $sink: command failed" >&2; exit 1; }
	case $sink in kivren-*)
		# The supervisor ends through its orderly teardown, status 1.
		[ "$(field detached "$dir"/rep)" = 1 ] && [ "$(field det_status "$dir"/rep)" = 1 ] ||
			{ echo "run.sh: $sink: no detached supervisor collected" >&2; exit 1; }
		[ ! -e "$dir"/sup.pid ] || { echo "run.sh: $sink: pidfile left" >&2; exit 1; }
	esac
	read -r gu gs < "$dir"/gen.ru
	awk -v sink="$sink" -v n="$n" -v l="$l" -v gu="$gu" -v gs="$gs" '
		{ v[$1] = $2 }
		END {
			gen = (gu + gs) / 1e6
			sinkcpu = v["tree_user_s"] + v["tree_sys_s"] - gen
			sup = v["detached"] > 0 ? v["det_user_s"] + v["det_sys_s"] - gen : 0
			printf "%s %d %d %.6f %.6f %.6f\n", sink, n, l, v["wall_s"], sinkcpu, sup
		}' "$dir"/rep >> "$dir"/results
}

# supervisord runs the generator with stdout_logfile and is stopped once
# its log says the program has exited; its wall time is that of the polling
# and of its own start, so only its CPU is compared.
run_supervisord() {
	local n=$1 l=$2 i
	rm -rf "$dir"/sv && mkdir "$dir"/sv
	cat > "$dir"/sv/conf <<-EOF
	[supervisord]
	nodaemon=true
	logfile=$dir/sv/log
	pidfile=$dir/sv/pid
	childlogdir=$dir/sv
	[program:gen]
	command=$gen $n $l
	stdout_logfile=$dir/out
	stdout_logfile_maxbytes=0
	stdout_logfile_backups=0
	autorestart=false
	startsecs=0
	startretries=0
	EOF
	"$timeit" -o "$dir"/rep supervisord -c "$dir"/sv/conf > /dev/null 2>&1 &
	local tpid=$!
	for ((i = 0; i < 60000; i++)); do
		grep -q 'exited: gen' "$dir"/sv/log 2>/dev/null && break
		sleep 0.01
	done
	kill -TERM "$(cat "$dir"/sv/pid)"
	wait "$tpid" || true
	rm -rf "$dir"/sv
}

sinks="cat dd kivren-o kivren-stdout"
peers=
command -v supervisord >/dev/null && peers+=" supervisord"
command -v s6-log >/dev/null && peers+=" s6-log"
sinks+=$peers
cases=${CASES:-"2000000:64 200000:1000 100000:8000"}
: > "$dir"/results
echo "kivren relay benchmark: $(nproc) cores, $reps runs per sink and size (median)"
echo "binary: $kivren"
for c in $cases; do
	n=${c%%:*} l=${c##*:}
	for ((r = 1; r <= reps; r++)); do
		for s in $sinks; do
			run_one "$s" "$n" "$l"
		done
	done
done
rm -f "$dir"/out

echo
awk '
	function median(key, col,   a, k, i, j, t) {
		k = split(vals[key, col], a, " ")
		for (i = 1; i <= k; i++)
			for (j = i + 1; j <= k; j++)
				if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return a[int((k + 1) / 2)]
	}
	{
		key = $1 SUBSEP $2 SUBSEP $3
		for (col = 4; col <= 6; col++)
			vals[key, col] = vals[key, col] " " $col
		if (!(($2, $3) in seen)) { seen[$2, $3] = 1; order[++ncase] = $2 SUBSEP $3 }
		if (!($1 in seens)) { seens[$1] = 1; sinks[++nsink] = $1 }
	}
	END {
		printf "%-8s %-6s %-14s %12s %8s %8s %8s %8s %8s %8s %12s\n",
		    "lines", "bytes", "sink", "lines/s", "wall_s", "wall/cat", "wall/dd",
		    "cpu_s", "cpu/cat", "cpu/dd", "sup_s/Mline"
		for (c = 1; c <= ncase; c++) {
			split(order[c], nl, SUBSEP)
			cw = median("cat" SUBSEP order[c], 4); cc = median("cat" SUBSEP order[c], 5)
			dw = median("dd" SUBSEP order[c], 4); dc = median("dd" SUBSEP order[c], 5)
			for (s = 1; s <= nsink; s++) {
				key = sinks[s] SUBSEP order[c]
				w = median(key, 4); u = median(key, 5); sup = median(key, 6)
				if (sinks[s] == "supervisord")
					printf "%-8d %-6d %-14s %12s %8s %8s %8s %8.3f %8.2f %8.2f %12s\n",
					    nl[1], nl[2], sinks[s], "-", "-", "-", "-",
					    u, u / cc, u / dc, "-"
				else
					printf "%-8d %-6d %-14s %12.0f %8.3f %8.2f %8.2f %8.3f %8.2f %8.2f %12s\n",
					    nl[1], nl[2], sinks[s], nl[1] / w, w, w / cw, w / dw,
					    u, u / cc, u / dc,
					    sinks[s] ~ /^kivren/ ? sprintf("%.3f", sup / (nl[1] / 1e6)) : "-"
			}
		}
		# The targets, as ratios of the medians of this run.
		print ""
		print "targets (medians of this run):"
		for (c = 1; c <= ncase; c++) {
			split(order[c], nl, SUBSEP)
			cw = median("cat" SUBSEP order[c], 4); cc = median("cat" SUBSEP order[c], 5)
			for (s = 1; s <= nsink; s++) {
				k = sinks[s]
				if (k !~ /^kivren/)
					continue
				lim = k == "kivren-o" ? 1.3 : 1.5
				w = median(k SUBSEP order[c], 4); u = median(k SUBSEP order[c], 5)
				line = sprintf("  %-8d %-6d %-14s wall/cat %5.2f  cpu/cat %5.2f  (<= %.1f: %s)",
				    nl[1], nl[2], k, w / cw, u / cc, lim,
				    w / cw <= lim && u / cc <= lim ? "met" : "MISSED")
				for (p = 1; p <= nsink; p++) {
					if (sinks[p] !~ /^(supervisord|s6-log)$/)
						continue
					pc = median(sinks[p] SUBSEP order[c], 5)
					line = line sprintf("  cpu/%s %5.2f (< 1: %s)", sinks[p], u / pc,
					    u < pc ? "met" : "MISSED")
				}
				print line
			}
		}
	}' "$dir"/results
cat <<'EOF'
  cpu_s: CPU (user+sys) of everything but the generator; for kivren that is
  the invoker and the supervisor, for the peers supervisord or s6-log (and
  the shell that starts the pipeline).  sup_s/Mline: the supervisor's own CPU
  seconds per million lines.  Every run's output was checked line by line.
EOF

# Start-up: each launcher starts the same small command (stamp), round after
# round in rotated order, each run released from a fresh cgroup.
startup_runs=${STARTUP_RUNS:-30}
launchers=("floor=$build/bench/launch")
command -v daemonize >/dev/null && launchers+=("daemonize=$(command -v daemonize)")
command -v setsid >/dev/null && launchers+=("setsid-f=$(command -v setsid) -f")
launchers+=("kivren=$kivren" "kivren-P=$kivren -P %p")
echo
echo "start-up: release to command running / to invoker returned (median of $startup_runs, rotated)"
"$build"/bench/startup "$startup_runs" "$dir" "${launchers[@]}" -- "$build"/bench/stamp |
	awk '
	$1 == "launcher" { printf "  %-12s %10s %10s %12s %12s %8s\n", "launcher", "running", "returned", "run/daemon", "ret/daemon", "faults"; next }
	$1 == "runs" { sub(/^/, "  "); tail = $0; next }
	{ name[++k] = $1; run[$1] = $2; ret[$1] = $3; flt[$1] = $4 }
	END {
		ref = ("daemonize" in run) ? "daemonize" : "floor"
		for (i = 1; i <= k; i++) {
			s = name[i]
			printf "  %-12s %8.3f ms %7.3f ms %12.2f %12.2f %8d\n", s, run[s], ret[s], run[s] / run[ref], ret[s] / ret[ref], flt[s]
		}
		printf "  supervising / direct: running %.2f, returned %.2f\n", run["kivren-P"] / run["kivren"], ret["kivren-P"] / ret["kivren"]
		print tail
	}'
[ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: start-up benchmark failed" >&2; exit 1; }

# The syslog sink, in a private mount namespace with a /dev/log of ours.
syslog_lines=${SYSLOG_LINES:-200000}
echo
if unshare -m --propagation private true 2>/dev/null; then
	echo "syslog sink: $syslog_lines x 64 B, kivren -S against one syslog(3) per line (median of $reps)"
	unshare -m --propagation private "$here"/syslog.sh "$build" "$dir" "$syslog_lines" 64 "$reps" |
		sed 's/^/  /'
	[ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: syslog benchmark failed" >&2; exit 1; }
	echo "  cpu_s: the whole tree, generator included.  Every message was checked."
else
	echo "syslog sink: skipped (no private mount namespace: needs root)"
fi

# Waits (up to 10 s) for the supervisor pidfile and prints the pid.
wait_pid() {
	local i
	for ((i = 0; i < 1000; i++)); do
		if [ -s "$1" ]; then cat "$1"; return 0; fi
		sleep 0.01
	done
	echo "run.sh: no pid in $1" >&2
	return 1
}
wait_gone() {
	local i
	for ((i = 0; i < 1000; i++)); do
		kill -0 "$1" 2>/dev/null || return 0
		sleep 0.01
	done
	echo "run.sh: process $1 did not end" >&2
	return 1
}
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/"$2"/status; }

echo
echo "idle supervisor (kivren -P pidfile sleep $((idle_secs + 20)))"
rm -f "$dir"/sup.pid
"$kivren" -P "$dir"/sup.pid sleep $((idle_secs + 20))
sup_pid=$(wait_pid "$dir"/sup.pid)
sleep 0.2
v0=$(status_kb voluntary_ctxt_switches "$sup_pid")
i0=$(status_kb nonvoluntary_ctxt_switches "$sup_pid")
sleep "$idle_secs"
v1=$(status_kb voluntary_ctxt_switches "$sup_pid")
i1=$(status_kb nonvoluntary_ctxt_switches "$sup_pid")
echo "  context switches in ${idle_secs} s: voluntary $((v1 - v0)), involuntary $((i1 - i0))"
awk '/^(VmRSS|VmHWM|RssAnon|RssFile|VmSize):/ { printf "  %-9s %6d kB\n", $1, $2 }' \
	/proc/"$sup_pid"/status
kill -TERM "$sup_pid"
wait_gone "$sup_pid"
sup_pid=

# The child waits for a go file, so strace is attached to the supervisor
# before the first line is written; only the supervisor is traced.
syscall_counts() {
	for sink in kivren-o kivren-stdout; do
		rm -f "$dir"/sup.pid "$dir"/go "$dir"/out "$dir"/strace.out
		child=(sh -c 'while [ ! -e "$0" ]; do sleep 0.01; done; exec "$1" 2000000 64' "$dir"/go "$gen")
		if [ $sink = kivren-o ]; then
			"$kivren" -P "$dir"/sup.pid -o "$dir"/out "${child[@]}"
		else
			"$kivren" -P "$dir"/sup.pid "${child[@]}" > "$dir"/out
		fi
		sup_pid=$(wait_pid "$dir"/sup.pid)
		strace -c -o "$dir"/strace.out -p "$sup_pid" 2>/dev/null &
		tracer=$!
		for ((i = 0; i < 1000; i++)); do
			[ "$(status_kb TracerPid "$sup_pid")" != 0 ] && break
			sleep 0.01
		done
		touch "$dir"/go
		wait "$tracer" || true
		sup_pid=
		"$gen" --check 2000000 64 "$dir"/out || { echo "run.sh: traced run output is wrong" >&2; exit 1; }
		echo
		echo "system calls of the supervisor, $sink, 2000000 x 64 B (strace -c -p)"
		awk '
			# "% time  seconds  usecs/call  calls  [errors]  syscall"
			$4 ~ /^[0-9]+$/ && $NF != "total" { c[$NF] = $4; total += $4 }
			END {
				for (s in c) printf "  %-14s %10d  %6.3f per read\n", s, c[s], c["read"] ? c[s] / c["read"] : 0
				printf "  %-14s %10d  %6.3f per read\n", "all", total, c["read"] ? total / c["read"] : 0
			}' "$dir"/strace.out | sort -k2 -n -r
	done
	rm -f "$dir"/out
}
if [ "${NO_STRACE:-}" != 1 ] && command -v strace >/dev/null; then
	syscall_counts
fi

# Many logged services beside the peers' arrangements (bench/many.sh).
if [ "${MANY_N:-500}" != 0 ]; then
	BENCH_DIR=$dir "$here"/many.sh "$build"
fi
