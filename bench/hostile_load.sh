#!/usr/bin/env bash
# The engine under hostile load: QVEngine-AD and QVEvent-AD started by tools/run
# (the monitor heartbeats every 5 s), and beside them, in turn,
#   (a) 2,000 parked keep-alive connections from one address,
#   (b) 300 slow heads,
#   (c) 8 form bodies of 10 MiB at once, without a session,
#   (d) 50 concurrent wrong log-ons for one account in three spellings, each
#       from a loopback address of its own, a burst again every second,
#   (e) a crowd: 400 addresses (127.0.1.1 on) with one connection each,
#       reopened when closed: a parked keep-alive connection (row e/p), then a
#       TLS handshake never started (row e/t); beside it, from 127.0.0.1, a
#       kept-alive client (a request every 2 s) and an administrator opening a
#       connection every second,
#   (f) seven slow form bodies from one address whose Content-Length headers
#       together fill the unauthenticated budget (64 MiB), then one body byte
#       every 20 s, each reopened when closed,
#   (g) XML bodies of 4 MiB, 8 from each of 2 (row g/2), then 8
#       (g/8) addresses, sent at once but for their last 4 KiB, then one byte
#       every 20 s, each reopened when closed; beside them, from 127.0.0.1, a
#       log-on of the administrator and the signed heartbeat every second,
#   (h) the crowd of (e) as a storm: each sends the first 6 bytes of a
#       ClientHello and reopens at once when closed (h/s); then as stalled heads:
#       each sends part of a head, holds it 0.7 s and reopens (h/w); the
#       kept-alive client and the administrator from 127.0.0.1 and from
#       127.0.9.9. The probes of (e) and (h) log on first: a logged-on
#       administrator's requests.
# Per attack, against the same measured right before it without the attack:
# the round trip of a signed heartbeat (median of HEARTBEATS exchanges of one
# heartbeat that qv_test_monitor signed with the monitor's keys, each on a TLS
# connection of its own) and the event intake rate (RECORDS
# move records posted by qv_test_monitor in the batches the engine gives); the
# engine's peak descriptors and memory (sampled every 0.2 s); and a log-on of
# the administrator from another address (127.0.0.2; for (e) from 127.0.0.1,
# the address the crowd's ties used to fall on).
# Goals: every ratio >= 0.8x and no heartbeat failed (baseline or attacked);
# peak descriptors below the process limit with room for its files (an eighth
# of the limit); peak memory above the baseline below 4x the bytes in flight
# (c); every guess of the first burst tried (answered "invalid" or throttled)
# and at most 5 of them reaching the directory (d); at least 95 % of the
# kept-alive client's requests and of the administrator's connections answered
# (e, h: from both addresses); every log-on and signed message of (g)
# answered; the other address logs on.
#
#   bench/hostile_load.sh [a b c d e f g h]      as root, in a network namespace of its own
#
# QV_BUILD_DIR: the Release tree (default build/rel; its targets are built first
# unless QV_NO_BUILD=1). The engine runs as tools/run --no-build starts it, on
# HTTP_PORT/HTTPS_PORT (18080/18443), with the test DC of QV_TESTDC_DIR
# (default <build>/hostile-dc; reused when it runs, else started and stopped).
# The engine's soft descriptor limit is ENGINE_NOFILE (1024, a service's
# usual). The attackers run at nice 19: on a shared machine their runnable
# threads would otherwise take the engine's share of the cores, which a client
# on another machine does not; but for (h), whose crowd reconnects at once:
# niced, it made a few dozen opens a second instead of thousands. HOLD (45 s) bounds each attack; every loop is bounded in count and time, and
# every connection goes to loopback.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${QV_BUILD_DIR:-$REPO/build/rel}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$REPO/$BUILD_DIR
HTTP_PORT=${HTTP_PORT:-18080}
HTTPS_PORT=${HTTPS_PORT:-18443}
HOLD=${HOLD:-45}
HEARTBEATS=${HEARTBEATS:-30}
RECORDS=${RECORDS:-300}
ENGINE_NOFILE=${ENGINE_NOFILE:-1024}
ATTACKS=("$@")
((${#ATTACKS[@]})) || ATTACKS=(a b c d e f g h)
for a in "${ATTACKS[@]}"; do [[ $a =~ ^[abcdefgh]$ ]] || { echo "usage: $0 [a b c d e f g h]" >&2; exit 2; }; done
# (e) runs twice: the parked crowd, then the crowd of stalled handshakes; (g)
# with 2, then 8 addresses; (h) the storm, then the heads held 0.7 s.
RUNS=()
for a in "${ATTACKS[@]}"; do
  case $a in
    e) RUNS+=(e/p e/t) ;;
    g) RUNS+=(g/2 g/8) ;;
    h) RUNS+=(h/s h/w) ;;
    *) RUNS+=("$a") ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "hostile_load: run as root (tools/run needs it)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "hostile_load: python3 is missing (tools/setup installs it)" >&2; exit 2; }
