// The names of the peer-to-peer message types. A connection keeps its
// per-type traffic counters under these names; messages of any other type
// count under a key of their own.
#ifndef ZARNOCK_UTIL_NAMES_MESSAGE_TYPES_H
#define ZARNOCK_UTIL_NAMES_MESSAGE_TYPES_H

#include <array>
#include <string>

//! Each name fits the 12-byte command field of the message header.
inline const std::array<std::string, 36> NetMessageTypeList{
    "version", "verack", "addr", "addrv2", "sendaddrv2", "inv",
    "getdata", "merkleblock", "getblocks", "getheaders", "tx", "headers",
    "block", "getaddr", "mempool", "ping", "pong", "notfound",
    "filterload", "filteradd", "filterclear", "sendheaders", "feefilter", "sendcmpct",
    "cmpctblock", "getblocktxn", "blocktxn", "getcfilters", "cfilter", "getcfheaders",
    "cfheaders", "getcfcheckpt", "cfcheckpt", "wtxidrelay", "sendtxrcncl", "feature",
};

#endif // ZARNOCK_UTIL_NAMES_MESSAGE_TYPES_H
