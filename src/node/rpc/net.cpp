// The network commands. Every handler reaches the node through the request's
// node context and takes no lock of its own except cs_main in
// getnetworkinfo; the components lock themselves inside each call.
#include <node/rpc/net.h>

#include <common/chainparams/selection.h>
#include <common/net/asmap.h>
#include <common/net/asmap_embedded.h>
#include <common/net/lookup.h>
#include <common/net/net_permissions.h>
#include <common/net/service_flags.h>
#include <common/net/subnet.h>
#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <common/textforms/core_io.h>
#include <crypto/bytes/hex_base.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connection_types.h>
#include <node/net/connman.h>
#include <node/net/local_addresses.h>
#include <node/net/netgroup.h>
#include <node/net/proxy.h>
#include <node/net/transport.h>
#include <node/p2p/peerman.h>
#include <node/p2p/user_agent.h>
#include <node/rpc/blocking_waits.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/export_destination.h>
#include <node/rpc/net_help_lines.h>
#include <node/rpc/server.h>
#include <node/rpc/util.h>
#include <util/base/check.h>
#include <util/base/version.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/names/network_kind.h>
#include <util/names/option_docs.h>
#include <util/names/reachable_networks.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/time/time.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using Type = RPCResult::Type;

// A std::string rather than a bare literal, because the help texts join it with + to literals on
// both sides, and two literals cannot be added to each other.
const std::string EPOCH_TIME_TEXT{"UNIX epoch time"};

//! Added-node texts are kept and retried for the life of the process; no
//! host, onion or I2P name with a port comes near this length.
constexpr size_t MAX_ADDNODE_TEXT{512};
//! The type field of the message header.
constexpr size_t MAX_MSG_TYPE_LENGTH{12};

// The separator stands between parts only, so an empty list gives an empty text and one part comes
// back unchanged. An empty part keeps its place: "a", "" and "b" joined by "," give "a,,b".
std::string Join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

//! The help of a mapped AS number; `break_text` stands before "peer
//! selection" (a line break in one help, a blank in another).
std::string MappedAsDoc(const std::string& subject, const std::string& break_text)
{
    return "Mapped AS (Autonomous System) number at the end of the BGP route to the " + subject +
           ", used for diversifying" + break_text +
           "peer selection (only displayed if the -asmap config option is set)";
}

// The flag decides whether the list also names the unroutable class. getpeerinfo passes true, as a
// connected peer may be of that class; the helps about known addresses and configured networks
// pass false.
std::string NetworkNamesText(bool with_unroutable) { return Join(ListNetworkNames(with_unroutable), ", "); }

// Puts one argument text into both example styles, which works while the text reads the same on a
// command line and inside a JSON array, that is for at most one argument. Commands with several
// arguments call the two helpers themselves, since one style parts them with blanks and the other
// with commas.
std::string Examples(const std::string& method, const std::string& args = "")
{
    return HelpExampleCommandLine(method, args) + HelpExampleJsonRpc(method, args);
}

//! Sixteen lower-case hex digits, most significant first.
UniValue FormatServices(uint64_t services)
{
    std::string text(16, '0');
    // Fills the text from the right, four bits a step, and stops as soon as no set bit is left;
    // the untouched places keep their '0'. For 0x409 it writes '9', '0' and '4' at positions 15,
    // 14 and 13, which gives 0000000000000409. A 64-bit value has sixteen digits, so the index
    // cannot run past the front.
    for (int i = 15; i >= 0 && services != 0; --i, services >>= 4)
        text[i] = "0123456789abcdef"[services & 15];
    return text;
}

