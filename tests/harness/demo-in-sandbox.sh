#!/bin/sh
# Run by `./dev demo` inside sandbox-run: pack the example manifest into an
# image, verify it, install the upgrader where the device keeps it and run it
# on the image.
# usage: demo-in-sandbox.sh ROMTOOL MANIFEST UPGRADER
set -eu
romtool=$1
manifest=$2
upgrader=$3

"$romtool" pack "$manifest" -o /tmp/sample.rom
"$romtool" verify /tmp/sample.rom
mkdir -p /app/bin
cp "$upgrader" /app/bin/upgrader
echo "running: /app/bin/upgrader /tmp/sample.rom"
status=0
/app/bin/upgrader /tmp/sample.rom || status=$?
echo "upgrader exited with status $status"
exit "$status"
