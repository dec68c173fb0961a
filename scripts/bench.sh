#!/usr/bin/env bash
# Installs what the benchmark needs (SoftHSMv2 among the project's
# packages), builds the tree and runs vo_bench: our module's test build
# against simulated tokens and SoftHSMv2, side by side. Arguments go to
# vo_bench (see `build/bench/vo_bench --help`), e.g. --quick or
# --ops sha256,rsa --iterations 1000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVO_BUILD_TESTS=ON
cmake --build build -j "$(nproc)" --target vo_bench
exec build/bench/vo_bench "$@"
