// -netinfo: the dashboard of the node's peer connections, from one batch of
// getpeerinfo and getnetworkinfo: a header line, at levels 1 to 4 a list of
// the peers, the peer counts per network and direction, and the local
// services and addresses.
#ifndef ZARNOCK_CLI_DASHBOARDS_NETINFO_H
#define ZARNOCK_CLI_DASHBOARDS_NETINFO_H

#include <cli/handlers/handlers.h>
#include <util/json/univalue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

//! The highest detail level of -netinfo.
inline constexpr int NETINFO_MAX_LEVEL{4};

//! The networks of the counts table, and their short names.
inline constexpr std::array<const char*, 7> NETINFO_NETWORKS{
    "not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};
inline constexpr std::array<const char*, 7> NETINFO_NETWORK_SHORT_NAMES{"npr", "ipv4",  "ipv6", "onion",
                                                                        "i2p", "cjdns", "int"};
//! The columns shown only when some peer uses them: npr and int.
inline constexpr std::array<size_t, 2> NETINFO_EXTRA_COLUMN_NETWORKS{0, 6};

//! One listed peer.
struct NetinfoPeerRow
{
    std::string address;
    std::string sub_version;
    std::string connection_type;
    std::string network;
    std::string age;
    std::string services;
    std::string transport;
    double min_ping{};
    double ping{};
    int64_t addr_processed{};
    int64_t addr_rate_limited{};
    int64_t last_block{};
    int64_t last_recv{};
    int64_t last_send{};
    int64_t last_transaction{};
    int id{};
    int mapped_as{};
    int version{};
    bool addr_relay_enabled{};
    bool hb_from{};
    bool hb_to{};
    bool outbound{};
    bool tx_relay{};

    //! Inbound before outbound, then by ascending minimum ping.
    bool operator<(const NetinfoPeerRow& other) const
    {
        return std::tie(outbound, min_ping) < std::tie(other.outbound, other.min_ping);
    }
};

class NetinfoRequestHandler : public BaseRequestHandler
{
public:
    NetinfoRequestHandler();

    //! Reads the level and outonly words; the batch of getpeerinfo (id 0)
    //! and getnetworkinfo (id 1).
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    //! The reply whose result is the dashboard text, or the failed answer.
    UniValue HandleReply(const UniValue& batch) override;

    std::array<std::array<uint16_t, 8>, 3> m_peer_counts{};
    uint8_t m_block_relay_count{0};
    uint8_t m_manual_count{0};
    uint8_t m_level{0};
    bool m_outbound_only{false};
    bool m_asmap_seen{false};
    size_t m_width_address{0};
    size_t m_width_addr_processed{5};
    size_t m_width_addr_rate_limited{6};
    size_t m_width_age{5};
    size_t m_width_id{2};
    size_t m_width_services{6};
    std::vector<NetinfoPeerRow> m_peer_rows;
    //! Printed by the driver for "-netinfo help".
    std::string m_help_text;

private:
    void AddPeer(const UniValue& peer, int64_t now);
    std::string PeerList(int64_t now);
    std::string CountsTable(const UniValue& network_info) const;
};

//! Service names as letters: "l" for NETWORK_LIMITED, "2" for P2P_V2, else
//! the lowered first character.
std::string ServiceLetters(const UniValue& names);
//! Service names joined by ", ", underscores as blanks, in lower case.
std::string LocalServicesText(const UniValue& names);
//! The short label of a connection type; empty for inbound and unknown ones.
std::string ShortConnectionType(const std::string& type);
//! Whole milliseconds of a ping in seconds; empty when negative, "-" above
//! 999999.
std::string PingText(double seconds);

#endif // ZARNOCK_CLI_DASHBOARDS_NETINFO_H
