#!/usr/bin/env bash
# tools/run --no-build started as this script's background job (SIGINT
# ignored, as a shell leaves it for one): the event monitor comes up beside the
# engine, and a user made in the DC reaches the engine's transactions through
# it; after "Press Ctrl-C" a SIGTERM to the script alone (a service manager's
# stop) ends it with 0 and neither its engine nor its monitor is left. The
# engine and the monitor hold the same fresh keys, and a heartbeat signed with
# the built-in keys is refused. A second run on the same root comes up too,
# with fresh keys again and the engine's event monitor registry kept, and
# stops on a SIGINT to the script alone. The DC it reused (one started
# beforehand, as the ctest fixture's is) still runs. The runs name their
# folders in other spellings (a trailing "/", "/./", a symlink, a relative
# path) and come up. Beside the live run, a second one on the same run root,
# build folder or DC folder, in any of those spellings, refuses at once,
# naming the live run's process, and changes nothing of it; before anything
# starts, a run refuses one port for HTTP and HTTPS and a port in use, naming
# it, and makes no folder.
#
#   tools_run_test.sh <tools/run> [stop-during-dc-start | lasting-dc-by-hand]
#
# Each of these with a run root of its own too:
#
# stop-during-dc-start: a SIGTERM to tools/run while its `tools/testdc
# start` has samba up but has not finished leaves no process of that DC and
# no half-made domain, and ends with 143 (the run never came up); the start
# does not take the DC's name that resolves to loopback for one that does not
# (a loopback-only namespace).
#
# lasting-dc-by-hand: a DC started by hand with `tools/testdc start --lasting`
# is used as it is: the run comes up on it, adds no sample directory, says it
# leaves it running, and a SIGINT to the script leaves it running.
set -uo pipefail
run=$1
repo=$(cd "$(dirname "$run")/.." && pwd)

# Each mode in a network namespace of its own with a DC folder of its own:
# its DC binds the LDAP ports beside the fixture's, and a monitor's first
# start reports every object of its domain (on the shared fixture DC the
# user made below would wait behind the thousands other tests left there).
if [[ -z ${QV_RUN_TEST_NETNS-} ]]; then
  if unshare --net true 2>/dev/null; then
    QV_RUN_TEST_NETNS=1 exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  echo "tools_run_test: cannot make a network namespace" >&2
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi
T=$(mktemp -d /tmp/qv-run.XXXXXX)
export QV_TESTDC_DIR=$T/dc QV_TESTDC_PORT_LOCK=$T/ports.lock
[[ -n ${2-} ]] && export QV_RUN_ROOT=$T/root
out=$T/run.out
# Whatever the outcome, nothing of this DC outlives the test.
trap '"$repo/tools/testdc" stop --remove >/dev/null 2>&1; rm -rf "$T"' EXIT

if [[ ${2-} == lasting-dc-by-hand ]]; then
  status=0
  bad() {
    echo "tools_run_test: $*" >&2
    status=1
  }
  "$repo/tools/testdc" start --lasting >"$T/dc.out" 2>&1 || { cat "$T/dc.out" >&2; exit 1; }
  dc_pid=$(sed -n 's/^PID=//p' "$QV_TESTDC_DIR/facts.env")
  "$run" --no-build --http-port 18084 --https-port 18447 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 1800); do
    grep -q "Press Ctrl-C" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Press Ctrl-C" "$out" || bad "tools/run did not come up within 180 s"
  grep -q "this run takes it over" "$out" && bad "tools/run took over the DC started by hand"
  grep -q "^run: reusing the running test domain controller ($QV_TESTDC_DIR): this run leaves it running$" "$out" ||
    bad "tools/run did not say that it reuses the DC and leaves it running"
  grep -q "^left running: this run did not start it.$" "$out" || bad "the banner does not say the DC is left running"
  grep -q "^  Sample:  *none (this test domain controller was not provisioned by tools/run)$" "$out" ||
    bad "a sample directory was added to the DC started by hand"
  kill -INT "$pid"
  wait "$pid"
  rc=$?
  ((rc == 0)) || bad "exit status $rc after SIGINT, expected 0"
  grep -q "stopping the test domain controller" "$out" && bad "tools/run stopped the DC started by hand"
  state=$("$repo/tools/testdc" status | sed -n 's/^STATE=//p')
  [[ $state == running ]] || bad "the DC started by hand is $state after the run"
  [[ $(sed -n 's/^PID=//p' "$QV_TESTDC_DIR/facts.env") == "$dc_pid" ]] || bad "the DC started by hand was restarted"
  cat "$out"
  ((status == 0)) || exit 1
  echo "tools_run_test: ok"
  exit 0
