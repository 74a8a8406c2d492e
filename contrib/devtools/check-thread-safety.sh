#!/usr/bin/env bash
# Compiles every source of the tree with clang's thread-safety analysis as
# errors (-Wthread-safety -Werror=thread-safety), syntax only: no objects
# are kept and no tests run, apart from the analysis' own self-test (a
# planted unguarded read that must fail to compile).
#
#   TSA_BUILD_DIR build directory (default build-tsa; holds only the
#                 configuration and the compile commands)
#   TSA_JOBS      parallel compiles (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/../.."

source contrib/devtools/find-clang.sh check-thread-safety

BUILD=${TSA_BUILD_DIR:-build-tsa}
CC="$CC_BIN" CXX="$CXX_BIN" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARNOCK_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# One compile per translation unit, without the compiler cache (nothing is
# written) and without the object output.
python3 - "$BUILD/compile_commands.json" >"$BUILD/tsa-commands" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if "ccache" in args[0]:
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c"):
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(out))
PY
count=$(wc -l <"$BUILD/tsa-commands")
if ! tr '\n' '\0' <"$BUILD/tsa-commands" | xargs -0 -P "${TSA_JOBS:-$(nproc)}" -n 1 bash -c; then
  echo "check-thread-safety: the analysis rejected the tree (errors above)" >&2
  exit 1
fi
ctest --test-dir "$BUILD" --output-on-failure -R '^threadsafety_'
echo "check-thread-safety: $count sources compiled cleanly"
