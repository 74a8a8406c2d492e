#!/usr/bin/env bash
# Installs what is needed, builds the optimised configuration and runs the
# main job: a regtest node in the foreground, logging to the console, with
# its RPC server on loopback. Ctrl-C (or `stop` over RPC) ends it cleanly.
# The data directory is DATADIR (a relative one is taken from the directory
# the script was started in), by default .regtest-node in the clone; further
# arguments go to zarnockd. The node opens no onion service: regtest has no
# Tor daemon to talk to. A fresh regtest chain has no fee estimates, so the
# wallet's sends would fail with "Fee estimation failed. Fallbackfee is
# disabled"; the node falls back to 0.0002 KZQ per 1,000 virtual bytes
# instead. It also serves the read-only REST endpoints, on loopback like its
# RPC. The README's first session runs against these options
# (test/e2e/readme_session_test.py reads them from the exec line below).
set -euo pipefail
CALLER_DIR=$PWD
cd "$(dirname "$0")/.."
bash contrib/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNOCK_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
DATADIR=${DATADIR:-$PWD/.regtest-node}
case "$DATADIR" in
/*) ;;
*) DATADIR=$CALLER_DIR/$DATADIR ;;
esac
mkdir -p "$DATADIR"
exec "$BUILD"/src/zarnockd -regtest -datadir="$DATADIR" -printtoconsole -server -listenonion=0 -fallbackfee=0.0002 -rest "$@"
