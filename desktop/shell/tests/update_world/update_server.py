#!/usr/bin/python3
"""Loopback servers for the updater tests.

  https  serves ROOT over TLS with the test CA's certificate for "localhost":
         /files/NAME (with Content-Length), /chunked/NAME (chunked, no length),
         /stall/NAME (ten bytes, then silence), /redirect?to=URL (302 to URL)
  rogue  the same, with a certificate from a CA the client does not trust
  http   the same without TLS (the target of a refused downgrade)
  proxy  an HTTP CONNECT proxy that appends each CONNECT target to LOG and
         always connects to 127.0.0.1, whatever host name it is asked for

Prints one JSON line with the four ports once every socket listens.
"""
import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse


def make_handler(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/redirect":
                to = urllib.parse.parse_qs(url.query)["to"][0]
                self.send_response(302)
                self.send_header("Location", to)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            kind, _, name = url.path.lstrip("/").partition("/")
            path = os.path.join(root, name)
            if kind not in ("files", "chunked", "stall") or "/" in name or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if kind == "stall":  # a few bytes, then nothing until the client gives up
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:10])
                self.wfile.flush()
                self.rfile.read(1)
                return
            if kind == "files":
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")

    return Handler


class Quiet:
    # Clients that give up mid-transfer (the tests' refusals) are expected.
    def handle_error(self, request, client_address):
        pass


class Server(Quiet, socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def tls_server(root, cert, key):
    server = Server(("127.0.0.1", 0), make_handler(root))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def relay(a, b):
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], 60)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Proxy(Quiet, socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_proxy_handler(log_path, lock):
    class ProxyHandler(socketserver.StreamRequestHandler):
        def handle(self):
            line = self.rfile.readline(8192).decode("latin-1").strip()
            while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                pass
            method, target, _ = (line.split(" ") + ["", ""])[:3]
            with lock, open(log_path, "a") as log:
                log.write(f"{method} {target}\n")
            if method != "CONNECT":
                self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            port = int(target.rpartition(":")[2])
            try:
                upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                relay(self.connection, upstream)

    return ProxyHandler


def main():
    p = argparse.ArgumentParser()
    for name in ("root", "cert", "key", "rogue-cert", "rogue-key", "log"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    servers = {
        "https": tls_server(a.root, a.cert, a.key),
        "rogue": tls_server(a.root, a.rogue_cert, a.rogue_key),
        "http": Server(("127.0.0.1", 0), make_handler(a.root)),
        "proxy": Proxy(("127.0.0.1", 0), make_proxy_handler(a.log, threading.Lock())),
    }
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({k: s.server_address[1] for k, s in servers.items()}), flush=True)
    sys.stdin.read()  # runs until the test closes our standard input or ends us


if __name__ == "__main__":
    main()
