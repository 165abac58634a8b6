# The device's own world for one scenario, run in fresh mount, IPC, network and UTS
# namespaces: device paths on tmpfs, br0, /dev/log, the stand-ins, then the program
# in a child PID namespace (its reboot ends only that namespace).
# $1: the scenario's input folder in the host share; $2: a guest-local output folder.
# The world never sees the share: what it needs of it is copied in first, then the
# share is unmounted in this namespace; the rig copies $2 out once the world ended.
S=$1
O=$2
. "$S/params.sh"  # also HELPER (the rig's helper), APPS_SHARE and APPS (the project's programs), RUN (the rig's records)
rig_failure() { echo "$*" >> "$O/rig_failure"; echo "rig failure: $*"; }

stamp() { read up _ < /proc/uptime; echo "@ $up $*"; }
set -x
hostname device
for d in /tmp /app /data /config /var /run; do
    mount -t tmpfs -o mode=0755 tmpfs $d || rig_failure "tmpfs on $d"
done
chmod 1777 /tmp
mkdir -p /var/ipc "$RUN/in" "$APPS" /app/bin /app/scripts
cp -a "$S/root/." / || rig_failure "device files not copied"
cp -a "$APPS_SHARE/." "$APPS/" || rig_failure "the project's programs not copied"
if [ -n "$PROGRAM_SOURCE" ]; then
    cp "$PROGRAM_SOURCE" "$PROGRAM_PATH" && chmod 755 "$PROGRAM_PATH" || rig_failure "program not installed at $PROGRAM_PATH"
fi
if [ -f "$S/image.rom" ] && [ -n "$IMAGE_PATH" ]; then
    mkdir -p "$(dirname "$IMAGE_PATH")"
    cp "$S/image.rom" "$IMAGE_PATH"
    sha256sum "$IMAGE_PATH" | cut -d' ' -f1 > "$O/image_sha256_before"
fi
# The rest of the input (argv, the stand-ins' lines, the scenario's own files), then
# the share goes.
for f in "$S"/*; do
    case ${f##*/} in root | image.rom) ;; *) cp -a "$f" "$RUN/in/" || rig_failure "input ${f##*/} not copied" ;; esac
done
S=$RUN/in
umount -l "$SHARE" || rig_failure "the host share stays mounted for the device"
grep -q " $SHARE " /proc/mounts && rig_failure "the host share is still in the device's mounts"

# br0 with one port; the log listener sits on the port's peer, which busybox's ip
# names veth0 in this fresh network namespace.
ip link set lo up
ip link add br0 type bridge forward_delay 0 stp_state 0
ip link add veth-dev type veth
ip link set veth-dev master br0
ip link set br0 address "$BR0_MAC"
ip link set veth-dev up
ip link set veth0 up || rig_failure "no veth0 for the log listener"
ip link set br0 up

rm -f /dev/log
"$HELPER" syslogd /dev/log "$O/syslog.jsonl" &
SYSLOG_PID=$!
STANDIN_PIDS=""
standin() { # tag (names its log), program, then its arguments; STANDIN_OUTPUT: where its output goes
    tag=$1
    name=$2
    shift 2
    if [ ! -x "$APPS/$name" ]; then
        echo "$name" >> "$O/standins_missing"
        return 1
    fi
    "$APPS/$name" "$@" > "${STANDIN_OUTPUT:-$O/standin-$tag.log}" 2>> "$O/standin-$tag.log" &
    STANDIN_PIDS="$STANDIN_PIDS $!"
    echo "$tag $!" >> "$O/standins_started"
}
ready() { # tag, then a shell condition that holds once the stand-in is ready; at most 5 s
    tag=$1
    shift
    i=0
    while ! eval "$*"; do
        i=$((i + 1))
        if [ $i -gt 100 ]; then
            rig_failure "stand-in $tag was not ready within 5 s"
            return 1
        fi
        sleep 0.05
    done
}
for i in 1 2 3 4 5 6 7 8 9 10; do
    [ -S /dev/log ] && break
    sleep 0.1
done
[ -f "$S/standins.sh" ] && . "$S/standins.sh"

[ -f "$S/producer.sh" ] && . "$S/producer.sh"

if [ -f "$S/commands.sh" ]; then
    . "$S/commands.sh"
