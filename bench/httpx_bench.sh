#!/usr/bin/env bash
# Request rate of the HTTPx server against nginx, over HTTP and HTTPS.
#
# Starts bench/httpx_server (a VLHTTPxServer whose handler answers a small
# signed "text/xml" POST) and nginx with a static 200 reply of the same size,
# each on its own loopback ports, and drives both with wrk over keep-alive on
# 16 connections. Prints both rates and their ratio; stops everything it
# started. The HTTPx server runs twice: as configured by default (a request
# thread serves its connection's next request when it follows within the
# keep-alive linger) and with a linger of 0, where every kept-alive connection
# is parked after each request and its next request starts a new thread.
#
#   bench/httpx_bench.sh [BUILD_DIR]      (default build/httpx-rel, a Release build; made when missing)
#   DURATION=10 THREADS=4 CONNECTIONS=16 NGINX_WORKERS=auto bench/httpx_bench.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/nginx_peer.sh
source "$ROOT/bench/nginx_peer.sh"
# shellcheck source=bench/httpx_bench_lib.sh
source "$ROOT/bench/httpx_bench_lib.sh"
BUILD=${1:-$ROOT/build/httpx-rel}
SERVER=$BUILD/bench/httpx_server
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-16}
NGINX_WORKERS=${NGINX_WORKERS:-auto}

for tool in wrk nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "httpx_bench: $tool is missing (tools/setup installs it)" >&2; exit 1; }
done
if [[ ! -x $SERVER ]]; then
  echo "httpx_bench: building $SERVER (Release)" >&2
  [[ -f $BUILD/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" httpx_server >/dev/null
fi

TMP=$(mktemp -d /tmp/qv-httpx-bench.XXXXXX)
SERVER_PID=""
SERVER2_PID=""
NGINX_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  exec 4>&- 2>/dev/null || true
  for pid in $SERVER_PID $SERVER2_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $NGINX_PID ]]; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# Six free loopback ports.
read -r P_CLEAR P_SECURE N_CLEAR N_SECURE Z_CLEAR Z_SECURE < <(free_loopback_ports 6)

make_test_pem "$TMP"

BODY='<?xml version="1.0" encoding="UTF-8" standalone="yes"?><RECORD><ComponentStatus><Type>2</Type><State>4</State></ComponentStatus></RECORD>'
SIG=$("$SERVER" sign "$BODY")
REPLY=$("$SERVER" reply)

# The HTTPx servers; each runs until its stdin closes.
start_server() {  # name clear secure fd [linger-ms]
  mkfifo "$TMP/$1.in"
  "$SERVER" serve "$2" "$3" "$TMP/server.pem" ${5:+"$5"} < "$TMP/$1.in" > "$TMP/$1.out" 2> "$TMP/$1.err" &
  STARTED_PID=$!
  eval "exec $4> \"\$TMP/$1.in\""
  for _ in $(seq 100); do
    grep -q READY "$TMP/$1.out" 2>/dev/null && return 0
    kill -0 "$STARTED_PID" 2>/dev/null || { cat "$TMP/$1.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "httpx_bench: server $1 did not start" >&2
  exit 1
}
start_server plain "$P_CLEAR" "$P_SECURE" 3
SERVER_PID=$STARTED_PID
start_server park "$Z_CLEAR" "$Z_SECURE" 4 0
SERVER2_PID=$STARTED_PID

# nginx with a static reply of the same size.
start_nginx_peer "$TMP" "$N_CLEAR" "$N_SECURE" "$TMP/server.pem" "$REPLY"

signed_post_lua "$TMP/post.lua" "$BODY" "$SIG"

# Requests per second of one run; fails when any reply was not a 2xx.
rate() {
  local url=$1 out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION"s -s "$TMP/post.lua" "$url")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "httpx_bench: $url answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

echo "reply body: ${#REPLY} bytes; wrk $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run;" \
     "nginx worker_processes $NGINX_WORKERS; $(nproc) CPUs"
printf '%-24s %14s %14s %8s\n' "" "httpx req/s" "nginx req/s" ratio
for proto in http https; do
  if [[ $proto == http ]]; then n=$N_CLEAR; else n=$N_SECURE; fi
  for mode in default park; do
    # nginx right before each run of ours, so that a shared machine's load
    # changing between runs moves both sides of a ratio alike.
    theirs=$(rate "$proto://127.0.0.1:$n/QV/HB")
    if [[ $mode == default ]]; then
      if [[ $proto == http ]]; then p=$P_CLEAR; else p=$P_SECURE; fi
      label="$proto"
    else
      if [[ $proto == http ]]; then p=$Z_CLEAR; else p=$Z_SECURE; fi
      label="$proto (linger 0)"
    fi
    wrk -t1 -c1 -d1s -s "$TMP/post.lua" "$proto://127.0.0.1:$p/QV/HB" >/dev/null  # warm-up
    ours=$(rate "$proto://127.0.0.1:$p/QV/HB")
    printf '%-24s %14.0f %14.0f %8.2f\n' "$label" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')"
  done
done
