#!/usr/bin/env bash
# End to end on the test domain controller: QVEngine-AD and QVEvent-AD built in
# Release and started by tools/run, a policy whose rule one LDAP modify makes a
# user match, then bench/e2e_latency_bench measures
#   - the latency of single changes (modify -> member value in the DC) beside
#     the monitor's DirSync poll period, and
#   - a burst of users made to match at once beside one ldapmodify adding the
#     same members in batches of 1,000, split by stage (monitor, intake,
#     engine), with the engine's "database is locked" lines and the load.
#   - a single change made as soon as the records of one modify adding as
#     many users that match no rule to the policy's group reach the engine,
#     and likewise after one removing the burst users from it, beside the
#     same change alone and the poll period + 3 s (+ 8 s beyond 2,500 members;
#     QV_BENCH_BEHIND_RUNS runs),
#     each with the records that stood ahead of the change and the engine's
#     stored requests not yet parsed when the change's request was stored.
#
#   bench/e2e_latency.sh [--no-build] [--lone] [changes (200)] [burst users (5000)]     as root
#
# QV_BUILD_DIR: the Release tree (default build/rel; configured when missing);
# --no-build uses its programs as they are. --lone measures the single changes
# only (no burst users are made). QV_E2E_BENCH names the bench program to use
# (default the tree's own), so that an older tree's programs are measured by
# this one (bench/e2e_latency_compare.sh). The test DC of QV_TESTDC_DIR
# (tools/testdc's default folder) is reused when it runs, else started and
# stopped again; each run makes its objects under names of its own and removes
# them at its end (and what an earlier, interrupted run left at its start), so
# runs follow one another on one DC. The run root below the build tree is made
# afresh; the monitor's first start reports every object of the domain, and
# the measuring starts once the engine has worked those records off.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${QV_BUILD_DIR:-$REPO/build/rel}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$REPO/$BUILD_DIR
NO_BUILD=0
LONE=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --no-build) NO_BUILD=1 ;;
    --lone) LONE=1 ;;
    *) echo "e2e_latency: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
