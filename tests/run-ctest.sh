#!/bin/bash
# Runs ctest in a build tree and passes its output on, except that in ctest's
# closing list of the tests that did not run, each skipped test carries the
# reason it gave (GTEST_SKIP() << "why"), read from ctest's log of the run.
# The status is ctest's.
#
#   tests/run-ctest.sh BUILD_DIR [CTEST_ARGUMENTS ...]
set -uo pipefail

cd "${1:?usage: run-ctest.sh BUILD_DIR [CTEST_ARGUMENTS ...]}" || exit 1
shift
rm -f Testing/Temporary/LastTest.log
ctest "$@" | awk -v logfile=Testing/Temporary/LastTest.log '
	# The log holds each test'"'"'s whole output after a "N/M Test: NAME" line;
	# googletest writes "FILE:LINE: Skipped", the reason, then
	# "[  SKIPPED ] NAME".
	function load(line, name, in_skip, reason) {
		loaded = 1
		while ((getline line < logfile) > 0) {
			if (match(line, /^[0-9]+\/[0-9]+ Test: /)) {
				name = substr(line, RLENGTH + 1)
				in_skip = 0
			} else if (line ~ /: Skipped$/) {
				in_skip = 1
				reason = ""
			} else if (in_skip && index(line, "[  SKIPPED ] ") == 1) {
				if (reason != "")
					why[name] = why[name] (why[name] == "" ? "" : "; ") reason
				in_skip = 0
			} else if (in_skip && line != "") {
				reason = reason (reason == "" ? "" : " ") line
			}
		}
		close(logfile)
	}
	# ctest pads the numbers to the width of the largest: "\t 20 - NAME".
	/^\t *[0-9]+ - .* \(Skipped\)$/ {
		if (!loaded)
			load()
		name = $0
		sub(/^\t *[0-9]+ - /, "", name)
		sub(/ \(Skipped\)$/, "", name)
		if (why[name] != "")
			$0 = substr($0, 1, length($0) - 1) ": " why[name] ")"
	}
	{ print; fflush() }
'
exit "${PIPESTATUS[0]}"
