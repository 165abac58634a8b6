# The device's world of one run (device.sh) in fresh mount, IPC, network and UTS
# namespaces, writing into a guest-local tmpfs of bounded size instead of the host
# share, which that world never sees; then the rig's own step: every regular file
# of it up to OUTPUT_CAP bytes appended to the share's output folder (after what
# the rig wrote there itself), anything else named in rig_failure and left behind.
# $1: the scenario's input folder in the share, $2: the output folder in the share.
# Exit status: device.sh's.
S=$1
O=$2
. "$S/params.sh"  # WORLD, WORLD_BYTES, OUTPUT_CAP, SHARE
mkdir -p "$WORLD" && mount -t tmpfs -o "size=$WORLD_BYTES,mode=0755" tmpfs "$WORLD" ||
    { echo "no tmpfs for the device's output at $WORLD" >> "$O/rig_failure"; exit 1; }
unshare -m -i -n -u sh "$SHARE/guest/device.sh" "$S" "$WORLD"
status=$?
cd "$WORLD" || exit 1
find . -mindepth 1 -type d -exec sh -c 'mkdir -p "$2/${1#./}"' sh {} "$O" \;
find . ! -type d ! -type f -exec sh -c \
    'echo "the device left ${1#./} in its output as no regular file (a link, a device or a FIFO): not copied" >> "$2/rig_failure"' \
    sh {} "$O" \;
find . -type f -size +"$OUTPUT_CAP"c -exec sh -c \
    'echo "the device left ${1#./} of $(stat -c %s "$1") bytes in its output, over the cap of $3 bytes: not copied" >> "$2/rig_failure"' \
    sh {} "$O" "$OUTPUT_CAP" \;
find . -type f ! -size +"$OUTPUT_CAP"c -exec sh -c 'cat "$1" >> "$2/${1#./}"' sh {} "$O" \;
cd /
umount -l "$WORLD"
exit $status
