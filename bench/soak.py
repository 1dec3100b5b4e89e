#!/usr/bin/env python3
"""Soak load with injected faults against a running quorvelin (driven by bench/soak.sh).

  soak.py tune-config FILE --timeout T --keeptimeout K --pooltimeout P
      Edits, in place, the configuration that bench/lib.sh made from the sample: one set of
      connection properties for every request with these time-outs and no CONNECT port limit,
      and CONNECT allowed to the loopback clients.

  soak.py run --proxy-port PORT --pid PID --duration S --timeout T --keeptimeout K
              --pooltimeout P [--clients N] [--fault-clients N]
      Starts its own origin servers and a CONNECT echo server on 127.0.0.1, warms the proxy up,
      takes its idle figures, then runs mixed load for S seconds while sampling the process every
      10 s, lets it drain and judges the run. Exits 1, with every reason, when the proxy died,
      answered a well-formed request wrongly, left more than a small share of them unanswered,
      hung on a fault, grew in descriptors, memory or threads while the load held steady, or kept
      workers, connections or descriptors once the load stopped and its time-outs passed.

Well-formed requests are checked by content: the origin serves /data/<framing>/<size>/<n> as a
body derived from the path (checked by length and SHA-256), and answers an upload with the length
and SHA-256 of what it received. Faulty exchanges (faults of the origin or of the client) are not
checked for content; their outcomes are only counted.
"""

import argparse
import collections
import functools
import hashlib
import os
import random
import select
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

SAMPLE_PERIOD = 10.0
RECV_SIZE = 65536
MAX_LINE = 16384
MAX_HEAD = 65536
PERIOD = 65521  # a prime: a block of any power-of-two size repeated or dropped changes the hash
WELL_FORMED_LIMIT = 30.0  # seconds one well-formed request may take, however loaded the host
ORIGIN_IDLE = 120.0  # origins keep idle connections longer than the proxy pools them
FAILED_SHARE = 0.01  # unanswered well-formed requests tolerated (refused, reset, timed out)
FD_SLACK = 4  # descriptors above the idle count still "near" it after the drain
BANNER = b"echo server ready\r\n"
STALLED_READ_SIZE = 32 * 1024 * 1024

SIZES = [(1024, 30), (16 * 1024, 25), (256 * 1024, 20), (1024 * 1024, 15), (3 * 1024 * 1024, 10)]
FRAMINGS = ["len", "chunked", "close"]
FAULTS_AT_ORIGIN = ["reset", "short", "stall-head", "stall-body", "garbage", "junk"]
FAULTS_AT_CLIENT = ["vanish-request", "vanish-response", "stop-reading", "slow-head"]


# ---------------------------------------------------------------- bodies derived from paths


@functools.lru_cache(maxsize=256)
def pattern(seed):
    out = bytearray()
    block = seed.encode()
    while len(out) < PERIOD:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:PERIOD])


