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
# The run copies /bin to /tmp: on the device that is busybox, here the
# sandbox's /bin would be the host's whole /usr/bin. A few tools instead.
rm /bin
mkdir /bin
for tool in sh cat touch chmod; do ln -s "/usr/bin/$tool" "/bin/$tool"; done
# The device's application stop script.
mkdir -p /app/scripts
printf '#!/bin/sh\nexit 0\n' > /app/scripts/killapps.sh
chmod 755 /app/scripts/killapps.sh
echo "running: /app/bin/upgrader /tmp/sample.rom"
status=0
/app/bin/upgrader /tmp/sample.rom || status=$?
echo "upgrader exited with status $status"
exit "$status"
