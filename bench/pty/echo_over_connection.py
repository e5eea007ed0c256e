#!/usr/bin/python3
"""Keystroke echo through the runner's connection, as the service sees it.

Serves one WebSocket connection on loopback, starts the runner
(morva-runner-harness) against it, opens a terminal session running `cat`
and then, 200 times: sends one "pty_input" of one byte and waits for the
"pty_output" that carries its echo. Keystrokes go 50 ms apart (20 a
second, faster than anyone types): output that follows other output within
the reader's 16 ms pause is gathered by design. Prints

  pty_echo_latency_ms: M      (median, from the send to the echo's arrival)
  pty_echo_raw_pty_ms: R      (the same keystroke on a bare pty, this process)

and on standard error the minimum and maximum.
"""
import asyncio
import base64
import json
import os
import pty
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

KEYS = 200
GAP_S = 0.05


def raw_pty_echo():
    """One byte into a bare pty running cat, until its echo reads back."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/cat", ["cat"])
    time.sleep(0.2)
    samples = []
    for _ in range(KEYS):
        time.sleep(GAP_S)
        t0 = time.perf_counter()
        os.write(fd, b"k")
        while b"k" not in os.read(fd, 4096):
            pass
        samples.append((time.perf_counter() - t0) * 1e3)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    return samples


async def over_connection(harness):
    done = asyncio.get_running_loop().create_future()

    async def serve(ws):
        await ws.send(json.dumps({"type": "connected", "runner_id": "bench"}))

        async def next_of(kind):
            while True:
                msg = json.loads(await ws.recv())
                if msg.get("type") == kind:
                    return msg

        await next_of("info")
        await ws.send(json.dumps({"id": "c", "type": "pty_create",
                                  "payload": {"session_id": "echo", "command": "/bin/cat"}}))
        await next_of("pty_create_result")
        await asyncio.sleep(0.2)
        key = base64.b64encode(b"k").decode()
        samples = []
        for i in range(KEYS):
            await asyncio.sleep(GAP_S)
            t0 = time.perf_counter()
            await ws.send(json.dumps({"id": "k%d" % i, "type": "pty_input",
                                      "payload": {"session_id": "echo", "data": key}}))
            while True:
                msg = await next_of("pty_output")
                if b"k" in base64.b64decode(msg["payload"]["data"]):
                    break
            samples.append((time.perf_counter() - t0) * 1e3)
        done.set_result(samples)
        await ws.close()

    server = await websockets.serve(serve, "127.0.0.1", 0, ping_interval=None,
                                    compression=None)
    port = server.sockets[0].getsockname()[1]
    with tempfile.TemporaryDirectory() as home:
        runner = subprocess.Popen(
            [harness, "--url", "ws://127.0.0.1:%d/" % port, "--token", "bench",
             "--work-dir", home],
            env={"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            stderr=subprocess.DEVNULL)
        try:
            samples = await asyncio.wait_for(done, 120)
        finally:
            runner.terminate()
            runner.wait()
    server.close()
    return samples


def main():
    ours = asyncio.run(over_connection(sys.argv[1]))
    raw = raw_pty_echo()
    print("pty_echo_latency_ms: %.2f" % statistics.median(ours))
    print("pty_echo_raw_pty_ms: %.3f" % statistics.median(raw))
    sys.stdout.flush()
    print("  echo over the connection: min %.2f max %.2f ms; bare pty: min %.3f max %.3f ms"
          % (min(ours), max(ours), min(raw), max(raw)), file=sys.stderr)


if __name__ == "__main__":
    main()
