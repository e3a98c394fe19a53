#!/bin/sh
# scripts/demo --help prints the script's opening comment as text, and nothing of its code.
# Prints "N passed, N failed" and fails when a check fails.
root=$1
passed=0
failed=0
check() {
  if [ "$1" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $2"; fi
}
out=$("$root/scripts/demo" --help)
check $? "--help exits with 0"
first=$(printf '%s\n' "$out" | head -n 1)
[ "$first" = "The main job: a whole patch run of the patcher, watched from the terminal." ]
check $? "the first line is the script's first comment line (got: $first)"
printf '%s\n' "$out" | grep -q -- 'Ctrl-C stops politely.$'
check $? "the last comment line is printed"
! printf '%s\n' "$out" | grep -q -e 'set -e' -e '^#' -e 'cd "'
check $? "no line of code or comment mark is printed"
[ "$(printf '%s\n' "$out" | tail -n 1)" = "stopped run, or finds nothing to patch and starts the client. Ctrl-C stops politely." ]
check $? "the help ends with the comment"
"$root/scripts/demo" --no-such-option >/dev/null 2>&1
[ $? = 2 ]
check $? "an unknown option exits with 2"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
