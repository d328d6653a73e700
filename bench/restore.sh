#!/usr/bin/env bash
# Verify and restore against the reference tools on generated trees. Run by
# hand, never by the test suite.
#
#   bench/restore.sh [WHERE] [RUNS]
#   WHERE: tmpfs (/dev/shm, default) or disk (/var/tmp); RUNS: default 3
#
# Measures, alternating QuillMere and the reference, medians printed:
#   verify mixed, digests on record   verify (copies only hashed)
#                                     vs sha256sum over the copies
#   verify mixed, source as reference verify (copy and source hashed side by side)
#                                     vs sha256sum over the copies and the sources
#   restore small                     restore --to an empty folder
#                                     vs rsync -a from the copies to an empty folder
# Target: verify reads at >= 0.9x sha256sum's speed over the same bytes, that
# is a time ratio (QuillMere / sha256sum) <= 1.11.
set -euo pipefail
cd "$(dirname "$0")/.."
WHERE=${1:-tmpfs}
RUNS=${2:-3}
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

tree() {  # tree PROFILE: generated once, kept beside the other benchmark's trees
  local src=$BASE/src-$1
  if [ ! -f "$BASE/.complete-$1" ]; then rm -rf "$src"; "$GEN" "$1" "$src" >&2; touch "$BASE/.complete-$1"; fi
  echo "$src"
}
measure() {  # measure NAME CMD...: wall seconds into $TIMES/NAME; status 1 of verify is fine
  local name=$1; shift
  /usr/bin/time -f '%e' -o "$WORK/t" "$@" >/dev/null 2>"$WORK/err" || [ $? -eq 1 ] || { tail -3 "$WORK/err" >&2; return 1; }
  cat "$WORK/t" >> "$TIMES/$name"
}
median() { sort -n "$TIMES/$1" | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
row() {  # row LABEL QM REF BYTES
  local q r
  q=$(median "$2"); r=$(median "$3")
  awk -v l="$1" -v q="$q" -v r="$r" -v b="$4" 'BEGIN {
    printf "| %s | %.3f | %.3f | %.2f | %.0f | %.0f |\n", l, q, r, q / r, b / q / 1048576, b / r / 1048576 }'
}
catalogue() {  # catalogue SRC DST [--verify]: a set backed up into DST
  local db=$WORK/cat-$(basename "$2")/q.db
  rm -rf "$(dirname "$db")" "$2"
  "$CLI" --db "$db" set create bench >/dev/null
  "$CLI" --db "$db" source add bench "$1" >/dev/null
  "$CLI" --db "$db" baseline bench "$1" >/dev/null 2>&1
  "$CLI" --db "$db" backup bench "$1" "$2" ${3:-} >/dev/null 2>&1
  echo "$db"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $WHERE, $(date -u +%H:%M)Z"
MIXED=$(tree mixed)
DB_DIGEST=$(catalogue "$MIXED" "$WORK/dst-digest" --verify)
DB_PLAIN=$(catalogue "$MIXED" "$WORK/dst-plain")
COPY_BYTES=$(find "$WORK/dst-plain" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
for i in $(seq "$RUNS"); do
  measure verify_digest "$CLI" --db "$DB_DIGEST" verify bench "$MIXED" "$WORK/dst-digest"
  measure sha_copies sh -c "find '$WORK/dst-digest' -type f -print0 | xargs -0 sha256sum"
  measure verify_source "$CLI" --db "$DB_PLAIN" verify bench "$MIXED" "$WORK/dst-plain"
  measure sha_both sh -c "find '$WORK/dst-plain' '$MIXED' -type f -print0 | xargs -0 sha256sum"
done

SMALL=$(tree small)
DB_SMALL=$(catalogue "$SMALL" "$WORK/dst-small")
SMALL_BYTES=$(find "$SMALL" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
for i in $(seq "$RUNS"); do
  rm -rf "$WORK/r1" "$WORK/r2"; sync
  measure restore "$CLI" --db "$DB_SMALL" restore bench "$SMALL" "$WORK/dst-small" --to "$WORK/r1"
  measure rsync rsync -a "$WORK/dst-small/src-small/" "$WORK/r2/"
done
cmp <(cd "$WORK/r1" && find . -type f -exec sha256sum {} + | sort) <(cd "$WORK/r2" && find . -type f -exec sha256sum {} + | sort) >/dev/null &&
  echo "restored trees identical"

echo "| measure | QuillMere s | reference s | ratio | QuillMere MiB/s | reference MiB/s |"
echo "|---|---|---|---|---|---|"
row "verify mixed, digests on record, vs sha256sum of the copies" verify_digest sha_copies "$COPY_BYTES"
row "verify mixed, source as reference, vs sha256sum of copies and sources" verify_source sha_both "$((2 * COPY_BYTES))"
row "restore small vs rsync -a from the copies" restore rsync "$SMALL_BYTES"
