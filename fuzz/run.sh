#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
# Inputs that once failed live in fuzz/regressions/<target>/ and are replayed
# first; a new failure is written there too, so it stays a test case.
#
#   bash fuzz/run.sh            # every target, FUZZ_SECONDS each (default 60)
#   bash fuzz/run.sh wildcard   # one target
#   FUZZ_SECONDS=600 bash fuzz/run.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
out=${FUZZ_OUT:-/tmp/quillmere-fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out"

# The targets link the real libraries, built by the CMake preset "fuzz"
# (clang, libFuzzer, ASan + UBSan) in build-fuzz/.
build=$repo/build-fuzz
all=(wildcard lsblk json_text display_form zip_reader)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
(cd "$repo" && cmake --preset fuzz) > "$out/configure.log" 2>&1 || { echo "configure failed: see $out/configure.log" >&2; exit 1; }

status=0
summary=()
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "unknown target: $t" >&2; exit 2; }
  bin="$build/bin/fuzz_$t"
  echo "== building $t"
  if ! (cd "$repo" && cmake --build --preset fuzz -j2 --target "fuzz_$t") > "$out/$t.build.log" 2>&1; then
    summary+=("$t: BUILD FAILED (see $out/$t.build.log)"); status=1; continue
  fi
  regress="$here/regressions/$t"
  corpus="$out/corpus/$t"
  mkdir -p "$regress" "$corpus"
  # Replay the kept cases first: each must pass now.
  if compgen -G "$regress/*" > /dev/null; then
    if ! "$bin" -runs=0 "$regress"/* > "$out/$t.replay.log" 2>&1; then
      summary+=("$t: REPLAY FAILED (see $out/$t.replay.log)"); status=1; continue
    fi
  fi
  echo "== fuzzing $t for ${seconds}s"
  # Seeds (fuzz/seeds/<target>/) give formats with magic numbers a start.
  seeds=()
  [ -d "$here/seeds/$t" ] && seeds=("$here/seeds/$t")
  "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$regress/" -print_final_stats=1 "$corpus" "${seeds[@]}" > "$out/$t.log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' | tail -1)
  if [ $rc -eq 0 ]; then
    summary+=("$t: pass, ${runs:-?} runs in ${seconds}s, corpus $(ls "$corpus" | wc -l) inputs")
  else
    summary+=("$t: FAIL (exit $rc), input kept in $regress; see $out/$t.log")
    status=1
  fi
done
echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
exit $status
