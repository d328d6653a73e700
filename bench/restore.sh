#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Verify and restore against the reference tools on generated trees. Run by
# hand, never by the test suite; `bench/run.sh restore [WHERE] [RUNS]` runs it.
#
#   bench/restore.sh [WHERE] [RUNS]
#   WHERE: tmpfs (/dev/shm, default) or disk (/var/tmp); RUNS: default 3
#
# Environment: QM_BUILD (default build) holds bin/quillmere-cli and
# bin/gen_tree; QM_MEASURES "verify restore" (default both).
#
# Measures, alternating QuillMere and the reference (the order flips every
# run), medians printed:
#   verify mixed, digests on record   verify: the copies hashed
#                                     vs sha256sum over the copies, and
#                                     vs openssl dgst -sha256 over the copies
#   verify mixed, source as reference verify of the same copies with the
#                                     digests taken out of a copy of the
#                                     catalogue: copy and source hashed
#                                     vs sha256sum over the copies and the sources
#   restore small                     restore --to an empty folder (each file
#                                     flushed before its rename)
#                                     vs rsync -a --fsync from the copies, and
#                                     vs rsync -a (no flush) for scale
# Target: verify reads at >= 0.9x sha256sum's speed over the same bytes, that
# is a time ratio (QuillMere / sha256sum) <= 1.11.
set -euo pipefail
cd "$(dirname "$0")/.."
WHERE=${1:-tmpfs}
RUNS=${2:-3}
MEASURES=${QM_MEASURES:-verify restore}
case "$WHERE" in
  tmpfs) BASE=/dev/shm/qm-bench ;;
  disk) BASE=/var/tmp/qm-bench ;;
  *) echo "WHERE must be tmpfs or disk" >&2; exit 2 ;;
esac
BUILD=$(cd "${QM_BUILD:-build}" && pwd)
CLI=$BUILD/bin/quillmere-cli
GEN=$BUILD/bin/gen_tree
for p in "$CLI" "$GEN"; do
  [ -x "$p" ] || { echo "missing $p: configure with -DQM_BENCH=ON and build quillmere-cli gen_tree" >&2; exit 2; }
done
command -v rsync >/dev/null || apt-get install -y rsync >/dev/null
WORK=$BASE/work-restore
TIMES=$BASE/times-restore
rm -rf "$WORK" "$TIMES"
mkdir -p "$WORK" "$TIMES"
trap 'rm -rf "$WORK"' EXIT

