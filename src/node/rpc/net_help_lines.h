// The help lines of the kinds of peer connection and of transport protocol,
// which the peer-information command of the network family joins into the
// help of its "connection_type" and "transport_protocol_type" members.
#ifndef ZARNOCK_NODE_RPC_NET_HELP_LINES_H
#define ZARNOCK_NODE_RPC_NET_HELP_LINES_H

#include <string>
#include <vector>

//! The seven connection types, each with its explanation, in help order.
const std::vector<std::string>& ConnectionTypeHelpLines();
//! The three transport protocol types, each with its explanation.
const std::vector<std::string>& TransportTypeHelpLines();

#endif // ZARNOCK_NODE_RPC_NET_HELP_LINES_H
