# Sourced by the HTTP benchmarks: nginx as the peer, answering every request
# with one static 200 reply.
#
#   start_nginx_peer DIR CLEAR_PORT SECURE_PORT PEM_FILE REPLY   (sets NGINX_PID)
# NGINX_WORKERS (default auto) sets worker_processes.
start_nginx_peer() {
  local dir=$1 clear=$2 secure=$3 pem=$4 reply=$5
  mkdir -p "$dir/nginx/logs" "$dir/nginx/tmp"
  cat > "$dir/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/tmp;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$clear;
    listen 127.0.0.1:$secure ssl;
    ssl_certificate $pem;
    ssl_certificate_key $pem;
    location / {
      default_type text/xml;
      return 200 '$reply';
    }
  }
}
CONF
  nginx -p "$dir/nginx" -c "$dir/nginx.conf" -e "$dir/nginx/logs/error.log" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    [[ -s $dir/nginx/nginx.pid ]] && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || { cat "$dir/nginx/logs/error.log" >&2; return 1; }
    sleep 0.1
  done
}
