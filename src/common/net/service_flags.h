// The service bits a node advertises to its peers, and their texts.
#ifndef ZARNOCK_COMMON_NET_SERVICE_FLAGS_H
#define ZARNOCK_COMMON_NET_SERVICE_FLAGS_H

#include <cstdint>
#include <string>
#include <vector>

/** The 64-bit set of services a node offers; 0 means none. */
enum NodeServices : uint64_t {
    NODE_NONE = 0,
    /** Serves the full block chain. */
    NODE_NETWORK = (1 << 0),
    /** Serves filtered blocks and transactions through bloom filters. */
    NODE_BLOOM = (1 << 2),
    /** Serves blocks and transactions with their witness data. */
    NODE_WITNESS = (1 << 3),
    /** Serves compact block filters. */
    NODE_COMPACT_FILTERS = (1 << 6),
    /** Serves the most recent blocks only. */
    NODE_NETWORK_LIMITED = (1 << 10),
    /** Speaks the encrypted v2 transport. */
    NODE_P2P_V2 = (1 << 11),
};

/** One text per set bit, from bit 0 up: the name of a known bit ("NETWORK",
 *  "BLOOM", ...), "UNKNOWN[2^<bit>]" for the others. */
std::vector<std::string> ServiceFlagNames(uint64_t flags);

#endif // ZARNOCK_COMMON_NET_SERVICE_FLAGS_H
