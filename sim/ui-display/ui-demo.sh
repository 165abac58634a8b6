#!/bin/sh
# Run by `./dev ui-demo` inside sandbox-run: starts ui-display on this
# terminal and sends it, over the real socket /var/ipc/210, what the upgrader
# sends during a run: progress 30, 58, 72, 86, 100, then a failure code with
# its count-down 3, 2, 1, 0. Prints the record of the frames at the end.
# usage: ui-demo.sh UI_DISPLAY UI_SEND [FAILURE_CODE]
set -eu
ui_display=$1
ui_send=$2
code=${3:--91}
record=/tmp/ui-display.jsonl

"$ui_display" --record "$record" &
pid=$!
# The first frame goes as soon as ui-display listens.
tries=0
until "$ui_send" progress 30 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "ui-demo: ui-display did not start listening" >&2
    kill -TERM "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep 0.05
done
sleep 0.8
for percent in 58 72 86 100; do
  "$ui_send" progress "$percent"
  sleep 0.8
done
for seconds in 3 2 1 0; do
  "$ui_send" failed "$code" "$seconds"
  sleep 1
done

kill -TERM "$pid"
wait "$pid"
echo "frames recorded in $record:"
cat "$record"
