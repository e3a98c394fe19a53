#!/usr/bin/env python3
"""The write trap (tests/e2e/write_trap.c) on small programs of the system: what it logs, where it
kills or closes, and where it stays out of the way. The kill scenarios of e2e_test.py rely on each of these.

    write_trap_test.py --trap BUILD/tests/e2e/write_trap.so
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def trapped(trap, root, log, program, cmd, kill=None, cwd=None, close=None, hold=False):
    """Runs cmd with the trap armed for program; returns (exit code, the log's lines as fields)."""
    env = dict(os.environ, LD_PRELOAD=trap, WRITE_TRAP_PROGRAM=program, WRITE_TRAP_ROOT=root, WRITE_TRAP_LOG=log)
    if kill:
        env["WRITE_TRAP_KILL"] = kill
    if close:
        env["WRITE_TRAP_CLOSE"] = close
    if hold:
        env["WRITE_TRAP_HOLD"] = "1"
    if os.path.exists(log):
        os.remove(log)
    r = subprocess.run(cmd, env=env, cwd=cwd or root, capture_output=True, text=True, timeout=60)
    lines = []
    if os.path.exists(log):
        with open(log) as f:
            lines = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    return r.returncode, lines


def ops(lines):
    return [(l[0], l[1]) if l[0] not in ("KILL", "CLOSE") else (l[0], l[1], l[2]) for l in lines]


def run(trap):
    work = tempfile.mkdtemp(prefix="write_trap_test.")
    try:
        root = os.path.join(work, "root")
        outside = os.path.join(work, "outside")
        os.makedirs(root)
        os.makedirs(outside)
        log = os.path.join(work, "changes.log")
        dd = shutil.which("dd")
        expect(dd is not None, "dd is there")

        # Writes below the root are logged with their offsets, once made; a file created is logged
        # before its writes; a path outside the root is not logged at all.
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=a", "bs=4096", "count=3", "status=none"])
        expect(code == 0, "dd ran (%d)" % code)
        expect(ops(lines) == [("create", "a")] + [("write", "a")] * 3, "dd's changes: %s" % lines)
        expect([l[2] for l in lines[1:]] == ["0+4096", "4096+4096", "8192+4096"], "offsets: %s" % lines)
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=" + os.path.join(outside, "a"), "bs=4096", "count=1", "status=none"])
        expect(code == 0 and lines == [], "nothing outside the root is logged: %s" % lines)

        # A kill before the second write: the process dies by SIGKILL with one block written, and
        # the log names the change it was killed before.
        os.remove(os.path.join(root, "a"))
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=a", "bs=4096", "count=3", "status=none"], kill="write:2:a")
        expect(code == -9, "dd was killed (%d)" % code)
        expect(os.path.getsize(os.path.join(root, "a")) == 4096, "one block landed before the kill")
        expect(ops(lines) == [("create", "a"), ("write", "a"), ("KILL", "write", "a")], "killed run's log: %s" % lines)

        # The pattern matches across folders; a kill spec that never comes up changes nothing.
        os.makedirs(os.path.join(root, "sub", "deep"))
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=sub/deep/b", "bs=512", "count=2", "status=none"], kill="write:1:sub*b")
        expect(code == -9 and ops(lines) == [("create", "sub/deep/b"), ("KILL", "write", "sub/deep/b")],
               "a pattern across folders: %d %s" % (code, lines))
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=c", "bs=512", "count=2", "status=none"], kill="write:9:c")
        expect(code == 0 and len(lines) == 3, "a kill that never comes up: %d %s" % (code, lines))

        # A close before the second write: SIGTERM, which ends dd with one block written, and the
        # log names the change it came before.
        os.remove(os.path.join(root, "c"))
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=c", "bs=512", "count=3", "status=none"], close="write:2:c")
        expect(code == -15, "dd was closed by SIGTERM (%d)" % code)
        expect(ops(lines) == [("create", "c"), ("write", "c"), ("CLOSE", "write", "c")], "closed run's log: %s" % lines)
        # A program that goes on after the close (here: one that ignores SIGTERM) is held there
        # until the rest of it waits (dd has no other thread), then makes the change; a kill still
        # counts from the start.
        sh = shutil.which("sh")
        os.remove(os.path.join(root, "c"))
        code, lines = trapped(trap, root, log, "dd",
                              [sh, "-c", "trap '' TERM; exec %s if=/dev/zero of=c bs=512 count=4 status=none" % dd],
                              close="write:2:c", hold=True, kill="write:3:c")
        expect(code == -9 and ops(lines) == [("create", "c"), ("write", "c"), ("CLOSE", "write", "c"), ("HELD", ""),
                                             ("write", "c"), ("KILL", "write", "c")],
               "a close held, then a kill: %d %s" % (code, lines))
        # A path through a link to a folder below the root is named as the file below the root.
        os.symlink(os.path.join(root, "sub"), os.path.join(outside, "link"))
        code, lines = trapped(trap, root, log, "dd",
                              [dd, "if=/dev/zero", "of=" + os.path.join(outside, "link", "e"), "bs=512", "count=1",
                               "status=none"])
        expect(code == 0 and ops(lines) == [("create", "sub/e"), ("write", "sub/e")], "through a link: %s" % lines)
        os.remove(os.path.join(root, "sub", "e"))

        # Renames name their target and source, removals say which; a failed call is marked.
        mv, rm, rmdir = shutil.which("mv"), shutil.which("rm"), shutil.which("rmdir")
        code, lines = trapped(trap, root, log, "mv", [mv, "c", "d"])
        expect(code == 0 and lines and lines[-1][:3] == ["rename", "d", "from c"], "mv: %s" % lines)
        code, lines = trapped(trap, root, log, "rm", [rm, "d", "sub/deep/b"])
        expect(code == 0 and [l[:2] for l in lines] == [["unlink", "d"], ["unlink", "sub/deep/b"]], "rm: %s" % lines)
        code, lines = trapped(trap, root, log, "rmdir", [rmdir, "sub"])
        expect(code != 0 and len(lines) == 1 and lines[0][:2] == ["rmdir", "sub"] and len(lines[0]) > 3
               and lines[0][3].startswith("failed"), "a failed removal is marked: %s" % lines)
        code, lines = trapped(trap, root, log, "rmdir", [rmdir, "sub/deep"])
        expect(code == 0 and lines == [["rmdir", "sub/deep", ""]], "rmdir: %s" % lines)

        # Inert in any other program, and the programs it starts do not inherit it: the shell is
        # watched, the dd it starts is not.
        code, lines = trapped(trap, root, log, "patcher", [dd, "if=/dev/zero", "of=e", "bs=512", "count=1",
                                                           "status=none"], kill="*:1:*")
        expect(code == 0 and lines == [], "inert in a program it does not watch: %d %s" % (code, lines))
        code, lines = trapped(trap, root, log, os.path.basename(os.path.realpath(sh)),
                              [sh, "-c", "%s if=/dev/zero of=f bs=512 count=1 status=none; env > g" % dd])
        expect(code == 0 and [l[:2] for l in lines] == [["create", "g"]],
               "the shell's own change only, not its child's: %s" % lines)
        with open(os.path.join(root, "g")) as f:
            inherited = [l for l in f.read().splitlines() if l.startswith(("LD_PRELOAD=", "WRITE_TRAP_"))]
        expect(not inherited, "the shell's children get none of the trap's variables: %s" % inherited)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--trap", required=True)
    args = p.parse_args()
    try:
        run(os.path.abspath(args.trap))
    except Failure as e:
        print("FAILED write_trap: %s" % e)
        return 1
    print("PASSED write_trap")
    return 0


if __name__ == "__main__":
    sys.exit(main())
