#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the suite with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# all of it, then builds the engine, copy-thread and worker tests with
# ThreadSanitizer and runs those. Fails on any test failure and on any
# sanitizer report, also one written by a program a test started.
#   bash scripts/sanitizers.sh [asan|tsan]...          (default: asan tsan)
#   QM_SAN_TESTS=REGEX bash scripts/sanitizers.sh asan (only matching tests)
# Uses the CMake presets "asan" and "tsan" (build-asan/, build-tsan/), Ninja
# when installed, and ccache when installed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

# The tests whose code runs on more than one thread: the engine's copy and
# flush threads, the walk ahead, and the window's worker.
tsan_tests=(core_test_engine core_test_engine_incremental core_test_engine_zip
            core_test_engine_verify core_test_engine_recovered gui_test_workers)

configure_args=()
command -v ninja > /dev/null && configure_args+=(-G Ninja)
if command -v ccache > /dev/null; then
  configure_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    asan|tsan) ;;
    *) echo "unknown kind: $kind (asan, tsan)" >&2; exit 2 ;;
  esac
  dir=$repo/build-$kind
  started=$(date +%s)
  cmake --preset "$kind" "${configure_args[@]}" > /dev/null
  if [ "$kind" = asan ]; then
    cmake --build "$dir" -j"$(nproc)"
  else
    cmake --build "$dir" -j"$(nproc)" --target "${tsan_tests[@]}"
  fi
  built=$(date +%s)

  # Reports go to files as well as being fatal where the tool allows it, so a
  # report from a child process counts even when its exit status was expected
  # to be non-zero. The folder is open to all: some tests run as nobody.
  reports=$dir/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
  export QT_QPA_PLATFORM=offscreen
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$repo/faults/tsan.supp:log_path=$reports/tsan"
  filter=()
  if [ "$kind" = tsan ]; then
    filter=(-R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")
  elif [ -n "${QM_SAN_TESTS:-}" ]; then
    filter=(-R "$QM_SAN_TESTS")
  fi
  ran=0
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" "${filter[@]}") || ran=1
  found=$(find "$reports" -type f | sort)
  if [ -n "$found" ]; then
    echo "$kind: sanitizer reports:"
    for f in $found; do echo "== $f"; head -60 "$f"; done
    ran=1
  fi
  finished=$(date +%s)
  echo "$kind: build $((built - started)) s, tests $((finished - built)) s, reports: $(echo -n "$found" | grep -c . || true)"
  [ $ran = 0 ] || { echo "$kind: FAILED"; status=1; }
done
exit $status