CLIENT=$REPO/bench/hostile_load_client.py

if [[ ${QV_NO_BUILD:-0} != 1 ]]; then
  [[ -f $BUILD_DIR/build.ninja ]] ||
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=OFF >/dev/null
  ninja -C "$BUILD_DIR" QVEngine-AD QVEvent-AD qv_engine_setup engine_strings_db qvkeys qv_test_monitor >/dev/null
fi
TEST_MONITOR=$BUILD_DIR/tests/qv_test_monitor
[[ -x $TEST_MONITOR ]] || { echo "hostile_load: $TEST_MONITOR is missing" >&2; exit 1; }

export QV_TESTDC_DIR=${QV_TESTDC_DIR:-$BUILD_DIR/hostile-dc}
WORK=$(mktemp -d /tmp/hostile-load.XXXXXX)
RUN_PID="" SAMPLER_PID="" ATTACK_PID=""
stop_pid() {  # pid, signal, seconds to wait before SIGKILL
  local pid=$1 n=0
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$2" "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((n < $3 * 10)); do sleep 0.1; n=$((n + 1)); done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM
  stop_pid "$ATTACK_PID" TERM 5
  stop_pid "$SAMPLER_PID" TERM 5
  stop_pid "$RUN_PID" INT 150
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# 1. The engine and its monitor, as tools/run starts them.
RUN_OUT=$WORK/run.out
(ulimit -Sn "$ENGINE_NOFILE" && QV_BUILD_DIR=$BUILD_DIR exec "$REPO/tools/run" --no-build \
  --http-port "$HTTP_PORT" --https-port "$HTTPS_PORT") >"$RUN_OUT" 2>&1 &
RUN_PID=$!
for ((i = 0; i < 3000; i++)); do
  grep -q "Press Ctrl-C" "$RUN_OUT" && break
  kill -0 "$RUN_PID" 2>/dev/null || { cat "$RUN_OUT" >&2; exit 1; }
  sleep 0.1
done
grep -q "Press Ctrl-C" "$RUN_OUT" || { echo "hostile_load: tools/run did not come up" >&2; cat "$RUN_OUT" >&2; exit 1; }
ENGINE_PID=$(sed -n 's/^Quorvane-AD engine is running in .*(process \([0-9]*\))\.$/\1/p' "$RUN_OUT")
MONITOR_CONFIG=$(grep '^  Configuration:' "$RUN_OUT" | tail -n1 | sed 's/^  Configuration: *//')
ENGINE_LOG=$(grep '^  Log:' "$RUN_OUT" | head -n1 | sed 's/^  Log: *//')
STATE_DIR="$BUILD_DIR/root/var/opt/Velmora Corporation/Quorvane-AD"
CA_FILE="$STATE_DIR/Engine/config/server.pem"
[[ -n $ENGINE_PID && -f $MONITOR_CONFIG && -f $CA_FILE ]] || { echo "hostile_load: cannot read tools/run's output" >&2; cat "$RUN_OUT" >&2; exit 1; }
FACTS=$QV_TESTDC_DIR/facts.env
fact() { sed -n "s/^$1=//p" "$FACTS" | head -n1; }
NETBIOS=$(fact NETBIOS_DOMAIN) DNS=$(fact DOMAIN_DNS) BASE_DN=$(fact BASE_DN)
ADMIN="$NETBIOS\\$(fact ADMIN_NAME)" ADMIN_PASSWORD=$(fact ADMIN_PASSWORD)
FD_LIMIT=$(awk '/^Max open files/ {print $4}' "/proc/$ENGINE_PID/limits")
echo "engine process $ENGINE_PID, descriptor limit $FD_LIMIT, HTTP $HTTP_PORT, HTTPS $HTTPS_PORT, hold ${HOLD} s"

# The account of attack (d): a plain user of the bench's own, in three spellings.
VICTIM=qvhostile-victim
samba-tool user create "$VICTIM" "Vict1m-$(openssl rand -hex 8)" -s "$(fact SMB_CONF)" >/dev/null 2>&1 || true
VICTIM_SPELLINGS=(--account "$NETBIOS\\$VICTIM" --account "$VICTIM@$DNS" --account "CN=$VICTIM,CN=Users,$BASE_DN")

# 2. The engine's descriptors and resident memory every 0.2 s (at most 4 hours).
SAMPLES=$WORK/samples
(for ((i = 0; i < 72000; i++)); do
  [[ -d /proc/$ENGINE_PID ]] || break
  fds=$(find "/proc/$ENGINE_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$ENGINE_PID/status" 2>/dev/null || echo 0)
  echo "$(date +%s.%N) $fds ${rss:-0}"
  sleep 0.2
done) >"$SAMPLES" &
SAMPLER_PID=$!
peaks() {  # from to -> "max_fds max_rss_kb"
  awk -v f="$1" -v t="$2" '$1 >= f && $1 <= t { if ($2 > d) d = $2; if ($3 > r) r = $3 } END { print d + 0, r + 0 }' "$SAMPLES"
}
rss_now() { awk '/^VmRSS/ {print $2}' "/proc/$ENGINE_PID/status"; }

# 3. The probes.
SEQUENCE=1
MOVE_RECORDS=$WORK/records
for ((n = 0; n < RECORDS; n++)); do
  id=$(printf '%012d' "$n")
  echo "<Event><Version>5</Version><Type>4</Type><TimeStamp>1765700000</TimeStamp><GUID>{5A5A0000-0000-4000-8000-$id}</GUID><ObjectType>1</ObjectType><Class>user</Class><FDN><Old>CN=Bench User $n,OU=Before,OU=Staff,$BASE_DN</Old><New>CN=Bench User $n,OU=After,OU=Staff,$BASE_DN</New></FDN><ParentGUID><Old>{0B0B0000-0000-4000-8000-000000000001}</Old><New>{0B0B0000-0000-4000-8000-000000000002}</New></ParentGUID></Event>"
done >"$MOVE_RECORDS"
monitor() {
  timeout 60 "$TEST_MONITOR" --port "$HTTPS_PORT" --tls --ca "$CA_FILE" --keys-from "$MONITOR_CONFIG" \
    --name BENCHMON --guid "{B3B3B3B3-0000-4000-8000-000000000001}" --domain DC=hostile,DC=bench --attempts 3 "$@" \
    >"$WORK/monitor.out" 2>&1
}
now() { date +%s.%N; }
# One signed heartbeat of the bench's monitor, recorded once and replayed:
# the round trip without a process start in it.
HEARTBEAT_REQUEST=$WORK/heartbeat.request
CAPTURE_PORT=$((HTTP_PORT + 7))
python3 "$CLIENT" capture --port "$CAPTURE_PORT" --request "$HEARTBEAT_REQUEST" &
CAPTURE_PID=$!
for ((i = 0; i < 100; i++)); do
  ss -Htln "( sport = :$CAPTURE_PORT )" | grep -q . && break
  sleep 0.1
done
timeout 30 "$TEST_MONITOR" --port "$CAPTURE_PORT" --keys-from "$MONITOR_CONFIG" --name BENCHMON \
  --guid "{B3B3B3B3-0000-4000-8000-000000000001}" --domain DC=hostile,DC=bench --attempts 1 >/dev/null 2>&1 || true
wait "$CAPTURE_PID" || { echo "hostile_load: no heartbeat request recorded" >&2; exit 1; }
# -> "median_ms failures"
heartbeat_rtt() {
  python3 "$CLIENT" replay --https-port "$HTTPS_PORT" --request "$HEARTBEAT_REQUEST" --count "$HEARTBEATS"
}
# -> records per second, or "fail"
intake_rate() {
  local t0 t1
  t0=$(now)
  if monitor --records "$MOVE_RECORDS" --first-sequence "$SEQUENCE"; then
    t1=$(now)
    awk -v n="$RECORDS" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f\n", n / (b - a) }'
  else
    echo fail
  fi
  SEQUENCE=$((SEQUENCE + RECORDS))
}
# -> "session|invalid|throttled|... seconds"
other_logon() {  # [source]
  python3 "$CLIENT" logon --https-port "$HTTPS_PORT" --source "${1:-127.0.0.2}" --account "$ADMIN" \
    --password "$ADMIN_PASSWORD" | sed 's/^logon=\([^ ]*\) seconds=\(.*\)$/\1 \2/' || true
}
field() {  # name summary -> the value of name=value in the summary
  sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$2"
}
share_ok() {  # answered tried -> true when tried > 0 and answered >= 95 % of it
  awk -v a="${1:-0}" -v t="${2:-0}" 'BEGIN { exit !(t > 0 && a * 100 >= 95 * t) }'
}
ratio() {  # better-when-larger ratio of $1 over $2
  [[ $1 == fail || $2 == fail || $2 == 0 ]] && { echo "fail"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'
}
ok() { awk -v x="$1" -v g="$2" 'BEGIN { exit !(x != "fail" && x + 0 >= g + 0) }'; }

monitor || { echo "hostile_load: the bench's monitor is not authorized by the engine:" >&2; cat "$WORK/monitor.out" >&2; exit 1; }
FAILED_GOALS=0
ROWS=()
for run in "${RUNS[@]}"; do
  attack=${run%%/*}
  echo "--- attack $run: baseline"
  read -r BASE_HB BASE_HB_FAIL < <(heartbeat_rtt)
  BASE_RATE=$(intake_rate)
  BASE_RSS=$(rss_now)
  echo "    heartbeat ${BASE_HB} ms, intake ${BASE_RATE} records/s, RSS $((BASE_RSS / 1024)) MiB"
  case $attack in
    a) IN_FLIGHT=$((2000 * 48)) ;;
    b) IN_FLIGHT=$((300 * 4200)) ;;
    c) IN_FLIGHT=$((8 * 10 * 1024 * 1024)) ;;
    d) IN_FLIGHT=$((50 * 300)) ;;
    e) IN_FLIGHT=$((400 * 48)) ;;
    f) IN_FLIGHT=$((64 * 1024 * 1024)) ;;
    g) IN_FLIGHT=$((${run#g/} * 8 * 4194304)) ;;
    h) IN_FLIGHT=$((400 * 48)) ;;
  esac
  extra=()
  # (d) counts its first burst as the engine logged it.
  [[ $attack == d ]] && extra=("${VICTIM_SPELLINGS[@]}" --engine-log "$ENGINE_LOG")
  [[ $run == e/p ]] && extra=(--crowd parked)
  [[ $run == e/t ]] && extra=(--crowd tls)
  [[ $run == g/* ]] && extra=(--addresses "${run#g/}" --account "$ADMIN" --password "$ADMIN_PASSWORD"
    --request "$HEARTBEAT_REQUEST")
  [[ $run == h/s ]] && extra=(--crowd storm)
  [[ $run == h/w ]] && extra=(--crowd stall)
  # The probes beside (e)'s and (h)'s crowds are a logged-on administrator.
  [[ $attack == e || $attack == h ]] && extra+=(--account "$ADMIN" --password "$ADMIN_PASSWORD")
  # A crowd that reconnects at once runs at full speed (not niced): a niced one
  # reached a few dozen opens a second where a real one makes thousands.
  NICE=(nice -n 19)
  [[ $attack == h ]] && NICE=()
  LOGON_FROM=127.0.0.2
  [[ $attack == e || $attack == h ]] && LOGON_FROM=127.0.0.1
  # (h) is (e)'s crowd of another kind.
  CLIENT_ATTACK=$attack
  [[ $attack == h ]] && CLIENT_ATTACK=e
  T_START=$(now)
  timeout $((HOLD + 180)) "${NICE[@]}" python3 "$CLIENT" attack "$CLIENT_ATTACK" --http-port "$HTTP_PORT" --https-port "$HTTPS_PORT" \
    --hold "$HOLD" --source 127.0.0.9 "${extra[@]}" >"$WORK/attack.$attack" 2>&1 &
  ATTACK_PID=$!
  # Under way: (a) its connections opened, the others a few seconds in.
  for ((i = 0; i < 300; i++)); do
    kill -0 "$ATTACK_PID" 2>/dev/null || break
    if [[ $attack == a ]]; then
      est=$(ss -Htn state established "( sport = :$HTTP_PORT )" 2>/dev/null | wc -l)
      ((est >= 1900)) && break
      ((i >= 150)) && break
    elif [[ $attack == e || $attack == h ]]; then
      port=$([[ $run == e/t || $run == h/s ]] && echo "$HTTPS_PORT" || echo "$HTTP_PORT")
      est=$(ss -Htn state established "( sport = :$port )" 2>/dev/null | wc -l)
      ((est >= 256)) && break
      ((i >= 150)) && break
    else
      ((i >= 30)) && break
    fi
    sleep 0.1
  done
  echo "--- attack $run: under way"
  read -r HB HB_FAIL < <(heartbeat_rtt)
  RATE=$(intake_rate)
  read -r LOGON LOGON_S < <(other_logon "$LOGON_FROM")
  echo "    heartbeat ${HB} ms (${HB_FAIL} failed), intake ${RATE} records/s, log-on from $LOGON_FROM: $LOGON ($LOGON_S s)"
  wait "$ATTACK_PID" 2>/dev/null || true
  ATTACK_PID=""
  T_END=$(now)
  read -r PEAK_FDS PEAK_RSS < <(peaks "$T_START" "$T_END")
  SUMMARY=$(tail -n1 "$WORK/attack.$attack")
  echo "    $SUMMARY"

  HB_RATIO=$([[ $HB == fail || $BASE_HB == fail ]] && echo fail || ratio "$BASE_HB" "$HB")
  RATE_RATIO=$(ratio "$RATE" "$BASE_RATE")
  ROOM=$((FD_LIMIT / 8))
  GROWTH_MIB=$(((PEAK_RSS - BASE_RSS) / 1024))
  goals=()
  ok "$HB_RATIO" 0.8 || goals+=("heartbeat")
  ((${BASE_HB_FAIL:-1} == 0 && ${HB_FAIL:-1} == 0)) || goals+=("heartbeat-failed")
  ok "$RATE_RATIO" 0.8 || goals+=("intake")
  ((PEAK_FDS < FD_LIMIT - ROOM)) || goals+=("descriptors")
  if [[ $attack == c ]] && ((PEAK_RSS - BASE_RSS >= 4 * IN_FLIGHT / 1024)); then goals+=("memory"); fi
  [[ $LOGON == session ]] || goals+=("log-on")
  if [[ $attack == d ]]; then
    # A guess that never reached the log-on check (refused, reset, "other")
    # was not tried: the row says nothing of the throttle then. The summary's
    # first_burst_client_saw tells how each was answered or lost
    # (error:connect:... or error:exchange:..., and the error).
    reached=$(field first_burst_reached_directory "$SUMMARY")
    other=$(field first_burst_other "$SUMMARY")
    ((${reached:-99} <= 5)) || goals+=("guesses")
    ((${other:-1} == 0)) || goals+=("untried-guesses")
  fi
  if [[ $attack == e || $attack == h ]]; then
    share_ok "$(field kept_answered "$SUMMARY")" "$(field kept_sent "$SUMMARY")" || goals+=("kept-alive")
    share_ok "$(field admin_answered "$SUMMARY")" "$(field admin_tried "$SUMMARY")" || goals+=("admin")
  fi
  if [[ $attack == h ]]; then
    share_ok "$(field other_kept_answered "$SUMMARY")" "$(field other_kept_sent "$SUMMARY")" ||
      goals+=("other-kept-alive")
    share_ok "$(field other_admin_answered "$SUMMARY")" "$(field other_admin_tried "$SUMMARY")" ||
      goals+=("other-admin")
  fi
  if [[ $attack == g ]]; then
    tried=$(field probes_tried "$SUMMARY")
    ((${tried:-0} > 0 && $(field logon_answered "$SUMMARY") == tried)) || goals+=("log-ons")
    ((${tried:-0} > 0 && $(field signed_answered "$SUMMARY") == tried)) || goals+=("signed")
  fi
  VERDICT=$( ((${#goals[@]})) && echo "MISSED: ${goals[*]}" || echo "met")
  ((${#goals[@]})) && FAILED_GOALS=$((FAILED_GOALS + 1))
  ROWS+=("$(printf '%-3s | %6s / %-6s ms %5sx (failed %s/%s) | %6s / %-6s rec/s %5sx | %5s / %-7s | %5s MiB (+%s; 4x flight %s MiB) | %-9s %5s s | %s' \
    "$run" "$BASE_HB" "$HB" "$HB_RATIO" "$BASE_HB_FAIL" "$HB_FAIL" "$BASE_RATE" "$RATE" "$RATE_RATIO" "$PEAK_FDS" "$FD_LIMIT" \
    "$((PEAK_RSS / 1024))" "$GROWTH_MIB" "$((4 * IN_FLIGHT / 1024 / 1024))" "$LOGON" "$LOGON_S" "$VERDICT")")
  ROWS+=("     $SUMMARY")
done

echo
echo "Goals: ratios >= 0.8x, no heartbeat failed; peak descriptors < limit - limit/8; (c) memory growth < 4x bytes in flight;"
echo "(d) every guess of the first burst of 50 tried, at most 5 reaching the directory; (e) >= 95 % of the kept-alive"
echo "client's requests and of the administrator's connections answered ((h) from 127.0.0.1 and 127.0.9.9); (g) every"
echo "log-on and signed message answered; the log-on (127.0.0.2, (e, h) 127.0.0.1) opens a session."
echo "at  | heartbeat base / attacked (ratio) (failed base/attacked) | intake base / attacked (ratio) | peak fds / limit | peak RSS (growth) | log-on | goals"
printf '%s\n' "${ROWS[@]}"
exit $((FAILED_GOALS > 0))
