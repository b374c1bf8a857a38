#!/bin/sh
# tests/run-ctest.sh against a stand-in ctest that prints the closing list as
# ctest does, numbers padded to the width of the largest, and leaves the log
# the reasons are read from.  Every skipped test must carry its reason,
# whatever the width of its number.
#
#   run_ctest_test.sh RUN_CTEST_SCRIPT
set -eu
script=${1:?usage: run_ctest_test.sh RUN_CTEST_SCRIPT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/build"
cat >"$work/bin/ctest" <<'CTEST'
#!/bin/sh
mkdir -p Testing/Temporary
for n in 7 20 100; do
	printf '%s/100 Test: Case.Number%s\n' "$n" "$n"
	printf 'some_test.cc:1: Skipped\nreason of %s\n\n[  SKIPPED ] Case.Number%s (0 ms)\n' "$n" "$n"
done >Testing/Temporary/LastTest.log
printf 'The following tests did not run:\n'
printf '\t%3d - Case.Number%d (Skipped)\n' 7 7 20 20 100 100
exit 8
CTEST
chmod +x "$work/bin/ctest"

status=0
PATH=$work/bin:$PATH bash "$script" "$work/build" >"$work/out" || status=$?
failed=0
[ "$status" -eq 8 ] || { echo "FAIL: status $status, not ctest's 8"; failed=1; }
for n in 7 20 100; do
	line=$(printf '\t%3d - Case.Number%d (Skipped: reason of %d)' "$n" "$n" "$n")
	grep -qxF "$line" "$work/out" || { echo "FAIL: no line '$line'"; failed=1; }
done
[ "$failed" -eq 0 ] || { echo "the output was:"; cat "$work/out"; }
exit "$failed"
