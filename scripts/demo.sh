#!/usr/bin/env bash
# Builds the library, the command and the simulator, then runs a short session
# against two simulated terminals (one direct, one behind an ISDN adapter) and prints
# the log report. Needs no root and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target kanvel kanvel-cli kanvel-sim
exec bash examples/demo.sh "$PWD/build/release"
