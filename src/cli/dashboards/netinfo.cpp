/*
 * Builds the peer dashboard from one batch of getpeerinfo and getnetworkinfo. BuildRequest parses
 * the user's words into the level and the outbound filter, which HandleReply and its helpers read
 * later, so it has to run first. HandleReply then feeds the peers one by one to AddPeer, which
 * counts them, stores rows for the listing and widens the columns. Only after the last peer are
 * the counts and widths final, so PeerList and CountsTable come after that loop. Counts, widths
 * and rows only grow, so one handler object serves one reply.
 */
#include <cli/dashboards/netinfo.h>

#include <common/options/args.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <util/strings/parse_integral.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace {

//! The request ids of the batch.
constexpr int ID_PEERINFO{0};
// Both ids are also the positions at which HandleReply looks up the sorted answers, so they must
// stay 0 and 1 for a batch of two.
constexpr int ID_NETWORKINFO{1};

//! The oldest server version the dashboard reads.
constexpr int MIN_SERVER_VERSION{209900};

//! The help, with every %d standing for the highest level.
constexpr const char* HELP_TEXT{
    "-netinfo (level [outonly]) | help\n"
    "\n"
    "Returns a network peer connections dashboard with information from the remote server.\n"
    "This human-readable interface will change regularly and is not intended to be a stable API.\n"
    "Under the hood, -netinfo fetches the data by calling getpeerinfo and getnetworkinfo.\n"
    "An optional argument from 0 to %d can be passed for different peers listings; values above %d up to 255 "
    "are parsed as %d.\n"
    "If that argument is passed, an optional additional \"outonly\" argument may be passed to obtain the "
    "listing with outbound peers only.\n"
    "Pass \"help\" or \"h\" to see this detailed help documentation.\n"
    "If more than two arguments are passed, only the first two are read and parsed.\n"
    "Suggestion: use -netinfo with the Linux watch(1) command for a live dashboard; see example below.\n"
    "\n"
    "Arguments:\n"
    "1. level (integer 0-%d, optional)  Specify the info level of the peers dashboard (default 0):\n"
    "                                  0 - Peer counts for each reachable network as well as for block relay "
    "peers\n"
    "                                      and manual peers, and the list of local addresses and ports\n"
    "                                  1 - Like 0 but preceded by a peers listing (without address and "
    "version columns)\n"
    "                                  2 - Like 1 but with an address column\n"
    "                                  3 - Like 1 but with a version column\n"
    "                                  4 - Like 1 but with both address and version columns\n"
    "2. outonly (\"outonly\" or \"o\", optional) Return the peers listing with outbound peers only, i.e. to "
    "save screen space\n"
    "                                        when a node has many inbound peers. Only valid if a level is "
    "passed.\n"
    "\n"
    "help (\"help\" or \"h\", optional) Print this help documentation instead of the dashboard.\n"
    "\n"
    "Result:\n"
    "\n"
    "* The peers listing in levels 1-%d displays all of the peers sorted by direction and minimum ping "
    "time:\n"
    "\n"
    "  Column   Description\n"
    "  ------   -----------\n"
    "  <->      Direction\n"
    "           \"in\"  - inbound connections are those initiated by the peer\n"
    "           \"out\" - outbound connections are those initiated by us\n"
    "  type     Type of peer connection\n"
    "           \"full\"   - full relay, the default\n"
    "           \"block\"  - block relay; like full relay but does not relay transactions or addresses\n"
    "           \"manual\" - peer we manually added using RPC addnode or the -addnode/-connect config "
    "options\n"
    "           \"feeler\" - short-lived connection for testing addresses\n"
    "           \"addr\"   - address fetch; short-lived connection for requesting addresses\n"
    "           \"priv\"   - private broadcast; short-lived connection for broadcasting our transactions\n"
    "  net      Network the peer connected through (\"ipv4\", \"ipv6\", \"onion\", \"i2p\", \"cjdns\", or "
    "\"npr\" (not publicly routable))\n"
    "  serv     Services offered by the peer\n"
    "           \"n\" - NETWORK: peer can serve the full block chain\n"
    "           \"b\" - BLOOM: peer can handle bloom-filtered connections (see VIP 111)\n"
    "           \"w\" - WITNESS: peer can be asked for blocks and transactions with witness data (SegWit)\n"
    "           \"c\" - COMPACT_FILTERS: peer can handle basic block filter requests (see VIPs 157 and 158)\n"
    "           \"l\" - NETWORK_LIMITED: peer limited to serving only the last 288 blocks (~2 days)\n"
    "           \"2\" - P2P_V2: peer supports version 2 P2P transport protocol, as defined in VIP 324\n"
    "           \"u\" - UNKNOWN: unrecognized bit flag\n"
    "  v        Version of transport protocol used for the connection\n"
    "  mping    Minimum observed ping time, in milliseconds (ms)\n"
    "  ping     Last observed ping time, in milliseconds (ms)\n"
    "  send     Time since last message sent to the peer, in seconds\n"
    "  recv     Time since last message received from the peer, in seconds\n"
    "  txn      Time since last novel transaction received from the peer and accepted into our mempool, in "
    "minutes\n"
    "           \"*\" - we do not relay transactions to this peer (getpeerinfo \"relaytxes\" is false)\n"
    "  blk      Time since last novel block passing initial validity checks received from the peer, in "
    "minutes\n"
    "  hb       High-bandwidth VIP152 compact block relay\n"
    "           \".\" (to)   - we selected the peer as a high-bandwidth peer\n"
    "           \"*\" (from) - the peer selected us as a high-bandwidth peer\n"
    "  addrp    Total number of addresses processed, excluding those dropped due to rate limiting\n"
    "           \".\" - we do not relay addresses to this peer (getpeerinfo \"addr_relay_enabled\" is "
    "false)\n"
    "  addrl    Total number of addresses dropped due to rate limiting\n"
    "  age      Duration of connection to the peer, in minutes\n"
    "  asmap    Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
    "diversifying\n"
    "           peer selection (only displayed if the -asmap config option is set)\n"
    "  id       Peer index, in increasing order of peer connections since node startup\n"
    "  address  IP address and port of the peer\n"
    "  version  Peer version and subversion concatenated, e.g. \"70016/Pellion:21.0.0/\"\n"
    "\n"
    "* The peer counts table displays the number of peers for each reachable network as well as\n"
    "  the number of block relay peers and manual peers.\n"
    "\n"
    "* The local addresses table lists each local address broadcast by the node, the port, and the score.\n"
    "\n"
    "Examples:\n"
    "\n"
    "Peer counts table of reachable networks and list of local addresses\n"
    "> zarnock-cli -netinfo\n"
    "\n"
    "The same, preceded by a peers listing without address and version columns\n"
    "> zarnock-cli -netinfo 1\n"
    "\n"
    "Full dashboard\n"
    "> zarnock-cli -netinfo %d\n"
    "\n"
    "Full dashboard, but with outbound peers only\n"
    "> zarnock-cli -netinfo %d outonly\n"
    "\n"
    "Full live dashboard, adjust --interval or --no-title as needed (Linux)\n"
    "> watch --interval 1 --no-title zarnock-cli -netinfo %d\n"
    "\n"
    "See this help\n"
    "> zarnock-cli -netinfo help\n"};

