#!/usr/bin/python3
"""SLOW (5,000) clients that each send one byte of a request head a second against the real
server (plain HTTP on loopback), while one host posts reports as its agent does: report latency
before and during the slow clients, and when the server closed the slow connections (the head
limit is 30 s).

Usage: bench/slow_clients.py SERVER_BINARY [SLOW] [REPORTS]   (see bench/slow_clients.sh)
"""
import asyncio, datetime, http.client, json, multiprocessing, os, re, resource, statistics
import subprocess, sys, tempfile, time

server_bin = sys.argv[1]
slow = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
reports = int(sys.argv[3]) if len(sys.argv) > 3 else 200
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

work = tempfile.mkdtemp(prefix="ambervane-slow-")
with open(os.path.join(work, "server.yaml"), "w") as f:
    f.write(f"addr: 127.0.0.1:0\nplain_http: true\ndb_path: {work}/ambervane.db\n")
out = subprocess.run([server_bin, "-config", "server.yaml", "-enroll", "slow-bench"], cwd=work,
                     capture_output=True, text=True, check=True).stdout
token = re.search(r"agent token: ([0-9a-f]+)", out).group(1)
log = open(os.path.join(work, "server.log"), "w+")
server = subprocess.Popen([server_bin, "-config", "server.yaml"], cwd=work, stderr=log)
port = None
for _ in range(600):
    log.seek(0)
    if m := re.search(r" port=(\d+)", log.read()):
        port = int(m.group(1))
        break
    time.sleep(0.05)
if port is None:
    sys.exit("server did not start")

def report(n):
    sent = (datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")
    snaps = [{"id": f"{n:08x}", "time": sent, "paths": ["/etc"]}]
    return json.dumps({"host_name": "slow-bench", "agent_version": "106",
                       "report_interval": "15m0s", "sent_at": sent, "platform": "linux-amd64",
                       "facts": {"repos": [{"name": "main", "path": "/srv/restic",
                                            "free_bytes": 1 << 30, "snapshots": snaps}]}})

def post_reports(count, every):
    """Latencies in ms of `count` reports, each on a new connection as the agent sends them."""
    lat, failed = [], 0
    for n in range(count):
        t = time.perf_counter()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("POST", "/api/v1/report", body=report(n),
                      headers={"Authorization": "Bearer " + token,
                               "Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            c.close()
            if r.status != 200:
                failed += 1
                continue
        except OSError:
            failed += 1
            continue
        lat.append((time.perf_counter() - t) * 1000)
        time.sleep(every)
    return lat, failed

def summary(lat):
    lat = sorted(lat)
    if not lat:
        return "no answers"
    return (f"p50 {statistics.median(lat):.1f} ms, p99 {lat[int(len(lat) * 0.99)]:.1f} ms, "
            f"max {lat[-1]:.1f} ms")

closed_after = []  # seconds from connect until the server closed, per slow client
held = 0

async def slow_client(start_gate):
    global held
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    opened = time.monotonic()
    held += 1
    await start_gate.wait()
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000
    for byte in head:
        try:
            writer.write(bytes([byte]))
            await writer.drain()
            # A close by the server shows up as end of stream within the next second.
            data = await asyncio.wait_for(reader.read(1), timeout=1.0)
            if data == b"":
                break
        except asyncio.TimeoutError:
            continue
        except OSError:
            break
    closed_after.append(time.monotonic() - opened)
    writer.close()

async def slow_load(ready):
    gate = asyncio.Event()
    tasks = [asyncio.create_task(slow_client(gate)) for _ in range(slow)]
    while held < slow and not all(t.done() for t in tasks):
        await asyncio.sleep(0.1)
    gate.set()
    ready.set()
    await asyncio.gather(*tasks)

# The slow clients run in a process of their own, so that the reports' latency is not their
# wait for the interpreter lock.
def slow_process(ready, results):
    asyncio.run(slow_load(ready))
    results.put((held, closed_after))

def rss():
    for line in open(f"/proc/{server.pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])

try:
    print(f"server RSS at start {rss()} KiB")
    base, base_failed = post_reports(reports, 0.02)
    print(f"reports alone: {summary(base)}, failed {base_failed}")
    ready, results = multiprocessing.Event(), multiprocessing.Queue()
    started = time.monotonic()
    loader = multiprocessing.Process(target=slow_process, args=(ready, results))
    loader.start()
    ready.wait()
    print(f"slow connections open after {time.monotonic() - started:.1f} s; "
          f"server RSS {rss()} KiB")
    during, during_failed = post_reports(reports, 0.05)
    print(f"reports during the slow clients: {summary(during)}, failed {during_failed}")
    held, closed_after = results.get()
    loader.join()
    c = sorted(closed_after)
    print(f"slow connections closed by the server {len(c)} of {held}: after "
          f"min {c[0]:.1f} s, median {statistics.median(c):.1f} s, max {c[-1]:.1f} s "
          f"(limit 30 s from the connection)")
    if base and during:
        delay = sorted(during)[int(len(during) * 0.99)] - sorted(base)[int(len(base) * 0.99)]
        print(f"report p99 delay caused by the slow clients: {delay:.1f} ms (goal under 100 ms)")
    print(f"server RSS at the end {rss()} KiB; server alive: {server.poll() is None}")
finally:
    server.terminate()
    server.wait()
    log.close()
    subprocess.run(["rm", "-rf", work])
