#!/usr/bin/env bash
# romtool's throughput and peak memory on a 1 GiB image, beside cat of the
# same bytes to /dev/null (the disk and page-cache limit) and to a file (the
# write limit).
#
#   bench/romtool_bench.sh ROMTOOL [MIB]
#
# MIB (default 1024) sizes the one flash partition. Each command runs three
# times on a warm page cache; the median time and the largest peak resident
# set are printed.
set -euo pipefail

romtool="$1"
mib="${2:-1024}"
work="$(mktemp -d "${TMPDIR:-/tmp}/romtool-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/data.bin"
cat >"$work/manifest.toml" <<MANIFEST
[header]
device_id = 213
rom_version = "1.0.0.0"
encrypt_type = 1
[[partition]]
id = 2
version = "1.0.0.1"
file = "data.bin"
MANIFEST
"$romtool" pack "$work/manifest.toml" -o "$work/image.rom" >/dev/null
bytes="$(stat -c %s "$work/image.rom")"

# "<seconds> <max RSS KiB>" of one run of the command (the time of
# /usr/bin/time counts in hundredths only).
measure() {
  local start end
  sync  # no writeback of an earlier run's pages during this one
  start="$(date +%s%N)"
  /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>&1
  end="$(date +%s%N)"
  printf '%s %s\n' "$(awk -v ns="$((end - start))" 'BEGIN { printf "%.4f", ns / 1e9 }')" "$(cat "$work/time")"
}

# Median seconds and largest RSS of three runs.
run3() {
  local runs=() rss=0 line t m
  for _ in 1 2 3; do
    line="$(measure "$@")"
    t="${line% *}"
    m="${line#* }"
    runs+=("$t")
    ((m > rss)) && rss="$m"
  done
  printf '%s %s\n' "$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 2p)" "$rss"
}

cat "$work/image.rom" >/dev/null  # warm the page cache
read -r cat_s cat_kib < <(run3 cat "$work/image.rom")
# The write limit for pack: the same bytes copied over an existing file.
read -r copy_s copy_kib < <(run3 sh -c 'cat "$1" > "$2"' sh "$work/image.rom" "$work/copy.rom")
read -r pack_s pack_kib < <(run3 "$romtool" pack "$work/manifest.toml" -o "$work/out.rom")
read -r verify_s verify_kib < <(run3 "$romtool" verify "$work/image.rom")
read -r info_s info_kib < <(run3 "$romtool" info "$work/image.rom")
read -r extract_s extract_kib < <(run3 "$romtool" extract "$work/image.rom" -o "$work/extracted" --force)

report() {
  awk -v name="$1" -v s="$2" -v kib="$3" -v cat_s="$cat_s" -v bytes="$bytes" 'BEGIN {
    mibs = s > 0 ? bytes / 1048576 / s : 0
    ratio = s > 0 ? cat_s / s : 0
    printf "  %-32s %7.3f s %9.0f MiB/s  %5.2f x cat  peak %6.1f MiB\n", name, s, mibs, ratio, kib / 1024
  }'
}
printf 'romtool on a %d-byte image (%d MiB partition, encrypted prefix):\n' "$bytes" "$mib"
report "cat > /dev/null" "$cat_s" "$cat_kib"
report "cat > file" "$copy_s" "$copy_kib"
report "romtool pack (write)" "$pack_s" "$pack_kib"
report "romtool verify" "$verify_s" "$verify_kib"
report "romtool info (SHA-256)" "$info_s" "$info_kib"
report "romtool extract (+ repack check)" "$extract_s" "$extract_kib"
