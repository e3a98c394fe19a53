#!/usr/bin/env python3
"""Tests of serve.py: the servers run as a child process, exactly as the patcher's tests start them."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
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
        c = self.conn(timeout=0.5)
        c.request("GET", "/blob")
        r = c.getresponse()
        self.assertEqual(r.read(10), self.data[:10])
        t0 = time.monotonic()
        with self.assertRaises(socket.timeout):
            r.read(1)
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)
        c.close()
        t0 = time.monotonic()
        r, body = get(self.conn(), "/empty")
        self.assertEqual((r.status, body), (200, b""))
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)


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
