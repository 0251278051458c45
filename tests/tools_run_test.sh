#!/usr/bin/env bash
# tools/run --no-build in its own process group: after "Press Ctrl-C" a SIGINT
# to the group ends it with 0, no engine of this build is left, and the DC it
# reused (the ctest fixture's) still runs.
set -uo pipefail
run=$1
repo=$(cd "$(dirname "$run")/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
engine="$QV_BUILD_DIR/engine/core/shell/QVEngine-AD"

fail() { echo "tools_run_test: $*" >&2; cat "$out" >&2; exit 1; }

# A script's background job has SIGINT ignored; a terminal's would not.
setsid env --default-signal=INT,TERM "$run" --no-build --http-port 18082 --https-port 18445 >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 1800); do
  grep -q "Press Ctrl-C" "$out" && break
  kill -0 "$pid" 2>/dev/null || fail "tools/run ended before the engine was running"
  sleep 0.1
done
grep -q "Press Ctrl-C to stop the engine and the test domain controller." "$out" || fail "no start within 180 s"
grep -q "running in normal mode" "$out" || fail "not in normal mode"
grep -q "^Web interface: http://127.0.0.1:18082/QV/ (HTTPS: https://127.0.0.1:18445/QV/)" "$out" ||
  fail "no web interface line with the server's addresses"
# An event monitor on this machine is authorized at its first heartbeat, over
# clear HTTP and over TLS (the engine's self-signed certificate is its own CA).
pem="$(dirname "$(sed -n 's/^  Configuration: *//p' "$out")")/server.pem"
monitor=("$QV_BUILD_DIR/tests/qv_test_monitor" --name RUNTEST
  --domain "$(sed -n 's/^BASE_DN=//p' "$QV_TESTDC_DIR/facts.env")")
"${monitor[@]}" --port 18082 >>"$out" 2>&1 || fail "the test monitor was not authorized over HTTP"
"${monitor[@]}" --port 18445 --tls --ca "$pem" >>"$out" 2>&1 ||
  fail "the test monitor was not authorized over HTTPS"
kill -INT -- "-$pid"
wait "$pid"
rc=$?
((rc == 0)) || fail "exit status $rc"
pgrep -f -x "$engine --daemon" >/dev/null && fail "an engine of this build is still running"
state=$("$repo/tools/testdc" status | sed -n 's/^STATE=//p')
[[ $state == running ]] || fail "the fixture's DC is $state"
echo "tools_run_test: ok"