fi
# The System V semaphores (every lock) as they are: $1 names the moment.
dump_semaphores() {
    "$HELPER" semdump > "$O/semaphores_$1.json" || rig_failure "semaphores not dumped $1 the program"
}
# Every command the program has the shell run ("sh -c ..."), with the time it
# began: busybox's sh runs its applets without looking at PATH, so /bin/sh
# itself records them, in a /bin of this scenario's mount namespace.
record_shell_commands() {
    mkdir -p "$RUN/bin" &&
        cp -a /bin/. "$RUN/bin/" &&
        rm -f "$RUN/bin/sh" &&
        printf '%s\n' '#!/bin/busybox sh' \
            'if [ "$1" = -c ]; then read up _ < /proc/uptime; printf "%s %s\n" "$up" "$2" >> '"$RUN"'/shell.log; fi' \
            'exec /bin/busybox sh "$@"' > "$RUN/bin/sh" &&
        chmod 755 "$RUN/bin/sh" &&
        mount --bind "$RUN/bin" /bin &&
        : > "$RUN/shell.log"
}
if [ -n "$PROGRAM_PATH" ]; then
    record_shell_commands || rig_failure "the shell's commands cannot be recorded"
    dump_semaphores before
    stamp program start
    echo "devsim: program start" > /dev/console
    # PROGRAM_WRAP: a command the helper runs under (the power-cut rig's tracer), or nothing;
    # split into words (its paths are the guest's own, without spaces).
    DEVSIM_SAMPLE_MS="$SAMPLE_MS" DEVSIM_IMAGE="$IMAGE_PATH" $PROGRAM_WRAP "$HELPER" nsrun "$O/program_status" "$LINGER" "$TIMEOUT" "$PROGRAM_PATH" "$S/argv" > "$O/program.out" 2>&1
    echo "nsrun_exit $?" >> "$O/program_status"
    echo "devsim: program end" > /dev/console
    dump_semaphores after
fi

if [ -n "$IMAGE_PATH" ] && [ -f "$IMAGE_PATH" ]; then
    sha256sum "$IMAGE_PATH" | cut -d' ' -f1 > "$O/image_sha256_after"
fi
[ -f "$S/after.sh" ] && . "$S/after.sh"

stamp program end
# What the run left on the device.
mkdir -p "$O/files"
{
    for f in /tmp/upgrader_tool /config/config_modify; do
        if [ -f $f ]; then
            echo "file $f $(stat -c %s $f) $(sha256sum $f | cut -d' ' -f1)"
        elif [ -e $f ]; then
            echo "other $f"
        else
            echo "absent $f"
        fi
    done
    if [ -d /config/etc ]; then echo "dir /config/etc"; else echo "absent /config/etc"; fi
} > "$O/files/left"
[ -f /config/config_modify ] && cp /config/config_modify "$O/files/config_modify"
[ -f /tmp/upgrader_tool ] && cp /tmp/upgrader_tool "$O/files/upgrader_tool"
for f in "$RUN/handoff.jsonl" "$RUN/handoff_exit.log" "$RUN/scripts.log" "$RUN/shell.log"; do
    [ -f "$f" ] && cp "$f" "$O/"
done
ipcs_out=$(cat /proc/sysvipc/sem 2>/dev/null); echo "$ipcs_out" > "$O/sysvipc_sem"
cat /proc/sysvipc/shm > "$O/sysvipc_shm" 2>/dev/null

# Stand-ins end on SIGTERM, flushing their records; one that does not is killed.
running() { # a process that has ended but is not reaped yet counts as ended
    [ -r /proc/$1/stat ] || return 1
    read -r st < /proc/$1/stat || return 1
    case "$st" in *") Z "*) return 1 ;; esac
}
for pid in $STANDIN_PIDS; do kill $pid 2>/dev/null; done
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    left=""
    for pid in $STANDIN_PIDS; do running $pid && left="$left $pid"; done
    [ -z "$left" ] && break
    sleep 0.1
done
for pid in $left; do
    echo "stand-in $pid did not end on SIGTERM" >> "$O/standins_killed"
    kill -9 $pid 2>/dev/null
done
for pid in $STANDIN_PIDS; do wait $pid 2>/dev/null; done
kill $SYSLOG_PID
wait $SYSLOG_PID
rm -f /dev/log
