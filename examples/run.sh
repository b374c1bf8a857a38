#!/bin/sh
# Runs kivren on the bundled example: supervise examples/ticker.sh, restart it
# once, relay its output to a file, then stop the supervisor with SIGTERM.
set -eu
kivren=${1:-build/kivren}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$kivren" -P "$work/supervisor.pid" -p "$work/child.pid" -o "$work/ticker.log" \
    -r -t ticker "$here/ticker.sh"
echo "kivren detached; supervisor pid $(cat "$work/supervisor.pid")"

# Two runs of the ticker: about one second each, one second apart.
sleep 3.5
echo "process title: $(ps -o args= -p "$(cat "$work/supervisor.pid")")"
kill -TERM "$(cat "$work/supervisor.pid")"
i=0
while [ -e "$work/supervisor.pid" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done

echo "--- $work/ticker.log"
cat "$work/ticker.log"
[ ! -e "$work/supervisor.pid" ] && echo "--- supervisor stopped, pidfiles removed"
