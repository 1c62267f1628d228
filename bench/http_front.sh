#!/usr/bin/env bash
# HTTP front benchmark: requests per second for /static/app.css over HTTPS with 64 keep-alive
# connections (wrk), then the server's resident memory while 5,000 idle keep-alive TLS
# connections are open, and the latency of other requests meanwhile; last, agent polls per
# second (GET /api/v1/pending with a token, kept TLS connections) against nginx serving a
# 17.7 KB static file over kept TLS, each pinned to core 0 with wrk on core 1, in the same run,
# and their ratio (goal: at least 1.0). Memory per idle agent connection at 30,000 connections:
# bench/idle_connections.sh. SERVER_BINARY measures another server build (an earlier one, for a
# before/after pair) instead of build/'s. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${NO_BUILD:-}" ] || scripts/build >/dev/null  # NO_BUILD=1: the programs of build/ as they are
ulimit -n "$(ulimit -Hn)"  # 5,000 connections need more descriptors than the usual 1024

server_bin=${SERVER_BINARY:-$PWD/build/ambervane-server}
work=$(mktemp -d)
nginx_pid=
trap 'kill $server $nginx_pid 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec taskset -c 0 "$server_bin" -addr "127.0.0.1:$port") 2>"$work/server.log" &
server=$!
for _ in $(seq 1 100); do grep -q "server listening" "$work/server.log" && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
url="https://127.0.0.1:$port/static/app.css"

echo "== wrk: 2 threads, 64 keep-alive connections, 10 s, $url"
wrk -t2 -c64 -d10s "$url" | tee "$work/wrk.txt" | grep -E "Requests/sec|Latency|requests in"
echo "server RSS after wrk: $(rss) KiB"

echo "== 5,000 idle keep-alive TLS connections"
before=$(rss)
/usr/bin/python3 - "$port" "$server" "$before" <<'PY'
import socket, ssl, statistics, sys, time
port, pid, before = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
idle = []
for i in range(5000):
    # From 127.0.0.2 and up, a thousand each: one address may hold only a share of the cap.
    s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{2 + i // 1000}", 0))
    t = ctx.wrap_socket(s)
    # One request answered, then nothing: an idle keep-alive peer between polls. (A connection
    # that never sends a head is closed after 30 s.)
    t.sendall(b"HEAD /static/app.css HTTP/1.1\r\nHost: x\r\n\r\n")
    idle.append(t)
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
after = rss()
print(f"server RSS before {before} KiB, with 5000 idle connections {after} KiB "
      f"({(after - before) / 5000:.1f} KiB per connection)")
c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
req = b"GET /static/app.css HTTP/1.1\r\nHost: x\r\n\r\n"
lat = []
for _ in range(500):
    t = time.perf_counter()
    c.sendall(req)
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
    while len(body) < length:
        body += c.recv(65536)
    lat.append((time.perf_counter() - t) * 1000)
lat.sort()
print(f"other requests meanwhile: p50 {statistics.median(lat):.2f} ms, p99 {lat[int(len(lat)*0.99)]:.2f} ms, "
      f"max {lat[-1]:.2f} ms (target: within 10 ms)")
PY

echo "== agent polls against nginx's static file, both on core 0, wrk on core 1"
token=$(cd "$work" && "$server_bin" -enroll front-bench 2>/dev/null | sed -n 's/agent token: //p')
mkdir -p "$work/nginx/www"
head -c 17700 /dev/urandom >"$work/nginx/www/static.bin"
nport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/data/tls-cert.pem;
    ssl_certificate_key $work/data/tls-key.pem;
    root $work/nginx/www;
  }
}
CONF
taskset -c 0 nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
nginx_pid=$!
for _ in $(seq 1 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
rate() { awk '/Requests\/sec/ {print $2}'; }
polls=$(taskset -c 1 wrk -t1 -c64 -d10s -H "Authorization: Bearer $token" \
  "https://127.0.0.1:$port/api/v1/pending" | tee "$work/polls.txt" | rate)
static=$(taskset -c 1 wrk -t1 -c64 -d10s "https://127.0.0.1:$nport/static.bin" | tee "$work/nginx.txt" | rate)
grep -q "Non-2xx" "$work/polls.txt" && echo "some polls were not answered 200: $(grep Non-2xx "$work/polls.txt")"
echo "server polls/s $polls, nginx static file/s $static," \
  "ratio $(awk -v a="$polls" -v b="$static" 'BEGIN {printf "%.2f", a / b}') (goal: at least 1.0)"
