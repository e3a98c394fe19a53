#!/usr/bin/env python3
"""A browser that is slow at its start, for the tests of the browser's start limit.

Named as the browser program (CV_BROWSER_PROGRAM), it is started as the browser is: with the
DevTools pipe on fds 3 (commands in) and 4 (replies and events out) and the browser's arguments.
It waits CV_SLOW_BROWSER_START seconds (default 0; a cold start on a slow machine), then starts the
real browser (CV_SLOW_BROWSER_PROGRAM, default /usr/bin/chromium) with the same arguments on a pipe
of its own and relays every message both ways. The reply to each command whose method is named in
CV_SLOW_BROWSER_HOLD ("Page.enable=15,Runtime.evaluate=never") is held that many seconds after the
command came; "never" keeps it for good. Everything else passes at once, in order.

The real browser has SIGKILL as its parent-death signal, so it ends with the relay.
"""
import json
import os
import sys
import threading
import time

COMMANDS_IN, REPLIES_OUT = 3, 4


def parse_hold(text):
    hold = {}
    for item in filter(None, (part.strip() for part in text.split(','))):
        method, _, seconds = item.partition('=')
        hold[method.strip()] = None if seconds.strip() == 'never' else float(seconds)
    return hold


def messages(fd):
    """The NUL-ended messages read from fd, until it closes."""
    buffer = bytearray()
    scanned = 0
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return
        buffer += chunk
        while True:
            end = buffer.find(b'\0', scanned)
            if end < 0:
                scanned = len(buffer)
                break
            yield bytes(buffer[:end])
            del buffer[:end + 1]
            scanned = 0


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def main():
    hold = parse_hold(os.environ.get('CV_SLOW_BROWSER_HOLD', ''))
    start_delay = float(os.environ.get('CV_SLOW_BROWSER_START', '0') or 0)
    program = os.environ.get('CV_SLOW_BROWSER_PROGRAM', '/usr/bin/chromium')
    if start_delay > 0:
        time.sleep(start_delay)

    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    argv = ['/usr/bin/setpriv', '--pdeathsig', 'KILL', '--', program] + sys.argv[1:]
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, to_browser_r, COMMANDS_IN),
                                       (os.POSIX_SPAWN_DUP2, from_browser_w, REPLIES_OUT)])
    os.close(to_browser_r)
    os.close(from_browser_w)

    held = {}  # command id -> (seconds or None, when the command came)
    held_lock = threading.Lock()
    out_lock = threading.Lock()

    def send_out(message):
        with out_lock:
            write_all(REPLIES_OUT, message + b'\0')

    def commands():
        for message in messages(COMMANDS_IN):
            if hold:
                try:
                    command = json.loads(message)
                except ValueError:
                    command = {}
                if command.get('method') in hold:
                    with held_lock:
                        held[command.get('id')] = (hold[command['method']], time.monotonic())
            write_all(to_browser_w, message + b'\0')
        # The program closed its end: so does the relay, and the browser quits.
        os.close(to_browser_w)

    threading.Thread(target=commands, daemon=True).start()

    for message in messages(from_browser_r):
        # Replies start with their id; events (frames among them) pass without being parsed.
        if held and message.startswith(b'{"id":'):
            reply_id = json.loads(message).get('id')
            with held_lock:
                rule = held.pop(reply_id, False)
            if rule is not False:
                seconds, came = rule
                if seconds is not None:
                    left = max(0.0, came + seconds - time.monotonic())
                    timer = threading.Timer(left, send_out, [message])
                    timer.daemon = True
                    timer.start()
                continue
        send_out(message)
    os.waitpid(pid, 0)


if __name__ == '__main__':
    main()
