#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The fault battery: attacks quillmere-cli as a whole process on a scratch
# area and checks what is left afterwards. Run as root (it mounts tmpfs
# filesystems):
#
#   bash faults/run.sh                 # every case
#   bash faults/run.sh kill names      # some cases
#
# Environment: QM_CLI (default build-faults/bin/quillmere-cli, built when
# missing), QM_FAULTS_HELPER (default qm-faults beside QM_CLI, built when
# missing), FAULTS_DIR (scratch area, default /tmp/quillmere-faults),
# FAULTS_SEED (default 8), FAULTS_KILLS (default 50), FAULTS_FILES and
# FAULTS_MAX_BYTES (the mixed tree of case 1, default 400 files up to 8 MiB),
# FAULTS_TREE (the system tree of case roundtrip, default /usr/share/doc).
#
# After every case: each source file is at its final name byte-identical or
# named in the report's errors, no partial file or partial archive is left,
# nothing at a final name differs from its source, the catalogue passes
# PRAGMA integrity_check and foreign_key_check, a second run repairs what the
# first could not and a third copies nothing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
S=${FAULTS_DIR:-/tmp/quillmere-faults}
SEED=${FAULTS_SEED:-8}
KILLS=${FAULTS_KILLS:-50}
NFILES=${FAULTS_FILES:-400}
MAXBYTES=${FAULTS_MAX_BYTES:-8388608}
CLI=${QM_CLI:-$repo/build-faults/bin/quillmere-cli}

[ "$(id -u)" = 0 ] || { echo "faults/run.sh must run as root (it mounts tmpfs)" >&2; exit 2; }
for tool in sqlite3 python3 unzip mkfifo timeout; do
  command -v $tool > /dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
# The checker is built by CMake beside the programs (target qm-faults).
HELPER=${QM_FAULTS_HELPER:-$(dirname "$CLI")/qm-faults}
if [ ! -x "$CLI" ] || [ ! -x "$HELPER" ]; then
  cmake -S "$repo" -B "$repo/build-faults" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null &&
    cmake --build "$repo/build-faults" -j2 --target quillmere-cli qm-faults > /dev/null || exit 2
  [ -x "$CLI" ] || CLI=$repo/build-faults/bin/quillmere-cli
  [ -x "$HELPER" ] || HELPER=$repo/build-faults/bin/qm-faults
fi
CLI=$(realpath "$CLI")

# A clean scratch area on its own tmpfs, so nothing outside it is touched.
# Case filesystems also leaves loop devices and an sshd of its own.
FS_LOOPS=()
FS_SSHD=
cleanup_mounts() {
  grep -o " $S[^ ]*" /proc/mounts | sort -r | while read -r m; do umount -l "$m" 2> /dev/null; done
  local l
  for l in "${FS_LOOPS[@]}"; do losetup -d "$l" 2> /dev/null; done
  FS_LOOPS=()
  [ -n "$FS_SSHD" ] && kill "$FS_SSHD" 2> /dev/null
  FS_SSHD=
}
cleanup_mounts
mkdir -p "$S"
mount -t tmpfs -o size=4g tmpfs "$S" || exit 2
trap 'cleanup_mounts' EXIT
H=$S/qm-faults
cp "$HELPER" "$H" || exit 2
# time() pinned for one run (case concurrent); small enough to build here
SHIM=$S/qm-time.so
gcc -shared -fPIC -O2 -o "$SHIM" "$here/clock_shim.c" || exit 2

RESULTS=()
TOTAL_LOST=0
TOTAL_PARTIAL=0
TOTAL_CRASHES=0
CASE_FAILS=0
CUR_FAIL=0
CUR_NOTES=()

log() { printf '   %s\n' "$*"; }
bad() { CUR_FAIL=1; printf '   FAIL: %s\n' "$*"; }
note() { CUR_NOTES+=("$*"); }

begin_case() {
  CASE=$1
  CUR_FAIL=0
  CUR_NOTES=()
  C=$S/$1
  rm -rf "$C"
  mkdir -p "$C/db"
  DB=$C/db/c.db
  printf '== case %s: %s\n' "$1" "$2"
}

end_case() {
  local verdict=pass
  [ $CUR_FAIL = 0 ] || { verdict=FAIL; CASE_FAILS=$((CASE_FAILS + 1)); }
  local figures="" n
  for n in "${CUR_NOTES[@]}"; do figures+="${figures:+; }$n"; done
  RESULTS+=("| $CASE | $verdict | $figures |")
  printf '   -> %s (%s)\n' "$verdict" "$figures"
}

cli() { "$CLI" --db "$DB" "$@"; }

# Runs that get a signal are started with bg_cli, never through cli: a
# function started with "&" runs in a subshell of its own, so a signal sent
# to $! would hit that shell and leave quillmere-cli running as an orphan.
# bg_cli OUT ERR ARGS...: starts "$CLI" --db "$DB" ARGS in the background
# with $BG as the program's own PID (env execs it in place). SIGHUP, SIGINT
# and SIGTERM start at their defaults, as under a terminal: a battery run
# under nohup, or any background job, would otherwise pass them on ignored.
bg_cli() {
  local out=$1 err=$2
  shift 2
  env --default-signal=HUP,INT,TERM "$CLI" --db "$DB" "$@" > "$out" 2> "$err" &
  BG=$!
}

# PIDs of quillmere-cli processes still running on catalogue $1.
cli_alive() {
  local db=$1 p
  for p in $(pgrep -x "$(basename "$CLI" | cut -c1-15)"); do
    [ /proc/$p/exe -ef "$CLI" ] || continue
    tr '\0' '\n' < /proc/$p/cmdline 2> /dev/null | grep -qxF -- "$db" && echo "$p"
  done
}

# After a signal meant to end a run: nothing of it may be left running. A
# survivor fails the case; it is killed (by its PID) so that the checks and
# runs that follow do not race with it. Returns 1 when one survived.
none_left() {
  local db=$1 what=$2 left p
  left=$(cli_alive "$db")
  [ -z "$left" ] && return 0
  bad "$what: quillmere-cli still running after the signal (PID $(echo $left))"
  for p in $left; do kill -9 "$p" 2> /dev/null; done
  for p in $left; do while [ -e /proc/$p ] && ! grep -q '^State:.*Z' /proc/$p/status 2> /dev/null; do sleep 0.05; done; done
  return 1
}

# Exit status of the last run: a signal other than the one we sent is a crash.
crashed() {
  local rc=$1 expected_signal=${2:-}
  if [ "$rc" -ge 128 ] && [ "$rc" != "${expected_signal:-none}" ]; then
    TOTAL_CRASHES=$((TOTAL_CRASHES + 1))
    return 0
  fi
  return 1
}

catalogue_ok() {
  local db=${1:-$DB} ic fk
  ic=$(sqlite3 "$db" 'PRAGMA integrity_check;' 2>&1)
  fk=$(sqlite3 "$db" 'PRAGMA foreign_key_check;' 2>&1)
  [ "$ic" = ok ] || { bad "integrity_check: $ic"; return 1; }
  [ -z "$fk" ] || { bad "foreign_key_check: $fk"; return 1; }
  return 0
}

# check SRC DEST REPORT [options]: parses the helper's figures into globals.
check_tree() {
  local out rc
  out=$("$H" check "$@")
  rc=$?
  printf '%s\n' "$out" | sed 's/^/   /'
  local line=${out%%$'\n'*}
  LAST_LOST=$(sed -n 's/.* lost=\([0-9]*\).*/\1/p' <<< "$line")
  LAST_PARTIAL=$(sed -n 's/.* partial=\([0-9]*\).*/\1/p' <<< "$line")
  LAST_TORN=$(sed -n 's/.* torn=\([0-9]*\).*/\1/p' <<< "$line")
  LAST_ERRORS=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<< "$line")
  LAST_FILES=$(sed -n 's/^files=\([0-9]*\).*/\1/p' <<< "$line")
  TOTAL_LOST=$((TOTAL_LOST + ${LAST_LOST:-0}))
  case " $* " in *" --allow-partial "*) ;; *) TOTAL_PARTIAL=$((TOTAL_PARTIAL + ${LAST_PARTIAL:-0})) ;; esac
  return $rc
}

# The final checks of every case: run 2 repairs, run 3 copies nothing.
# repair_and_settle SRC DEST [backup args...]
repair_and_settle() {
  local src=$1 dest=$2 rc copied
  shift 2
  cli backup K 1 "$dest" "$@" > "$C/run2.json" 2> "$C/run2.err"
  rc=$?
  crashed $rc && bad "second run crashed ($rc)"
  [ $rc = 0 ] || bad "second run exit $rc: $(tail -2 "$C/run2.err")"
  check_tree "$src" "$dest" "$C/run2.json" || bad "second run left lost/torn/partial files"
  [ "${LAST_ERRORS:-1}" = 0 ] || bad "second run still has $LAST_ERRORS errors"
  catalogue_ok
  cli backup K 1 "$dest" "$@" > "$C/run3.json" 2> "$C/run3.err"
  rc=$?
  crashed $rc && bad "third run crashed ($rc)"
  copied=$("$H" field "$C/run3.json" files_copied 2> /dev/null)
  [ "$rc" = 0 ] && [ "$copied" = 0 ] || bad "third run: exit $rc, files_copied ${copied:-?}"
  note "run2 lost ${LAST_LOST:-?} partial ${LAST_PARTIAL:-?}, run3 copied ${copied:-?}"
}

new_set() {  # new_set SRC [baseline]
  cli set create K > /dev/null && cli source add K "$1" > /dev/null || bad "cannot create the set"
  if [ "${2:-}" = baseline ]; then cli baseline K 1 > /dev/null 2>&1 || bad "baseline failed"; fi
}

# signal_at_chunk EVENTS PID NAME SIGNAL: reads a run's events in the
# background ($READER) and sends SIGNAL to the program at the first chunk of
# NAME; then keeps reading, so the run never blocks on its events.
signal_at_chunk() {
  local ev=$1 pid=$2 name=$3 sig=$4
  (
    while IFS= read -r line; do
      case $line in *'"file_progress"'*"$name"*) kill -"$sig" "$pid"; break ;; esac
    done
    cat > /dev/null
  ) < "$ev" &
  READER=$!
}

# Waits (up to 60 s) until PID is stopped; 1 if it ended or never stopped.
wait_stopped() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q '^State:.*T' /proc/$1/status 2> /dev/null && return 0
    [ -e /proc/$1 ] || return 1
    sleep 0.05
  done
  return 1
}

# What stands in a folder: name, inode, size and time of everything below it.
snapshot() { find "$1" -printf '%P %i %s %T@\n' 2> /dev/null | sort; }

rand_file() { head -c "$2" /dev/urandom > "$1"; }

