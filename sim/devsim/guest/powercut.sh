# One power-cut point: a fresh NAND and SoC stand-in, the device's run under the
# tracer that cuts the power after operation $CUT (device.sh into $O/cut), the
# flash read back; then the chip kept with its OOB across a reload of nandsim
# (it keeps nothing), written back and checked equal, and the device's run again
# from the start on that flash (device.sh into $O), read back into $O/flash.
# CUT=0: the run is only traced, to count its operations.
S=$1
O=$2
. $S/params.sh
. $S/powercut.params  # CUT, TEAR
rig_failure() { echo "$*" >> $O/rig_failure; echo "rig failure: $*"; }
stamp() { read up _ < /proc/uptime; echo "@ $up $*"; }
# The firmware the device holds before the run (as scenario.sh's): before the
# first run only, the second keeps the flash the cut left.
install_firmware() {
    for f in $S/installed/mtd*.bin; do
        [ -e "$f" ] || continue
        n=${f##*/mtd}
        n=${n%.bin}
        $HELPER install /dev/mtd$n $f >> $O/install.log ||
            { rig_failure "the installed firmware not written to /dev/mtd$n"; return 1; }
    done
    stamp firmware installed
}
set -x
SOC=/sys/module/socdrv/parameters
new_chip() {
    rmmod nandsim 2>/dev/null
    modprobe nandsim $NANDSIM_ARGS || { rig_failure "modprobe nandsim $NANDSIM_ARGS failed"; return 1; }
    if [ ! -d $SOC ]; then
        insmod $SOCDRV_MODULE || { rig_failure "insmod socdrv failed"; return 1; }
    fi
    printf '%s\n' "$SOC_HWID" > $SOC/hwid && printf '%s\n' "$SOC_MCU_VER" > $SOC/mcu_ver && echo 1 > $SOC/reset ||
        { rig_failure "the SoC stand-in took no parameters"; return 1; }
    for n in $MTD_PARTS; do
        [ -c /dev/mtd$n ] || { rig_failure "/dev/mtd$n missing after loading nandsim"; return 1; }
    done
}
read_back() { # into $1/flash
    mkdir -p $1/flash
    for n in $READBACK; do
        $HELPER mtdinfo /dev/mtd$n $1/flash/mtd$n.bin > $1/flash/mtd$n.json || rig_failure "read-back of /dev/mtd$n failed"
    done
}
stamp powercut $CUT
mkdir -p $O/cut
dmesg -c > /dev/null
new_chip || exit 1
install_firmware || exit 1
cat /proc/mtd > $O/proc_mtd
PROGRAM_WRAP="$HELPER cut-trace $O/cut/trace.log $CUT $TEAR --" unshare -m -i -n -u sh /mnt/host/guest/device.sh $S $O/cut
echo "device_exit $?" >> $O/cut/device_status
# The stand-ins' records name this output folder: the first run's move aside.
for f in $O/*; do
    [ -f "$f" ] && mv "$f" $O/cut/
done
read_back $O/cut
dmesg > $O/cut/kernel.log
[ "$CUT" = 0 ] && exit 0

stamp keep the flash
KEEP=/tmp/powercut-keep
rm -rf $KEEP
mkdir -p $KEEP
for n in $MTD_PARTS; do
    $HELPER nand-save /dev/mtd$n $KEEP/mtd$n.nand || { rig_failure "the flash of /dev/mtd$n not saved"; exit 1; }
done
dmesg -c > /dev/null
new_chip || exit 1
for n in $MTD_PARTS; do
    $HELPER nand-restore /dev/mtd$n $KEEP/mtd$n.nand || { rig_failure "the flash of /dev/mtd$n not written back"; exit 1; }
    $HELPER nand-save /dev/mtd$n $KEEP/check.nand || { rig_failure "the flash of /dev/mtd$n not read again"; exit 1; }
    cmp -s $KEEP/mtd$n.nand $KEEP/check.nand || { rig_failure "/dev/mtd$n written back differs (data or OOB)"; exit 1; }
    echo "mtd$n equal $(wc -c < $KEEP/mtd$n.nand)" >> $O/restore_check
done
rm -rf $KEEP
echo 1 > $SOC/reset

stamp second run
unshare -m -i -n -u sh /mnt/host/guest/device.sh $S $O
echo "device_exit $?" >> $O/device_status
cat /proc/misc_ak0/watchdog_history > $O/watchdog_history
cat /proc/misc_ak0/backlight_history > $O/backlight_history
read_back $O
dmesg > $O/kernel.log
sync
stamp read back
