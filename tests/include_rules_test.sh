#!/usr/bin/env bash
# The include check of cmake/QVIncludeRules.cmake on small trees of one file
# each: an include that the rooms' table allows passes, one that points up (or
# sideways to a room not below) stops the check and names the file and the
# include. The project's own headers are written by room path in quotes only:
# a relative or an angle-bracket spelling is refused wherever it points, so no
# spelling passes an include that points up; system and library headers in
# angle brackets pass.
#
#   include_rules_test.sh <cmake/QVIncludeRules.cmake>
set -uo pipefail
rules=$1
T=$(mktemp -d /tmp/qv-include-rules.XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0 n=0

# case <pass|fail> <file> <include> (written in quotes unless it is <...>)
case_() {
  local want=$1 file=$2 inc=$3 tree out rc=0
  n=$((n + 1))
  tree=$T/$n
  mkdir -p "$tree/$(dirname "$file")"
  if [[ $inc == '<'* ]]; then
    printf '#include %s\n' "$inc" >"$tree/$file"
  else
    printf '#include "%s"\n' "$inc" >"$tree/$file"
  fi
  out=$(cmake -DQV_SOURCE_DIR="$tree" -DQV_STAMP="$T/stamp" -P "$rules" 2>&1) || rc=$?
  if [[ $want == pass && $rc != 0 ]]; then
    echo "$file -> $inc: refused, expected allowed:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif [[ $want == fail ]] && { ((rc == 0)) || ! grep -qF "$file includes $inc:" <<<"$out"; }; then
    echo "$file -> $inc: expected refused, naming both (exit $rc):" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}

case_ fail common/core/vl_a.cpp common/net/vl_socket.h
case_ fail common/core/vl_a.cpp netstack/wirelane2.h
case_ fail common/fs/vl_a.cpp common/runtime/vl_logger.h
case_ fail common/ds/adsi/vl_a.cpp common/ds/vl_ds_dn.h
case_ fail common/setup/vl_a.cpp common/net/vl_socket.h
case_ fail common/ext/vl_a.cpp engine/core/qv_config.h
case_ fail netstack/wl_a.cpp common/net/vl_socket.h
case_ fail engine/core/qv_a.cpp engine/core/sql/qv_sql.h
case_ fail engine/policy/qv_a.cpp engine/webui/qv_page.h
case_ fail engine/events/qv_a.cpp engine/webui/qv_page.h
case_ fail engine/webui/qv_a.cpp engine/program/qv_globals.h
case_ fail engine/webui/qv_a_test.cpp engine/program/qv_globals.h
case_ fail eventmonitor/store/ev_a.cpp eventmonitor/replica/ev_replica.h
case_ fail eventmonitor/detect/ev_a.cpp eventmonitor/replica/ev_replica.h
case_ fail eventmonitor/link/ev_a.cpp eventmonitor/processor/ev_processor.h
case_ fail eventmonitor/store/ev_a.cpp engine/core/qv_config.h
case_ fail engine/core/qv_a.cpp tests/support/testdc.h
case_ fail common/core/vl_a.cpp common/newroom/vl_b.h
# Other spellings of the project's headers, up and down alike.
case_ fail common/core/vl_a.cpp ../net/vl_comm_connection.h
case_ fail common/core/vl_a.cpp ./../net/vl_comm_connection.h
case_ fail engine/core/sql/qv_a.cpp ../../webui/qv_page.h
case_ fail common/net/vl_a.cpp ../core/vl_string.h
case_ fail common/net/vl_a.cpp ./vl_socket.h
case_ fail common/core/vl_a.cpp '<common/net/vl_comm_connection.h>'
case_ fail engine/webui/qv_a.cpp '<engine/program/qv_globals.h>'
case_ fail engine/program/qv_a.cpp '<engine/webui/qv_page.h>'
case_ fail eventmonitor/store/ev_a.cpp '<tests/support/testdc.h>'
case_ pass common/net/vl_a.cpp '<openssl/ssl.h>'
case_ pass common/core/vl_a.cpp '<vector>'
case_ pass bench/wirelane2_a.c wirelane2.h
case_ pass netstack/wl_a.cpp common/net/vl_http_framing.h
case_ pass common/ds/vl_a.cpp common/ds/adsi/vl_adsi.h
case_ pass common/ext/vl_a.cpp common/setup/vl_setup.h
case_ pass engine/core/db/qv_a.cpp engine/core/sql/qv_sql.h
case_ pass engine/webui/qv_a.cpp engine/events/qv_event.h
case_ pass engine/program/qv_a.cpp engine/webui/qv_page.h
case_ pass eventmonitor/processor/ev_a.cpp eventmonitor/replica/ev_replica.h
case_ pass eventmonitor/program/ev_a.cpp eventmonitor/link/ev_sender.h
case_ pass engine/core/qv_a_test.cpp tests/support/testdc.h
case_ pass tests/a_test.cpp engine/program/qv_globals.h
((failures == 0)) && echo "include_rules_test: $n cases passed"
exit $((failures != 0))
