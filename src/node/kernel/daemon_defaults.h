// Defaults of daemon options whose reading code has no named constant yet:
// the help texts of the option table show them, and the code that reads each
// option (start-up, connection manager set-up, block assembly, indexes, the
// ZeroMQ publishers, the REST server, ...) takes the same constant, so that
// the help and the behaviour cannot drift apart. A default that its reader
// already names is taken from the reader's header, not repeated here.
#ifndef ZARNOCK_NODE_KERNEL_DAEMON_DEFAULTS_H
#define ZARNOCK_NODE_KERNEL_DAEMON_DEFAULTS_H

#include <consensus/amount/amount.h>

#include <chrono>
#include <cstdint>

namespace node {

// General options.
//! The block manager's options start from the same value.
inline constexpr bool DEFAULT_XOR_BLOCKS{true};
inline constexpr unsigned int DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
inline constexpr bool DEFAULT_BLOCKSONLY{false};
inline constexpr bool DEFAULT_PERSIST_MEMPOOL{true};
//! Script verification threads: 0 picks one per core; at most this many.
inline constexpr int MAX_SCRIPTCHECK_THREADS{15};
inline constexpr int DEFAULT_SCRIPTCHECK_THREADS{0};
inline constexpr int MAX_PREVOUT_FETCH_THREADS{16};
inline constexpr int DEFAULT_PREVOUT_FETCH_THREADS{8};
inline constexpr std::chrono::seconds DEFAULT_RECYCLE_CHECK_INTERVAL{3600};

// Optional indexes.
inline constexpr bool DEFAULT_TXINDEX{false};
inline constexpr bool DEFAULT_TXOSPENDERINDEX{false};
inline constexpr bool DEFAULT_COINSTATSINDEX{false};
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};

// Connections.
inline constexpr int DEFAULT_MAX_PEER_CONNECTIONS{200};
//! -maxconnections above this is refused.
inline constexpr int MAX_PEER_CONNECTIONS_LIMIT{2000};
//! Automatic outbound slots: full relay plus block relay only.
inline constexpr int MAX_OUTBOUND_CONNECTIONS{11};
inline constexpr int MAX_ADDNODE_CONNECTIONS{8};
inline constexpr int MAX_PRIVATE_BROADCAST_CONNECTIONS{64};
inline constexpr int DEFAULT_INBOUND_RELAY_PERCENT{50};
inline constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
inline constexpr bool DEFAULT_NAME_LOOKUP{true};
inline constexpr bool DEFAULT_DNSSEED{true};
inline constexpr bool DEFAULT_FIXEDSEEDS{true};
inline constexpr bool DEFAULT_FORCEDNSSEED{false};
inline constexpr bool DEFAULT_LISTEN{true};
inline constexpr bool DEFAULT_LISTEN_ONION{true};
//! In units of 1000 bytes.
inline constexpr size_t DEFAULT_MAXRECEIVEBUFFER{5 * 1000};
inline constexpr size_t DEFAULT_MAXSENDBUFFER{1 * 1000};
inline constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
inline constexpr bool DEFAULT_I2P_ACCEPT_INCOMING{true};
inline constexpr bool DEFAULT_V2_TRANSPORT{true};
inline constexpr bool DEFAULT_PEERBLOOMFILTERS{false};
inline constexpr bool DEFAULT_PEERBLOCKFILTERS{false};
inline constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
inline constexpr bool DEFAULT_PROXYRANDOMIZE{true};
//! Seconds a peer may stay silent before it is dropped.
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr bool DEFAULT_NATPMP{true};
inline constexpr bool DEFAULT_WHITELISTRELAY{true};
inline constexpr bool DEFAULT_WHITELISTFORCERELAY{false};

// ZeroMQ publishers: the high-water mark of outbound messages.
inline constexpr int DEFAULT_ZMQ_SNDHWM{1000};

// Debugging and testing.
inline constexpr int DEFAULT_CHECKBLOCKS{6};
inline constexpr unsigned int DEFAULT_CHECKLEVEL{3};
inline constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};
inline constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT{false};
inline constexpr int DEFAULT_STOPATHEIGHT{0};
//! 32 MiB, split between the signature cache and the script execution cache.
inline constexpr size_t DEFAULT_MAX_SIG_CACHE_BYTES{32 << 20};
inline constexpr std::chrono::seconds DEFAULT_MAX_TIP_AGE{24 * 60 * 60};
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};

// Fee estimation.
inline constexpr bool DEFAULT_ACCEPT_STALE_FEE_ESTIMATES{false};

// Relay.
//! Transactions per second announced to an inbound peer.
inline constexpr unsigned int DEFAULT_TX_SEND_RATE{14};
inline constexpr bool DEFAULT_PRIVATE_BROADCAST{false};

// Block assembly.
inline constexpr unsigned int DEFAULT_BLOCK_MAX_WEIGHT{4000000};
inline constexpr unsigned int DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
//! Pellions per 1000 virtual bytes.
inline constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};

// RPC server.
inline constexpr bool DEFAULT_REST_ENABLE{false};
inline constexpr bool DEFAULT_RPC_DOC_CHECK{false};

} // namespace node

#endif // ZARNOCK_NODE_KERNEL_DAEMON_DEFAULTS_H
