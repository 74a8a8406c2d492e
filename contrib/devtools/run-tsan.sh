#!/usr/bin/env bash
# Builds the node's unit tests with ThreadSanitizer (-DZARNOCK_TSAN=ON, its
# own build directory) and runs the tests that drive several threads at
# once: validation with script-check workers and the coins prefetch, the
# indexes, the peer manager and the connection manager, the HTTP server and
# the RPC server; and every wallet test, whose commands, registry, loading
# and encryption run concurrent clients. Any race report fails the run. Too
# slow for the test command; run it before each submission.
#
#   TSAN_BUILD_DIR build directory (default build-tsan)
#   TSAN_JOBS      parallel compiles and tests (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${TSAN_BUILD_DIR:-build-tsan}
JOBS=${TSAN_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DZARNOCK_TSAN=ON -DZARNOCK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target test_node test_wallet

suites=(
  CheckQueue CheckQueueControlTest Counts/HeldChecksTest ConnectBlockParallelTest CoinsViewOverlayTest ChainstateCaches ActivationTest
  BaseIndexTest BlockFilterIndexTest CoinStatsIndexTest TxIndexTest TxoSpenderIndexTest
  PeermanAddrTest PeermanCFilters ChainSyncTest PeermanChildNode PeermanMisbehaviorTest PeermanPrivateBroadcastTest
  StaleTipTest TwoNodeSyncTest TxReceiptTest PeermanTxRelayTest PeermanVersionTest
  ConnmanTest ConnmanSocketsTest SocketEventSetTest ConnmanBanTest ConnmanLimitsTest ConnmanTransportTest OutboundConnectTest OutboundPolicyTest
  PrivateBroadcastConnectionTest UploadTargetTest
  HTTPServer HTTPServerOptions RPCEndpoint ControlCommands ServerState
)
pattern="^($(IFS='|'; echo "${suites[*]}"))\\."
# The concurrent wallet command test runs for ZARNOCK_STRESS_SECONDS (a
# minute here; two seconds in the ordinary test run).
export ZARNOCK_STRESS_SECONDS=${ZARNOCK_STRESS_SECONDS:-60}
# Each test runs with the suppressions file (cmake/ZarnockLayer.cmake); a
# race report makes its process exit non-zero, so the test fails with the
# report's two stacks in its output.
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$JOBS" --timeout 900 -R "$pattern"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$JOBS" --timeout 900 -L wallet
echo "run-tsan: no races in the concurrent tests"
