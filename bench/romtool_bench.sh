#!/usr/bin/env bash
# romtool's time and peak memory, each command paired with the plain tool
# that does the least the command must do to the same bytes (its anchor):
#
#   verify, info   cat IMAGE > /dev/null  (reading the image: disk and page cache)
#                  sha256sum IMAGE        (reading it and hashing it once)
#   pack, extract  cat IMAGE > FILE       (reading it and writing it once)
#
#   bench/romtool_bench.sh ROMTOOL [MIB...]
#
# MIB (default 256 1024) sizes the image's one flash partition; two sizes or
# more show how time and memory grow. Every pair runs ROUNDS times (default 5,
# at least 5) on a warm page cache, command and anchor back to back, the
# order alternating from round to round, each run timed the same way. The
# figure of a pair is the time ratio of each round, command over anchor
# (lower is better, 1.00: as fast as the anchor): its median and its spread
# (lowest to highest). The goals are printed beside the figures; nothing
# here fails when one is missed.
set -euo pipefail

romtool="$1"
shift
sizes=("$@")
((${#sizes[@]} > 0)) || sizes=(256 1024)
rounds="${ROUNDS:-5}"
((rounds >= 5)) || rounds=5
work="$(mktemp -d "${TMPDIR:-/tmp}/romtool-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# "<seconds> <peak RSS KiB>" of one run of the command (the time of
# /usr/bin/time counts in hundredths only).
measure() {
  local start end
  sync  # no writeback of an earlier run's pages during this one
  start="$(date +%s%N)"
  if ! /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    echo "romtool_bench: $* failed: $(tail -n1 "$work/stderr")" >&2
    exit 1
  fi
  end="$(date +%s%N)"
  printf '%s %s\n' "$(awk -v ns="$((end - start))" 'BEGIN { printf "%.4f", ns / 1e9 }')" "$(cat "$work/time")"
}

# The command of a name, on the image in $work.
run_named() {
  case "$1" in
    verify) measure "$romtool" verify "$work/image.rom" ;;
    info) measure "$romtool" info "$work/image.rom" ;;
    pack) measure "$romtool" pack "$work/manifest.toml" -o "$work/out.rom" ;;
    extract) measure "$romtool" extract "$work/image.rom" -o "$work/extracted" --force ;;
    "cat > /dev/null") measure cat "$work/image.rom" ;;
    sha256sum) measure sha256sum "$work/image.rom" ;;
    "cat > file") measure sh -c 'cat "$1" > "$2"' sh "$work/image.rom" "$work/copy.rom" ;;
  esac
}

# Median and spread of the numbers on standard input: "median min max".
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

# The goal of a pair, and how the median ratio stands against it.
goal_text() {
  local command="$1" anchor="$2" ratio="$3"
  local goal=""
  case "$command/$anchor" in
    "verify/cat > /dev/null" | "pack/cat > file" | "extract/cat > file") goal=1.1 ;;
  esac
  if [[ -z "$goal" ]]; then
    printf 'no goal'
    return
  fi
  awk -v r="$ratio" -v g="$goal" 'BEGIN {
    if (r <= g) printf "at most %.2f: met", g
    else printf "at most %.2f: missed by %.0f%%", g, (r / g - 1) * 100 }'
}

pairs=("verify|cat > /dev/null" "verify|sha256sum" "info|cat > /dev/null" "info|sha256sum"
  "pack|cat > file" "extract|cat > file")
declare -A peak  # "<name>|<MiB>" -> largest peak RSS in KiB

printf '%s; %d rounds a pair, command and anchor back to back, the order alternating\n' \
  "$("$romtool" --version)" "$rounds"
printf "ratio: the command's time over its anchor's in the same round (lower is better; 1.00 is the anchor's speed)\n\n"
printf '%-9s %-8s %-16s %9s %9s  %-6s %-15s %s\n' "image" "command" "anchor" "command s" "anchor s" "ratio" "(min .. max)" "goal"

for mib in "${sizes[@]}"; do
  rm -rf "${work:?}"/*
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
  cat "$work/image.rom" >/dev/null  # warm the page cache
  for pair in "${pairs[@]}"; do
    command="${pair%%|*}"
    anchor="${pair#*|}"
    : >"$work/ratios"
    : >"$work/command_s"
    : >"$work/anchor_s"
    for ((round = 0; round < rounds; ++round)); do
      if ((round % 2 == 0)); then
        read -r cs ck < <(run_named "$command")
        read -r as ak < <(run_named "$anchor")
      else
        read -r as ak < <(run_named "$anchor")
        read -r cs ck < <(run_named "$command")
      fi
      echo "$cs" >>"$work/command_s"
      echo "$as" >>"$work/anchor_s"
      awk -v c="$cs" -v a="$as" 'BEGIN { printf "%.6f\n", (a > 0 ? c / a : 0) }' >>"$work/ratios"
      for entry in "$command|$ck" "$anchor|$ak"; do
        key="${entry%|*}|$mib"
        kib="${entry##*|}"
        ((kib > ${peak[$key]:-0})) && peak[$key]="$kib"
      done
    done
    read -r c_med _ _ < <(stats <"$work/command_s")
    read -r a_med _ _ < <(stats <"$work/anchor_s")
    read -r r_med r_min r_max < <(stats <"$work/ratios")
    printf '%-9s %-8s %-16s %9.3f %9.3f  %-6.2f (%.2f .. %.2f)    %s\n' "$mib MiB" "$command" "$anchor" \
      "$c_med" "$a_med" "$r_med" "$r_min" "$r_max" "$(goal_text "$command" "$anchor" "$r_med")"
  done
done

printf "\npeak resident memory, MiB (goal for romtool: flat in the image's size)\n"
printf '%-16s' "program"
for mib in "${sizes[@]}"; do
  printf ' %10s' "$mib MiB"
done
printf '   %s\n' "growth, smallest to largest image"
for name in verify info pack extract "cat > /dev/null" sha256sum "cat > file"; do
  printf '%-16s' "$name"
  for mib in "${sizes[@]}"; do
    awk -v k="${peak[$name|$mib]:-0}" 'BEGIN { printf " %10.1f", k / 1024 }'
  done
  awk -v a="${peak[$name|${sizes[0]}]:-0}" -v b="${peak[$name|${sizes[-1]}]:-0}" \
    'BEGIN { printf "   %+.1f MiB\n", (b - a) / 1024 }'
done