def body_for(seed, size):
    return (pattern(seed) * (size // PERIOD + 1))[:size]


def body_pieces(seed, size):
    """body_for(seed, size) in pieces of about 1 MiB, for bodies too large to make at once."""
    view = memoryview(pattern(seed) * 16)  # whole periods: every piece starts the pattern anew
    for at in range(0, size, len(view)):
        yield view[: min(len(view), size - at)]


@functools.lru_cache(maxsize=1024)
def digest_for(seed, size):
    return hashlib.sha256(body_for(seed, size)).hexdigest()


def pick_size(rng):
    sizes, weights = zip(*SIZES)
    return rng.choices(sizes, weights)[0]


# ---------------------------------------------------------------- HTTP on a bounded stream


class Closed(Exception):
    """The peer closed the connection."""


class Expired(Exception):
    """The exchange's deadline passed."""


class ProtocolError(Exception):
    """The peer sent something that is not HTTP."""


class Stream:
    """A socket read through a buffer; every wait ends at one deadline, every line has a bound."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buf = bytearray()
        self.received = 0

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Expired("deadline passed")
        return left

    def fill(self):
        self.sock.settimeout(self._left())
        try:
            data = self.sock.recv(RECV_SIZE)
        except socket.timeout as e:
            raise Expired("deadline passed") from e
        if not data:
            raise Closed("connection closed")
        self.received += len(data)
        self.buf += data

    def send(self, data):
        self.sock.settimeout(self._left())
        try:
            self.sock.sendall(data)
        except socket.timeout as e:
            raise Expired("deadline passed while sending") from e

    def line(self):
        while True:
            at = self.buf.find(b"\n")
            if at >= 0:
                line = bytes(self.buf[:at])
                del self.buf[: at + 1]
                return line.rstrip(b"\r")
            if len(self.buf) > MAX_LINE:
                raise ProtocolError(f"a line longer than {MAX_LINE} bytes")
            self.fill()

    def take(self, n, sink):
        while n > 0:
            if not self.buf:
                self.fill()
            part = bytes(self.buf[:n])
            del self.buf[: len(part)]
            sink(part)
            n -= len(part)

    def take_to_eof(self, sink):
        while True:
            if self.buf:
                sink(bytes(self.buf))
                self.buf.clear()
            try:
                self.fill()
            except (Closed, ConnectionResetError):
                return


def read_head(stream):
    """The first line and the header fields ({lower-case name: [values]}) of a head."""
    first = stream.line()
    while not first:  # a stray line end between messages
        first = stream.line()
    headers = {}
    total = len(first)
    while True:
        line = stream.line()
        if not line:
            return first.decode("latin-1"), headers
        total += len(line)
        if total > MAX_HEAD:
            raise ProtocolError(f"a head longer than {MAX_HEAD} bytes")
        name, colon, value = line.partition(b":")
        if not colon:
            raise ProtocolError(f"a header line without a colon: {line[:80]!r}")
        key = name.strip().lower().decode("latin-1")
        headers.setdefault(key, []).append(value.strip().decode("latin-1"))


def tokens(headers, name):
    return {t.strip().lower() for v in headers.get(name, []) for t in v.split(",")}


def read_chunked(stream, sink):
    while True:
        size_line = stream.line().split(b";", 1)[0].strip()
        try:
            size = int(size_line, 16)
        except ValueError as e:
            raise ProtocolError(f"a bad chunk size line: {size_line[:40]!r}") from e
        if size == 0:
            while stream.line():  # trailers
                pass
            return
        stream.take(size, sink)
        if stream.line():
            raise ProtocolError("chunk data longer than its size")


def read_body(stream, headers, sink):
    """Reads a body by its framing; False when it is close-delimited (read to the end)."""
    if "chunked" in tokens(headers, "transfer-encoding"):
        read_chunked(stream, sink)
        return True
    if "content-length" in headers:
        try:
            length = int(headers["content-length"][0])
        except ValueError as e:
            raise ProtocolError("a bad Content-Length") from e
        stream.take(length, sink)
        return True
    stream.take_to_eof(sink)
    return False


class Response:
    def __init__(self, version, status, headers, length, digest, body_head, keep_alive):
        self.version = version
        self.status = status
        self.headers = headers
        self.length = length
        self.digest = digest
        self.body_head = body_head  # the first bytes of the body, for messages
        self.keep_alive = keep_alive


def read_response(stream, method="GET", keep_body=0):
    while True:
        first, headers = read_head(stream)
        version, _, rest = first.partition(" ")
        if not version.startswith("HTTP/") or not rest[:3].isdigit():
            raise ProtocolError(f"not a status line: {first[:80]!r}")
        status = int(rest[:3])
        if status >= 200:
            break
    hasher = hashlib.sha256()
    got = [0, bytearray()]

    def sink(part):
        hasher.update(part)
        got[0] += len(part)
        if len(got[1]) < keep_body:
            got[1] += part[: keep_body - len(got[1])]

    framed = True
    if method != "HEAD" and status not in (204, 304):
        framed = read_body(stream, headers, sink)
    connection = tokens(headers, "connection") | tokens(headers, "proxy-connection")
    persistent = version == "HTTP/1.1" or "keep-alive" in connection
    keep = framed and "close" not in connection and persistent
    return Response(version, status, headers, got[0], hasher.hexdigest(), bytes(got[1]), keep)


def connect(port, deadline, rcvbuf=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(max(0.001, deadline - time.monotonic()))
    try:
        sock.connect(("127.0.0.1", port))
    except socket.timeout as e:
        sock.close()
        raise Expired("connect timed out") from e
    except OSError:
        sock.close()
        raise
    return sock


def hard_close(sock):
    """Closes with a reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def wait_for_close(sock, deadline):
    """Discards input until the peer closes or the deadline passes; True when it closed."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([sock], [], [], left)
        if readable:
            try:
                if not sock.recv(RECV_SIZE):
                    return True
            except OSError:
                return True


# ---------------------------------------------------------------- servers


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, handler, settings):
        super().__init__(("127.0.0.1", 0), handler)
        self.settings = settings
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, name="server", daemon=True).start()


class OriginHandler(socketserver.BaseRequestHandler):
    """Reads requests on a keep-alive connection and lets the server's `respond` answer them."""

    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream = Stream(sock, time.monotonic() + ORIGIN_IDLE)
        try:
            while True:
                stream.deadline = time.monotonic() + ORIGIN_IDLE
                first, headers = read_head(stream)
                stream.deadline = time.monotonic() + WELL_FORMED_LIMIT * 2
                method, target, version = (first.split(" ") + ["", ""])[:3]
                path = urllib.parse.urlsplit(target).path
                hasher = hashlib.sha256()
                size = [0]

                def sink(part):
                    hasher.update(part)
                    size[0] += len(part)

                if "chunked" in tokens(headers, "transfer-encoding") or "content-length" in headers:
                    read_body(stream, headers, sink)
                connection = tokens(headers, "connection")
                persistent = version == "HTTP/1.1" or "keep-alive" in connection
                keep = "close" not in connection and persistent
                upload = f"{size[0]} {hasher.hexdigest()}"
                if not self.respond(stream, method, path, upload, keep):
                    return
        except (Closed, Expired, ProtocolError, OSError):
            return

    def respond(self, stream, method, path, upload, keep):
        raise NotImplementedError


def send_head(stream, lines):
    stream.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))


