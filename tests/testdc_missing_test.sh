#!/usr/bin/env bash
# A DC test that finds no test domain controller: under CI=true it fails,
# naming the folder it looked in (a missing DC is a broken run); elsewhere it
# is skipped with the same words. The DC's folder is an empty one of this
# script's own, so the fixture's DC (running or not) plays no part.
#
#   testdc_missing_test.sh <a DC test program>
set -uo pipefail
program=$1
empty=$(mktemp -d /tmp/qv-testdc-missing.XXXXXX)
trap 'rm -rf "$empty"' EXIT
failures=0

# check <CI value> <expected exit: 0 or non-zero> <expected gtest word>
check() {
  local ci=$1 want=$2 word=$3 out rc=0
  out=$(env CI="$ci" QV_TESTDC_DIR="$empty" "$program" --gtest_filter='LdapsHarness.AdministratorReadsRootDse' 2>&1) ||
    rc=$?
  if [[ $want == 0 && $rc != 0 ]] || [[ $want != 0 && $rc == 0 ]]; then
    echo "CI=$ci: exit status $rc, expected ${want/1/non-zero}" >&2
    failures=$((failures + 1))
  fi
  if ! grep -qE "^\[ +$word +\] LdapsHarness\.AdministratorReadsRootDse" <<<"$out" ||
    ! grep -qF "no test domain controller is running (no facts.env in $empty)" <<<"$out"; then
    echo "CI=$ci: expected the test $word with the folder named; the output:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}
check true 1 FAILED
check "" 0 SKIPPED
((failures == 0)) && echo "testdc_missing_test: passed"
exit $((failures != 0))
