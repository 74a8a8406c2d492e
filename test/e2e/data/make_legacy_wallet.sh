#!/bin/sh
# Remakes legacy_wallet.dat, the legacy wallet file of the migration tests,
# with the test tree's own legacy file writer:
#   make_legacy_wallet.sh <build directory>
set -e
dir=$(mktemp -d)
"$1/test/e2e/e2e_legacy_wallet_tool" "$dir/w" > /dev/null
cp "$dir/w/wallet.dat" "$(dirname "$0")/legacy_wallet.dat"
rm -rf "$dir"
