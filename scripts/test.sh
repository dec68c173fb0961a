#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds; the plain
# build's Debian package is built and installed on a clean Debian 12 where
# one can be made (scripts/package-check.sh); then a small third build with
# ThreadSanitizer runs the tests labelled "threads"; last every fuzz target
# runs for 20 seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

run_build build
bash scripts/package-check.sh build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# Only the targets whose tests carry the label are built.
cmake -S . -B build-tsan -G Ninja -DVO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$jobs" --target p11_thread_tests p11_dialog_tests p11_exit_tests \
  device_thread_tests runtime_thread_tests keydesk_thread_tests adapters_thread_tests \
  libusb_bus_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest -j "$jobs" -L threads --output-on-failure --timeout 600)

bash scripts/fuzz.sh 20
