#!/bin/bash
# The program and its whole suite built for i386 (32-bit) with warnings as
# errors, and the suite run there, the large-file test included.
#
# The compiler is Debian's i686 cross compiler, not g++-multilib: multilib
# cannot be installed beside the arm64, armhf and s390x cross compilers that
# .ci/cross.sh uses.  Its libraries stay under /usr/i686-linux-gnu, which
# the binaries name as their loader and library path, so the machine needs no
# i386 architecture of its own; the x86_64 kernel runs them natively.
# GoogleTest is built from /usr/src/googletest with the same compiler.
#
#   .ci/i386.sh [BUILD_DIR]    default build-i386
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-i386}")
triplet=i686-linux-gnu
sysroot=/usr/$triplet/lib
jobs=$(make -s check-jobs) # as `make check` runs the suite

.ci/install-deps check g++-$triplet googletest

# 64-bit offsets and time for GoogleTest too, as the tree builds with them.
flags="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
link="-Wl,--dynamic-linker=$sysroot/ld-linux.so.2 -Wl,-rpath=$sysroot"
if [ ! -f "$build/googletest-root/lib/cmake/GTest/GTestConfig.cmake" ]; then
	cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
	    -DCMAKE_C_COMPILER=$triplet-gcc -DCMAKE_CXX_COMPILER=$triplet-g++ \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
	    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$build/googletest-root"
	cmake --build "$build/googletest"
	cmake --install "$build/googletest"
fi

CXX=$triplet-g++ cmake -S . -B "$build/tree" -G Ninja -DKIVREN_WERROR=ON \
    -DGTest_DIR="$build/googletest-root/lib/cmake/GTest" \
    -DCMAKE_EXE_LINKER_FLAGS="$link"
cmake --build "$build/tree"

# The build is 32-bit with 64-bit offsets, or the large-file test proves
# nothing.
file -L "$build/tree/kivren" | grep -q 'ELF 32-bit LSB.*Intel 80386' ||
    { echo "i386: kivren is not an i386 binary"; exit 1; }
if nm -D "$build/tree/kivren" | grep -qE ' U (open|lseek|fstat|ftruncate|clock_gettime|timerfd_settime)@'; then
	echo "i386: kivren calls the 32-bit file offset or time functions"
	exit 1
fi

status=0
(cd "$build/tree" && ctest --output-on-failure -j"$jobs") |
    tee "$build/ctest.log" || status=1
total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$build/ctest.log")
failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$build/ctest.log")
skipped=$(grep -c '(Skipped)$' "$build/ctest.log" || true)
echo "i386: $skipped skipped, each with its reason above; counted as passed"
echo "i386: $((${total:-0} - ${failed:-0})) passed, ${failed:-0} failed"
[ -n "$total" ] || status=1
exit $status
