#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The run after an interrupted first backup. A first backup (after a
# baseline, as in bench/run.sh) is killed with SIGKILL once about KILL_AT % of
# the tree's bytes stand in the copy folder; then the next run is timed. Its
# bytes written are measured from the copy folder itself, not from its report:
# the sizes of the files whose copy is new or was replaced (another inode)
# after it. Each round also times an uninterrupted first backup, whose time
# scaled to the share of bytes still to copy is what the resumed run is set
# against. Run by hand, never by the test suite.
#
#   bench/resume.sh [WHERE] [RUNS] [PROFILE]     (bench/run.sh resume WHERE RUNS)
#   WHERE:   disk (/var/tmp, default) or tmpfs (/dev/shm)
#   RUNS:    rounds (default 3); medians are printed
#   PROFILE: the gen_tree profile (default small)
# Environment: QM_BUILD as for bench/run.sh (bin/quillmere-cli, bin/gen_tree);
# QM_KILL_AT, the share of bytes in place at the kill, in % (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
WHERE=${1:-disk}
RUNS=${2:-3}
PROFILE=${3:-small}
KILL_AT=${QM_KILL_AT:-60}
case "$WHERE" in
  tmpfs) BASE=/dev/shm/qm-bench ;;
  disk) BASE=/var/tmp/qm-bench ;;
  *) echo "WHERE must be tmpfs or disk" >&2; exit 2 ;;
esac
BUILD=$(cd "${QM_BUILD:-build}" 2>/dev/null && pwd) || { echo "no build folder ${QM_BUILD:-build}" >&2; exit 2; }
CLI=$BUILD/bin/quillmere-cli
GEN=$BUILD/bin/gen_tree
for p in "$CLI" "$GEN"; do
  [ -x "$p" ] || { echo "missing $p: cmake -S . -B $BUILD -DQM_BENCH=ON && cmake --build $BUILD --target quillmere-cli gen_tree" >&2; exit 2; }
done
SRC=$BASE/src-$PROFILE
mkdir -p "$BASE"
if [ ! -f "$BASE/.complete-$PROFILE" ]; then
  rm -rf "$SRC"
  echo "generating $PROFILE tree in $SRC" >&2
  "$GEN" "$PROFILE" "$SRC"
  touch "$BASE/.complete-$PROFILE"
fi
WORK=$BASE/resume-$$
trap 'rm -rf "$WORK"' EXIT
TOTAL=$(find "$SRC" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
FILES=$(find "$SRC" -type f | wc -l)
echo "tree: $FILES files, $TOTAL bytes; kill at about $KILL_AT % of the bytes"

fresh() {
  rm -rf "$WORK"
  mkdir -p "$WORK/dst"
  DB=$WORK/cat/quillmere.db
  "$CLI" --db "$DB" set create bench > /dev/null
  "$CLI" --db "$DB" source add bench "$SRC" > /dev/null
  "$CLI" --db "$DB" baseline bench "$SRC" > /dev/null 2>&1
  sync
}
# Bytes at final names in the copy folder (partial files left out).
in_place_bytes() {
  find "$WORK/dst" -type f ! -name '*.quillmere-partial' -printf '%s\n' 2> /dev/null | awk '{s += $1} END {print s + 0}'
}
# inode, size and path of every copy at its final name.
listing() { find "$WORK/dst" -type f ! -name '*.quillmere-partial' -printf '%i\t%s\t%P\n' | sort -t $'\t' -k3 > "$1"; }
seconds() { awk '{print $1}' "$WORK/t"; }

rows=()
for ((r = 1; r <= RUNS; r++)); do
  # the uninterrupted first backup
  fresh
  /usr/bin/time -f '%e %U %S' -o "$WORK/t" "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst" > /dev/null 2>&1
  sync
  full=$(seconds)
  # the killed one, then the next run
  fresh
  "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst" > /dev/null 2>&1 &
  pid=$!
  while [ -e /proc/$pid ] && [ $(( $(in_place_bytes) * 100 )) -lt $(( TOTAL * KILL_AT )) ]; do sleep 0.1; done
  kill -9 $pid 2> /dev/null || true
  wait $pid 2> /dev/null || true
  sync
  listing "$WORK/before"
  before=$(awk -F '\t' '{s += $2} END {print s + 0}' "$WORK/before")
  /usr/bin/time -f '%e %U %S' -o "$WORK/t" "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst" > "$WORK/resumed.json" 2> /dev/null
  sync
  resumed=$(seconds)
  listing "$WORK/after"
  written=$(awk -F '\t' 'NR == FNR {ino[$3] = $1; next} !($3 in ino) || ino[$3] != $1 {s += $2} END {print s + 0}' \
    "$WORK/before" "$WORK/after")
  rest=$((TOTAL - before))
  found=$(sed -n 's/^ *"files_in_place": \([0-9]*\).*/\1/p' "$WORK/resumed.json")
  copied=$(sed -n 's/^ *"files_copied": \([0-9]*\).*/\1/p' "$WORK/resumed.json")
  row=$(awk -v r="$r" -v full="$full" -v res="$resumed" -v total="$TOTAL" -v before="$before" -v rest="$rest" -v w="$written" \
    -v found="${found:-0}" -v copied="${copied:-0}" 'BEGIN {
      share = full * rest / total
      limit = 0.02 * before + rest
      printf "%d | %.1f %% | %d | %s | %s | %d | %d | %s | %.3f | %.3f | %.3f | %.2f", r, 100 * before / total, before,
        found, copied, rest, w, (w <= limit ? "met" : "MISSED"), full, share, res, (share > 0 ? res / share : 0) }')
  echo "| $row |"
  rows+=("$row")
done
echo
echo "| round | in place at the kill | bytes in place | found in place | copied | bytes still to copy | bytes written by the resumed run | written <= 2 % of in place + rest | uninterrupted run s | its remaining share s | resumed run s | resumed / share |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do echo "| $row |"; done
printf '%s\n' "${rows[@]}" | awk -F ' [|] ' '{print $11}' | sort -n |
  awk '{a[NR] = $1} END {m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "median resumed run: %.3f s\n", m}'
