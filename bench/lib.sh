# shellcheck shell=bash
# Shell helpers of the bench scripts, sourced.

# Waits (up to 10 s) for FILE to be there and not empty; ends the script
# when it never is.
wait_file() {
	local k
	for ((k = 0; k < 1000; k++)); do
		[ -s "$1" ] && return 0
		sleep 0.01
	done
	echo "$(basename "$0"): $1 never came" >&2
	exit 1
}
