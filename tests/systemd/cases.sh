# The cases of tests/systemd/run.sh, sourced by it once systemd runs: each
# case_NAME function returns non-zero, or calls bad, when the case fails.
# Cases run in the order of `cases` and build on one another.
# shellcheck shell=bash

cases=(manual-example start journal child-kill stop supervisor-kill logrotate
	sysv-start sysv-double-start sysv-stop sysv-stale-pidfile sysv-restart
	sysv-logrotate sysv-default-syslog sysv-usage sysv-through-systemd)

R=/proc/$sd_pid/root		# the tree as the booted system sees it
title="kvdemo, supervised by kivren"

in_tree systemctl mask --now logrotate.timer >/dev/null 2>&1

# ---- helpers --------------------------------------------------------------

# A point in time for journal_since.  Not a cursor: journalctl 252 with
# --after-cursor and a match drops the first entry that matches.
cursor() {
	in_tree journalctl --sync
	date +@%s.%6N
}
# journal_since CURSOR MATCHES...: messages since CURSOR, one a line.
journal_since() {
	local c=$1
	shift
	in_tree journalctl --sync
	in_tree journalctl --no-pager -q -o cat --since="$c" "$@"
}
prop() { in_tree systemctl show -p "$2" --value "$1"; }
pid_in() { local p; p=$(cat "$R$1" 2>/dev/null) && [ -n "$p" ] && echo "$p"; }
alive() { [ -n "$1" ] && [ -d "$R/proc/$1" ] && [ "$(awk '{print $3}' "$R/proc/$1/stat" 2>/dev/null)" != Z ]; }
ppid_of() { awk '{print $4}' "$R/proc/$1/stat" 2>/dev/null; }
exe_of() { in_tree readlink "/proc/$1/exe"; }
now() { date +%s.%N; }

# expect_lines WHAT EXPECTED GOT: the two texts equal, else bad with a diff.
expect_lines() {
	[ "$2" = "$3" ] && return 0
	bad "$1 differ: $(diff <(echo "$2") <(echo "$3") | head -n 6 | tr '\n' '|')"
}

# A unit is "active (running)" with its supervisor as Main PID and in the
# -P file, and the child in the -p file.
running_as_expected() { # unit
	local main sup child
	[ "$(prop "$1" ActiveState)/$(prop "$1" SubState)" = active/running ] ||
		{ bad "$1 is $(prop "$1" ActiveState)/$(prop "$1" SubState)"; return 1; }
	main=$(prop "$1" MainPID)
	sup=$(pid_in "/run/kivren/$1.pid")
	[ "$main" -gt 0 ] && [ "$main" = "$sup" ] ||
		{ bad "MainPID $main, -P file holds '$sup'"; return 1; }
	[ "$(exe_of "$main")" = /usr/sbin/kivren ] || bad "Main PID $main is $(exe_of "$main")"
	child=$(pid_in "/run/kivren/$1.child.pid")
	alive "$child" && [ "$(ppid_of "$child")" = "$main" ] ||
		bad "child pidfile holds '$child', no live child of $main"
}

# After a stop: inactive and not failed, both pidfiles gone, nothing left.
stopped_cleanly() { # unit main child
	[ "$(prop "$1" ActiveState)" = inactive ] || bad "$1 is $(prop "$1" ActiveState) after stop"
	[ "$(prop "$1" Result)" = success ] || bad "$1 Result=$(prop "$1" Result)"
	[ ! -e "$R/run/kivren/$1.pid" ] || bad "-P file left"
	[ ! -e "$R/run/kivren/$1.child.pid" ] || bad "-p file left"
	! alive "$2" || bad "supervisor $2 still runs"
	! alive "$3" || bad "child $3 still runs"
	! in_tree pgrep -x "$1" >/dev/null || bad "a $1 process is left"
	! in_tree pgrep -f "^/usr/bin/$1\\[" >/dev/null || bad "a supervisor of $1 is left"
}

# ---- systemd --------------------------------------------------------------

# The manual's example unit says what the unit tested here says.
case_manual_example() {
	local unit page line
	unit=$(grep -v '^#' "$src/contrib/kivren.service")
	page=$(sed -n '/^\[Service\]$/,/^\.Ed$/p' "$src/usr.sbin/kivren/kivren.8" | sed '$d' |
	    sed -e ':a' -e '/\\e$/{N;s/ *\\e\n */ /;ba' -e '}')
	[ -n "$page" ] || { bad "no example unit in kivren.8"; return 1; }
	while IFS= read -r line; do
		grep -qxF -- "$line" <<<"$unit" || bad "kivren.8 has '$line', the unit has not"
	done <<<"$page"
}

