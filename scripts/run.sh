#!/usr/bin/env bash
# Sets up a fresh machine, builds what the main job runs and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The settings of scripts/test.sh's plain build (warnings as errors, the
# tests, the prefix of the README's "Installing"), so that the tests after
# this build only what is not built yet. Here only the main job's parts are
# built: the module (with the dialog framework it links) and the simulated
# token; the tests and the rest come with scripts/test.sh.
cmake -S . -B build -G Ninja -DVO_WERROR=ON -DVO_BUILD_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j "$(nproc)" --target Tolvenaro4200P11_QUVA vo_simtoken
echo "Built: $(ls build/module/p11/libTolvenaro4200P11_QUVA.so)"

# The main job: OpenSC's pkcs11-tool drives the module against a simulated
# token (user PIN 12345678) on a private bus directory, which is removed
# again with everything else the check started.
bash scripts/pkcs11-tool-check.sh build/module/p11/libTolvenaro4200P11_QUVA.so build