fi

if [[ ${2-} == stop-during-dc-start ]]; then
  # Pids of live processes of this DC: working in its folder or started with
  # its configuration (samba, its RPC daemons, tools/testdc's helpers).
  dc_processes() {
    local pids
    pids=$({ grep -lsF -- "$QV_TESTDC_DIR/" /proc/[0-9]*/cmdline
      find /proc/[0-9]*/cwd -maxdepth 0 -lname "$QV_TESTDC_DIR*" 2>/dev/null; } |
      sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -u | paste -sd,)
    [[ -z $pids ]] || ps -o pid=,stat= -p "$pids" | awk '$2 !~ /^Z/ { print $1 }'
  }
  # The moment of the stop: once the provisioning runs (samba-tool), or with
  # QV_RUN_TEST_STOP_AT=samba once samba runs but the start has not ended.
  started() {
    local pid
    if [[ ${QV_RUN_TEST_STOP_AT-} == samba ]]; then
      pid=$(tr -cd '0-9' 2>/dev/null <"$QV_TESTDC_DIR/run/samba.pid") && [[ -n $pid ]] &&
        [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */samba* ]]
    else
      [[ -s $QV_TESTDC_DIR/provision.log ]]
    fi
  }
  "$run" --no-build --http-port 18083 --https-port 18446 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do
    started && break
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; echo "tools_run_test: tools/run ended early" >&2; exit 1; }
    sleep 0.1
  done
  started || { cat "$out" >&2; echo "tools_run_test: the DC start did not begin within 300 s" >&2; exit 1; }
  grep -q "Quorvane-AD engine is running" "$out" && echo "tools_run_test: note: the DC start had ended already"
  echo "tools_run_test: SIGTERM at $SECONDS s"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  # A start that outlived the script (it held the folder's lock) has ended
  # before anything is judged.
  flock -w 600 "$QV_TESTDC_DIR.lock" true
  echo "tools_run_test: tools/run ended, the DC's lock free at $SECONDS s"
  left=$(dc_processes)
  status=0
  if ((rc != 143)); then echo "tools_run_test: exit status $rc after SIGTERM, expected 143" >&2; status=1; fi
  if grep -q "not root?" "$out"; then
    echo "tools_run_test: the DC's name was taken for one that does not resolve" >&2
    status=1
  fi
  if [[ -n $left ]]; then
    echo "tools_run_test: SIGTERM during the DC start left processes of the DC running:" >&2
    ps -o pid,args -p "$(paste -sd, <<<"$left")" >&2
    status=1
  fi
  # Only a complete domain may stay (stopped, for the next run).
  if [[ -d $QV_TESTDC_DIR && ! -f $QV_TESTDC_DIR/facts.env ]]; then
    echo "tools_run_test: a half-made DC folder was left: $(ls -A "$QV_TESTDC_DIR" | head -c 300)" >&2
    status=1
  fi
  cat "$out"
  ((status == 0)) || exit 1
  echo "tools_run_test: ok"
  exit 0
fi

# A DC started beforehand, as the ctest fixture starts its own: the runs
# reuse it and leave it running.
"$repo/tools/testdc" start >"$T/dc.out" 2>&1 || { cat "$T/dc.out" >&2; exit 1; }
engine="$QV_BUILD_DIR/engine/program/QVEngine-AD"