//! The position of a network name in NETINFO_NETWORKS, or 7.
size_t NetworkIndex(const std::string& name)
{
    for (size_t i{0}; i < NETINFO_NETWORKS.size(); ++i) {
        if (name == NETINFO_NETWORKS[i]) return i;
    }
    // One past the last network stands for an unknown name. Callers must test for it before they
    // index the counts, because that column holds the totals over all networks and an unknown peer
    // would be added there.
    return NETINFO_NETWORKS.size();
}

std::string ChainSuffix(ChainType chain)
{
    // Without a default label, compilers that warn about unhandled enumerators can point here when
    // a chain type is added. The return after the switch covers values outside the enumeration.
    switch (chain) {
    case ChainType::Main:
        return "";
    case ChainType::Testnet:
        return " testnet";
    case ChainType::Signet:
        return " signet";
    case ChainType::Regtest:
        return " regtest";
    case ChainType::Testnet4:
        return " testnet4";
    }
    return "";
}

//! The member, or `def` when it is absent or null.
template<typename T, typename Read>
T Optional(const UniValue& object, const std::string& name, T def, Read read)
{
    // One null test covers both cases, as the lookup of an absent key gives a null value. `read`
    // is therefore not called on null, and `def` should be a value the caller can tell from real
    // data, such as -1.0 for a ping.
    const UniValue& value{object[name]};
    return value.is_null() ? def : read(value);
}

