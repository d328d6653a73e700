#!/usr/bin/env bash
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
src=$(cd "$here/.." && pwd)/src
out=${FUZZ_OUT:-/tmp/quillmere-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -D_FILE_OFFSET_BITS=64 -I"$src" -I"$here")
common=("$src"/common/errors.cpp "$src"/common/json_text.cpp "$src"/common/paths.cpp "$src"/common/text_format.cpp
        "$src"/common/utf8.cpp)
qt=($(pkg-config --cflags --libs Qt6Core) -fPIC)

declare -A sources=(
  [wildcard]="$here/fuzz_wildcard.cpp $src/core/scanner.cpp"
  [lsblk]="$here/fuzz_lsblk.cpp $src/core/devices.cpp"
  [json_text]="$here/fuzz_json_text.cpp"
  [display_form]="$here/fuzz_display_form.cpp $src/reports/display_form.cpp $src/reports/unicode_text.cpp"
)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(wildcard lsblk json_text display_form)

status=0
summary=()
for t in "${targets[@]}"; do
  [ -n "${sources[$t]:-}" ] || { echo "unknown target: $t" >&2; exit 2; }
  bin="$out/fuzz_$t"
  extra=()
  [ "$t" = display_form ] && extra=("${qt[@]}")
  echo "== building $t"
  # shellcheck disable=SC2086
  if ! "$cxx" "${flags[@]}" ${sources[$t]} "${common[@]}" "${extra[@]}" -o "$bin"; then
    summary+=("$t: BUILD FAILED"); status=1; continue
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
  "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$regress/" -print_final_stats=1 "$corpus" > "$out/$t.log" 2>&1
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
