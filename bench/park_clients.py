#!/usr/bin/env python3
"""Parks many idle keep-alive clients on a proxy.

Opens COUNT connections to the proxy; each sends one absolute-form GET for
URL, reads the whole response and then stays idle. Prints "parked N" once
they are all in place (N = connections the proxy kept open), then holds them
until the file HOLD exists. It then sends a second request on a sample of the
connections to show that parked connections are still served, prints
"reused K/S", closes everything and exits.

With --silent the connections send nothing at all before the hold: new
clients that have not spoken yet. The sample's request is then their first.
"""

import argparse
import os
import resource
import select
import socket
import sys
import time

BATCH = 500
TIMEOUT = 30.0


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit(f"need {need} descriptors but the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


class Response:
    def __init__(self, status, keep_alive, body_len):
        self.status = status
        self.keep_alive = keep_alive
        self.body_len = body_len


def read_exact(sock, buf, n):
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the body")
        buf += chunk
    return buf[:n], buf[n:]


def read_line(sock, buf):
    while b"\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside a line")
        buf += chunk
    line, rest = buf.split(b"\r\n", 1)
    return line, rest


def read_response(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("no response head")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1])
    version = parts[0]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    connection = headers.get("connection", headers.get("proxy-connection", "")).lower()
    keep_alive = connection == "keep-alive" or (version == "HTTP/1.1" and connection != "close")
    if "chunked" in headers.get("transfer-encoding", "").lower():
        total = 0
        while True:
            line, buf = read_line(sock, buf)
            size = int(line.split(b";")[0], 16)
            _, buf = read_exact(sock, buf, size + 2)
            total += size
            if size == 0:
                break
        return Response(status, keep_alive, total)
    if "content-length" in headers:
        n = int(headers["content-length"])
        read_exact(sock, buf, n)
        return Response(status, keep_alive, n)
    # Body delimited by the close: the connection cannot be parked.
    while sock.recv(65536):
        pass
    return Response(status, False, None)


def still_open(sock):
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    if not poller.poll(0):
        return True
    try:
        # Readable while idle: either stray data (still open) or the close.
        return sock.recv(1, socket.MSG_PEEK) != b""
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("proxy_port", type=int)
    ap.add_argument("url")
    ap.add_argument("count", type=int)
    ap.add_argument("hold")
    ap.add_argument("--max-hold", type=float, default=300.0)
    ap.add_argument("--sample", type=int, default=20)
    ap.add_argument("--silent", action="store_true", help="connect, but send nothing before the hold")
    args = ap.parse_args()

    raise_fd_limit(args.count + 64)
    authority = args.url.split("/")[2]
    request = f"GET {args.url} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode()

    parked = []
    failures = 0
    for start in range(0, args.count, BATCH):
        batch = []
        for _ in range(min(BATCH, args.count - start)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(TIMEOUT)
            try:
                s.connect(("127.0.0.1", args.proxy_port))
                if args.silent:
                    parked.append(s)
                    continue
                s.sendall(request)
                batch.append(s)
            except OSError as e:
                failures += 1
                print(f"connect/send failed: {e}", file=sys.stderr)
                s.close()
        for s in batch:
            try:
                r = read_response(s)
            except (OSError, ValueError, IndexError) as e:
                failures += 1
                print(f"response failed: {e}", file=sys.stderr)
                s.close()
                continue
            if r.status != 200 or not r.keep_alive:
                failures += 1
                s.close()
                continue
            parked.append(s)

    open_now = [s for s in parked if still_open(s)]
    print(f"parked {len(open_now)} of {args.count} (failed {failures})", flush=True)

    deadline = time.monotonic() + args.max_hold
    while not os.path.exists(args.hold) and time.monotonic() < deadline:
        time.sleep(0.1)

    sample = open_now[: args.sample]
    reused = 0
    for s in sample:
        try:
            s.sendall(request)
            if read_response(s).status == 200:
                reused += 1
        except (OSError, ValueError, IndexError):
            pass
    print(f"reused {reused}/{len(sample)}", flush=True)
    for s in parked:
        s.close()
    return 0 if open_now else 1


if __name__ == "__main__":
    sys.exit(main())
