#!/bin/bash
# Lines lost at a rotation by a power loss.  A service writes numbered
# lines at a steady rate through `kivren -H -o FILE` onto an ext4 file
# system of its own (a loop-mounted image, mounted with the defaults); the
# file is rotated (mv, then SIGHUP); a moment later the power goes: the
# image is copied at one instant, the copy's journal is recovered and the
# copy mounted, and its files are compared with what the supervisor had
# written.
#
# The instant: the ext4 image lives on an XFS file system (itself a loop
# image) and is copied with a reflink clone, which takes the image as the
# loop device had written it at that moment, whole, while writes go on.
# What ext4 still held in the page cache is not in the copy, as it would
# not be on a disk that lost power; fsfreeze would write it out first, and a
# plain copy taken while writes go on is no single instant.
#
#     bench/powerloss.sh [BUILD_DIR] [NAME=KIVREN ...]   (as root)
#
# Each NAME=KIVREN is a binary to measure (default: kivren=BUILD/kivren).
# POWERLOSS_RATES lines a second (default "200 10000"), ROTATE_AFTER seconds
# of writing before the rotation (default 10), CUT_AFTER seconds from the
# SIGHUP to the power loss (default 1).  With POWERLOSS_CONTROL=1 each
# binary has a second row, NAME+sync, with a sync(1) right after the SIGHUP:
# the copy then holds every line the rotated file got, or the model is
# wrong.  Needs root, a private mount
# namespace, loop devices, mkfs.xfs (xfsprogs) and mkfs.ext4.
set -euo pipefail

if [ -z "${POWERLOSS_NS:-}" ]; then
	[ "$(id -u)" = 0 ] || { echo "powerloss.sh: skipped: needs root (loop mounts)"; exit 0; }
	for t in mkfs.xfs mkfs.ext4 e2fsck losetup unshare; do
		command -v "$t" > /dev/null || { echo "powerloss.sh: skipped: no $t"; exit 0; }
	done
	# Every mount in a namespace of its own: nothing reaches the host's.
	exec unshare -m --propagation private env POWERLOSS_NS=1 "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
gen=$build/bench/gen
[ -x "$gen" ] || { echo "powerloss.sh: $gen missing: build first" >&2; exit 2; }
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("kivren=$build/kivren")
rates=${POWERLOSS_RATES:-"200 10000"}
rotate_after=${ROTATE_AFTER:-10}
cut_after=${CUT_AFTER:-1}
len=64

work=$(mktemp -d /tmp/kivren-powerloss.XXXXXX)
outer=$work/outer
disk=$work/disk
crash=$work/crash
mkdir "$outer" "$disk" "$crash"
sup=
cleanup() {
	[ -n "$sup" ] && kill "$sup" 2> /dev/null || true
	umount "$crash" 2> /dev/null || true
	umount "$disk" 2> /dev/null || true
	umount "$outer" 2> /dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

truncate -s 4G "$work"/outer.img
mkfs.xfs -q -m reflink=1 "$work"/outer.img
mount -o loop "$work"/outer.img "$outer"

# shellcheck source=bench/lib.sh
. "$here"/lib.sh

# "numbers" of the whole, well-formed lines in FILE..., one a line, and on
# stderr the count of the others (cut, glued, NUL bytes).
good_lines() {
	{ cat "$@" 2> /dev/null || true; } | tr '\0' '@' | awk -v len="$len" '
		{
			if (length($0) == len - 1 && match($0, /^[0-9]+/)) {
				n = substr($0, 1, RLENGTH) + 0
				pad = sprintf("%c", 97 + n % 26)
				rest = substr($0, RLENGTH + 1)
				gsub(pad, "", rest)
				if (rest == "") { print n; next }
			}
			bad++
		}
		END { print bad + 0 > "/dev/stderr" }'
}

printf '%-10s %6s %8s %8s %8s %8s %8s\n' binary rate rotated on_disk lost new_file damaged
runs=()
for b in "${bins[@]}"; do
	runs+=("$b")
	[ "${POWERLOSS_CONTROL:-}" = 1 ] && runs+=("${b%%=*}+sync=${b#*=}")
done
for b in "${runs[@]}"; do
	name=${b%%=*} bin=${b#*=}
	for rate in $rates; do
		truncate -s 1G "$outer"/disk.img
		mkfs.ext4 -q -F "$outer"/disk.img
		mount -o loop "$outer"/disk.img "$disk"
		rm -f "$work"/sup.pid
		"$bin" -H -P "$work"/sup.pid -o "$disk"/out "$gen" --paced $((rate * 3600)) "$len" "$rate"
		wait_file "$work"/sup.pid
		sup=$(cat "$work"/sup.pid)
		sleep "$rotate_after"
		mv "$disk"/out "$disk"/out.1
		kill -HUP "$sup"
		case $name in *+sync) sleep 0.1 && sync ;; esac
		sleep "$cut_after"
		# The power loss.
		cp --reflink=always "$outer"/disk.img "$outer"/crash.img
		kill -TERM "$sup"
		while kill -0 "$sup" 2> /dev/null; do sleep 0.01; done
		sup=
		# What the supervisor wrote: the rotated file whole, and the new
		# one up to the cut and beyond.
		rotated=$(good_lines "$disk"/out.1 2> /dev/null | wc -l)
		umount "$disk"
		rm -f "$outer"/disk.img
		e2fsck -fy "$outer"/crash.img > "$work"/fsck.log 2>&1 || [ $? -le 1 ] ||
			{ echo "powerloss.sh: e2fsck of the copy failed:" >&2; cat "$work"/fsck.log >&2; exit 1; }
		mount -o ro,loop "$outer"/crash.img "$crash"
		good_lines "$crash"/out.1 "$crash"/out 2> "$work"/bad | sort -n -u > "$work"/found
		on_disk=$(awk -v k="$rotated" '$1 < k' "$work"/found | wc -l)
		later=$(awk -v k="$rotated" '$1 >= k' "$work"/found | wc -l)
		umount "$crash"
		rm -f "$outer"/crash.img
		printf '%-10s %6d %8d %8d %8d %8d %8d\n' "$name" "$rate" "$rotated" "$on_disk" \
			$((rotated - on_disk)) "$later" "$(cat "$work"/bad)"
	done
done
echo "  rate: lines a second; rotated: lines the rotated file got; on_disk: of those,"
echo "  the ones the recovered copy holds; lost: the difference; new_file: lines"
echo "  of the new file in the copy; damaged: lines cut, glued or with NUL bytes there."
echo "  writeback: dirty_expire $(cat /proc/sys/vm/dirty_expire_centisecs) cs, ext4 commit 5 s"