// The cast drops the fraction instead of rounding: 12.9 seconds after the epoch gives 12. A time
// point still at the epoch gives 0, which the peer listing then shows as a plain 0 and does not
// leave out.
int64_t WholeSeconds(NodeClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Asks the connection manager which services are offered now instead of reading the -v2transport
// option again. addnode takes its default from this answer and both addnode and addconnection
// refuse a v2 request by it, so the commands cannot disagree about whether v2 is on.
bool AdvertisesV2(const CConnman& connman) { return (connman.LocalServiceFlags() & NODE_P2P_V2) != 0; }

// ---- counts, ping and traffic ----

RPCMethod getconnectioncount()
{
    // The pattern of the commands below: a function builds the description (name, help, arguments,
    // result, examples) together with its handler. The handler captures nothing, so it finds the
    // node through request.context anew on each call, and a local variable of the building
    // function is out of its reach.
    return RPCMethod{"getconnectioncount",
                     "Returns the number of connections to other nodes.\n",
                     {},
                     RPCResult{Type::NUM, "", "The connection count"},
                     RPCExamples{Examples("getconnectioncount")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
                         // The braces fix one exact integer type for the JSON value and make a
                         // narrowing conversion a compile error. The same form recurs in the
                         // handlers below; keep it when a member's type changes, so that a lossy
                         // change does not go unnoticed.
                         return uint64_t{connman.CountNodesByDirection(CONNECTIONS_ALL)};
                     }};
}

RPCMethod ping()
{
    return RPCMethod{
        "ping",
        "Requests that a ping be sent to all other nodes, to measure ping time.\nResults are provided in "
        "getpeerinfo.\nPing command is handled in queue with all other commands, so it measures processing "
        "backlog, not just network ping.\n",
        {},
        RPCResult{Type::JSON_NULL, "", ""},
        RPCExamples{Examples("ping")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The null reply says only that the pings were requested, not that a peer has
            // answered. The measured times turn up later in getpeerinfo, where PeerToJSON writes
            // them as pingtime, minping and, for a ping still under way, pingwait.
            EnsurePeerman(EnsureAnyNodeContext(request.context)).SendPings();
            return UniValue{};
        }};
}

RPCMethod getnettotals()
{
    return RPCMethod{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\nand current system time.",
        {},
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::NUM, "totalbytesrecv", "Total bytes received"},
                {Type::NUM, "totalbytessent", "Total bytes sent"},
                {Type::NUM_TIMESTAMP, "timemillis", "Current system " + EPOCH_TIME_TEXT + " in milliseconds"},
                {Type::OBJ,
                 "uploadtarget",
                 "",
                 {
                     {Type::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                     {Type::NUM, "target", "Target in bytes"},
                     {Type::BOOL, "target_reached", "True if target is reached"},
                     {Type::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                     {Type::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                     {Type::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                 }},
            }},
        RPCExamples{Examples("getnettotals")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            UniValue obj{UniValue::JOBJ};
            // Each figure in this reply comes from a call of its own, with nothing held between
            // them. Traffic that passes meanwhile can show in a later figure and not in an earlier
            // one, so the members are not one consistent snapshot.
            obj.append_pair("totalbytesrecv", connman.TotalBytesReceived());
            obj.append_pair("totalbytessent", connman.TotalBytesSent());
            // The real clock, never the mock time of the node clock.
            const auto now{std::chrono::system_clock::now().time_since_epoch()};
            obj.append_pair("timemillis",
                            int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
            UniValue target{UniValue::JOBJ};
            // UploadCycleLength is asked of the class, not of the object: the length of the cycle
            // is the same for every connection manager, while the target and what is left of it
            // belong to this one.
            target.append_pair("timeframe", int64_t{CConnman::UploadCycleLength().count()});
            target.append_pair("target", connman.UploadTarget());
            target.append_pair("target_reached", connman.OutboundLimitReached(false));
            // This is the negation of the test made with true, whereas target_reached above is the
            // test made with false. They are two different questions, so neither member may be
            // derived from the other.
            target.append_pair("serve_historical_blocks", !connman.OutboundLimitReached(true));
            target.append_pair("bytes_left_in_cycle", connman.UploadBytesLeft());
            target.append_pair("time_left_in_cycle", int64_t{connman.UploadCycleTimeLeft().count()});
            obj.append_pair("uploadtarget", std::move(target));
            return obj;
        }};
}

// ---- getpeerinfo ----

std::vector<RPCResult> PeerInfoMembers()
{
    // Joined once here because the help of a single array element lists the whole set of
    // permissions. The separator puts each on its own line, and the closing full stop is added
    // after the last one only.
    const std::string permission_doc{Join(NetPermissionDocs, ",\n") + ".\n"};
    // Mirrors PeerToJSON member by member and in the same order. The bare true after a name marks
    // a member that may be missing: addrbind, addrlocal, mapped_as, pingtime, minping and
    // pingwait, which are just the ones PeerToJSON writes under a condition. A member added,
    // dropped or made conditional there has to be changed here too.
    return {
        {Type::NUM, "id", "Peer index"},
        {Type::STR, "addr", "(host:port) The IP address/hostname optionally followed by :port of the peer"},
        {Type::STR, "addrbind", true, "(ip:port) Bind address of the connection to the peer"},
        {Type::STR, "addrlocal", true, "(ip:port) Local address as reported by the peer"},
        {Type::STR, "network", "Network (" + NetworkNamesText(true) + ")"},
        {Type::NUM, "mapped_as", true,
         "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
         "diversifying\n"
         "peer selection (only displayed if the -asmap config option is set)"},
        {Type::STR_HEX, "services", "The services offered"},
        {Type::ARR,
         "servicesnames",
         "the services offered, in human-readable form",
         {{Type::STR, "SERVICE_NAME", "the service name if it is recognised"}}},
        {Type::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
        {Type::NUM, "last_inv_sequence", "Mempool sequence number of this peer's last INV"},
        {Type::NUM, "inv_to_send", "How many txs we have queued to announce to this peer"},
        {Type::NUM_TIMESTAMP, "lastsend", "The " + EPOCH_TIME_TEXT + " of the last send"},
        {Type::NUM_TIMESTAMP, "lastrecv", "The " + EPOCH_TIME_TEXT + " of the last receive"},
        {Type::NUM_TIMESTAMP, "last_transaction",
         "The " + EPOCH_TIME_TEXT + " of the last valid transaction received from this peer"},
        {Type::NUM_TIMESTAMP, "last_block",
         "The " + EPOCH_TIME_TEXT + " of the last block received from this peer"},
        {Type::NUM, "bytessent", "The total bytes sent"},
        {Type::NUM, "bytesrecv", "The total bytes received"},
        {Type::NUM_TIMESTAMP, "conntime", "The " + EPOCH_TIME_TEXT + " of the connection"},
        {Type::NUM, "timeoffset", "The time offset in seconds"},
        {Type::NUM, "pingtime", true, "The last ping time in seconds, if any"},
        {Type::NUM, "minping", true, "The minimum observed ping time in seconds, if any"},
        {Type::NUM, "pingwait", true, "The duration in seconds of an outstanding ping (if non-zero)"},
        {Type::NUM, "version", "The peer version, such as 70001"},
        {Type::STR, "subver", "The string version"},
        {Type::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
        {Type::BOOL, "vip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
        {Type::BOOL, "vip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
        {Type::NUM, "presynced_headers",
         "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in "
         "progress"},
        {Type::NUM, "synced_headers", "The last header we have in common with this peer"},
        {Type::NUM, "synced_blocks", "The last block we have in common with this peer"},
        {Type::ARR,
         "inflight",
         "",
         {{Type::NUM, "n", "The heights of blocks we're currently asking from this peer"}}},
        {Type::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
        {Type::NUM, "addr_processed",
         "The total number of addresses processed, excluding those dropped due to rate limiting"},
        {Type::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
        {Type::ARR,
         "permissions",
         "Any special permissions that have been granted to this peer",
         {{Type::STR, "permission_type", permission_doc}}},
        {Type::AMOUNT, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
        {Type::OBJ_DYNAMIC,
         "bytessent_per_msg",
         "",
         {{Type::NUM, "msg",
           "The total bytes sent aggregated by message type\nWhen a message type is not listed in this json "
           "object, the bytes sent are 0.\nOnly known message types can appear as keys in the object."}}},
        {Type::OBJ_DYNAMIC,
         "bytesrecv_per_msg",
         "",
         {{Type::NUM, "msg",
           "The total bytes received aggregated by message type\nWhen a message type is not listed in this "
           "json "
           "object, the bytes received are 0.\nOnly known message types can appear as keys in the object and "
           "all bytes received\nof unknown message types are listed under '" +
               NET_MESSAGE_TYPE_OTHER + "'."}}},
        {Type::STR, "connection_type",
         "Type of connection: \n" + Join(ConnectionTypeHelpLines(), ",\n") +
             ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate "
             "to\nbest "
             "capture connection behaviors."},
        {Type::STR, "transport_protocol_type",
         "Type of transport protocol: \n" + Join(TransportTypeHelpLines(), ",\n") + ".\n"},
        {Type::STR, "session_id",
         "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol only).\n"},
    };
}

// Types with a count of 0 are left out, as the help of both byte maps promises: counts of 64 for
// "ping" and 0 for "tx" give an object with "ping" alone. The room reserved is therefore an upper
// bound. The keys come from a std::map, so they are unique and come out in sorted order.
UniValue ByteMapToJSON(const std::map<std::string, uint64_t>& counts)
{
    UniValue obj{UniValue::JOBJ};
    obj.reserve_values(counts.size());
    for (const auto& [type, bytes] : counts) {
        if (bytes > 0) obj.append_pair(type, bytes);
    }
    return obj;
}

// Merges two records of one peer: stats, copied from the connection manager, and state, asked of
// the peer manager afterwards. They were taken at slightly different moments, so for instance a
// byte total and a block height need not belong together. Nothing is looked up here, so no lock is
// needed.
UniValue PeerToJSON(const PeerStats& stats, const PeerProcessingStats& state)
{
    UniValue obj{UniValue::JOBJ};
    // Room for every member at once (they number 41 at most).
    obj.reserve_values(41);
    // From here on the order of the calls is the order of the members in the reply. 35 of them are
    // written for any peer; the six under a condition bring the number up to the 41 reserved
    // above.
    obj.append_pair("id", int64_t{stats.id});
    // The name takes precedence over the numeric address and is shown as it stands; only a peer
    // with an empty name is listed by its address and port. For a peer reached by host name this
    // member may thus hold no IP address at all.
    obj.append_pair("addr", stats.peer_name.empty() ? stats.address.FormatAddressPort() : stats.peer_name);
    // An invalid bind address and an empty local address mean that the value is not known. The
    // member is then absent, so a client has to test for the key and cannot expect an empty text.
    if (stats.bind_address.IsValid()) obj.append_pair("addrbind", stats.bind_address.FormatAddressPort());
    if (!stats.local_address.empty()) obj.append_pair("addrlocal", stats.local_address);
    obj.append_pair("network", NetworkNameText(stats.network));
    // 0 stands for "no AS number". It is left out so that a client does not take it for the number
    // of a real system; AddressEntryToJSON treats its two AS numbers the same way.
    if (stats.mapped_as != 0) obj.append_pair("mapped_as", uint64_t{stats.mapped_as});
    // Read once, so that the hex text and the list of names below describe the same set of flags.
    const uint64_t services{state.their_services};
    obj.append_pair("services", FormatServices(services));
    obj.append_pair("servicesnames", ServiceNamesArray(services));
    obj.append_pair("relaytxes", state.relay_txs);
    obj.append_pair("last_inv_sequence", state.last_inv_sequence);
    obj.append_pair("inv_to_send", int64_t{state.inv_to_send});
    obj.append_pair("lastsend", WholeSeconds(stats.last_send));
    obj.append_pair("lastrecv", WholeSeconds(stats.last_recv));
    obj.append_pair("last_transaction", stats.last_tx_time);
    obj.append_pair("last_block", stats.last_block_time);
    obj.append_pair("bytessent", stats.bytes_sent);
    obj.append_pair("bytesrecv", stats.bytes_received);
    obj.append_pair("conntime", WholeSeconds(stats.connect_time));
    obj.append_pair("timeoffset", int64_t{state.time_offset.count()});
    // The figure is kept in nanoseconds and shown in seconds: 25,000,000 becomes 0.025. A value of
    // 0 means that no ping was measured, and the member is then left out.
    if (stats.last_ping > 0) obj.append_pair("pingtime", static_cast<double>(stats.last_ping) / 1e9);
    // The largest 64-bit value is the mark for "no ping seen yet", a start value that any real
    // measurement undercuts. Without this test such a peer would be listed with a minimum ping of
    // about 9,223,372,037 seconds.
    if (stats.min_ping != std::numeric_limits<int64_t>::max()) {
        obj.append_pair("minping", static_cast<double>(stats.min_ping) / 1e9);
    }
    // The wait is a chrono duration, brought to nanoseconds first so that the division by 1e9 is
    // the same as for the two values above. Zero means that no ping is outstanding.
    const int64_t ping_wait_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(state.ping_wait).count()};
    if (ping_wait_ns > 0) obj.append_pair("pingwait", static_cast<double>(ping_wait_ns) / 1e9);
    obj.append_pair("version", int64_t{stats.protocol_version});
    obj.append_pair("subver", stats.user_agent);
    obj.append_pair("inbound", stats.is_inbound);
    obj.append_pair("vip152_hb_to", stats.hb_compact_to);
    obj.append_pair("vip152_hb_from", stats.hb_compact_from);
    obj.append_pair("presynced_headers", state.presync_height);
    obj.append_pair("synced_headers", int64_t{state.sync_height});
    obj.append_pair("synced_blocks", int64_t{state.common_height});
    // A peer with no block under way gets an empty array, not a missing member. The heights keep
    // the order in which the peer manager lists them; they are not sorted here.
    UniValue heights{UniValue::JARR};
    heights.reserve_values(state.heights_in_flight.size());
    for (const int height : state.heights_in_flight)
        heights.append(int64_t{height});
    obj.append_pair("inflight", std::move(heights));
    obj.append_pair("addr_relay_enabled", state.addr_relay_enabled);
    obj.append_pair("addr_processed", state.addr_processed);
    obj.append_pair("addr_rate_limited", state.addr_rate_limited);
    // The permission bits are turned into names first, so the array can be given its exact size. A
    // peer without special permissions still has the member.
    const std::vector<std::string> permission_names{PermissionFlagNames(stats.permissions)};
    UniValue permissions{UniValue::JARR};
    permissions.reserve_values(permission_names.size());
    for (const std::string& name : permission_names)
        permissions.append(name);
    obj.append_pair("permissions", std::move(permissions));
    obj.append_pair("minfeefilter", AmountToUniValue(state.fee_filter_received));
    obj.append_pair("bytessent_per_msg", ByteMapToJSON(stats.sent_per_type));
    obj.append_pair("bytesrecv_per_msg", ByteMapToJSON(stats.received_per_type));
    obj.append_pair("connection_type", ConnectionTypeToText(stats.connection_type));
    obj.append_pair("transport_protocol_type", TransportProtocolTypeToText(stats.transport_type));
    obj.append_pair("session_id", stats.session_id);
    return obj;
}

RPCMethod getpeerinfo()
{
    return RPCMethod{"getpeerinfo",
                     "Returns data about each connected network peer as a json array of objects.",
                     {},
                     RPCResult{Type::ARR, "", "", {{Type::OBJ, "", "", PeerInfoMembers()}}},
                     RPCExamples{Examples("getpeerinfo")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         node::NodeContext& node{EnsureAnyNodeContext(request.context)};
                         const CConnman& connman{EnsureConnman(node)};
                         const PeerManager& peerman{EnsurePeerman(node)};
                         // The node-list lock is held for the copy only; formatting runs
                         // after it was released.
                         std::vector<PeerStats> records;
                         // Fills the local vector, so the loop below works on copies. A peer may
                         // disconnect while the list is being formatted without making an element
                         // invalid; the check in the loop deals with peers that are gone by then.
                         connman.CollectNodeStats(records);
                         UniValue result{UniValue::JARR};
                         // An upper bound, as the loop may skip peers. The reply can therefore be
                         // shorter than the number getconnectioncount gives at about the same
                         // time.
                         result.reserve_values(records.size());
                         for (const PeerStats& stats : records) {
                             // Made anew for each peer, so that nothing of the previous peer's
                             // state can remain in a field that a call leaves untouched.
                             PeerProcessingStats state;
                             // A peer gone since the copy has no state any more: skipped.
                             if (!peerman.GetPeerStats(stats.id, state)) continue;
                             result.append(PeerToJSON(stats, state));
                         }
                         return result;
                     }};
}

// ---- added nodes ----

RPCMethod addnode()
{
    return RPCMethod{
        "addnode",
        "Attempts to add or remove a node from the addnode list.\nOr try a connection to a node once.\nNodes "
        "added "
        "using addnode (or -connect) are protected from DoS disconnection and are not required to be\nfull "
        "nodes/support SegWit as other outbound peers are (though such peers will not be synced from).\n" +
            tinyformat::FormatToString("Addnode connections are limited to %u at a time",
                                       MANUAL_CONNECTION_LIMIT) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The IP address/hostname optionally followed by :port of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a "
             "connection to the node once"},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::DefaultText{"set by -v2transport"},
             "Attempt to connect using VIP324 v2 transport protocol (ignored for 'remove' command)"},
        },
        RPCResult{Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCommandLine("addnode", "\"192.168.0.6:8333\" \"onetry\" true") +
                    HelpExampleJsonRpc("addnode", "\"192.168.0.6:8333\", \"onetry\", true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{self.ArgValue<std::string_view>(1)};
            // The word is checked before the node is looked up or anything is changed. A wrong
            // word is answered with the whole help text as a plain runtime_error, not with one of
            // the coded errors used further down; setban does the same. The comparison is exact,
            // so "Add" and " add" are both refused.
            if (command != "add" && command != "remove" && command != "onetry") {
                throw std::runtime_error{self.ToString()};
            }
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            const std::string node_text{self.ArgValue<std::string_view>(0)};
            // Trimming serves this test alone, which refuses a text of blanks as well as an empty
            // one. What is passed on below is node_text as it was given, including any blanks
            // around it.
            if (TrimView(node_text).empty()) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Error: Node address cannot be empty");
            }
            // Applies to all three commands and counts bytes: 512 pass, 513 do not. It stands
            // before any use of the text because an added entry stays in memory for as long as it
            // is listed.
            if (node_text.size() > MAX_ADDNODE_TEXT) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Error: Node address too long");
            }
            const bool v2_default{AdvertisesV2(connman)};
            // Three states matter here: true, false and not given. With v2 on, leaving the
            // argument out gives v2 and false gives v1; with v2 off, leaving it out or giving
            // false gives v1 and true is an error. Reading it as a plain bool would make "not
            // given" the same as false.
            const std::optional<bool> v2_arg{self.OptionalArg<bool>(2)};
            if (v2_arg.value_or(false) && !v2_default) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Error: v2transport requested but not enabled (see -v2transport)");
            }
            const bool use_v2{v2_arg.value_or(v2_default)};
            if (command == "onetry") {
                // An attempt can take minutes (a proxy, I2P); one that would
                // take the last free worker goes to the connection threads, so
                // that "stop" always finds a worker. The reply is the same.
                const BlockingWaitSlot slot;
                // The slot lives until the end of this branch, so it stays taken for as long as
                // the attempt blocks and is given back on a throw too. Moving its declaration into
                // a smaller scope would let more attempts block at once than the slots are meant
                // to allow.
                if (slot.Granted()) {
                    // The address is left empty because the target is carried by the text, which
                    // may be a host name still to be resolved. The call gets a pointer into the
                    // local string, which is valid while the handler waits here; the queued
                    // variant below is handed the string itself, as the handler returns before
                    // that attempt runs.
                    connman.OpenOutboundConnection(CAddress{}, false, SlotGrant{}, node_text.c_str(),
                                                   ConnectionType::MANUAL, use_v2, std::nullopt);
                } else {
                    connman.QueueOutboundAttempt(node_text, ConnectionType::MANUAL, use_v2, SlotGrant{});
                }
            } else if (command == "remove") {
                // Adding and removing both report through their return value, and each refusal has
                // its own error code. A script can thus tell "was not on the list" from "is
                // already on it" without reading the message.
                if (!connman.RemoveManualNode(node_text)) {
                    throw BuildRPCErrorObject(
                        RPC_CLIENT_NODE_NOT_ADDED,
                        "Error: Node could not be removed. It has not been added previously.");
                }
            } else if (!connman.AddManualNode(AddedNodeEntry{node_text, use_v2})) {
                // Only "add" can get here, as the words were checked at the top. The transport is
                // settled now and stored with the text, so later attempts for this entry use the
                // choice made at this moment and not a default worked out again.
                throw BuildRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
            }
            return UniValue{};
        }};
}

RPCMethod getaddednodeinfo()
{
    return RPCMethod{
        "getaddednodeinfo",
        "Returns information about the given added node, or all added nodes\n(note that onetry addnodes are "
        "not "
        "listed here)\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::DefaultText{"all nodes"},
             "If provided, return information about this specific node, otherwise all nodes are returned."},
        },
        RPCResult{Type::ARR,
                  "",
                  "",
                  {{Type::OBJ,
                    "",
                    "",
                    {
                        {Type::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                        {Type::BOOL, "connected", "If connected"},
                        {Type::ARR,
                         "addresses",
                         "Only when connected = true",
                         {{Type::OBJ,
                           "",
                           "",
                           {
                               {Type::STR, "address", "The zarnock server IP and port we're connected to"},
                               {Type::STR, "connected", "connection, inbound or outbound"},
                           }}}},
                    }}}},
        RPCExamples{Examples("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            std::vector<AddedNodeStatus> list{connman.AddedNodeStatuses(true)};
            // The match is on the exact text that was given to addnode. A node added by host name
            // is not found by its IP address, nor one added with a port by the address without it.
            if (const std::optional<std::string_view> wanted{self.OptionalArg<std::string_view>(0)}) {
                const auto it{std::ranges::find_if(
                    list, [&](const AddedNodeStatus& s) { return s.entry.m_added_node == *wanted; })};
                // A node asked for by name and not found is an error, whereas a call without an
                // argument on an empty list returns an empty array. Clients can rely on one
                // element whenever they name a node.
                if (it == list.end()) {
                    throw BuildRPCErrorObject(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
                }
                // Assigning a vector from one of its own elements works here because the braces
                // make a copy of the element before the old contents are dropped. After this the
                // loop below serves both cases, one node or all.
                list = {*it};
            }
            UniValue result{UniValue::JARR};
            for (const AddedNodeStatus& status : list) {
                UniValue obj{UniValue::JOBJ};
                obj.append_pair("addednode", status.entry.m_added_node);
                obj.append_pair("connected", status.connected);
                UniValue addresses{UniValue::JARR};
                // resolved and inbound are read for a connected node only. Otherwise "addresses"
                // is written as an empty array, so the member is present in both cases and holds
                // at most one object.
                if (status.connected) {
                    UniValue address{UniValue::JOBJ};
                    address.append_pair("address", status.resolved.FormatAddressPort());
                    address.append_pair("connected", status.inbound ? "inbound" : "outbound");
                    addresses.append(std::move(address));
                }
                obj.append_pair("addresses", std::move(addresses));
                result.append(std::move(obj));
            }
            return result;
        }};
}

// ---- disconnection and test connections ----

RPCMethod disconnectnode()
{
    return RPCMethod{"disconnectnode",
                     "Immediately disconnects from the specified peer node.\n\nStrictly one out of 'address' "
                     "and 'nodeid' can "
                     "be provided to identify the node.\n\nTo disconnect by nodeid, either set 'address' to "
                     "the empty string, "
                     "or call using the named 'nodeid' argument only.\n",
                     {
                         {"address", RPCArg::Type::STR, RPCArg::DefaultText{"fallback to nodeid"},
                          "The IP address/port of the node"},
                         {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultText{"fallback to address"},
                          "The node ID (see getpeerinfo for node IDs)"},
                     },
                     RPCResult{Type::JSON_NULL, "", ""},
                     RPCExamples{HelpExampleCommandLine("disconnectnode", "\"192.168.0.6:8333\"") +
                                 HelpExampleCommandLine("disconnectnode", "\"\" 1") +
                                 HelpExampleJsonRpc("disconnectnode", "\"192.168.0.6:8333\"") +
                                 HelpExampleJsonRpc("disconnectnode", "\"\", 1")},
                     [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
                         CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
                         const std::optional<std::string_view> address{self.OptionalArg<std::string_view>(0)};
                         const std::optional<int64_t> id{self.OptionalArg<int64_t>(1)};
                         bool found;
                         // An empty address counts as not given when there is an id, because a
                         // positional call has to put something before nodeid. So "" with 1 and
                         // nodeid=1 alone both go by id, and an address alone goes by address. A
                         // non-empty address together with an id, or neither of them, ends in the
                         // error below.
                         if (id && (!address || address->empty())) {
                             // Naming the type NodeId picks the overload that goes by id; the
                             // branch below picks the one that goes by text. setban uses further
                             // overloads for subnets.
                             found = connman.DisconnectNode(NodeId{*id});
                         } else if (address && !id) {
                             found = connman.DisconnectNode(*address);
                         } else {
                             throw BuildRPCErrorObject(RPC_INVALID_PARAMS,
                                                       "Only one of address and nodeid should be provided.");
                         }
                         // Shared by both ways of naming the peer, so an unknown id and an unknown
                         // address give the same error. Of the two lookups exactly one has run by
                         // now, as the remaining branch throws.
                         if (!found) {
                             throw BuildRPCErrorObject(RPC_CLIENT_NODE_NOT_CONNECTED,
                                                       "Node not found in connected nodes");
                         }
                         return UniValue{};
                     }};
}

RPCMethod addconnection()
{
    return RPCMethod{
        "addconnection",
        "Open an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or "
             "\"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED,
             "Attempt to connect using VIP324 v2 transport protocol"},
        },
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR, "address", "Address of newly added connection."},
                      {Type::STR, "connection_type", "Type of connection opened."},
                  }},
        RPCExamples{
            HelpExampleCommandLine("addconnection", "\"192.168.0.6:8333\" \"outbound-full-relay\" true") +
            HelpExampleJsonRpc("addconnection", "\"192.168.0.6:8333\", \"outbound-full-relay\", true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Stands before the arguments are read, so on any other chain the reply is this
            // refusal even when the arguments are wrong as well. Nothing has been touched at that
            // point.
            if (GetChainParams().GetChainType() != ChainType::Regtest) {
                throw std::runtime_error{"addconnection is for regression testing (-regtest mode) only."};
            }
            const std::string address{request.params[0].get_str()};
            // Blanks around the type are dropped before the comparison, and the trimmed text is
            // what the reply shows. The address is different: it is used and returned just as it
            // was given.
            const std::string type_text{TrimView(self.ArgValue<std::string_view>(1))};
            // Left without a value on purpose of the chain below: each branch either sets it or
            // throws, so it is set wherever it is read. A new branch has to keep to that.
            ConnectionType type;
            if (type_text == "outbound-full-relay") {
                type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                type = ConnectionType::BLOCK_RELAY_ONLY;
            } else if (type_text == "addr-fetch") {
                type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                type = ConnectionType::FEELER;
            } else {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, self.ToString());
            }
            const bool use_v2{self.ArgValue<bool>(2)};
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            // v2transport is a required argument here, so there is no default to fall back on as
            // in addnode. Asking for v1 is accepted whether or not v2 is on; only a request for v2
            // depends on it.
            if (use_v2 && !AdvertisesV2(connman)) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            // As with "addnode onetry": the attempt goes to the connection
            // threads when waiting for it would take the last free worker.
            const BlockingWaitSlot slot;
            // defer is the opposite of the grant: with a slot the handler waits for the attempt,
            // without one the attempt is handed over and the handler goes on. A false result is
            // reported as missing capacity for the type. The slot is held until the handler
            // returns.
            if (!connman.OpenConnectionOfType(address, type, use_v2, /*defer=*/!slot.Granted())) {
                throw BuildRPCErrorObject(RPC_CLIENT_NODE_CAPACITY_REACHED,
                                          "Error: Already at capacity for specified connection type.");
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("address", address);
            result.append_pair("connection_type", type_text);
            return result;
        }};
}

// ---- network status ----

UniValue InvBucketStatsToJSON(const PeerManagerStatus::Backlog& backlog)
{
    // Called once for each direction, so "inbound" and "outbound" have the same members. The keys
    // are repeated in the inv_buckets part of getnetworkinfo's result description and have to be
    // changed there too.
    UniValue obj{UniValue::JOBJ};
    obj.append_pair("backlog", backlog.queue_length);
    obj.append_pair("count_tok", backlog.count_tokens);
    obj.append_pair("size_tok", backlog.size_tokens);
    return obj;
}

// The order here is the order of the output in getnetworkinfo and getaddrmaninfo. A network not in
// this array appears in neither list by name, though getaddrmaninfo's "all_networks" entry asks
// without a network filter and does not depend on the array.
constexpr Network ListedNetworks[]{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};

UniValue NetworksToJSON()
{
    UniValue networks{UniValue::JARR};
    for (const Network net : ListedNetworks) {
        UniValue obj{UniValue::JOBJ};
        obj.append_pair("name", NetworkNameText(net));
        // Both members come from the same set and are opposites: a network is "limited" when the
        // set does not contain it. They are kept as two members for clients that read one or the
        // other.
        obj.append_pair("limited", !g_reachable_networks.Contains(net));
        obj.append_pair("reachable", g_reachable_networks.Contains(net));
        const std::optional<Proxy> proxy{ProxyForNetwork(net)};
        // Stays empty when the network has no proxy, which is how the help describes that case.
        // Otherwise it becomes the path of a local socket or the address with its port, depending
        // on the kind of proxy; the key itself is written in all three cases.
        std::string proxy_text;
        if (proxy)
            proxy_text =
                proxy->is_local_socket ? proxy->local_socket_path : proxy->address.FormatAddressPort();
        obj.append_pair("proxy", proxy_text);
        // Tests the optional before reading through it, so a network without a proxy shows false.
        // The member is present for each network listed.
        obj.append_pair("proxy_randomize_credentials", proxy ? proxy->randomize_credentials : false);
        networks.append(std::move(obj));
    }
    return networks;
}

RPCMethod getnetworkinfo()
{
    // Read while the description is built, to document "warnings" as one string or as an array.
    // The handler reads the same setting again, since it captures nothing; the two readings have
    // to ask for the same feature name, or the reply would not have the documented type.
    const bool deprecated_warnings{IsDeprecatedRPCFeatureEnabled("warnings")};
    const std::string fee_unit{CURRENCY_UNIT + "/kvB"};
    return RPCMethod{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::NUM, "version", "the server version"},
                {Type::STR, "subversion", "the server subversion string"},
                {Type::NUM, "protocolversion", "the protocol version"},
                {Type::STR_HEX, "localservices", "the services we offer to the network"},
                {Type::ARR,
                 "localservicesnames",
                 "the services we offer to the network, in human-readable form",
                 {{Type::STR, "SERVICE_NAME", "the service name"}}},
                {Type::BOOL, "localrelay", "true if transaction relay is requested from peers"},
                {Type::NUM, "timeoffset", "the time offset"},
                {Type::NUM, "tx_send_rate",
                 "configured target for maximum number of transactions per second to send to inbound peers"},
                {Type::OBJ_DYNAMIC,
                 "inv_buckets",
                 "",
                 {{Type::OBJ,
                   "inbound/outbound",
                   "connection direction",
                   {
                       {Type::NUM, "backlog", "number of queued txs to announce"},
                       {Type::NUM, "count_tok", "tokens available to be consumed per-transaction"},
                       {Type::NUM, "size_tok", "tokens available to be consumed per-byte"},
                   }}}},
                {Type::NUM, "connections", "the total number of connections"},
                {Type::NUM, "connections_in", "the number of inbound connections"},
                {Type::NUM, "connections_out", "the number of outbound connections"},
                {Type::BOOL, "networkactive", "whether p2p networking is enabled"},
                {Type::ARR,
                 "networks",
                 "information per network",
                 {{Type::OBJ,
                   "",
                   "",
                   {
                       {Type::STR, "name", "network (" + NetworkNamesText(false) + ")"},
                       {Type::BOOL, "limited", "is the network limited using -onlynet?"},
                       {Type::BOOL, "reachable", "is the network reachable?"},
                       {Type::STR, "proxy",
                        "(\"host:port\") the proxy that is used for this network, or empty if none"},
                       {Type::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                   }}}},
                {Type::STR_HEX, "asmap_version", true,
                 "the SHA256 hash of the asmap data used for IP bucketing (only displayed if the -asmap "
                 "config "
                 "option is set)"},
                {Type::AMOUNT, "relayfee", "minimum relay fee rate for transactions in " + fee_unit},
                {Type::AMOUNT, "incrementalfee",
                 "minimum fee rate increment for mempool limiting or replacement in " + fee_unit},
                {Type::ARR,
                 "localaddresses",
                 "list of local addresses",
                 {{Type::OBJ,
                   "",
                   "",
                   {
                       {Type::STR, "address", "network address"},
                       {Type::NUM, "port", "network port"},
                       {Type::NUM, "score", "relative score"},
                   }}}},
                deprecated_warnings
                    ? RPCResult{Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
                    : RPCResult{Type::ARR,
                                "warnings",
                                "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to "
                                "return "
                                "the latest warning as a single string)",
                                {{Type::STR, "", "warning"}}},
            }},
        RPCExamples{Examples("getnetworkinfo")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Taken before the calls below, which take their own locks inside, and held until the
            // reply is complete. That makes the order cs_main first and component locks second; a
            // component that asked for cs_main while holding its own lock could deadlock with this
            // handler.
            MainLock main_lock{cs_main};
            UniValue obj{UniValue::JOBJ};
            obj.append_pair("version", int64_t{CLIENT_VERSION});
            obj.append_pair("subversion", UserAgentText());
            obj.append_pair("protocolversion", int64_t{PROTOCOL_VERSION});
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            // One reading serves the hex text and the names, as for a peer in getpeerinfo, so the
            // two members cannot contradict each other.
            const uint64_t services{connman.LocalServiceFlags()};
            obj.append_pair("localservices", FormatServices(services));
            obj.append_pair("localservicesnames", ServiceNamesArray(services));
            // One status record feeds localrelay, timeoffset, tx_send_rate and both buckets.
            // Asking once keeps these members from the same moment; separate calls could mix two
            // states.
            const PeerManagerStatus status{EnsurePeerman(node).GetStatus()};
            // The peer manager keeps the flag the other way round, as "ignores incoming
            // transactions", so it is negated for a member that says whether relay is wanted.
            obj.append_pair("localrelay", !status.ignores_incoming_txs);
            obj.append_pair("timeoffset", int64_t{status.median_outbound_time_offset.count()});
            obj.append_pair("tx_send_rate", int64_t{status.tx_send_rate});
            UniValue buckets{UniValue::JOBJ};
            buckets.append_pair("inbound", InvBucketStatsToJSON(status.inbound));
            buckets.append_pair("outbound", InvBucketStatsToJSON(status.outbound));
            obj.append_pair("inv_buckets", std::move(buckets));
            obj.append_pair("networkactive", connman.GetNetworkActive());
            // Three separate counts, with nothing held between them. A peer that comes or goes in
            // the meantime can make the total differ from the sum, for example 10 in all with 7
            // inbound and 4 outbound, so no caller should depend on the sum.
            obj.append_pair("connections", uint64_t{connman.CountNodesByDirection(CONNECTIONS_ALL)});
            obj.append_pair("connections_in", uint64_t{connman.CountNodesByDirection(CONNECTIONS_IN)});
            obj.append_pair("connections_out", uint64_t{connman.CountNodesByDirection(CONNECTIONS_OUT)});
            obj.append_pair("networks", NetworksToJSON());
            const NetGroupManager& netgroup{*CHECK_NONFATAL(node.netgroupman)};
            // Without a map the member is absent, not empty or zero. A client can thus use the
            // mere presence of the key to tell whether a map is in use.
            if (netgroup.HasAsmap()) {
                // The bytes are written in the order they have in memory, as a SHA256 hash is
                // usually shown. The usual text form of a uint256 runs backwards, as for block
                // hashes, and would not match what a common hashing tool prints. exportasmap does
                // the same with file_hash.
                const uint256& hash{netgroup.AsmapVersionHash()};
                obj.append_pair("asmap_version", BytesToHex(std::span{hash.data(), hash.size()}));
            }
            const CTxMemPool& mempool{EnsureAnyMempool(request.context)};
            // FeePerKvb gives the amount for 1000 virtual bytes, which fits the unit in the help.
            // The rate object itself has to be converted like this before it can be shown as an
            // amount.
            obj.append_pair("relayfee", AmountToUniValue(mempool.Options().min_relay_fee_rate.FeePerKvb()));
            obj.append_pair("incrementalfee",
                            AmountToUniValue(mempool.Options().incremental_relay_fee_rate.FeePerKvb()));
            UniValue local{UniValue::JARR};
            // The loop runs over a copy, which lives until the loop ends. Changes to the list of
            // local addresses during the formatting do not reach it.
            for (const auto& [address, info] : CopyLocalAddresses()) {
                UniValue entry{UniValue::JOBJ};
                entry.append_pair("address", address.FormatAddress());
                entry.append_pair("port", uint64_t{info.port});
                entry.append_pair("score", int64_t{info.score});
                local.append(std::move(entry));
            }
            obj.append_pair("localaddresses", std::move(local));
            // The last argument chooses the form, a single string or an array, and has to agree
            // with the description built at the top of the function.
            obj.append_pair("warnings", node::WarningsToUniValue(*CHECK_NONFATAL(node.warnings),
                                                                 IsDeprecatedRPCFeatureEnabled("warnings")));
            return obj;
        }};
}

