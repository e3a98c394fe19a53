#!/usr/bin/env python3
"""End-to-end scenarios: the real patcher, its page and browser, the local servers and the game
client, driven by the demo's driver (tools/demo/run_demo.py) in a network namespace of its own.

    e2e_test.py SCENARIO --build BUILD
    e2e_test.py kill_table --part I --parts K --build BUILD

Each scenario works in BUILD/e2e/<scenario>/ (kill_table: kill_table_<I>/), has a time limit, and
prints the tail of every log when it fails. Scenarios: demo_run, run_again, pause, sigterm_continue,
sigkill_continue, spoiled, service_down, window, disk_full; kill_setup, then kill_table (its part I
of K), stale_resume, flipped_piece and redo_room, which start from what kill_setup keeps;
missing_client and disc_install. A scenario that cannot run here prints "SKIPPED <scenario>: why"
and exits 0.
"""

import argparse
import filecmp
import glob
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(SOURCE, "tools", "demo", "run_demo.py")

FULL_RUN = [1, 4, 5, 6, 7, 8, 9, 8, 10, 11]


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


class Scenario:
    def __init__(self, name, build, limit):
        self.name = name
        self.build = os.path.abspath(build)
        self.demo = os.path.join(self.build, "e2e", name)
        self.logs = os.path.join(self.demo, "logs")
        self.limit = limit
        self.began = time.monotonic()
        self.outputs = []
        shutil.rmtree(self.demo, ignore_errors=True)

    # -- running the driver --
    def left(self):
        return max(5.0, self.limit - (time.monotonic() - self.began))

    def drive(self, *args, env=None, watch=None):
        """Runs the driver; watch(line) sees each output line. Returns (exit code, output)."""
        cmd = [sys.executable, DRIVER, "--build", self.build, "--demo", self.demo,
               "--timeout", "%.0f" % (self.left() - 10)] + list(args)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env or os.environ)
        lines = []
        timer = threading.Timer(self.left(), proc.kill)
        timer.start()
        try:
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if watch is not None:
                    watch(line.rstrip("\n"))
            proc.wait()
        finally:
            timer.cancel()
        text = "\n".join(lines)
        self.outputs.append(" ".join(args) + "\n" + text)
        return proc.returncode, text

    # -- reading what a run left --
    def read(self, *parts):
        try:
            with open(os.path.join(self.demo, *parts), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stats(self):
        try:
            with open(os.path.join(self.logs, "stats.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def key(self):
        return self.read("pak.key").strip()

    def patcher_log(self):
        return self.read("home", "Documents", "Lumenfield", "Patcher.log")

    def patcher_pid(self):
        text = self.read("logs", "patcher.pid").strip()
        return int(text) if text else None

    def client_records(self):
        return [r for r in self.read("logs", "client.record").split("--\n") if r.strip()]

    def size_of(self, prefix):
        total = 0
        for path in glob.glob(os.path.join(self.demo, "content", prefix + "*")):
            if os.path.isdir(path):
                total += sum(os.path.getsize(p) for p in glob.glob(os.path.join(path, "*")))
            else:
                total += os.path.getsize(path)
        return total

    def tails(self):
        out = ["---- %s: output of the driver ----" % self.name] + self.outputs
        files = sorted(glob.glob(os.path.join(self.logs, "*")))
        files += [os.path.join(self.demo, "home", "Documents", "Lumenfield", "Patcher.log")]
        files += sorted(glob.glob(os.path.join(self.demo, "home", "Documents", "Lumenfield", "LogBackups", "*")))
        for path in files:
            if not os.path.isfile(path) or path.endswith(".key"):
                continue
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
            out.append("---- tail of %s ----" % path)
            out += lines[-40:]
        return "\n".join(out)


def states_of(output):
    m = re.findall(r"^demo: states ([\d,]*)$", output, re.M)
    return [int(x) for x in m[-1].split(",") if x] if m else []


def content_bytes(stats, path_part=""):
    return {server: sum(n for p, n in v.items() if path_part in p and not p.startswith("/page/"))
            for server, v in stats.items() if server.startswith("content")}


def check_key_in_no_log(s, driver_output):
    key = s.key()
    expect(len(key) == 32, "the throwaway key exists")
    places = glob.glob(os.path.join(s.logs, "*")) + glob.glob(os.path.join(s.demo, "home", "**", "*"), recursive=True)
    for path in places:
        if os.path.isfile(path):
            with open(path, "rb") as f:
                expect(key.encode() not in f.read().lower(), "the pak key appears in " + path)
    expect(key not in driver_output.lower(), "the pak key appears in the driver's output")


CRYPT_ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def client_token_fields(text):
    """The client token read as the game client reads it: four groups of four crypt-alphabet
    characters, each the 24-bit value of three bytes, least significant six bits first; then the
    scramble undone and the check byte tested. (ip, port, service), or None."""
    if len(text) != 16 or any(c not in CRYPT_ALPHABET for c in text):
        return None
    b = []
    for g in range(0, 16, 4):
        value = sum(CRYPT_ALPHABET.index(c) << (6 * i) for i, c in enumerate(text[g:g + 4]))
        b += [value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF]
    b = [b[0]] + [x ^ ((b[0] + i) & 0xFF) for i, x in enumerate(b[1:], 1)]
    if b[0] == 0 or b[11] != 0xA5 ^ (sum(b[:11]) & 0xFF):
        return None
    return ".".join(str(x) for x in b[1:5]), b[5] | b[6] << 8, b[7]


# ---- scenarios --------------------------------------------------------------------------------

def demo_run(s):
    code, out = s.drive()
    expect(code == 0 and "demo: OK" in out, "the demo run ends OK")
    expect(states_of(out) == FULL_RUN, "states %s, wanted %s" % (states_of(out), FULL_RUN))
    # The service was asked with the namespace's MAC, the patcher's revision and the client's.
    revision = subprocess.run([os.path.join(s.build, "bin", "sample_install"), "stamp",
                               os.path.join(s.build, "bin", "patcher")], capture_output=True, text=True).stdout.strip()
    record = s.read("logs", "requests.record").splitlines()
    want = "service GET /PatchWebServer/Services/List.aspx?mac=02-00-00-00-00-01&patcher_version=%s HTTP/1.1" % revision
    expect(want in record, "request line %r (got %s)" % (want, [r for r in record if "Services" in r]))
    expect("service GET /PatchWebServer/Patches/List.aspx?patch_value=100 HTTP/1.1" in record, "patch list of 100 asked")
    sent = content_bytes(s.stats())
    expect(sent.get("content", 0) > 0 and sent.get("content2", 0) > 0, "both content servers sent bytes: %s" % sent)
    expect(not os.path.exists(os.path.join(s.demo, "install", "patch_data")), "patch_data is gone")
    # The start button after the legal popup: the page's legal version is kept.
    settings = open(os.path.join(s.demo, "home", "Documents", "Lumenfield", "license.cfg"), "rb").read()
    expect(len(settings) == 15 and struct.unpack("<i", settings[:4])[0] == 7, "license.cfg holds legal version 7")
    # The client: token with the service's auth address and port and the page's authSVC, then -k
    # and the login key, descriptors 0-2 only.
    clients = s.client_records()
    expect(len(clients) == 1, "the client started once (%d records)" % len(clients))
    lines = clients[0].splitlines()
    args = [l[4:] for l in lines if l.startswith("arg=")]
    expect(len(args) == 3 and args[1:] == ["-k", "demo-key"], "client arguments %s" % args)
    expect("token=ok ip=127.0.0.1 port=7100 service=5" in lines, "client token: %s" % lines)
    expect(len(args) == 3 and client_token_fields(args[0]) == ("127.0.0.1", 7100, 5),
           "the token in the crypt alphabet: %s" % args[:1])
    expect("fds=0,1,2" in lines, "client descriptors: %s" % lines)
    expect("revision=102" in lines, "the started client is revision 102: %s" % lines)
    # The shortcut and the firewall rule went to the demo's own folders.
    desktops = glob.glob(os.path.join(s.demo, "home", "Desktop", "*.desktop"))
    expect(len(desktops) == 1 and "URL=http://127.0.0.1:8081/page/channel.html" in open(desktops[0]).read(),
           "one shortcut in the demo's desktop folder: %s" % desktops)
    rules = s.read("home", ".config", "corvane", "firewall.cfg")
    expect("application " + os.path.join(s.demo, "install", "bin32", "patcher") in rules, "firewall rule: %r" % rules)
    expect("processes left" not in out, "no process left")
    check_key_in_no_log(s, out)


def run_again(s):
    code, out = s.drive("--rate", "0")
    expect(code == 0, "the first run ends OK")
    code, out = s.drive("--continue")
    expect(code == 0 and "demo: OK" in out, "the second run ends OK")
    expect(states_of(out) == [1, 4, 11], "states %s, wanted 1,4,11" % states_of(out))
    expect(sum(content_bytes(s.stats()).values()) == 0, "nothing downloaded: %s" % s.stats())
    expect(len(s.client_records()) == 2, "the client started again")


def pause(s):
    code, out = s.drive()
    expect(code == 0, "the run ends OK")
    times = json.loads(s.read("logs", "states.json") or "[]")
    paused = [t for t, n in times if n == 9]
    expect(len(paused) == 1, "one pause: %s" % times)
    resumed = [t for t, n in times if n == 8 and t > paused[0]]
    expect(resumed, "resumed after the pause: %s" % times)
    starts = [float(l.split()[1]) for l in s.read("logs", "requests.log").splitlines()
              if l.startswith("start ") and " content" in l]
    # The states' times are when the driver read them from the log, after the patcher acted on
    # them: half a second of grace at both ends.
    inside = [t for t in starts if paused[0] + 0.5 < t < resumed[0] - 0.5]
    expect(not inside, "%d requests started while paused (%.3f..%.3f): %s" % (len(inside), paused[0], resumed[0], inside))
    before = [t for t in starts if t < paused[0]]
    after = [t for t in starts if t > resumed[0] - 0.5]
    expect(before and after, "requests before and after the pause")


def sigterm_continue(s):
    code, out = s.drive("--fresh-install-only")
    expect(code == 0, "the sample install is made")
    second = s.size_of("101to102")
    done = {}

    def watch(line):
        if "PS_DOWNLOADING" in line and "pid" not in done:
            done["pid"] = True
            threading.Thread(target=stop_past_half, daemon=True).start()

    def stop_past_half():
        while time.monotonic() - s.began < s.limit:
            got = sum(content_bytes(s.stats(), "/101to102/").values())
            if got > second / 2:
                done["at"] = got
                os.kill(s.patcher_pid(), signal.SIGTERM)
                return
            time.sleep(0.05)

    code, out = s.drive("--continue", "--rate", "1000000", watch=watch)
    expect("at" in done, "SIGTERM sent past half of the second patch")
    first_stats = s.stats()
    log = s.patcher_log()
    expect("Fatal Error" not in log and "Fatal Error" not in out, "no Fatal Error after the close")
    data = os.path.join(s.demo, "install", "patch_data")
    expect(os.path.exists(os.path.join(data, ".state")), "the engine state is kept")
    expect(len(glob.glob(os.path.join(data, "*.resume"))) == 2, "both resume files are kept: %s" % os.listdir(data))
    code, out = s.drive("--continue", "--rate", "1000000")
    expect(code == 0 and "demo: OK" in out, "the continued run ends OK")
    fetched = sum(content_bytes(first_stats, "/101to102/").values()) + sum(content_bytes(s.stats(), "/101to102/").values())
    print("second patch: %d bytes, fetched %d over both runs (%.2fx)" % (second, fetched, fetched / second))
    expect(fetched < 1.25 * second, "the second patch fetched under 1.25x its size (%.2fx)" % (fetched / second))


def sigkill_continue(s):
    code, out = s.drive("--fresh-install-only")
    expect(code == 0, "the sample install is made")
    done = {}
    resume = os.path.join(s.demo, "install", "patch_data", "100to101_pak.resume")

    def watch(line):
        if "PS_DOWNLOADING" in line and "t" not in done:
            done["t"] = True
            threading.Thread(target=kill_at_resume, daemon=True).start()

    def kill_at_resume():
        while time.monotonic() - s.began < s.limit:
            if os.path.exists(resume):
                done["killed"] = True
                os.kill(s.patcher_pid(), signal.SIGKILL)
                return
            time.sleep(0.02)

    code, out = s.drive("--continue", "--rate", "1000000", watch=watch)
    expect(done.get("killed"), "SIGKILL sent once the first patch's resume file existed (%s)" % resume)
    code, out = s.drive("--continue", "--rate", "1000000")
    again = content_bytes(s.stats(), "/100to101_pak")
    print("refetched after the kill: first patch %s, second patch %s" % (again, content_bytes(s.stats(), "/101to102/")))
    expect(code == 0 and "demo: OK" in out, "the continued run ends OK")
    expect(sum(again.values()) == 0, "the first patch is not fetched again: %s" % again)


def spoiled(s):
    code, out = s.drive("--fresh-install-only")
    expect(code == 0, "the sample install is made")
    faults = os.path.join(s.demo, "faults.json")
    parts = sorted(glob.glob(os.path.join(s.demo, "content", "101to102", "*")))
    with open(faults, "w") as f:
        json.dump({"content2:/101to102/" + os.path.basename(p): {"spoil": True} for p in parts}, f)
    code, out = s.drive("--continue", "--faults", faults, "--rate", "2000000")
    expect(code == 0 and "demo: OK" in out, "completes from the other server while one spoils every answer")
    # The other server down, and one spoiled answer from the only one left.
    shutil.rmtree(os.path.join(s.demo, "install"))
    code, out = s.drive("--fresh-install-only")
    with open(faults, "w") as f:
        json.dump({"content:/100to101_pak": {"spoil": 1}}, f)
    code, out = s.drive("--continue", "--faults", faults, "--down", "content2", "--rate", "2000000")
    expect(code == 0 and "demo: OK" in out, "completes with one spoiled answer from the only content server")
    expect("content2" not in s.stats(), "the second server was down")


def service_down(s):
    code, out = s.drive("--down", "service")
    expect(code == 1, "the driver reports FAILED")
    log = s.patcher_log()
    expect("MessageBox [error] patch server down." in log, "the box was logged")
    expect(re.search(r"^demo: FAILED: .*patch server down\..*exit code 255$", out, re.M), "FAILED line names it")


def disk_full(s):
    if os.geteuid() != 0:
        raise Skipped("the install's small file system is a tmpfs mounted by the driver, which needs root")
    code, out = s.drive("--fresh-install-only")
    expect(code == 0, "the sample install is made")
    install = os.path.join(s.demo, "install")
    content = os.path.join(s.demo, "content")
    # The run fetches both deltas, not the full pak.
    pieces = [os.path.relpath(p, content) for p in
              [os.path.join(content, "100to101_pak")] + sorted(glob.glob(os.path.join(content, "101to102", "*")))]
    expect(len(pieces) > 2 and all(os.path.isfile(os.path.join(content, p)) for p in pieces),
           "the sample's patch files: %s" % pieces)
    # The rate keeps the download going for seconds, long past the moment the driver shrinks the room.
    code, out = s.drive("--continue", "--room-kib", "256", "--rate", "1000000")
    if code == 2 and "demo: cannot make a network namespace" in out:
        raise Skipped("no mount namespace for the install's own file system here")
    squeezed = re.search(r"^demo: the install's tmpfs shrunk to (\d+) KiB .* 256 KiB left to apply$", out, re.M)
    expect(squeezed, "the driver shrank the install's file system once the download started")
    expect("demo: the install copied back to the disc" in out, "the driver copied the install back")
    expect(not os.path.exists(os.path.join(s.demo, "room")) and not glob.glob(install + ".*"),
           "no staging folder or copy left beside the install: %s" % os.listdir(s.demo))
    expect(code == 1 and re.search(r"^demo: FAILED: .*patcher exit code 0$", out, re.M),
           "the driver reports FAILED with the patcher's exit code 0")
    states = states_of(out)
    expect(8 in states and 11 not in states, "downloaded but never complete: states %s" % states)
    log = s.patcher_log()
    expect("not enough disk space to apply" in log, "the apply's disk check ended the run")
    boxes = [l for l in log.splitlines() if "MessageBox [error] " in l]
    expect(any("disk" in l for l in boxes), "a box about disk space was logged: %s" % boxes)
    # Nothing of the install was touched, and the download is kept for the next run.
    env = dict(os.environ, CV_PAK_KEY=s.key())
    r = subprocess.run([os.path.join(s.build, "bin", "pak"), "check", os.path.join(install, "game_pak"),
                        os.path.join(s.demo, "trees", "100")], env=env, capture_output=True, text=True)
    expect(r.returncode == 0, "game_pak still holds revision 100: %s" % (r.stdout + r.stderr).strip())
    stamp = subprocess.run([os.path.join(s.build, "bin", "sample_install"), "stamp",
                            os.path.join(install, "bin32", "Lumenfield.exe")], capture_output=True, text=True)
    expect(stamp.stdout.strip() == "100", "the client is still revision 100 (%r)" % stamp.stdout.strip())
    data = os.path.join(install, "patch_data")
    missing = [p for p in pieces if not os.path.isfile(os.path.join(data, p))
               or not filecmp.cmp(os.path.join(content, p), os.path.join(data, p), shallow=False)]
    expect(not missing, "the downloaded patch files are kept whole in patch_data; not so: %s" % missing)
    # On the disc, with room to spare: the patches are applied from what the first run fetched.
    code, out = s.drive("--continue")
    expect(code == 0 and "demo: OK" in out, "the continued run on the disc ends OK")
    again = content_bytes(s.stats())
    expect(sum(again.values()) == 0, "the patches are not downloaded again: %s" % again)


def window(s):
    # The server picks a free display itself and names it once it takes connections: a number
    # chosen here could be taken meanwhile, or by a server that another /tmp hides.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                            pass_fds=(write_end,))
    os.close(write_end)
    try:
        display = started_display(read_end, xvfb)
        env = dict(os.environ, DISPLAY=":%d" % display)
        env.pop("WAYLAND_DISPLAY", None)
        shot = {}

        def watch(line):
            if "PS_DOWNLOADING" in line and "png" not in shot:
                shot["png"] = True
                threading.Thread(target=take, daemon=True).start()

        def take():
            time.sleep(1.5)
            r = subprocess.run(["xwd", "-root", "-silent", "-display", ":%d" % display], capture_output=True)
            if r.returncode == 0:
                shot["colours"], shot["file"] = xwd_to_png(r.stdout, os.path.join(s.demo, "window.png"))

        code, out = s.drive("--rate", "1000000", env=env, watch=watch)
        expect("window on :%d" % display in out, "the run used the window")
        expect(code == 0 and "demo: OK" in out, "the run completes in a window")
        for _ in range(50):
            if "file" in shot:
                break
            time.sleep(0.1)
        expect("file" in shot, "a screenshot was taken")
        print("screenshot: %s (%d colours)" % (shot["file"], shot["colours"]))
        expect(shot["colours"] > 1, "the screenshot is not one colour")
    finally:
        xvfb.terminate()
        xvfb.wait(10)


def started_display(read_end, xvfb):
    """The display number that Xvfb writes to its -displayfd pipe once it takes connections."""
    deadline = time.monotonic() + 20
    text = b""
    try:
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            expect(left > 0 and select.select([read_end], [], [], left)[0], "Xvfb started")
            chunk = os.read(read_end, 64)
            expect(chunk, "Xvfb started (it ended with %s)" % xvfb.poll())
            text += chunk
    finally:
        os.close(read_end)
    return int(text)


def xwd_to_png(data, path):
    """Writes an xwd dump (ZPixmap, 24/32 bits per pixel) as PNG; returns (colour count, path)."""
    header = struct.unpack(">25I", data[:100])
    header_size, depth, width, height = header[0], header[3], header[4], header[5]
    byte_order, bpp, line = header[7], header[11], header[12]
    ncolors = header[19]
    pixels = data[header_size + ncolors * 12:]
    expect(bpp in (24, 32), "xwd of %d bits per pixel" % bpp)
    step = bpp // 8
    rows = []
    colours = set()
    for y in range(height):
        row = pixels[y * line:y * line + width * step]
        out = bytearray(b"\0")
        for x in range(0, width * step, step):
            p = row[x:x + step]
            b, g, r = (p[0], p[1], p[2]) if byte_order == 0 else (p[step - 1], p[step - 2], p[step - 3])
            out += bytes((r, g, b))
            if len(colours) < 4096:
                colours.add((r, g, b))
        rows.append(bytes(out))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
    del depth
    return len(colours), path


# ---- kills at the patcher's own file changes --------------------------------------------------
#
# The write trap (tests/e2e/write_trap.c, preloaded through the driver's --preload) logs every
# change the patcher makes below the install and kills it with SIGKILL just before a chosen one.
# kill_setup makes a sample install (whose patches bring a 64-bit client, turned on), downloads its
# patches and keeps the install as it is when the apply starts (the snapshot), then records a normal
# run from there. The kill points are derived from that record: the first and last change of each
# run of changes in the apply window, the 64-bit client's extraction after its first write, and a
# kill in the second patch's write whose unpacked piece is then cut short or removed (as a power cut
# leaves it; healed without the full patch). A close during the first patch's write (the trap's
# --close-at, holding the write until the shut-down waits for it) is recorded too: the close alone
# and a kill at each step of its cut-back are rows as well. kill_table parts run a run from the
# snapshot to each of their points and let at most two normal runs heal the install. stale_resume,
# flipped_piece and redo_room start from the same snapshot.

KILL_SETUP = "kill_setup"
# The folders a client comes out into (the sample's patches of the kill set-up bring both).
CLIENT_FOLDERS = ("bin32", "bin64")
HEAL_RUNS = 2
FULL_PATCH = "/102to102_pak"
KILL_WORKERS = 2
# A kill before one of these leaves the files as a kill before the next change does: a killed
# process loses nothing that a sync would have kept.
NO_CHANGE_OPS = ("fsync", "fdatasync")
# The trap's notes that are no change: a close asked for before a change (made after it, and logged
# then), and the end of the hold at a close.
MARKS = ("CLOSE", "HELD", "HOLD GIVEN UP")
WRITE_OPS = ("write", "pwrite", "fwrite", "copy")
# The steps of a cut-back: what the shut-down's own changes are (the apply's held write is its last).
CUT_BACK_OPS = ("truncate", "trunc", "unlink", "rename")


class Change:
    def __init__(self, line):
        parts = line.rstrip("\n").split("\t")
        self.killed = parts[0] == "KILL"
        if self.killed:
            parts = parts[1:]
        if parts[0] in MARKS:
            # The op is the mark, so that a close is never counted as the change it names.
            self.op, self.path = parts[0], " ".join(parts[1:3]).strip()
            self.detail, self.failed = "", False
            return
        self.op, self.path = parts[0], parts[1]
        self.detail = parts[2] if len(parts) > 2 else ""
        self.failed = len(parts) > 3 and parts[3].startswith("failed")

    def text(self):
        return ("%s %s %s" % (self.op, self.path, self.detail)).strip()

    def changes_files(self):
        if self.failed or self.op in NO_CHANGE_OPS or self.op in MARKS:
            return False
        m = re.fullmatch(r"(\d+) from (\d+)", self.detail)
        return not (self.op == "truncate" and m and m.group(1) == m.group(2))


def read_changes(path):
    try:
        with open(path, errors="replace") as f:
            return [Change(l) for l in f if l.strip()]
    except OSError:
        return []


def trap_library(s):
    lib = os.path.join(s.build, "tests", "e2e", "write_trap.so")
    expect(os.path.isfile(lib), "the write trap is built (%s)" % lib)
    return lib


def fn_escape(path):
    return re.sub(r"([*?\[])", r"[\1]", path)


def change_key(c):
    """Runs of changes: on game_pak and the files named after it, one op on one file (the phases of a
    patch's write differ by op more than by file); elsewhere any change to the files of one folder."""
    if c.path.startswith("game_pak"):
        return (c.op, c.path)
    return ("*", os.path.dirname(c.path) or ".")


def kill_points(changes):
    """The kill points of the apply window: from the first change to game_pak (or a file beside it
    named after it) to the end, the first and the last change of each run (change_key), counting
    only changes that change something (not a sync, a failed call or a truncation to the same
    length). Each point: the change, its kill spec (op, how many changes of that op on that path the
    run made up to it, failed ones too, and the path) and where it lies."""
    # The start's look for what an earlier run left (a removal of a file that is not there) is no
    # change: the window opens with the first that changes something.
    start = next((i for i, c in enumerate(changes) if c.path.startswith("game_pak") and c.changes_files()), None)
    if start is None:
        return []
    # The download's last block writes may land while the apply starts: they are not the apply's.
    downloaded = {c.path for c in changes[:start] if c.op == "pwrite"}
    runs = []
    for i in range(start, len(changes)):
        if changes[i].op == "pwrite" and changes[i].path in downloaded:
            continue
        key = change_key(changes[i])
        if runs and runs[-1][0] == key:
            runs[-1][1].append(i)
        else:
            runs.append((key, [i]))
    where = apply_phases(changes, runs)
    points = []
    for _, members in runs:
        effective = [i for i in members if changes[i].changes_files()]
        picks = effective[:1] if len(effective) <= 1 else [effective[0], effective[-1]]
        for rank, i in zip(("first", "last"), picks):
            c = changes[i]
            n = sum(1 for d in changes[:i + 1] if d.op == c.op and d.path == c.path)
            of = "" if len(effective) == 1 else " (%s of %d)" % (rank, len(effective))
            points.append({"spec": "%s:%d:%s" % (c.op, n, fn_escape(c.path)), "change": c.text(),
                           "op": c.op, "path": c.path, "index": i,
                           "label": "%s: %s%s" % (where[i], c.text(), of)})
    return points


def apply_phases(changes, runs):
    """Names the phase of each change of the apply window: each stretch of changes to game_pak and
    the files named after it is one patch's write (its writes to game_pak in order: the header's
    clearing, the data, the table, the header), between them a piece is removed and the next one
    unpacked, after the last come the client's extraction and the clean-up."""
    index_run = {i: r for r, (_, members) in enumerate(runs) for i in members}
    window = sorted(index_run)
    patch, in_pak, stretch = 0, False, {}
    for i in window:
        # A sync (of the folder after the journal, say) changes no file and ends no stretch.
        pak = changes[i].path.startswith("game_pak") if changes[i].changes_files() else in_pak
        if pak and not in_pak:
            patch += 1
        in_pak = pak
        stretch[i] = patch if pak else None
    last_pak = max(i for i in stretch if stretch[i] is not None)
    writes = {}
    for i in window:
        if stretch[i] is not None and changes[i].path == "game_pak" and changes[i].op == "pwrite":
            order = writes.setdefault(stretch[i], [])
            if index_run[i] not in order:
                order.append(index_run[i])
    names, patch, extracted = {}, 0, False
    for i in window:
        c = changes[i]
        if stretch[i] is not None:
            patch = stretch[i]
            if c.path != "game_pak":
                phase = "journal"
            elif c.op in ("fallocate", "truncate"):
                m = re.fullmatch(r"(\d+)(?:\+(\d+))? from (\d+)", c.detail)
                grows = m and (int(m.group(1)) + int(m.group(2) or 0)) > int(m.group(3))
                phase = "growth" if c.op == "fallocate" or grows else "length"
            elif c.op == "pwrite" and len(writes[patch]) >= 4:
                order = writes[patch]
                at = order.index(index_run[i])
                phase = {0: "header clearing", len(order) - 1: "header", len(order) - 2: "table"}.get(at, "data")
            else:
                phase = c.op
            names[i] = "patch %d %s" % (patch, phase)
        elif c.path.split("/")[0] in CLIENT_FOLDERS:
            extracted = True
            names[i] = "client extraction"
        elif i < last_pak:
            unpack = c.op in ("create", "trunc", "write", "pwrite", "fwrite", "fclose")
            names[i] = "patch %d unpack" % (patch + 1) if unpack else "patch %d piece removal" % patch
        else:
            names[i] = "clean-up" if extracted else "patch %d piece removal" % patch
    return names


def setup_folder(s):
    return os.path.join(s.build, "e2e", KILL_SETUP)


def restore_snapshot(s):
    """The install and home as the kill set-up kept them (its snapshot is only read)."""
    for part in ("install", "home"):
        shutil.rmtree(os.path.join(s.demo, part), ignore_errors=True)
        shutil.copytree(os.path.join(setup_folder(s), "snapshot", part), os.path.join(s.demo, part), symlinks=True)


def from_setup(s):
    """This scenario's folder made from the kill set-up's: the sample (content, service, trees and
    key, linked) and the install as the snapshot holds it; returns the set-up's facts."""
    setup = setup_folder(s)
    skipped = os.path.join(setup, "skipped.txt")
    if os.path.exists(skipped):
        raise Skipped(open(skipped).read().strip())
    try:
        with open(os.path.join(setup, "points.json")) as f:
            facts = json.load(f)
    except (OSError, ValueError):
        raise Failure("the kill set-up's results are missing: run e2e_kill_setup first (%s)" % setup)
    os.makedirs(s.demo, exist_ok=True)
    for part in ("content", "service", "trees"):
        shutil.copytree(os.path.join(setup, part), os.path.join(s.demo, part), copy_function=os.link)
    shutil.copy2(os.path.join(setup, "pak.key"), os.path.join(s.demo, "pak.key"))
    restore_snapshot(s)
    return facts


def failed_reason(out):
    m = re.findall(r"^demo: FAILED: (.*)$", out, re.M)
    return m[-1] if m else "no result line"


def killed_change(out):
    m = re.findall(r"^demo: the write trap killed the patcher before: (.*)$", out, re.M)
    return m[-1].strip() if m else None


def closed_change(out):
    m = re.findall(r"^demo: the write trap closed the patcher before: (.*)$", out, re.M)
    return m[-1].strip() if m else None


def pak_state(s, path):
    """What a pak holds: "R" when it holds revision R's tree exactly, else why not."""
    if not os.path.exists(path):
        return "missing"
    env = dict(os.environ, CV_PAK_KEY=s.key())
    tool = os.path.join(s.build, "bin", "pak")
    for revision in sorted(os.listdir(os.path.join(s.demo, "trees"))):
        r = subprocess.run([tool, "check", path, os.path.join(s.demo, "trees", revision)], env=env,
                           capture_output=True, text=True)
        if r.returncode == 0:
            return revision
    r = subprocess.run([tool, "list", path], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        why = ((r.stderr or r.stdout).strip().splitlines() or ["?"])[-1]
        return "refused (%s)" % re.sub(r"^.*\)\s*|!.*$", "", why)
    return "opens, no revision"


def client_stamp(s):
    """The clients' stamps: bin32's as "client R", any other name or folder named, a client that
    cannot be run with its mode."""
    stamps = []
    for folder in CLIENT_FOLDERS:
        where = os.path.join(s.demo, "install", folder)
        names = sorted(n for n in os.listdir(where) if n.lower() == "lumenfield.exe") if os.path.isdir(where) else []
        for name in names:
            path = os.path.join(where, name)
            r = subprocess.run([os.path.join(s.build, "bin", "sample_install"), "stamp", path],
                               capture_output=True, text=True)
            text = r.stdout.strip()
            mode = os.stat(path).st_mode & 0o777
            if not mode & 0o100:
                text += " (%o)" % mode
            stamps.append(text if folder + "/" + name == "bin32/Lumenfield.exe" else "%s/%s %s" % (folder, name, text))
    return "client " + ", ".join(stamps) if stamps else "no client"


def install_state(s):
    """A short account of what a run left: game_pak, its journal, the client, patch_data."""
    install = os.path.join(s.demo, "install")
    parts = ["game_pak " + pak_state(s, os.path.join(install, "game_pak"))]
    if os.path.exists(os.path.join(install, "game_pak.journal")):
        parts.append("journal")
    parts.append(client_stamp(s))
    data = os.path.join(install, "patch_data")
    if os.path.isdir(data):
        files = [os.path.relpath(os.path.join(t, f), data) for t, _, fs in os.walk(data) for f in fs]
        parts.append("patch_data %d files" % len(files))
    return ", ".join(parts)


def heal(s, *args, full=None):
    """At most HEAL_RUNS normal runs until one ends OK; returns (runs, seconds of those runs, the
    last output). full, a list, gets the bytes of the full patch that each run fetched."""
    seconds, out = 0.0, ""
    for n in range(1, HEAL_RUNS + 1):
        began = time.monotonic()
        code, out = s.drive("--continue", "--rate", "0", *args)
        seconds += time.monotonic() - began
        if full is not None:
            full.append(sum(content_bytes(s.stats(), FULL_PATCH).values()))
        if code == 0 and "demo: OK" in out:
            return n, seconds, out
    return None, seconds, out


def no_namespace(code, out):
    return code == 2 and "demo: cannot make a network namespace" in out


def fresh_install(s, *args):
    """A fresh sample install; Skipped when the driver can make no network namespace here."""
    code, out = s.drive("--fresh-install-only", *args)
    if no_namespace(code, out):
        raise Skipped("no network namespace for the patcher here")
    expect(code == 0, "the sample install is made")
    return out


def kill_setup(s):
    trap = trap_library(s)
    try:
        # The page does not pause the download: the snapshot's runs go straight on to the apply.
        # The patches bring a 64-bit client, which the page turns on: the extraction writes it
        # anew, and the start runs it.
        fresh_install(s, "--bin64", "--page-query", "?nopause")
    except Skipped as e:
        with open(os.path.join(s.demo, "skipped.txt"), "w") as f:
            f.write(str(e))
        raise
    # The apply's first change to game_pak or a file named after it makes one (its journal); the
    # start's clean-up before it only removes what an earlier run may have left.
    code, out = s.drive("--continue", "--rate", "0", "--preload", trap, "--kill-at", "create:1:game_pak*")
    first = killed_change(out)
    expect(first is not None and first.split()[1].startswith("game_pak"),
           "the first run was killed at its first change to game_pak: %s (%s)" % (first, failed_reason(out)))
    install = os.path.join(s.demo, "install")
    content = os.path.join(s.demo, "content")
    pieces = ["100to101_pak"] + ["101to102/" + n for n in sorted(os.listdir(os.path.join(content, "101to102")))]
    whole = [p for p in pieces if os.path.isfile(os.path.join(install, "patch_data", p))
             and filecmp.cmp(os.path.join(content, p), os.path.join(install, "patch_data", p), shallow=False)]
    expect(whole == pieces, "the snapshot holds every piece whole; not so: %s" % sorted(set(pieces) - set(whole)))
    expect(pak_state(s, os.path.join(install, "game_pak")) == "100", "the snapshot's game_pak is revision 100")
    download = [c for c in read_changes(os.path.join(s.logs, "file_events.log"))
                if c.op == "pwrite" and c.path == "patch_data/100to101_pak"]
    left = install_state(s)
    snapshot = os.path.join(s.demo, "snapshot")
    for part in ("install", "home"):
        shutil.copytree(os.path.join(s.demo, part), os.path.join(snapshot, part), symlinks=True)
    # The normal run from the snapshot, recorded.
    record = os.path.join(s.demo, "record.log")
    began = time.monotonic()
    code, out = s.drive("--continue", "--rate", "0", "--preload", trap, "--event-log", record)
    normal = time.monotonic() - began
    expect(code == 0 and "demo: OK" in out, "the recorded run from the snapshot ends OK")
    changes = read_changes(record)
    points = kill_points(changes)
    expect(points, "kill points found in the record (%d changes)" % len(changes))
    # The snapshot is the kill at the window's first change, and the recorded run healed it: when
    # that change is the first point, its row is known.
    if points[0]["change"] == first:
        points[0]["covered"] = {"left": left, "seconds": normal}
    for extra in client_points(changes):
        # A point the table has already is named for this case too, not run twice.
        same = next((p for p in points if p.get("spec") == extra["spec"]), None)
        if same is not None:
            same["label"] += "; %s" % extra["label"].split(": ", 1)[1]
        else:
            points.append(extra)
    points += piece_points(points)
    # A close during the first patch's write, recorded: its cut-back's steps are the points of the
    # rows that kill it there.
    at = next(p for p in points if p["label"].startswith("patch 1 data"))
    restore_snapshot(s)
    close_record = os.path.join(s.demo, "close_record.log")
    code, out = s.drive("--continue", "--rate", "0", "--preload", trap, "--event-log", close_record,
                        "--close-at", at["spec"], "--hold")
    expect(closed_change(out) == at["change"], "the recorded close came at %s (%s)" % (at["change"], closed_change(out)))
    points += close_points(read_changes(close_record), at)
    with open(os.path.join(s.demo, "points.json"), "w") as f:
        json.dump({"normal_seconds": normal, "points": points, "download_writes": len(download)}, f, indent=1)
    window = len(changes) - points[0]["index"]
    print("recorded %d changes, %d in the apply window; %d kill points; a normal run from the snapshot: %.1f s"
          % (len(changes), window, len(points), normal))
    for n, p in enumerate(points, 1):
        print("  %2d  %-70s %s" % (n, p["label"], " ".join(x for x in (p.get("close"), p.get("spec")) if x)))


def kill_point(s, n, p, trap, normal):
    """Kills a run from the snapshot at one point (or closes it there, and kills it later or not),
    does what the point then does to the install, and heals; returns the table's row."""
    row = {"n": n, "point": p["label"], "spec": p.get("spec") or p.get("close"), "left": "-", "runs": "-",
           "outputs": []}
    if "covered" in p:
        row.update(left=p["covered"]["left"], runs=1, seconds=p["covered"]["seconds"], healed=True,
                   result="healed in %.1f s (the snapshot itself: the set-up's recorded run)" % p["covered"]["seconds"])
        return row
    restore_snapshot(s)
    before = len(s.outputs)
    args = ["--continue", "--rate", "0", "--preload", trap]
    if p.get("close"):
        args += ["--close-at", p["close"], "--hold"]
    if p.get("spec"):
        args += ["--kill-at", p["spec"]]
    code, out = s.drive(*args)
    killed = killed_change(out)
    if p.get("close") and closed_change(out) != p["closed"]:
        row.update(result="close not reached (%s)" % (closed_change(out) or failed_reason(out)), healed=False)
    elif p.get("spec") and (killed is None or killed.split()[:2] != [p["op"], p["path"]]):
        row.update(result="kill not reached (%s)" % (killed or failed_reason(out)), healed=False)
    elif p.get("then") and not os.path.isfile(os.path.join(s.demo, "install", p["piece"])):
        row.update(result="the kill left no %s to %s" % (p["piece"], p["then"]), healed=False)
    else:
        if p.get("spec") and killed != p["change"]:
            row["point"] += " [killed at %s]" % killed
        then = THEN.get(p.get("then"))
        if then:
            then(os.path.join(s.demo, "install", p["piece"]))
        row["left"] = install_state(s)
        full = []
        runs, seconds, out = heal(s, full=full)
        row.update(runs=runs or "-", seconds=seconds, healed=runs is not None)
        fetched = "; the full patch fetched (%d bytes)" % sum(full) if sum(full) else ""
        if runs and p.get("no_full") and fetched:
            row.update(healed=False, result="healed in %.1f s, but not from the pieces kept%s" % (seconds, fetched))
        elif runs:
            row["result"] = "healed in %.1f s (normal run %.1f s)%s" % (seconds, normal, fetched)
        else:
            row["result"] = "NOT healed in %d runs: %s; left %s" % (HEAL_RUNS, failed_reason(out), install_state(s))
    row["outputs"] = s.outputs[before:]
    return row


def cut_tail(path):
    """Keeps the first half of a file, as a power cut keeps what reached the disc of one never synced."""
    os.truncate(path, os.path.getsize(path) // 2)


# What a row does to the install between the kill and the healing runs.
THEN = {"short": cut_tail, "gone": os.remove}


def client_points(changes):
    """The 64-bit client's extraction killed after its first write: at the next change the record
    makes after it."""
    first = next((i for i, c in enumerate(changes)
                  if c.path.startswith("bin64/") and c.op in WRITE_OPS and c.changes_files()), None)
    expect(first is not None, "the record extracts a 64-bit client (a write below bin64/)")
    after = next((i for i in range(first + 1, len(changes)) if changes[i].changes_files()), None)
    expect(after is not None, "the record goes on after the 64-bit client's first write")
    c = changes[after]
    n = sum(1 for d in changes[:after + 1] if d.op == c.op and d.path == c.path)
    return [{"spec": "%s:%d:%s" % (c.op, n, fn_escape(c.path)), "change": c.text(), "op": c.op, "path": c.path,
             "index": after, "label": "client extraction: after the first write of %s, before %s"
             % (changes[first].path, c.text())}]


def piece_points(points):
    """A kill in the second patch's write, whose unpacked piece is then cut short, or gone, as after
    a power cut: the redo unpacks it again from the chunks that patch_data keeps."""
    unpack = next((p for p in points if p["label"].startswith("patch 2 unpack") and p["op"] == "create"), None)
    data = next((p for p in points if p["label"].startswith("patch 2 data")), None)
    expect(unpack is not None and data is not None, "the record unpacks the second patch and writes it: %s"
           % [p["label"] for p in points])
    rows = []
    for then, what in (("short", "cut to half"), ("gone", "removed")):
        row = {k: v for k, v in data.items() if k != "covered"}
        row.update(then=then, piece=unpack["path"], no_full=True,
                   label="%s; then the unpacked piece %s" % (data["label"], what))
        rows.append(row)
    return rows


def close_points(changes, at):
    """The rows of a close at the point at: the close alone, and a kill at each step of the cut-back
    that the recorded close made (each truncation, removal or rename after the close's own change,
    counted from the run's start)."""
    close = next((i for i, c in enumerate(changes) if c.op == "CLOSE"), None)
    expect(close is not None, "the close record holds the close")
    made = next((i for i in range(close + 1, len(changes)) if changes[i].text() == at["change"]), None)
    expect(made is not None, "the close record holds the change closed at, made after the close")
    base = {"close": at["spec"], "closed": at["change"]}
    rows = [dict(base, label="close at %s" % at["label"])]
    for i in range(made + 1, len(changes)):
        c = changes[i]
        if not c.changes_files() or c.op not in CUT_BACK_OPS:
            continue
        n = sum(1 for d in changes[:i + 1] if d.op == c.op and d.path == c.path)
        rows.append(dict(base, spec="%s:%d:%s" % (c.op, n, fn_escape(c.path)), change=c.text(), op=c.op, path=c.path,
                         label="close at %s, killed at its cut-back: %s" % (at["label"].split(":")[0], c.text())))
    expect(len(rows) > 1, "the close during the apply cut the install back: %s" % [c.text() for c in changes[made:]])
    return rows


def print_row(row):
    print("%3s  %-66s | %-52s | %-4s | %s" % (row["n"], row["point"], row["left"], row["runs"], row["result"]),
          flush=True)


def kill_table(s, part, parts):
    setup = setup_folder(s)
    if os.path.exists(os.path.join(setup, "skipped.txt")):
        raise Skipped(open(os.path.join(setup, "skipped.txt")).read().strip())
    try:
        with open(os.path.join(setup, "points.json")) as f:
            facts = json.load(f)
    except (OSError, ValueError):
        raise Failure("the kill set-up's results are missing: run e2e_kill_setup first (%s)" % setup)
    points = [(n, p) for n, p in enumerate(facts["points"], 1) if (n - 1) % parts == part - 1]
    trap = trap_library(s)
    normal = facts["normal_seconds"]
    # A run spends most of its time waiting (for the browser's start, the download's turn): the
    # points run KILL_WORKERS at a time, each worker in a folder of its own.
    workers = []
    for k in range(min(KILL_WORKERS, len(points))):
        w = Scenario("%s/w%d" % (s.name, k), s.build, s.limit)
        w.began = s.began
        from_setup(w)
        workers.append(w)
    todo = list(points)
    lock = threading.Lock()
    rows = []

    def work(w):
        while True:
            with lock:
                if not todo:
                    return
                n, p = todo.pop(0)
            row = kill_point(w, n, p, trap, normal)
            with lock:
                rows.append(row)
                print_row(row)

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows.sort(key=lambda r: r["n"])
    with open(os.path.join(s.demo, "rows.json"), "w") as f:
        json.dump([{k: v for k, v in r.items() if k != "outputs"} for r in rows], f, indent=1)
    faults = [r for r in rows if not r["healed"]]
    for r in faults:
        print("---- kill point %d (%s): the end of each run's output ----" % (r["n"], r["spec"]))
        for text in r["outputs"]:
            print("\n".join(text.splitlines()[:1] + ["..."] + text.splitlines()[-8:]))
    print("\nkill table, part %d of %d (a normal run from the snapshot: %.1f s)" % (part, parts, normal))
    print_row({"n": "#", "point": "killed just before", "left": "what the killed run left", "runs": "runs",
               "result": "result"})
    for row in rows:
        print_row(row)
    expect(len(rows) == len(points), "every point ran (%d of %d)" % (len(rows), len(points)))
    expect(not faults, "%d of %d kill points did not heal: %s" % (
        len(faults), len(rows), "; ".join("#%d %s" % (r["n"], r["point"]) for r in faults)))


def stale_resume(s):
    facts = from_setup(s)
    trap = trap_library(s)
    changes = read_changes(os.path.join(setup_folder(s), "record.log"))
    # The first change after the first patch's piece is gone: the client is still revision 100.
    gone = next((i for i, c in enumerate(changes)
                 if c.op == "unlink" and c.path == "patch_data/100to101_pak" and not c.failed), None)
    expect(gone is not None, "the record removes the first patch's piece")
    after = next(c for c in changes[gone + 1:] if c.changes_files())
    n = sum(1 for c in changes[:changes.index(after) + 1] if c.op == after.op and c.path == after.path)
    code, out = s.drive("--continue", "--rate", "0", "--preload", trap, "--kill-at",
                        "%s:%d:%s" % (after.op, n, fn_escape(after.path)))
    expect(killed_change(out) == after.text(), "killed after the first patch's apply, before %s (%s)"
           % (after.text(), killed_change(out)))
    print("after the kill in the second patch's apply: %s" % install_state(s))
    # The first piece is fetched again; the run is killed once one block of it is written. Most of
    # the piece is holes then, whichever block lands first: also the records that the second patch
    # does not write over (were only those records' blocks missing, the second patch would hide
    # the holes, and the run would heal by chance).
    code, out = s.drive("--continue", "--rate", "0", "--preload", trap, "--kill-at", "pwrite:2:patch_data/100to101_pak")
    expect(killed_change(out) is not None, "killed in the first piece's second download, %d block writes long (%s)"
           % (facts["download_writes"], failed_reason(out)))
    refetched = sum(content_bytes(s.stats(), "/100to101_pak").values())
    print("killed at %s after %d bytes of the first piece were sent again; left: %s"
          % (killed_change(out), refetched, install_state(s)))
    runs, seconds, out = heal(s)
    expect(runs is not None, "healed in at most %d runs: %s; left %s" % (HEAL_RUNS, failed_reason(out), install_state(s)))
    print("healed in %d run(s), %.1f s (normal run %.1f s)" % (runs, seconds, facts["normal_seconds"]))


def flipped_piece(s):
    facts = from_setup(s)
    install = os.path.join(s.demo, "install")
    piece = os.path.join(install, "patch_data", "100to101_pak")
    env = dict(os.environ, CV_PAK_KEY=s.key())
    r = subprocess.run([os.path.join(s.build, "bin", "pak"), "list", piece], env=env, capture_output=True, text=True)
    expect(r.returncode == 0, "the kept piece lists: %s" % r.stderr.strip())
    # name, offset, stored size, spare, MD5. The largest record that the second patch leaves as it
    # is gets 64 bytes flipped in its middle: bytes no later patch writes over.
    def tree(revision):
        root = os.path.join(s.demo, "trees", revision)
        return {os.path.relpath(os.path.join(t, f), root).lower(): os.path.join(t, f)
                for t, _, fs in os.walk(root) for f in fs}
    t101, t102 = tree("101"), tree("102")
    records = []
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) < 5 or not f[-4].isdigit() or not f[-3].isdigit():
            continue
        name = " ".join(f[:-4])
        if name in t101 and name in t102 and filecmp.cmp(t101[name], t102[name], shallow=False):
            records.append((int(f[-3]), int(f[-4]), name))
    expect(records, "a record of the first patch that the second leaves alone: %r" % r.stdout[:300])
    size, offset, name = max(records)
    at = offset + size // 2
    with open(piece, "r+b") as f:
        f.seek(at)
        data = f.read(64)
        f.seek(at)
        f.write(bytes(b ^ 0xFF for b in data))
    print("flipped 64 bytes of record %s (%d bytes at %d) at %d" % (name, size, offset, at))
    code, out = s.drive("--continue", "--rate", "0")
    first = install_state(s)
    fetched = sum(content_bytes(s.stats(), "/100to101_pak").values())
    print("first run: %s; left %s; the piece fetched again: %d bytes" % (
        "OK" if code == 0 else failed_reason(out), first, fetched))
    if code == 0 and "demo: OK" in out:
        expect(fetched > 0, "a run that ends OK fetched the flipped piece again")
        return
    expect(11 not in states_of(out), "the apply refused the flipped piece; the run completed instead: %s; left %s"
           % (failed_reason(out), first))
    expect(pak_state(s, os.path.join(install, "game_pak")) == "100", "the failed apply left game_pak at revision 100: %s" % first)
    kept = [n for n in ("100to101_pak", "100to101_pak.resume") if os.path.exists(os.path.join(install, "patch_data", n))]
    expect(not kept, "the flipped piece is dropped with its resume data; kept: %s" % kept)
    code, out = s.drive("--continue", "--rate", "0")
    fetched = sum(content_bytes(s.stats(), "/100to101_pak").values())
    expect(code == 0 and "demo: OK" in out, "the next run ends OK: %s" % failed_reason(out))
    expect(fetched > 0, "the next run fetched the first piece again")
    del facts


def redo_room(s):
    """A kill in the second patch's write, then a start on a disk with no room to spare: the redo
    ends with the disk-space box and keeps the journal and the install; a run with room heals."""
    if os.geteuid() != 0:
        raise Skipped("the install's small file system is a tmpfs mounted by the driver, which needs root")
    facts = from_setup(s)
    trap = trap_library(s)
    at = next((p for p in facts["points"] if p["label"].startswith("patch 2 data") and p.get("spec")
               and not p.get("then")), None)
    expect(at is not None, "the set-up's points hold the second patch's write")
    code, out = s.drive("--continue", "--rate", "0", "--preload", trap, "--kill-at", at["spec"])
    expect(killed_change(out) == at["change"], "killed at %s (%s)" % (at["change"], killed_change(out)))
    install = os.path.join(s.demo, "install")
    journal = os.path.join(install, "game_pak.journal")
    expect(os.path.exists(journal), "the kill left the journal: %s" % install_state(s))
    print("killed at %s: %s" % (at["change"], install_state(s)))
    code, out = s.drive("--continue", "--rate", "0", "--room-kib", "0", "--room-at", "start")
    if no_namespace(code, out):
        raise Skipped("no mount namespace for the install's own file system here")
    left = install_state(s)
    print("the start on a full disk: %s; left %s" % (failed_reason(out), left))
    expect(re.search(r"^demo: the install's tmpfs shrunk to \d+ KiB", out, re.M), "the driver shrank the install's tmpfs")
    expect(code == 1 and 11 not in states_of(out), "the run on a full disk did not complete: %s" % failed_reason(out))
    boxes = [l for l in s.patcher_log().splitlines() if "MessageBox [" in l]
    expect(any("disk" in l for l in boxes), "the disk-space box was shown: %s" % boxes)
    expect(os.path.exists(journal), "the journal is kept: %s" % left)
    expect(os.path.getsize(os.path.join(install, "game_pak")) > 1 and client_stamp(s) == "client 100",
           "game_pak and the client are not cut back: %s" % left)
    full = []
    runs, seconds, out = heal(s, full=full)
    expect(runs is not None, "healed in at most %d runs with room: %s; left %s" % (HEAL_RUNS, failed_reason(out),
                                                                                  install_state(s)))
    expect(sum(full) == 0, "healed from the pieces kept, without the full patch (%d bytes fetched)" % sum(full))
    print("healed in %d run(s), %.1f s" % (runs, seconds))


# ---- a client that is not there --------------------------------------------------------------

def client_started(s, out, revision, folder="bin32"):
    """The last client started is folder's, of that revision, and every client is there and runs."""
    clients = s.client_records()
    expect(clients, "the client started: %s; left %s" % (failed_reason(out), install_state(s)))
    lines = clients[-1].splitlines()
    expect("revision=%d" % revision in lines, "the started client is revision %d: %s" % (revision, lines))
    started = os.path.join(os.path.realpath(os.path.join(s.demo, "install")), folder, "Lumenfield.exe")
    expect("exe=" + started in lines, "the started client is %s/Lumenfield.exe: %s" % (folder, lines))
    for name in sorted({"bin32", folder}):
        where = os.path.join(s.demo, "install", name)
        client = os.path.join(where, "Lumenfield.exe")
        expect(os.path.isfile(client) and os.stat(client).st_mode & 0o111,
               "%s/Lumenfield.exe is there and runs; %s holds %s" % (name, name, sorted(
                   "%s %o" % (n, os.stat(os.path.join(where, n)).st_mode & 0o777) for n in os.listdir(where)
                   if n.lower() == "lumenfield.exe") if os.path.isdir(where) else "nothing"))


def missing_client(s):
    # The patches bring a 64-bit client as well, which the page turns on: the full patch brings
    # both back, and the 64-bit one starts.
    fresh_install(s, "--no-client", "--bin64", "--page-query", "?nopause")
    expect(not os.path.exists(os.path.join(s.demo, "install", "bin32", "Lumenfield.exe")),
           "the sample install is made without its client")
    code, out = s.drive("--continue", "--rate", "0")
    full = content_bytes(s.stats(), "/102to102_pak")
    print("full patch fetched: %s; left %s" % (full, install_state(s)))
    expect(code == 0 and "demo: OK" in out, "the run ends OK: %s" % failed_reason(out))
    expect(sum(full.values()) > 0, "the full patch was fetched")
    expect(sum(content_bytes(s.stats(), "/100to101_pak").values()) == 0, "no delta was fetched")
    client_started(s, out, 102, "bin64")


def disc_install(s):
    # The strips hold a 64-bit client too, which the page turns on: it is the one that starts.
    fresh_install(s, "--disc", "--bin64", "--page-query", "?nopause")
    install = os.path.join(s.demo, "install")
    strips = [n for n in os.listdir(install) if re.fullmatch(r"102to102_pak_c\d\d", n)]
    expect(len(strips) > 1 and os.path.isfile(os.path.join(install, "manifest.g")),
           "the disc install's strips and manifest are made: %s" % sorted(os.listdir(install)))
    expect(not os.path.exists(os.path.join(install, "game_pak"))
           and not os.path.exists(os.path.join(install, "bin32", "Lumenfield.exe")), "no game_pak and no client")
    code, out = s.drive("--continue", "--rate", "0")
    print("from %d strips: %s; left %s" % (len(strips), "OK" if code == 0 else failed_reason(out), install_state(s)))
    expect(3 in states_of(out), "the strips were merged (PS_UNPACK): states %s" % states_of(out))
    expect(code == 0 and "demo: OK" in out, "the run ends OK: %s" % failed_reason(out))
    expect(sum(content_bytes(s.stats()).values()) == 0, "nothing was downloaded: %s" % content_bytes(s.stats()))
    client_started(s, out, 102, "bin64")


SCENARIOS = {
    "demo_run": (demo_run, 150),
    "run_again": (run_again, 150),
    "pause": (pause, 150),
    "sigterm_continue": (sigterm_continue, 200),
    "sigkill_continue": (sigkill_continue, 200),
    "spoiled": (spoiled, 240),
    "service_down": (service_down, 90),
    "window": (window, 150),
    "disk_full": (disk_full, 150),
    "kill_setup": (kill_setup, 270),
    "kill_table": (kill_table, 900),
    "stale_resume": (stale_resume, 300),
    "flipped_piece": (flipped_piece, 200),
    "redo_room": (redo_room, 200),
    "missing_client": (missing_client, 150),
    "disc_install": (disc_install, 150),
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--build", required=True)
    p.add_argument("--part", type=int, default=1, help="kill_table: which part of the kill points")
    p.add_argument("--parts", type=int, default=1, help="kill_table: in how many parts the points are run")
    args = p.parse_args()
    run, limit = SCENARIOS[args.scenario]
    name = args.scenario
    if args.scenario == "kill_table":
        if not 1 <= args.part <= args.parts:
            p.error("--part must lie between 1 and --parts")
        name = "kill_table_%d" % args.part
        scenario_run = run
        run = lambda s: scenario_run(s, args.part, args.parts)
    s = Scenario(name, args.build, limit)
    try:
        run(s)
    except Skipped as e:
        print("SKIPPED %s: %s" % (name, e))
        return 0
    except Failure as e:
        print(s.tails())
        print("FAILED %s: %s" % (name, e))
        return 1
    print("\n".join(s.outputs[-1:]))
    print("PASSED %s in %.1f s" % (name, time.monotonic() - s.began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
