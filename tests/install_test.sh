#!/bin/sh
# `make install` into a staging directory, then `make uninstall`: every file
# of the manifest was installed, and nothing of kivren is left afterwards,
# no directory of its own either (share/doc/kivren/examples).
#
#   install_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=${1:?usage: install_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: install_test.sh SOURCE_DIR BUILD_DIR}
# A make of its own, whatever make runs the suite.
unset MAKEFLAGS MFLAGS MAKELEVEL
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failed=0
bad() { echo "FAIL: $*"; failed=1; }

make -s -C "$src" BUILD="$build" DESTDIR="$stage" PREFIX=/usr install >"$stage.log" 2>&1 ||
	{ cat "$stage.log"; rm -f "$stage.log"; echo "FAIL: make install"; exit 1; }
rm -f "$stage.log"
for f in /usr/sbin/kivren /usr/share/man/man8/kivren.8 \
    /usr/share/bash-completion/completions/kivren \
    /usr/share/doc/kivren/examples/kivren.init; do
	[ -f "$stage$f" ] || bad "make install did not install $f"
done
[ -x "$stage/usr/share/doc/kivren/examples/kivren.init" ] || bad "the init script is not executable"

make -s -C "$src" BUILD="$build" DESTDIR="$stage" PREFIX=/usr uninstall ||
	bad "make uninstall failed"
left=$(cd "$stage" && find . -path '*kivren*')
[ -z "$left" ] || bad "left after make uninstall: $(echo "$left" | tr '\n' ' ')"
# What other packages share stays: only kivren's own directories go.
[ -d "$stage/usr/share/man/man8" ] || bad "make uninstall removed share/man/man8"
exit "$failed"
