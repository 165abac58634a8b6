#!/bin/sh
# Run by `./dev demo` inside sandbox-run: build a sample image, install the
# upgrader where the device keeps it and run it on the image.
# usage: demo-in-sandbox.sh SAMPLE_IMAGE_TOOL UPGRADER
set -eu
sample_image=$1
upgrader=$2

"$sample_image" /tmp/sample.rom
echo "sample image: /tmp/sample.rom, $(wc -c </tmp/sample.rom) bytes"
mkdir -p /app/bin
cp "$upgrader" /app/bin/upgrader
echo "running: /app/bin/upgrader /tmp/sample.rom"
status=0
/app/bin/upgrader /tmp/sample.rom || status=$?
echo "upgrader exited with status $status"
exit "$status"
