#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmarks quillmere-cli (and the window) against the reference tools on one
# generated tree. Run by hand, never by the test suite.
#
#   bench/run.sh PROFILE [WHERE] [RUNS]
#   PROFILE: small | large | mixed   the measures of the table below
#            million                 the same on 1,000,000 files of 1 KiB, with
#                                    peak RSS per file (no ZIP, no window)
#            empty                   memory only: 1,000,000 empty files
#                                    (baseline, compare, backup with nothing changed)
#            restore                 verify of mixed vs sha256sum and restore of
#                                    small vs rsync: bench/restore.sh WHERE RUNS
#            resume                  the run after a first backup of small killed
#                                    at about 60 %: bench/resume.sh WHERE RUNS
#   WHERE:   tmpfs (/dev/shm, default) or disk (/var/tmp)
#   RUNS:    alternations per measure (default 3); medians are printed.
#
# Environment:
#   QM_BUILD   build folder holding bin/quillmere-cli, bin/gen_tree and
#              bin/window_bench (default: build). Configure it with
#              -DQM_BENCH=ON and build those three targets.
#   QM_WINDOW  1 to add the window measure (default: 1 for small, else 0)
#   QM_ZIP     1 to run the ZIP measure (default: 1 for small and large, else 0;
#              the ZIP target covers those two profiles only)
#   QM_KEEP    1 to keep the generated source tree afterwards (default: keep;
#              set 0 to remove it and free the space)
#   QM_SHOW    1 to add the shown window (window_bench --show) to the window
#              measure (default: 1 when QM_WINDOW is 1). It runs on $DISPLAY when
#              set, else on an Xvfb server started here (package xvfb).
#   QM_WINDOW_ONLY 1 to run the window measures alone
#
# Measures, each alternating QuillMere and the reference in the same run
# (the order within a pair flips every run so neither side always goes first):
#   index a tree           baseline                      find SRC -type f -printf '%s %T@\n'
#   first full backup      backup after baseline         rsync -a --fsync SRC/ DST/
#   backup, nothing changed backup again                 rsync -a SRC/ DST/ on a complete DST
#   ZIP snapshot           zip                           zip -r -q OUT.zip SRC (level 6)
#   the window             window_bench (backup after    quillmere-cli backup after baseline
#                          baseline, from the window)
#   the window shown       window_bench --show, on the   quillmere-cli backup after baseline
#                          Backup Sets page, monitor in view
# Every process runs under /usr/bin/time: wall seconds, peak RSS, minor faults,
# user and system CPU seconds. Raw figures stay in $BASE/times-PROFILE/.
# Page caches stay warm (the tree is read once before the first run).
set -euo pipefail
cd "$(dirname "$0")/.."
PROFILE=${1:?usage: bench/run.sh small|large|mixed|million|empty|restore|resume [tmpfs|disk] [RUNS]}
WHERE=${2:-tmpfs}
RUNS=${3:-3}
case "$WHERE" in
  tmpfs) BASE=/dev/shm/qm-bench ;;
  disk) BASE=/var/tmp/qm-bench ;;
  *) echo "WHERE must be tmpfs or disk" >&2; exit 2 ;;
esac
case "$PROFILE" in
  small | large | mixed | million | empty) ;;
  restore) exec bash bench/restore.sh "$WHERE" "$RUNS" ;;
  resume) exec bash bench/resume.sh "$WHERE" "$RUNS" ;;
  *) echo "unknown profile $PROFILE" >&2; exit 2 ;;
esac
BUILD=$(cd "${QM_BUILD:-build}" 2>/dev/null && pwd) || { echo "no build folder ${QM_BUILD:-build}" >&2; exit 2; }
WINDOW=${QM_WINDOW:-$([ "$PROFILE" = small ] && echo 1 || echo 0)}
ZIPM=${QM_ZIP:-$([ "$PROFILE" = small ] || [ "$PROFILE" = large ] && echo 1 || echo 0)}

