#!/usr/bin/env bash
# Builds the library, the command and the simulator, then runs a short session
# against two simulated terminals (one direct, one behind an ISDN adapter), a download
# to a fleet of 32 with two faulty, and prints the log report. Needs root (or sudo) only to install missing packages, and leaves
# nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
# Its own build without the tests, so the demo needs none of their packages.
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKANVEL_TESTS=OFF -DKANVEL_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target kanvel kanvel-cli kanvel-sim
exec bash examples/demo.sh "$PWD/build/demo"
