# The firmware the device held before the upgrade, written onto the fresh chip:
# the host laid out each partition ($S/installed/mtdN.bin) as the device's writer
# would have left it. Sourced by scenario.sh and powercut.sh (its traced run).
install_firmware() {
    for f in "$S"/installed/mtd*.bin; do
        [ -e "$f" ] || continue
        n=${f##*/mtd}
        n=${n%.bin}
        "$HELPER" install /dev/mtd$n "$f" >> "$O/install.log" ||
            { rig_failure "the installed firmware not written to /dev/mtd$n"; return 1; }
    done
    stamp firmware installed
}
