// The network command family: the commands that inspect and steer the
// node's peer-to-peer side (peers, traffic, manual connections, bans, the
// address manager, network activity, raw messages, the embedded ASMap).
#ifndef ZARNOCK_NODE_RPC_NET_H
#define ZARNOCK_NODE_RPC_NET_H

#include <util/json/univalue.h>

#include <cstdint>

class CRPCTable;

/** Registers the nineteen network commands (fifteen "network", four
 *  "hidden") in array order. Before the RPC server runs. */
void AppendNetworkRPCCommands(CRPCTable& table);

/** The names of the service bits set in `services`, lowest bit first. */
UniValue ServiceNamesArray(uint64_t services);

#endif // ZARNOCK_NODE_RPC_NET_H
