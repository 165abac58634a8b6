# One scenario: a fresh NAND and SoC stand-in, then the device's own world in
# private mount, IPC, network and UTS namespaces (world.sh), then the flash read back.
# $1: the scenario folder written by the host (params.sh, root/, argv), $2: its output folder.
S=$1
O=$2
. "$S/params.sh"  # also HELPER (the rig's helper), SOCDRV_MODULE (the SoC stand-in), SHARE
rig_failure() { echo "$*" >> "$O/rig_failure"; echo "rig failure: $*"; }
stamp() { read up _ < /proc/uptime; echo "@ $up $*"; }
. "$SHARE/guest/firmware.sh"  # install_firmware
set -x
stamp scenario
mkdir -p "$O/flash"
dmesg -c > /dev/null  # the kernel's lines of this scenario only
# A live display shares the console: the kernel's lines would land inside its
# lines. They still reach kernel.log.
if [ -n "$LIVE_UI" ]; then
    read printk_levels < /proc/sys/kernel/printk
    echo 1 > /proc/sys/kernel/printk
fi

rmmod nandsim 2>/dev/null
stamp old chip removed
modprobe nandsim $NANDSIM_ARGS || { rig_failure "modprobe nandsim $NANDSIM_ARGS failed"; exit 1; }
"$HELPER" mark-bad $BAD_BLOCKS || { rig_failure "the bad blocks of the description not marked"; exit 1; }
stamp new chip
SOC=/sys/module/socdrv/parameters
if [ ! -d $SOC ]; then
    insmod "$SOCDRV_MODULE" || { rig_failure "insmod socdrv failed"; exit 1; }
fi
# One line each: an empty text still reaches the module as its newline.
printf '%s\n' "$SOC_HWID" > $SOC/hwid && printf '%s\n' "$SOC_MCU_VER" > $SOC/mcu_ver && echo 1 > $SOC/reset ||
    rig_failure "the SoC stand-in took no parameters"
cat /proc/mtd > "$O/proc_mtd"
for n in $MTD_PARTS; do
    [ -c /dev/mtd$n ] || rig_failure "/dev/mtd$n missing after loading nandsim"
done

install_firmware || exit 1
stamp chip ready
sh "$SHARE/guest/world.sh" "$S" "$O"
echo "device_exit $?" >> "$O/device_status"

stamp device done
cat /proc/misc_ak0/watchdog_history > "$O/watchdog_history"
cat /proc/misc_ak0/backlight_history > "$O/backlight_history"
for n in $READBACK; do
    "$HELPER" mtdinfo /dev/mtd$n "$O/flash/mtd$n.bin" > "$O/flash/mtd$n.json" || rig_failure "read-back of /dev/mtd$n failed"
done
dmesg > "$O/kernel.log"
[ -n "$LIVE_UI" ] && echo "$printk_levels" > /proc/sys/kernel/printk
sync
stamp read back