// These four are plain functions so that AddPeer can pass them to Optional as its `read` argument.
int64_t ReadInt64(const UniValue& v) { return v.read_int<int64_t>(); }
int ReadInt(const UniValue& v) { return v.read_int<int>(); }
double ReadDouble(const UniValue& v) { return v.read_double(); }
bool ReadBool(const UniValue& v) { return v.read_bool(); }

//! A bool member that must be present.
bool RequiredBool(const UniValue& object, const std::string& name)
{
    const UniValue& value{object[name]};
    // An absent member is null and fails this check, so a missing flag raises an error instead of
    // passing for false.
    value.require_type(UniValue::JBOOL);
    return value.read_bool();
}

// Counts whole units and cuts off the rest: with a unit of 60, 119 seconds give "1". A `then` of 0
// means that the event has not happened yet, and the cell stays blank instead of showing the time
// since the epoch.
std::string SinceText(int64_t now, int64_t then, int64_t unit)
{
    return then == 0 ? std::string{} : std::to_string((now - then) / unit);
}

// The levels do not build on each other here: 2 adds the address, 3 adds the version but drops the
// address, and 4 has both.
bool ShowsAddress(uint8_t level) { return level == 2 || level == 4; }
bool ShowsVersion(uint8_t level) { return level == 3 || level == 4; }

} // namespace

