#!/usr/bin/python3
"""Kills the server (SIGKILL) at random points under report load, KILLS times, then checks the
database: PRAGMA integrity_check, every acknowledged check-in present (each host's last_seen is
at least its last acknowledged report's sent_at) and none stored twice (no check result twice).

Usage: bench/kill_loop.py SERVER_BINARY [KILLS] [HOSTS]   (see bench/kill_loop.sh)
"""
import datetime, json, os, random, re, signal, sqlite3, subprocess, sys, tempfile, threading
import time, urllib.request, urllib.error

server_bin = sys.argv[1]
kills = int(sys.argv[2]) if len(sys.argv) > 2 else 100
hosts = int(sys.argv[3]) if len(sys.argv) > 3 else 8
work = tempfile.mkdtemp(prefix="ambervane-kill-")
db = os.path.join(work, "ambervane.db")
with open(os.path.join(work, "server.yaml"), "w") as f:
    f.write(f"addr: 127.0.0.1:0\nplain_http: true\ndb_path: {db}\n")

def run_server(*args):
    return subprocess.run([server_bin, "-config", "server.yaml", *args], cwd=work,
                          capture_output=True, text=True, check=True)

tokens = {}
for i in range(hosts):
    out = run_server("-enroll", f"kill-{i}").stdout
    tokens[f"kill-{i}"] = re.search(r"agent token: ([0-9a-f]+)", out).group(1)

base = datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc)
seq = {h: 0 for h in tokens}      # the next report's number per host
acked = {h: -1 for h in tokens}   # the last report answered 200
lock = threading.Lock()

def report(host, n):
    sent = (base + datetime.timedelta(seconds=n)).strftime("%Y-%m-%dT%H:%M:%SZ")
    snaps = [{"id": f"{n:08x}", "time": sent, "paths": ["/etc"]}]
    return json.dumps({"host_name": host, "agent_version": "106", "report_interval": "15m0s",
                       "sent_at": sent, "platform": "linux-amd64",
                       "facts": {"repos": [{"name": "main", "path": "/srv/restic",
                                            "free_bytes": 1 << 30, "snapshots": snaps}]}})

# Each host is driven by one thread, so its reports reach the server in order.
def load(port, stop, own):
    while not stop.is_set():
        host = random.choice(own)
        with lock:
            n = seq[host]
            seq[host] += 1
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/report",
                                     data=report(host, n).encode(), method="POST",
                                     headers={"Authorization": "Bearer " + tokens[host]})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                if r.status == 200:
                    with lock:
                        acked[host] = max(acked[host], n)
        except (urllib.error.URLError, ConnectionError, OSError):
            pass

started = time.monotonic()
for k in range(kills):
    log = open(os.path.join(work, "server.log"), "w+")
    proc = subprocess.Popen([server_bin, "-config", "server.yaml"], cwd=work, stderr=log)
    port = None
    for _ in range(600):
        log.seek(0)
        m = re.search(r" port=(\d+)", log.read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    if port is None:
        sys.exit("server did not start:\n" + open(os.path.join(work, "server.log")).read())
    stop = threading.Event()
    names = list(tokens)
    workers = [threading.Thread(target=load, args=(port, stop, names[i::4])) for i in range(4)]
    for w in workers:
        w.start()
    time.sleep(random.uniform(0.2, 2.0))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    stop.set()
    for w in workers:
        w.join()
    log.close()

con = sqlite3.connect(db)
integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
missing = []
for host, n in acked.items():
    if n < 0:
        continue
    want = (base + datetime.timedelta(seconds=n)).strftime("%Y-%m-%dT%H:%M:%S")
    got = con.execute("SELECT last_seen FROM host WHERE name = ?", (host,)).fetchone()[0] or ""
    if got.replace(" ", "T")[:19] < want:
        missing.append((host, want, got))
twice = con.execute("SELECT count(*) FROM (SELECT repo_id, ts, kind FROM check_result "
                    "GROUP BY repo_id, ts, kind HAVING count(*) > 1)").fetchone()[0]
results = con.execute("SELECT count(*) FROM check_result").fetchone()[0]
print(f"kills={kills} hosts={hosts} seconds={time.monotonic() - started:.0f} "
      f"reports_sent={sum(seq.values())} last_acked_per_host={sorted(acked.values())} "
      f"check_results={results}")
print(f"integrity_check={integrity} acknowledged_missing={len(missing)} stored_twice={twice}")
for m in missing[:5]:
    print("missing:", m)
ok = integrity == "ok" and not missing and twice == 0
if ok:
    subprocess.run(["rm", "-rf", work])
else:
    print("data kept in", work)
sys.exit(0 if ok else 1)
