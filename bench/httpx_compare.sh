#!/usr/bin/env bash
# The kept-alive request path of two builds of the HTTPx server side by side:
# each build's bench/httpx_server in turn, driven by wrk with the signed POST
# of bench/httpx_bench.sh, over HTTP and HTTPS, ROUNDS rounds with the order
# alternating. Prints each run's requests a second and CPU a request (user +
# system time of the server process over the run's requests), and the ratios
# of B to A.
#
#   bench/httpx_compare.sh BUILD_A BUILD_B      (Release trees with httpx_server built)
#   ROUNDS=9 DURATION=5 THREADS=2 CONNECTIONS=16 SERVER_CPUS=1,2 WRK_CPUS=3 bench/httpx_compare.sh A B
set -euo pipefail

# shellcheck source=bench/httpx_bench_lib.sh
source "$(dirname "$0")/httpx_bench_lib.sh"

A=${1:?usage: httpx_compare.sh BUILD_A BUILD_B}
B=${2:?usage: httpx_compare.sh BUILD_A BUILD_B}
ROUNDS=${ROUNDS:-9}
DURATION=${DURATION:-5}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
SERVER_CPUS=${SERVER_CPUS:-}
WRK_CPUS=${WRK_CPUS:-}
for build in "$A" "$B"; do
  [[ -x $build/bench/httpx_server ]] || { echo "httpx_compare: no $build/bench/httpx_server" >&2; exit 1; }
done
for tool in wrk openssl python3; do
  command -v "$tool" >/dev/null || { echo "httpx_compare: $tool is missing" >&2; exit 1; }
done
pin() {  # cpus command...
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

TMP=$(mktemp -d /tmp/qv-httpx-compare.XXXXXX)
PIDS=()
cleanup() {
  for fd in 3 4; do eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

read -r A_CLEAR A_SECURE B_CLEAR B_SECURE < <(free_loopback_ports 4)
make_test_pem "$TMP"
BODY='<?xml version="1.0" encoding="UTF-8" standalone="yes"?><RECORD><ComponentStatus><Type>2</Type><State>4</State></ComponentStatus></RECORD>'
SIG=$("$A/bench/httpx_server" sign "$BODY")
signed_post_lua "$TMP/post.lua" "$BODY" "$SIG"

declare -A PID
start() {  # name build clear secure fd
  mkfifo "$TMP/$1.in"
  # Started directly (not through a function), so that $! is the server.
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$2/bench/httpx_server" serve "$3" "$4" "$TMP/server.pem" < "$TMP/$1.in" > "$TMP/$1.out" \
    2> "$TMP/$1.err" &
  PID[$1]=$!
  PIDS+=($!)
  eval "exec $5> \"\$TMP/$1.in\""
  for _ in $(seq 100); do
    grep -q READY "$TMP/$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "httpx_compare: server $1 did not start" >&2
  cat "$TMP/$1.err" >&2
  exit 1
}
start A "$A" "$A_CLEAR" "$A_SECURE" 3
start B "$B" "$B_CLEAR" "$B_SECURE" 4

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
# "requests/s CPU-us-per-request" of one run against a server.
run() {  # name url
  local pid=${PID[$1]} before after out requests
  wrk -t1 -c1 -d1s -s "$TMP/post.lua" "$2" >/dev/null
  before=$(ticks "$pid")
  out=$(pin "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION"s -s "$TMP/post.lua" "$2")
  after=$(ticks "$pid")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "httpx_compare: $2 answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" -v t=$((after - before)) -v n="$requests" \
    -v hz="$HZ" 'BEGIN {printf "%.0f %.2f\n", r, t * 1e6 / hz / n}'
}

echo "A: $A"
echo "B: $B"
echo "wrk $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s a run, $ROUNDS rounds;" \
     "server CPUs ${SERVER_CPUS:-any}, wrk CPUs ${WRK_CPUS:-any}; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %5s %10s %10s %10s %10s %8s %8s\n' proto round "A req/s" "B req/s" "A us/req" "B us/req" "B/A rate" "B/A cpu"
for proto in http https; do
  for round in $(seq "$ROUNDS"); do
    if [[ $proto == http ]]; then a=$A_CLEAR b=$B_CLEAR; else a=$A_SECURE b=$B_SECURE; fi
    if ((round % 2)); then
      read -r ra ca < <(run A "$proto://127.0.0.1:$a/QV/HB")
      read -r rb cb < <(run B "$proto://127.0.0.1:$b/QV/HB")
    else
      read -r rb cb < <(run B "$proto://127.0.0.1:$b/QV/HB")
      read -r ra ca < <(run A "$proto://127.0.0.1:$a/QV/HB")
    fi
    printf '%-6s %5d %10d %10d %10.2f %10.2f %8.2f %8.2f\n' "$proto" "$round" "$ra" "$rb" "$ca" "$cb" \
      "$(awk -v a="$ra" -v b="$rb" 'BEGIN {print b / a}')" "$(awk -v a="$ca" -v b="$cb" 'BEGIN {print b / a}')"
  done
done
