#!/bin/sh
# Runs the given program in a network namespace of its own with only loopback up, so that the
# browser it starts can reach 127.0.0.1 and nothing else. Where the machine allows no namespace,
# the program runs as it is (the browser is then started with its background traffic off).
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
fi
echo "run_isolated: no network namespace here; running without one" >&2
exec "$@"
