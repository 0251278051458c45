#!/usr/bin/env bash
# libwirelane2.so exports exactly the interface's names and nothing else (no
# C++, libstdc++ or OpenSSL symbol), and its header compiles as C and C++.
#   abi_check.sh LIBRARY HEADER CC CXX
set -euo pipefail
lib=$1 header=$2 cc=$3 cxx=$4

expected=(
  InitWirelane CloseWirelane WirelaneVersion
  NewServerNetworkInterface NewServerNetworkInterfaceEx SNICurrentConnections SNISetConnectionLimits SNISuspend
  SNIShutdown
  SNIGetRequest SNIGetHeaderValue SNIGetClientAddress SNISendMultiBufResponse SNISendChunkResponse
  SNISendDocResponse SNISendErrorResponse SNISendErrorResponseEx SNIReceiveBuff SNIReceiveChunk
  SNIGetLastNetError SNIGetLastServerNetError SNIGetListenerStatus SNICloseClientConnection
  SNISetInterfaceData SNIGetInterfaceData SNISetInstanceData SNIGetInstanceData
  NewClientNetworkInterface CNIShutdown CNIOpen CNIClose CNISendPost CNISendMultiPost CNISendGet CNIGetResponse
  CNIGetResponseHeaderValue CNIReceiveBuff CNIReceiveChunk CNIGetLastNetError
  NewSmtpInterface SmtpShutdown SmtpSendMail SmtpSendMailFileAttach SmtpSendMailBufAttach
  UDPOpen UDPClose UDPSendMsg UDPMaxMsgSize UDPLastError
)
[[ ${#expected[@]} == 49 ]] || { echo "abi_check: the list must name the 49 exports" >&2; exit 1; }

status=0
# Defined dynamic symbols, less the version node's own name.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [[ $actual != "$want" ]]; then
  echo "abi_check: exports differ from the interface (< expected, > exported):" >&2
  diff <(echo "$want") <(echo "$actual") >&2 || true
  status=1
fi
declared=$(grep -o '^WIRELANE2_API [^(]*(' "$header" | sed -E 's/.*[ *]([A-Za-z0-9_]+)\($/\1/' | sort)
if [[ $declared != "$want" ]]; then
  echo "abi_check: the header declares other names:" >&2
  diff <(echo "$want") <(echo "$declared") >&2 || true
  status=1
fi
count=$(echo "$actual" | grep -c .)
echo "abi_check: $count exports"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include "%s"\nint main(void) { return sizeof(WLBOOL) == 1 ? 0 : 1; }\n' "$header" > "$tmp/c.c"
cp "$tmp/c.c" "$tmp/cxx.cpp"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -c "$tmp/c.c" -o "$tmp/c.o" || status=1
"$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic -c "$tmp/cxx.cpp" -o "$tmp/cxx.o" || status=1
exit $status
