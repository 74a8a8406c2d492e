#!/usr/bin/env bash
# Self-test of clang's thread-safety analysis. The analysis itself runs in
# every clang build (-Wthread-safety -Werror=thread-safety, set in
# cmake/ZarnockFlags.cmake); the fuzz build (contrib/fuzz/run-fuzz.sh) is the
# one that compiles every layer with it, so a missing lock fails that build.
# This script checks that the analysis really rejects something: in the fuzz
# build's configuration, CTest compiles a file with a planted read of a
# guarded member without its lock and expects the error, and the same file
# without the read, which must compile.
#
#   FUZZ_BUILD_DIR the configured clang build (default build-fuzz; configured
#                  here when missing)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  source contrib/devtools/find-clang.sh check-thread-safety
  CC="$CC_BIN" CXX="$CXX_BIN" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARNOCK_FUZZ=ON >/dev/null
fi
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -R '^threadsafety_' || exit 1
echo "check-thread-safety: the planted unguarded read is rejected"
