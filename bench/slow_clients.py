#!/usr/bin/python3
"""Hostile clients against the real server (plain HTTP on loopback) while one host posts reports
as its agent does: report latency before and during, 503s the agent got, and what became of
the hostile connections.

Usage: bench/slow_clients.py SERVER_BINARY [SLOW] [REPORTS] [MODE] [BASELINE_BINARY]
  SLOW     hostile connections (5,000), all from 127.0.0.2; the agent posts from 127.0.0.1
  REPORTS  reports before and during (200)
  MODE     head   one byte of a request head a second
           body   a head announcing a 4,000-byte body, then nothing
           guess  POST /login with a wrong password, again and again on a kept connection
           all    each of the three in turn (default)
  BASELINE_BINARY  another server program measured the same way first (an earlier build)
  CAP      environment: the server's max_connections (default 0: sized from the machine)
  HOLD     environment: seconds the hostile clients run at least (40)
Each hostile connection is opened again when the server drops it, until the reports are done
and at least 40 s have passed (beyond the 30 s head limit).
"""
import asyncio, datetime, http.client, json, multiprocessing, os, re, resource, statistics
import subprocess, sys, tempfile, time

server_bin = sys.argv[1]
slow = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
reports = int(sys.argv[3]) if len(sys.argv) > 3 else 200
modes = ["head", "body", "guess"] if len(sys.argv) <= 4 or sys.argv[4] == "all" else [sys.argv[4]]
baseline_bin = sys.argv[5] if len(sys.argv) > 5 else None
cap = int(os.environ.get("CAP", "0"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if hard < slow + 1000:
    sys.exit(f"open-file limit {hard} is below {slow + 1000}: raise it (ulimit -Hn) first")

HOSTILE_FROM = "127.0.0.2"
MIN_HOSTILE_SECONDS = int(os.environ.get("HOLD", "40"))
PASSWORD = "bench-secret"


class Server:
    def __init__(self, binary):
        self.work = tempfile.mkdtemp(prefix="ambervane-slow-")
        with open(os.path.join(self.work, "server.yaml"), "w") as f:
            f.write(f"addr: 127.0.0.1:0\nplain_http: true\ndb_path: {self.work}/ambervane.db\n"
                    f"admin_password: {PASSWORD}\nmax_connections: {cap}\n")
        out = subprocess.run([binary, "-config", "server.yaml", "-enroll", "slow-bench"],
                             cwd=self.work, capture_output=True, text=True, check=True).stdout
        self.token = re.search(r"agent token: ([0-9a-f]+)", out).group(1)
        self.log = open(os.path.join(self.work, "server.log"), "w+")
        self.proc = subprocess.Popen([binary, "-config", "server.yaml"], cwd=self.work,
                                     stderr=self.log)
        self.port = None
        for _ in range(600):
            self.log.seek(0)
            if m := re.search(r" port=(\d+)", self.log.read()):
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        sys.exit("server did not start")

    def rss(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS"):
                return int(line.split()[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        subprocess.run(["rm", "-rf", self.work])


def report(n):
    sent = (datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")
    snaps = [{"id": f"{n:08x}", "time": sent, "paths": ["/etc"]}]
    return json.dumps({"host_name": "slow-bench", "agent_version": "106",
                       "report_interval": "15m0s", "sent_at": sent, "platform": "linux-amd64",
                       "facts": {"repos": [{"name": "main", "path": "/srv/restic",
                                            "free_bytes": 1 << 30, "snapshots": snaps}]}})


def post_reports(server, count, every):
    """Latencies in ms of the answered reports, each on a new connection as the agent sends
    them; how many failed, and how many of those were 503."""
    lat, failed, busy = [], 0, 0
    for n in range(count):
        t = time.perf_counter()
        try:
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            c.request("POST", "/api/v1/report", body=report(n),
                      headers={"Authorization": "Bearer " + server.token,
                               "Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            c.close()
            if r.status != 200:
                failed += 1
                busy += r.status == 503
                continue
        except OSError:
            failed += 1
            continue
        lat.append((time.perf_counter() - t) * 1000)
        time.sleep(every)
    return lat, failed, busy


def p99(lat):
    return sorted(lat)[int(len(lat) * 0.99)] if lat else float("nan")


def summary(lat):
    if not lat:
        return "no answers"
    return f"p50 {statistics.median(lat):.1f} ms, p99 {p99(lat):.1f} ms, max {max(lat):.1f} ms"


# --- the hostile clients, in a process of their own so that the reports' latency is not
# their wait for the interpreter lock ---

class Tally:
    def __init__(self):
        self.held = []        # seconds from connect until the server dropped the connection
        self.answered = {}    # status line -> count, for answers the hostile clients got
        self.refused = 0      # connections the server did not take at all
        self.guesses = 0      # wrong passwords answered


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"(?i)content-length: *(\d+)", head)
    if length:
        await reader.readexactly(int(length.group(1)))
    return head.split(b"\r\n", 1)[0].decode(errors="replace")


def note_answer(tally, data):
    if data:
        status = data.split(b"\r\n", 1)[0].decode(errors="replace")
        tally.answered[status] = tally.answered.get(status, 0) + 1


async def misbehave(mode, port, reader, writer, tally, stop):
    """Returns when the server closed the connection or `stop` was set."""
    if mode == "head":
        head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000
        for byte in head:
            if stop.is_set():
                return
            writer.write(bytes([byte]))
            await writer.drain()
            try:  # a close by the server shows up as end of stream within the next second
                data = await asyncio.wait_for(reader.read(4096), timeout=1.0)
            except asyncio.TimeoutError:
                continue
            return note_answer(tally, data)
    elif mode == "body":
        writer.write(b"POST /api/v1/report HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n"
                     b"Content-Type: application/json\r\n\r\n")
        await writer.drain()
        while not stop.is_set():
            try:
                data = await asyncio.wait_for(reader.read(4096), timeout=1.0)
            except asyncio.TimeoutError:
                continue
            return note_answer(tally, data)
    else:  # guess
        origin = f"http://127.0.0.1:{port}"
        n = 0
        while not stop.is_set():
            body = f"password=wrong{n}".encode()
            n += 1
            writer.write(f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\n"
                         f"Content-Type: application/x-www-form-urlencoded\r\n"
                         f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            await writer.drain()
            status = await read_answer(reader)
            tally.answered[status] = tally.answered.get(status, 0) + 1
            if " 200 " in status:
                tally.guesses += 1
            else:
                return


async def hostile(mode, port, tally, opened, stop):
    first = True
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                           local_addr=(HOSTILE_FROM, 0))
        except OSError:
            tally.refused += 1
            await asyncio.sleep(1)
            continue
        if first:
            opened[0] += 1
            first = False
        start = time.monotonic()
        try:
            await misbehave(mode, port, reader, writer, tally, stop)
            if not stop.is_set():
                tally.held.append(time.monotonic() - start)
        except (OSError, asyncio.IncompleteReadError):
            if not stop.is_set():
                tally.held.append(time.monotonic() - start)
        writer.close()
        await asyncio.sleep(0.2)  # not a tight loop when the server refuses at once


async def hostile_load(mode, port, ready, stop_event):
    tally, opened, stop = Tally(), [0], asyncio.Event()
    tasks = [asyncio.create_task(hostile(mode, port, tally, opened, stop)) for _ in range(slow)]
    deadline = time.monotonic() + 120
    while opened[0] < slow and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    ready.set()
    while not stop_event.is_set():
        await asyncio.sleep(0.2)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return tally


def hostile_process(mode, port, ready, stop_event, results):
    t = asyncio.run(hostile_load(mode, port, ready, stop_event))
    results.put((t.held, t.answered, t.refused, t.guesses))


def measure(binary, mode):
    """One server, quiet reports, then reports during the hostile clients: a dict of figures."""
    server = Server(binary)
    try:
        base, base_failed, _ = post_reports(server, reports, 0.02)
        ready, stop_event = multiprocessing.Event(), multiprocessing.Event()
        results = multiprocessing.Queue()
        started = time.monotonic()
        loader = multiprocessing.Process(target=hostile_process,
                                         args=(mode, server.port, ready, stop_event, results))
        loader.start()
        ready.wait()
        opened_after = time.monotonic() - started
        rss_during = server.rss()
        during, during_failed, busy = post_reports(server, reports, 0.05)
        hostile_seconds = time.monotonic() - started
        time.sleep(max(0, MIN_HOSTILE_SECONDS - hostile_seconds))
        hostile_seconds = time.monotonic() - started
        stop_event.set()
        held, answered, refused, guesses = results.get()
        loader.join()
        return {"base": base, "base_failed": base_failed, "during": during,
                "failed": during_failed, "busy": busy, "opened_after": opened_after,
                "rss": rss_during, "held": held, "answered": answered, "refused": refused,
                "guesses": guesses, "seconds": hostile_seconds, "alive": server.proc.poll() is None}
    finally:
        server.stop()


def show(name, mode, f):
    print(f"[{name}, {mode}] reports alone: {summary(f['base'])}, failed {f['base_failed']}")
    print(f"[{name}, {mode}] {slow} hostile connections open after {f['opened_after']:.1f} s, "
          f"server RSS {f['rss']} KiB")
    print(f"[{name}, {mode}] reports during: {summary(f['during'])}, failed {f['failed']} "
          f"(503: {f['busy']})")
    held = sorted(f["held"])
    if held:
        print(f"[{name}, {mode}] hostile connections dropped by the server: {len(held)} in "
              f"{f['seconds']:.0f} s, held median {statistics.median(held):.1f} s, "
              f"max {held[-1]:.1f} s")
    else:
        print(f"[{name}, {mode}] hostile connections dropped by the server: none in "
              f"{f['seconds']:.0f} s")
    if f["answered"]:
        print(f"[{name}, {mode}] answers the hostile clients got: {f['answered']}")
    if mode == "guess":
        print(f"[{name}, {mode}] wrong passwords answered: {f['guesses'] / f['seconds']:.0f} a second")
    if f["base"] and f["during"]:
        print(f"[{name}, {mode}] report p99 delay caused by the hostile clients: "
              f"{p99(f['during']) - p99(f['base']):.1f} ms (goal under 100 ms, no 503)")
    print(f"[{name}, {mode}] server alive: {f['alive']}")


for mode in modes:
    if baseline_bin:
        show("baseline", mode, measure(baseline_bin, mode))
    show("server", mode, measure(server_bin, mode))