CHANGES=${1:-200}
BURST=${2:-5000}
[[ $CHANGES =~ ^[1-9][0-9]*$ && $BURST =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [changes] [burst users]" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "e2e_latency: run as root (tools/run needs it)" >&2; exit 2; }

if ((NO_BUILD == 0)); then
  [[ -f $BUILD_DIR/build.ninja ]] ||
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" QVEngine-AD QVEvent-AD qv_engine_setup engine_strings_db qvkeys e2e_latency_bench >/dev/null
fi
BENCH=${QV_E2E_BENCH:-$BUILD_DIR/bench/e2e_latency_bench}
for f in "$BENCH" "$BUILD_DIR/tests/qv_engine_setup" "$BUILD_DIR/engine/program/QVEngine-AD" \
  "$BUILD_DIR/eventmonitor/program/QVEvent-AD"; do
  [[ -x $f ]] || { echo "e2e_latency: $f is missing (build it, or leave out --no-build)" >&2; exit 2; }
done
# This run's names in the DC (e2e_latency_bench reads it). QV_BENCH_REUSE=<tag>
# takes the objects an earlier run of at least as many burst users kept (it
# skips their making, the burst and the cleanup; QV_BENCH_KEEP=1 keeps a run's
# objects), so that runs of several sizes and programs share one set.
export QV_BENCH_TAG=${QV_BENCH_REUSE:-$(printf '%05x' $(($(date +%s) % 1048576)))}

export QV_TESTDC_DIR=${QV_TESTDC_DIR:-/tmp/qv-testdc-$(id -u)}
STARTED_DC=0
if [[ $("$REPO/tools/testdc" status 2>/dev/null | sed -n 's/^STATE=//p') != running ]]; then
  "$REPO/tools/testdc" start >/dev/null
  STARTED_DC=1
fi
RUN_PID=""
OUT=$(mktemp)
finish() {
  if [[ -n $RUN_PID ]]; then
    kill -INT -- "-$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  fi
  [[ -n ${QV_BENCH_REUSE:-} || -n ${QV_BENCH_KEEP:-} ]] || "$BENCH" cleanup || true
  ((STARTED_DC)) && "$REPO/tools/testdc" stop >/dev/null 2>&1
  rm -f "$OUT"
}
trap finish EXIT

# The run root as tools/run makes it (it repeats this step and takes the
# objects over), so that the policy is in the database before the engine starts.
RUN_ROOT=$BUILD_DIR/root
rm -rf "$RUN_ROOT"
SETUP_OUT=$(QV_ROOT=$RUN_ROOT "$BUILD_DIR/tests/qv_engine_setup" "$RUN_ROOT" "$QV_TESTDC_DIR/facts.env")
DATA_DIR=$(sed -n 's/^DATA_FOLDER=//p' <<<"$SETUP_OUT")
((LONE)) && BURST=0
"$BENCH" prepare "$DATA_DIR/dbase.db" "$CHANGES" "$BURST"

# tools/run in its own process group (a SIGINT to the group stops it).
setsid env --default-signal=INT,TERM QV_BUILD_DIR="$BUILD_DIR" "$REPO/tools/run" --no-build >"$OUT" 2>&1 &
RUN_PID=$!
until grep -q "^Press Ctrl-C" "$OUT"; do
  kill -0 "$RUN_PID" 2>/dev/null || { cat "$OUT" >&2; exit 1; }
  sleep 0.2
done
MONITOR_LOG=$(sed -n '/^Event monitor is running/,$ s/^  Log: *//p' "$OUT" | head -n1)
ENGINE_LOG=$(sed -n 's/^  Log: *//p' "$OUT" | head -n1)
# The monitor builds its partial replica after its first poll; changes found
# meanwhile wait for the build, so the measuring starts once it is done.
waited=0
until grep -q "Build of Partial Replica completed successfully" "$MONITOR_LOG" 2>/dev/null; do
  ((waited < 6000)) || { echo "e2e_latency: the monitor's replica build did not end within 600 s" >&2; exit 1; }
  kill -0 "$RUN_PID" 2>/dev/null || { cat "$OUT" >&2; exit 1; }
  sleep 0.1
  waited=$((waited + 1))
done
# A first start reports every object it reads: the measuring starts once the
# engine has worked those records off too (the monitor's change entries and
# records gone, the engine's stored requests and transactions done).
MONITOR_CACHE=$(dirname "$(dirname "$MONITOR_LOG")")/data/cache
first_start_left() {
  local n
  n=$(find "$MONITOR_CACHE/cne" "$MONITOR_CACHE/ere" -type f 2>/dev/null | wc -l)
  n=$((n + $(sqlite3 "$DATA_DIR/ecache.db" "SELECT COUNT(*) FROM pending_events" 2>/dev/null || echo 1)))
  echo $((n + $(sqlite3 "$DATA_DIR/dbase.db" "SELECT COUNT(*) FROM transactions" 2>/dev/null || echo 1)))
}
waited=0
until (($(first_start_left) == 0)); do
  ((waited < 1800)) || { echo "e2e_latency: the first start's records were not worked off within 1800 s" >&2; exit 1; }
  kill -0 "$RUN_PID" 2>/dev/null || { cat "$OUT" >&2; exit 1; }
  sleep 1
  waited=$((waited + 1))
done
echo "engine and event monitor running (tools/run), the monitor's replica built and its first start reported" \
  "(${waited} s); monitor log $MONITOR_LOG"
if ((LONE)); then
  "$BENCH" latency "$MONITOR_LOG" "$CHANGES"
else
  "$BENCH" measure "$MONITOR_LOG" "$ENGINE_LOG" "$DATA_DIR/ecache.db" "$CHANGES" "$BURST" "$DATA_DIR/dbase.db"
fi