start_cursor=
first_child=

case_start() {
	mkdir -p "$R/var/lib/kvdemo"
	: >"$R/var/lib/kvdemo/emit"
	start_cursor=$(cursor)
	in_tree_for 20 systemctl start kvdemo || bad "systemctl start failed"
	# At once, as systemctl has returned:
	running_as_expected kvdemo || return 1
	first_child=$(pid_in /run/kivren/kvdemo.child.pid)
	expect_lines "systemd's messages on the start" \
	    "Starting kvdemo.service - $title...
Started kvdemo.service - $title." \
	    "$(journal_since "$start_cursor" UNIT=kvdemo.service)"
	local warnings
	warnings=$(journal_since "$start_cursor" -p warning)
	[ -z "$warnings" ] || bad "warnings in the journal: $(echo "$warnings" | head -n 3 | tr '\n' '|')"
}

# Every line once, in order, under the tag and the supervisor's pid; the
# long line in the relay's pieces of 4095 bytes.
case_journal() {
	local main expected n
	main=$(prop kvdemo MainPID)
	expected=$(
		echo "kvdemo: started $first_child"
		for ((i = 1; i <= 3000; i++)); do
			if ((i == 1500)); then
				line="kvdemo line 1500 err $(printf '%5000s' '' | tr ' ' x)"
				echo "${line:0:4095}"
				echo "${line:4095}"
			elif ((i % 2)); then
				echo "kvdemo line $i out"
			else
				echo "kvdemo line $i err"
			fi
		done
	)
	n=$(echo "$expected" | wc -l)
	count() { [ "$(journal_since "$start_cursor" SYSLOG_IDENTIFIER=kvdemo | wc -l)" -ge "$n" ]; }
	wait_for 30 count || bad "fewer than $n messages tagged kvdemo"
	expect_lines "messages tagged kvdemo" "$expected" \
	    "$(journal_since "$start_cursor" SYSLOG_IDENTIFIER=kvdemo)"
	expect_lines "messages tagged kvdemo from the supervisor's pid" "$expected" \
	    "$(journal_since "$start_cursor" SYSLOG_IDENTIFIER=kvdemo _PID="$main" SYSLOG_PID="$main")"
}

case_child_kill() {
	local main old new t0 took
	main=$(prop kvdemo MainPID)
	old=$(pid_in /run/kivren/kvdemo.child.pid)
	alive "$old" || { bad "no child"; return 1; }
	t0=$(now)
	in_tree kill -KILL "$old"
	replaced() { new=$(pid_in /run/kivren/kvdemo.child.pid) && [ "$new" != "$old" ] && alive "$new"; }
	wait_for 10 replaced || { bad "no new child in the child pidfile"; return 1; }
	took=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
	awk -v t="$took" 'BEGIN { exit !(t >= 0.9) }' || bad "new child after $took s, not after 1 s"
	[ "$(ppid_of "$new")" = "$main" ] || bad "new child $new is not the supervisor's"
	running_as_expected kvdemo
	[ "$(prop kvdemo MainPID)" = "$main" ] || bad "Main PID changed"
	[ "$(prop kvdemo NRestarts)" = 0 ] || bad "systemd restarted the unit"
}

case_stop() {
	local main child c
	main=$(prop kvdemo MainPID)
	child=$(pid_in /run/kivren/kvdemo.child.pid)
	c=$(cursor)
	in_tree_for 20 systemctl stop kvdemo || bad "systemctl stop failed"
	stopped_cleanly kvdemo "$main" "$child"
	# The child's last words, relayed: it got SIGTERM from the supervisor.
	expect_lines "the child's messages on the stop" "kvdemo: SIGTERM $child" \
	    "$(journal_since "$c" SYSLOG_IDENTIFIER=kvdemo _PID="$main")"
	# Nothing for systemd to kill: no "Killing process", no failure.
	expect_lines "systemd's messages on the stop" \
	    "Stopping kvdemo.service - $title...
kvdemo.service: Deactivated successfully.
Stopped kvdemo.service - $title." \
	    "$(journal_since "$c" UNIT=kvdemo.service)"
}