// ---- bans ----

RPCMethod setban()
{
    return RPCMethod{
        "setban",
        "Attempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single "
             "IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0},
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty "
             "means "
             "using the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If set, the bantime must be an absolute timestamp expressed in " + EPOCH_TIME_TEXT},
        },
        RPCResult{Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCommandLine("setban", "\"192.168.0.6\" \"add\" 86400") +
                    HelpExampleCommandLine("setban", "\"192.168.0.0/24\" \"add\"") +
                    HelpExampleJsonRpc("setban", "\"192.168.0.6\", \"add\", 86400")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{self.ArgValue<std::string_view>(1)};
            // As in addnode, a wrong word gives the help text before anything else is looked at.
            // Everything after this line can take "not add" to mean "remove".
            if (command != "add" && command != "remove") throw std::runtime_error{self.ToString()};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureBanman(node)};
            const std::string text{self.ArgValue<std::string_view>(0)};
            const bool is_subnet{text.find('/') != std::string::npos};
            // Just one of the two gets a value, the other stays as constructed. Each later step
            // therefore has to choose by is_subnet; reading the wrong one would act on an empty
            // subnet or address instead of failing.
            CSubNet subnet;
            CNetAddr address;
            bool valid;
            if (is_subnet) {
                subnet = ParseSubnet(text);
                valid = subnet.IsValid();
            } else {
                // With lookups off, a host name is refused as invalid instead of being sent to a
                // name server. The call thus does not wait for the network and cannot ban whatever
                // address a name happens to resolve to.
                const std::optional<CNetAddr> resolved{ResolveHostAddress(text, /*allow_lookup=*/false)};
                // The port 0 is a filler: the conversion works on an address with a port, while a
                // ban concerns the address alone. The conversion comes first, so that the checks,
                // the ban and the disconnection below all see the same form of the address.
                if (resolved) address = ReinterpretIPv6AsCJDNS(CService{*resolved, 0});
                // When nothing was resolved, address was not assigned; the left side of the test
                // settles that case. Both ways of reading the text meet in this one flag and share
                // the error below.
                valid = resolved && address.IsValid();
            }
            if (!valid)
                throw BuildRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");

            if (command == "add") {
                // A second "add" is refused and does not prolong or shorten the ban in force. To
                // change its end, the ban has to be removed and added again.
                if (is_subnet ? banman.IsSubnetBanned(subnet) : banman.IsAddressBanned(address)) {
                    throw BuildRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED,
                                              "Error: IP/Subnet already banned");
                }
                const UniValue& time_arg{request.params[2]};
                // An omitted or null bantime becomes 0, the same value a caller can write out, and
                // 0 stands for the default duration. The choice of the actual length is left to
                // the ban manager.
                const int64_t ban_time{time_arg.is_null() ? 0 : time_arg.read_int<int64_t>()};
                // The fourth parameter is looked at only if the call has one and it is not null,
                // so leaving it out, passing null and passing false all mean a relative time.
                const bool absolute{request.params.size() > 3 && !request.params[3].is_null() &&
                                    request.params[3].read_bool()};
                // Only for absolute times, as a relative one has no past. With absolute set, a
                // bantime that is 0 or left out is refused here too, because 0 lies before the
                // current time; the default duration is thus available for relative bans only. A
                // timestamp equal to the current second still passes.
                if (absolute && ban_time < GetTimeSeconds()) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "Error: Absolute timestamp is in the past");
                }
                // The ban manager saturates an end time beyond the 64-bit range.
                std::string save_error;
                // save_error is an output: it stays empty when there is nothing to report. The
                // failure is not acted on at once, since the peers concerned still have to be
                // disconnected below.
                if (is_subnet) {
                    banman.BanSubnet(subnet, ban_time, absolute, &save_error);
                } else {
                    banman.BanAddress(address, ban_time, absolute, &save_error);
                }
                // A node without a connection manager is accepted here: the ban is entered and
                // there is simply nobody to disconnect. The ban comes before the disconnection so
                // that a peer thrown off cannot come straight back in the gap between the two.
                if (node.connman) {
                    if (is_subnet) {
                        node.connman->DisconnectNode(subnet, true);
                    } else {
                        node.connman->DisconnectNodesAtAddress(address);
                    }
                }
                // The ban holds for this run; the caller must hear that it
                // is not kept.
                if (!save_error.empty()) {
                    throw BuildRPCErrorObject(
                        RPC_MISC_ERROR,
                        tinyformat::FormatToString(
                            "The ban of %s is in effect, but %s. It lasts until the node stops.", text,
                            save_error));
                }
                return UniValue{};
            }
            std::string save_error;
            // Two outcomes are told apart: false means there was no such ban to lift, and nothing
            // has changed. True with a text in save_error means that the ban is lifted in memory
            // but the change was not stored, which the next check reports.
            if (!(is_subnet ? banman.LiftBan(subnet, &save_error)
                            : banman.LiftAddressBan(address, &save_error))) {
                throw BuildRPCErrorObject(
                    RPC_CLIENT_INVALID_IP_OR_SUBNET,
                    "Error: Unban failed. Requested address/subnet was not previously manually banned.");
            }
            if (!save_error.empty()) {
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR,
                    tinyformat::FormatToString(
                        "The ban of %s is lifted, but %s. The change lasts until the node stops.", text,
                        save_error));
            }
            return UniValue{};
        }};
}

