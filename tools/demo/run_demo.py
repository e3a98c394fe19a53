#!/usr/bin/env python3
"""The demo's driver: one patch run of the real patcher on a sample install, in a network namespace.

    run_demo.py --build BUILD --demo DIR [--continue] [--headless] [--fresh-install-only]
                [--faults FILE] [--down SERVER] [--rate BYTES] [--unit-kib N] [--bulk-mib N]
                [--piece-kib N] [--no-full] [--page-query TEXT] [--timeout S] [--room-kib K]
                [--room-at start] [--disc] [--no-client] [--bin64]
                [--preload LIB [--event-log FILE] [--kill-at OP:N:PATTERN] [--close-at OP:N:PATTERN [--hold]]]

It makes a fresh sample install in DIR (tools/sample-install, unless --continue), enters a network
namespace of its own (root: unshare -n, else unshare -rn) with loopback and a veth adapter with a
fixed MAC as default route (nothing leaves the machine: both ends stay inside), starts the local
servers (the patch service on 127.0.0.1:8080, two content servers on 8081 and 8082) and the
patcher, follows the run, checks the result and stops what it started, each by its process id.

It prints each patch state in words with the seconds since the start, a live line (percent, MiB
done of total, rate, time left, bytes each content server sent), the client's output, and a last
line "demo: OK ..." or "demo: FAILED ..." with the reason and the patcher's exit code. Ctrl-C asks
the patcher to close (as a window close does), then stops the servers and says how to go on.

With --room-kib K (root only) the install lives on a file system of its own for the run: the
namespace gets a mount namespace too, a tmpfs receives a copy of DIR/install and is mounted over it,
so every path stays the same. Once the download starts the tmpfs shrinks to what it holds, plus the
patch files the run downloads, plus K KiB: the download fits, and only K KiB are left to apply the
patches, as on a nearly full disk. With --room-at start it shrinks before the patcher starts, to
what it holds plus K KiB, with no room kept for a download: what the start does before any download
(the redo of an apply cut short) has only those K KiB. When the run ends,
however it ends, the tmpfs's install is copied back to the disc, so a later --continue goes on
from it.

With --disc the fresh install is a first install from disc strips: the full pak cut into strips
beside manifest.g in the install root, no game_pak and no client. --no-client takes the client
away before the run (a fresh install's or the one --continue finds). With --bin64 the sample's
trees, patches and full pak hold a 64-bit client too (bin64/Lumenfield.exe, not in the install
itself) and patch.g turns the 64-bit client on, which the page then starts.

With --preload LIB (tests/e2e/write_trap.c) the patcher runs with that library preloaded: it logs
every change the patcher makes below the install to --event-log FILE (default logs/file_events.log)
and, with --kill-at OP:N:PATTERN, kills the patcher with SIGKILL just before the N-th change of
that op on a path that matches the pattern. The driver then names the change it was killed at.
With --close-at OP:N:PATTERN the trap asks the patcher to close (SIGTERM, as the window's close
does) just before the N-th such change, and with --hold the thread that makes it waits there until
the rest of the patcher waits for it: the close then finds that work unfinished, however slow its
shut-down. --kill-at still counts from the run's start. The driver names the change closed at.

Every folder the patcher or the browser uses (HOME, XDG_*, CV_*) points into DIR. The exit code is
0 for OK, 1 for FAILED, 2 when no namespace could be made, 130 after Ctrl-C.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SERVE = os.path.join(SOURCE, "tools", "test-servers", "serve.py")
PAGE = os.path.join(HERE, "page")

SERVICE_PORT, CONTENT_PORTS = 8080, (8081, 8082)
MAC = "02:00:00:00:00:01"
REVISION = 100
NS_MARK = "CV_DEMO_IN_NAMESPACE"

STATES = [
    ("PS_INIT", "starting"),
    ("PS_QUERY_SERVICE", "asking the patch service"),
    ("PS_QUERY_UPDATE_PATCHER", "updating the patcher"),
    ("PS_UNPACK", "installing from disc"),
    ("PS_QUERY_PATCH", "looking for patches"),
    ("PS_VERIFY_MASTER_PAK", "checking the game files"),
    ("PS_INIT_DOWNLOAD", "preparing the download"),
    ("PS_PRE_DOWNLOADING", "download ready"),
    ("PS_DOWNLOADING", "downloading"),
    ("PS_PAUSE", "paused"),
    ("PS_APPLYING", "applying the patches"),
    ("PS_COMPLETED", "complete, ready to play"),
]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="the build folder (patcher, pak, sample_install)")
    p.add_argument("--demo", required=True, help="the demo's folder (install, servers, logs)")
    p.add_argument("--continue", dest="cont", action="store_true",
                   help="run the patcher again on the existing install")
    p.add_argument("--headless", action="store_true", help="no window even when a display is set")
    p.add_argument("--fresh-install-only", action="store_true", help="make the sample install and stop")
    p.add_argument("--faults", help="a fault table for the servers (tools/test-servers/serve.py)")
    p.add_argument("--down", action="append", default=[], choices=["service", "content2"],
                   help="a server that is not started")
    p.add_argument("--rate", type=float, default=470000,
                   help="bytes per second each content server sends (0: no limit)")
    p.add_argument("--unit-kib", type=int, default=1024, help="size unit of the sample's changing files")
    p.add_argument("--bulk-mib", type=int, default=0, help="unchanging bulk added to the sample")
    p.add_argument("--piece-kib", type=int, default=64)
    p.add_argument("--no-full", action="store_true", help="no full pak for a client without a revision")
    p.add_argument("--page-query", default="", help="appended to the page's address (e.g. ?nopause)")
    p.add_argument("--timeout", type=float, default=0, help="give up after this many seconds (0: never)")
    p.add_argument("--room-kib", type=kib, default=None, metavar="K",
                   help="root only: the install on a tmpfs of its own that, once the download starts, "
                        "keeps room for the download and K KiB more (a disk that fills up)")
    p.add_argument("--disc", action="store_true",
                   help="a fresh install from disc strips: the full pak in strips with manifest.g, no game_pak, no client")
    p.add_argument("--room-at", choices=["download", "start"], default="download",
                   help="with --room-kib: when the tmpfs shrinks (once the download starts, or before the patcher does)")
    p.add_argument("--no-client", action="store_true", help="the client is taken away before the run")
    p.add_argument("--bin64", action="store_true",
                   help="a fresh install whose patches bring a 64-bit client too, with the 64-bit client turned on")
    p.add_argument("--preload", metavar="LIB", help="a library preloaded into the patcher (tests/e2e/write_trap.c)")
    p.add_argument("--event-log", metavar="FILE", help="with --preload: where the patcher's file changes are logged")
    p.add_argument("--kill-at", metavar="OP:N:PATTERN",
                   help="with --preload: SIGKILL before the N-th change OP on a path below the install matching PATTERN")
    p.add_argument("--close-at", metavar="OP:N:PATTERN",
                   help="with --preload: SIGTERM (a close) before the N-th change OP on a path matching PATTERN")
    p.add_argument("--hold", action="store_true",
                   help="with --close-at: the closing thread waits until the rest of the patcher waits for it")
    args = p.parse_args(argv)
    if (args.event_log or args.kill_at or args.close_at) and not args.preload:
        p.error("--event-log, --kill-at and --close-at need --preload")
    if args.hold and not args.close_at:
        p.error("--hold needs --close-at")
    for name in ("kill_at", "close_at"):
        value = getattr(args, name)
        if value and not re.fullmatch(r"[a-z*]+:[1-9][0-9]*:.+", value):
            p.error("--%s wants OP:N:PATTERN, N from 1" % name.replace("_", "-"))
    return args


def kib(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("a size in KiB, 0 or more")
    return value


# ---- the namespace ------------------------------------------------------------------------------

def enter_namespace(argv, own_mounts=False):
    """Runs this script again inside a new network namespace; returns its exit code.

    own_mounts: a mount namespace as well, whose mounts go away with it and are never seen outside."""
    if shutil.which("unshare") is None:
        print("demo: cannot make a network namespace: unshare (util-linux) is missing", flush=True)
        return 2
    if own_mounts and os.geteuid() != 0:
        print("demo: --room-kib needs root: the install's own file system is a tmpfs mounted in a "
              "mount namespace of the run's own", flush=True)
        return 2
    cmd = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    if own_mounts:
        cmd += ["-m", "--propagation", "private"]
    env = dict(os.environ)
    env[NS_MARK] = "1"
    probe = subprocess.run(cmd + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("demo: cannot make a network namespace (%s): %s" % (" ".join(cmd), probe.stderr.strip()), flush=True)
        print("demo: the patcher's torrent session would start port mapping on the host network, so the demo "
              "does not run there; allow unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1) "
              "or run as root", flush=True)
        return 2
    # The shell's Ctrl-C reaches the process group: the namespace's process is this script itself
    # (unshare execs it), so it gets the signal and stops its children in order.
    proc = subprocess.Popen(cmd + [sys.executable, os.path.abspath(__file__)] + argv, env=env)
    while True:
        try:
            return proc.wait()
        except KeyboardInterrupt:
            continue


def set_up_network():
    """Loopback up; a veth pair with the fixed MAC as the default route, both ends inside."""
    steps = [
        ["ip", "link", "set", "lo", "up"],
        ["ip", "link", "add", "cvdemo0", "type", "veth", "peer", "name", "cvdemo1"],
        ["ip", "link", "set", "cvdemo0", "address", MAC],
        ["ip", "addr", "add", "10.213.0.1/24", "dev", "cvdemo0"],
        ["ip", "link", "set", "cvdemo0", "up"],
        ["ip", "link", "set", "cvdemo1", "up"],
        ["ip", "route", "add", "default", "via", "10.213.0.2", "dev", "cvdemo0"],
    ]
    for step in steps:
        r = subprocess.run(step, capture_output=True, text=True)
        if r.returncode != 0:
            return "%s: %s" % (" ".join(step), r.stderr.strip())
    return None


def display_reachable(env):
    """None when a window can reach the user's display from here, else why not."""
    wayland = env.get("WAYLAND_DISPLAY")
    if wayland:
        path = wayland if wayland.startswith("/") else os.path.join(env.get("XDG_RUNTIME_DIR", ""), wayland)
        return connect_unix(path, "Wayland display " + wayland)
    display = env.get("DISPLAY", "")
    m = re.fullmatch(r"(unix)?:(\d+)(\.\d+)?", display)
    if m is None:
        return "display %s is not a local one (only its socket is reachable from the namespace)" % display
    return connect_unix("/tmp/.X11-unix/X" + m.group(2), "X display " + display)