# A failed check still stops the run (and its engine and monitor).
fail() {
  echo "tools_run_test: $*" >&2
  cat "$out" >&2
  [[ -n ${pid-} ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  exit 1
}

# Starts tools/run as a background job of this script, with the environment
# assignments given (folders spelled in other ways), and waits for its
# "Press Ctrl-C" line.
start_run() {
  : >"$out"
  env "$@" "$run" --no-build --http-port 18082 --https-port 18445 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 1800); do
    grep -q "Press Ctrl-C" "$out" && break
    kill -0 "$pid" 2>/dev/null || fail "tools/run ended before the engine was running"
    sleep 0.1
  done
  grep -q "Press Ctrl-C to stop the event monitor and the engine." "$out" || fail "no start within 180 s"
  # The DC it reused is not its own: a stop leaves it running, and it says so.
  grep -q "^left running: this run did not start it.$" "$out" || fail "the banner does not say the DC is left running"
  grep -q "^  Sample:  *none (this test domain controller was not provisioned by tools/run)$" "$out" ||
    fail "a sample directory was added to a DC that tools/run did not provision"
}
# Whether process $1 still runs program $2 (a pid the system gave to
# another program since does not count).
runs() { [[ -n $1 && $(readlink "/proc/$1/exe" 2>/dev/null) == "$2" ]]; }
# Sends the signal to the script alone; it ends with 0 and leaves neither the
# engine nor the monitor it started running (other tests run programs of this
# build at the same time: only the pids this run reported count).
stop_run() {
  local engine_pid monitor_pid
  engine_pid=$(sed -n 's/^Quorvane-AD engine is running in .* (process \([0-9]*\))\.$/\1/p' "$out" | tail -n1)
  monitor_pid=$(sed -n 's/^Event monitor is running (process \([0-9]*\)).*/\1/p' "$out" | tail -n1)
  [[ -n $engine_pid && -n $monitor_pid ]] || fail "tools/run did not name the engine's and the monitor's processes"
  kill "-$1" "$pid"
  wait "$pid"
  local rc=$?
  ((rc == 0)) || fail "exit status $rc after SIG$1"
  runs "$engine_pid" "$engine" && fail "the engine (process $engine_pid) is still running after SIG$1"
  runs "$monitor_pid" "$QV_BUILD_DIR/eventmonitor/program/QVEvent-AD" &&
    fail "the event monitor (process $monitor_pid) is still running after SIG$1"
  pid=
}

# Refused before anything starts (folders of their own, so that no lock
# stands in the way): nothing is made.
fresh=$(mktemp -d)
refused() {
  local want=$1 rc=0 said
  shift
  said=$(QV_RUN_ROOT=$fresh/root QV_TESTDC_DIR=$fresh/dc timeout 60 "$run" --no-build "$@" 2>&1) || rc=$?
  ((rc == 1)) || fail "tools/run $* ended with $rc, expected a refusal (1): $said"
  grep -qF -- "$want" <<<"$said" || fail "tools/run $* did not say \"$want\": $said"
  [[ ! -e $fresh/root && ! -e $fresh/dc ]] || fail "tools/run $* made $(ls "$fresh")"
}
refused "--http-port and --https-port are both 18090" --http-port 18090 --https-port 18090
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 18091)); s.listen(); time.sleep(120)' &
holder=$!
for _ in $(seq 1 600); do
  grep -qi ':46AB [0-9A-F:]* 0A ' /proc/net/tcp && break
  sleep 0.1
done
refused "port 18091 is in use; choose another with --https-port N" --http-port 18092 --https-port 18091
kill "$holder"
wait "$holder" 2>/dev/null
rm -rf "$fresh"

# The folders by other spellings: a build folder with a trailing "/" (its run
# root below it), and for the second run below a relative run root with "/./"
# and the DC's folder through a symlink.
links=$(mktemp -d)
ln -s "$QV_TESTDC_DIR" "$links/dc"
ln -s "$QV_BUILD_DIR/root" "$links/root"
start_run QV_BUILD_DIR="$QV_BUILD_DIR/"
grep -q "^Event monitor is running (process [0-9]*): authorized by the engine, first DirSync poll done." "$out" ||
  fail "the event monitor did not come up"
