#!/usr/bin/python3
"""A scriptable WebSocket server on loopback, the runner's peer in tests.

Built on python3-websockets, an implementation independent of the runner's.
It prints one JSON event per line on stdout and takes one JSON command per
line on stdin; commands act on the newest connection.

Events: listening {port}, connected {conn, path}, message {conn, text},
binary {conn}, closed {conn, code}, load_done {...}, flood_done,
pty_digest {session_id, bytes, sha256, events, exit_code}, ok {op}.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import ssl
import sys
import threading
import time

import websockets
from websockets.frames import Close, Opcode


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, greeting):
        self.greeting = greeting  # a command to run on every new connection
        self.conns = {}
        self.next_id = 0
        self.load = None
        self.digests = {}  # session id -> Digest

    async def handler(self, ws):
        self.next_id += 1
        conn = self.next_id
        self.conns[conn] = ws
        emit(event="connected", conn=conn, path=ws.path)
        if self.greeting is not None:
            await self.run(dict(self.greeting), ws)
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    emit(event="binary", conn=conn)
                    continue
                if self.load is not None and self.load.take(msg):
                    continue
                if self.digests and self.digest(msg):
                    continue
                emit(event="message", conn=conn, text=msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            code = ws.close_code
            emit(event="closed", conn=conn, code=code)
            self.conns.pop(conn, None)

    def digest(self, text):
        """Takes a terminal message of a digested session; false for others."""
        try:
            msg = json.loads(text)
            kind, payload = msg.get("type"), msg.get("payload") or {}
            d = self.digests.get(payload.get("session_id"))
        except (ValueError, AttributeError):
            return False
        if d is None or kind not in ("pty_output", "pty_exit"):
            return False
        if kind == "pty_output":
            data = base64.b64decode(payload["data"], validate=True)
            d.sha.update(data)
            d.bytes += len(data)
            d.events += 1
        else:
            del self.digests[payload["session_id"]]
            emit(event="pty_digest", session_id=payload["session_id"], bytes=d.bytes,
                 sha256=d.sha.hexdigest(), events=d.events, exit_code=payload.get("exit_code"))
        return True

    def newest(self):
        return self.conns[max(self.conns)] if self.conns else None

    async def run(self, cmd, ws=None):
        ws = ws or self.newest()
        op = cmd["op"]
        if op == "greeting":
            self.greeting = cmd.get("then")
        elif op == "quit":
            asyncio.get_running_loop().stop()
            return
        elif ws is None:
            emit(event="error", op=op, text="no connection")
            return
        elif op == "send":
            await ws.send(cmd["text"])
        elif op == "binary":
            await ws.send(cmd.get("data", "x").encode())
        elif op == "ping":
            await ws.ping()
        elif op == "close":
            code = cmd.get("code")
            if code is None:
                # An empty close frame: no status code at all.
                await ws.write_close_frame(Close(1005, ""), b"")
                await ws.wait_closed()
            else:
                await ws.close(code)
        elif op == "drop":
            ws.transport.abort()
        elif op == "pause":
            ws.transport.pause_reading()
        elif op == "resume":
            ws.transport.resume_reading()
        elif op == "pty_digest":
            # The session's output is hashed here, in order, instead of
            # emitted; its exit emits one pty_digest event.
            self.digests[cmd["session_id"]] = Digest()
        elif op == "raw":
            # Bytes written as they are, past the WebSocket layer.
            ws.transport.write(bytes.fromhex(cmd["hex"]))
        elif op == "hold_tcp":
            # From now on this end never closes TCP, not even after the
            # closing handshake: only the runner can end the connection.
            ws.transport.close = lambda: None
            ws.transport.abort = lambda: None
            ws.transport.write_eof = lambda: None
            ws.transport.can_write_eof = lambda: False
        elif op == "flood":
            # Sends without waiting for answers (the sends themselves wait
            # once the runner stops reading).
            async def flood():
                for i in range(cmd["count"]):
                    req = dict(cmd["request"])
                    req["id"] = "flood-%d" % i
                    await ws.send(json.dumps(req))
                emit(event="flood_done")
            asyncio.ensure_future(flood())
        elif op == "load":
            self.load = Load(ws, cmd)
            await self.load.run()
            emit(event="load_done", **self.load.report())
            self.load = None
        emit(event="ok", op=op)


class Digest:
    def __init__(self):
        self.sha = hashlib.sha256()
        self.bytes = 0
        self.events = 0


class Load:
    """Keeps `inflight` requests outstanding until `count` were answered."""

    def __init__(self, ws, cmd):
        self.ws = ws
        self.count = cmd["count"]
        self.inflight = cmd["inflight"]
        self.request = cmd["request"]
        self.answered = {}
        self.duplicates = 0
        self.unknown = 0
        self.failed = 0
        self.sent = 0
        self.window = asyncio.Semaphore(self.inflight)
        self.done = asyncio.Event()

    def take(self, text):
        try:
            msg = json.loads(text)
        except ValueError:
            return False
        if not str(msg.get("type", "")).endswith("_result"):
            return False
        rid = msg.get("id", "")
        if not rid.startswith("load-"):
            self.unknown += 1
        elif rid in self.answered:
            self.duplicates += 1
        else:
            self.answered[rid] = True
            if not msg.get("success"):
                self.failed += 1
            self.window.release()
            if len(self.answered) == self.count:
                self.done.set()
        return True

    async def run(self):
        start = time.monotonic()
        for i in range(self.count):
            await self.window.acquire()
            req = dict(self.request)
            req["id"] = "load-%d" % i
            await self.ws.send(json.dumps(req))
            self.sent += 1
        await asyncio.wait_for(self.done.wait(), timeout=120)
        self.seconds = time.monotonic() - start

    def report(self):
        return dict(sent=self.sent, answered=len(self.answered), duplicates=self.duplicates,
                    unknown=self.unknown, failed=self.failed, seconds=self.seconds)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--reuse-port", action="store_true",
                    help="share the port with another peer (SO_REUSEPORT)")
    ap.add_argument("--greeting", default='{"op":"send","text":"{\\"type\\":\\"connected\\",\\"runner_id\\":\\"r1\\"}"}',
                    help="a command run on each new connection, or 'none'")
    args = ap.parse_args()
    greeting = None if args.greeting == "none" else json.loads(args.greeting)
    peer = Peer(greeting)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    loop = asyncio.get_running_loop()
    server = await websockets.serve(peer.handler, "127.0.0.1", args.port, ssl=ctx, max_size=None,
                                    ping_interval=None, compression=None,
                                    reuse_port=args.reuse_port)
    emit(event="listening", port=server.sockets[0].getsockname()[1])

    def read_stdin():
        for line in sys.stdin:
            line = line.strip()
            if line:
                loop.call_soon_threadsafe(lambda l=line: asyncio.ensure_future(
                    peer.run(json.loads(l))))
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=read_stdin, daemon=True).start()
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except RuntimeError:
        pass  # the loop was stopped by "quit" or the end of stdin