# ---------------------------------------------------------------------------
case_kill() {
  begin_case kill "kill -9 of a backup at $KILLS seeded moments ($NFILES files up to $MAXBYTES bytes)"
  local src=$C/src dest=$C/dest
  "$H" gen "$src" "$NFILES" "$MAXBYTES" "$SEED"
  new_set "$src" baseline
  cp "$DB" "$C/baseline.db"
  local t0 t1 full_ms
  t0=$(date +%s%N)
  cli backup K 1 "$dest" > /dev/null 2>&1
  t1=$(date +%s%N)
  full_ms=$(( (t1 - t0) / 1000000 ))
  [ $full_ms -gt 0 ] || full_ms=1
  log "a full run takes ${full_ms} ms; $(du -sh "$src" | cut -f1) in $(find "$src" -type f | wc -l) files"
  RANDOM=$SEED
  local i delay rc killed=0 finished=0 running=0 dead=0 partial_after_kill=0 torn=0 fails=0
  for ((i = 1; i <= KILLS; i++)); do
    delay=$(( (RANDOM * 32768 + RANDOM) % full_ms ))
    rm -f "$DB" "$DB-wal" "$DB-shm"
    cp "$C/baseline.db" "$DB"
    # odd rounds start from an empty destination, even ones copy over
    # complete copies (the rename replaces an existing file)
    [ $((i % 2)) = 1 ] && rm -rf "$dest"
    bg_cli /dev/null /dev/null backup K 1 "$dest"
    local pid=$BG
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    [ /proc/$pid/exe -ef "$CLI" ] && running=$((running + 1))
    kill -9 $pid 2> /dev/null
    { wait $pid; } 2> /dev/null
    rc=$?
    if [ $rc = 137 ]; then killed=$((killed + 1)); elif [ $rc = 0 ]; then finished=$((finished + 1)); else
      crashed $rc 137 && bad "round $i: run crashed ($rc)" || bad "round $i: run failed ($rc)"
    fi
    # before any check: the program itself must be gone
    if none_left "$DB" "round $i"; then [ $rc = 137 ] && dead=$((dead + 1)); fi
    catalogue_ok || bad "round $i: catalogue damaged after kill at ${delay} ms"
    local out
    out=$("$H" check "$src" "$dest" - --allow-missing --allow-partial)
    local p t
    p=$(sed -n 's/.* partial=\([0-9]*\).*/\1/p' <<< "${out%%$'\n'*}")
    t=$(sed -n 's/.* torn=\([0-9]*\).*/\1/p' <<< "${out%%$'\n'*}")
    partial_after_kill=$((partial_after_kill + ${p:-0}))
    torn=$((torn + ${t:-0}))
    [ "$t" = 0 ] || { bad "round $i: torn file at a final name after kill at ${delay} ms"; printf '%s\n' "$out"; }
    # run 2 repairs, run 3 copies nothing
    cli backup K 1 "$dest" > "$C/run2.json" 2> /dev/null || bad "round $i: second run exit $?"
    out=$("$H" check "$src" "$dest" "$C/run2.json")
    if [ $? != 0 ]; then bad "round $i: after the second run: $out"; fails=$((fails + 1)); fi
    TOTAL_LOST=$((TOTAL_LOST + $(sed -n 's/.* lost=\([0-9]*\).*/\1/p' <<< "${out%%$'\n'*}")))
    TOTAL_PARTIAL=$((TOTAL_PARTIAL + $(sed -n 's/.* partial=\([0-9]*\).*/\1/p' <<< "${out%%$'\n'*}")))
    cli backup K 1 "$dest" > "$C/run3.json" 2> /dev/null
    [ "$("$H" field "$C/run3.json" files_copied)" = 0 ] || bad "round $i: third run copied files"
    catalogue_ok || bad "round $i: catalogue damaged after the repair"
  done
  note "$KILLS kills ($killed mid-run, $finished after the end; $running while the program ran, $((killed - running)) before it started)"
  note "program dead after the kill in $dead of the $killed rounds killed mid-run"
  [ $dead = $killed ] || bad "the program survived kill -9 in $((killed - dead)) rounds"
  note "partials left by kill -9: $partial_after_kill, all removed by the next run"
  note "torn final files: $torn; rounds failing after repair: $fails"

  # Kills in a row without a reset: each run resumes from what the killed
  # ones left, until one runs to its end (the last one is let run). Every
  # source file must then be in place with its content, and recorded by that
  # first complete run as backed up, copied or found in place.
  local chain=$((KILLS / 5)) chain_killed=0 final=$C/chain-final.json
  rm -f "$DB" "$DB-wal" "$DB-shm"
  cp "$C/baseline.db" "$DB"
  rm -rf "$dest"
  for ((i = 1; i <= chain; i++)); do
    delay=$(( (RANDOM * 32768 + RANDOM) % full_ms ))
    bg_cli "$final" /dev/null backup K 1 "$dest"
    local pid=$BG
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -9 $pid 2> /dev/null
    { wait $pid; } 2> /dev/null
    rc=$?
    none_left "$DB" "chain round $i" || true
    [ $rc = 0 ] && break
    [ $rc = 137 ] && chain_killed=$((chain_killed + 1)) || bad "chain round $i: run failed ($rc)"
    catalogue_ok || bad "chain round $i: catalogue damaged after kill at ${delay} ms"
  done
  if [ $rc != 0 ]; then cli backup K 1 "$dest" > "$final" 2> /dev/null || bad "final run of the chain: exit $?"; fi
  out=$("$H" check "$src" "$dest" "$final")
  [ $? = 0 ] || bad "after $chain_killed kills in a row and a complete run: $out"
  local files records backed
  files=$(find "$src" -type f | wc -l)
  records=$(sqlite3 "$DB" "SELECT count(*) FROM files")
  backed=$(sqlite3 "$DB" "SELECT count(*) FROM files WHERE status = 'BACKED_UP' AND last_backup IS NOT NULL")
  [ "$records" = "$files" ] && [ "$backed" = "$files" ] ||
    bad "after the chain: $files source files, $records records, $backed recorded as BACKED_UP"
  catalogue_ok || bad "catalogue damaged after the chain"
  note "chain: $chain_killed kills in a row without reset, then a complete run: $backed of $files files BACKED_UP and identical at their final names; that run found $("$H" field "$final" files_in_place 2> /dev/null || echo 0) in place and copied $("$H" field "$final" files_copied)"

  end_case
}