# A second run on the same folders, whatever their spelling, refuses at once
# and names the live run; the live run's keys, console output and run root
# stay as they were, and a root of its own is not made.
console=$(sed -n 's/^  Console output: *//p' "$out" | sed -n 1p)
engine_cfg=$(sed -n 's/^  Configuration: *//p' "$out" | sed -n 1p)
[[ $engine_cfg == "$QV_BUILD_DIR/root/"* ]] || fail "the run root is not $QV_BUILD_DIR/root: $engine_cfg"
keys_before=$(sha256sum <"$engine_cfg")
mark=$(find "$QV_BUILD_DIR/root" -name testdc.id)
mark_before=$(sha256sum <"$mark")
console_size=$(stat -c %s "$console")
root=$QV_BUILD_DIR/root
relative_root=$(realpath -m --relative-to="$PWD" "$root")
own=$(mktemp -d)
for spelling in "" "QV_RUN_ROOT=$root/" "QV_RUN_ROOT=$QV_BUILD_DIR//root/./" "QV_RUN_ROOT=$links/root" \
  "QV_RUN_ROOT=$relative_root" "QV_RUN_ROOT=$root/../root" "QV_BUILD_DIR=$QV_BUILD_DIR/" \
  "QV_RUN_ROOT=$own/root QV_TESTDC_DIR=$QV_TESTDC_DIR/" \
  "QV_RUN_ROOT=$own/root QV_TESTDC_DIR=$links/dc" \
  "QV_RUN_ROOT=$own/root QV_TESTDC_DIR=$(realpath -m --relative-to="$PWD" "$QV_TESTDC_DIR")/."; do
  rc=0
  # shellcheck disable=SC2086 # the spelling is a list of assignments
  second_said=$(env $spelling timeout 60 "$run" --no-build --http-port 18093 --https-port 18094 2>&1) || rc=$?
  ((rc == 1)) || fail "a second run beside the live one ($spelling) ended with $rc: $second_said"
  grep -q "is in use by the tools/run of process $pid:" <<<"$second_said" ||
    fail "the second run ($spelling) did not name the live run (process $pid): $second_said"
  [[ $(sha256sum <"$engine_cfg") == "$keys_before" ]] || fail "the second run ($spelling) changed $engine_cfg"
  [[ $(sha256sum <"$mark") == "$mark_before" ]] || fail "the second run ($spelling) changed $mark"
  (($(stat -c %s "$console") >= console_size)) || fail "the second run ($spelling) truncated $console"
  [[ -z $(ls -A "$own") ]] || fail "the second run ($spelling) made $(ls "$own")"
done
rm -rf "$own"
grep -q "running in normal mode" "$out" || fail "not in normal mode"
grep -q "^Web interface: http://127.0.0.1:18082/QV/ (HTTPS: https://127.0.0.1:18445/QV/)" "$out" ||
  fail "no web interface line with the server's addresses"
