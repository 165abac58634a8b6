# The guest's run: loads what every scenario shares, then runs the scenarios of
# /mnt/host/scenarios in order, each that no other guest on the same share has
# claimed yet. Lines starting "devsim:" on the console are read by the host.
HOST=/mnt/host
GUEST=0
for word in $(cat /proc/cmdline); do
    case $word in devsim.guest=*) GUEST=${word#devsim.guest=} ;; esac
done
exec > "$HOST/out/guest$GUEST.log" 2>&1
console() { echo "devsim: $*" > /dev/console; }
stamp() { read up _ < /proc/uptime; echo "@ $up $*"; }
set -x
stamp main
for m in bridge veth mtdblock; do
    grep -q "^$m " /proc/modules || modprobe $m || console "rig failure: modprobe $m"
done
# Shared libraries the project's programs need beyond those of the initramfs.
mkdir -p /lib/arm-linux-gnueabihf
for lib in "$HOST"/lib/*; do
    [ -e "$lib" ] || continue
    name=${lib##*/}
    [ -e "/lib/arm-linux-gnueabihf/$name" ] || cp -a "$lib" /lib/arm-linux-gnueabihf/
done
stamp libraries copied
for scenario in "$HOST"/scenarios/*/; do
    name=${scenario%/}
    name=${name##*/}
    out=$HOST/out/$name
    # mkdir on the share is the host's own: exactly one guest makes it
    mkdir "$HOST/claims/$name" 2>/dev/null || continue
    mkdir -p "$out"
    console "scenario $name begin"
    script=scenario.sh
    [ -f "$scenario/powercut.params" ] && script=powercut.sh  # a power cut, then the device booted again
    sh "$HOST/guest/$script" "$scenario" "$out" > "$out/scenario.log" 2>&1
    console "scenario $name end $?"
done
console "all scenarios done"
