#!/usr/bin/env bash
# Request rate of a libwirelane2.so server against nginx, over HTTP and HTTPS.
#
# Starts bench/wirelane2_host (a C host whose callback answers every request
# with a small fixed body through SNISendMultiBufResponse, keep-alive) and
# nginx with a static 200 reply of the same body, each on its own loopback
# ports, and drives both with wrk on 16 connections, over keep-alive and with
# a new connection per request ("Connection: close", so accepting and admitting
# connections is measured too). Prints both rates and their ratio; stops
# everything it started.
#
#   bench/wirelane2_bench.sh [BUILD_DIR]   (default build/wirelane2-rel, a Release build; made when missing)
#   DURATION=10 THREADS=4 CONNECTIONS=16 NGINX_WORKERS=auto bench/wirelane2_bench.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/nginx_peer.sh
source "$ROOT/bench/nginx_peer.sh"
BUILD=${1:-$ROOT/build/wirelane2-rel}
HOST=$BUILD/bench/wirelane2_host
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-16}
NGINX_WORKERS=${NGINX_WORKERS:-auto}

for tool in wrk nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "wirelane2_bench: $tool is missing (tools/setup installs it)" >&2; exit 1; }
done
if [[ ! -x $HOST ]]; then
  echo "wirelane2_bench: building $HOST (Release)" >&2
  [[ -f $BUILD/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" wirelane2_host >/dev/null
fi

TMP=$(mktemp -d /tmp/qv-wirelane2-bench.XXXXXX)
HOST_PID=""
NGINX_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n $HOST_PID ]]; then
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
  fi
  if [[ -n $NGINX_PID ]]; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

read -r W_CLEAR W_SECURE N_CLEAR N_SECURE < <(python3 - <<'PY'
import socket
socks = []
for _ in range(4):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1
cat "$TMP/cert.pem" "$TMP/key.pem" > "$TMP/server.pem"
BODY=$("$HOST" body)

# The host runs until its stdin closes.
mkfifo "$TMP/host.in"
"$HOST" "$W_CLEAR" "$W_SECURE" "$TMP/server.pem" < "$TMP/host.in" > "$TMP/host.out" 2> "$TMP/host.err" &
HOST_PID=$!
exec 3> "$TMP/host.in"
for _ in $(seq 100); do
  grep -q READY "$TMP/host.out" 2>/dev/null && break
  kill -0 "$HOST_PID" 2>/dev/null || { cat "$TMP/host.err" >&2; exit 1; }
  sleep 0.1
done
grep -q READY "$TMP/host.out" || { echo "wirelane2_bench: the host did not start" >&2; exit 1; }

start_nginx_peer "$TMP" "$N_CLEAR" "$N_SECURE" "$TMP/server.pem" "$BODY"

# Requests per second of one run; fails when any reply was not a 2xx.
rate() {
  local url=$1 connection=$2 out
  if ! out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION"s -H "Connection: $connection" "$url" 2>&1); then
    echo "wirelane2_bench: wrk failed on $url ($connection):" >&2
    echo "$out" >&2
    exit 1
  fi
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wirelane2_bench: $url answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

echo "reply body: ${#BODY} bytes; wrk $THREADS threads, $CONNECTIONS connections, ${DURATION}s per run;" \
     "nginx worker_processes $NGINX_WORKERS; $(nproc) CPUs"
printf '%-8s %-11s %16s %14s %8s\n' "" "connection" "wirelane2 req/s" "nginx req/s" ratio
for proto in http https; do
  if [[ $proto == http ]]; then w=$W_CLEAR; n=$N_CLEAR; else w=$W_SECURE; n=$N_SECURE; fi
  wrk -t1 -c1 -d1s "$proto://127.0.0.1:$w/" >/dev/null  # warm-up
  for connection in keep-alive close; do
    ours=$(rate "$proto://127.0.0.1:$w/" "$connection")
    theirs=$(rate "$proto://127.0.0.1:$n/" "$connection")
    printf '%-8s %-11s %16.0f %14.0f %8.2f\n' "$proto" "$connection" "$ours" "$theirs" \
      "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')"
  done
done
