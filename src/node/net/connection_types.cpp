/*
 * Gives each enumerator its fixed text through switches that have no default label, so a compiler
 * can warn about an enumerator added without a text.
 */
#include <node/net/connection_types.h>

#include <util/base/check.h>

std::string ConnectionTypeToText(ConnectionType conn_type)
{
    switch (conn_type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY_ONLY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    case ConnectionType::PRIVATE_BROADCAST: return "private-broadcast";
    }
    // Reached only by a value outside the enumeration, such as a bad cast from an integer, since
    // each case above returns.
    Assert(false);
    return {};
}

std::string TransportProtocolTypeToText(TransportProtocolType transport_type)
{
    switch (transport_type) {
    case TransportProtocolType::DETECTING: return "detecting";
    case TransportProtocolType::V1: return "v1";
    case TransportProtocolType::V2: return "v2";
    }
    Assert(false);
    return {};
}