//! One ban as listbanned shows it. Flattened, so that each member's name
//! is made from its literal in place and each slot is found inline: a ban
//! list has thousands of entries.
[[gnu::flatten]] UniValue BanToJSON(const CSubNet& subnet, const BanEntry& record, int64_t now)
{
    UniValue obj{UniValue::JOBJ};
    // One slot for each of the five members below. With another member the number should grow as
    // well, otherwise the block has to be enlarged for every entry.
    obj.reserve_values(5);
    obj.append_pair("address", subnet.FormatSubnet());
    obj.append_pair("ban_created", record.m_create_time);
    obj.append_pair("banned_until", record.m_ban_until);
    // Worked out from the stored times, not stored itself. A ban made at 1,000 that ends at 87,400
    // lasts 86,400 seconds, and seen at 44,200 it has 43,200 remaining.
    obj.append_pair("ban_duration", record.m_ban_until - record.m_create_time);
    obj.append_pair("time_remaining", record.m_ban_until - now);
    return obj;
}

RPCMethod listbanned()
{
    return RPCMethod{
        "listbanned",
        "List all manually banned IPs/Subnets.\n",
        {},
        RPCResult{
            Type::ARR,
            "",
            "",
            {{Type::OBJ,
              "",
              "",
              {
                  {Type::STR, "address", "The IP/Subnet of the banned node"},
                  {Type::NUM_TIMESTAMP, "ban_created", "The " + EPOCH_TIME_TEXT + " the ban was created"},
                  {Type::NUM_TIMESTAMP, "banned_until", "The " + EPOCH_TIME_TEXT + " the ban expires"},
                  {Type::NUM_TIMESTAMP, "ban_duration", "The ban duration, in seconds"},
                  {Type::NUM_TIMESTAMP, "time_remaining",
                   "The time remaining until the ban expires, in seconds"},
              }}}},
        RPCExamples{Examples("listbanned")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyBanman(request.context)};
            // A flat copy: the list is only walked once, in subnet order.
            std::vector<std::pair<CSubNet, BanEntry>> bans;
            // Fills the local vector, so no lock of the ban manager is needed while the reply is
            // put together. The entries are bound by reference in the loop below and not copied a
            // second time.
            banman.CopyBanList(bans);
            // Read once for the whole list, so that the remaining times of all entries refer to
            // the same moment and can be compared. As it is read after the copy, an entry that
            // ends just in between can show a remaining time of 0 or less.
            const int64_t now{GetTimeSeconds()};
            UniValue result{UniValue::JARR};
            result.reserve_values(bans.size());
            for (const auto& [subnet, record] : bans)
                result.append(BanToJSON(subnet, record, now));
            return result;
        }};
}

