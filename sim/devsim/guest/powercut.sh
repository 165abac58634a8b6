# Power cuts. MODE=trace: a fresh NAND and SoC stand-in, the flash saved (the
# base), the device's run under the tracer (world.sh into $O/cut), which keeps
# the blocks reached at each point into $O/keep. MODE=point: point $POINT of such
# a run, one boot step: a fresh chip (nandsim keeps nothing) given the base with
# the kept blocks up to the point over it, written back raw with its OOB (each
# page read again and compared), the cut's tear made, the flash read back
# ($O/cut/flash); then the device's run again from the start on that flash
# (world.sh into $O), read back into $O/flash.
S=$1
O=$2
. "$S/params.sh"
. "$S/powercut.params"  # MODE, TEAR; for a point POINT, KEEP, DELTAS, TEAR_WRITE, TEAR_ERASE
rig_failure() { echo "$*" >> "$O/rig_failure"; echo "rig failure: $*"; }
stamp() { read up _ < /proc/uptime; echo "@ $up $*"; }
. "$SHARE/guest/firmware.sh"  # install_firmware
set -x
SOC=/sys/module/socdrv/parameters
new_chip() {
    rmmod nandsim 2>/dev/null
    modprobe nandsim $NANDSIM_ARGS || { rig_failure "modprobe nandsim $NANDSIM_ARGS failed"; return 1; }
    "$HELPER" mark-bad $BAD_BLOCKS || { rig_failure "the bad blocks of the description not marked"; return 1; }
    if [ ! -d $SOC ]; then
        insmod "$SOCDRV_MODULE" || { rig_failure "insmod socdrv failed"; return 1; }
    fi
    printf '%s\n' "$SOC_HWID" > $SOC/hwid && printf '%s\n' "$SOC_MCU_VER" > $SOC/mcu_ver && echo 1 > $SOC/reset ||
        { rig_failure "the SoC stand-in took no parameters"; return 1; }
    for n in $MTD_PARTS; do
        [ -c /dev/mtd$n ] || { rig_failure "/dev/mtd$n missing after loading nandsim"; return 1; }
    done
}
read_back() { # into $1/flash
    mkdir -p "$1/flash"
    for n in $READBACK; do
        "$HELPER" mtdinfo /dev/mtd$n "$1/flash/mtd$n.bin" > "$1/flash/mtd$n.json" || rig_failure "read-back of /dev/mtd$n failed"
    done
}
stamp powercut $MODE $POINT
mkdir -p "$O/cut"
dmesg -c > /dev/null
new_chip || exit 1
cat /proc/mtd > "$O/proc_mtd"
if [ "$MODE" = trace ]; then
    install_firmware || exit 1  # a point's flash is the kept copy: it holds it already
    mkdir -p "$O/keep/base"
    for n in $MTD_PARTS; do
        "$HELPER" nand-save /dev/mtd$n "$O/keep/base/mtd$n.nand" || { rig_failure "the flash of /dev/mtd$n not saved"; exit 1; }
    done
    stamp base kept
    # The tracer writes into the world's own folder (the world never sees the
    # share), copied out with the rest into $O/cut; it reads the points to keep
    # from the world's copy of the input.
    DEVSIM_KEEP_POINTS="$RUN/in/keep_points" PROGRAM_WRAP="$HELPER cut-trace $WORLD/trace.log 0 $TEAR $WORLD/keep --" \
        sh "$SHARE/guest/world.sh" "$S" "$O/cut"
    echo "device_exit $?" >> "$O/cut/device_status"
    # The stand-ins' records name this output folder: the run's move aside.
    for f in "$O"/*; do
        [ -f "$f" ] && mv "$f" "$O/cut/"
    done
    if [ -d "$O/cut/keep" ]; then
        for d in "$O/cut/keep"/*; do
            [ -d "$d" ] && mv "$d" "$O/keep/"
        done
        rm -rf "$O/cut/keep"
    fi
    # The base and every kept block must give the flash the run left: a change
    # the tracer did not see would make every later point's copy wrong.
    for n in $MTD_PARTS; do
        set -- "$HELPER" nand-compose /dev/mtd$n /tmp/kept.nand "$O/keep/base/mtd$n.nand"
        for d in $(ls "$O/keep" | grep -x '[0-9]*' | sort -n); do
            [ -f "$O/keep/$d/mtd$n.delta" ] && set -- "$@" "$O/keep/$d/mtd$n.delta"
        done
        "$@" && "$HELPER" nand-save /dev/mtd$n /tmp/left.nand && cmp -s /tmp/kept.nand /tmp/left.nand ||
            rig_failure "the kept blocks of /dev/mtd$n do not give the flash the traced run left"
    done
    rm -f /tmp/kept.nand /tmp/left.nand
    dmesg > "$O/cut/kernel.log"
    sync
    stamp traced
    exit 0
fi

stamp the flash of point $POINT
WORK=/tmp/powercut-keep
rm -rf "$WORK"
mkdir -p "$WORK"
for n in $MTD_PARTS; do
    set -- "$HELPER" nand-compose /dev/mtd$n "$WORK/mtd$n.nand" "$KEEP/base/mtd$n.nand"
    [ "${TEAR_ERASE%% *}" = "$n" ] && set -- "$@" --erase-half ${TEAR_ERASE#* }
    for d in $DELTAS; do
        [ -f "$KEEP/$d/mtd$n.delta" ] && set -- "$@" "$KEEP/$d/mtd$n.delta"
    done
    "$@" || { rig_failure "the flash of /dev/mtd$n at point $POINT not composed"; exit 1; }
    # nand-restore reads each page it writes again: a difference fails it
    "$HELPER" nand-restore /dev/mtd$n "$WORK/mtd$n.nand" ||
        { rig_failure "/dev/mtd$n not written back or written back different (data or OOB)"; exit 1; }
    echo "mtd$n equal $(wc -c < "$WORK/mtd$n.nand")" >> "$O/restore_check"
done
rm -rf "$WORK"
if [ -n "$TEAR_WRITE" ]; then
    set -- $TEAR_WRITE
    "$HELPER" nand-write /dev/mtd$1 $2 "$KEEP/$POINT/tear.data" || { rig_failure "the tear of point $POINT not written"; exit 1; }
    echo "tear mtd$1 $2 $(wc -c < "$KEEP/$POINT/tear.data")" >> "$O/cut/tear.log"
fi
if [ -n "$TEAR_ERASE" ]; then
    set -- $TEAR_ERASE
    echo "tear-erase mtd$1 $2" >> "$O/cut/tear.log"
fi
read_back "$O/cut"
echo 1 > $SOC/reset

stamp second run
sh "$SHARE/guest/world.sh" "$S" "$O"
echo "device_exit $?" >> "$O/device_status"
cat /proc/misc_ak0/watchdog_history > "$O/watchdog_history"
cat /proc/misc_ak0/backlight_history > "$O/backlight_history"
read_back "$O"
dmesg > "$O/kernel.log"
sync
stamp read back
