# Sourced by the clang-only builds: sets CXX_BIN and CC_BIN to clang 16 (or
# 15), or stops the calling script with `name` (its first argument) in the
# message.
CXX_BIN=""
for v in 16 15; do
  if command -v "clang++-$v" >/dev/null 2>&1; then CXX_BIN="clang++-$v"; CC_BIN="clang-$v"; break; fi
done
[ -n "$CXX_BIN" ] || { echo "$1: no clang++-16 or clang++-15 found" >&2; exit 1; }