# ---------------------------------------------------------------------------
case_stale() {
  begin_case stale "partial archives of ZIP snapshots killed with kill -9; the partial of a killed copy whose file then left the source"
  local src=$C/src dest=$C/dest
  "$H" gen "$src" $((NFILES / 2)) $((MAXBYTES / 2)) $((SEED + 3))
  new_set "$src" baseline
  RANDOM=$SEED
  # ZIP snapshots killed at seeded moments leave their partial archives; the
  # next snapshot of the same source into the folder must remove them.
  local zips=$C/zips zkills=$((KILLS / 5)) zfull_ms zkilled=0 zdead=0 t0 t1 i delay rc
  t0=$(date +%s%N)
  cli zip K 1 "$C/zip-timing" > /dev/null 2>&1
  t1=$(date +%s%N)
  zfull_ms=$(( (t1 - t0) / 1000000 ))
  [ $zfull_ms -gt 0 ] || zfull_ms=1
  for ((i = 1; i <= zkills; i++)); do
    delay=$(( (RANDOM * 32768 + RANDOM) % zfull_ms ))
    bg_cli /dev/null /dev/null zip K 1 "$zips"
    local pid=$BG
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -9 $pid 2> /dev/null
    { wait $pid; } 2> /dev/null
    rc=$?
    [ $rc = 137 ] && zkilled=$((zkilled + 1))
    [ $rc = 137 ] || [ $rc = 0 ] || { crashed $rc 137; bad "zip round $i: exit $rc"; }
    if none_left "$DB" "zip round $i"; then [ $rc = 137 ] && zdead=$((zdead + 1)); fi
    sleep 1  # a new stamp for the next snapshot
  done
  local stale
  stale=$(find "$zips" -name '*.quillmere-partial.zip' | wc -l)
  cli zip K 1 "$zips" > "$C/zip-after.json" 2> /dev/null || bad "snapshot after the kills: exit $?"
  local left
  left=$(find "$zips" -name '*.quillmere-partial.zip' | wc -l)
  local newest
  newest=$(ls -t "$zips"/*.zip 2> /dev/null | grep -v partial | head -1)
  [ -n "$newest" ] && unzip -tqq "$newest" > /dev/null 2>&1 || bad "no valid snapshot after the kills"
  for f in "$zips"/*.zip; do
    case $f in *.quillmere-partial.zip) ;; *) unzip -tqq "$f" > /dev/null 2>&1 || bad "a final archive is not valid: $f" ;; esac
  done
  TOTAL_PARTIAL=$((TOTAL_PARTIAL + left))
  [ "$left" = 0 ] || bad "$left partial archives of killed snapshots are still there after a later snapshot (nothing ever removes them)"
  [ $zdead = $zkilled ] || bad "the program survived kill -9 in $((zkilled - zdead)) ZIP rounds"
  note "ZIP: $zkills kills of a ${zfull_ms} ms snapshot ($zkilled mid-run, program dead after the kill in $zdead), $stale partial archives left, $left still there after the next snapshot"

  # A backup killed during the copy of a large file leaves its partial; the
  # file then leaves the source, so no later run copies it again. The next
  # run, which copies a changed file into the same folder, must remove it.
  local src2=$C/src2 dest2=$C/dest2
  mkdir -p "$src2/d"
  rand_file "$src2/d/big.bin" $((96 << 20))
  echo one > "$src2/d/a.txt"
  echo top > "$src2/top.txt"
  DB=$C/db/second.db
  new_set "$src2" baseline
  rm -f "$C/ev"; mkfifo "$C/ev"
  bg_cli /dev/null /dev/null backup K 1 "$dest2" --events "$C/ev"
  local pid=$BG
  (
    while IFS= read -r line; do
      case $line in *'"file_progress"'*big.bin*) kill -9 $pid; break ;; esac
    done
    cat > /dev/null
  ) < "$C/ev" &
  local reader=$!
  { wait $pid; } 2> /dev/null
  rc=$?
  wait $reader
  none_left "$DB" "backup killed during big.bin"
  [ $rc = 137 ] || bad "the backup was not killed during big.bin (exit $rc)"
  local before
  before=$(find "$dest2" -name '*.quillmere-partial' | wc -l)
  [ "$before" = 1 ] || bad "expected the partial of big.bin after the kill, found $before"
  catalogue_ok
  rm "$src2/d/big.bin"
  echo two > "$src2/d/a.txt"
  touch -d '+2 seconds' "$src2/d/a.txt"
  cli backup K 1 "$dest2" > "$C/after.json" 2> "$C/after.err" || bad "backup after the kill: exit $?"
  check_tree "$src2" "$dest2" "$C/after.json" || bad "the partial of a file gone from the source is still there after the next run"
  note "backup killed during big.bin: $before partial left by the kill, ${LAST_PARTIAL:-?} after the next run"
  catalogue_ok
  repair_and_settle "$src2" "$dest2"
  DB=$C/db/c.db
  end_case
}

# ---------------------------------------------------------------------------
case_signals() {
  begin_case signals "SIGINT, SIGTERM and SIGHUP during the copy of a large file, under backup and zip"
  local src=$C/src dest=$C/dest rc sig op target old_sum pid reader cancelled left
  mkdir -p "$src/docs"
  rand_file "$src/big.bin" $((48 << 20))
  for i in $(seq 1 20); do rand_file "$src/docs/d$i.txt" 10000; done
  new_set "$src" baseline
  cli backup K 1 "$dest" > /dev/null 2>&1 || bad "first backup failed"
  # a new version of big.bin: every signalled backup stops while copying it
  # over the previous copy, which must stay as it was
  rand_file "$src/big.bin" $((48 << 20))
  touch -d '+2 seconds' "$src/big.bin"
  old_sum=$(sha256sum < "$dest/src/big.bin")
  for op in backup zip; do
    for sig in INT TERM HUP; do
      target=$dest
      [ $op = zip ] && target=$C/zips-$sig
      rm -f "$C/ev"; mkfifo "$C/ev"
      bg_cli "$C/$op-$sig.json" "$C/$op-$sig.err" $op K 1 "$target" --events "$C/ev"
      pid=$BG
      signal_at_chunk "$C/ev" $pid big.bin $sig
      reader=$READER
      { wait $pid; } 2> /dev/null
      rc=$?
      wait $reader
      none_left "$DB" "$op SIG$sig"
      # death by an unhandled SIGHUP (129) is no crash, but fails the exit check
      if [ $rc != 130 ] && [ "$sig$rc" != HUP129 ]; then crashed $rc && bad "$op SIG$sig: crash ($rc)"; fi
      [ $rc = 130 ] || bad "$op SIG$sig: expected exit 130, got $rc"
      cancelled=$("$H" field "$C/$op-$sig.json" cancelled 2> /dev/null)
      [ "$cancelled" = true ] || bad "$op SIG$sig: the result does not say cancelled (${cancelled:-no result})"
      left=$(find "$target" -name '*.quillmere-partial*' 2> /dev/null | wc -l)
      TOTAL_PARTIAL=$((TOTAL_PARTIAL + left))
      [ "$left" = 0 ] || bad "$op SIG$sig: $left partial files left"
      if [ $op = backup ]; then
        [ "$(sha256sum < "$dest/src/big.bin")" = "$old_sum" ] || bad "backup SIG$sig: the previous copy of big.bin changed"
      else
        [ -z "$(find "$target" -name '*.zip' ! -name '*.quillmere-partial.zip' 2> /dev/null)" ] || bad "zip SIG$sig: an archive was left by the cancelled snapshot"
      fi
      note "$op SIG$sig: exit $rc, cancelled ${cancelled:-?}, partial $left"
    done
  done
  catalogue_ok
  repair_and_settle "$src" "$dest"
  end_case
}

# ---------------------------------------------------------------------------
case_disk_full() {
  begin_case disk_full "destination on a 20 MiB tmpfs, a 50 MiB file among small ones; ZIP into a 1 MiB tmpfs"
  local src=$C/src dest=$C/dest rc
  mkdir -p "$src/sub" "$dest"
  rand_file "$src/big.bin" $((50 << 20))
  for i in $(seq 1 15); do rand_file "$src/s$i.dat" 65536; rand_file "$src/sub/t$i.dat" 40000; done
  mount -t tmpfs -o size=20m tmpfs "$dest"
  new_set "$src" baseline
  cli backup K 1 "$dest" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  crashed $rc && bad "crash ($rc)"
  [ $rc = 1 ] || bad "expected exit 1 (per-file error), got $rc"
  check_tree "$src" "$dest" "$C/run1.json" || bad "after the full disk: lost/torn/partial"
  local named
  named=$("$H" errors "$C/run1.json" | grep -c "^$src/big.bin: ")
  [ "$named" = 1 ] || bad "the 50 MiB file is not named in errors"
  [ "$LAST_ERRORS" = 1 ] || bad "expected exactly one per-file error, got $LAST_ERRORS"
  local used
  used=$(df --output=used -k "$dest" | tail -1 | tr -d ' ')
  [ "$used" -lt 4096 ] || bad "space of the removed partial not given back (${used} KiB used)"
  note "run1: $LAST_FILES files, ${LAST_ERRORS} error ($("$H" errors "$C/run1.json" | sed 's/.*: //' | head -1)), partial ${LAST_PARTIAL}, ${used} KiB left used"
  catalogue_ok
  mount -o remount,size=100m "$dest"
  repair_and_settle "$src" "$dest"

  # ZIP into a tiny filesystem
  local zdest=$C/zdest
  mkdir -p "$zdest"
  mount -t tmpfs -o size=1m tmpfs "$zdest"
  cli zip K 1 "$zdest" > "$C/zip1.json" 2> "$C/zip1.err"
  rc=$?
  crashed $rc && bad "zip crashed ($rc)"
  local left
  left=$(find "$zdest" -name '*.quillmere-partial*' | wc -l)
  [ "$left" = 0 ] || bad "partial archive left"
  TOTAL_PARTIAL=$((TOTAL_PARTIAL + left))
  if [ $rc = 0 ]; then bad "ZIP into a full disk reported success"; fi
  [ -z "$(find "$zdest" -name '*.zip')" ] || bad "an archive stands at a final name after the failure"
  note "zip into 1 MiB: exit $rc ($(head -c 80 "$C/zip1.err" | tr '\n' ' ')), partial archives left $left"
  mount -o remount,size=200m "$zdest"
  cli zip K 1 "$zdest" > "$C/zip2.json" 2> /dev/null || bad "zip after freeing space: exit $?"
  local zip_file
  zip_file=$(find "$zdest" -name '*.zip' | head -1)
  if [ -n "$zip_file" ] && unzip -tqq "$zip_file" > /dev/null 2>&1; then
    local n
    n=$(unzip -Z1 "$zip_file" | wc -l)
    [ "$n" = 31 ] || bad "archive holds $n entries, expected 31"
  else
    bad "no valid archive after freeing space"
  fi
  end_case
}

# ---------------------------------------------------------------------------
case_catalogue_full() {
  begin_case catalogue_full "the catalogue's filesystem fills during a 20,000-file backup"
  local src=$C/src dest=$C/dest rc
  "$H" gen "$src" 20000 4096 $((SEED + 4))
  new_set "$src" baseline
  local total
  total=$(sqlite3 "$DB" 'SELECT COUNT(*) FROM files;')
  # the catalogue moves onto a filesystem with 256 KiB to spare: the run's
  # record updates outgrow that long before its 20,000 copies are done
  local catfs=$C/catfs kib
  mkdir -p "$catfs"
  kib=$(( $(cat "$DB" "$DB-wal" 2> /dev/null | wc -c) / 1024 + 256 ))
  mount -t tmpfs -o size=${kib}k tmpfs "$catfs"
  cp "$DB" "$catfs/c.db" || bad "catalogue does not fit"
  DB=$catfs/c.db
  cli backup K 1 "$dest" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  crashed $rc && bad "crash ($rc)"
  [ $rc = 3 ] || bad "expected exit 3 (the catalogue could not be written), got $rc"
  grep -q '^error: .*disk is full' "$C/run1.err" || bad "no clear error about the full catalogue: $(tail -2 "$C/run1.err" | cut -c1-160)"
  grep -q 'no transaction is active' "$C/run1.err" && bad "the run went on without its transaction: $(grep -m1 'no transaction' "$C/run1.err" | cut -c1-160)"
  local recorded copies
  recorded=$(sqlite3 "$DB" "SELECT COUNT(*) FROM files WHERE last_backup IS NOT NULL;" 2>&1)
  copies=$(find "$dest" -type f 2> /dev/null | wc -l)
  [ "$recorded" = 0 ] || [ "$recorded" = "$total" ] ||
    bad "the catalogue holds $recorded of the run's $total records (all or none)"
  check_tree "$src" "$dest" - --allow-missing || bad "lost/torn/partial after the full catalogue"
  note "exit $rc ($(grep -m1 '^error: ' "$C/run1.err" | cut -c1-90)); $copies copies made, $recorded of $total records committed"
  catalogue_ok
  mount -o remount,size=256m "$catfs"
  repair_and_settle "$src" "$dest"
  note "run2 copied $("$H" field "$C/run2.json" files_copied 2> /dev/null)"
  DB=$C/db/c.db
  end_case
}

# ---------------------------------------------------------------------------
case_concurrent() {
  begin_case concurrent "two runs at once into one folder: one paused after its first chunk, two unpaused, two ZIPs in one second"
  local src=$C/src dest=$C/dest rc t0 t1 before after
  mkdir -p "$src/docs"
  rand_file "$src/big.bin" $((48 << 20))
  for i in $(seq 1 30); do rand_file "$src/docs/d$i.txt" 20000; done
  # the same set and source in a second catalogue: a run of another
  # catalogue (or another user's) into the same folder
  local DB1=$DB DB2=$C/db/other.db
  new_set "$src" baseline
  DB=$DB2 new_set "$src" baseline

  # 1. run A stops after the first chunk of big.bin; B (the other
  # catalogue) and C (the same catalogue) start while A is stopped
  rm -f "$C/ev"; mkfifo "$C/ev"
  bg_cli "$C/a.json" "$C/a.err" backup K 1 "$dest" --events "$C/ev"
  local a=$BG
  signal_at_chunk "$C/ev" $a big.bin STOP
  local reader=$READER
  wait_stopped $a || bad "run A did not stop after its first chunk"
  before=$(snapshot "$dest")
  t0=$(date +%s%N)
  DB=$DB2 timeout 60 "$CLI" --db "$DB2" backup K 1 "$dest" > "$C/b.json" 2> "$C/b.err"
  rc=$?
  t1=$(date +%s%N)
  crashed $rc 124 && bad "run B crashed ($rc)"
  [ $rc = 3 ] || bad "run B (other catalogue) beside the stopped run A: expected a refusal (exit 3), got $rc"
  grep -qF -- "$dest" "$C/b.err" || bad "run B's error does not name the folder: $(head -1 "$C/b.err" | cut -c1-160)"
  after=$(snapshot "$dest")
  [ "$before" = "$after" ] || bad "run B changed the destination while run A held it"
  note "B beside stopped A: exit $rc after $(( (t1 - t0) / 1000000 )) ms ($(grep -m1 "^error: " "$C/b.err" | cut -c1-90))"
  timeout 60 "$CLI" --db "$DB1" backup K 1 "$dest" > "$C/c.json" 2> "$C/c.err"
  rc=$?
  crashed $rc 124 && bad "run C crashed ($rc)"
  [ $rc = 3 ] || bad "run C (same catalogue) beside the stopped run A: expected a refusal (exit 3), got $rc"
  after=$(snapshot "$dest")
  [ "$before" = "$after" ] || bad "run C changed the destination while run A held it"
  note "C beside stopped A: exit $rc ($(grep -m1 "^error: " "$C/c.err" | cut -c1-90))"
  # A is cancelled as it resumes
  kill -TERM $a
  kill -CONT $a
  { wait $a; } 2> /dev/null
  rc=$?
  wait $reader
  none_left "$DB1" "run A"
  [ $rc = 130 ] || bad "run A, cancelled after the pause: expected exit 130, got $rc"
  check_tree "$src" "$dest" - --allow-missing || bad "torn or partial files after the paused run"
  note "A cancelled: exit $rc, torn ${LAST_TORN:-?}, partial ${LAST_PARTIAL:-?}"
  catalogue_ok "$DB1"
  catalogue_ok "$DB2"
  DB=$DB1
  repair_and_settle "$src" "$dest"

  # 2. two unpaused runs started together into an empty folder: one is
  # refused or both complete, and neither reports errors it did not meet
  local dest2=$C/dest2 rca rcb
  bg_cli "$C/u1.json" "$C/u1.err" backup K 1 "$dest2"
  local u1=$BG
  DB=$DB2 bg_cli "$C/u2.json" "$C/u2.err" backup K 1 "$dest2"
  local u2=$BG
  wait $u1; rca=$?
  wait $u2; rcb=$?
  DB=$DB1
  for rc in $rca $rcb; do
    crashed $rc && bad "an unpaused run crashed ($rc)"
    [ $rc = 0 ] || [ $rc = 3 ] || bad "an unpaused run ended with exit $rc: $(cat "$C/u1.err" "$C/u2.err" | grep -m1 "^ERROR\|^error" | cut -c1-160)"
  done
  [ $rca = 0 ] || [ $rcb = 0 ] || bad "both unpaused runs failed"
  check_tree "$src" "$dest2" - --allow-missing || bad "torn or partial files after two runs at once"
  note "unpaused runs: exits $rca and $rcb"
  repair_and_settle "$src" "$dest2"

  # 3. two ZIP snapshots into one folder with the same stamp (time() is
  # pinned to one second in both): A stops after its first chunk, B (the
  # other catalogue) starts beside it
  local zips=$C/zips second
  second=$(date +%s)
  rm -f "$C/ev"; mkfifo "$C/ev"
  LD_PRELOAD=$SHIM QM_FAULTS_TIME=$second bg_cli "$C/za.json" "$C/za.err" zip K 1 "$zips" --events "$C/ev"
  a=$BG
  signal_at_chunk "$C/ev" $a big.bin STOP
  reader=$READER
  wait_stopped $a || bad "ZIP A did not stop after its first chunk"
  LD_PRELOAD=$SHIM QM_FAULTS_TIME=$second timeout 300 "$CLI" --db "$DB2" zip K 1 "$zips" > "$C/zb.json" 2> "$C/zb.err"
  rc=$?
  crashed $rc 124 && bad "ZIP B crashed ($rc)"
  kill -CONT $a
  { wait $a; } 2> /dev/null
  local rca=$?
  wait $reader
  none_left "$DB1" "ZIP A"
  [ $rca = 0 ] || bad "ZIP A, resumed: exit $rca ($(grep -m1 "^error: " "$C/za.err" | cut -c1-120))"
  local za zb
  za=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["archives"][0]["zip_path"])' "$C/za.json" 2> /dev/null)
  zb=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["archives"][0]["zip_path"])' "$C/zb.json" 2> /dev/null)
  if [ $rc = 3 ]; then
    grep -qF -- "$zips" "$C/zb.err" || bad "ZIP B's error does not name the folder: $(head -1 "$C/zb.err" | cut -c1-160)"
  elif [ $rc = 0 ]; then
    [ -n "$za" ] && [ "$za" = "$zb" ] && bad "ZIP B beside the stopped ZIP A wrote the same archive name ($(basename "$zb"))"
  else
    bad "ZIP B beside the stopped ZIP A: exit $rc ($(tail -1 "$C/zb.err" | cut -c1-120))"
  fi
  local f bad_archives=0 left
  for f in "$zips"/*.zip; do
    case $f in *.quillmere-partial.zip) ;; *) unzip -tqq "$f" > /dev/null 2>&1 || { bad "torn archive: $f"; bad_archives=$((bad_archives + 1)); } ;; esac
  done
  left=$(find "$zips" -name '*.quillmere-partial*' | wc -l)
  TOTAL_PARTIAL=$((TOTAL_PARTIAL + left))
  [ "$left" = 0 ] || bad "$left partial archives left after two ZIPs at once"
  note "two ZIPs with one stamp (A $(basename "${za:-none}"), B $(basename "${zb:-none}")): A exit $rca, B exit $rc ($(grep -m1 "^error: " "$C/zb.err" | cut -c1-80)), torn archives $bad_archives, partial $left"
  end_case
}

# ---------------------------------------------------------------------------
case_changing() {
  begin_case changing "a background writer appends to and truncates a 192 MiB file during its copy"
  local src=$C/src dest=$C/dest rc
  mkdir -p "$src/docs"
  rand_file "$src/big.bin" $((192 << 20))
  for i in $(seq 1 20); do rand_file "$src/docs/d$i.txt" 30000; done
  new_set "$src" baseline
  (
    while [ ! -e "$C/stop" ]; do
      truncate -s $((64 << 20)) "$src/big.bin"
      head -c $((16 << 20)) /dev/urandom >> "$src/big.bin"
      truncate -s $((200 << 20)) "$src/big.bin"
    done
  ) &
  local writer=$!
  sleep 0.2
  cli backup K 1 "$dest" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  crashed $rc && bad "crash ($rc)"
  [ $rc = 0 ] || [ $rc = 1 ] || bad "exit $rc"
  # the same under ZIP: the archive must stay readable
  cli zip K 1 "$C/zips" > "$C/zip1.json" 2> "$C/zip1.err"
  local zrc=$?
  touch "$C/stop"
  wait $writer
  crashed $zrc && bad "zip crash ($zrc)"
  check_tree "$src" "$dest" "$C/run1.json" --skip big.bin || bad "other files damaged"
  local state="missing"
  [ -f "$dest/src/big.bin" ] && state="present ($(stat -c %s "$dest/src/big.bin") bytes, a mix of versions)"
  "$H" errors "$C/run1.json" | grep -q "^$src/big.bin: " && state="named in errors"
  [ "$state" = missing ] && bad "big.bin neither copied nor named in errors"
  local zip_file
  zip_file=$(find "$C/zips" -name '*.zip' | head -1)
  if [ -n "$zip_file" ]; then unzip -tqq "$zip_file" > /dev/null 2>&1 || bad "archive of a changing file is not valid"; else bad "no archive"; fi
  [ -z "$(find "$C/zips" -name '*partial*')" ] || bad "partial archive left"
  note "run1 exit $rc, big.bin $state; zip exit $zrc, archive valid"
  touch -d '+2 seconds' "$src/big.bin"
  catalogue_ok
  repair_and_settle "$src" "$dest"
  end_case
}

# ---------------------------------------------------------------------------
case_names() {
  begin_case names "non-UTF-8 bytes, newline, backslash, leading '-', 250- and 255-byte names, a 4,000-byte path"
  local src=$C/src dest=$C/d rc
  mkdir -p "$src"
  local n250 n255 deep
  n250=$(printf 'a%.0s' $(seq 1 250))
  n255=$(printf 'b%.0s' $(seq 1 255))
  printf 'x' > "$src/$(printf 'caf\xe9-\xff\xfe.txt')"
  mkdir -p "$src/$(printf 'dir\x80\x81')"
  printf 'y' > "$src/$(printf 'dir\x80\x81')/inner.txt"
  printf 'n' > "$src/$(printf 'new\nline')"
  printf 'b' > "$src/back\\slash"
  printf 'l' > "$src/-leading"
  printf 'l' > "$src/--help"
  printf 'q' > "$src/quote'\"<b>&amp;"
  printf '2' > "$src/$n250"
  printf '5' > "$src/$n255"
  deep=$src
  for i in $(seq 1 19); do deep=$deep/$(printf "%0200d" "$i"); done
  mkdir -p "$deep"
  local tail_len=$((4000 - ${#deep} + ${#src}))
  printf 'deep' > "$deep/$(printf 'z%.0s' $(seq 1 $tail_len))"
  log "deepest relative path: $(( $(find "$src" -type f | awk '{ print length }' | sort -n | tail -1) - ${#src} - 1 )) bytes"
  new_set "$src" baseline
  [ -s "$C/db/manifests/set_1.json" ] || bad "no manifest after the baseline"
  cli backup K 1 "$dest" --report "$C/run1.json" > /dev/null 2> "$C/run1.err"
  rc=$?
  crashed $rc && bad "crash ($rc)"
  [ $rc = 0 ] || bad "backup exit $rc: $("$H" errors "$C/run1.json" | cut -c1-160 | tr '\n' '|')"
  check_tree "$src" "$dest" "$C/run1.json" || bad "lost/torn/partial"
  note "run1 exit $rc: ${LAST_FILES} files, ${LAST_ERRORS} errors"
  [ "${LAST_ERRORS:-0}" = 0 ] || bad "names not backed up: $("$H" errors "$C/run1.json" | sed "s|^$src/||" | cut -c1-60 | tr '\n' '|')"
  local f
  for f in html pdf; do
    cli backup K 1 "$dest" --report "$C/r.$f" > /dev/null 2>&1
    rc=$?
    crashed $rc && bad "report .$f crashed"
    [ -s "$C/r.$f" ] || bad "no .$f report"
  done
  cli zip K 1 "$C/z" --report "$C/z.pdf" > "$C/z.json" 2> /dev/null
  rc=$?
  crashed $rc && bad "zip crashed"
  [ $rc = 0 ] || bad "zip exit $rc"
  local zip_file
  zip_file=$(find "$C/z" -name '*.zip' | head -1)
  [ -n "$zip_file" ] && python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print(len(z.namelist()))' "$zip_file" > "$C/zn" 2>&1 ||
    bad "archive unreadable: $(cat "$C/zn" 2> /dev/null | tail -1)"
  cli export manifest K "$C/m.json" > /dev/null 2>&1 || bad "manifest export failed"
  cli export config "$C/c.json" > /dev/null 2>&1 || bad "config export failed"
  cli --json source list K > /dev/null 2>&1 || bad "source list --json failed"
  python3 - "$C/m.json" "$C/c.json" "$C/run1.json" > "$C/ascii" 2>&1 << 'EOF' || bad "exported JSON not plain ASCII: $(cat "$C/ascii")"
import sys
for p in sys.argv[1:]:
    data = open(p, 'rb').read()
    assert all(b < 0x80 for b in data), p
EOF
  catalogue_ok
  repair_and_settle "$src" "$dest"
  end_case
}

# ---------------------------------------------------------------------------
case_specials() {
  begin_case specials "link loop, link to '..', dangling link, FIFO, socket; a file swapped for a FIFO mid-run"
  local src=$C/src dest=$C/dest rc
  mkdir -p "$src/sub"
  echo a > "$src/a.txt"
  echo b > "$src/sub/b.txt"
  echo outside > "$C/outside.txt"
  ln -s loop2 "$src/loop1"
  ln -s loop1 "$src/loop2"
  ln -s .. "$src/up"
  ln -s ../.. "$src/sub/upup"
  ln -s /nonexistent/target "$src/dangling"
  ln -s a.txt "$src/link-to-file"
  mkfifo "$src/fifo" "$src/sub/fifo2"
  ln -s fifo "$src/link-to-fifo"
  python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$src/sock"
  new_set "$src"
  local op
  for op in baseline compare; do
    timeout 60 "$CLI" --db "$DB" $op K 1 > "$C/$op.json" 2> "$C/$op.err"
    rc=$?
    [ $rc = 124 ] && bad "$op blocked (killed after 60 s)"
    crashed $rc && bad "$op crashed ($rc)"
  done
  timeout 60 "$CLI" --db "$DB" backup K 1 "$dest" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  [ $rc = 124 ] && bad "backup blocked (killed after 60 s)"
  crashed $rc && bad "backup crashed ($rc)"
  [ $rc = 0 ] || bad "backup exit $rc"
  check_tree "$src" "$dest" "$C/run1.json" || bad "lost/torn/partial"
  local copied
  copied=$(cd "$dest/src" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$copied" = "./a.txt ./link-to-file ./sub ./sub/b.txt " ] || bad "unexpected destination content: $copied"
  timeout 60 "$CLI" --db "$DB" zip K 1 "$C/z" > "$C/zip.json" 2> "$C/zip.err"
  rc=$?
  [ $rc = 124 ] && bad "zip blocked"
  [ $rc = 0 ] || bad "zip exit $rc"
  local entries
  entries=$(unzip -Z1 "$(find "$C/z" -name '*.zip' | head -1)" 2> /dev/null | sort | tr '\n' ' ')
  [ "$entries" = "src/a.txt src/link-to-file src/sub/b.txt " ] || bad "unexpected archive entries: $entries"
  note "backup and zip finished; copied: ${copied}"

  # A regular file replaced by a FIFO after the comparison, while a large
  # file is being copied: the run must not open it blocking.
  local src2=$C/race dest2=$C/race-dest
  mkdir -p "$src2/z"
  rand_file "$src2/big.bin" $((256 << 20))
  echo victim > "$src2/z/victim.txt"
  DB=$C/db/race.db
  new_set "$src2" baseline
  for op in backup zip; do
    rm -f "$C/ev"; mkfifo "$C/ev"
    (
      while IFS= read -r line; do
        case $line in
          *file_started*big.bin*) rm -f "$src2/z/victim.txt"; mkfifo "$src2/z/victim.txt" ;;
        esac
      done < "$C/ev"
    ) &
    local reader=$!
    timeout 60 "$CLI" --db "$DB" $op K 1 "$dest2" --events "$C/ev" > "$C/race-$op.json" 2> "$C/race-$op.err"
    rc=$?
    wait $reader
    [ $rc = 124 ] && bad "$op blocked on a FIFO swapped in for a file (killed after 60 s)"
    crashed $rc 124 && bad "$op crashed ($rc)"
    local named
    named=$("$H" errors "$C/race-$op.json" 2> /dev/null | grep -c "^$src2/z/victim.txt: ")
    [ "$named" = 1 ] || bad "$op: the swapped file is not named in errors (exit $rc)"
    note "swap to FIFO during $op: exit $rc, named in errors: $named"
    rm -f "$src2/z/victim.txt"
    echo victim > "$src2/z/victim.txt"
  done
  check_tree "$src2" "$dest2" - --allow-missing || bad "race: torn/partial"
  catalogue_ok
  repair_and_settle "$src2" "$dest2"
  DB=$C/db/c.db
  repair_and_settle "$src" "$dest"
  end_case
}

# ---------------------------------------------------------------------------
case_verify_swap() {
  begin_case verify_swap "backup --verify: files swapped for a FIFO and for a link to /dev/zero mid-run; --report into a FIFO nobody reads"
  local src=$C/src dest=$C/dest rc kind
  mkdir -p "$src/z"
  rand_file "$src/big-victim.bin" $((64 << 20))
  echo second > "$src/z/victim2.txt"
  local digest
  digest=$(sha256sum < "$src/big-victim.bin" | cut -d' ' -f1)
  new_set "$src" baseline
  cp "$DB" "$C/baseline.db"
  for kind in fifo devzero; do
    rm -f "$DB" "$DB-wal" "$DB-shm" "$C/ev"
    cp "$C/baseline.db" "$DB"
    rm -rf "$dest"
    mkfifo "$C/ev"
    # At the first chunk of big-victim.bin both names are swapped: the file
    # in copy (its open descriptor still reads the old content) and one
    # queued after it.
    (
      while IFS= read -r line; do
        case $line in
          *'"file_progress"'*big-victim.bin*)
            rm -f "$src/big-victim.bin" "$src/z/victim2.txt"
            if [ $kind = fifo ]; then
              mkfifo "$src/big-victim.bin" "$src/z/victim2.txt"
            else
              ln -s /dev/zero "$src/big-victim.bin"
              ln -s /dev/zero "$src/z/victim2.txt"
            fi
            break ;;
        esac
      done
      cat > /dev/null
    ) < "$C/ev" &
    local reader=$!
    timeout -k 10 60 env --default-signal=HUP,INT,TERM "$CLI" --db "$DB" backup K 1 "$dest" --verify --events "$C/ev" \
      > "$C/$kind.json" 2> "$C/$kind.err"
    rc=$?
    wait $reader
    # SIGTERM after 60 s, SIGKILL 10 s later if the program ignores it
    if [ $rc = 124 ] || [ $rc = 137 ]; then bad "$kind: backup --verify blocked (killed after 60 s)"
    elif crashed $rc; then bad "$kind: crashed ($rc)"; fi
    [ $rc = 1 ] || bad "$kind: exit $rc, expected 1 (one per-file error)"
    local named stored
    named=$("$H" errors "$C/$kind.json" 2> /dev/null | grep -c "^$src/z/victim2.txt: not a regular file")
    [ "$named" = 1 ] || bad "$kind: the file swapped before its copy is not a per-file error: $(head -c 300 "$C/$kind.json")"
    stored=$(sqlite3 "$DB" "SELECT sha256 FROM files WHERE relative_path = 'big-victim.bin'")
    [ "$stored" = "$digest" ] || bad "$kind: the digest stored (${stored:-none}) is not that of the bytes copied"
    cmp -s <(sha256sum < "$dest/src/big-victim.bin" | cut -d' ' -f1) <(echo "$digest") ||
      bad "$kind: the copy does not hold the content read"
    note "$kind: exit $rc, swapped-before-copy named: $named, digest of the copied bytes: $([ "$stored" = "$digest" ] && echo yes || echo no)"
    rm -f "$src/big-victim.bin" "$src/z/victim2.txt"
    cp "$dest/src/big-victim.bin" "$src/big-victim.bin"
    echo second > "$src/z/victim2.txt"
  done
  catalogue_ok
  # A report into a pipe that nobody reads: the run ends with the reason.
  rm -f "$C/report.json"
  mkfifo "$C/report.json"
  echo third > "$src/z/third.txt"
  timeout -k 10 60 "$CLI" --db "$DB" backup K 1 "$dest" --verify --report "$C/report.json" > "$C/report-run.json" 2> "$C/report-run.err"
  rc=$?
  if [ $rc = 124 ] || [ $rc = 137 ]; then bad "--report into a FIFO without a reader blocked (killed after 60 s)"
  elif crashed $rc; then bad "--report run crashed ($rc)"; fi
  [ $rc = 3 ] || bad "--report into a FIFO: exit $rc, expected 3"
  grep -q "^error: $C/report.json: no program is reading this pipe" "$C/report-run.err" ||
    bad "--report into a FIFO: no clear error: $(head -c 300 "$C/report-run.err")"
  note "--report into a FIFO without a reader: exit $rc"
  rm -f "$C/report.json"
  repair_and_settle "$src" "$dest"
  end_case
}

# ---------------------------------------------------------------------------
case_unmount() {
  begin_case unmount "destination lazily unmounted during a backup and during a ZIP; a read-only destination"
  local src=$C/src rc
  "$H" gen "$src" 150 $((4 << 20)) $((SEED + 1))
  new_set "$src" baseline
  # The mount point lies on a read-only filesystem, so once the destination
  # is gone every new path under it fails instead of filling the parent.
  local outer=$C/outer store=$C/store mp
  mkdir -p "$outer" "$store"
  mount -t tmpfs -o size=1m tmpfs "$outer"
  mkdir "$outer/mp"
  mount -o remount,ro "$outer"
  mount -t tmpfs -o size=1g tmpfs "$store"
  mkdir "$store/d"
  mp=$outer/mp
  mount --bind "$store/d" "$mp"
  rm -f "$C/ev"; mkfifo "$C/ev"
  (
    n=0
    while IFS= read -r line; do
      case $line in *'"file_finished"'*)
        n=$((n + 1))
        [ $n = 40 ] && umount -l "$mp" ;;
      esac
    done < "$C/ev"
  ) &
  local reader=$!
  timeout 120 "$CLI" --db "$DB" backup K 1 "$mp" --events "$C/ev" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  wait $reader
  crashed $rc && bad "crash ($rc)"
  # The run holds its copy folder open by descriptor, so files may go on
  # landing in the detached filesystem (exit 0) or fail one by one (exit 1);
  # either is sound as long as nothing below is lost, torn or left partial.
  [ $rc = 0 ] || [ $rc = 1 ] || bad "expected exit 0 or 1 after the unmount, got $rc"
  mountpoint -q "$mp" && bad "the destination was not unmounted during the run"
  # the copies went to the store until the unmount
  check_tree "$src" "$store/d" "$C/run1.json" ||
    bad "lost/torn/partial after the unmount (a partial left in the detached filesystem cannot be reached by its path any more)"
  local first_err
  first_err=$("$H" errors "$C/run1.json" | head -1 | sed 's/.*: //')
  note "unmount after 40 files: exit $rc, ${LAST_ERRORS} per-file errors (\"$first_err\"), partial left in the detached filesystem: ${LAST_PARTIAL}"
  catalogue_ok
  mount --bind "$store/d" "$mp"
  repair_and_settle "$src" "$mp"
  umount "$mp"

  # A ZIP snapshot whose destination is lazily unmounted after 40 entries:
  # the open archive goes on in the detached filesystem, and must end there
  # under its final name, complete, or be removed; never stay a partial.
  mkdir -p "$store/z"
  mount --bind "$store/z" "$mp"
  rm -f "$C/ev"; mkfifo "$C/ev"
  (
    n=0
    while IFS= read -r line; do
      case $line in *'"file_finished"'*)
        n=$((n + 1))
        [ $n = 40 ] && umount -l "$mp" ;;
      esac
    done < "$C/ev"
  ) &
  reader=$!
  timeout 300 "$CLI" --db "$DB" zip K 1 "$mp" --events "$C/ev" > "$C/zu.json" 2> "$C/zu.err"
  rc=$?
  wait $reader
  crashed $rc && bad "zip crash after the unmount ($rc)"
  [ $rc = 0 ] || [ $rc = 3 ] || bad "zip after the unmount: exit $rc"
  mountpoint -q "$mp" && { bad "the destination was not unmounted during the zip"; umount "$mp"; }
  local zleft zfinal=0 f
  zleft=$(find "$store/z" -name '*.quillmere-partial*' | wc -l)
  TOTAL_PARTIAL=$((TOTAL_PARTIAL + zleft))
  [ "$zleft" = 0 ] || bad "$zleft partial archives left in the detached filesystem after the unmount"
  for f in "$store/z"/*.zip; do
    [ -e "$f" ] || continue
    case $f in *.quillmere-partial.zip) continue ;; esac
    zfinal=$((zfinal + 1))
    unzip -tqq "$f" > /dev/null 2>&1 || bad "torn archive after the unmount: $f"
  done
  [ $rc = 0 ] && [ $zfinal = 0 ] && bad "zip reported success after the unmount, but no archive stands"
  note "zip unmounted after 40 entries: exit $rc ($(grep -m1 '^error: ' "$C/zu.err" | cut -c1-80)), $zfinal final archives in the detached filesystem, partial archives left: $zleft"
  mount --bind "$store/z" "$mp"
  cli zip K 1 "$mp" > "$C/zu2.json" 2> /dev/null || bad "zip after the remount: exit $?"
  zleft=$(find "$store/z" -name '*.quillmere-partial*' | wc -l)
  [ "$zleft" = 0 ] || bad "partial archives still there after the next snapshot"
  umount "$mp"

  # read-only destination
  local ro=$C/ro
  mkdir -p "$ro"
  mount -t tmpfs -o size=64m,ro tmpfs "$ro"
  cli backup K 1 "$ro" > "$C/ro1.json" 2> "$C/ro1.err"
  rc=$?
  crashed $rc && bad "crash on a read-only destination ($rc)"
  local nerr
  nerr=$("$H" errors "$C/ro1.json" 2> /dev/null | grep -c "Read-only file system")
  if [ $rc = 0 ]; then bad "read-only destination: reported success"; fi
  note "read-only destination: backup exit $rc, $nerr \"Read-only file system\" errors"
  cli zip K 1 "$ro" > "$C/roz.json" 2> "$C/roz.err"
  local zrc=$?
  crashed $zrc && bad "zip crash on a read-only destination"
  [ $zrc = 0 ] && bad "zip on a read-only destination reported success"
  note "zip exit $zrc ($(head -1 "$C/roz.err" | cut -c1-80))"
  catalogue_ok
  mount -o remount,rw "$ro"
  repair_and_settle "$src" "$ro"
  end_case
}

# ---------------------------------------------------------------------------
case_catalogue() {
  begin_case catalogue "catalogue locked beyond the busy timeout; junk written into the catalogue"
  local src=$C/src dest=$C/dest rc
  "$H" gen "$src" 30 65536 $((SEED + 2))
  new_set "$src" baseline
  local before_rows
  before_rows=$(sqlite3 "$DB" 'SELECT COUNT(*) FROM files;')
  # another process (sqlite3 itself, $holder) holds a write transaction
  # until it is told to commit; the run starts only once the lock is held
  rm -f "$C/holder.in"; mkfifo "$C/holder.in"
  sqlite3 "$DB" < "$C/holder.in" > /dev/null 2>&1 &
  local holder=$!
  exec 7> "$C/holder.in"
  # (writes to the holder ignore SIGPIPE: a holder that died fails the case,
  # not the whole battery)
  ( trap '' PIPE; printf 'BEGIN IMMEDIATE;\nUPDATE settings SET value = value;\n' >&7 ) 2> /dev/null
  local tries=0
  while sqlite3 "$DB" 'PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;' > /dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { bad "the lock holder never took the lock"; break; }
    sleep 0.05
  done
  local t0 t1
  t0=$(date +%s%N)
  cli backup K 1 "$dest" > "$C/locked.out" 2> "$C/locked.err"
  rc=$?
  t1=$(date +%s%N)
  [ -e /proc/$holder ] || bad "the lock holder ended before the run did"
  ( trap '' PIPE; printf 'COMMIT;\n' >&7 ) 2> /dev/null
  exec 7>&-
  wait $holder || bad "the lock holder failed ($?)"
  [ ! -e /proc/$holder ] || bad "the lock holder is still running"
  crashed $rc && bad "crash ($rc)"
  local waited=$(( (t1 - t0) / 1000000 ))
  [ $rc = 3 ] || bad "locked catalogue: expected exit 3, got $rc"
  grep -q '^error: .*database is locked' "$C/locked.err" || bad "no 'database is locked' error: $(head -c 200 "$C/locked.err")"
  [ -s "$C/locked.out" ] && bad "something printed on standard output"
  [ $waited -ge 4900 ] || bad "gave up after ${waited} ms, before the busy timeout"
  note "locked: exit $rc after ${waited} ms: $(head -1 "$C/locked.err")"
  catalogue_ok
  [ "$(sqlite3 "$DB" 'SELECT COUNT(*) FROM files;')" = "$before_rows" ] || bad "file records changed"
  [ ! -e "$dest" ] || [ -z "$(find "$dest" -type f)" ] || note "files copied although the catalogue was locked"
  repair_and_settle "$src" "$dest"

  # junk in the catalogue: a clear error and the file left as it was
  local kind junk sum_before sum_after
  for kind in header page text truncated; do
    junk=$C/db/junk-$kind.db
    cp "$DB" "$junk"
    case $kind in
      header) printf 'THIS IS NOT A CATALOGUE, JUST JUNK' | dd of="$junk" bs=1 seek=0 conv=notrunc status=none ;;
      page) head -c 4096 /dev/urandom | dd of="$junk" bs=4096 seek=2 conv=notrunc status=none ;;
      text) yes 'junk line' | head -c 20000 > "$junk" ;;
      truncated) truncate -s 6000 "$junk" ;;
    esac
    sum_before=$(sha256sum < "$junk")
    local results=""
    for args in "set list" "source list K" "backup K 1 $C/junk-dest-$kind" "baseline K 1"; do
      # shellcheck disable=SC2086
      "$CLI" --db "$junk" $args > "$C/junk.out" 2> "$C/junk.err"
      rc=$?
      crashed $rc && bad "$kind: '$args' crashed ($rc)"
      results="$results $rc"
      if [ $rc != 0 ]; then
        sum_after=$(sha256sum < "$junk")
        [ "$sum_after" = "$sum_before" ] || bad "$kind: '$args' failed and changed the catalogue file"
        [ $rc = 3 ] && ! grep -q '^error: ' "$C/junk.err" && bad "$kind: exit 3 without an error line"
      fi
    done
    note "junk $kind: exits$results ($(head -1 "$C/junk.err" | cut -c1-60))"
  done
  end_case
}

# ---------------------------------------------------------------------------
case_roundtrip() {
  local tree=${FAULTS_TREE:-/usr/share/doc}
  begin_case roundtrip "back up $tree (a scratch copy), delete the copy, restore it, compare with the original"
  local orig=$C/orig src=$C/src dest=$C/dest rc
  # two scratch copies of the system tree: one to back up, delete and
  # restore, one to compare with (relative links resolve alike in both)
  cp -a "$tree" "$orig" && cp -a "$tree" "$src" || { bad "cannot copy $tree"; end_case; return; }
  new_set "$src" baseline
  cli backup K 1 "$dest" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  crashed $rc && bad "backup crashed ($rc)"
  [ $rc = 0 ] || bad "backup exit $rc: $("$H" errors "$C/run1.json" | head -2 | cut -c1-160 | tr '\n' '|')"
  rm -rf "$src"
  cli restore K 1 "$dest" --to "$src" > "$C/restore.json" 2> "$C/restore.err"
  rc=$?
  crashed $rc && bad "restore crashed ($rc)"
  if [ $rc = 2 ]; then  # a program without the restore command: nothing to compare
    bad "restore: usage error (exit 2): $(head -1 "$C/restore.err" | cut -c1-120)"
    end_case
    return
  fi
  [ $rc = 0 ] || bad "restore exit $rc: $(grep -m1 '^error: ' "$C/restore.err" | cut -c1-160)"
  local out
  out=$(python3 - "$orig" "$src" << 'EOF'
import os, stat, sys
orig, back = sys.argv[1], sys.argv[2]
# What the built-in exclusion patterns leave out of every backup by design.
SKIP_DIRS = {'__pycache__', '.git', '.venv', 'node_modules', '.cache'}
def excluded(rel):
    parts = rel.split('/')
    return parts[-1].endswith('.pyc') or any(d in SKIP_DIRS for d in parts[:-1])
want = {}
skipped = 0
for root, dirs, files in os.walk(orig):
    for name in files:
        p = os.path.join(root, name)
        if os.path.isfile(p):   # regular files and links to them, as the scanner sees them
            rel = os.path.relpath(p, orig)
            if excluded(rel):
                skipped += 1
                continue
            want[rel] = p
got = set()
for root, dirs, files in os.walk(back):
    for name in files:
        got.add(os.path.relpath(os.path.join(root, name), back))
missing = differ = mode = times = 0
for rel, p in want.items():
    q = os.path.join(back, rel)
    if rel not in got:
        missing += 1
        if missing <= 3: print('missing: ' + rel)
        continue
    a, b = os.stat(p), os.lstat(q)
    if not stat.S_ISREG(b.st_mode) or a.st_size != b.st_size or open(p, 'rb').read() != open(q, 'rb').read():
        differ += 1
        if differ <= 3: print('differs: ' + rel)
    if stat.S_IMODE(a.st_mode) != stat.S_IMODE(b.st_mode):
        mode += 1
        if mode <= 3: print('mode %o != %o: %s' % (stat.S_IMODE(b.st_mode), stat.S_IMODE(a.st_mode), rel))
    if a.st_mtime_ns != b.st_mtime_ns:
        times += 1
        if times <= 3: print('mtime: ' + rel)
extra = len(got - set(want))
print('files=%d missing=%d differ=%d mode=%d mtime=%d extra=%d excluded=%d' % (len(want), missing, differ, mode, times, extra, skipped))
sys.exit(1 if missing or differ or mode or times or extra else 0)
EOF
)
  rc=$?
  printf '%s\n' "$out" | sed 's/^/   /'
  [ $rc = 0 ] || bad "the restored tree differs from the original"
  local figures=${out##*$'\n'}
  TOTAL_LOST=$((TOTAL_LOST + $(sed -n 's/.* missing=\([0-9]*\).*/\1/p' <<< "$figures")))
  note "$tree: $(du -sh "$orig" | cut -f1), $figures"
  end_case
}

# ---------------------------------------------------------------------------
# An entry past 4 GiB needs the ZIP64 fields in the archive and in the
# reader; the restored copy goes to disk, not to the scratch tmpfs.
case_bigzip() {
  begin_case bigzip "a 4.5 GiB file (sparse, random bytes at both ends) through a ZIP snapshot and restore-zip"
  local src=$C/src zips=$C/zips out=${FAULTS_BIG_DIR:-/var/tmp/quillmere-faults-big} rc archive found
  rm -rf "$out"
  mkdir -p "$src" "$zips"
  head -c 1048576 /dev/urandom > "$src/big.bin"
  truncate -s 4831838208 "$src/big.bin"
  head -c 1048576 /dev/urandom | dd of="$src/big.bin" bs=1M seek=4607 conv=notrunc status=none
  echo small > "$src/small.txt"
  new_set "$src"
  cli zip K 1 "$zips" > "$C/zip.json" 2> "$C/zip.err"
  rc=$?
  crashed $rc && bad "zip crashed ($rc)"
  [ $rc = 0 ] || bad "zip exit $rc: $(grep -m1 '^error: ' "$C/zip.err" | cut -c1-160)"
  archive=$(find "$zips" -maxdepth 1 -name '*.zip' | head -1)
  if [ -z "$archive" ]; then
    bad "no archive written"
    end_case
    return
  fi
  unzip -tq "$archive" > "$C/unzip.txt" 2>&1 || bad "unzip -t: $(tail -1 "$C/unzip.txt" | cut -c1-120)"
  cli restore-zip "$archive" --to "$out" > "$C/restore.json" 2> "$C/restore.err"
  rc=$?
  crashed $rc && bad "restore-zip crashed ($rc)"
  [ $rc = 0 ] || bad "restore-zip exit $rc: $(grep -m1 '^error: ' "$C/restore.err" | cut -c1-160)"
  found=$(find "$out" -name big.bin -type f | head -1)
  if [ -n "$found" ] && cmp -s "$src/big.bin" "$found" && cmp -s "$src/small.txt" "$(dirname "$found")/small.txt"; then
    note "archive $(du -h "$archive" | cut -f1) for $(du -h --apparent-size "$src/big.bin" | cut -f1), unzip -t clean, restored byte for byte"
  else
    bad "the restored files differ from the source (${found:-big.bin not restored})"
  fi
  [ -z "$(find "$out" "$zips" -name '*.quillmere-partial*' 2> /dev/null)" ] || bad "partial files left"
  rm -rf "$out"
  end_case
}

# ---------------------------------------------------------------------------
case_lsblk() {
  begin_case lsblk "hostile lsblk output: garbage, 50 MB JSON, null mount points, newline and markup in a label, exit 1"
  local bin=$C/bin rc
  mkdir -p "$bin"
  new_set "$C"
  python3 - "$C" << 'EOF'
import json, sys
d = sys.argv[1]
open(d + '/garbage.out', 'wb').write(b'\x00\xff{{{ "blockdevices": [ garbage \x80\n' * 1000)
with open(d + '/big.out', 'w') as f:
    f.write('{"blockdevices": [')
    one = '{"name": "sdx", "uuid": null, "label": "%s", "mountpoints": [null, ""], "rm": true},' % ('L' * 200)
    n = 50_000_000 // len(one)
    f.write(one * n)
    f.write('{"name": "last", "uuid": null, "mountpoints": null}]}')
with open(d + '/deep.out', 'w') as f:
    f.write('{"blockdevices": ' + '[' * 25_000_000 + ']' * 25_000_000 + '}')
json.dump({"blockdevices": [{"name": "sda", "uuid": "U-1", "label": "L", "mountpoints": [None], "rm": False,
           "children": [{"name": "sda1", "uuid": "U-2", "mountpoints": None, "children": None},
                        {"name": "sda2", "uuid": None, "mountpoints": ["/mnt/x"]}]}]},
          open(d + '/nullmp.out', 'w'))
json.dump({"blockdevices": [{"name": "sdb1", "uuid": "U-3", "label": "line one\nline two <b>bold</b> &amp; <script>x</script>",
           "mountpoints": ["/media/u/x"], "rm": True}]}, open(d + '/label.out', 'w'))
json.dump({"blockdevices": [{"name": "sdc1", "uuid": "U-4", "label": "fail", "mountpoints": ["/media/f"], "rm": True}]},
          open(d + '/exit1.out', 'w'))
EOF
  local variant expect
  for variant in garbage big deep nullmp label exit1; do
    local status=0
    [ $variant = exit1 ] && status=1
    printf '#!/bin/sh\ncat "%s/%s.out"\nexit %d\n' "$C" "$variant" $status > "$bin/lsblk"
    chmod +x "$bin/lsblk"
    PATH=$bin:$PATH timeout 120 "$CLI" --db "$DB" --json devices > "$C/$variant.json" 2> "$C/$variant.err"
    rc=$?
    crashed $rc && bad "$variant: crash ($rc)"
    [ $rc = 0 ] || bad "$variant: exit $rc"
    PATH=$bin:$PATH timeout 120 "$CLI" --db "$DB" devices > "$C/$variant.txt" 2> /dev/null
    crashed $? && bad "$variant: plain listing crashed"
    local count
    count=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$C/$variant.json" 2> /dev/null)
    expect=0
    [ $variant = label ] && expect=1
    [ "$count" = "$expect" ] || bad "$variant: $count devices listed, expected $expect"
    PATH=$bin:$PATH timeout 120 "$CLI" --db "$DB" set destination K "$C" > /dev/null 2> "$C/$variant.dest.err"
    rc=$?
    crashed $rc && bad "$variant: set destination crashed"
    [ $rc = 0 ] || bad "$variant: set destination exit $rc"
    note "$variant: $count devices"
  done
  "$H" label-check "$C/label.json" $'line one\nline two <b>bold</b> &amp; <script>x</script>' ||
    bad "label not kept as plain text"
  grep -qF '<b>bold</b> &amp; <script>' "$C/label.txt" || bad "plain listing changed the label's markup"
  end_case
}

# ---------------------------------------------------------------------------
# versions_check SRC DEST HISTORY MODE: every final name and every kept
# version holds a whole content its file once had (HISTORY: "rel sha256"
# lines of every content backed up so far); with MODE "settled" every final
# name also equals its source and every content the file had is still on the
# drive (at its final name or as a version). Prints figures; exit 1 on a
# failure.
versions_check() {
  python3 - "$@" << 'EOF'
import hashlib, os, sys
src, dest, history, mode = sys.argv[1:5]
name = os.path.basename(src.rstrip('/'))
def sha(p):
    h = hashlib.sha256()
    with open(p, 'rb') as f:
        for b in iter(lambda: f.read(1 << 20), b''): h.update(b)
    return h.hexdigest()
known = {}
for line in open(history):
    rel, digest = line.rstrip('\n').rsplit(' ', 1)
    known.setdefault(rel, set()).add(digest)
finals = torn = versions = bad_versions = unkept = 0
held = {}
copies = os.path.join(dest, name)
for root, dirs, files in os.walk(copies):
    for f in files:
        if '.quillmere-partial' in f and mode == 'killed': continue  # SIGKILL leaves the one in progress
        p = os.path.join(root, f); rel = os.path.relpath(p, copies); d = sha(p)
        finals += 1; held.setdefault(rel, set()).add(d)
        if d not in known.get(rel, ()):
            torn += 1; print('   torn final name:', rel)
        elif mode == 'settled' and os.path.exists(os.path.join(src, rel)) and d != sha(os.path.join(src, rel)):
            torn += 1; print('   final name differs from its source:', rel)
kept = os.path.join(dest, '.quillmere-versions', name)
for stamp in (sorted(os.listdir(kept)) if os.path.isdir(kept) else []):
    base = os.path.join(kept, stamp)
    for root, dirs, files in os.walk(base):
        for f in files:
            p = os.path.join(root, f); rel = os.path.relpath(p, base); d = sha(p)
            versions += 1; held.setdefault(rel, set()).add(d)
            if d not in known.get(rel, ()):
                bad_versions += 1; print('   torn kept version:', stamp, rel)
if mode == 'settled':
    for rel, digests in known.items():
        if digests - held.get(rel, set()):
            unkept += 1; print('   a content of this file is no longer on the drive:', rel)
print('finals=%d torn=%d versions=%d torn_versions=%d lost_contents=%d' % (finals, torn, versions, bad_versions, unkept))
sys.exit(1 if torn or bad_versions or unkept else 0)
EOF
}

# "rel sha256" of every file of SRC, appended to the history FILE.
versions_history() {
  (cd "$1" && find . -type f -printf '%P\n' | while IFS= read -r f; do
     printf '%s %s\n' "$f" "$(sha256sum < "$f" | cut -d' ' -f1)"; done) >> "$2"
}

case_versions() {
  begin_case versions "kill -9 of backups with kept versions on, while changed files replace their copies"
  local src=$C/src dest=$C/dest hist=$C/history rounds=$((KILLS / 5))
  [ $rounds -gt 0 ] || rounds=1
  "$H" gen "$src" $((NFILES / 2)) "$MAXBYTES" $((SEED + 11))
  new_set "$src" baseline
  cli set versions K 30 > /dev/null || bad "cannot turn versions on"
  cli backup K 1 "$dest" > /dev/null 2>&1 || bad "first backup failed"
  : > "$hist"
  versions_history "$src" "$hist"
  RANDOM=$SEED
  local i rc delay ms=0 killed=0 finished=0 fails=0 torn_after_kill=0 out t0 t1
  for ((i = 1; i <= rounds; i++)); do
    # A seeded quarter of the files changes (new content, a new time).
    python3 - "$src" $((SEED + i)) << 'EOF'
import os, random, sys
src, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
files = sorted(os.path.join(r, f) for r, d, fs in os.walk(src) for f in fs)
for p in rng.sample(files, max(1, len(files) // 4)):
    size = os.path.getsize(p)
    with open(p, 'wb') as f: f.write(os.urandom(max(1, size + rng.randint(-1000, 1000))))
    t = 1600000000 + seed * 1000 + rng.randint(0, 999)
    os.utime(p, (t, t))
EOF
    versions_history "$src" "$hist"
    if [ $ms = 0 ]; then
      # The kill window: as long as a run over these changes takes (measured on a copy).
      cp -a "$dest" "$C/probe.dest"; cp "$DB" "$C/probe.db"
      t0=$(date +%s%N)
      "$CLI" --db "$C/probe.db" backup K 1 "$C/probe.dest" > /dev/null 2>&1
      t1=$(date +%s%N)
      rm -rf "$C/probe.dest" "$C/probe.db"*
      ms=$(( (t1 - t0) / 1000000 + 1 ))
      log "a run over the changes takes ${ms} ms"
    fi
    delay=$(( (RANDOM * 32768 + RANDOM) % ms ))
    bg_cli /dev/null /dev/null backup K 1 "$dest"
    local pid=$BG
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -9 $pid 2> /dev/null
    { wait $pid; } 2> /dev/null
    rc=$?
    if [ $rc = 137 ]; then killed=$((killed + 1)); elif [ $rc = 0 ]; then finished=$((finished + 1)); else
      crashed $rc 137 && bad "round $i: run crashed ($rc)" || bad "round $i: run failed ($rc)"
    fi
    none_left "$DB" "round $i"
    catalogue_ok || bad "round $i: catalogue damaged after kill at ${delay} ms"
    out=$(versions_check "$src" "$dest" "$hist" killed) ||
      { torn_after_kill=$((torn_after_kill + 1)); bad "round $i: after kill at ${delay} ms:"; printf '%s\n' "$out"; }
    # The next run completes the backup; every earlier content is still on the drive.
    cli backup K 1 "$dest" > "$C/run2.json" 2> "$C/run2.err" ||
      bad "round $i: second run exit $?: $(tail -2 "$C/run2.err")"
    out=$(versions_check "$src" "$dest" "$hist" settled) ||
      { fails=$((fails + 1)); bad "round $i: after the second run:"; printf '%s\n' "$out"; }
    catalogue_ok || bad "round $i: catalogue damaged after the second run"
    sleep 1  # the next round's runs get a stamp of their own
  done
  out=$(versions_check "$src" "$dest" "$hist" settled)
  log "${out##*$'\n'}"
  note "$rounds rounds ($killed killed mid-run, $finished finished first)"
  note "rounds with a torn final name or kept version after the kill: $torn_after_kill; rounds losing a content: $fails"
  note "${out##*$'\n'}"
  end_case
}

# ---------------------------------------------------------------------------
case_timer() {
  begin_case timer "a private systemd user manager runs the units of 'schedule apply': the timer fires a real backup once; hostile set name and catalogue folder"
  local sd=/usr/lib/systemd/systemd
  [ -x $sd ] || sd=/lib/systemd/systemd
  if [ ! -x $sd ] || ! command -v systemctl > /dev/null || ! command -v unshare > /dev/null; then
    log "skipped: no systemd or unshare on this machine"
    note "skipped: no systemd"
    end_case
    return
  fi
  # Quotes, a backslash, a specifier, a variable, a line break and a byte
  # that is not UTF-8 in the catalogue's folder; unit syntax in the set name.
  local dbdir=$C/$'db "q" %h $HOME \\ ;\nx\xff'
  mkdir -p "$dbdir" "$C/src/sub" "$C/dest" "$C/cfg" "$C/run"
  chmod 700 "$C/run"
  DB=$dbdir/c.db
  printf 'alpha\n' > "$C/src/a.txt"
  head -c 300000 /dev/urandom > "$C/src/sub/b.bin"
  local name=$'K "n"\n[Service]\nExecStartPre=/bin/touch '"$C"$'/owned %h $HOME \\'
  cli set create "$name" > /dev/null || bad "cannot create the set"
  cli source add 1 "$C/src" > /dev/null && cli set destination 1 "$C/dest" > /dev/null || bad "cannot fill the set"
  cli baseline 1 1 > /dev/null 2>&1 || bad "baseline failed"
  # Hourly at the minute that starts 75 to 135 seconds from now.
  local target=$((($(date +%s) + 75) / 60 * 60))
  sqlite3 "$DB" "INSERT INTO schedules(backup_set_id, mode, frequency, time_of_day, enabled)
                 VALUES(1, 'incremental', 'hourly', '00:$(date -d @$target +%M)', 1)"
  # The manager needs /run/systemd/system to believe systemd booted the
  # machine: a tmpfs there, in a mount namespace of its own, tells it so
  # without touching the machine's /run.
  # HOME too: the timer's stamp of its last run lands below it.
  mkdir -p "$C/home"
  HOME=$C/home XDG_DATA_HOME=$C/home/.local/share XDG_RUNTIME_DIR=$C/run XDG_CONFIG_HOME=$C/cfg \
    CLI=$CLI DB=$DB C=$C SD=$sd TARGET=$target \
    timeout 300 unshare -m bash > "$C/inner.log" 2>&1 << 'INNER'
set -u
mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/system || exit 1
"$SD" --user > "$C/manager.log" 2>&1 &
manager=$!
for i in $(seq 100); do
  state=$(systemctl --user is-system-running 2> /dev/null)
  case $state in running | degraded) break ;; esac
  sleep 0.1
done
echo "manager=$state"
"$CLI" --db "$DB" schedule apply > "$C/apply.out" 2> "$C/apply.err"
echo "apply=$?"
# The test cannot wait out the random delay and the timer's accuracy of a
# minute: a drop-in takes both away; the calendar stays the unit's own.
drop=$XDG_CONFIG_HOME/systemd/user/quillmere-set-1.timer.d
mkdir -p "$drop" && printf '[Timer]\nRandomizedDelaySec=0\nAccuracySec=1s\n' > "$drop/now.conf"
systemctl --user daemon-reload
echo "next=$(systemctl --user show quillmere-set-1.timer -p NextElapseUSecRealtime --value)"
[ -e "$C/dest/src/a.txt" ] && echo "before=present" || echo "before=absent"
# The service is asked one property at a time: "show" of all of them fails
# over D-Bus when its command line holds a byte that is not UTF-8.
while [ "$(date +%s)" -lt $((TARGET + 150)) ]; do
  fired=$(systemctl --user show quillmere-set-1.timer -p LastTriggerUSec --value)
  state=$(systemctl --user is-active quillmere-set-1.service)
  case $fired in '' | n/a) ;; *) case $state in active | activating) ;; *) break ;; esac ;; esac
  sleep 1
