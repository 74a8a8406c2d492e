// How a peer connection was made and which transport it speaks, with the
// fixed texts that log lines and the peer-information RPC show.
#ifndef ZARNOCK_NODE_NET_CONNECTION_TYPES_H
#define ZARNOCK_NODE_NET_CONNECTION_TYPES_H

#include <cstdint>
#include <string>

enum class ConnectionType : int32_t {
    INBOUND = 0,             //!< initiated by the peer
    OUTBOUND_FULL_RELAY = 1, //!< the default automatic outbound connections
    MANUAL = 2,              //!< -addnode, -connect and the add-node RPC
    FEELER = 3,              //!< short-lived, tests an address
    BLOCK_RELAY_ONLY = 4,    //!< relays neither transactions nor addresses
    ADDR_FETCH = 5,          //!< short-lived, solicits addresses
    PRIVATE_BROADCAST = 6,   //!< short-lived, sends the node's own transactions
};

enum class TransportProtocolType : uint8_t {
    DETECTING = 0, //!< inbound, first bytes not yet seen
    V1 = 1,        //!< plaintext
    V2 = 2,        //!< encrypted
};

/** The text of a type; a value outside the enumeration stops the program. */
std::string ConnectionTypeToText(ConnectionType conn_type);
std::string TransportProtocolTypeToText(TransportProtocolType transport_type);

#endif // ZARNOCK_NODE_NET_CONNECTION_TYPES_H
