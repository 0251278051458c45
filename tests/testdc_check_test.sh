#!/usr/bin/env bash
# tools/testdc start names the package of every missing prerequisite in one
# line and stops (77, "skipped"; 1 with CI=true) before it provisions or locks
# anything. Missing parts are played by a PATH without the tool, or by a samba
# whose setup folder does not exist; nothing on the machine is changed.
#
#   testdc_check_test.sh <path of tools/testdc>
set -euo pipefail
TESTDC=$1
T=$(mktemp -d /tmp/qv-testdc-check.XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0

# A folder of links to every command on PATH except the named ones.
path_without() {
  local dir=$T/path-$1 d f
  shift
  mkdir "$dir"
  local -a dirs
  IFS=: read -ra dirs <<<"$PATH"
  for d in "${dirs[@]}"; do
    # -n: the first of a name on PATH wins, as in a look-up.
    [[ -d $d ]] && cp -s -n -- "$(realpath -- "$d")"/* "$dir"/ 2>/dev/null || true
  done
  for f in "$@"; do rm -f "$dir/$f"; done
  printf '%s' "$dir"
}

# check <name> <expected exit> <expected text> <env assignments...>
check() {
  local name=$1 want_rc=$2 want_text=$3 rc=0
  shift 3
  env "$@" QV_TESTDC_DIR="$T/dc-$name" QV_TESTDC_PORT_LOCK="$T/ports.lock" \
    "$TESTDC" start >"$T/out" 2>"$T/err" || rc=$?
  local problem=""
  if ((rc != want_rc)); then
    problem="exit $rc, not $want_rc"
  elif [[ $(wc -l <"$T/err") -ne 1 ]]; then
    problem="not one line"
  elif ! grep -qF -- "$want_text" "$T/err"; then
    problem="no '$want_text'"
  elif [[ -e $T/dc-$name || -e $T/ports.lock ]]; then
    problem="it went on after the check"
  fi
  if [[ -n $problem ]]; then
    echo "FAIL $name: $problem; stderr:" >&2
    cat "$T/err" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name: $(cat "$T/err")"
  fi
}

# A samba that reports a setup folder that is not there (its other answers
# are the real samba's, when there is one).
mkdir "$T/fake"
modules=$(samba -b 2>/dev/null | sed -n 's/^ *MODULESDIR: *//p' || true)
cat >"$T/fake/samba" <<EOF
#!/bin/sh
[ "\$1" = -b ] && printf '   SETUPDIR: %s\n   MODULESDIR: %s\n' '$T/no-setup' '$modules'
exit 0
EOF
chmod +x "$T/fake/samba"

check no-provisioning-files 77 "samba-ad-provision (no $T/no-setup/ad-schema)" PATH="$T/fake:$PATH" CI=
check no-provisioning-files-in-ci 1 "samba-ad-provision" PATH="$T/fake:$PATH" CI=true
check no-ldap-utils 77 "ldap-utils (no ldapsearch ldapmodify)" \
  PATH="$(path_without ldap ldapsearch ldapmodify)" CI=
check no-samba 77 "samba (no samba)" PATH="$(path_without samba samba)" CI=

# status of a running instance whose LDAPS answers late, as a loaded two-core
# machine made a real DC answer: it is running, not broken (start would
# restart a broken one under every test using it). The instance is played by
# a process named samba in the instance folder and an ldapsearch that answers
# after 8 s; the real DC's ports are not touched.
mkdir -p "$T/slow/bin" "$T/dc-slow/run"
cp "$(command -v sleep)" "$T/slow/bin/samba"
printf '#!/bin/sh\nsleep 8\necho "defaultNamingContext: DC=qvtest,DC=lan"\n' >"$T/slow/bin/ldapsearch"
chmod +x "$T/slow/bin/ldapsearch"
printf 'DC_HOST=127.0.0.1\n' >"$T/dc-slow/facts.env"
touch "$T/dc-slow/.qv-testdc"
(cd "$T/dc-slow" && exec "$T/slow/bin/samba" 120) &
slow_samba=$!
echo "$slow_samba" >"$T/dc-slow/run/samba.pid"
rc=0
PATH="$T/slow/bin:$PATH" QV_TESTDC_DIR="$T/dc-slow" QV_TESTDC_PORT_LOCK="$T/ports.lock" \
  "$TESTDC" status >"$T/out" 2>"$T/err" || rc=$?
kill "$slow_samba" 2>/dev/null || true
wait "$slow_samba" 2>/dev/null || true
if ((rc != 0)) || ! grep -qx "STATE=running" "$T/out"; then
  echo "FAIL slow-ldaps-status: exit $rc; output:" >&2
  cat "$T/out" "$T/err" >&2
  failures=$((failures + 1))
else
  echo "ok   slow-ldaps-status: a DC answering after 8 s is running"
fi

exit $((failures > 0))