class GoodOrigin(OriginHandler):
    """/data/<framing>/<size>/<n>: a body derived from the path; /upload/...: what was received."""

    def respond(self, stream, method, path, upload, keep):
        parts = path.split("/")
        if method == "GET" and len(parts) == 5 and parts[1] == "data" and parts[2] in FRAMINGS:
            size = int(parts[3])
            return self.send_data(stream, parts[2], body_pieces(path, size), size, keep)
        if method == "POST" and path.startswith("/upload/"):
            return self.send_data(stream, "len", [upload.encode()], len(upload), keep)
        send_head(stream, ["HTTP/1.1 404 Not Found", "Content-Length: 0", "Connection: close"])
        return False

    @staticmethod
    def send_data(stream, framing, pieces, size, keep):
        keep = keep and framing != "close"
        head = ["HTTP/1.1 200 OK", "Content-Type: application/octet-stream"]
        if framing == "len":
            head.append(f"Content-Length: {size}")
        elif framing == "chunked":
            head.append("Transfer-Encoding: chunked")
        if not keep:
            head.append("Connection: close")
        send_head(stream, head)
        rng = random.Random()
        for piece in pieces:
            if framing != "chunked":
                stream.send(piece)
                continue
            at = 0
            while at < len(piece):
                n = min(len(piece) - at, rng.choice([1, 100, 4096, 8192, 30000, 65536]))
                stream.send(b"%x\r\n" % n + piece[at : at + n] + b"\r\n")
                at += n
        if framing == "chunked":
            stream.send(b"0\r\n\r\n")
        return keep