def connect_unix(path, what):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(2)
        s.connect(path)
        return None
    except OSError as e:
        return "%s is not reachable (%s: %s)" % (what, path, e.strerror)
    finally:
        s.close()


# ---- the run ------------------------------------------------------------------------------------

class Demo:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.demo = os.path.abspath(args.demo)
        self.install = os.path.join(self.demo, "install")
        self.logs = os.path.join(self.demo, "logs")
        self.home = os.path.join(self.demo, "home")
        self.servers = None
        self.patcher = None
        self.interrupted = False
        self.started = time.monotonic()
        self.tty = sys.stdout.isatty()
        self.live_shown = False
        self.state_times = []
        # The install's own file system (--room-kib): mounted on the staging folder, then over the
        # install; each flag says which step is in place, for the way back.
        self.room = os.path.join(self.demo, "room")
        self.room_mounted = False
        self.room_in_use = False
        self.room_squeezed = False
        self.room_errors = []

    # -- output --
    def say(self, text):
        if self.live_shown:
            sys.stdout.write("\r\033[K")
            self.live_shown = False
        print(text, flush=True)

    def live(self, text):
        if self.tty:
            sys.stdout.write("\r\033[K" + text)
            sys.stdout.flush()
            self.live_shown = True
        else:
            print(text, flush=True)

    def seconds(self):
        return time.monotonic() - self.started

    # -- the sample install --
    def key(self):
        with open(os.path.join(self.demo, "pak.key")) as f:
            return f.read().strip()

    def make_install(self):
        os.makedirs(self.demo, exist_ok=True)
        for sub in ("install", "content", "service", "trees", "home", "tmp", "run", "logs"):
            shutil.rmtree(os.path.join(self.demo, sub), ignore_errors=True)
        # A throwaway key for this install only; never printed.
        key_file = os.path.join(self.demo, "pak.key")
        fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, (secrets.token_hex(16) + "\n").encode())
        os.close(fd)
        env = dict(os.environ, CV_PAK_KEY=self.key())
        tool = os.path.join(self.build, "bin", "sample_install")
        client = os.path.join(self.build, "tools", "sample-client", "Lumenfield.exe")
        cmd = [tool, "make", self.demo, "--client", client, "--page", PAGE,
               "--page-url", "http://127.0.0.1:%d/page/index.html%s" % (CONTENT_PORTS[0], self.args.page_query),
               "--revision", str(REVISION), "--unit-kib", str(self.args.unit_kib),
               "--bulk-mib", str(self.args.bulk_mib), "--piece-kib", str(self.args.piece_kib)]
        if self.args.no_full:
            cmd.append("--no-full")
        if self.args.disc:
            cmd.append("--disc")
        if self.args.bin64:
            cmd.append("--bin64")
        for port in CONTENT_PORTS:
            cmd += ["--seed", "http://127.0.0.1:%d/" % port]
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("the sample install failed: " + (r.stderr.strip() or r.stdout.strip()))
        self.say("demo: " + r.stdout.strip())
        # The patcher beside its libraries and modules, as a game's bin32 folder holds them.
        bin32 = os.path.join(self.install, "bin32")
        built = os.path.join(self.build, "bin")
        for name in sorted(os.listdir(built)):
            if name == "patcher" or name == "cvcrashreport" or name.endswith(".so"):
                shutil.copy2(os.path.join(built, name), os.path.join(bin32, name))

    # -- the install's own file system --
    def mount_room(self):
        """A tmpfs with a copy of the install, mounted over the install (in this mount namespace)."""
        if os.path.ismount(self.room):
            raise RuntimeError("%s is already a mount point" % self.room)
        os.makedirs(self.room, exist_ok=True)
        if os.listdir(self.room):
            raise RuntimeError("the staging folder %s is not empty" % self.room)
        # Generous: a tmpfs takes memory only for what is written, and the squeeze sets the real size.
        # Its root is the install's folder, whose mode the copy does not take over from a tmpfs's
        # default (1777): it is given at the mount.
        st = os.stat(self.install)
        run_step(["mount", "-t", "tmpfs", "-o", "size=2g,mode=%o,uid=%d,gid=%d" % (st.st_mode & 0o7777, st.st_uid, st.st_gid),
                  "cvdemo-room", self.room])
        self.room_mounted = True
        run_step(["cp", "-a", "--", os.path.join(self.install, "."), self.room])
        run_step(["mount", "--bind", self.room, self.install])
        self.room_in_use = True
        self.say("demo: the install on a tmpfs of its own (%d KiB copied); %s" % (
            room_used(self.room) // 1024, "before the patcher starts it keeps %d KiB beyond what it holds"
            % self.args.room_kib if self.args.room_at == "start" else
            "once the download starts it keeps room for the download and %d KiB" % self.args.room_kib))

    def download_room(self):
        """What the run's download can still write at most: the patch files it fetches, each
        rounded up to whole pages as a tmpfs counts them, less what patch_data already holds of
        them (a run that goes on keeps its pieces in place). The page and the full pak are not
        fetched."""
        page = os.sysconf("SC_PAGE_SIZE")
        content = os.path.join(self.demo, "content")
        skip = {os.path.join(content, "page"), os.path.join(content, "%dto%d_pak" % (REVISION + 2, REVISION + 2))}
        total = 0
        for top, dirs, files in os.walk(content):
            dirs[:] = [d for d in dirs if os.path.join(top, d) not in skip]
            for name in files:
                path = os.path.join(top, name)
                if path in skip:
                    continue
                size = -(-os.path.getsize(path) // page) * page
                try:
                    held = os.stat(os.path.join(self.install, "patch_data", os.path.relpath(path, content))).st_blocks * 512
                except OSError:
                    held = 0
                total += max(0, size - held)
        return total

    def squeeze_room(self, errors):
        """Leaves the download its room and only --room-kib KiB beyond it; a failure goes to errors."""
        self.room_squeezed = True
        # The download goes on while this measures: what it still needs is read first, what the
        # file system holds second. A block written between the two reads is then counted twice
        # (as still needed and as held), never in neither: a race can only leave the run more
        # room than asked, never make the download itself run out.
        download = self.download_room() if self.args.room_at == "download" else 0
        held = room_used(self.room)
        size_kib = (held + download) // 1024 + self.args.room_kib
        r = subprocess.run(["mount", "-o", "remount,size=%dk" % size_kib, self.room], capture_output=True, text=True)
        if r.returncode != 0:
            why = "the install's tmpfs could not shrink to %d KiB: %s" % (size_kib, (r.stderr or r.stdout).strip())
            errors.append(why)
            self.say("demo: " + why)
            return
        self.say("demo: the install's tmpfs shrunk to %d KiB at %.1f s: %d KiB held, %d KiB for the download, "
                 "%d KiB left to apply" % (size_kib, self.seconds(), held // 1024, download // 1024, self.args.room_kib))

    def unmount_room(self):
        """Copies the tmpfs's install back to the disc and takes the mounts away."""
        if self.room_in_use:
            r = subprocess.run(["umount", self.install], capture_output=True, text=True)
            if r.returncode != 0:
                # A process that outlived the run may still hold a file or its folder there: the
                # mount goes once it lets go, the copy below does not need to wait for it.
                self.say("demo: the install's mount is busy (%s); detaching it" % (r.stderr or r.stdout).strip())
                subprocess.run(["umount", "-l", self.install], capture_output=True)
            self.room_in_use = False
            # The copy goes beside the install first: a copy cut short leaves the install on the
            # disc as the run found it, not half of each.
            back = self.install + ".back"
            old = self.install + ".old"
            for path in (back, old):
                shutil.rmtree(path, ignore_errors=True)
            r = subprocess.run(["cp", "-a", "--", self.room, back], capture_output=True, text=True)
            if r.returncode != 0:
                shutil.rmtree(back, ignore_errors=True)
                self.say("demo: the install could not be copied back to the disc; the run's changes are lost: "
                         + (r.stderr or r.stdout).strip())
            else:
                try:
                    os.rename(self.install, old)
                    os.rename(back, self.install)
                    shutil.rmtree(old, ignore_errors=True)
                    self.say("demo: the install copied back to the disc (%d KiB)" % (room_used(self.room) // 1024))
                except OSError as e:
                    self.say("demo: the install's copy could not take the install's place: %s (the copy is %s, "
                             "the install as the run found it %s)" % (e, back, self.install if os.path.isdir(self.install) else old))
        if self.room_mounted:
            subprocess.run(["umount", self.room], capture_output=True)
            if os.path.ismount(self.room):
                subprocess.run(["umount", "-l", self.room], capture_output=True)
            self.room_mounted = False
            try:
                os.rmdir(self.room)
            except OSError:
                pass

    # -- environment --
    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CV_", "XDG_", "SDL_")) and k not in ("HOME", "TMPDIR")}
        d = self.demo
        folders = {
            "HOME": self.home,
            "TMPDIR": os.path.join(d, "tmp"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(d, "run"),
            "CV_PRODUCT_ROOT_DIR": os.path.join(self.home, ".local", "share"),
            "CV_DOCUMENTS_DIR": os.path.join(self.home, "Documents"),
            "CV_TEMP_DIR": os.path.join(d, "tmp"),
            "CV_RUNTIME_DIR": os.path.join(d, "run", "corvane"),
            "CV_CONFIG_DIR": os.path.join(self.home, ".config", "corvane"),
            "CV_DESKTOP_DIR": os.path.join(self.home, "Desktop"),
        }
        for path in folders.values():
            os.makedirs(path, exist_ok=True)
        os.chmod(folders["XDG_RUNTIME_DIR"], 0o700)
        env.update(folders)
        env["CV_MESSAGEBOX_ANSWERS"] = ",".join(["ok"] * 16)
        env["CV_SAMPLE_CLIENT_RECORD"] = os.path.join(self.logs, "client.record")
        env["CV_DEMO_MARK"] = os.path.basename(d) + "-" + str(os.getpid())
        # Kept from the user's session: the display and how to reach it.
        window = None
        if not self.args.headless and (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            wayland = os.environ.get("WAYLAND_DISPLAY")
            if wayland and not wayland.startswith("/"):
                env["WAYLAND_DISPLAY"] = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), wayland)
            if os.environ.get("DISPLAY") and "XAUTHORITY" not in env:
                own = os.path.join(os.path.expanduser("~"), ".Xauthority")
                if os.path.exists(own):
                    env["XAUTHORITY"] = own
            why = display_reachable(env)
            if why is None:
                window = os.environ.get("WAYLAND_DISPLAY") or os.environ.get("DISPLAY")
            else:
                self.say("demo: no window: " + why + "; running headless")
        if window is None:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            env["SDL_VIDEODRIVER"] = "offscreen"
        self.window = window
        return env

    # -- servers --
    def start_servers(self, env):
        ready = os.path.join(self.logs, "servers.ready")
        if os.path.exists(ready):
            os.remove(ready)
        cmd = [sys.executable, SERVE, "--service", os.path.join(self.demo, "service"),
               "--content", os.path.join(self.demo, "content"), "--ready", ready,
               "--record", os.path.join(self.logs, "requests.record"),
               "--request-log", os.path.join(self.logs, "requests.log"),
               "--stats", os.path.join(self.logs, "stats.json"),
               "--service-port", str(SERVICE_PORT), "--content-port", str(CONTENT_PORTS[0]),
               "--rate", str(self.args.rate), "--ignore-stdin"]
        if "content2" not in self.args.down:
            cmd += ["--content-port", str(CONTENT_PORTS[1])]
        if "service" in self.args.down:
            cmd += ["--no-service"]
        if self.args.faults:
            cmd += ["--faults", os.path.abspath(self.args.faults)]
        with open(os.path.join(self.logs, "servers.out"), "ab") as out:
            self.servers = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                            env=env, start_new_session=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.servers.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the servers did not start (see %s)" % os.path.join(self.logs, "servers.out"))
            time.sleep(0.05)
        with open(os.path.join(self.logs, "servers.pid"), "w") as f:
            f.write("%d\n" % self.servers.pid)

    def stop(self, proc, grace):
        if proc is None or proc.poll() is not None:
            return
        try:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        except ProcessLookupError:
            pass

    # -- the patcher --
    def remove_client(self):
        bin32 = os.path.join(self.install, "bin32")
        for name in os.listdir(bin32) if os.path.isdir(bin32) else []:
            if name.lower() == "lumenfield.exe":
                os.remove(os.path.join(bin32, name))
                self.say("demo: the client bin32/%s taken away" % name)

    def trap_environment(self, env):
        """The patcher's environment with the write trap armed (--preload), else env itself."""
        if not self.args.preload:
            return env
        env = dict(env)
        env["LD_PRELOAD"] = os.path.abspath(self.args.preload)
        env["WRITE_TRAP_PROGRAM"] = "patcher"
        # The trap names files by the paths /proc gives, with no link in them.
        env["WRITE_TRAP_ROOT"] = os.path.realpath(self.install)
        env["WRITE_TRAP_LOG"] = self.event_log
        if self.args.kill_at:
            env["WRITE_TRAP_KILL"] = self.args.kill_at
        if self.args.close_at:
            env["WRITE_TRAP_CLOSE"] = self.args.close_at
        if self.args.hold:
            env["WRITE_TRAP_HOLD"] = "1"
        return env

    def killed_at(self, mark="KILL"):
        """The change the write trap killed the patcher before (mark CLOSE: closed it before), in
        this run; None when it did not."""
        if not self.args.preload:
            return None
        try:
            with open(self.event_log, "rb") as f:
                f.seek(self.event_log_at)
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return None
        kills = [l.split("\t", 1)[1].replace("\t", " ").strip() for l in lines if l.startswith(mark + "\t")]
        return kills[0] if kills else None

    def start_patcher(self, env):
        try:
            self.old_log = os.stat(self.patcher_log()).st_ino
        except OSError:
            self.old_log = None
        env = self.trap_environment(env)
        out = open(os.path.join(self.logs, "patcher.out"), "ab")
        cmd = [os.path.join(self.install, "bin32", "patcher"), "demo-key&cv"]
        self.patcher = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                        cwd=self.install, start_new_session=True)
        out.close()
        with open(os.path.join(self.logs, "patcher.pid"), "w") as f:
            f.write("%d\n" % self.patcher.pid)

    def patcher_log(self):
        return os.path.join(self.home, "Documents", "Lumenfield", "Patcher.log")

    def follow(self):
        """Follows the patcher's log and output until it ends; returns what was seen."""
        seen = {"states": [], "boxes": [], "errors": list(self.room_errors), "client": [], "step": 0, "goal": 0,
                "client_started": False}
        log_path = self.patcher_log()
        out_path = os.path.join(self.logs, "patcher.out")
        log_at = 0
        # Earlier runs' output stays in the file; only this run's is followed.
        out_at = os.path.getsize(out_path) if os.path.exists(out_path) else 0
        stats_path = os.path.join(self.logs, "stats.json")
        rate_samples = []
        last_live = 0.0
        deadline = time.monotonic() + self.args.timeout if self.args.timeout else None
        asked_to_close = None
        while True:
            ended = self.patcher.poll() is not None
            if self.interrupted and asked_to_close is None:
                asked_to_close = time.monotonic()
                self.say("demo: Ctrl-C: asking the patcher to close...")
                try:
                    os.kill(self.patcher.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if asked_to_close is not None and not ended and time.monotonic() - asked_to_close > 30:
                self.say("demo: the patcher did not close in 30 s; ending it")
                os.kill(self.patcher.pid, signal.SIGKILL)
            if deadline is not None and not ended and time.monotonic() > deadline:
                self.say("demo: time limit of %.0f s reached; ending the patcher" % self.args.timeout)
                seen["errors"].append("time limit of %.0f s reached" % self.args.timeout)
                os.kill(self.patcher.pid, signal.SIGKILL)
                deadline = None
            if self.new_log(log_path):
                log_at = self.read_new(log_path, log_at, lambda line: self.on_log_line(line, seen))
            out_at = self.read_new(out_path, out_at, lambda line: self.on_output_line(line, seen))
            stats = read_json(stats_path)
            now = time.monotonic()
            if now - last_live >= (0.25 if self.tty else 2.0) and not ended:
                state = seen["states"][-1][1] if seen["states"] else 0
                if state in (8, 9, 10):
                    self.live(self.live_text(seen, stats, rate_samples, now))
                    last_live = now
            if ended:
                break
            time.sleep(0.1)
        # The last lines, and the client's output (it starts as the patcher ends).
        wait_until = time.monotonic() + 5
        record = os.path.join(self.logs, "client.record")
        while True:
            if os.path.exists(log_path):
                log_at = self.read_new(log_path, log_at, lambda line: self.on_log_line(line, seen))
            out_at = self.read_new(out_path, out_at, lambda line: self.on_output_line(line, seen))
            client_done = os.path.exists(record) and open(record).read().count("--\n") > self.client_records_before
            if client_done or time.monotonic() > wait_until or not seen["client_started"]:
                if client_done:
                    time.sleep(0.2)
                    out_at = self.read_new(out_path, out_at, lambda line: self.on_output_line(line, seen))
                break
            time.sleep(0.1)
        seen["exit"] = self.patcher.returncode
        seen["client_done"] = os.path.exists(record) and open(record).read().count("--\n") > self.client_records_before
        return seen

    def new_log(self, path):
        """True once the log is this run's: each start moves the last one into LogBackups."""
        try:
            return os.stat(path).st_ino != self.old_log
        except OSError:
            return False

    def read_new(self, path, at, handle):
        try:
            with open(path, "rb") as f:
                f.seek(at)
                data = f.read()
        except OSError:
            return at
        end = data.rfind(b"\n")
        if end < 0:
            return at
        for raw in data[:end].split(b"\n"):
            handle(raw.decode("utf-8", "replace"))
        return at + end + 1

    def on_log_line(self, line, seen):
        m = re.search(r"NOTICE: set state \((\d+)\)", line)
        if m:
            n = int(m.group(1))
            if not seen["states"] or seen["states"][-1][1] != n:
                seen["states"].append((self.seconds(), n))
                # Wall-clock times of the states, beside the servers' request log.
                self.state_times.append((time.time(), n))
                with open(os.path.join(self.logs, "states.json"), "w") as f:
                    json.dump(self.state_times, f)
                name, words = STATES[n] if 0 <= n < len(STATES) else ("?", "?")
                self.say("%6.1f s  %-22s %s" % (self.seconds(), name, words))
                # The download's disk check is behind it by now: the disk fills up from here on.
                if n == 8 and self.room_in_use and not self.room_squeezed:
                    self.squeeze_room(seen["errors"])
            return
        m = re.search(r"demo-page: progress (\d+) (\d+)", line)
        if m:
            seen["step"], seen["goal"] = int(m.group(1)), int(m.group(2))
            return
        m = re.search(r"demo-page: (.*)", line)
        if m:
            text = m.group(1).strip().rstrip("\"'")
            if re.match(r"(pause|resume|start|agree) pressed|legal popup", text):
                self.say("%6.1f s    page: %s" % (self.seconds(), text))
            return
        m = re.search(r"MessageBox \[([^\]]*)\] (.*?)( -> \S+)?$", line)
        if m:
            seen["boxes"].append("[%s] %s" % (m.group(1), m.group(2).strip()))
            self.say("%6.1f s  message box: [%s] %s" % (self.seconds(), m.group(1), m.group(2).strip()))
            return
        if line.startswith("[Error"):
            seen["errors"].append(re.sub(r"^\[[^\]]*\]", "", line).strip())
        if "starting duskmere" in line:
            seen["client_started"] = True

    def on_output_line(self, line, seen):
        if line.startswith("client: "):
            seen["client"].append(line[8:])
            self.say("         client: " + line[8:])

    def live_text(self, seen, stats, samples, now):
        step, goal = seen["step"], seen["goal"]
        sent = {server: sum(v.values()) for server, v in (stats or {}).items() if server.startswith("content")}
        total_sent = sum(sent.values())
        samples.append((now, total_sent))
        while len(samples) > 2 and now - samples[0][0] > 3:
            samples.pop(0)
        rate = 0.0
        if len(samples) >= 2 and samples[-1][0] > samples[0][0]:
            rate = (samples[-1][1] - samples[0][1]) / (samples[-1][0] - samples[0][0])
        pct = 100.0 * step / goal if goal else 0.0
        left = "?"
        if rate > 0 and goal:
            left = "%.0f s" % max(0.0, (goal - max(step, min(total_sent, goal))) / rate)
        servers = ", ".join("%s %.1f MiB" % (k, v / 1048576.0) for k, v in sorted(sent.items()))
        return "  %3.0f%%  %.1f of %.1f MiB  %.2f MiB/s  %s left  [%s]" % (
            pct, step / 1048576.0, goal / 1048576.0, rate / 1048576.0, left, servers or "no bytes yet")

    # -- result --
    def check_result(self):
        env = dict(os.environ, CV_PAK_KEY=self.key())
        r = subprocess.run([os.path.join(self.build, "bin", "sample_install"), "check", self.demo, self.install],
                           env=env, capture_output=True, text=True)
        return r.returncode == 0, (r.stdout + r.stderr).strip()

    def processes_left(self, mark):
        left = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("CV_DEMO_MARK=" + mark).encode() in f.read().split(b"\0"):
                        with open("/proc/%s/comm" % pid) as c:
                            left.append("%s (%s)" % (pid, c.read().strip()))
            except OSError:
                continue
        return left

    def run(self):
        signal.signal(signal.SIGINT, self.on_interrupt)
        signal.signal(signal.SIGTERM, self.on_interrupt)
        if not self.args.cont:
            self.make_install()
        elif not os.path.exists(os.path.join(self.install, "bin32", "patcher")):
            self.say("demo: nothing to continue: no install in %s (run without --continue first)" % self.install)
            return 1
        if self.args.no_client:
            self.remove_client()
        if self.args.fresh_install_only:
            return 0
        os.makedirs(self.logs, exist_ok=True)
        self.event_log = os.path.abspath(self.args.event_log or os.path.join(self.logs, "file_events.log"))
        self.event_log_at = os.path.getsize(self.event_log) if os.path.exists(self.event_log) else 0
        why = set_up_network()
        if why is not None:
            self.say("demo: cannot set up the namespace's network: " + why)
            return 2
        env = self.environment()
        record = os.path.join(self.logs, "client.record")
        self.client_records_before = open(record).read().count("--\n") if os.path.exists(record) else 0
        self.say("demo: %s in %s, %s" % ("continuing the run" if self.args.cont else "fresh sample install",
                                         self.install, "window on " + self.window if self.window else "headless"))
        self.started = time.monotonic()
        try:
            if self.args.room_kib is not None:
                self.mount_room()
                if self.args.room_at == "start":
                    self.squeeze_room(self.room_errors)
            try:
                self.start_servers(env)
                self.start_patcher(env)
                seen = self.follow()
            finally:
                self.stop(self.patcher, 30)
            self.stop(self.servers, 10)
            # The browser's processes and the client may still be ending: a little time for them.
            deadline = time.monotonic() + 5
            while self.processes_left(env["CV_DEMO_MARK"]) and time.monotonic() < deadline:
                time.sleep(0.1)
            left = self.processes_left(env["CV_DEMO_MARK"])
        finally:
            # The tmpfs goes with the namespace: what the run did to the install must be on the
            # disc before that, with the servers stopped on every way out.
            self.stop(self.servers, 10)
            self.unmount_room()
        return self.report(seen, left)

    def report(self, seen, left):
        code = seen["exit"]
        if self.interrupted:
            self.say("demo: stopped by Ctrl-C after %.1f s (patcher exit code %s)" % (self.seconds(), code))
            self.say("demo: run 'scripts/demo --continue' to resume the download where it stopped")
            self.say("demo: logs in %s and %s" % (self.logs, self.patcher_log()))
            return 130
        problems = []
        closed = self.killed_at("CLOSE")
        if closed is not None:
            self.say("demo: the write trap closed the patcher before: " + closed)
        killed = self.killed_at()
        if killed is not None:
            self.say("demo: the write trap killed the patcher before: " + killed)
        final = seen["states"][-1][1] if seen["states"] else None
        check_text = ""
        if code != 0 or final != 11:
            where = STATES[final][0] if final is not None else "start-up"
            problems.append("the patcher ended in %s, before the patch was complete" % where
                            if final != 11 else "the patcher ended with an error")
        else:
            ok_check, check_text = self.check_result()
            if not ok_check:
                problems += [line[7:] for line in check_text.splitlines() if line.startswith("check: ")] or [check_text]
            if not seen["client_done"]:
                problems.append("the game client did not start")
        if left:
            problems.append("processes left: " + ", ".join(left))
        self.say("demo: states " + ",".join(str(n) for _, n in seen["states"]))
        self.say("demo: logs in %s and %s" % (self.logs, self.patcher_log()))
        if not problems:
            self.say("demo: OK in %.1f s: %s; client started; patcher exit code %s"
                     % (self.seconds(), check_text.replace("check: ", ""), code))
            return 0
        detail = problems[0]
        extra = []
        if seen["errors"]:
            extra.append("last error: " + seen["errors"][-1])
        if seen["boxes"]:
            extra.append("boxes shown: " + "; ".join(seen["boxes"]))
        self.say("demo: FAILED: %s%s; patcher exit code %s" % (
            "; ".join(problems), (" (" + "; ".join(extra) + ")") if extra else "", code))
        return 1

    def on_interrupt(self, signum, frame):
        self.interrupted = True


def run_step(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))


def room_used(path):
    """Bytes a file system holds, as its size limit counts them."""
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main(argv):
    args = parse_args(argv)
    if os.environ.get(NS_MARK) != "1":
        return enter_namespace(argv, own_mounts=args.room_kib is not None and not args.fresh_install_only)
    demo = Demo(args)
    try:
        return demo.run()
    except RuntimeError as e:
        demo.say("demo: FAILED: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