done
echo "waited=$(($(date +%s) - TARGET))"
# After a oneshot run: "inactive" when it succeeded, "failed" otherwise.
echo "service=$(systemctl --user is-failed quillmere-set-1.service)"
echo "triggered=$(systemctl --user show quillmere-set-1.timer -p LastTriggerUSec --value)"
systemctl --user exit
wait $manager
INNER
  sed 's/^/   /' "$C/inner.log"
  grep -qx 'apply=0' "$C/inner.log" || bad "schedule apply failed: $(head -c 300 "$C/apply.err")"
  grep -qx 'Enabled: quillmere-set-1.timer' "$C/apply.out" || bad "the timer was not enabled"
  grep -qx 'before=absent' "$C/inner.log" || bad "the backup ran before its time"
  grep -qx 'service=inactive' "$C/inner.log" || bad "the service did not succeed"
  grep -q '^triggered=.*[0-9]' "$C/inner.log" || bad "the timer never fired"
  cmp -s "$C/src/a.txt" "$C/dest/src/a.txt" && cmp -s "$C/src/sub/b.bin" "$C/dest/src/sub/b.bin" ||
    bad "the files were not backed up"
  [ -s "$dbdir/reports/set-1-source-1.html" ] || bad "no report of the run"
  [ -e "$C/owned" ] && bad "the set name added a command"
  local runs
  runs=$(sqlite3 "$DB" "SELECT count(*) FROM backup_runs WHERE mode = 'incremental'")
  [ "$runs" = 0 ] || [ "$runs" = 1 ] || bad "$runs backups ran, expected one"
  note "$(grep -m1 '^waited=' "$C/inner.log") s after the calendar time; $(grep -m1 '^manager=' "$C/inner.log")"
  end_case
}

