#!/usr/bin/env python3
"""Local servers for the patcher's tests and demo: the patch web service and a content server.

One command binds both on 127.0.0.1 (ports chosen by the system unless given), writes the ports to
a ready file, appends every request to a record file and runs until SIGTERM/SIGINT or until its
standard input closes (so a test that dies takes its servers with it).

Service (--service DIR):
  /PatchWebServer/Services/List.aspx       answered from DIR/services.txt
  /PatchWebServer/Patches/List.aspx        answered from DIR/patches/<patch_value>.txt, else
                                           DIR/patches/default.txt
  /PatchWebServer/Drivers/List.aspx        answered from DIR/drivers.txt
  any other path                           a file under DIR (patch-info files and supplements are
                                           fetched from the service's own address)
Content (--content DIR): GET and HEAD of files under DIR, single byte ranges (a-b, a-, -n) with
206 and Content-Range, 416 when the range cannot be met. Nothing outside DIR is ever served.
--content-port may be given more than once: each port is one more content server over the same
folder, named "content", "content2", "content3", ... in the ready, record and request logs and in
fault keys. --rate B sends every content server's bodies at about B bytes per second in all (one
budget per server, shared by its connections).

Faults (--faults FILE, read again whenever it changes, so a test can script them while the
servers run; a request's fault is taken before its record line is written): a JSON object whose
keys are request paths (without the query) and whose values may hold
  "status": N        answer N instead (with "body" as its body, empty when absent)
  "location": URL    a Location header on that answer
  "delay": S         wait S seconds before answering
  "stall": N         send the headers and N body bytes, then send nothing more
  "cut": N           send the headers and N body bytes, then close the connection
  "rate": B          send the body at about B bytes per second
  "spoil": N|true     the first N answers with a body (since the table was loaded), or every one,
                     carry it with its first byte inverted: bad data for a piece's hash
A key may be prefixed "service:", "content:", "content2:", ... to apply to one server only.

Tracker: GET /announce on the content server is a small BitTorrent tracker: it keeps the peers
that announced each info hash (the address they came from and the port they gave) and answers
with the others, compact, interval 1 s; event=stopped removes the peer.

Ready file: "service <port>\\ncontent <port>\\n", written whole (renamed into place).
Record file: one line per request: "<server> <request line>", followed by " Range: <value>" when
the request had a Range header.
Request log (--request-log FILE): "start <unix time> <server> <path> <range or ->" when a request
arrives and "end <unix time> <server> <path> <status> <body bytes sent>" when its answer is done.
A request's end follows its own start; the client may have the whole answer, and have sent its next
request, before that end line is written.
Statistics (--stats FILE): a JSON object {server: {path: body bytes sent}}, rewritten whole (renamed
into place) at most five times a second while bytes flow. When the file's folder is removed (a test
that cleaned up before its servers ended), the writing stops without a word.
"""

import argparse
import http.server
import json
import mimetypes
import os
import re
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

SERVICE_ROUTES = {
    "/PatchWebServer/Services/List.aspx": "services",
    "/PatchWebServer/Patches/List.aspx": "patches",
    "/PatchWebServer/Drivers/List.aspx": "drivers",
}

STOP = threading.Event()


class Record:
    """Appends request lines to one file; shared by both servers."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def add(self, line):
        if self.file is None:
            return
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


class RequestLog:
    """Timed start and end lines of every request; shared by all servers."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def add(self, event, *fields):
        if self.file is None:
            return
        line = "%s %.3f %s\n" % (event, time.time(), " ".join(str(f) for f in fields))
        with self.lock:
            self.file.write(line)
            self.file.flush()