command -v rsync >/dev/null || apt-get install -y rsync >/dev/null
command -v zip >/dev/null || apt-get install -y zip >/dev/null
CLI=$BUILD/bin/quillmere-cli
GEN=$BUILD/bin/gen_tree
WIN=$BUILD/bin/window_bench
for p in "$CLI" "$GEN"; do
  [ -x "$p" ] || { echo "missing $p: cmake -S . -B $BUILD -DQM_BENCH=ON && cmake --build $BUILD --target quillmere-cli gen_tree window_bench" >&2; exit 2; }
done
if [ "$WINDOW" = 1 ] && [ ! -x "$WIN" ]; then echo "missing $WIN" >&2; exit 2; fi
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
SHOW=${QM_SHOW:-$WINDOW}
ONLY=${QM_WINDOW_ONLY:-0}
XVFB_PID=
if [ "$SHOW" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || apt-get install -y xvfb >/dev/null
  for n in $(seq 90 99); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY=:$n; break; }; done
  Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi

SRC=$BASE/src-$PROFILE
WORK=$BASE/work-$PROFILE  # per profile: two profiles may run side by side
TIMES=$BASE/times-$PROFILE
ERR=/dev/shm/qm-bench-$$.err  # console lines of the runs, kept off the measured file system
trap 'rm -f "$ERR" "$ERR.t"; [ -z "$XVFB_PID" ] || kill "$XVFB_PID"' EXIT
mkdir -p "$BASE"
# The marker lies beside the tree, not in it, so every tool sees the same files.
if [ ! -f "$BASE/.complete-$PROFILE" ]; then
  rm -rf "$SRC"
  echo "generating $PROFILE tree in $SRC" >&2
  "$GEN" "$PROFILE" "$SRC"
  touch "$BASE/.complete-$PROFILE"
fi
sync
find "$SRC" -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "tree: %d files, %d bytes\n", n, s}'

# measure NAME CMD...: runs once under /usr/bin/time and appends
# "seconds peak_rss_kib minor_faults user_s system_s" to $TIMES/NAME.
# A run that fails is reported with its error and left out of the medians.
measure() {
  local name=$1; shift
  if /usr/bin/time -f '%e %M %R %U %S' -o "$ERR.t" "$@" >/dev/null 2>"$ERR"; then
    cat "$ERR.t" >> "$TIMES/$name"
  else
    echo "$name failed: $(tail -1 "$ERR.t")" >&2; tail -5 "$ERR" >&2
  fi
}
# measure_window NAME: the window program prints its own seconds (from the
# click to the finished handler); RSS and faults come from /usr/bin/time.
measure_window() {
  local name=$1 secs; shift
  rm -rf "$WORK/wdst" "$WORK/wcat"
  if secs=$(/usr/bin/time -f '%e %M %R %U %S' -o "$ERR.t" "$WIN" "$@" "$SRC" "$WORK/wdst" "$WORK/wcat" 2>"$ERR"); then
    awk -v s="$secs" '{print s, $2, $3, $4, $5}' "$ERR.t" >> "$TIMES/$name"
  else
    echo "$name failed: $(tail -1 "$ERR.t")" >&2; tail -5 "$ERR" >&2
  fi
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
col() { [ -f "$TIMES/$2" ] && awk -v c="$1" '{print $c}' "$TIMES/$2"; true; }
runs() { col 1 "$1" | tr '\n' ' ' | sed 's/ $//'; }
# CPU seconds (user + system) per run: steadier than wall time on a busy machine.
cpu() { { [ -f "$TIMES/$1" ] && awk '{print $4 + $5}' "$TIMES/$1"; true; } | median; }
report() {
  local label=$1 qm=$2 ref=$3 target=$4
  local tq tr ratio verdict
  tq=$(col 1 "$qm" | median); tr=$(col 1 "$ref" | median)
  ratio=$(awk -v a="$tq" -v b="$tr" 'BEGIN{printf "%.2f", (b>0? a/b : 0)}')
  verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN{print (r <= t ? "met" : "MISSED")}')
  printf '| %s | %.3f | %.3f | %s | <= %s %s | %.2f / %.2f | %.0f / %.0f | %.0f / %.0f | %s | %s |\n' "$label" "$tq" "$tr" \
    "$ratio" "$target" "$verdict" "$(cpu "$qm")" "$(cpu "$ref")" "$(col 2 "$qm" | median)" "$(col 2 "$ref" | median)" \
    "$(col 3 "$qm" | median)" "$(col 3 "$ref" | median)" "$(runs "$qm")" "$(runs "$ref")"
}
fresh_catalogue() {
  rm -rf "$WORK"; mkdir -p "$WORK/dst" "$WORK/ref" "$WORK/zipref"
  DB=$WORK/cat/quillmere.db
  "$CLI" --db "$DB" set create bench >/dev/null
  "$CLI" --db "$DB" source add bench "$SRC" >/dev/null
}
settle() { sync; }
rm -rf "$TIMES"; mkdir -p "$TIMES"

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)," \
  "$(df -T "$BASE" | awk 'NR==2 {print $2}') at $BASE; load $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M:%S)Z"