# ---------------------------------------------------------------------------
# Destinations and restore targets on filesystems unlike ext4: exFAT (an
# image on a loop device, mounted through FUSE as a USB stick is) and sshfs
# (a local folder served by an sshd started for the run on 127.0.0.1). A
# filesystem the machine cannot give is reported as skipped, with the reason.

# skip_case NAME REASON: a case that could not run; never counted as passed.
skip_case() {
  printf '   -> skipped (%s)\n' "$2"
  RESULTS+=("| $1 | skipped | $2 |")
}

# fs_mount_exfat MP: an exFAT filesystem of 1 GiB at MP; FS_WHY says why not.
fs_mount_exfat() {
  local mp=$1 tool img loop
  for tool in mkfs.exfat losetup mount.exfat-fuse; do
    command -v $tool > /dev/null || { FS_WHY="$tool is not installed"; return 1; }
  done
  [ -c /dev/fuse ] || { FS_WHY="no /dev/fuse"; return 1; }
  img=$C/exfat.img
  truncate -s 1g "$img" && mkfs.exfat "$img" > /dev/null 2>&1 || { FS_WHY="mkfs.exfat failed"; return 1; }
  loop=$(losetup -f --show "$img" 2>&1) || { FS_WHY="no loop device: $loop"; return 1; }
  FS_LOOPS+=("$loop")
  mkdir -p "$mp"
  mount.exfat-fuse "$loop" "$mp" > "$C/mount.log" 2>&1 ||
    { FS_WHY="mount.exfat-fuse failed: $(tail -1 "$C/mount.log")"; return 1; }
  return 0
}