RPCMethod clearbanned()
{
    return RPCMethod{
        "clearbanned",
        "Clear all banned IPs.\n",
        {},
        RPCResult{Type::JSON_NULL, "", ""},
        RPCExamples{Examples("clearbanned")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            std::string save_error;
            // The same pattern as in setban: the bans are gone from memory when the call returns,
            // and a text in save_error only says that this was not stored. The error below is thus
            // no sign that the bans are still in force.
            EnsureAnyBanman(request.context).ClearAllBans(&save_error);
            if (!save_error.empty()) {
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR,
                    tinyformat::FormatToString(
                        "The bans are cleared, but %s. The change lasts until the node stops.", save_error));
            }
            return UniValue{};
        }};
}

// ---- network activity ----

RPCMethod setnetworkactive()
{
    return RPCMethod{"setnetworkactive",
                     "Disable/enable all p2p network activity.\n",
                     {
                         {"state", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED,
                          "true to enable networking, false to disable"},
                     },
                     RPCResult{Type::BOOL, "", "The value that was passed in"},
                     RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
                         // The argument is required, so it is read without the null tests that
                         // optional parameters get elsewhere in these handlers.
                         connman.SetNetworkActive(request.params[0].read_bool());
                         // The state is read back instead of returning the argument. If another
                         // call switches it in between, the reply shows the state that holds now
                         // and not the one asked for here.
                         return connman.GetNetworkActive();
                     }};
}

