# Sourced by the HTTPx benchmarks: free loopback ports, a test certificate, and
# wrk's script of the signed POST they drive the server with.
#
#   free_loopback_ports N         prints N ports free on 127.0.0.1, on one line
#   make_test_pem DIR             writes DIR/server.pem (a fresh self-signed EC certificate and its key)
#   signed_post_lua FILE BODY SIG writes wrk's script posting BODY as "text/xml" signed with SIG
free_loopback_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

make_test_pem() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -keyout "$1/key.pem" -out "$1/cert.pem" >/dev/null 2>&1
  cat "$1/cert.pem" "$1/key.pem" > "$1/server.pem"
}

signed_post_lua() {
  cat > "$1" <<LUA
wrk.method = "POST"
wrk.body = [[$2]]
wrk.headers["Content-Type"] = "text/xml"
wrk.headers["VLSignature"] = "$3"
LUA
}