if [ "$PROFILE" = empty ]; then
  # Idle: the same program opening the same catalogue and doing nothing more.
  fresh_catalogue
  "$CLI" --db "$DB" baseline bench "$SRC" >/dev/null 2>&1
  "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst" >/dev/null 2>&1
  for i in $(seq "$RUNS"); do
    measure idle "$CLI" --db "$DB" set list
    # A baseline again over the same records: the scan, one upsert per file
    # and the manifest export written after it.
    measure baseline "$CLI" --db "$DB" baseline bench "$SRC"
    measure compare "$CLI" --db "$DB" compare bench "$SRC"
    measure nochange "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"
  done
  files=$(find "$SRC" -type f | wc -l)
  idle=$(col 2 idle | median)
  echo "| measure | seconds | CPU s | peak RSS KiB | idle RSS KiB | bytes/file above idle | minor faults (idle) | target |"
  echo "|---|---|---|---|---|---|---|---|"
  for m in baseline compare nochange; do
    rss=$(col 2 $m | median)
    per=$(awk -v r="$rss" -v i="$idle" -v f="$files" 'BEGIN{printf "%.1f", (r-i)*1024/f}')
    printf '| %s (%d files) | %.3f | %.2f | %.0f | %.0f | %s | %.0f (%.0f) | <= 500 %s |\n' "$m" "$files" "$(col 1 $m | median)" \
      "$(cpu $m)" "$rss" "$idle" "$per" "$(col 3 $m | median)" "$(col 3 idle | median)" "$(awk -v p="$per" 'BEGIN{print (p <= 500 ? "met" : "MISSED")}')"
  done
  rm -rf "$WORK"
  exit 0
fi

# Warm the page cache once, so the first measured run does not pay for it alone.
tar -cf - -C "$SRC" . >/dev/null