# The engine and the monitor hold the same fresh keys, owner-only.
key_a() { sed -n 's/.*<KeyA>\([^<]*\)<\/KeyA>.*/\1/p' "$1" | head -n1; }
engine_cfg=$(sed -n 's/^  Configuration: *//p' "$out" | sed -n 1p)
monitor_cfg=$(sed -n 's/^  Configuration: *//p' "$out" | sed -n 2p)
first_key=$(key_a "$engine_cfg")
[[ ${#first_key} -eq 32 ]] || fail "no KeyA of its own in $engine_cfg"
[[ $(key_a "$monitor_cfg") == "$first_key" ]] || fail "the monitor's keys are not the engine's"
[[ $(stat -c %a "$engine_cfg") == 600 && $(stat -c %a "$monitor_cfg") == 600 ]] ||
  fail "the configuration files are not owner-only"
# The run's event monitor holds the domain: a second monitor of the same
# domain with the run's keys is answered over clear HTTP and over TLS (the
# engine's self-signed certificate is its own CA) and refused its
# authorization (160); signed with the built-in keys it is not answered.
pem="$(dirname "$engine_cfg")/server.pem"
monitor=("$QV_BUILD_DIR/tests/qv_test_monitor" --name RUNTEST
  --domain "$(sed -n 's/^BASE_DN=//p' "$QV_TESTDC_DIR/facts.env")")
second=$(mktemp)
"${monitor[@]}" --port 18082 --keys-from "$monitor_cfg" >"$second" 2>&1
grep -q "heartbeat: result 0, status 0, command status 160" "$second" ||
  { cat "$second" >>"$out"; fail "no refusal of a second monitor over HTTP"; }
"${monitor[@]}" --port 18445 --tls --ca "$pem" --keys-from "$monitor_cfg" >"$second" 2>&1
grep -q "heartbeat: result 0, status 0, command status 160" "$second" ||
  { cat "$second" >>"$out"; fail "no refusal of a second monitor over HTTPS"; }
"${monitor[@]}" --port 18445 --tls --ca "$pem" >"$second" 2>&1 &&
  { cat "$second" >>"$out"; fail "a heartbeat signed with the built-in keys was taken"; }
grep -q "heartbeat: result 0, status 0" "$second" &&
  { cat "$second" >>"$out"; fail "a heartbeat signed with the built-in keys was answered"; }
rm -f "$second"

# A user made in the DC reaches the engine: the monitor reports its creation
# and the engine's event cache keeps it as a transaction of the user (behind
# the records of the monitor's first start, which reports every object of
# the domain: a generous deadline).
fact() { sed -n "s/^$1=//p" "$QV_TESTDC_DIR/facts.env" | head -n1; }
user=qvrun$$
user_dn="CN=$user,CN=Users,$(fact BASE_DN)"
pwfile=$(mktemp)
printf '%s' "$(fact ADMIN_PASSWORD)" >"$pwfile"
ldap() { LDAPCONF=$(fact LDAP_CONF) "$@" -x -H "$(fact LDAPS_URI)" -D "$(fact ADMIN_DN)" -y "$pwfile"; }
printf 'dn: %s\nobjectClass: user\nsAMAccountName: %s\n' "$user_dn" "$user" | ldap ldapadd >>"$out" 2>&1 ||
  { rm -f "$pwfile"; fail "could not add $user_dn"; }
ecache=$(find "$QV_BUILD_DIR/root" -name ecache.db | head -n1)
seen=
for _ in $(seq 1 600); do
  seen=$(sqlite3 "$ecache" "SELECT event_type FROM transactions WHERE object_fdn LIKE 'CN=$user,CN=Users,%'" \
    2>/dev/null | head -n1)
  [[ -n $seen ]] && break
  sleep 1
done
ldap ldapdelete "$user_dn" >/dev/null 2>&1
rm -f "$pwfile"
[[ -n $seen ]] || fail "the creation of $user_dn did not reach the engine's transactions ($ecache)"
stop_run TERM

# The same run root again, with fresh keys: the monitor is ready once
# authorized with them and past a poll; the DC is the same, so the engine keeps
# its event monitor registry.
start_run QV_RUN_ROOT="$relative_root/./" QV_TESTDC_DIR="$links/dc/"
grep -q "^Event monitor is running (process [0-9]*): authorized by the engine, first DirSync poll done." "$out" ||
  fail "the restarted event monitor did not come up"
grep -q "their registry starts afresh" "$out" && fail "the registry was reset although the DC is the same"
[[ $(key_a "$engine_cfg") != "$first_key" && $(key_a "$monitor_cfg") == $(key_a "$engine_cfg") ]] ||
  fail "the second run did not get fresh keys of its own"
stop_run INT
rm -rf "$links"
state=$("$repo/tools/testdc" status | sed -n 's/^STATE=//p')
[[ $state == running ]] || fail "the DC the runs reused is $state"
echo "tools_run_test: ok"
