#!/usr/bin/env bash
# HTTP front benchmark: requests per second for /static/app.css over HTTPS with 64 keep-alive
# connections (wrk), then the server's resident memory while 5,000 idle keep-alive TLS
# connections are open, and the latency of other requests meanwhile. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
ulimit -n "$(ulimit -Hn)"  # 5,000 connections need more descriptors than the usual 1024

work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec "$OLDPWD/build/ambervane-server" -addr "127.0.0.1:$port") 2>"$work/server.log" &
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
for _ in range(5000):
    s = socket.create_connection(("127.0.0.1", port))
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
