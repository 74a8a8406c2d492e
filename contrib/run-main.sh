#!/usr/bin/env bash
# Installs what is needed, builds the optimised configuration and runs the
# main job: for now, the benchmarks of the hot paths in a short mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash contrib/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNOCK_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
"$BUILD"/src/bench/bench_zarnock --benchmark_min_time=0.05 "$@"