# The shipped choice: systemd kills the orphaned child at once and starts
# the service afresh.
case_supervisor_kill() {
	local main child c new_main
	in_tree_for 20 systemctl start kvdemo || { bad "systemctl start failed"; return 1; }
	running_as_expected kvdemo || return 1
	main=$(prop kvdemo MainPID)
	child=$(pid_in /run/kivren/kvdemo.child.pid)
	c=$(cursor)
	in_tree kill -KILL "$main"
	restarted() {
		new_main=$(prop kvdemo MainPID)
		[ "$(prop kvdemo NRestarts)" = 1 ] && [ "$new_main" -gt 0 ] &&
		    [ "$new_main" != "$main" ] && [ "$(prop kvdemo SubState)" = running ]
	}
	wait_for 20 restarted || { bad "the unit was not started again"; return 1; }
	running_as_expected kvdemo
	! alive "$child" || bad "the old child $child still runs"
	# systemd 252 (Debian 12) also says "Stopped" between the two; 257 not.
	expect_lines "systemd's messages after the SIGKILL" \
	    "kvdemo.service: Main process exited, code=killed, status=9/KILL
kvdemo.service: Killing process $child (kvdemo) with signal SIGKILL.
kvdemo.service: Failed with result 'signal'.
kvdemo.service: Scheduled restart job, restart counter is at 1.
Starting kvdemo.service - $title...
Started kvdemo.service - $title." \
	    "$(journal_since "$c" UNIT=kvdemo.service | grep -vxF "Stopped kvdemo.service - $title.")"
	local last
	last=$(pid_in /run/kivren/kvdemo.child.pid)
	in_tree_for 20 systemctl stop kvdemo || bad "systemctl stop failed"
	stopped_cleanly kvdemo "$new_main" "$last"
}

# Rotated three times by the real logrotate while the command writes: every
# line in exactly one file, whole.
case_logrotate() {
	local log=$R/var/log/kvlog.log main child k n files all
	mkdir -p "$R/var/lib/kvlog"
	rm -f "$R/var/lib/kvlog/stop"
	in_tree_for 20 systemctl start kvlog || { bad "systemctl start kvlog failed"; return 1; }
	running_as_expected kvlog || return 1
	main=$(prop kvlog MainPID)
	child=$(pid_in /run/kivren/kvlog.child.pid)
	has_lines() { [ "$(grep -c '^kvlog [0-9]' "$log" 2>/dev/null)" -ge 50 ]; }
	for k in 1 2 3; do
		wait_for 10 has_lines || { bad "no lines in $log before rotation $k"; return 1; }
		out=$(in_tree logrotate -f /etc/logrotate.d/kvlog 2>&1) || bad "logrotate failed: $out"
		[ -z "$out" ] || bad "logrotate said: $out"
	done
	wait_for 10 has_lines || bad "no lines after the last rotation"
	[ "$(stat -c %a "$log")" = 600 ] || bad "reopened file has mode $(stat -c %a "$log")"
	: >"$R/var/lib/kvlog/stop"
	done_written() { grep -q '^kvlog done' "$log"; }
	wait_for 10 done_written || bad "the command did not finish"
	in_tree_for 20 systemctl stop kvlog || bad "systemctl stop kvlog failed"
	stopped_cleanly kvlog "$main" "$child"
	files=("$log.3.gz" "$log.2.gz" "$log.1" "$log")
	for f in "${files[@]}"; do
		[ -s "$f" ] || { bad "${f#"$R"} missing or empty"; return 1; }
		[ "$(zcat -f "$f" | tail -c 1 | od -An -c | tr -d ' ')" = '\n' ] ||
			bad "${f#"$R"} ends inside a line"
	done
	all=$(zcat -f "${files[@]}")
	n=$(echo "$all" | sed -n 's/^kvlog done //p')
	[ -n "$n" ] || { bad "no closing line"; return 1; }
	expect_lines "the lines of all four files" \
	    "$(echo "kvlog: started $child"; seq -f 'kvlog %g' 1 "$n"; echo "kvlog done $n"; echo "kvlog: SIGTERM $child")" \
	    "$all"
}

# ---- the SysV init script -------------------------------------------------

# Run as sysvinit would: the redirection of /lib/lsb/init-functions to
# systemctl is turned off.
init() { in_tree env SYSTEMCTL_SKIP_REDIRECT=1 /etc/init.d/kvsysv "$@" >/dev/null 2>&1; }
init_status() { init status; echo $?; }
sysv_sup=
sysv_log=$R/var/log/kvsysv.log
last_line() { tail -n 1 "$1" 2>/dev/null; }

