#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
echo "Built: $(ls build/module/p11/libTolvenaro4200P11_QUVA.so)"