for i in $(seq "$RUNS"); do
  echo "run $i of $RUNS" >&2
  fresh_catalogue
  if [ "$ONLY" = 1 ]; then :; elif [ $((i % 2)) = 1 ]; then
    measure index_qm "$CLI" --db "$DB" baseline bench "$SRC"
    measure index_ref find "$SRC" -type f -printf '%s %T@\n'
  else
    measure index_ref find "$SRC" -type f -printf '%s %T@\n'
    measure index_qm "$CLI" --db "$DB" baseline bench "$SRC"
  fi
  settle
  if [ "$ONLY" = 1 ]; then :; elif [ $((i % 2)) = 1 ]; then
    measure full_qm "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"; settle
    measure full_ref rsync -a --fsync "$SRC/" "$WORK/ref/"; settle
    measure nochange_qm "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"
    measure nochange_ref rsync -a "$SRC/" "$WORK/ref/"
  else
    measure full_ref rsync -a --fsync "$SRC/" "$WORK/ref/"; settle
    measure full_qm "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"; settle
    measure nochange_ref rsync -a "$SRC/" "$WORK/ref/"
    measure nochange_qm "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"
  fi
  if [ "$ZIPM" = 1 ] && [ "$ONLY" != 1 ]; then
    # Info-ZIP would update an archive that exists: always a new one. Both
    # store names relative to the source's parent folder.
    rm -rf "$WORK/dst" "$WORK/ref"; settle
    if [ $((i % 2)) = 1 ]; then
      measure zip_qm "$CLI" --db "$DB" zip bench "$SRC" "$WORK/zipqm"
      measure zip_ref env -C "$(dirname "$SRC")" zip -r -q "$WORK/zipref/out.zip" "$(basename "$SRC")"
    else
      measure zip_ref env -C "$(dirname "$SRC")" zip -r -q "$WORK/zipref/out.zip" "$(basename "$SRC")"
      measure zip_qm "$CLI" --db "$DB" zip bench "$SRC" "$WORK/zipqm"
    fi
    ls -l "$WORK"/zipqm/*.zip "$WORK/zipref/out.zip" | awk '{print "archive", $5, $NF}' >&2
  fi
  if [ "$WINDOW" = 1 ]; then
    # Same backup both ways: a fresh catalogue, a baseline (not timed), then
    # the first full backup into an empty destination.
    rm -rf "$WORK"; settle
    if [ $((i % 2)) = 1 ]; then
      measure_window window_qm; settle
      [ "$SHOW" = 1 ] && { measure_window window_show --show; settle; }
    fi
    fresh_catalogue
    "$CLI" --db "$DB" baseline bench "$SRC" >/dev/null 2>&1; settle
    measure window_cli "$CLI" --db "$DB" backup bench "$SRC" "$WORK/dst"; settle
    if [ $((i % 2)) = 0 ]; then
      [ "$SHOW" = 1 ] && { measure_window window_show --show; settle; }
      measure_window window_qm; settle
    fi
  fi
done
rm -rf "$WORK"

echo "profile $PROFILE on $WHERE ($BASE), $RUNS runs; load $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M:%S)Z"
echo "| measure | QuillMere s (median) | reference s (median) | ratio | target | CPU s qm / ref | peak RSS KiB qm / ref | minor faults qm / ref | qm runs (s) | ref runs (s) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
if [ "$ONLY" != 1 ]; then
  report "index a tree" index_qm index_ref 2.0
  report "first full backup" full_qm full_ref 0.9
  report "backup, nothing changed" nochange_qm nochange_ref 0.8
  [ "$ZIPM" = 1 ] && report "ZIP snapshot" zip_qm zip_ref 1.0
fi
[ "$WINDOW" = 1 ] && report "the window (vs quillmere-cli)" window_qm window_cli 1.3
[ "$WINDOW" = 1 ] && [ "$SHOW" = 1 ] && report "the window shown, --show (vs quillmere-cli)" window_show window_cli 1.15
if [ "$PROFILE" = million ] && [ "$ONLY" != 1 ]; then
  files=$(find "$SRC" -type f | wc -l)
  echo
  echo "| peak RSS per file ($files files) | QuillMere bytes | reference bytes | target |"
  echo "|---|---|---|---|"
  for m in index full nochange; do
    q=$(col 2 ${m}_qm | median); r=$(col 2 ${m}_ref | median)
    awk -v m="$m" -v q="$q" -v r="$r" -v f="$files" 'BEGIN{b=q*1024/f; printf "| %s | %.1f | %.1f | <= 200 %s |\n", m, b, r*1024/f, (b <= 200 ? "met" : "MISSED")}'
  done
fi
if [ "${QM_KEEP:-1}" = 0 ]; then rm -rf "$SRC" "$BASE/.complete-$PROFILE"; fi
exit 0