# exactly_one: one supervisor and one child of kvsysv run, as the pidfiles say.
exactly_one() {
	local sup child
	sup=$(pid_in /run/kivren/kvsysv.pid)
	child=$(pid_in /run/kivren/kvsysv.child.pid)
	[ "$(exe_of "$sup")" = /usr/sbin/kivren ] || { bad "-P file holds '$sup', no kivren"; return 1; }
	alive "$child" && [ "$(ppid_of "$child")" = "$sup" ] || bad "no child of $sup"
	[ "$(in_tree pgrep -c -x kvsysv)" = 1 ] || bad "$(in_tree pgrep -c -x kvsysv) kvsysv processes"
	[ "$(in_tree pgrep -c -f '^/usr/bin/kvsysv\[')" = 1 ] ||
		bad "$(in_tree pgrep -c -f '^/usr/bin/kvsysv\[') supervisors"
}

# With the script's own options: -f, and the output in /var/log/kvsysv.log.
case_sysv_start() {
	local fd child
	in_tree sh -c 'SYSTEMCTL_SKIP_REDIRECT=1 /etc/init.d/kvsysv start </dev/null >/tmp/kvsysv.out 2>&1' ||
		bad "start: status $?"
	[ "$(init_status)" = 0 ] || bad "status $(init_status) after start"
	exactly_one
	sysv_sup=$(pid_in /run/kivren/kvsysv.pid)
	child=$(pid_in /run/kivren/kvsysv.child.pid)
	for fd in 0 1 2; do
		[ "$(in_tree readlink "/proc/$sysv_sup/fd/$fd")" = /dev/null ] ||
			bad "the supervisor's descriptor $fd is $(in_tree readlink "/proc/$sysv_sup/fd/$fd")"
	done
	started() { [ "$(last_line "$sysv_log")" = "kvsysv: started $child" ]; }
	wait_for 10 started || bad "the log ends with '$(last_line "$sysv_log")', not the child's start"
}

case_sysv_double_start() {
	init start || bad "second start: status $?"
	[ "$(pid_in /run/kivren/kvsysv.pid)" = "$sysv_sup" ] || bad "the supervisor changed"
	exactly_one
}

case_sysv_stop() {
	local child c
	child=$(pid_in /run/kivren/kvsysv.child.pid)
	c=$(cursor)
	init stop || bad "stop: status $?"
	[ "$(init_status)" = 3 ] || bad "status $(init_status) after stop"
	[ ! -e "$R/run/kivren/kvsysv.pid" ] && [ ! -e "$R/run/kivren/kvsysv.child.pid" ] ||
		bad "pidfiles left"
	! alive "$sysv_sup" && ! alive "$child" || bad "processes left"
	[ "$(last_line "$sysv_log")" = "kvsysv: SIGTERM $child" ] ||
		bad "the log ends with '$(last_line "$sysv_log")', not the child's SIGTERM"
	[ -z "$(journal_since "$c" SYSLOG_IDENTIFIER=kvsysv)" ] || bad "messages in syslog too"
	init stop || bad "stop when stopped: status $?"
}

# The supervisor killed: its pidfile stays, its last child runs on.
case_sysv_stale_pidfile() {
	local sup child
	for then in stop start; do
		init start || { bad "start: status $?"; return 1; }
		sup=$(pid_in /run/kivren/kvsysv.pid)
		child=$(pid_in /run/kivren/kvsysv.child.pid)
		in_tree kill -KILL "$sup"
		wait_for 10 eval '! alive "$sup"'
		[ "$(init_status)" = 1 ] || bad "status $(init_status) with a stale pidfile"
		init "$then" || bad "$then after SIGKILL: status $?"
		! alive "$child" || bad "$then left the orphaned child $child running"
		if [ "$then" = start ]; then
			[ "$(init_status)" = 0 ] || bad "status $(init_status) after start"
			[ "$(pid_in /run/kivren/kvsysv.pid)" != "$sup" ] || bad "no new supervisor"
			exactly_one
			init stop || bad "stop: status $?"
		fi
		[ "$(init_status)" = 3 ] || bad "status $(init_status) at the end ($then)"
	done
}

case_sysv_restart() {
	local before
	init start || bad "start: status $?"
	for action in restart force-reload; do
		before=$(pid_in /run/kivren/kvsysv.pid)
		init "$action" || bad "$action: status $?"
		[ "$(init_status)" = 0 ] || bad "status $(init_status) after $action"
		[ "$(pid_in /run/kivren/kvsysv.pid)" != "$before" ] || bad "$action kept supervisor $before"
		! alive "$before" || bad "$action left supervisor $before"
		exactly_one
	done
	init stop || bad "stop: status $?"
	[ "$(init_status)" = 3 ] || bad "status $(init_status) after stop"
}