// One letter per service, in the order of the reply: NETWORK, WITNESS, NETWORK_LIMITED and P2P_V2
// give "nwl2". The result is used for the peer rows and for the header line, and its length sets
// the width of the serv column.
std::string ServiceLetters(const UniValue& names)
{
    std::string letters;
    for (const UniValue& name : names.element_values()) {
        const std::string& text{name.get_str()};
        // The two special cases come first because the first letter would mislead: NETWORK_LIMITED
        // would look like NETWORK, and P2P_V2 would become "p".
        if (text == "NETWORK_LIMITED") {
            letters += 'l';
        } else if (text == "P2P_V2") {
            letters += '2';
        } else if (!text.empty()) {
            // front() needs a non-empty string, which the condition above ensures; an empty name
            // adds nothing. Just A to Z are lowered, without regard to the locale.
            const char c{text.front()};
            letters += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return letters;
}

// The long form for level 0, where no services appear in the header: NETWORK and COMPACT_FILTERS
// become "network, compact filters".
std::string LocalServicesText(const UniValue& names)
{
    std::string text;
    const auto& values{names.element_values()};
    for (size_t i{0}; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + values[i].get_str();
    for (char& c : text) {
        if (c == '_') {
            c = ' ';
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The results must fit the six-character type column of PeerList. A type not listed here, inbound
// among them, leaves the cell blank; the direction column already tells inbound peers apart.
std::string ShortConnectionType(const std::string& type)
{
    if (type == "outbound-full-relay") return "full";
    if (type == "block-relay-only") return "block";
    if (type == "manual" || type == "feeler") return type;
    if (type == "addr-fetch") return "addr";
    if (type == "private-broadcast") return "priv";
    return "";
}

std::string PingText(double seconds)
{
    // AddPeer stores -1.0 when the server sent no ping, so a negative value means "not measured"
    // and prints as blank.
    if (seconds < 0) return "";
    const double millis{std::round(seconds * 1000)};
    // The ping columns are seven wide, so six digits leave one blank between neighbours. 0.0214 s
    // is printed as "21"; anything that rounds above 999999 ms becomes "-" and cannot push the
    // later columns out of line.
    if (millis > 999999) return "-";
    return tinyformat::FormatToString("%.0f", millis);
}

// Fills in the highest level once, so that the help follows NETINFO_MAX_LEVEL without edits to the
// text.
NetinfoRequestHandler::NetinfoRequestHandler()
{
    std::string text{HELP_TEXT};
    const std::string level{std::to_string(NETINFO_MAX_LEVEL)};
    // The search resumes behind the inserted number, so the replaced text is not scanned again.
    // Every "%d" in the help gets the same value; a placeholder with another meaning would need
    // different handling.
    for (size_t pos{text.find("%d")}; pos != std::string::npos; pos = text.find("%d", pos + level.size())) {
        text.replace(pos, 2, level);
    }
    m_help_text = std::move(text);
}

UniValue NetinfoRequestHandler::BuildRequest(const std::string& /*method*/,
                                             const std::vector<std::string>& args)
{
    // The words are the user's: a level is a number and the second word one
    // of two, so a longer word that is neither is named by its length.
    if (!args.empty()) {
        // The eight-bit type sets the accepted range of 0 to 255. A word that is not such a
        // number, "help" included, ends in the exception below.
        const auto level{ParseIntegral<uint8_t>(args[0], 10)};
        if (!level) {
            throw std::runtime_error(tinyformat::FormatToString(
                "invalid -netinfo level argument: %s\nFor more information, run: zarnock-cli -netinfo help",
                QuoteWord(args[0], InputQuotes::Bare)));
        }
        // Numbers above the highest level are lowered to it, not refused, so 200 shows the same
        // dashboard as NETINFO_MAX_LEVEL.
        m_level = std::min<uint8_t>(*level, NETINFO_MAX_LEVEL);
        if (args.size() > 1) {
            // Tested before the spelling of the second word: level 0 has no listing to filter, so
            // even a correct "outonly" is refused there. Words after the second are not looked at.
            if (*level == 0) {
                throw std::runtime_error(tinyformat::FormatToString(
                    "invalid -netinfo outonly argument: %s\nThe outonly argument is only valid for a level "
                    "greater "
                    "than 0 (the first argument). For more information, run: zarnock-cli -netinfo help",
                    QuoteWord(args[1], InputQuotes::Bare)));
            }
            if (args[1] != "o" && args[1] != "outonly") {
                throw std::runtime_error(
                    tinyformat::FormatToString("invalid -netinfo outonly argument: %s\nFor more information, "
                                               "run: zarnock-cli -netinfo help",
                                               QuoteWord(args[1], InputQuotes::Bare)));
            }
            m_outbound_only = true;
        }
    }
    UniValue batch{UniValue::JARR};
    batch.append(BuildRPCRequestObject("getpeerinfo", UniValue{}, UniValue{ID_PEERINFO}));
    batch.append(BuildRPCRequestObject("getnetworkinfo", UniValue{}, UniValue{ID_NETWORKINFO}));
    return batch;
}

// Counts one peer and, if the listing will show it, stores its row. The counting comes before the
// two early returns for the filter and for level 0, so the counts table covers inbound peers even
// with outonly.
void NetinfoRequestHandler::AddPeer(const UniValue& peer, int64_t now)
{
    const std::string& network_name{peer["network"].get_str()};
    const size_t network{NetworkIndex(network_name)};
    // A peer on a network this client does not know is left out altogether, from the totals as
    // well as from the listing.
    if (network == NETINFO_NETWORKS.size()) return;
    const bool outbound{!RequiredBool(peer, "inbound")};
    const bool tx_relay{Optional(peer, "relaytxes", true, ReadBool)};
    const std::string& connection_type{peer["connection_type"].get_str()};
    // Row 0 counts inbound peers, row 1 outbound ones and row 2 both, in the order of the labels
    // in CountsTable. Column 7 sums over the networks. An outbound ipv4 peer thus raises four
    // cells: its network and the total, in rows 1 and 2.
    const size_t row{outbound ? 1u : 0u};
    ++m_peer_counts[row][network];
    ++m_peer_counts[row][7];
    ++m_peer_counts[2][network];
    ++m_peer_counts[2][7];
    if (connection_type == "block-relay-only") ++m_block_relay_count;
    if (connection_type == "manual") ++m_manual_count;
    if (m_outbound_only && !outbound) return;
    if (m_level == 0) return;

    NetinfoPeerRow r;
    r.id = peer["id"].read_int<int>();
    r.mapped_as = Optional(peer, "mapped_as", 0, ReadInt);
    r.version = peer["version"].read_int<int>();
    // The type is spelled out because a literal 0 would make T an int, in conflict with the
    // int64_t default parameter.
    r.addr_processed = Optional<int64_t>(peer, "addr_processed", 0, ReadInt64);
    r.addr_rate_limited = Optional<int64_t>(peer, "addr_rate_limited", 0, ReadInt64);
    const int64_t conntime{peer["conntime"].read_int<int64_t>()};
    r.last_block = peer["last_block"].read_int<int64_t>();
    r.last_recv = peer["lastrecv"].read_int<int64_t>();
    r.last_send = peer["lastsend"].read_int<int64_t>();
    r.last_transaction = peer["last_transaction"].read_int<int64_t>();
    r.min_ping = Optional(peer, "minping", -1.0, ReadDouble);
    r.ping = Optional(peer, "pingtime", -1.0, ReadDouble);
    r.address = peer["addr"].get_str();
    r.services = ServiceLetters(peer["servicesnames"]);
    r.sub_version = peer["subver"].get_str();
    r.transport = Optional<std::string>(peer, "transport_protocol_type", "v1",
                                        [](const UniValue& v) { return v.get_str(); });
    r.addr_relay_enabled = Optional(peer, "addr_relay_enabled", false, ReadBool);
    r.hb_from = RequiredBool(peer, "vip152_hb_from");
    r.hb_to = RequiredBool(peer, "vip152_hb_to");
    // Kept as text, since the width of the age column is measured on it. A connection time of 0
    // gives an empty string, and 150 seconds give "2".
    r.age = conntime == 0 ? std::string{} : std::to_string((now - conntime) / 60);
    r.connection_type = connection_type;
    // The short names are indexed like NETINFO_NETWORKS, so both arrays must keep the same order.
    r.network = NETINFO_NETWORK_SHORT_NAMES[network];
    r.outbound = outbound;
    r.tx_relay = tx_relay;

    // The extra character is the blank between the address and the version behind it. The widths
    // are taken from stored rows alone, so peers that were filtered out do not stretch the table.
    m_width_address = std::max(m_width_address, r.address.size() + 1);
    m_width_addr_processed = std::max(m_width_addr_processed, std::to_string(r.addr_processed).size());
    m_width_addr_rate_limited =
        std::max(m_width_addr_rate_limited, std::to_string(r.addr_rate_limited).size());
    m_width_age = std::max(m_width_age, r.age.size());
    m_width_id = std::max(m_width_id, std::to_string(r.id).size());
    m_width_services = std::max(m_width_services, r.services.size());
    // A single mapped peer turns the asmap column on for the whole listing; 0 stands for a peer
    // without a mapping.
    if (r.mapped_as != 0) m_asmap_seen = true;
    // The row is moved away here, so all widths have to be measured before.
    m_peer_rows.push_back(std::move(r));
}

std::string NetinfoRequestHandler::PeerList(int64_t now)
{
    // The order comes from operator< of NetinfoPeerRow. Sorting happens in place, which is why
    // this method is not const, unlike CountsTable.
    std::sort(m_peer_rows.begin(), m_peer_rows.end());
    const bool show_address{ShowsAddress(m_level)};
    const bool show_version{ShowsVersion(m_level)};
    // With a width of 0 and an empty text the address takes no space, so the same format string
    // serves all levels.
    const int address_width{show_address ? static_cast<int>(m_width_address) : 0};
    std::string text{tinyformat::FormatToString(
        "<->   type   net %*s  v  mping   ping send recv  txn  blk  hb %*s%*s%*s ",
        static_cast<int>(m_width_services), "serv", static_cast<int>(m_width_addr_processed), "addrp",
        static_cast<int>(m_width_addr_rate_limited), "addrl", static_cast<int>(m_width_age), "age")};
    // Seven characters, matching the width of 7 that the rows below give to the AS number. Change
    // both together, or the id column shifts against its heading.
    if (m_asmap_seen) text += " asmap ";
    text += tinyformat::FormatToString("%*s %-*s%s\n", static_cast<int>(m_width_id), "id", address_width,
                                       show_address ? "address" : "", show_version ? "version" : "");
    for (const NetinfoPeerRow& r : m_peer_rows) {
        // "v1" and "v2" are cut to their digit. A value of another shape, such as "detecting",
        // shows as a blank.
        const std::string transport_version{r.transport.size() == 2 && r.transport[0] == 'v'
                                                ? std::string(1, r.transport[1])
                                                : std::string{" "}};
        std::string txn{SinceText(now, r.last_transaction, 60)};
        // The asterisk appears only where there is no transaction time to show; a peer that did
        // send one keeps its minutes even if relay is off.
        if (r.last_transaction == 0 && !r.tx_relay) txn = "*";
        // A count of zero has two readings: blank means addresses are relayed but none was
        // processed yet, and "." means they are not relayed with this peer.
        std::string addrp{r.addr_processed != 0 ? std::to_string(r.addr_processed)
                                                : (r.addr_relay_enabled ? "" : ".")};
        const std::string addrl{r.addr_rate_limited != 0 ? std::to_string(r.addr_rate_limited) : ""};
        const std::string asmap{m_asmap_seen && r.mapped_as != 0 ? std::to_string(r.mapped_as) : ""};
        std::string version;
        if (show_version) {
            version = std::to_string(r.version) + r.sub_version;
            // The text is just "0" when the version is 0 and the subversion is empty, so the peer
            // has reported neither. Such a cell is left blank.
            if (version == "0") version.clear();
        }
        // Each "%*s" takes two arguments, first the width and then the text, and the widths must
        // be int, hence the casts. The columns have to match the heading above and the line of
        // units below.
        text += tinyformat::FormatToString(
            "%3s %6s %5s %*s %2s%7s%7s%5s%5s%5s%5s  %2s %*s%*s%*s%*s %*s %-*s%s\n", r.outbound ? "out" : "in",
            ShortConnectionType(r.connection_type), r.network, static_cast<int>(m_width_services), r.services,
            transport_version, PingText(r.min_ping), PingText(r.ping), SinceText(now, r.last_send, 1),
            SinceText(now, r.last_recv, 1), txn, SinceText(now, r.last_block, 60),
            std::string{r.hb_to ? "." : " "} + (r.hb_from ? "*" : " "),
            static_cast<int>(m_width_addr_processed), addrp, static_cast<int>(m_width_addr_rate_limited),
            addrl, static_cast<int>(m_width_age), r.age, m_asmap_seen ? 7 : 0, asmap,
            static_cast<int>(m_width_id), r.id, address_width, show_address ? r.address : "", version);
    }
    text += tinyformat::FormatToString(
        "                %*s         ms     ms  sec  sec  min  min                %*s\n\n",
        static_cast<int>(m_width_services), "", static_cast<int>(m_width_age), "min");
    return text;
}

// Lays out the counts gathered by AddPeer, so it gives zeros unless the peers have been added
// first. It does not depend on the level.
std::string NetinfoRequestHandler::CountsTable(const UniValue& network_info) const
{
    std::string text{"     "};
    std::vector<size_t> columns;
    for (const UniValue& network : network_info["networks"].element_values()) {
        // Reachable networks get a column even with no peers, in the order of the server's reply.
        // `columns` remembers their indices so that the number rows follow the headings.
        if (!RequiredBool(network, "reachable")) continue;
        const std::string& name{network["name"].get_str()};
        const size_t index{NetworkIndex(name)};
        if (index == NETINFO_NETWORKS.size()) continue;
        text += tinyformat::FormatToString("%8s", name);
        columns.push_back(index);
    }
    for (const size_t index : NETINFO_EXTRA_COLUMN_NETWORKS) {
        // These networks get a column only while they have peers, tested on the combined row.
        // Their headings use the short names.
        if (m_peer_counts[2][index] == 0) continue;
        text += tinyformat::FormatToString("%8s", NETINFO_NETWORK_SHORT_NAMES[index]);
        columns.push_back(index);
    }
    text += "   total   block";
    // The condition is repeated for the cell in the out row; the two must agree, or a heading
    // would stand without its number.
    if (m_manual_count != 0) text += "  manual";
    const char* const labels[]{"in", "out", "total"};
    for (size_t row{0}; row < 3; ++row) {
        text += tinyformat::FormatToString("\n%-5s", labels[row]);
        for (const size_t index : columns)
            text += tinyformat::FormatToString("%8i", m_peer_counts[row][index]);
        // This total covers all counted peers, so it can exceed the sum of the columns shown if a
        // peer's network has no column of its own.
        text += tinyformat::FormatToString("   %5i", m_peer_counts[row][7]);
        // Block relay and manual connections are opened by this node, so their counts stand in the
        // outbound row and the other two rows end at the total.
        if (row == 1) {
            text += tinyformat::FormatToString("   %5i", m_block_relay_count);
            if (m_manual_count != 0) text += tinyformat::FormatToString("   %5i", m_manual_count);
        }
    }
    return text;
}

UniValue NetinfoRequestHandler::HandleReply(const UniValue& batch)
{
    // `answers` owns the replies, and the references below point into it, so it has to live until
    // the text is complete.
    const std::vector<UniValue> answers{SortBatchReplies(batch)};
    const UniValue& peer_answer{answers.at(ID_PEERINFO)};
    const UniValue& network_answer{answers.at(ID_NETWORKINFO)};
    // Errors are returned before any result is read, because a failed answer has no result to take
    // members from. If both calls failed, the peer error is the one returned.
    if (!peer_answer["error"].is_null()) return peer_answer;
    if (!network_answer["error"].is_null()) return network_answer;
    const UniValue& network_info{network_answer["result"]};
    // Checked before the peers are read, so an old server gets this message rather than an error
    // about a missing member.
    if (network_info["version"].read_int<int>() < MIN_SERVER_VERSION) {
        throw std::runtime_error("-netinfo requires zarnockd server to be running v0.21.0 and up");
    }
    // Read once, so that all ages in the dashboard refer to the same moment. It is in whole
    // seconds since the epoch, like the times in the peer data.
    const int64_t now{
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()};
    for (const UniValue& peer : peer_answer["result"].element_values())
        AddPeer(peer, now);

    // The services stand in this line as letters from level 1 on; level 0 spells them out further
    // down, so they appear once at each level.
    std::string text{tinyformat::FormatToString(
        "%s client %s%s - server %i%s%s\n\n", PACKAGE_NAME, FormatVersionString(),
        ChainSuffix(gArgs.GetChainTypeOrThrow()), network_info["protocolversion"].read_int<int>(),
        network_info["subversion"].get_str(),
        m_level > 0 ? " - services " + ServiceLetters(network_info["localservicesnames"]) : std::string{})};
    // Without rows, for example with outonly and no outbound peers, the listing is skipped
    // together with its headings.
    if (m_level > 0 && !m_peer_rows.empty()) text += PeerList(now);
    text += CountsTable(network_info);
    if (m_level == 0) {
        text += "\n\nLocal services: " + LocalServicesText(network_info["localservicesnames"]);
    }
    text += "\n\nLocal addresses";
    const UniValue& local{network_info["localaddresses"]};
    if (local.empty()) {
        text += ": n/a\n";
    } else {
        // A first pass finds the longest address, plus one blank, so that the ports line up in the
        // second pass.
        size_t width{0};
        for (const UniValue& address : local.element_values())
            width = std::max(width, address["address"].get_str().size() + 1);
        for (const UniValue& address : local.element_values()) {
            text += tinyformat::FormatToString("\n%-*s    port %6i    score %6i", static_cast<int>(width),
                                               address["address"].get_str(), address["port"].read_int<int>(),
                                               address["score"].read_int<int>());
        }
    }
    return ClientReplyObject(UniValue{text});
}
