#!/usr/bin/env python3
"""End-to-end scenarios: the real patcher, its page and browser, the local servers and the game
client, driven by the demo's driver (tools/demo/run_demo.py) in a network namespace of its own.

    e2e_test.py SCENARIO --build BUILD

Each scenario works in BUILD/e2e/<scenario>/, has a time limit, and prints the tail of every log
when it fails. Scenarios: demo_run, run_again, pause, sigterm_continue, sigkill_continue, spoiled,
service_down, window, disk_full. A scenario that cannot run here prints "SKIPPED <scenario>: why" and
exits 0.
"""

import argparse
import filecmp
import glob
import json
import os
import re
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
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        socket_path = "/tmp/.X11-unix/X%d" % display
        deadline = time.monotonic() + 20
        while not os.path.exists(socket_path):
            expect(xvfb.poll() is None and time.monotonic() < deadline, "Xvfb started")
            time.sleep(0.05)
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


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise Failure("no free X display number")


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
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--build", required=True)
    args = p.parse_args()
    run, limit = SCENARIOS[args.scenario]
    s = Scenario(args.scenario, args.build, limit)
    try:
        run(s)
    except Skipped as e:
        print("SKIPPED %s: %s" % (args.scenario, e))
        return 0
    except Failure as e:
        print(s.tails())
        print("FAILED %s: %s" % (args.scenario, e))
        return 1
    print("\n".join(s.outputs[-1:]))
    print("PASSED %s in %.1f s" % (args.scenario, time.monotonic() - s.began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
