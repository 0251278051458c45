#!/usr/bin/env bash
# Acknowledged event rows per second of the engine's event intake, against the
# plain sqlite3 floor of the same rows.
#
# Starts bench/event_intake_host (the engine's global state, one authorized
# event monitor, the event processor accepting with its parser not started,
# the engine's HTTPx server) and drives "/QV/EVENT" with wrk: a pre-signed
# batch of 5 records (about 2 KB) over keep-alive connections, over HTTP and
# over HTTPS. The rate is the rows added to pending_events per second (each
# row is one acknowledged request, committed before its reply). The floor, in
# the same run and folder: the sqlite3 C API inserting the same stored text
# into a fresh ecache.db of the same schema in WAL with synchronous=FULL, one
# prepared statement, transactions of 32 rows, measured right before and
# right after each intake run (each run is compared with the mean of the two).
# The databases must be on a disk-backed file system (tmpfs is refused).
# Goal: at least 0.5x the floor.
#
#   bench/event_intake_bench.sh [BUILD_DIR]   (default build/intake-rel, a Release build; made when missing)
#   DATA_DIR=... DURATION=10 THREADS=4 CONNECTIONS=32 FLOOR_ROWS=20000 bench/event_intake_bench.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/intake-rel}
HOST=$BUILD/bench/event_intake_host
DATA_DIR=${DATA_DIR:-$ROOT/build/intake-bench-data}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-32}
FLOOR_ROWS=${FLOOR_ROWS:-20000}

for tool in wrk openssl python3; do
  command -v "$tool" >/dev/null || { echo "event_intake_bench: $tool is missing (tools/setup installs it)" >&2; exit 1; }
done
if [[ ! -x $HOST ]]; then
  echo "event_intake_bench: building $HOST (Release)" >&2
  [[ -f $BUILD/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" event_intake_host >/dev/null
fi

mkdir -p "$DATA_DIR"
FS=$(stat -f -c %T "$DATA_DIR")
echo "databases in $DATA_DIR (file system: $FS)"
if [[ $FS == tmpfs || $FS == ramfs ]]; then
  echo "event_intake_bench: $DATA_DIR is not disk-backed; set DATA_DIR to a folder on a disk" >&2
  exit 1
fi
RUN=$(mktemp -d "$DATA_DIR/run.XXXXXX")
HOST_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n $HOST_PID ]]; then
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
  fi
  rm -rf "$RUN"
}
trap cleanup EXIT INT TERM

read -r P_CLEAR P_SECURE < <(python3 - <<'PY'
import socket
socks = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)

mkdir -p "$RUN/engine/config"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$RUN/key.pem" -out "$RUN/cert.pem" >/dev/null 2>&1
cat "$RUN/cert.pem" "$RUN/key.pem" > "$RUN/engine/config/server.pem"

mkfifo "$RUN/host.in"
"$HOST" serve "$RUN/engine" "$P_CLEAR" "$P_SECURE" < "$RUN/host.in" > "$RUN/host.out" 2> "$RUN/host.err" &
HOST_PID=$!
exec 3> "$RUN/host.in"
for _ in $(seq 300); do
  grep -q READY "$RUN/host.out" 2>/dev/null && break
  kill -0 "$HOST_PID" 2>/dev/null || { cat "$RUN/host.err" >&2; exit 1; }
  sleep 0.1
done
grep -q READY "$RUN/host.out" || { echo "event_intake_bench: the host did not start" >&2; exit 1; }
ECACHE=$(find "$RUN/engine" -name ecache.db | head -n1)

BODY_BYTES=$(stat -c %s "$RUN/engine/body.xml")
cat > "$RUN/post.lua" <<LUA
local f = io.open("$RUN/engine/body.xml", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml"
wrk.headers["VLSignature"] = "$(cat "$RUN/engine/signature.txt")"
LUA

# Rows added per second while wrk posts; fails when any reply was not a 2xx.
rate() {
  local url=$1 before after out
  before=$("$HOST" count "$ECACHE")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION"s -s "$RUN/post.lua" "$url")
  after=$("$HOST" count "$ECACHE")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "event_intake_bench: $url answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  python3 -c "print(round(($after - $before) / $DURATION))"
}

# The floor's rows take about a second and its rate follows the disk's moment
# (20,000-35,000 rows/s from one run to the next on the same machine): it is
# measured right before and right after each intake run, each time into a
# fresh file, and the run is compared with the mean of the two.
floor() {
  local n=$1 r
  r=$("$HOST" floor "$RUN/floor-$n.db" "$RUN/engine/eventdata.txt" "$FLOOR_ROWS")
  rm -f "$RUN/floor-$n.db" "$RUN/floor-$n.db-wal" "$RUN/floor-$n.db-shm"
  echo "$r"
}
echo "request body: $BODY_BYTES bytes (5 records); wrk $THREADS threads, $CONNECTIONS keep-alive connections," \
     "${DURATION}s per run; floor: $FLOOR_ROWS rows in transactions of 32, before and after each run; $(nproc) CPUs"
printf '%-8s %18s %18s %8s\n' "" "intake rows/s" "sqlite3 rows/s" ratio
BEFORE=$(floor 0)
n=0
for proto in http https; do
  if [[ $proto == http ]]; then port=$P_CLEAR; else port=$P_SECURE; fi
  ours=$(rate "$proto://127.0.0.1:$port/QV/EVENT")
  n=$((n + 1))
  AFTER=$(floor "$n")
  FLOOR=$(( (BEFORE + AFTER) / 2 ))
  printf '%-8s %18s %18s %8s   (floor %s before, %s after)\n' "$proto" "$ours" "$FLOOR" \
    "$(python3 -c "print(f'{$ours / $FLOOR:.2f}x')")" "$BEFORE" "$AFTER"
  BEFORE=$AFTER
done