# fs_mount_sshfs MP SERVED: SERVED (a local folder) at MP through sshfs and
# an sshd of the run's own on 127.0.0.1, with a host key, a user key and a
# known_hosts file made for the run; no password, strict host key checking.
fs_mount_sshfs() {
  local mp=$1 served=$2 k=$C/ssh tool port i
  for tool in ssh ssh-keygen sshfs; do
    command -v $tool > /dev/null || { FS_WHY="$tool is not installed"; return 1; }
  done
  [ -x /usr/sbin/sshd ] || { FS_WHY="sshd is not installed"; return 1; }
  [ -c /dev/fuse ] || { FS_WHY="no /dev/fuse"; return 1; }
  mkdir -p "$k" "$mp" "$served" /run/sshd
  chmod 700 "$k"
  ssh-keygen -q -t ed25519 -N '' -f "$k/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$k/user_key" ||
    { FS_WHY="ssh-keygen failed"; return 1; }
  cp "$k/user_key.pub" "$k/authorized_keys"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '%s\n' "Port $port" "ListenAddress 127.0.0.1" "HostKey $k/host_key" "PidFile $k/sshd.pid" \
    "AuthorizedKeysFile $k/authorized_keys" "PermitRootLogin prohibit-password" "PasswordAuthentication no" \
    "KbdInteractiveAuthentication no" "UsePAM no" "StrictModes no" "Subsystem sftp internal-sftp" > "$k/sshd_config"
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$k/host_key.pub")" > "$k/known_hosts"
  /usr/sbin/sshd -D -e -f "$k/sshd_config" 2> "$k/sshd.log" &
  FS_SSHD=$!
  local opts=(-o Port=$port -o IdentityFile=$k/user_key -o IdentitiesOnly=yes -o UserKnownHostsFile=$k/known_hosts
              -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o BatchMode=yes)
  for ((i = 0; i < 50; i++)); do
    ssh "${opts[@]}" root@127.0.0.1 true 2> "$k/ssh.err" && break
    sleep 0.1
  done
  [ $i -lt 50 ] || { FS_WHY="sshd on 127.0.0.1:$port did not answer: $(tail -1 "$k/ssh.err")"; return 1; }
  sshfs "${opts[@]}" "root@127.0.0.1:$served" "$mp" 2> "$k/sshfs.err" ||
    { FS_WHY="sshfs failed: $(tail -1 "$k/sshfs.err")"; return 1; }
  return 0
}

