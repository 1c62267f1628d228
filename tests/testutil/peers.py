#!/usr/bin/python3
"""Stand-in peers for the notification tests, on 127.0.0.1 at a port the system picks.

  peers.py smtp DIR [--tls starttls|implicit --cert PEM --key PEM] [--refuse ADDR]...
               [--cap N] [--defer N] [--hang]
      An aiosmtpd server. Each message goes to DIR/msg-N.eml (the bytes as received) and
      DIR/msg-N.json (envelope); each AUTH attempt to DIR/auth-N.json. With --cap, connections
      beyond N open at once are greeted "421" and closed, as Postfix does past its per-client
      limit (a negative N refuses every connection); with --defer, the first N messages are answered "451" at the end of their data;
      with --hang, connections are accepted and never greeted. The most connections open at
      once so far is in DIR/peak.
  peers.py http DIR [--status N] [--type T] [--body TEXT] [--hang] [--delay SECONDS]
      An HTTP server answering every request alike (or never, with --hang; after a pause, with
      --delay). Each request goes to DIR/req-N.json as soon as it is read.

Prints "ready PORT" once listening, then serves until killed.
"""
import argparse
import asyncio
import base64
import http.server
import itertools
import json
import os
import ssl
import sys
import threading
import time

counter = itertools.count(1)
lock = threading.Lock()


def record(directory, prefix, payload, raw=None):
    with lock:
        n = next(counter)
    if raw is not None:
        with open(os.path.join(directory, f"{prefix}-{n}.eml"), "wb") as f:
            f.write(raw)
    tmp = os.path.join(directory, f".{prefix}-{n}.json")
    with open(tmp, "w") as f:
        json.dump(payload, f)
    os.rename(tmp, os.path.join(directory, f"{prefix}-{n}.json"))


def serve_smtp(args):
    from aiosmtpd.smtp import SMTP, AuthResult

    def on_tls(server, session):
        # STARTTLS sets session.ssl; a server that spoke TLS from the start only has the transport.
        return session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return f"550 5.1.1 <{address}>: recipient refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record(args.dir, "msg", {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "mail_options": envelope.mail_options,
                "tls": on_tls(server, session),
            }, raw=envelope.original_content)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        record(args.dir, "auth", {
            "mechanism": mechanism,
            "login": auth_data.login.decode(errors="replace"),
            "password": auth_data.password.decode(errors="replace"),
            "tls": on_tls(server, session),
        })
        return AuthResult(success=True)

    ctx = None
    if args.tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)

    state = {"open": 0, "peak": 0, "deferred": 0}

    def opened():
        state["open"] += 1
        if state["open"] > state["peak"]:
            state["peak"] = state["open"]
            tmp = os.path.join(args.dir, ".peak")
            with open(tmp, "w") as f:
                f.write(str(state["peak"]))
            os.rename(tmp, os.path.join(args.dir, "peak"))

    def closed():
        state["open"] -= 1

    class Counted(SMTP):
        # Called again when the connection switches to TLS: counted once all the same.
        def connection_made(self, transport):
            if not getattr(self, "counted", False):
                self.counted = True
                opened()
            super().connection_made(transport)

        def connection_lost(self, error):
            if getattr(self, "counted", False):
                self.counted = False
                closed()
            super().connection_lost(error)

    class Refused(asyncio.Protocol):
        def connection_made(self, transport):
            opened()
            transport.write(b"421 4.7.0 peer.test Error: too many connections\r\n")
            transport.close()

        def connection_lost(self, error):
            closed()

    class Silent(asyncio.Protocol):
        def connection_made(self, transport):
            opened()

        def connection_lost(self, error):
            closed()

    base_data = Handler.handle_DATA

    async def handle_DATA(self, server, session, envelope):
        if state["deferred"] < args.defer:
            state["deferred"] += 1
            return "451 4.3.0 try again later"
        return await base_data(self, server, session, envelope)

    Handler.handle_DATA = handle_DATA

    def factory():
        if args.hang:
            return Silent()
        if args.cap and state["open"] >= args.cap:
            return Refused()
        return Counted(Handler(), hostname="peer.test", enable_SMTPUTF8=True, decode_data=False,
                       tls_context=ctx if args.tls == "starttls" else None,
                       require_starttls=False, authenticator=authenticator,
                       auth_require_tls=False)

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, "127.0.0.1", 0,
                                          ssl=ctx if args.tls == "implicit" else None)
        print("ready", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


def serve_http(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            record(args.dir, "req", {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": base64.b64encode(body).decode(),
            })
            if args.hang:
                time.sleep(3600)
                return
            time.sleep(args.delay)
            data = args.body.encode()
            self.send_response(args.status)
            self.send_header("Content-Type", args.type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="kind", required=True)
    s = sub.add_parser("smtp")
    s.add_argument("dir")
    s.add_argument("--tls", choices=["starttls", "implicit"])
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--refuse", action="append", default=[])
    s.add_argument("--cap", type=int, default=0)
    s.add_argument("--defer", type=int, default=0)
    s.add_argument("--hang", action="store_true")
    h = sub.add_parser("http")
    h.add_argument("dir")
    h.add_argument("--status", type=int, default=200)
    h.add_argument("--type", default="application/json")
    h.add_argument("--body", default='{"ok":true}')
    h.add_argument("--hang", action="store_true")
    h.add_argument("--delay", type=float, default=0)
    args = p.parse_args()
    (serve_smtp if args.kind == "smtp" else serve_http)(args)


if __name__ == "__main__":
    sys.exit(main())
