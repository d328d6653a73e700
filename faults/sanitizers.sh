#!/usr/bin/env bash
# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# engine and worker tests under ThreadSanitizer, each in its own build folder.
#   bash faults/sanitizers.sh [asan|tsan]...     (default: asan tsan)
# Uses the CMake presets "asan" and "tsan" (CMakePresets.json); builds one
# folder at a time with -j2; logs go to build-{asan,tsan}/.
set -u
repo=$(cd "$(dirname "$0")/.." && pwd)
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)
# engine and worker tests first, so the threaded parts are covered early
first=(core_test_engine core_test_engine_incremental core_test_engine_zip gui_test_workers)
status=0
for kind in "${kinds[@]}"; do
  dir=$repo/build-$kind
  case $kind in
    asan) targets=("${first[@]}" all) ;;
    tsan) targets=("${first[@]}") ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac
  (cd "$repo" && cmake --preset "$kind") > "$dir.configure.log" 2>&1 || { echo "$kind: configure failed"; status=1; continue; }
  for t in "${targets[@]}"; do
    (cd "$repo" && cmake --build --preset "$kind" -j2 --target "$t") >> "$dir/build.log" 2>&1 || { echo "$kind: build of $t failed"; status=1; }
  done
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$repo/faults/tsan.supp}
  if [ $kind = asan ]; then
    (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j1 > "$dir/ctest.log" 2>&1) || status=1
    tail -15 "$dir/ctest.log"
  else
    for t in "${targets[@]}"; do
      (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -R "^$t\$" >> "$dir/ctest.log" 2>&1) || { echo "tsan: $t failed"; status=1; }
    done
    grep -c "WARNING: ThreadSanitizer" "$dir/ctest.log" | sed 's/^/tsan reports: /'
    tail -8 "$dir/ctest.log"
  fi
done
exit $status