# fs_unmount MP: the FUSE mount, then the run's loop devices and sshd.
fs_unmount() {
  umount "$1" 2> /dev/null || umount -l "$1" 2> /dev/null
  local l
  for l in "${FS_LOOPS[@]}"; do losetup -d "$l" 2> /dev/null; done
  FS_LOOPS=()
  if [ -n "$FS_SSHD" ]; then
    kill "$FS_SSHD" 2> /dev/null
    wait "$FS_SSHD" 2> /dev/null
    FS_SSHD=
  fi
}

# fs_compare A B [bytes|modes|owners]: every regular file of A is in B with
# the same bytes (and mode bits, and owner); nothing else is in B.
fs_compare() {
  python3 -c '
import os, stat, sys
a, b = sys.argv[1], sys.argv[2]
level = sys.argv[3] if len(sys.argv) > 3 else "bytes"
def files(root):
    out = set()
    for r, ds, fs in os.walk(root):
        for f in fs: out.add(os.path.relpath(os.path.join(r, f), root))
    return out
want, got = files(a), files(b)
missing, differ, modes, owners = sorted(want - got), 0, 0, 0
for rel in want & got:
    p, q = os.path.join(a, rel), os.path.join(b, rel)
    x, y = os.stat(p), os.lstat(q)
    if open(p, "rb").read() != open(q, "rb").read():
        differ += 1; print("   differs:", rel)
    if level in ("modes", "owners") and stat.S_IMODE(x.st_mode) != stat.S_IMODE(y.st_mode):
        modes += 1; print("   mode %o, not %o: %s" % (stat.S_IMODE(y.st_mode), stat.S_IMODE(x.st_mode), rel))
    if level == "owners" and (x.st_uid, x.st_gid) != (y.st_uid, y.st_gid):
        owners += 1; print("   owner %d:%d, not %d:%d: %s" % (y.st_uid, y.st_gid, x.st_uid, x.st_gid, rel))
for rel in missing[:3]: print("   missing:", rel)
extra = len(got - want)
print("files=%d missing=%d differ=%d mode=%d owner=%d extra=%d" % (len(want), len(missing), differ, modes, owners, extra))
sys.exit(1 if missing or differ or modes or owners or extra else 0)
' "$@"
}

# "relative path  sha256" of every regular file below a folder, partial files left out.
fs_digests() {
  (cd "$1" && find . -type f ! -name '*.quillmere-partial' -printf '%P\0' | sort -z | xargs -0 -r sha256sum | sed 's/^\([0-9a-f]*\)  /\1 /')
}

# fs_runs LABEL MP: a backup's life with its destination on MP: first run, a
# second that copies nothing, versions, verify, restore, a ZIP and
# restore-zip, kill -9 mid-run and the run that completes it; then MP as the
# target of restores from a backup kept elsewhere.
fs_runs() {
  local label=$1 mp=$2 src=$C/src dest=$2/backup rc out copied n f
  "$H" gen "$src" 120 $((2 << 20)) $((SEED + 21))
  find "$src" -type f | sort | head -20 | xargs chmod 600
  find "$src" -type f | sort | tail -10 | xargs chmod 755
  new_set "$src" baseline
  cli backup K 1 "$dest" > "$C/run1.json" 2> "$C/run1.err"
  rc=$?
  crashed $rc && bad "first backup crashed ($rc)"
  [ $rc = 0 ] || bad "first backup exit $rc: $("$H" errors "$C/run1.json" | head -2 | cut -c1-160 | tr '\n' '|')"
  check_tree "$src" "$dest" "$C/run1.json" || bad "first backup: lost/torn/partial"
  cli backup K 1 "$dest" > "$C/run2.json" 2> /dev/null
  rc=$?
  copied=$("$H" field "$C/run2.json" files_copied 2> /dev/null)
  [ $rc = 0 ] && [ "$copied" = 0 ] || bad "a second run with nothing changed: exit $rc, copied ${copied:-?} files"
  note "run1 ${LAST_FILES:-?} files; run2 copied ${copied:-?}"

  # versions: ten files change, and their earlier copies are kept
  cli set versions K 30 > /dev/null || bad "cannot turn versions on"
  for f in $(find "$src" -type f | sort | head -10); do printf 'changed\n' >> "$f"; touch -d '+2 seconds' "$f"; done
  cli backup K 1 "$dest" > "$C/run3.json" 2> "$C/run3.err" || bad "backup with versions exit $?: $(tail -1 "$C/run3.err")"
  n=$(find "$dest/.quillmere-versions" -type f 2> /dev/null | wc -l)
  [ "$n" = 10 ] || bad "versions: $n kept, expected 10"
  check_tree "$src" "$dest" "$C/run3.json" > /dev/null || bad "backup with versions: lost/torn/partial"
  cli verify K 1 "$dest" > "$C/verify.json" 2> "$C/verify.err"
  rc=$?
  [ $rc = 0 ] || bad "verify exit $rc: $(grep -m1 -i 'error' "$C/verify.err" | cut -c1-160)"
  note "versions kept $n; verify exit $rc"

  # restore from the drive: bytes, modes and owners as in the source
  cli restore K 1 "$dest" --to "$C/back" > "$C/restore.json" 2> "$C/restore.err"
  rc=$?
  crashed $rc && bad "restore crashed ($rc)"
  [ $rc = 0 ] || bad "restore exit $rc: $("$H" errors "$C/restore.json" | head -2 | cut -c1-160 | tr '\n' '|')"
  out=$(fs_compare "$src" "$C/back" owners) || bad "restore from $label differs from the source"
  printf '%s\n' "$out"
  note "restore: exit $rc, ${out##*$'\n'}"

  local archive
  cli zip K 1 "$mp/zips" > "$C/zip.json" 2> "$C/zip.err" || bad "zip exit $?: $(tail -1 "$C/zip.err")"
  archive=$(find "$mp/zips" -name '*.zip' ! -name '*.quillmere-partial.zip' | head -1)
  [ -n "$archive" ] && unzip -tqq "$archive" > /dev/null 2>&1 || bad "no valid archive on $label"
  cli restore-zip "$archive" --to "$C/zback" > "$C/rzip.json" 2> "$C/rzip.err"
  rc=$?
  [ $rc = 0 ] || bad "restore-zip exit $rc: $(tail -1 "$C/rzip.err")"
  out=$(fs_compare "$src" "$C/zback/src" modes) || bad "restore-zip from $label differs from the source"
  printf '%s\n' "$out"
  note "restore-zip: exit $rc, ${out##*$'\n'}"

  # kill -9 at the 30th copied file of a run that copies every file again:
  # every final name then holds its old copy or the new content, whole
  fs_digests "$dest/src" > "$C/old.sums"
  for f in $(find "$src" -type f); do printf 'again\n' >> "$f"; touch -d '+4 seconds' "$f"; done
  fs_digests "$src" >> "$C/old.sums"
  rm -f "$C/ev"; mkfifo "$C/ev"
  bg_cli /dev/null /dev/null backup K 1 "$dest" --events "$C/ev"
  local pid=$BG reader
  (
    n=0
    while IFS= read -r line; do
      case $line in *'"file_finished"'*) n=$((n + 1)); [ $n = 30 ] && kill -9 $pid ;; esac
    done
  ) < "$C/ev" &
  reader=$!
  { wait $pid; } 2> /dev/null
  rc=$?
  wait $reader
  none_left "$DB" "backup killed on $label"
  [ $rc = 137 ] || bad "the backup was not killed mid-run (exit $rc)"
  catalogue_ok || bad "catalogue damaged by the kill"
  local torn
  torn=$(fs_digests "$dest/src" | grep -cvxFf "$C/old.sums")
  [ "$torn" = 0 ] || bad "$torn final names hold neither their old copy nor the new content after the kill"
  note "kill -9 after 30 files: exit $rc, torn $torn, partial $(find "$dest" -name '*.quillmere-partial' | wc -l)"
  repair_and_settle "$src" "$dest"

  # the drive as a restore target, of a backup on the scratch tmpfs
  local home=$C/home-dest
  cli backup K 1 "$home" > /dev/null 2>&1 || bad "backup to the scratch tmpfs failed"
  cli restore K 1 "$home" --to "$mp/restored" > "$C/rt.json" 2> "$C/rt.err"
  rc=$?
  crashed $rc && bad "restore into $label crashed ($rc)"
  [ $rc = 0 ] || bad "restore into $label exit $rc: $("$H" errors "$C/rt.json" | head -1 | cut -c1-160)"
  out=$(fs_compare "$src" "$mp/restored") || bad "restore into $label differs"
  note "restore into $label: exit $rc, ${out##*$'\n'}"
  cli restore-zip "$archive" --to "$mp/zrestored" > "$C/rzt.json" 2> "$C/rzt.err"
  rc=$?
  [ $rc = 0 ] || bad "restore-zip into $label exit $rc: $("$H" errors "$C/rzt.json" | head -1 | cut -c1-160)"
  out=$(fs_compare "$C/zback/src" "$mp/zrestored/src") || bad "restore-zip into $label differs"
  note "restore-zip into $label: exit $rc, ${out##*$'\n'}"
}

