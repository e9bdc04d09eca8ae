#!/bin/sh
# windows_unix_host_test.sh PROGRAM
# gustwick.exe under wine with a host outside wine, whose standard output
# pipe is a Unix one, and no Bluetooth classes (every pass fails): the host
# reads two lines and closes its end. The program must see that nobody reads
# any more and end by itself, well before the timeout.
program=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
timeout 20 sh -c 'wine "$1" unix-host-test | head -n 2 >"$2"' sh "$program" "$out"
status=$?
elapsed=$(($(date +%s) - start))
if [ "$status" -ne 0 ]; then
    echo "gustwick.exe did not end by itself after the host closed its pipe (status $status)"
    exit 1
fi
if [ "$(wc -l <"$out")" -ne 2 ] || ! grep -q '^Error:' "$out"; then
    echo "unexpected output:"
    cat "$out"
    exit 1
fi
echo "ended ${elapsed} s after the start"