// ---- node addresses ----

RPCMethod getnodeaddresses()
{
    const std::string names{NetworkNamesText(false)};
    return RPCMethod{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\nThese can potentially be used to "
        "find "
        "new peers in the network.\nThe total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1},
             "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultText{"all networks"},
             "Return only addresses of the specified network. Can be one of: " + names + "."},
        },
        RPCResult{
            Type::ARR,
            "",
            "",
            {{Type::OBJ,
              "",
              "",
              {
                  {Type::NUM_TIMESTAMP, "time", "The " + EPOCH_TIME_TEXT + " when the node was last seen"},
                  {Type::NUM, "services", "The services offered by the node"},
                  {Type::STR, "address", "The address of the node"},
                  {Type::NUM, "port", "The port number of the node"},
                  {Type::STR, "network", "The network (" + names + ") the node connected through"},
              }}}},
        RPCExamples{HelpExampleCommandLine("getnodeaddresses", "8") +
                    HelpExampleCommandLine("getnodeaddresses", "4 \"i2p\"") +
                    HelpExampleCommandLine("-named getnodeaddresses", "network=onion count=12") +
                    HelpExampleJsonRpc("getnodeaddresses", "8") +
                    HelpExampleJsonRpc("getnodeaddresses", "4, \"i2p\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            // An omitted count means 1, not all; all has to be asked for with 0. Negative numbers
            // are refused on the next line, so that no call below has to give them a meaning.
            const int count{request.params[0].is_null() ? 1 : request.params[0].read_int<int>()};
            if (count < 0) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Address count out of range");
            // Stays empty when no network is named, which means no filter. That is different from
            // any value of the enum, so a caller can never ask for "all" by a name.
            std::optional<Network> network;
            if (request.params.size() > 1 && !request.params[1].is_null()) {
                const std::string& text{request.params[1].get_str()};
                network = ParseNetworkName(text);
                // The parser answers NET_UNROUTABLE for a text it does not know, so this one test
                // catches misspelt names. It also refuses the unroutable class itself, which is
                // not among the names the help offers.
                if (*network == NET_UNROUTABLE) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Network not recognized: " +
                                                                         QuoteWord(text, InputQuotes::Bare));
                }
            }
            UniValue result{UniValue::JARR};
            for (const CAddress& addr : connman.CollectKnownAddresses(count, 0, network, true)) {
                UniValue obj{UniValue::JOBJ};
                // No cast to seconds is made here, unlike in WholeSeconds, so the figure is in
                // seconds only as long as m_time counts in that unit. AddressEntryToJSON relies on
                // the same.
                obj.append_pair("time", int64_t{addr.m_time.time_since_epoch().count()});
                obj.append_pair("services", uint64_t{addr.m_services});
                obj.append_pair("address", addr.FormatAddress());
                obj.append_pair("port", uint64_t{addr.PortNumber()});
                obj.append_pair("network", NetworkNameText(addr.NetClassForGrouping()));
                result.append(std::move(obj));
            }
            return result;
        }};
}