# The limits of exFAT: names that differ only in case, modes and owners it
# cannot keep, and restore-zip of a set-user-ID program as root.
fs_exfat_limits() {
  local mp=$1 src=$C/src dest=$1/backup rc errs out i claimed
  mkdir -p "$src/Sub" "$src/sub"
  printf 'the final text\n' > "$src/Report.txt"
  printf 'draft\n' > "$src/report.txt"
  printf 'in Sub\n' > "$src/Sub/a.txt"
  printf 'in sub\n' > "$src/sub/b.txt"
  printf 'key\n' > "$src/id_ed25519"
  chmod 600 "$src/id_ed25519"
  printf 'program\n' > "$src/tool"
  chown 1000:1000 "$src/tool"
  chmod 4755 "$src/tool"
  new_set "$src" baseline
  for i in 1 2; do
    cli backup K 1 "$dest" > "$C/case$i.json" 2> /dev/null
    rc=$?
    errs=$("$H" errors "$C/case$i.json" | grep -c 'upper and lower case')
    [ $rc = 1 ] && [ "$errs" = 2 ] || bad "run $i: exit $rc, $errs case errors (expected exit 1 and 2)"
    [ "$("$H" field "$C/case$i.json" files_recovered)" = 0 ] || bad "run $i copied a file again as recovered"
    note "run $i: exit $rc, $errs per-file errors for names that differ only in case"
  done
  # Of each pair the name copied first is recorded and holds its own
  # content; the other has no record and is not restored.
  local rel kept=
  for rel in Report.txt report.txt Sub/a.txt sub/b.txt; do
    claimed=$(sqlite3 "$DB" "SELECT count(*) FROM files WHERE last_backup IS NOT NULL AND relative_path = '$rel'")
    [ "$claimed" = 1 ] && kept+="$rel "
  done
  [ "$(wc -w <<< "$kept")" = 2 ] || bad "records claim these are backed up: $kept (one of each pair expected)"
  cli restore K 1 "$dest" --to "$C/back" > "$C/back.json" 2> /dev/null
  rc=$?
  [ $rc = 0 ] || bad "restore exit $rc"
  for rel in Report.txt report.txt Sub/a.txt sub/b.txt; do
    case " $kept" in
      *" $rel "*) cmp -s "$src/$rel" "$dest/src/$rel" && cmp -s "$src/$rel" "$C/back/$rel" ||
                    bad "the copy or the restored $rel is not $rel" ;;
      *) [ -e "$C/back/$rel" ] && bad "restore wrote $rel, which was never backed up" ;;
    esac
  done
  note "backed up and restored: $kept"
  out=$(stat -c '%a %u' "$C/back/id_ed25519" "$C/back/tool" | tr '\n' ' ')
  [ "$out" = "600 0 4755 1000 " ] || bad "modes and owners after the round trip: $out (expected 600 0, 4755 1000)"
  note "0600 and 4755 files through exFAT: $out"
  cli zip K 1 "$C/zips" > /dev/null 2>&1 || bad "zip exit $?"
  cli restore-zip "$(find "$C/zips" -name '*.zip' | head -1)" --to "$C/zback" > /dev/null 2>&1 || bad "restore-zip exit $?"
  out=$(stat -c '%a %u' "$C/zback/src/tool")
  [ "$out" = "755 0" ] || bad "restore-zip as root of a set-user-ID program: $out (expected 755 0)"
  note "restore-zip of the 4755 program as root: $out"
}

case_filesystems() {
  local mp
  begin_case fs_exfat "backup, versions, verify, restore, ZIP, kill -9 and restore targets on exFAT through FUSE"
  mp=$C/mnt
  if fs_mount_exfat "$mp"; then
    fs_runs exFAT "$mp"
    fs_unmount "$mp"
    end_case
  else
    fs_unmount "$mp"
    skip_case fs_exfat "$FS_WHY"
  fi

  begin_case fs_sshfs "backup, versions, verify, restore, ZIP, kill -9 and restore targets on sshfs (sshd on 127.0.0.1)"
  mp=$C/mnt
  if fs_mount_sshfs "$mp" "$C/served"; then
    fs_runs sshfs "$mp"
    fs_unmount "$mp"
    end_case
  else
    fs_unmount "$mp"
    skip_case fs_sshfs "$FS_WHY"
  fi

  begin_case fs_exfat_limits "exFAT: names that differ only in case, a 0600 and a 4755 file round trip, restore-zip of a set-user-ID program"
  mp=$C/mnt
  if fs_mount_exfat "$mp"; then
    fs_exfat_limits "$mp"
    fs_unmount "$mp"
    end_case
  else
    fs_unmount "$mp"
    skip_case fs_exfat_limits "$FS_WHY"
  fi
}

# ---------------------------------------------------------------------------
case_held() {
  begin_case held "reading commands and another set's runs while a backup holds the catalogue (stopped)"
  local src=$C/src src2=$C/other dest=$C/dest dest2=$C/dest2 rc t0 t1 args results=""
  mkdir -p "$src/docs" "$src2"
  rand_file "$src/big.bin" $((48 << 20))
  for i in $(seq 1 20); do rand_file "$src/docs/d$i.txt" 20000; done
  for i in $(seq 1 10); do rand_file "$src2/o$i.txt" 20000; done
  new_set "$src" baseline
  cli set create L > /dev/null && cli source add L "$src2" > /dev/null || bad "cannot create set L"
  # A holds the catalogue's write lock from its first copy to its end
  rm -f "$C/ev"; mkfifo "$C/ev"
  bg_cli "$C/a.json" "$C/a.err" backup K 1 "$dest" --events "$C/ev"
  local a=$BG
  signal_at_chunk "$C/ev" $a big.bin STOP
  local reader=$READER
  wait_stopped $a || bad "run A did not stop after its first chunk"
  # every reading command works beside it
  for args in "set list" "history" "status" "source list K" "exclude list K" "export config $C/config.json"; do
    # shellcheck disable=SC2086
    timeout 60 "$CLI" --db "$DB" $args > "$C/read.out" 2> "$C/read.err"
    rc=$?
    crashed $rc 124 && bad "'$args' crashed ($rc)"
    results="$results $rc"
    { [ $rc = 0 ] || { [ "$args" = status ] && [ $rc = 1 ]; }; } || bad "'$args' beside the held catalogue: exit $rc ($(head -1 "$C/read.err" | cut -c1-120))"
  done
  note "reads beside A: exits$results"
  # a backup of another set is refused clearly
  t0=$(date +%s%N)
  timeout 60 "$CLI" --db "$DB" backup L 2 "$dest2" > "$C/b.json" 2> "$C/b.err"
  rc=$?
  t1=$(date +%s%N)
  crashed $rc 124 && bad "run B crashed ($rc)"
  [ $rc = 3 ] || bad "run B (another set) beside A: expected a refusal (exit 3), got $rc"
  grep -q "^error: The catalogue .* is in use: another run is writing to it" "$C/b.err" || bad "run B's refusal is not clear: $(head -1 "$C/b.err" | cut -c1-160)"
  [ -s "$C/b.json" ] && bad "run B printed a result"
  note "B refused: exit $rc after $(( (t1 - t0) / 1000000 )) ms ($(grep -m1 "^error: " "$C/b.err" | cut -c1-80))"
  # a run started by a timer waits for the catalogue
  bg_cli "$C/w.json" "$C/w.err" backup L 2 "$dest2" --wait-catalogue 300
  local w=$BG
  sleep 8
  [ -e /proc/$w ] && ! grep -q '^State:.*Z' /proc/$w/status 2> /dev/null || bad "the waiting run W ended while A held the catalogue"
  grep -q '^Waiting up to 300 seconds for the catalogue ' "$C/w.err" || bad "run W does not say it waits: $(head -1 "$C/w.err" | cut -c1-120)"
  # A resumes and completes; W then runs
  kill -CONT $a
  { wait $a; } 2> /dev/null
  rc=$?
  wait $reader
  [ $rc = 0 ] || bad "run A, resumed: exit $rc"
  wait $w
  rc=$?
  crashed $rc && bad "run W crashed ($rc)"
  [ $rc = 0 ] || bad "run W, once the catalogue was free: exit $rc ($(grep -m1 '^error' "$C/w.err" | cut -c1-120))"
  check_tree "$src2" "$dest2" "$C/w.json" || bad "run W left lost/torn/partial files"
  # B's refusal is in the history once the catalogue is free
  cli history > /dev/null 2>&1 || bad "history after the runs failed"
  local failed
  failed=$(sqlite3 "$DB" "SELECT count(*) FROM backup_runs r JOIN backup_sets s ON s.id = r.backup_set_id WHERE s.name = 'L' AND r.mode = 'incremental' AND json_extract(r.report_json, '$.schema') = 'quillmere.failure/1'")
  [ "$failed" = 1 ] || bad "B's refusal is in the history $failed times, expected once"
  note "W waited and ran: exit $rc; B's failure in history: $failed"
  catalogue_ok
  repair_and_settle "$src" "$dest"
  end_case
}

# ---------------------------------------------------------------------------
case_zones() {
  begin_case zones "kept versions across a time-zone change and a repeated local hour (TZ= on the runs)"
  local src=$C/src dest=$C/dest rc as_of
  mkdir -p "$src"
  printf 'first' > "$src/a.txt"
  # content older than the time asked for, so it was in the backup then
  touch -d '2024-01-01 09:00 UTC' "$src/a.txt"
  new_set "$src"
  cli set versions K 3650 > /dev/null || bad "cannot turn versions on"
  TZ=UTC cli backup K 1 "$dest" > "$C/r1.json" 2> "$C/r1.err" || bad "first backup (UTC) failed"
  printf 'second' > "$src/a.txt"
  TZ=America/Los_Angeles cli backup K 1 "$dest" > "$C/r2.json" 2> "$C/r2.err" || bad "second backup (Los Angeles) failed"
  # a minute before the second run, read back at UTC: the version it kept
  as_of=$(TZ=UTC date -d '-1 min' '+%Y-%m-%d %H:%M')
  TZ=UTC cli restore K 1 "$dest" --to "$C/r-utc" --as-of "$as_of" > "$C/rs.json" 2> "$C/rs.err"
  rc=$?
  [ "$(cat "$C/r-utc/a.txt" 2> /dev/null)" = first ] || bad "restore --as-of '$as_of' (UTC) after a run at Los Angeles time: exit $rc, a.txt '$(cat "$C/r-utc/a.txt" 2> /dev/null)', expected 'first'"
  note "as of $as_of UTC across zones: a.txt '$(cat "$C/r-utc/a.txt" 2> /dev/null)'"
  # 01:30 twice in New York (1 November 2026, EDT then EST), time() pinned per run
  local t1=1793511000 t2=1793514600
  printf 'third' > "$src/a.txt"
  TZ=America/New_York LD_PRELOAD=$SHIM QM_FAULTS_TIME=$t1 cli backup K 1 "$dest" > "$C/r3.json" 2> "$C/r3.err"
  rc=$?
  [ $rc = 0 ] || bad "backup at the first 01:30: exit $rc"
  printf 'fourth' > "$src/a.txt"
  TZ=America/New_York LD_PRELOAD=$SHIM QM_FAULTS_TIME=$t2 cli backup K 1 "$dest" > "$C/r4.json" 2> "$C/r4.err"
  rc=$?
  crashed $rc && bad "backup at the second 01:30 crashed ($rc)"
  [ $rc = 0 ] || bad "backup at the second 01:30: exit $rc ($(grep -m1 'already stands\|^error\|^ERROR' "$C/r4.err" "$C/r4.json" | cut -c1-140))"
  TZ=America/New_York cli versions K 1 "$dest" --path a.txt > "$C/versions.txt" 2> "$C/versions.err" || bad "versions listing failed"
  local kept
  kept=$(grep -vc '^current' "$C/versions.txt")
  [ "$kept" = 3 ] || bad "expected 3 kept versions of a.txt, found $kept: $(tr '\n' '|' < "$C/versions.txt" | cut -c1-200)"
  grep -q '^2026-11-01 01:30:00 -04:00' "$C/versions.txt" && grep -q '^2026-11-01 01:30:00 -05:00' "$C/versions.txt" ||
    bad "the two 01:30 versions are not shown apart in local time: $(cut -f1 "$C/versions.txt" | tr '\n' '|')"
  [ "$(cat "$dest/src/a.txt")" = fourth ] || bad "the copy is not the latest content"
  note "repeated 01:30: exits ok, kept $kept ($(cut -f1 "$C/versions.txt" | tr '\n' ' ' | cut -c1-120))"
  catalogue_ok
  end_case
}

# ---------------------------------------------------------------------------
ALL=(kill signals stale roundtrip bigzip disk_full catalogue_full concurrent changing names specials verify_swap unmount catalogue lsblk versions timer held zones filesystems)
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=("${ALL[@]}")
for c in "${cases[@]}"; do
  case " ${ALL[*]} " in *" $c "*) "case_$c" ;; *) echo "unknown case: $c (cases: ${ALL[*]})" >&2; exit 2 ;; esac
done

echo
echo "| Case | Result | Figures |"
echo "|---|---|---|"
printf '%s\n' "${RESULTS[@]}"
echo
echo "cases run: ${#RESULTS[@]}, failed: $CASE_FAILS, files lost: $TOTAL_LOST, partial files left: $TOTAL_PARTIAL, crashes: $TOTAL_CRASHES"
[ $CASE_FAILS = 0 ] && [ $TOTAL_CRASHES = 0 ]
