#!/bin/bash
# kivren for other architectures, run under qemu's user-mode emulator:
#
#  - arm64 and armhf: the Debian package cross-built (dpkg-buildpackage -a)
#    and judged by lintian;
#  - s390x (big-endian): the program cross-built with warnings as errors.
#
# Each binary then runs the host's own suite in place of the host's kivren
# (KIVREN_TEST_BINARY, through .ci/emulated.cc): the commands it starts are
# the host's.  What qemu does not pass through is kept out of the verdict and
# named below with its reason.
#
#   .ci/cross.sh [SUITE_BUILD]   a host build whose suite to use (built, in
#                                build-cross/suite, if not given)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-cross
suite=${1:-$out/suite}
version=$(make -s version)
jobs=$(make -s check-jobs) # as `make check` runs the suite

# ---- what the machine lacks ------------------------------------------------

# dpkg-shlibdeps reads the arm libraries' symbols from dpkg, and the
# emulated binaries load them from /lib/<triplet>: both arm architectures
# become foreign architectures of the machine (a new one leaves libc6 of it
# missing, so the lists are fetched again).  s390x needs none: its binary
# names the cross compiler's loader and libraries itself.
for a in arm64 armhf; do
	dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
done
.ci/install-deps check crossbuild-essential-arm64 crossbuild-essential-armhf \
    g++-s390x-linux-gnu qemu-user-static dpkg-dev debhelper lintian file \
    libc6:arm64 libc6:armhf

# ---- the host's suite ------------------------------------------------------

if [ ! -x "$suite/tests/cmdline_test" ]; then
	cmake -S . -B "$suite" -G Ninja -DKIVREN_WERROR=ON
	cmake --build "$suite"
fi

# Emulation limits: the tests that look at what qemu keeps for itself.
limits=(
	'Titles/|RestartedChildren\.EachHasItsPidArgumentsAndTitle|the process title: qemu does not pass it through'
	'UserSwitch/SessionKeyring|UserSwitch/KeyctlAnswer|keyrings: qemu does not pass the keyctl calls through as made'
	'Relay/SinkSignalsAtStart|Direct/StartingState|signal dispositions: qemu keeps its own'
	'Direct/GoesSupervised|the executable of the process: it is qemu'
	'Assertions\.AreCompiledIntoTheBinary|the program file read is the emulator launcher'
	'PidNamespace\.|threads: qemu starts its own, which the kernel refuses to a process whose children go into a new pid namespace'
	'SupervisorSetUp\.FirstForkFailsTheStartOnlyWithoutRestart|a pids limit: the threads qemu starts count against it, so the fork of the detach fails before that of the first child'
	'Contrib/InitScript\.|the init script stops the supervisor by its executable (start-stop-daemon --exec), which is qemu: the stop finds none and leaves the supervisor running'
)
exclude=
for l in "${limits[@]}"; do
	exclude+="${exclude:+|}${l%|*}"
done

passed=0
failed=0
verdict() { # name status
	if [ "$2" -eq 0 ]; then
		passed=$((passed + 1))
		echo "cross: $1: ok"
	else
		failed=$((failed + 1))
		echo "cross: $1: FAILED"
	fi
}

# emulate NAME QEMU BINARY FILE_PATTERN: the suite against BINARY under QEMU.
emulate() {
	local name=$1 qemu=$2 binary=$3 pattern=$4 dir=$out/$1/emulated
	file -L "$binary" | grep -q "$pattern" ||
	    { echo "cross: $name: $binary is not $pattern"; return 1; }
	mkdir -p "$dir"
	# Named kivren, so that the diagnostics carry the program's name.
	g++ -O2 -Wall -Wextra -Werror -DQEMU="\"$(command -v "$qemu")\"" \
	    -DBINARY="\"$PWD/$binary\"" .ci/emulated.cc -o "$dir/kivren"
	# It really is the emulated program that answers.
	local answer status=0 wrapper scale
	wrapper=$(realpath "$dir/kivren")
	scale=$(awk -v s="${KIVREN_TEST_TIMEOUT_SCALE:-1}" 'BEGIN { print s * 4 }')
	answer=$("$dir/kivren" -R 0 true 2>&1) || status=$?
	[ "$status" -eq 6 ] && [ "$answer" = "kivren: invalid restart delay" ] ||
	    { echo "cross: $name: the emulated kivren answered $status: $answer"; return 1; }
	(cd "$suite" && KIVREN_TEST_BINARY=$wrapper KIVREN_TEST_TIMEOUT_SCALE=$scale \
	    ctest --output-on-failure -j"$jobs" -E "$exclude")
}

# ---- arm64 and armhf: the Debian package -----------------------------------

mkdir -p "$out"
for arch in arm64 armhf; do
	status=0
	make deb DEB_DIR="$out/$arch" DEB_ARCH="$arch" >"$out/$arch.log" 2>&1 || status=$?
	[ $status -eq 0 ] || tail -40 "$out/$arch.log"
	verdict "$arch package" $status
	[ $status -eq 0 ] || continue
	status=0
	lintian --pedantic --info --fail-on error,warning \
	    "$out/$arch/kivren_${version}_${arch}.changes" || status=$?
	verdict "$arch lintian" $status
	dpkg-deb -x "$out/$arch/kivren_${version}_${arch}.deb" "$out/$arch/root"
	case $arch in
	arm64) qemu=qemu-aarch64-static pattern='ARM aarch64' ;;
	armhf) qemu=qemu-arm-static pattern='32-bit LSB.*ARM, EABI5' ;;
	esac
	status=0
	emulate "$arch" $qemu "$out/$arch/root/usr/sbin/kivren" "$pattern" || status=$?
	verdict "$arch under $qemu" $status
done

# ---- s390x: big-endian -----------------------------------------------------

sysroot=/usr/s390x-linux-gnu/lib
rm -rf "${out:?}/s390x"
status=0
CXX=s390x-linux-gnu-g++ cmake -S . -B "$out/s390x/tree" -G Ninja \
    -DKIVREN_WERROR=ON -DKIVREN_TESTS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,--dynamic-linker=$sysroot/ld64.so.1 -Wl,-rpath=$sysroot" \
    >"$out/s390x.log" 2>&1 &&
    cmake --build "$out/s390x/tree" --target kivren >>"$out/s390x.log" 2>&1 || status=$?
[ $status -eq 0 ] || tail -40 "$out/s390x.log"
verdict "s390x build" $status
if [ $status -eq 0 ]; then
	status=0
	emulate s390x qemu-s390x-static "$out/s390x/tree/kivren" \
	    '64-bit MSB.*IBM S/390' || status=$?
	verdict "s390x under qemu-s390x-static" $status
fi

echo "cross: kept out of the verdict under emulation:"
for l in "${limits[@]}"; do
	echo "  ${l%|*}: ${l##*|}"
done
echo "cross: $passed passed, $failed failed"
[ $failed -eq 0 ]
