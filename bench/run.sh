#!/usr/bin/env bash
# Benchmarks quillmere-cli against the reference tools on one generated tree.
#   bench/run.sh PROFILE [WHERE] [RUNS]
#   PROFILE: small | large | mixed | empty (memory only)
#   WHERE:   tmpfs (/dev/shm, default) or disk (/var/tmp)
#   RUNS:    alternations per measure (default 3); medians are printed.
# Needs a build in build/ with -DQM_BENCH=ON (for gen_tree), rsync and Info-ZIP zip.
set -euo pipefail
cd "$(dirname "$0")/.."
PROFILE=${1:?profile}
WHERE=${2:-tmpfs}
RUNS=${3:-3}
case "$WHERE" in
  tmpfs) BASE=/dev/shm/qm-bench ;;
  disk) BASE=/var/tmp/qm-bench ;;
  *) echo "WHERE must be tmpfs or disk" >&2; exit 2 ;;
esac
command -v rsync >/dev/null || apt-get install -y rsync >/dev/null
CLI=$PWD/build/bin/quillmere-cli
GEN=$PWD/build/bin/gen_tree
[ -x "$CLI" ] && [ -x "$GEN" ] || { echo "build first: cmake -S . -B build -DQM_BENCH=ON && cmake --build build -j2" >&2; exit 2; }

SRC=$BASE/src-$PROFILE
WORK=$BASE/work
mkdir -p "$BASE"
if [ ! -d "$SRC" ]; then echo "generating $PROFILE tree in $SRC"; "$GEN" "$PROFILE" "$SRC"; fi
sync

# measure NAME CMD...: runs once under /usr/bin/time, appends "seconds rss_kib minor_faults" to $BASE/NAME.times
measure() {
  local name=$1; shift
  /usr/bin/time -f '%e %M %R' -o "$BASE/.t" "$@" >/dev/null 2>"$BASE/.err" || { echo "$name failed:"; cat "$BASE/.err"; exit 1; }
  cat "$BASE/.t" >> "$BASE/$name.times"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
col() { awk -v c="$1" '{print $c}' "$BASE/$2.times"; }
report() {
  local label=$1 qm=$2 ref=$3
  local tq tr
  tq=$(col 1 "$qm" | median); tr=$(col 1 "$ref" | median)
  printf '%-28s qm %8.3fs  ref %8.3fs  ratio %5.2f  qm-rss %7d KiB  qm-minflt %8d\n' "$label" "$tq" "$tr" \
    "$(awk -v a="$tq" -v b="$tr" 'BEGIN{print (b>0? a/b : 0)}')" "$(col 2 "$qm" | median)" "$(col 3 "$qm" | median)"
}
fresh_catalogue() {
  rm -rf "$WORK"; mkdir -p "$WORK/dst" "$WORK/ref"
  DB=$WORK/cat/quillmere.db
  "$CLI" --db "$DB" set create bench >/dev/null
  "$CLI" --db "$DB" source add bench "$SRC" >/dev/null
}
rm -f "$BASE"/*.times

if [ "$PROFILE" = empty ]; then
  fresh_catalogue
  measure idle "$CLI" --db "$DB" set list
  "$CLI" --db "$DB" baseline bench "$SRC" >/dev/null
  measure compare "$CLI" --db "$DB" compare bench "$SRC"
  "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst" >/dev/null
  measure nochange "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"
  files=$(find "$SRC" -type f | wc -l)
  idle=$(col 2 idle | median)
  for m in compare nochange; do
    rss=$(col 2 $m | median)
    printf '%-10s peak %8d KiB  idle %6d KiB  %6.1f bytes/file above idle (%d files)\n' "$m" "$rss" "$idle" \
      "$(awk -v r="$rss" -v i="$idle" -v f="$files" 'BEGIN{print (r-i)*1024/f}')" "$files"
  done
  exit 0
fi

for i in $(seq "$RUNS"); do
  fresh_catalogue
  measure index_qm "$CLI" --db "$DB" baseline bench "$SRC"
  measure index_ref find "$SRC" -type f -printf '%s %T@\n'
  sync
  measure full_qm "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"
  measure full_ref rsync -a --fsync "$SRC/" "$WORK/ref/"
  measure nochange_qm "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"
  measure nochange_ref rsync -a "$SRC/" "$WORK/ref/"
  measure zip_qm "$CLI" --db "$DB" zip bench "$SRC" "$WORK/zipqm"
  mkdir -p "$WORK/zipref"
  measure zip_ref zip -r -q "$WORK/zipref/out.zip" "$SRC"
done
echo "profile $PROFILE on $WHERE, $RUNS runs, $(nproc) cores, $(uname -r)"
report "index a tree" index_qm index_ref
report "first full backup" full_qm full_ref
report "backup, nothing changed" nochange_qm nochange_ref
report "ZIP snapshot" zip_qm zip_ref