tree() {  # tree PROFILE: generated once, kept beside the other benchmark's trees
  local src=$BASE/src-$1
  if [ ! -f "$BASE/.complete-$1" ]; then rm -rf "$src"; "$GEN" "$1" "$src" >&2; touch "$BASE/.complete-$1"; fi
  echo "$src"
}
# measure NAME CMD...: "wall user system" seconds appended to $TIMES/NAME;
# status 1 of verify (problems found) would be a wrong result: it fails too.
measure() {
  local name=$1; shift
  /usr/bin/time -f '%e %U %S' -o "$WORK/t" "$@" >/dev/null 2>"$WORK/err" || { echo "$name failed" >&2; tail -3 "$WORK/err" >&2; return 1; }
  cat "$WORK/t" >> "$TIMES/$name"
}
median() { awk -v c="$2" '{print $c}' "$TIMES/$1" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
runs() { awk '{print $1}' "$TIMES/$1" | tr '\n' ' ' | sed 's/ $//'; }
cpu() { awk '{print $2 + $3}' "$TIMES/$1" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
row() {  # row LABEL QM REF BYTES TARGET
  local q r
  q=$(median "$2" 1); r=$(median "$3" 1)
  awk -v l="$1" -v q="$q" -v r="$r" -v b="$4" -v t="$5" -v cq="$(cpu "$2")" -v cr="$(cpu "$3")" -v rq="$(runs "$2")" -v rr="$(runs "$3")" 'BEGIN {
    v = t == "" ? "" : (q / r <= t ? "<= " t " met" : "<= " t " MISSED")
    printf "| %s | %.3f | %.3f | %.2f | %s | %.0f | %.0f | %.2f / %.2f | %s | %s |\n", l, q, r, q / r, v, b / q / 1048576, b / r / 1048576, cq, cr, rq, rr }'
}
# alternate I CMD_A... -- CMD_B...: A then B on odd runs, B then A on even ones.
alternate() {
  local i=$1; shift
  local a=() b=()
  while [ "$1" != -- ]; do a+=("$1"); shift; done; shift
  b=("$@")
  if [ $((i % 2)) = 1 ]; then "${a[@]}"; sync; "${b[@]}"; else "${b[@]}"; sync; "${a[@]}"; fi
  sync
}
catalogue() {  # catalogue SRC DST: a set backed up into DST with digests on record
  local db=$WORK/cat-$(basename "$2")/q.db
  rm -rf "$(dirname "$db")" "$2"
  "$CLI" --db "$db" set create bench >/dev/null
  "$CLI" --db "$db" source add bench "$1" >/dev/null
  "$CLI" --db "$db" baseline bench "$1" >/dev/null 2>&1
  "$CLI" --db "$db" backup bench "$1" "$2" --verify >/dev/null 2>&1
  echo "$db"
}
bytes_of() { find "$@" -type f -printf '%s\n' | awk '{s+=$1} END {print s}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $WHERE ($(df -T "$BASE" | awk 'NR==2 {print $2}')), $(date -u +%H:%M)Z"
echo "| measure | QuillMere s | reference s | ratio | target | QuillMere MiB/s | reference MiB/s | CPU s qm / ref | qm runs (s) | ref runs (s) |"
echo "|---|---|---|---|---|---|---|---|---|---|"

if [[ " $MEASURES " == *" verify "* ]]; then
  MIXED=$(tree mixed)
  DB_DIGEST=$(catalogue "$MIXED" "$WORK/dst")
  # The same copies without digests on record: the unchanged source is then
  # the reference, hashed beside the copy.
  DB_PLAIN=$WORK/cat-plain/q.db
  mkdir -p "$(dirname "$DB_PLAIN")"
  python3 - "$DB_DIGEST" "$DB_PLAIN" << 'EOF'
import sqlite3, sys
src = sqlite3.connect(sys.argv[1])
dst = sqlite3.connect(sys.argv[2])
src.backup(dst)
dst.execute("UPDATE files SET sha256 = NULL")
dst.commit()
EOF
  COPY_BYTES=$(bytes_of "$WORK/dst")
  tar -cf - -C "$WORK/dst" . > /dev/null; tar -cf - -C "$MIXED" . > /dev/null  # page cache warm for both sides
  for i in $(seq "$RUNS"); do
    alternate "$i" measure verify_digest "$CLI" --db "$DB_DIGEST" verify bench "$MIXED" "$WORK/dst" \
      -- measure sha_copies sh -c "find '$WORK/dst' -type f -print0 | xargs -0 sha256sum"
    # coreutils' sha256sum here has no SHA extensions; OpenSSL's command
    # shows what the same digest code as ours does alone.
    alternate "$i" measure verify_digest2 "$CLI" --db "$DB_DIGEST" verify bench "$MIXED" "$WORK/dst" \
      -- measure openssl_copies sh -c "find '$WORK/dst' -type f -print0 | xargs -0 openssl dgst -sha256"
    alternate "$i" measure verify_source "$CLI" --db "$DB_PLAIN" verify bench "$MIXED" "$WORK/dst" \
      -- measure sha_both sh -c "find '$WORK/dst' '$MIXED' -type f -print0 | xargs -0 sha256sum"
  done
  row "verify mixed, digests on record, vs sha256sum of the copies" verify_digest sha_copies "$COPY_BYTES" 1.11
  row "verify mixed, digests on record, vs openssl dgst -sha256 of the copies" verify_digest2 openssl_copies "$COPY_BYTES" ""
  row "verify mixed, source as reference, vs sha256sum of copies and sources" verify_source sha_both "$((2 * COPY_BYTES))" 1.11
  rm -rf "$WORK/dst" "$WORK"/cat-*
fi

if [[ " $MEASURES " == *" restore "* ]]; then
  SMALL=$(tree small)
  DB_SMALL=$(catalogue "$SMALL" "$WORK/dst-small")
  SMALL_BYTES=$(bytes_of "$SMALL")
  COPIES=$WORK/dst-small/$(basename "$SMALL")
  tar -cf - -C "$COPIES" . > /dev/null
  for i in $(seq "$RUNS"); do
    rm -rf "$WORK/r1" "$WORK/r2" "$WORK/r3"; sync
    alternate "$i" measure restore "$CLI" --db "$DB_SMALL" restore bench "$SMALL" "$WORK/dst-small" --to "$WORK/r1" \
      -- measure rsync_fsync rsync -a --fsync "$COPIES/" "$WORK/r2/"
    measure rsync rsync -a "$COPIES/" "$WORK/r3/"; sync
  done
  # Same content, modes and times in both restored trees.
  if cmp -s <(cd "$WORK/r1" && find . -type f -printf '%p %s %m %T@\n' | sort) \
            <(cd "$WORK/r2" && find . -type f -printf '%p %s %m %T@\n' | sort) &&
     diff -rq "$WORK/r1" "$WORK/r2" > /dev/null; then
    echo "restored trees identical (content, sizes, modes, times)" >&2
  else
    echo "restored trees DIFFER" >&2
  fi
  row "restore small vs rsync -a --fsync from the copies" restore rsync_fsync "$SMALL_BYTES" ""
  row "restore small vs rsync -a (no flush) from the copies" restore rsync "$SMALL_BYTES" ""
fi
