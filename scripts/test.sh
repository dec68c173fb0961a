#!/usr/bin/env bash
# Installs what the tests need (scripts/install-deps.sh), then builds the
# project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds. The plain
# build is the one the README's "Installing" section describes
# (-DCMAKE_INSTALL_PREFIX=/usr); its Debian packages are checked and, where
# a clean Debian 12 can be made, installed there and used as the README
# says (scripts/package-check.sh). Then a small third build with
# ThreadSanitizer runs the tests labelled "threads"; last every fuzz target
# runs for 20 seconds (scripts/fuzz.sh). Every build treats the project's
# compiler warnings as errors (VO_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVO_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

# The settings of scripts/run.sh, which built only the main job's parts:
# this builds the rest in the same directory. The tests are asked for, as
# the README's "Installing" leaves them out.
run_build build -DVO_BUILD_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
bash scripts/package-check.sh build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# Only the targets whose tests carry the label are built.
cmake -S . -B build-tsan -G Ninja -DVO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DVO_WERROR=ON
cmake --build build-tsan -j "$jobs" --target p11_thread_tests p11_dialog_tests p11_exit_tests \
  device_thread_tests runtime_thread_tests keydesk_thread_tests adapters_thread_tests \
  libusb_bus_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest -j "$jobs" -L threads --output-on-failure --timeout 600)

# The fuzz build (clang) with warnings as errors too; scripts/fuzz.sh keeps
# the setting.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVO_WERROR=ON >/dev/null
bash scripts/fuzz.sh 20