class Stats:
    """Body bytes sent per server and path, written to a file by a thread of its own."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.table = {}
        self.dirty = threading.Event()
        if path:
            self.write()
            threading.Thread(target=self.writer, daemon=True).start()

    def add(self, server, path, count):
        if not self.path or count <= 0:
            return
        with self.lock:
            per = self.table.setdefault(server, {})
            per[path] = per.get(path, 0) + count
        self.dirty.set()

    def write(self):
        with self.lock:
            text = json.dumps(self.table, sort_keys=True)
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, self.path)

    def writer(self):
        while True:
            self.dirty.wait()
            self.dirty.clear()
            try:
                self.write()
            except OSError:
                # Only a folder that is gone ends the writing quietly: every other failure (a full
                # disk, a name taken by a folder) is a fault the test's reader must see.
                if os.path.isdir(os.path.dirname(os.path.abspath(self.path))):
                    raise
                return
            time.sleep(0.2)


class RateBudget:
    """One sending budget per server: each block waits for its share of the set rate."""

    def __init__(self, rate):
        self.rate = float(rate or 0)
        self.lock = threading.Lock()
        self.next_free = time.monotonic()

    def take(self, count):
        if self.rate <= 0:
            return
        with self.lock:
            now = time.monotonic()
            start = max(now, self.next_free)
            self.next_free = start + count / self.rate
            until = self.next_free
        delay = until - time.monotonic()
        if delay > 0:
            wait_or_stop(delay)


class Faults:
    """The fault table, loaded again when the file's modification time or size changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.table = {}

    def lookup(self, server, path):
        if not self.path:
            return None
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size)
        except OSError:
            stamp = None
        with self.lock:
            if stamp != self.stamp:
                self.stamp = stamp
                self.table = {}
                if stamp is not None:
                    try:
                        with open(self.path, encoding="utf-8") as f:
                            self.table = json.load(f)
                    except (OSError, ValueError):
                        self.table = {}
            return self.table.get(server + ":" + path) or self.table.get(path)

    def take_spoil(self, fault):
        """True while the entry's "spoil" count is not used up (each True uses one); always for true."""
        if fault.get("spoil") is True:
            return True
        with self.lock:
            used = fault.get("_spoiled", 0)
            if used >= int(fault.get("spoil", 0)):
                return False
            fault["_spoiled"] = used + 1
            return True


def wait_or_stop(seconds):
    """Sleeps up to the given time; True when the servers are stopping."""
    return STOP.wait(seconds)


