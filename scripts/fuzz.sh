#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes their seed corpus afresh with the
# project's own code, and runs every target for the given number of seconds
# (default 20), as many at once as there are processors. Fails when any
# target finds a crash, a leak, a time-out or an input that breaks one of
# its checks; the input is kept in build-fuzz/fuzz/findings.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 token_files
#
# Inputs that reach new code are kept in build-fuzz/fuzz/work/<target> and
# used again by the next run. VO_FUZZ_JOBS sets how many targets run at once.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac
jobs=${VO_FUZZ_JOBS:-$(nproc)}
build=build-fuzz
out=$build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

all_targets=(notify_frames slot_event helper_answer panel_frames ini_file language sign_data p11_calls
             object_records token_files store_damage token_answers)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

rm -rf "$out/corpus" "$out/logs" "$out/tmp"
"$out/fuzz_seeds" "$out/corpus" >/dev/null
mkdir -p "$out/logs" "$out/findings" "$out/tmp"

# A target killed in the middle leaves the System V objects of its private
# IPC namespace behind; their creation log lies in its temporary directory.
remove_ipc_leftovers() {
  local log kind key id
  for log in "$1"/vo-test-*/ipc-objects.log; do
    [ -f "$log" ] || continue
    while read -r kind key id; do
      case "$kind" in
        m) ipcrm -M "$key" 2>/dev/null || true ;;
        s) ipcrm -S "$key" 2>/dev/null || true ;;
      esac
    done <"$log"
  done
}

run_target() {
  local target=$1 tmp="$out/tmp/$1"
  mkdir -p "$out/work/$target" "$tmp"
  local rc=0
  TMPDIR="$(cd "$tmp" && pwd)" \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
      "$out/work/$target" "$out/corpus/$target" >"$out/logs/$target.log" 2>&1 || rc=$?
  remove_ipc_leftovers "$tmp"
  rm -rf "$tmp"
  return $rc
}

declare -A pids
failed=()
for target in "${targets[@]}"; do
  if [ ! -x "$out/fuzz_$target" ]; then
    echo "no fuzz target $target" >&2
    exit 2
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
  pids[$target]=$!
done

for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$target.log")
    printf '%-16s ok   %s inputs in %s s\n' "$target" "${runs:-?}" "$seconds"
  else
    printf '%-16s FAILED, see %s\n' "$target" "$out/logs/$target.log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  for target in "${failed[@]}"; do
    echo "---- $target"
    grep -E 'ERROR|SUMMARY|Test unit written|deadly|timeout|leak' "$out/logs/$target.log" | head -20
  done
  exit 1
fi