RPCMethod addpeeraddress()
{
    return RPCMethod{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, attempt to add the peer to the tried addresses table"},
        },
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::BOOL, "success",
                       "whether the peer address was successfully added to the address manager table"},
                      {Type::STR, "error", true, "error description, if the address could not be added"},
                  }},
        RPCExamples{HelpExampleCommandLine("addpeeraddress", "\"1.2.3.4\" 8333 true") +
                    HelpExampleJsonRpc("addpeeraddress", "\"1.2.3.4\", 8333, true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const std::string& text{request.params[0].get_str()};
            const uint16_t port{request.params[1].read_int<uint16_t>()};
            // The same three-step reading as for setban's "absolute": missing, null and false all
            // mean that the address goes no further than the new table.
            const bool tried{request.params.size() > 2 && !request.params[2].is_null() &&
                             request.params[2].read_bool()};
            UniValue obj{UniValue::JOBJ};
            // Lookups are off, so only a literal address is accepted. A text that is none ends in
            // an error, whereas a refusal by the address manager further down is returned as a
            // normal reply with success set to false.
            const std::optional<CNetAddr> resolved{ResolveHostAddress(text, /*allow_lookup=*/false)};
            if (!resolved) throw BuildRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Invalid IP address");
            // The conversion is made before the address is entered, so the entry is filed under
            // the network it ends up with, and that same form is used for the second step below.
            const CService service{ReinterpretIPv6AsCJDNS(CService{*resolved, port})};
            const CAddress address{service, NodeServices(NODE_NETWORK | NODE_WITNESS), AddrManNow()};
            // The address is passed a second time as its own source, since no peer reported it.
            // Adding comes first in both cases: an address has to be known to the manager before
            // Good can move it to the tried table.
            bool success{addrman.Add({address}, address)};
            // Three ends: not added, added but not moved to the tried table, and done. In the
            // middle case success is reset to false although the address now stands in the new
            // table, so a false result does not mean that nothing has changed. Good is not called
            // when Add has refused.
            if (!success) {
                obj.append_pair("error", "failed-adding-to-new");
            } else if (tried && !addrman.Good(address, AddrManNow())) {
                obj.append_pair("error", "failed-adding-to-tried");
                success = false;
            }
            obj.append_pair("success", success);
            return obj;
        }};
}

// ---- address manager ----

RPCMethod getaddrmaninfo()
{
    const std::string names{NetworkNamesText(false)};
    return RPCMethod{
        "getaddrmaninfo",
        "Provides information about the node's address manager by returning the number of addresses in the "
        "`new` and `tried` tables and their sum for all networks.\n",
        {},
        RPCResult{Type::OBJ_DYNAMIC,
                  "",
                  "json object with network type as keys",
                  {{Type::OBJ,
                    "network",
                    "the network (" + names + ", all_networks)",
                    {
                        {Type::NUM, "new",
                         "number of addresses in the new table, which represent potential peers the node has "
                         "discovered but hasn't yet successfully connected to."},
                        {Type::NUM, "tried",
                         "number of addresses in the tried table, which represent peers the node has "
                         "successfully connected to in the past."},
                        {Type::NUM, "total", "total number of addresses in both new/tried tables"},
                    }}}},
        RPCExamples{Examples("getaddrmaninfo")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            // Used for each network and, with an empty optional, for the sum over all of them. The
            // second argument of Count chooses the new table (true) or the tried one (false);
            // without it both are counted.
            const auto counts{[&](std::optional<Network> net) {
                UniValue obj{UniValue::JOBJ};
                obj.append_pair("new", uint64_t{addrman.Count(net, true)});
                obj.append_pair("tried", uint64_t{addrman.Count(net, false)});
                // Asked for separately and not added up from the two figures above. If the tables
                // change between the calls, total can differ from new plus tried.
                obj.append_pair("total", uint64_t{addrman.Count(net)});
                return obj;
            }};
            UniValue result{UniValue::JOBJ};
            for (const Network net : ListedNetworks)
                result.append_pair(NetworkNameText(net), counts(net));
            result.append_pair("all_networks", counts(std::nullopt));
            return result;
        }};
}

//! The network names as strings made once, so an entry copies its two
//! names rather than making each from the name table and moving it in.
const std::string& NetworkNameString(Network net)
{
    // Built by the lambda on the first call; the language makes sure that this happens once even
    // when several threads arrive together. The strings live until the process ends, so the
    // reference returned stays valid.
    static const std::array<std::string, NET_MAX> names{[] {
        std::array<std::string, NET_MAX> texts;
        // The index is the value of the enum, so every value below NET_MAX gets a text, including
        // those not in ListedNetworks. The lookup below depends on this order.
        for (size_t i = 0; i < texts.size(); ++i)
            texts[i] = NetworkNameText(static_cast<Network>(i));
        return texts;
    }()};
    // at() checks the index: a value of NET_MAX or above throws instead of reading past the array.
    return names.at(net);
}

//! Flattened, so that each member's name is made from its literal in place
//! and each slot is found inline: a full table has 65,536 entries.
[[gnu::flatten]] UniValue AddressEntryToJSON(const AddrInfo& info, const CConnman& connman)
{
    // Both numbers are looked up before the object is made, because they decide how many members
    // it will have. 0 means that no number is known for the address.
    const uint32_t as{connman.MappedASNumber(info)};
    const uint32_t source_as{connman.MappedASNumber(info.addrSource)};
    // Seven members are written in any case and the two AS numbers only when they are not 0, so an
    // entry has seven, eight or nine. A member added below has to be added to the sum in
    // reserve_values too.
    UniValue obj{UniValue::JOBJ};
    // Room for exactly the members written: a full table makes 65,536 of
    // these blocks, and unused room only spreads them over more memory.
    obj.reserve_values(7 + (as != 0 ? 1 : 0) + (source_as != 0 ? 1 : 0));
    obj.append_pair("address", info.FormatAddress());
    if (as != 0) obj.append_pair("mapped_as", uint64_t{as});
    obj.append_pair("port", uint64_t{info.PortNumber()});
    obj.append_pair("services", uint64_t{info.m_services});
    obj.append_pair("time", int64_t{info.m_time.time_since_epoch().count()});
    obj.append_pair("network", NetworkNameString(info.NetClassForGrouping()));
    // The source is the address from which this one was learnt, with a network and AS number of
    // its own. An IPv4 address can well have an onion source, so the two networks are shown
    // separately.
    obj.append_pair("source", info.addrSource.FormatAddress());
    obj.append_pair("source_network", NetworkNameString(info.addrSource.NetClassForGrouping()));
    if (source_as != 0) obj.append_pair("source_mapped_as", uint64_t{source_as});
    return obj;
}

//! Room for "<bucket>/<position>" of any two ints, with its terminator.
constexpr size_t INT_TEXT_ROOM{11};
// The longest int, -2147483648, takes 11 characters. Two of them with a slash and a terminator
// make 2 * 11 + 2 = 24, the exact worst case.
constexpr size_t SLOT_NAME_ROOM{2 * INT_TEXT_ROOM + 2};

//! Writes "<bucket>/<position>" and a terminator, without a formatter pass:
//! a full table names 65,536 slots. Each number has a fixed share of the
//! room, so the slash and the terminator always land inside.
const char* WriteSlotName(const AddressSlot& slot, char (&text)[SLOT_NAME_ROOM])
{
    // to_chars writes no terminator and returns the place after the last digit, which is where the
    // slash goes. Bucket 12 and position 5 give "12/5". With 11 places for any int the conversion
    // cannot run out of room, so its error code is not looked at.
    char* const slash{std::to_chars(text, text + INT_TEXT_ROOM, slot.bucket).ptr};
    *slash = '/';
    // Starts right after the slash wherever that fell. In the longest case the slash is at index
    // 11, the second number fills 12 to 22 and the terminator lands on 23, the last index of the
    // buffer.
    char* const end{std::to_chars(slash + 1, slash + 1 + INT_TEXT_ROOM, slot.position).ptr};
    *end = '\0';
    // The pointer returned is the caller's own buffer, handed back so that the call can stand
    // inside an expression. The text is valid until the next call writes to the same buffer.
    return text;
}

