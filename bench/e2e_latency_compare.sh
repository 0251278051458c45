#!/usr/bin/env bash
# A lone change's road after the poll, this tree's programs beside an older
# tree's, interleaved on one test DC: bench/e2e_latency.sh --lone runs in turn
# with each tree's QVEngine-AD and QVEvent-AD (and the run root they set up),
# both measured by this tree's e2e_latency_bench, and each round prints
# "poll -> member value" (median / p95) of both, then their ratio.
#
#   bench/e2e_latency_compare.sh <older Release tree> [rounds (3)] [changes (20)]     as root
#
# The older tree holds QVEngine-AD, QVEvent-AD, qv_engine_setup, engine_strings_db
# and qvkeys built in Release, e.g.
#   git worktree add /tmp/old b79392e && cmake -S /tmp/old -B /tmp/old/build/rel -G Ninja \
#     -DCMAKE_BUILD_TYPE=Release && ninja -C /tmp/old/build/rel QVEngine-AD QVEvent-AD \
#     qv_engine_setup engine_strings_db qvkeys
# QV_BUILD_DIR is this tree's (default build/rel, built here unless --no-build).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NEW=${QV_BUILD_DIR:-$REPO/build/rel}
[[ $NEW == /* ]] || NEW=$REPO/$NEW
NO_BUILD=0
if [[ ${1:-} == --no-build ]]; then
  NO_BUILD=1
  shift
fi
OLD=${1:?usage: $0 [--no-build] <older Release tree> [rounds] [changes]}
ROUNDS=${2:-3}
CHANGES=${3:-20}
if ((NO_BUILD == 0)); then
  ninja -C "$NEW" QVEngine-AD QVEvent-AD qv_engine_setup engine_strings_db qvkeys e2e_latency_bench >/dev/null
fi
export QV_E2E_BENCH=$NEW/bench/e2e_latency_bench
export QV_TESTDC_DIR=${QV_TESTDC_DIR:-/tmp/qv-testdc-$(id -u)}
STARTED_DC=0
if [[ $("$REPO/tools/testdc" status 2>/dev/null | sed -n 's/^STATE=//p') != running ]]; then
  "$REPO/tools/testdc" start >/dev/null
  STARTED_DC=1
fi
trap '((STARTED_DC)) && "$REPO/tools/testdc" stop >/dev/null 2>&1' EXIT

# "that poll -> member value median M ms  p95 P ms" of one run: "M P".
run() {
  local out
  out=$(QV_BUILD_DIR=$1 "$REPO/bench/e2e_latency.sh" --no-build --lone "$CHANGES" 2>&1) ||
    { echo "$out" >&2; return 1; }
  sed -n 's/.*that poll -> member value median \([0-9]*\) ms  p95 \([0-9]*\) ms.*/\1 \2/p' <<<"$out"
}
echo "poll -> member value of $CHANGES lone changes a run, median / p95 (ms); this tree $NEW, older $OLD"
for ((r = 1; r <= ROUNDS; r++)); do
  read -r nm np < <(run "$NEW")
  read -r om op < <(run "$OLD")
  awk -v r="$r" -v nm="$nm" -v np="$np" -v om="$om" -v op="$op" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "  round %d: this %5d / %5d   older %5d / %5d   ratio %.2f / %.2f   (load %s)\n",
             r, nm, np, om, op, nm / om, np / op, load }'
done
