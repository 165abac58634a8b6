# The guest's run: loads what every scenario shares, then runs each scenario of
# /mnt/host/scenarios in order. Lines starting "devsim:" on the console are read by the host.
HOST=/mnt/host
console() { echo "devsim: $*" > /dev/console; }
PS4='+ $(cut -d" " -f1 /proc/uptime) '
set -x
cat /proc/uptime
for m in bridge veth mtdblock; do
    modprobe $m || console "rig failure: modprobe $m"
done
# Shared libraries the project's programs need beyond those of the initramfs.
mkdir -p /lib/arm-linux-gnueabihf
for lib in $HOST/lib/*; do
    [ -e "$lib" ] || continue
    name=${lib##*/}
    [ -e /lib/arm-linux-gnueabihf/$name ] || cp -a "$lib" /lib/arm-linux-gnueabihf/
done
cat /proc/uptime
for scenario in $HOST/scenarios/*/; do
    name=$(basename $scenario)
    out=$HOST/out/$name
    mkdir -p $out
    console "scenario $name begin"
    sh $HOST/guest/scenario.sh $scenario $out > $out/scenario.log 2>&1
    console "scenario $name end $?"
done
console "all scenarios done"
