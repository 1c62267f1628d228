#!/usr/bin/python3
"""Opens N agent connections to the server and keeps them idle: TLS, one authenticated poll
answered, then nothing on the kept connection. Spreads them over source addresses 127.0.0.2 and
up, at most PER_ADDRESS each. Prints "ready N" when all are open, then holds them until killed.

usage: idle_clients.py PORT TOKEN COUNT FIRST_ADDRESS_INDEX PER_ADDRESS [once]
"""
import socket
import ssl
import sys
import time

port, token, count, first, per_address = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
poll = (f"GET /api/v1/pending HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
        "\r\n").encode()


def answered(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1]
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length"))
    while len(body) < length:
        body += conn.recv(65536)
    return status


kept = []
for i in range(count):
    source = f"127.0.0.{2 + first + i // per_address}"
    conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(port)),
                                                    source_address=(source, 0)))
    conn.sendall(poll)
    status = answered(conn)
    if status != b"200":
        sys.exit(f"poll {i} answered {status.decode()}")
    kept.append(conn)
print(f"ready {len(kept)}", flush=True)
while len(sys.argv) < 7:  # a sixth argument "once" closes them at once instead
    time.sleep(3600)
