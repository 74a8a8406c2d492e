#!/usr/bin/env bash
# Builds the libFuzzer targets of src/test/fuzz/ with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer) in their own build directory, then runs each
# for a few seconds on a copy of its seed corpus. Fails when a target crashes,
# leaks or breaks one of its checks; the input that did it is
# kept in the build directory's artifacts/ folder (add it to the target's
# corpus with the fix, so that the test build replays it from then on).
#
#   FUZZ_SECONDS   time per target (default 5)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
#   FUZZ_JOBS      parallel compile jobs (default: the number of processors)
#   FUZZ_PARALLEL  targets run at once (default: half the processors)
#   Arguments      names of targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/../.."
bash contrib/install-deps.sh

source contrib/devtools/find-clang.sh run-fuzz

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-5}
CC="$CC_BIN" CXX="$CXX_BIN" cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DZARNOCK_FUZZ=ON
cmake --build "$BUILD" -j "${FUZZ_JOBS:-$(nproc)}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in src/test/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Crash reports with function names and lines.
symbolizer="/usr/lib/llvm-${CXX_BIN##*-}/bin/llvm-symbolizer"
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts="$BUILD/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs one target on a copy of its corpus; its log stays in the work folder.
run_one() {
  local t=$1
  local bin="$BUILD/src/test/fuzz/fuzz_$t"
  mkdir -p "$work/$t"
  cp -r "src/test/fuzz/corpus/$t/." "$work/$t/"
  if "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work/$t" >"$work/$t.log" 2>&1; then
    echo "run-fuzz: $t passed ($(grep -E '^stat::number_of_executed_units' "$work/$t.log" | awk '{print $2}') runs)"
  else
    tail -n 60 "$work/$t.log"
    echo "run-fuzz: $t FAILED"
    touch "$work/$t.failed"
  fi
}

for t in "${targets[@]}"; do
  [ -x "$BUILD/src/test/fuzz/fuzz_$t" ] || { echo "run-fuzz: no target $t" >&2; exit 1; }
done
# A few targets at a time: each uses one core.
parallel=${FUZZ_PARALLEL:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  [ -e "$work/$t.failed" ] && failed+=("$t")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "run-fuzz: ${#targets[@]} targets passed"