//! Flattened like the entries: each slot's name is made in its place in
//! the table and each entry moved in once.
[[gnu::flatten]] UniValue AddressTableToJSON(const std::vector<std::pair<AddrInfo, AddressSlot>>& entries,
                                             const CConnman& connman)
{
    UniValue table{UniValue::JOBJ};
    table.reserve_values(entries.size());
    // One buffer serves the whole loop and is overwritten for each entry, so the table has to hold
    // the name as text of its own. Keeping the pointer would leave every slot with the last name.
    char name[SLOT_NAME_ROOM];
    for (const auto& [info, slot] : entries) {
        // Slots are unique within a table, so no duplicate check is needed.
        table.append_pair(WriteSlotName(slot, name), AddressEntryToJSON(info, connman));
    }
    return table;
}

RPCMethod getrawaddrman()
{
    const std::string names{NetworkNamesText(false)};
    return RPCMethod{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\nReturns information on all "
        "address "
        "manager entries for the new and tried tables.\n",
        {},
        RPCResult{
            Type::OBJ_DYNAMIC,
            "",
            "",
            {{Type::OBJ_DYNAMIC,
              "table",
              "buckets with addresses in the address manager table ( new, tried )",
              {{Type::OBJ,
                "bucket/position",
                "the location in the address manager table (<bucket>/<position>)",
                {
                    {Type::STR, "address", "The address of the node"},
                    {Type::NUM, "mapped_as", true, MappedAsDoc("peer", " ")},
                    {Type::NUM, "port", "The port number of the node"},
                    {Type::STR, "network", "The network (" + names + ") of the address"},
                    {Type::NUM, "services", "The services offered by the node"},
                    {Type::NUM_TIMESTAMP, "time", "The " + EPOCH_TIME_TEXT + " when the node was last seen"},
                    {Type::STR, "source", "The address that relayed the address to us"},
                    {Type::STR, "source_network", "The network (" + names + ") of the source address"},
                    {Type::NUM, "source_mapped_as", true, MappedAsDoc("source", " ")},
                }}}}}},
        RPCExamples{Examples("getrawaddrman")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::JOBJ};
            // The two tables are listed one after the other, not in one step: an address that
            // moves from new to tried in between appears in both. Each list is a temporary that is
            // freed at the end of its statement, so the copies of the two tables are not in memory
            // together.
            result.append_pair("new", AddressTableToJSON(addrman.ListEntries(false), connman));
            result.append_pair("tried", AddressTableToJSON(addrman.ListEntries(true), connman));
            return result;
        }};
}

// ---- raw messages ----

RPCMethod sendmsgtopeer()
{
    return RPCMethod{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\nThe message type and body must be provided, the "
        "message "
        "header will be generated.\nThis RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             tinyformat::FormatToString("The message type (maximum length %i)", MAX_MSG_TYPE_LENGTH)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The serialized message body to send, in hex, without a message header"},
        },
        RPCResult{Type::OBJ, "", "", {}},
        RPCExamples{HelpExampleCommandLine("sendmsgtopeer", "0 \"addr\" \"ffffff\"") +
                    HelpExampleJsonRpc("sendmsgtopeer", "0, \"addr\", \"ffffff\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const NodeId peer_id{request.params[0].read_int<int64_t>()};
            // The position is found by the parameter's name, so the handler keeps working if
            // parameters are added or reordered. The name has to match the description above
            // letter by letter.
            const std::string_view msg_type{self.ArgValue<std::string_view>(self.GetParamIndex("msg_type"))};
            // The header has twelve bytes for the type, so a name of exactly twelve is accepted.
            // Whether the type is a known one is not checked, which lets tests send unknown
            // messages.
            if (msg_type.size() > MAX_MSG_TYPE_LENGTH) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    tinyformat::FormatToString("Error: msg_type too long, max length is %i",
                                               MAX_MSG_TYPE_LENGTH));
            }
            std::optional<std::vector<unsigned char>> body{
                ParseHexOptional(self.ArgValue<std::string_view>(self.GetParamIndex("msg")))};
            // An empty optional means that the text was not hex. This is settled before the
            // connection manager is asked for anything, so a bad body is reported even when the
            // peer does not exist.
            if (!body) throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Error parsing input for msg");
            CConnman& connman{EnsureConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg msg;
            // The body is moved, not copied, as it may be large; body must not be read after this.
            // The type is only a view into the argument, so the message gets a string of its own.
            msg.payload = std::move(*body);
            msg.msg_type = std::string{msg_type};
            // The visitor captures msg by reference and moves it out, so it may run once at most;
            // a second run would send an empty message. That fits a visit by id, which concerns
            // one peer.
            const bool sent{connman.VisitNodeById(peer_id, [&](CNode* peer) {
                connman.PushMessage(peer, std::move(msg));
                return true;
            })};
            // The visitor itself answers true in any case, so false can only come from
            // VisitNodeById, when it did not run the visitor. A true result says that the message
            // was handed over, not that the peer received it.
            if (!sent) throw std::runtime_error{"Error: Could not send message to peer"};
            // An empty object, as the result description says, where other commands without a
            // result return null. Clients may depend on the difference.
            return UniValue{UniValue::JOBJ};
        }};
}

// ---- the embedded ASMap ----

RPCMethod exportasmap()
{
    return RPCMethod{
        "exportasmap",
        "Export the embedded ASMap data to a file. An earlier regular file at the path is replaced;\n"
        "links and other entries that are not regular files, database and wallet files, the node's\n"
        "own files and folders, and other nodes' data folders are refused.\n",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "Path to the output file. If relative, will be prefixed by datadir."},
        },
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR, "path", "the absolute path that the ASMap data was written to"},
                      {Type::NUM, "bytes_written", "the number of bytes written to the file"},
                      {Type::STR_HEX, "file_hash", "the SHA256 hash of the exported ASMap data"},
                  }},
        RPCExamples{Examples("exportasmap", "\"asmap.dat\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::span<const std::byte> data{EmbeddedAsmap()};
            // Stands before the path is even looked at, so data that fails the check cannot
            // replace an earlier good export.
            if (!CheckStandardAsmap(data))
                throw std::runtime_error{"Embedded ASMap data appears to be corrupted"};
            const ArgsManager& args{EnsureAnyArgs(request.context)};
            // The path is completed here once, and the same value is used for writing and for the
            // reply. The caller thus learns where the file really is, also when a relative path
            // was given.
            const fs::path absolute{
                node::ExportPath(args.GetNetworkDataDir(),
                                 self.ArgValue<std::string_view>(self.GetParamIndex("path")), "Export path")};
            // The list of files that must not be replaced is made at the time of the call, from
            // the state of the running node. The reply is put together only after the write has
            // returned, so a throw from it leaves no success message.
            node::WriteAsmapExport(absolute, data,
                                   node::FilesNoExportMayReplace(EnsureAnyNodeContext(request.context)));
            // Size and hash are taken from the data in memory and not read back from the file. A
            // caller can therefore hash the file and compare, to check what has reached the disk.
            const uint256 hash{AsmapDataHash(data)};
            UniValue result{UniValue::JOBJ};
            result.append_pair("path", fs::PathToUtf8(absolute));
            result.append_pair("bytes_written", uint64_t{data.size()});
            result.append_pair("file_hash", BytesToHex(std::span{hash.data(), hash.size()}));
            return result;
        }};
}

} // namespace

// Stands outside the unnamed namespace, so other files can call it as well. Here it serves
// getpeerinfo for a peer's services and getnetworkinfo for the node's own, which keeps the names
// the same in both replies.
UniValue ServiceNamesArray(uint64_t services)
{
    const std::vector<std::string> flag_names{ServiceFlagNames(services)};
    UniValue names{UniValue::JARR};
    names.reserve_values(flag_names.size());
    for (const std::string& name : flag_names)
        names.append(name);
    return names;
}

void AppendNetworkRPCCommands(CRPCTable& table)
{
    // static, because the table is given pointers to these elements and not copies: as a plain
    // local the array would be gone when the function returns. Each entry pairs a category with
    // the function that builds the command; the "hidden" ones are addconnection, addpeeraddress,
    // sendmsgtopeer and getrawaddrman.
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"network", &exportasmap},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    // The loop variable has to be a reference. With a copy, &command would point to a variable
    // that ends with each turn of the loop and not to the lasting array element.
    for (const CRPCCommand& command : commands)
        table.appendCommand(command.name, &command);
}
