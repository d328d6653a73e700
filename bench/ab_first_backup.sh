#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Compares two builds of quillmere-cli on one measure of bench/run.sh, the
# first full backup: a fresh catalogue, a baseline (not timed), then the
# backup into an empty destination, timed. The builds alternate, the order
# within a pair flipping every run, so a busy machine weighs on both alike.
#
#   bench/ab_first_backup.sh BEFORE_CLI AFTER_CLI [PROFILE] [WHERE] [RUNS]
#   PROFILE: small (default) | large | mixed; the tree bench/run.sh generated
#   WHERE:   disk (/var/tmp, default) or tmpfs (/dev/shm)
#   RUNS:    pairs (default 3)
# Prints "label wall user system" per run, then the medians.
set -euo pipefail
BEFORE=${1:?usage: bench/ab_first_backup.sh BEFORE_CLI AFTER_CLI [PROFILE] [WHERE] [RUNS]}
AFTER=${2:?usage: bench/ab_first_backup.sh BEFORE_CLI AFTER_CLI [PROFILE] [WHERE] [RUNS]}
PROFILE=${3:-small}
WHERE=${4:-disk}
RUNS=${5:-3}
case "$WHERE" in
  tmpfs) BASE=/dev/shm/qm-bench ;;
  disk) BASE=/var/tmp/qm-bench ;;
  *) echo "WHERE must be tmpfs or disk" >&2; exit 2 ;;
esac
SRC=$BASE/src-$PROFILE
[ -f "$BASE/.complete-$PROFILE" ] || { echo "no tree: run bench/run.sh $PROFILE $WHERE first" >&2; exit 2; }
WORK=$BASE/ab-$$
TIMES=$(mktemp -d)
trap 'rm -rf "$WORK" "$TIMES"' EXIT

one() {  # one LABEL CLI
  rm -rf "$WORK"; mkdir -p "$WORK/dst"
  local db=$WORK/cat/quillmere.db
  "$2" --db "$db" set create bench >/dev/null
  "$2" --db "$db" source add bench "$SRC" >/dev/null
  "$2" --db "$db" baseline bench "$SRC" >/dev/null 2>&1
  sync
  /usr/bin/time -f '%e %U %S' -o "$TIMES/t" "$2" --db "$db" backup bench "$SRC" "$WORK/dst" >/dev/null 2>&1
  sync
  echo "$1 $(cat "$TIMES/t")" | tee -a "$TIMES/$1"
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M:%S)Z"
for i in $(seq "$RUNS"); do
  if [ $((i % 2)) = 1 ]; then one before "$BEFORE"; one after "$AFTER"; else one after "$AFTER"; one before "$BEFORE"; fi
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M:%S)Z"
for label in before after; do
  printf '%s median wall %s\n' "$label" "$(awk '{print $2}' "$TIMES/$label" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}')"
done