# The shipped snippet rotates the file of the script's defaults: the start
# stays in the renamed file, the stop is written into the reopened one.
case_sysv_logrotate() {
	local child out
	rm -f "$sysv_log" "$sysv_log".*
	init start || { bad "start: status $?"; return 1; }
	child=$(pid_in /run/kivren/kvsysv.child.pid)
	started() { [ "$(last_line "$sysv_log")" = "kvsysv: started $child" ]; }
	wait_for 10 started || { bad "no start line in the log"; return 1; }
	out=$(in_tree logrotate -f /etc/logrotate.d/kvsysv 2>&1) || bad "logrotate failed: $out"
	[ -z "$out" ] || bad "logrotate said: $out"
	wait_for 10 test -e "$sysv_log" || bad "the log was not reopened after the rotation"
	init stop || bad "stop: status $?"
	expect_lines "the rotated log" "kvsysv: started $child" "$(cat "$sysv_log.1")"
	expect_lines "the reopened log" "kvsysv: SIGTERM $child" "$(cat "$sysv_log")"
}

# /etc/default/kvsysv switching to syslog with the line the script's header
# gives, and passing the command an argument.
case_sysv_default_syslog() {
	local opts sup child c
	opts=$(sed -n 's/^# *\(KIVREN_OPTS=".*"\)$/\1/p' "$R/etc/init.d/kvsysv")
	[ "$opts" = 'KIVREN_OPTS="-f -r -S -T kvsysv"' ] ||
		{ bad "the header's syslog line is '$opts'"; return 1; }
	printf '%s\nDAEMON_ARGS="--from-default"\n' "$opts" >"$R/etc/default/kvsysv"
	rm -f "$sysv_log"
	c=$(cursor)
	init start || bad "start: status $?"
	exactly_one
	sup=$(pid_in /run/kivren/kvsysv.pid)
	child=$(pid_in /run/kivren/kvsysv.child.pid)
	[ "$(tr '\0' ' ' <"$R/proc/$child/cmdline")" = "/usr/bin/perl /usr/bin/kvsysv --from-default " ] ||
		bad "the child runs '$(tr '\0' ' ' <"$R/proc/$child/cmdline")'"
	logged() { [ -n "$(journal_since "$c" SYSLOG_IDENTIFIER=kvsysv _PID="$sup")" ]; }
	wait_for 10 logged || bad "nothing in syslog"
	init stop || bad "stop: status $?"
	expect_lines "the child's messages in syslog" "kvsysv: started $child
kvsysv: SIGTERM $child" "$(journal_since "$c" SYSLOG_IDENTIFIER=kvsysv _PID="$sup")"
	[ ! -e "$sysv_log" ] || bad "an output file too"
	rm -f "$R/etc/default/kvsysv"
}

case_sysv_usage() {
	local st
	init bogus
	st=$?
	[ "$st" = 2 ] || bad "unknown action: status $st"
	in_tree env SYSTEMCTL_SKIP_REDIRECT=1 /etc/init.d/kvsysv 2>&1 | grep -q '^Usage: ' ||
		bad "no usage without an action"
	init reload
	st=$?
	[ "$st" = 3 ] || bad "reload: status $st"
}

# As Debian runs it under systemd: the generator makes a unit of it from the
# LSB header and the script's own start and stop hand over to systemctl.
case_sysv_through_systemd() {
	local sup child
	[ "$(prop kvsysv SourcePath)" = /etc/init.d/kvsysv ] ||
		{ bad "no unit generated from /etc/init.d/kvsysv"; return 1; }
	in_tree /etc/init.d/kvsysv start >/dev/null || bad "start: status $?"
	[ "$(prop kvsysv ActiveState)" = active ] || bad "kvsysv.service is $(prop kvsysv ActiveState)"
	exactly_one
	sup=$(pid_in /run/kivren/kvsysv.pid)
	child=$(pid_in /run/kivren/kvsysv.child.pid)
	in_tree /etc/init.d/kvsysv stop >/dev/null || bad "stop: status $?"
	[ "$(prop kvsysv ActiveState)" = inactive ] || bad "kvsysv.service is $(prop kvsysv ActiveState)"
	[ "$(prop kvsysv Result)" = success ] || bad "kvsysv.service Result=$(prop kvsysv Result)"
	! alive "$sup" && ! alive "$child" || bad "processes left"
	[ ! -e "$R/run/kivren/kvsysv.pid" ] || bad "-P file left"
}