def parse_range(header, size):
    """(start, end) inclusive for one satisfiable byte range, "unsatisfiable", or None to ignore."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if m is None:
        return None  # not a single byte range: serve the whole file
    first, last = m.group(1), m.group(2)
    if first == "" and last == "":
        return None
    if first == "":
        n = int(last)
        if n == 0 or size == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1)
    start = int(first)
    if last != "" and int(last) < start:
        return None  # syntactically invalid: ignored, as a server must
    if start >= size:
        return "unsatisfiable"
    end = size - 1 if last == "" else min(int(last), size - 1)
    return (start, end)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cv-test-servers"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class names it so
        pass

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    # --- answering ---------------------------------------------------------------------------

    def answer(self, with_body):
        srv = self.server
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        # The fault is taken before the request is recorded: a test that sees the record line may
        # change the table without changing the answer to that request.
        fault = srv.faults.lookup(srv.kind, path) or {}
        line = "%s %s" % (srv.kind, self.requestline)
        rng = self.headers.get("Range")
        if rng is not None:
            line += " Range: " + rng
        srv.record.add(line)

        srv.requests.add("start", srv.kind, path, (rng or "-").replace(" ", ""))
        self.sent_status, self.sent_bytes = 0, 0
        try:
            self.answer_path(url, path, with_body, fault)
        except ConnectionError:
            # The client went away before the answer was out (a torrent dropping its web-seed
            # connection, a patcher that finished): nothing to answer, nothing to report.
            self.close_connection = True
        finally:
            srv.requests.add("end", srv.kind, path, self.sent_status, self.sent_bytes)

    def send_response(self, code, message=None):
        self.sent_status = code
        super().send_response(code, message)

    def answer_path(self, url, path, with_body, fault):
        srv = self.server
        if fault.get("delay"):
            if wait_or_stop(float(fault["delay"])):
                self.close_connection = True
                return
        if "status" in fault:
            body = fault.get("body", "").encode("utf-8")
            self.send_response(int(fault["status"]))
            if "location" in fault:
                self.send_header("Location", fault["location"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if with_body and body:
                self.wfile.write(body)
            return

        if srv.kind == "content" and path == "/announce":
            self.announce(url.query, with_body)
            return

        target = None
        if srv.kind == "service" and path in SERVICE_ROUTES:
            target = self.service_fixture(SERVICE_ROUTES[path], url.query)
        else:
            target = self.file_under_root(path)
        if target is None:
            self.send_plain(404, b"not found\n", with_body)
            return
        self.send_file(target, with_body, fault)

    def announce(self, query, with_body):
        fields = {}
        for part in query.split("&"):
            if "=" in part:
                k, v = part.split("=", 1)
                fields[k] = urllib.parse.unquote_to_bytes(v)
        info_hash = fields.get("info_hash", b"")
        try:
            port = int(fields.get("port", b"0"))
        except ValueError:
            port = 0
        ip = self.client_address[0]
        swarms = self.server.swarms
        with self.server.swarms_lock:
            peers = swarms.setdefault(info_hash, {})
            me = (ip, port)
            if fields.get("event") == b"stopped":
                peers.pop(me, None)
            elif 0 < port < 65536:
                peers[me] = time.time()
            others = [p for p in peers if p != me]
        compact = b"".join(socket.inet_aton(a) + p.to_bytes(2, "big") for a, p in others)
        body = b"d8:intervali1e5:peers%d:%se" % (len(compact), compact)
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if with_body:
                self.wfile.write(body)
        except OSError:
            # A client that leaves does not wait for the answer to its last announce.
            self.close_connection = True

    def service_fixture(self, route, query):
        root = self.server.root
        if route != "patches":
            name = os.path.join(root, route + ".txt")
            return name if os.path.isfile(name) else None
        values = urllib.parse.parse_qs(query).get("patch_value", [])
        if values and re.fullmatch(r"-?\d+", values[0]):
            name = os.path.join(root, "patches", values[0] + ".txt")
            if os.path.isfile(name):
                return name
        name = os.path.join(root, "patches", "default.txt")
        return name if os.path.isfile(name) else None

    def file_under_root(self, path):
        rel = urllib.parse.unquote(path)
        if "\0" in rel:
            return None
        root = self.server.root
        full = os.path.realpath(os.path.join(root, rel.lstrip("/")))
        if full != root and not full.startswith(root + os.sep):
            return None  # outside the folder, also through a link
        return full if os.path.isfile(full) else None

    def send_plain(self, status, body, with_body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def send_file(self, name, with_body, fault):
        try:
            f = open(name, "rb")
        except OSError:
            self.send_plain(404, b"not found\n", with_body)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            start, count, status = 0, size, 200
            rng = self.headers.get("Range")
            if rng is not None:
                r = parse_range(rng, size)
                if r == "unsatisfiable":
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if r is not None:
                    start, count, status = r[0], r[1] - r[0] + 1, 206
            self.send_response(status)
            # Pages and their parts by their kind, so that a browser shows them; the rest as bytes.
            kind = mimetypes.guess_type(name)[0] if name.endswith((".html", ".js", ".css", ".png")) else None
            self.send_header("Content-Type", kind or "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, start + count - 1, size))
            self.send_header("Content-Length", str(count))
            self.end_headers()
            if not with_body:
                return
            limit = count
            if "cut" in fault:
                limit = min(count, int(fault["cut"]))
            elif "stall" in fault:
                limit = min(count, int(fault["stall"]))
            self.wfile.flush()
            spoil = limit > 0 and "spoil" in fault and self.server.faults.take_spoil(fault)
            budget = self.server.budget
            if limit > 0 and fault.get("rate"):
                self.send_slowly(f, start, limit, float(fault["rate"]), spoil)
            elif limit > 0 and (budget.rate > 0 or spoil):
                self.send_blocks(f, start, limit, budget, spoil)
            elif limit > 0:
                try:
                    sent = self.connection.sendfile(f, start, limit)
                except OSError:
                    # The client went away in the middle (a torrent dropping its web-seed connection).
                    self.close_connection = True
                    return
                self.count_sent(sent or 0)
            if "cut" in fault and limit < count:
                self.close_connection = True
            elif "stall" in fault and limit < count:
                self.hold_until_peer_leaves()

    def count_sent(self, count):
        self.sent_bytes += count
        self.server.stats.add(self.server.kind, urllib.parse.urlsplit(self.path).path, count)

    def write_block(self, data, offset, spoil):
        """Writes one block of the body that starts at body offset; False when the peer has gone."""
        if spoil and offset == 0 and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return False
        self.count_sent(len(data))
        return True

    def send_blocks(self, f, start, count, budget, spoil):
        """Sends count bytes from start in blocks, within the server's rate budget."""
        f.seek(start)
        block = 65536 if budget.rate <= 0 else max(1024, min(65536, int(budget.rate / 20)))
        sent = 0
        while sent < count and not STOP.is_set():
            n = min(block, count - sent)
            budget.take(n)
            data = f.read(n)
            if not data or not self.write_block(data, sent, spoil):
                return
            sent += len(data)

    def send_slowly(self, f, start, count, rate, spoil=False):
        """Sends count bytes from start in small blocks, about rate bytes per second."""
        block = max(1, min(16384, int(rate / 10)))
        f.seek(start)
        began = time.monotonic()
        sent = 0
        while sent < count and not STOP.is_set():
            data = f.read(min(block, count - sent))
            if not data:
                break
            if not self.write_block(data, sent, spoil):
                return
            sent += len(data)
            ahead = sent / rate - (time.monotonic() - began)
            if ahead > 0:
                time.sleep(ahead)

    def hold_until_peer_leaves(self):
        """Sends nothing more until the client closes its end or the servers stop."""
        self.close_connection = True
        conn = self.connection
        while not STOP.is_set():
            readable, _, _ = select.select([conn], [], [], 0.1)
            if readable:
                try:
                    if not conn.recv(4096):
                        return
                except OSError:
                    return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, kind, root, record, faults, requests=None, stats=None, rate=0):
        super().__init__(address, Handler)
        self.kind = kind
        self.root = os.path.realpath(root)
        self.record = record
        self.faults = faults
        self.requests = requests or RequestLog(None)
        self.stats = stats or Stats(None)
        self.budget = RateBudget(rate)
        self.swarms = {}
        self.swarms_lock = threading.Lock()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--service", required=True, help="folder of the service's fixture files")
    p.add_argument("--no-service", action="store_true",
                   help="start no service server (the service is down); its port stays closed")
    p.add_argument("--content", required=True, help="folder the content server serves")
    p.add_argument("--ready", required=True, help="file that receives the two ports")
    p.add_argument("--record", help="file that receives one line per request")
    p.add_argument("--faults", help="JSON fault table, read again when it changes")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--service-port", type=int, default=0)
    p.add_argument("--content-port", type=int, action="append",
                   help="port of a content server (again for each further server; 0: chosen)")
    p.add_argument("--rate", type=float, default=0,
                   help="bytes per second each content server sends in all (0: no limit)")
    p.add_argument("--request-log", help="file that receives timed start and end lines")
    p.add_argument("--stats", help="file that receives the body bytes sent per server and path")
    p.add_argument("--ignore-stdin", action="store_true",
                   help="do not end when standard input closes (run in the background)")
    args = p.parse_args(argv)

    record = Record(args.record)
    faults = Faults(args.faults)
    requests = RequestLog(args.request_log)
    stats = Stats(args.stats)
    servers = []
    if not args.no_service:
        servers.append(Server((args.host, args.service_port), "service", args.service, record, faults, requests, stats))
    contents = []
    for i, port in enumerate(args.content_port or [0]):
        kind = "content" if i == 0 else "content%d" % (i + 1)
        contents.append(Server((args.host, port), kind, args.content, record, faults, requests, stats, args.rate))
    servers += contents
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    if not args.ignore_stdin:
        def watch_stdin():
            try:
                while os.read(0, 65536):
                    pass
            except OSError:
                pass
            STOP.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    tmp = args.ready + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for s in servers:
            f.write("%s %d\n" % (s.kind, s.server_address[1]))
    os.replace(tmp, args.ready)

    while not STOP.wait(0.2):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