class FaultyOrigin(OriginHandler):
    """/fault/<kind>/<size>: the kinds of FAULTS_AT_ORIGIN; every answer ends the connection."""

    def respond(self, stream, method, path, upload, keep):
        parts = path.split("/")
        kind = parts[2] if len(parts) > 3 else ""
        size = int(parts[3]) if len(parts) > 3 and parts[3].isdigit() else 65536
        stall_limit = time.monotonic() + self.server.settings.timeout * 4 + 10
        body = body_for(path, size)
        head = ["HTTP/1.1 200 OK", "Content-Type: application/octet-stream"]
        head.append(f"Content-Length: {size}")
        if kind in ("reset", "short", "stall-body"):
            send_head(stream, head)
            stream.send(body[: size // 4 if kind == "stall-body" else size // 2])
        if kind == "reset":
            hard_close(stream.sock)
        elif kind in ("stall-head", "stall-body"):
            # Past the proxy's read time-out, until the proxy gives up on this connection.
            wait_for_close(stream.sock, stall_limit)
        elif kind == "garbage":
            stream.send(b"SOMETHING ELSE ENTIRELY\r\nNo: status line\r\n\r\n" + body[:1024])
        elif kind == "junk":
            stream.send(body.replace(b"\n", b" ")[:262144])
        return False


class EchoHandler(socketserver.BaseRequestHandler):
    """The far end of CONNECT tunnels: a banner first, then every byte back until the end."""

    def handle(self):
        sock = self.request
        sock.settimeout(ORIGIN_IDLE)
        try:
            sock.sendall(BANNER)
            while True:
                data = sock.recv(RECV_SIZE)
                if not data:
                    break
                sock.sendall(data)
        except OSError:
            pass


# ---------------------------------------------------------------- the proxy process


class Daemon:
    """The figures of the proxy process that the soak watches, read from /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.proc = f"/proc/{pid}"

    def status(self):
        fields = {}
        try:
            with open(f"{self.proc}/status") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    fields[name] = value.split()
        except OSError:
            return {}
        return fields

    def alive(self):
        state = self.status().get("State", ["X"])
        return state[0] not in ("Z", "X")

    def fds(self):
        try:
            return len(os.listdir(f"{self.proc}/fd"))
        except OSError:
            return -1

    def workers(self):
        n = 0
        try:
            tasks = os.listdir(f"{self.proc}/task")
        except OSError:
            return -1
        for task in tasks:
            try:
                with open(f"{self.proc}/task/{task}/comm") as f:
                    n += f.read().strip() == "worker"
            except OSError:
                pass
        return n

    def connections(self):
        """TCP connections the process holds, its listeners aside."""
        inodes = set()
        try:
            fds = os.listdir(f"{self.proc}/fd")
        except OSError:
            return -1
        for fd in fds:
            try:
                target = os.readlink(f"{self.proc}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        n = 0
        for table in ("tcp", "tcp6"):
            try:
                with open(f"{self.proc}/net/{table}") as f:
                    next(f)
                    for line in f:
                        cols = line.split()
                        if len(cols) > 9 and cols[3] != "0A" and cols[9] in inodes:
                            n += 1
            except OSError:
                pass
        return n

    def sample(self):
        status = self.status()
        return {
            "alive": self.alive(),
            "fds": self.fds(),
            "rss": int(status.get("VmRSS", ["-1"])[0]),
            "threads": int(status.get("Threads", ["-1"])[0]),
            "workers": self.workers(),
            "conns": self.connections(),
        }


# ---------------------------------------------------------------- the clients


class Tally:
    """What the clients saw: well-formed answers by verdict, fault outcomes by kind."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ok = self.wrong = self.failed = self.faults = 0
        self.hung = []
        self.problems = []
        self.outcomes = collections.Counter()

    def well_formed(self, verdict, what, detail=""):
        with self.lock:
            setattr(self, verdict, getattr(self, verdict) + 1)
            if verdict != "ok" and len(self.problems) < 20:
                self.problems.append(f"{verdict}: {what}: {detail}")

    def fault(self, kind, outcome, hung=False):
        with self.lock:
            self.faults += 1
            self.outcomes[f"{kind}: {outcome}"] += 1
            if hung and len(self.hung) < 20:
                self.hung.append(f"{kind}: {outcome}")

    def counts(self):
        with self.lock:
            return self.ok, self.wrong, self.failed, self.faults, len(self.hung)


class WrongAnswer(Exception):
    pass


class Clients:
    """The load: well-formed exchanges, checked by content, and faulty ones, only counted."""

    def __init__(self, args, good, faulty, echo, tally):
        self.proxy = args.proxy_port
        self.timeout = args.timeout
        self.good = good
        self.faulty = faulty
        self.echo = echo
        self.tally = tally
        # A fault exchange whose client waits this long for the proxy to answer or close has hung:
        # the proxy's read time-out should have ended it long before the stalled origin gives up.
        self.fault_limit = args.timeout * 2 + 10

    def good_url(self, path):
        return f"http://127.0.0.1:{self.good}{path}"

    # -------------------------------------------------------- well-formed

    def request(self, rng, stream, close):
        """Sends one random well-formed request; returns (description, check) for its answer."""
        host = f"Host: 127.0.0.1:{self.good}\r\n"
        version = "HTTP/1.0" if close and rng.random() < 0.3 else "HTTP/1.1"
        connection = "Connection: close\r\n" if close and version == "HTTP/1.1" else ""
        if rng.random() < 0.3:
            size = pick_size(rng)
            seed = f"upload-{rng.randrange(8)}"
            payload = body_for(seed, size)
            chunked = version == "HTTP/1.1" and rng.random() < 0.5
            path = f"/upload/{size}"
            head = f"POST {self.good_url(path)} {version}\r\n{host}{connection}"
            head += "Content-Type: application/octet-stream\r\n"
            if chunked:
                stream.send((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
                view = memoryview(payload)
                at = 0
                while at < size:
                    n = min(size - at, rng.choice([7, 1000, 8192, 50000, 200000]))
                    stream.send(b"%x\r\n" % n + view[at : at + n] + b"\r\n")
                    at += n
                stream.send(b"0\r\n\r\n")
            else:
                stream.send((head + f"Content-Length: {size}\r\n\r\n").encode() + payload)
            receipt = f"{size} {digest_for(seed, size)}".encode()
            what = f"POST {path} ({'chunked' if chunked else 'Content-Length'}, {version})"
            return what, lambda r: check(r, len(receipt), hashlib.sha256(receipt).hexdigest())
        framing = rng.choice(FRAMINGS)
        size = pick_size(rng)
        path = f"/data/{framing}/{size}/{rng.randrange(8)}"
        stream.send(f"GET {self.good_url(path)} {version}\r\n{host}{connection}\r\n".encode())
        return f"GET {path} ({version})", lambda r: check(r, size, digest_for(path, size))

    def exchange(self, rng, stream, close):
        """One request and its checked answer; the verdict goes to the tally. Returns whether the
        connection may carry another request."""
        mark = stream.received
        what = "request"
        try:
            what, checker = self.request(rng, stream, close)
            response = read_response(stream, keep_body=120)
            checker(response)
            if close:
                closed = []
                stream.deadline = time.monotonic() + 10
                stream.take_to_eof(closed.append)
                if closed:
                    raise WrongAnswer(f"{sum(map(len, closed))} bytes after the answer")
            self.tally.well_formed("ok", what)
            return response.keep_alive
        except WrongAnswer as e:
            self.tally.well_formed("wrong", what, str(e))
        except (Expired, Closed, ProtocolError, OSError) as e:
            # An answer cut short is a wrong answer; none at all is a failed request.
            answered = stream.received > mark
            when = "after" if answered else "before"
            detail = f"{type(e).__name__}: {e} ({when} the answer began)"
            self.tally.well_formed("wrong" if answered else "failed", what, detail)
        return False

    def keep_alive_client(self, rng):
        """A sequence of requests, on one connection while the proxy keeps it open."""
        remaining = rng.randint(2, 8)
        while remaining > 0:
            try:
                sock = connect(self.proxy, time.monotonic() + WELL_FORMED_LIMIT)
            except (Expired, OSError) as e:
                self.tally.well_formed("failed", "connect", f"{type(e).__name__}: {e}")
                return
            with sock:
                stream = Stream(sock, 0)
                while remaining > 0:
                    remaining -= 1
                    stream.deadline = time.monotonic() + WELL_FORMED_LIMIT
                    if not self.exchange(rng, stream, close=False):
                        break

    def one_shot_client(self, rng):
        try:
            sock = connect(self.proxy, time.monotonic() + WELL_FORMED_LIMIT)
        except (Expired, OSError) as e:
            self.tally.well_formed("failed", "connect", f"{type(e).__name__}: {e}")
            return
        with sock:
            self.exchange(rng, Stream(sock, time.monotonic() + WELL_FORMED_LIMIT), close=True)

    def tunnel_client(self, rng):
        what = f"CONNECT 127.0.0.1:{self.echo}"
        deadline = time.monotonic() + WELL_FORMED_LIMIT
        try:
            sock = connect(self.proxy, deadline)
        except (Expired, OSError) as e:
            self.tally.well_formed("failed", what, f"{type(e).__name__}: {e}")
            return
        stream = Stream(sock, deadline)
        with sock:
            try:
                target = f"127.0.0.1:{self.echo}"
                stream.send(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
                first, _ = read_head(stream)
                if first.split(" ")[1:2] != ["200"]:
                    raise WrongAnswer(f"status line {first[:80]!r}")
                banner = []
                stream.take(len(BANNER), banner.append)
                if b"".join(banner) != BANNER:
                    raise WrongAnswer(f"the echo server's banner came as {b''.join(banner)!r}")
                for _ in range(rng.randint(1, 5)):
                    payload = rng.randbytes(rng.choice([1, 100, 4096, 65536, 262144]))
                    echoed = duplex(stream, payload)
                    if echoed != payload:
                        raise WrongAnswer(
                            f"{len(payload)} bytes sent, {len(echoed)} came back, not the same")
                sock.shutdown(socket.SHUT_WR)
                extra = []
                stream.take_to_eof(extra.append)
                if extra:
                    n = sum(map(len, extra))
                    raise WrongAnswer(f"{n} unexpected bytes before the tunnel closed")
                self.tally.well_formed("ok", what)
            except WrongAnswer as e:
                self.tally.well_formed("wrong", what, str(e))
            except (Expired, Closed, ProtocolError, OSError) as e:
                verdict = "wrong" if stream.received else "failed"
                self.tally.well_formed(verdict, what, f"{type(e).__name__}: {e}")

    # -------------------------------------------------------- faults

    def fault_at_origin(self, rng):
        kind = rng.choice(FAULTS_AT_ORIGIN)
        size = rng.choice([16384, 262144, 2 * 1024 * 1024])
        url = f"http://127.0.0.1:{self.faulty}/fault/{kind}/{size}/{rng.randrange(1000)}"
        request = f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{self.faulty}\r\n\r\n"
        self.fault_exchange(kind, request.encode())

    def fault_exchange(self, kind, request, pace=None):
        """Sends `request` (a byte at a time when pace gives the gaps) and counts how it ended."""
        deadline = time.monotonic() + self.fault_limit
        try:
            sock = connect(self.proxy, deadline)
        except (Expired, OSError) as e:
            self.tally.fault(kind, f"connect: {type(e).__name__}")
            return
        stream = Stream(sock, deadline)
        with sock:
            try:
                if pace:
                    for i in range(len(request)):
                        stream.send(request[i : i + 1])
                        time.sleep(pace())
                else:
                    stream.send(request)
                response = read_response(stream)
                self.tally.fault(kind, f"status {response.status}")
            except Expired:
                outcome = f"no answer nor close within {self.fault_limit} s"
                self.tally.fault(kind, outcome, hung=True)
            except (Closed, ProtocolError, OSError) as e:
                began = "after" if stream.received else "before"
                self.tally.fault(kind, f"{type(e).__name__} {began} the answer began")

    def fault_at_client(self, rng):
        kind = rng.choice(FAULTS_AT_CLIENT)
        # An answer left unread has to outgrow the kernel's socket buffers on the way (a few MiB
        # each on loopback) before the proxy itself has to wait for the client.
        size = STALLED_READ_SIZE if kind == "stop-reading" else 3 * 1024 * 1024
        path = f"/data/len/{size}/{rng.randrange(8)}"
        get = f"GET {self.good_url(path)} HTTP/1.1\r\nHost: 127.0.0.1:{self.good}\r\n\r\n".encode()
        if kind == "slow-head":
            self.fault_exchange(kind, get, pace=lambda: rng.uniform(0.005, 0.05))
            return
        deadline = time.monotonic() + self.fault_limit
        try:
            sock = connect(self.proxy, deadline, rcvbuf=16384 if kind == "stop-reading" else 0)
        except (Expired, OSError) as e:
            self.tally.fault(kind, f"connect: {type(e).__name__}")
            return
        stream = Stream(sock, deadline)
        abrupt = rng.random() < 0.5
        hung = False
        try:
            if kind == "vanish-request":
                post = f"POST {self.good_url('/upload/x')} HTTP/1.1\r\n"
                post += f"Host: 127.0.0.1:{self.good}\r\nContent-Length: 1048576\r\n\r\n"
                whole = post.encode() + body_for("vanish", rng.randrange(0, 300000))
                stream.send(whole[: rng.randrange(1, len(whole))])
                outcome = "left mid-request"
            elif kind == "vanish-response":
                stream.send(get)
                want = rng.randrange(0, 1024 * 1024)
                while stream.received < want:
                    stream.fill()
                outcome = "left mid-response"
            else:  # stop-reading: a large answer left unread past the proxy's time-out
                stream.send(get)
                stream.fill()
                time.sleep(self.timeout * 2 + 2)  # the fault itself: a client that reads nothing
                stream.deadline = time.monotonic() + self.fault_limit
                response = read_response(stream)
                outcome = f"status {response.status}, whole body read after the pause"
        except Expired:
            outcome, hung = f"no answer nor close within {self.fault_limit} s", True
        except (Closed, ProtocolError, OSError) as e:
            outcome = f"{type(e).__name__}"
        finally:
            if abrupt:
                hard_close(sock)
            else:
                sock.close()
        self.tally.fault(kind, outcome + (", then reset" if abrupt else ""), hung)

    # -------------------------------------------------------- the loops

    def well_formed_loop(self, stop, seed):
        rng = random.Random(seed)
        while not stop.is_set():
            choice = rng.random()
            if choice < 0.5:
                self.keep_alive_client(rng)
            elif choice < 0.75:
                self.one_shot_client(rng)
            else:
                self.tunnel_client(rng)

    def fault_loop(self, stop, seed):
        rng = random.Random(seed)
        while not stop.is_set():
            if rng.random() < 0.5:
                self.fault_at_origin(rng)
            else:
                self.fault_at_client(rng)

    def warm_up(self):
        """Every well-formed kind once, one after the other; False when any went wrong."""
        rng = random.Random(1)
        self.keep_alive_client(rng)
        self.one_shot_client(rng)
        self.tunnel_client(rng)
        _, wrong, failed, _, _ = self.tally.counts()
        return wrong == 0 and failed == 0


def check(response, length, digest):
    if response.status != 200:
        raise WrongAnswer(f"status {response.status}, body {response.body_head[:100]!r}")
    if response.length != length:
        raise WrongAnswer(f"{response.length} bytes, expected {length}")
    if response.digest != digest:
        # Generated bodies are noise to read; only the short upload receipts are worth showing.
        shown = f": {response.body_head!r}" if length <= len(response.body_head) else ""
        raise WrongAnswer(f"the expected length but other content{shown}")


def duplex(stream, payload):
    """Sends payload through a tunnel while reading its echo; returns what came back."""
    sock = stream.sock
    got = bytearray(stream.buf)
    stream.buf.clear()
    sent = 0
    view = memoryview(payload)
    while len(got) < len(payload):
        left = stream._left()
        want_write = [sock] if sent < len(payload) else []
        readable, writable, _ = select.select([sock], want_write, [], left)
        if writable:
            sock.settimeout(left)
            sent += sock.send(view[sent : sent + RECV_SIZE])
        if readable:
            sock.settimeout(left)
            data = sock.recv(RECV_SIZE)
            if not data:
                raise Closed(f"tunnel closed after {len(got)} of {len(payload)} echoed bytes")
            stream.received += len(data)
            got += data
    return bytes(got)


# ---------------------------------------------------------------- the run


def wait_until(condition, limit, poll=0.5):
    """Polls condition until it holds or `limit` seconds pass; returns its last value."""
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(poll)


def print_row(label, s, tally):
    ok, wrong, failed, faults, hung = tally.counts()
    print(
        f"{label:>8} {s['fds']:>6} {s['rss']:>9} {s['threads']:>8} {s['workers']:>8} "
        f"{s['conns']:>6} {ok:>8} {wrong:>6} {failed:>7} {faults:>7} {hung:>5}",
        flush=True,
    )


def growth(samples, key, margin):
    """A reason when the last third's lowest figure exceeds the first third's highest by more
    than the margin (a function of that highest figure)."""
    third = len(samples) // 3
    early = max(s[key] for s in samples[:third])
    late = min(s[key] for s in samples[-third:])
    allowed = margin(early)
    print(f"  {key}: first third at most {early}, last third at least {late} "
          f"(allowed growth {allowed})")
    if late > early + allowed:
        return (f"{key} grew without bound: the last third never fell below {late}, "
                f"the first third never rose above {early}")
    return None


def run(args):
    daemon = Daemon(args.pid)
    settings = argparse.Namespace(timeout=args.timeout)
    good = Server(GoodOrigin, settings)
    faulty = Server(FaultyOrigin, settings)
    echo = Server(EchoHandler, settings)
    tally = Tally()
    clients = Clients(args, good.port, faulty.port, echo.port, tally)
    # Everything the daemon holds for a connection should be gone this long after its last use:
    # the pool cleaner runs every 10 s, the closing thread waits up to 10 s, workers wait for a
    # next connection before they end; the rest is room for a loaded host.
    longest = max(args.timeout, args.keeptimeout, args.pooltimeout + 10, 10) + args.thread_timeout
    drain_limit = longest + 30

    print(f"soak: proxy 127.0.0.1:{args.proxy_port} (pid {args.pid}), origins {good.port} and "
          f"{faulty.port} (faults), echo {echo.port}; read time-out {args.timeout} s, "
          f"keep-alive {args.keeptimeout} s, pool {args.pooltimeout} s", flush=True)
    if not clients.warm_up():
        print("soak: FAIL: the proxy does not serve the warm-up requests:", *tally.problems,
              sep="\n  ")
        return 1

    def idle():
        s = daemon.sample()
        return s if not s["alive"] or (s["conns"] == 0 and s["workers"] == 0) else None

    base = wait_until(idle, drain_limit)
    if base is None or not base["alive"]:
        what = "died" if base else "did not come to rest"
        print(f"soak: FAIL: the proxy {what} after the warm-up requests")
        return 1
    # No worker and no connection left: what the process keeps when nobody uses it.
    base = daemon.sample()
    print(f"idle: {base['fds']} descriptors, {base['rss']} kB resident, {base['threads']} threads")
    print(f"{'time':>8} {'fds':>6} {'rss_kB':>9} {'threads':>8} {'workers':>8} {'conns':>6} "
          f"{'ok':>8} {'wrong':>6} {'failed':>7} {'faults':>7} {'hung':>5}", flush=True)

    stop = threading.Event()
    loops = [threading.Thread(target=clients.well_formed_loop, args=(stop, i), daemon=True)
             for i in range(args.clients)]
    loops += [threading.Thread(target=clients.fault_loop, args=(stop, 1000 + i), daemon=True)
              for i in range(args.fault_clients)]
    for t in loops:
        t.start()
    started = time.monotonic()
    samples = []
    reasons = []
    while True:
        # The sampling period is the one fixed wait of the run; a death ends it at once.
        next_sample = started + SAMPLE_PERIOD * (len(samples) + 1)
        wait_until(lambda: not daemon.alive(), next_sample - time.monotonic())
        s = daemon.sample()
        if not s["alive"]:
            reasons.append(f"the proxy died {time.monotonic() - started:.0f} s into the load")
            break
        samples.append(s)
        print_row(f"{len(samples) * SAMPLE_PERIOD:.0f}s", s, tally)
        if time.monotonic() - started >= args.duration:
            break
    stop.set()
    load_end = time.monotonic()
    join_end = time.monotonic() + clients.fault_limit + WELL_FORMED_LIMIT
    for t in loops:
        t.join(max(0.0, join_end - time.monotonic()))
    if any(t.is_alive() for t in loops):
        reasons.append("some clients did not finish their last exchange")

    drained = None
    if daemon.alive():

        def rested():
            s = daemon.sample()
            at_rest = (s["conns"] == 0 and s["workers"] == 0 and s["threads"] <= base["threads"]
                       and s["fds"] <= base["fds"] + FD_SLACK)
            return s if not s["alive"] or at_rest else None

        drained = wait_until(rested, drain_limit)
        at_rest = drained is not None
        drained = drained or daemon.sample()
        print_row(f"+{time.monotonic() - load_end:.0f}s", drained, tally)
        if not drained["alive"]:
            reasons.append("the proxy died after the load")
        elif not at_rest:
            reasons.append(
                f"{drain_limit:.0f} s after the last client finished, the proxy still holds "
                f"{drained['conns']} connections, {drained['workers']} workers, "
                f"{drained['threads']} threads (idle {base['threads']}), "
                f"{drained['fds']} descriptors (idle {base['fds']}, "
                f"allowed {base['fds'] + FD_SLACK})"
            )
        else:
            print(f"soak: at rest {time.monotonic() - load_end:.0f} s after the load stopped "
                  f"(connections, workers, threads and descriptors back to the idle level)")

    ok, wrong, failed, faults, hung = tally.counts()
    total = ok + wrong + failed
    print(f"soak: well-formed requests {total}: {ok} ok, {wrong} wrong, {failed} failed; "
          f"fault exchanges {faults}, hung {hung}")
    for outcome, n in sorted(tally.outcomes.items()):
        print(f"  {n:>6}  {outcome}")
    for problem in tally.problems:
        print(f"  {problem}")
    for h in tally.hung:
        print(f"  hung: {h}")
    if wrong:
        reasons.append(f"{wrong} well-formed requests got a wrong answer")
    if total and failed > total * FAILED_SHARE:
        reasons.append(f"{failed} of {total} well-formed requests got no answer "
                       f"(more than {FAILED_SHARE:.0%})")
    if ok == 0:
        reasons.append("no well-formed request was answered")
    if hung:
        reasons.append(f"{hung} fault exchanges hung: the proxy neither answered nor closed "
                       f"within {clients.fault_limit} s")
    if len(samples) >= 6:
        print("samples under load:")
        for key, margin in (("fds", lambda early: max(32, early // 4)),
                            ("rss", lambda early: max(32768, early // 4)),
                            ("threads", lambda early: max(16, early // 2))):
            reason = growth(samples, key, margin)
            if reason:
                reasons.append(reason)
    else:
        print("soak: fewer than 6 samples under load: growth not judged")
    if drained:
        print(f"after the drain: {drained['fds']} descriptors, {drained['rss']} kB resident, "
              f"{drained['threads']} threads, {drained['workers']} workers, "
              f"{drained['conns']} connections")
    for server in (good, faulty, echo):
        server.shutdown()
        server.server_close()
    if reasons:
        print("soak: FAIL:", *reasons, sep="\n  ")
        return 1
    print("soak: PASS")
    return 0


def tune_config(args):
    tree = ET.parse(args.file)
    top = tree.getroot()
    general = top.find("general")
    general.find("pooltimeout").text = str(args.pooltimeout)
    rules = general.findall("properties")
    if not rules:
        sys.exit("the configuration has no general/properties rule")
    # One set of properties for every request, so that no profile picks slower time-outs.
    for extra in rules[:-1]:
        general.remove(extra)
    values = {
        "enabled": "true", "groups": "", "profiles": "", "ctimeout": args.timeout,
        "timeout": args.timeout, "keeptimeout": args.keeptimeout, "cportrange": "",
    }
    for name, value in values.items():
        rules[-1].find(name).text = str(value)
    allows = top.findall("access/allow")
    if not allows:
        sys.exit("the configuration has no access/allow rule")
    for allow in allows:
        allow.find("access").text = "proxy,connect"
    tree.write(args.file, encoding="UTF-8", xml_declaration=True)
    return 0


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("tune-config", "run"):
        p = sub.add_parser(name)
        if name == "tune-config":
            p.add_argument("file")
        else:
            p.add_argument("--proxy-port", type=int, required=True)
            p.add_argument("--pid", type=int, required=True)
            p.add_argument("--duration", type=float, required=True)
            p.add_argument("--thread-timeout", type=int, default=1)
            p.add_argument("--clients", type=int, default=3)
            p.add_argument("--fault-clients", type=int, default=6)
        p.add_argument("--timeout", type=int, required=True)
        p.add_argument("--keeptimeout", type=int, required=True)
        p.add_argument("--pooltimeout", type=int, required=True)
    args = parser.parse_args()
    return tune_config(args) if args.command == "tune-config" else run(args)


if __name__ == "__main__":
    sys.exit(main())
