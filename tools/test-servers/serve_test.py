#!/usr/bin/env python3
"""Tests of serve.py: the servers run as a child process, exactly as the patcher's tests start them."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVE = os.path.join(HERE, "serve.py")


class Servers:
    def __init__(self, root):
        self.root = root
        self.service = os.path.join(root, "service")
        self.content = os.path.join(root, "content")
        os.makedirs(os.path.join(self.service, "patches"))
        os.makedirs(self.content)
        self.ready = os.path.join(root, "ready")
        self.record = os.path.join(root, "record")
        self.faults = os.path.join(root, "faults.json")
        self.proc = subprocess.Popen(
            [sys.executable, SERVE, "--service", self.service, "--content", self.content,
             "--ready", self.ready, "--record", self.record, "--faults", self.faults],
            stdin=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("servers did not start")
            time.sleep(0.02)
        ports = dict(line.split() for line in open(self.ready).read().splitlines())
        self.service_port = int(ports["service"])
        self.content_port = int(ports["content"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)

    def set_faults(self, table):
        tmp = self.faults + ".tmp"
        with open(tmp, "w") as f:
            json.dump(table, f)
        os.replace(tmp, self.faults)

    def records(self):
        with open(self.record) as f:
            return f.read().splitlines()

    def conn(self, which="content", timeout=10):
        port = self.content_port if which == "content" else self.service_port
        return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)


def get(conn, path, headers=None, method="GET"):
    conn.request(method, path, headers=headers or {})
    r = conn.getresponse()
    return r, r.read()


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.s = Servers(cls.tmp.name)
        cls.data = bytes(range(256)) * 40  # 10240 bytes
        with open(os.path.join(cls.s.content, "blob"), "wb") as f:
            f.write(cls.data)
        open(os.path.join(cls.s.content, "empty"), "wb").close()
        with open(os.path.join(cls.tmp.name, "secret"), "w") as f:
            f.write("outside")
        os.symlink(os.path.join(cls.tmp.name, "secret"), os.path.join(cls.s.content, "link"))
        with open(os.path.join(cls.s.service, "services.txt"), "w") as f:
            f.write("state;true|")
        with open(os.path.join(cls.s.service, "drivers.txt"), "w") as f:
            f.write("nic;1.2|")
        with open(os.path.join(cls.s.service, "patches", "7.txt"), "w") as f:
            f.write("seven;/p/7|")
        with open(os.path.join(cls.s.service, "patches", "default.txt"), "w") as f:
            f.write("")
        with open(os.path.join(cls.s.service, "info"), "w") as f:
            f.write("patch info")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.s.set_faults({})

    def conn(self, which="content", timeout=10):
        c = self.s.conn(which, timeout)
        self.addCleanup(c.close)
        return c

    def test_ranges_at_the_edges(self):
        size = len(self.data)
        cases = [  # header, status, first byte, last byte (inclusive)
            ("bytes=0-0", 206, 0, 0),
            ("bytes=0-%d" % (size - 1), 206, 0, size - 1),
            ("bytes=%d-%d" % (size - 1, size - 1), 206, size - 1, size - 1),
            ("bytes=%d-" % (size - 1), 206, size - 1, size - 1),
            ("bytes=100-", 206, 100, size - 1),
            ("bytes=5000-%d" % (size + 500), 206, 5000, size - 1),
            ("bytes=-1", 206, size - 1, size - 1),
            ("bytes=-%d" % (size + 7), 206, 0, size - 1),
            ("bytes=9-3", 200, 0, size - 1),          # invalid: ignored
            ("bytes=0-1,4-5", 200, 0, size - 1),      # several ranges: whole file
        ]
        c = self.conn()
        for header, status, first, last in cases:
            with self.subTest(header=header):
                r, body = get(c, "/blob", {"Range": header})
                self.assertEqual(r.status, status)
                self.assertEqual(body, self.data[first:last + 1])
                self.assertEqual(int(r.getheader("Content-Length")), last - first + 1)
                if status == 206:
                    self.assertEqual(r.getheader("Content-Range"), "bytes %d-%d/%d" % (first, last, size))

    def test_unsatisfiable_ranges(self):
        size = len(self.data)
        c = self.conn()
        for path, header, total in [("/blob", "bytes=%d-" % size, size), ("/blob", "bytes=%d-%d" % (size, size + 9), size),
                                    ("/blob", "bytes=-0", size), ("/empty", "bytes=0-0", 0)]:
            with self.subTest(path=path, header=header):
                r, body = get(c, path, {"Range": header})
                self.assertEqual(r.status, 416)
                self.assertEqual(r.getheader("Content-Range"), "bytes */%d" % total)
                self.assertEqual(body, b"")

    def test_requests_share_one_connection(self):
        c = self.conn()
        r, body = get(c, "/blob", {"Range": "bytes=0-9"})
        sock = c.sock
        self.assertIsNotNone(sock)
        r, body2 = get(c, "/blob")
        self.assertIs(c.sock, sock)  # not reconnected
        r, head = get(c, "/blob", method="HEAD")
        self.assertIs(c.sock, sock)
        self.assertEqual((body, body2, head), (self.data[:10], self.data, b""))
        self.assertEqual(int(r.getheader("Content-Length")), len(self.data))

    def test_nothing_outside_the_folder(self):
        c = self.conn()
        for path in ["/../secret", "/%2e%2e/secret", "/..%2fsecret", "/link", "/missing", "/", "/a%00b"]:
            with self.subTest(path=path):
                r, body = get(c, path)
                self.assertEqual(r.status, 404)
                self.assertNotIn(b"outside", body)
        # A raw request line that climbs out, sent without any client-side normalisation.
        with socket.create_connection(("127.0.0.1", self.s.content_port), timeout=10) as raw:
            raw.sendall(b"GET /../../secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                chunk = raw.recv(4096)
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:40])

    def test_service_routes_and_record(self):
        before = len(self.s.records())
        c = self.conn("service")
        cases = [
            ("/PatchWebServer/Services/List.aspx?mac=&patcher_version=3", b"state;true|"),
            ("/PatchWebServer/Patches/List.aspx?patch_value=7", b"seven;/p/7|"),
            ("/PatchWebServer/Patches/List.aspx?patch_value=8", b""),
            ("/PatchWebServer/Patches/List.aspx?patch_value=../7", b""),
            ("/PatchWebServer/Drivers/List.aspx", b"nic;1.2|"),
            ("/info", b"patch info"),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                r, body = get(c, path)
                self.assertEqual((r.status, body), (200, want))
        get(self.conn(), "/blob", {"Range": "bytes=1-2"})
        lines = self.s.records()[before:]
        self.assertEqual(lines, ["service GET %s HTTP/1.1" % p for p, _ in cases] +
                         ["content GET /blob HTTP/1.1 Range: bytes=1-2"])

    def test_scripted_status_and_location(self):
        self.s.set_faults({"/": {"status": 302, "location": "http://127.0.0.1:1/moved/"},
                           "service:/PatchWebServer/Drivers/List.aspx": {"status": 500, "body": "oops"}})
        r, body = get(self.conn(), "/")
        self.assertEqual((r.status, r.getheader("Location"), body), (302, "http://127.0.0.1:1/moved/", b""))
        r, body = get(self.conn("service"), "/PatchWebServer/Drivers/List.aspx")
        self.assertEqual((r.status, body), (500, b"oops"))
        # The prefixed entry applies to its own server only.
        r, body = get(self.conn("content"), "/PatchWebServer/Drivers/List.aspx")
        self.assertEqual(r.status, 404)

    def test_cut_body(self):
        self.s.set_faults({"/blob": {"cut": 100}})
        c = self.conn()
        c.request("GET", "/blob")
        r = c.getresponse()
        self.assertEqual(int(r.getheader("Content-Length")), len(self.data))
        with self.assertRaises(http.client.IncompleteRead) as e:
            r.read()
        self.assertEqual(e.exception.partial, self.data[:100])

    def test_spoil_the_first_answers_only(self):
        self.s.set_faults({"/blob": {"spoil": 2}})
        c = self.conn()
        spoiled = bytes([self.data[0] ^ 0xFF]) + self.data[1:]
        self.assertEqual(get(c, "/blob")[1], spoiled)
        r, body = get(c, "/blob", {"Range": "bytes=100-199"})
        self.assertEqual((r.status, body), (206, bytes([self.data[100] ^ 0xFF]) + self.data[101:200]))
        self.assertEqual(get(c, "/blob")[1], self.data)
        # A new table counts afresh.
        self.s.set_faults({"/blob": {"spoil": 1}, "/x": {}})
        self.assertEqual(get(c, "/blob")[1], spoiled)
        self.assertEqual(get(c, "/blob")[1], self.data)

    def test_stall_and_delay(self):
        self.s.set_faults({"/blob": {"stall": 10}, "/empty": {"delay": 0.3}})
        c = self.conn()
        c.request("GET", "/blob")
        r = c.getresponse()
        self.assertEqual(r.read(10), self.data[:10])
        # The short wait only once the first bytes are in: a busy machine may be slow to send them.
        c.sock.settimeout(0.5)
        t0 = time.monotonic()
        with self.assertRaises(socket.timeout):
            r.read(1)
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)
        c.close()
        t0 = time.monotonic()
        r, body = get(self.conn(), "/empty")
        self.assertEqual((r.status, body), (200, b""))
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)


class DemoServers:
    """serve.py with two content servers, the request log and the statistics, its errors kept in a
    file of their own; the test's folder is removed only after the servers have ended."""

    def __init__(self, test, *extra, stats_folder=""):
        folder = tempfile.TemporaryDirectory()
        test.addCleanup(folder.cleanup)
        tmp = folder.name
        service, content = os.path.join(tmp, "service"), os.path.join(tmp, "content")
        os.makedirs(service)
        os.makedirs(content)
        os.makedirs(os.path.join(tmp, stats_folder), exist_ok=True)
        self.data = bytes(range(256)) * 256  # 64 KiB
        with open(os.path.join(content, "blob"), "wb") as f:
            f.write(self.data)
        ready = os.path.join(tmp, "ready")
        self.log = os.path.join(tmp, "requests.log")
        self.stats = os.path.join(tmp, stats_folder, "stats.json")
        self.faults = os.path.join(tmp, "faults.json")
        self.errors = tempfile.TemporaryFile("w+")
        test.addCleanup(self.errors.close)
        self.proc = subprocess.Popen([sys.executable, SERVE, "--service", service, "--content", content,
                                      "--ready", ready, "--content-port", "0", "--content-port", "0",
                                      "--request-log", self.log, "--stats", self.stats,
                                      "--faults", self.faults] + list(extra),
                                     stdin=subprocess.PIPE, stderr=self.errors)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("servers did not start")
            time.sleep(0.02)
        self.ports = dict((k, int(v)) for k, v in (line.split() for line in open(ready).read().splitlines()))

    def stop(self):
        """Ends the servers; what they wrote to their standard error."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        self.errors.seek(0)
        return self.errors.read()

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def fetch(self, which, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ports[which], timeout=20)
        try:
            return get(c, "/blob", headers)
        finally:
            c.close()

    def log_lines(self):
        with open(self.log) as f:
            return [line.split() for line in f.read().splitlines()]


def wait_until(test, done, what, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        value = done()
        if value:
            return value
        test.assertLess(time.monotonic(), deadline, what)
        time.sleep(0.05)


class DemoServersTest(unittest.TestCase):
    """Two content servers over one folder with a shared rate budget each, the request log, the
    per-file statistics and a spoil fault for one server only."""

    def test_two_servers_log_count_and_spoil(self):
        s = DemoServers(self)
        self.assertEqual(sorted(s.ports), ["content", "content2", "service"])
        with open(s.faults, "w") as f:
            json.dump({"content2:/blob": {"spoil": 1}}, f)
        r1, body1 = s.fetch("content", {"Range": "bytes=100-40099"})
        r2, spoiled = s.fetch("content2", {"Range": "bytes=100-40099"})
        r3, again = s.fetch("content2")
        self.assertEqual((r1.status, r2.status, r3.status), (206, 206, 200))
        self.assertEqual(body1, s.data[100:40100])
        self.assertEqual(again, s.data)  # only the first answer was spoiled
        differ = [i for i in range(len(spoiled)) if spoiled[i] != body1[i]]
        self.assertEqual(differ, [0])  # the first byte of the body
        want = {"content": {"/blob": 40000}, "content2": {"/blob": 40000 + len(s.data)}}
        wait_until(self, lambda: json.load(open(s.stats)) == want, "statistics")

        # A request's end line is written once its answer is out, which may be after the client's
        # next request has started: the log promises the order of starts, each end after its own
        # start, and one line of each per request.
        requests = [  # server, range, status, body bytes
            ("content", "bytes=100-40099", "206", "40000"),
            ("content2", "bytes=100-40099", "206", "40000"),
            ("content2", "-", "200", str(len(s.data))),
        ]
        def all_ended():
            lines = s.log_lines()
            return lines if sum(w[0] == "end" for w in lines) >= len(requests) else None
        lines = wait_until(self, all_ended, "an end line for every request")
        starts = [(w[2], w[3], w[4]) for w in lines if w[0] == "start"]
        self.assertEqual(starts, [(server, "/blob", rng) for server, rng, _, _ in requests])
        ends = [(w[2], w[3], w[4], w[5]) for w in lines if w[0] == "end"]
        self.assertCountEqual(ends, [(server, "/blob", status, sent) for server, _, status, sent in requests])
        self.assertEqual(len(lines), 6)
        for server, rng, status, sent in requests:
            with self.subTest(server=server, range=rng):
                begun = [i for i, w in enumerate(lines) if w[0] == "start" and (w[2], w[4]) == (server, rng)]
                done = [i for i, w in enumerate(lines) if w[0] == "end" and (w[2], w[4], w[5]) == (server, status, sent)]
                self.assertEqual(len(begun), 1)
                self.assertEqual(len(done), 1)
                self.assertLess(begun[0], done[0])
        self.assertNotIn("Traceback", s.stop())

    def test_rate_budget_is_shared_by_connections(self):
        s = DemoServers(self, "--rate", "131072", "--no-service")
        self.assertNotIn("service", s.ports)
        t0 = time.monotonic()
        results = []
        threads = [threading.Thread(target=lambda: results.append(s.fetch("content")[1])) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        self.assertEqual(results, [s.data, s.data])
        # 128 KiB at 128 KiB/s in all: about one second, not half of it.
        self.assertGreater(took, 0.85)
        self.assertLess(took, 5)

    def test_statistics_writer_ends_quietly_only_when_its_folder_is_gone(self):
        cases = [  # what happens to the statistics file's folder, what the servers report then
            ("folder removed", lambda folder: shutil.rmtree(folder), None),
            ("temporary name taken by a folder",
             lambda folder: os.mkdir(os.path.join(folder, "stats.json.tmp")), "IsADirectoryError"),
        ]
        for name, change, report in cases:
            with self.subTest(name):
                s = DemoServers(self, stats_folder="stats")
                before = s.threads()
                change(os.path.dirname(s.stats))
                self.assertEqual(s.fetch("content")[1], s.data)  # bytes flow: the writer wakes
                # The writer's thread ends (the answering thread ended with its connection).
                wait_until(self, lambda: s.threads() == before - 1, "the writer ends")
                self.assertEqual(s.fetch("content2")[1], s.data)  # the servers still answer
                errors = s.stop()
                self.assertEqual(s.proc.returncode, 0)
                if report is None:
                    self.assertEqual(errors, "")
                else:
                    self.assertIn(report, errors)


class LifetimeTest(unittest.TestCase):
    def test_ends_when_stdin_closes(self):
        with tempfile.TemporaryDirectory() as tmp:
            s = Servers(tmp)
            s.proc.stdin.close()
            self.assertEqual(s.proc.wait(10), 0)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", s.content_port), timeout=2).close()

    def test_ends_on_sigterm_with_a_stalled_client(self):
        with tempfile.TemporaryDirectory() as tmp:
            s = Servers(tmp)
            with open(os.path.join(s.content, "f"), "wb") as f:
                f.write(b"x" * 1000)
            s.set_faults({"/f": {"stall": 1}})
            c = s.conn(timeout=10)
            c.request("GET", "/f")
            c.getresponse().read(1)
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.proc.wait(10), 0)
            s.proc.stdin.close()
            c.close()


if __name__ == "__main__":
    unittest.main()
