#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors) and runs every test, then
# builds the fuzz targets with clang (every layer, with clang's thread-safety
# analysis as errors) and runs each for a few seconds, and checks that the
# analysis rejects a planted unguarded read.
set -euo pipefail
cd "$(dirname "$0")/.."
bash contrib/install-deps.sh
BUILD=${BUILD_DIR:-build-test}
# -g1 keeps the line tables a sanitizer report needs for file:line, without
# full debug information: every test program links the layers statically, and
# with -g the build needs about 20 GB of disk, -g1 a fraction of it.
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DZARNOCK_SANITIZE=ON -DZARNOCK_WERROR=ON -DZARNOCK_BUILD_BENCH=ON
cmake --build "$BUILD" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600
bash contrib/fuzz/run-fuzz.sh
bash contrib/devtools/check-thread-safety.sh
