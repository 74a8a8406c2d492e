// The network part of the services stage of start-up: the reachable
// networks, the network groups with the optional asmap, the address, ban and
// connection managers, the user agent, the proxies and the external
// addresses.
#include <compat/files.h>
#include <node/init/app_init_main.h>
#include <node/p2p/user_agent.h>

#include <common/chainparams/selection.h>
#include <common/net/asmap.h>
#include <common/net/asmap_embedded.h>
#include <common/net/lookup.h>
#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <common/texts/messages.h>
#include <crypto/bytes/hex_base.h>
#include <node/init/asmap_file.h>
#include <node/init/periodic_tasks.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/ui_interface.h>
#include <node/net/addrdb.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/local_addresses.h>
#include <node/net/netgroup.h>
#include <node/net/proxy.h>
#include <util/base/check.h>
#include <util/base/version.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/network_kind.h>
#include <util/names/reachable_networks.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/strings/translation.h>
#include <util/threads/threadinterrupt.h>

#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

//! The longest user agent the node announces.
constexpr size_t MAX_USER_AGENT_LENGTH{256};
// Port for a -proxy or -onion value that names none; a port written in the value takes precedence.
constexpr uint16_t DEFAULT_PROXY_PORT{9050};

//! The network groups: no map, the embedded map, or a map file.
bool MakeNetGroups(node::NodeContext& node, const ArgsManager& args)
{
    Assert(!node.netgroupman);
    // A view of the map in use. It stays empty when no asmap is requested, and the manager below
    // is then built without a map.
    std::span<const std::byte> asmap;
    std::vector<std::byte> loaded;
    if (node::AsmapRequested(args)) {
        const std::optional<fs::path> file{node::AsmapFilePath(args)};
        // No path means that the map built into the program was asked for, not that a file is
        // missing.
        if (!file) {
            asmap = EmbeddedAsmap();
            // The embedded bytes are checked here, while a map file is checked through
            // DecodeAsmap, which reports failure as an empty result.
            if (!CheckStandardAsmap(asmap)) {
                return ReportInitError(
                    BilingualFromLiteral(TranslatableLiteral{"Could not read embedded asmap data"}));
            }
            LogAtInfo("Opened asmap data (%zu bytes) from embedded byte array\n", asmap.size());
        } else {
            const fs::path& path{*file};
            std::ostringstream quoting;
            // The ampersand replaces the default backslash as escape character, so backslashes in
            // a path are printed once. A file named a&b is shown as "a&&b".
            quoting << std::quoted(fs::PathToUtf8(path), '"', '&');
            const std::string quoted{quoting.str()};
            // A path whose state cannot be read (a loop of symbolic links)
            // leads to no file either.
            std::error_code status_error;
            if (!fs::exists(path, status_error)) {
                return ReportInitError(
                    tinyformat::FormatBilingual(TranslatableFormat{"Could not find asmap file %s"}, quoted));
            }
            // Tells a directory or a device apart from a damaged map. It is tested before the
            // empty result, so that the user gets the more exact of the two messages.
            bool not_regular{false};
            loaded = DecodeAsmap(path, &not_regular);
            if (not_regular) {
                // The kind is looked up afresh by path after the read was refused. The path may
                // have changed in between, and the fallback text covers the case where the second
                // look finds nothing unusual.
                return ReportInitError(BilingualFromText(tinyformat::FormatToString(
                    "Asmap file %s is %s, not a regular file; "
                    "give the asmap file itself with "
                    "-asmap=<file>.",
                    quoted,
                    compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("no longer a regular file"))));
            }
            if (loaded.empty()) {
                return ReportInitError(
                    tinyformat::FormatBilingual(TranslatableFormat{"Could not parse asmap file %s"}, quoted));
            }
            // The view points into the heap buffer of `loaded`, so the vector must not be resized
            // or cleared from here on.
            asmap = loaded;
        }
        const uint256 version{AsmapDataHash(asmap)};
        LogAtInfo("Using asmap version %s for IP bucketing",
                  BytesToHex(std::span<const uint8_t>{version.data(), version.size()}));
    } else {
        LogAtInfo("Using /16 prefix for IP bucketing");
    }
    // Moving a vector hands over its buffer instead of copying it, so the view taken above still
    // refers to the same bytes once the manager owns them. With the embedded map or no map the
    // vector is empty.
    node.netgroupman = std::make_unique<NetGroupManager>(asmap, std::move(loaded));
    return true;
}

// The order follows the dependencies: the address manager is loaded with the network groups, and
// the connection manager takes both. MakeNetGroups must therefore have succeeded before.
bool MakeAddressAndConnectionManagers(node::NodeContext& node, const ArgsManager& args)
{
    g_ui_signals.InitMessage(BilingualFromLiteral(TranslatableLiteral{"Loading P2P addresses…"}).translated);
    Assert(!node.addrman);
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return ReportInitError(ResultErrorMessage(addrman));
    node.addrman = std::move(*addrman);

    Assert(!node.banman);
    node.banman =
        std::make_unique<BanMan>(BanListBasePath(args), &g_ui_signals,
                                 args.GetInt64Option("-bantime", node::DEFAULT_MISBEHAVING_BANTIME));

    Assert(!node.connman);
    FastRandomContext rng;
    // Two random 64-bit keys are drawn at each start, so nothing derived from them can be expected
    // to match between runs.
    const uint64_t key0{rng.Next64()};
    const uint64_t key1{rng.Next64()};
    node.connman = std::make_unique<CConnman>(key0, key1, *node.addrman, *node.netgroupman, GetChainParams(),
                                              args.GetBoolOption("-networkactive", true),
                                              std::make_shared<CThreadInterrupt>());
    return true;
}

// Tests the form of the values and binds nothing; the parsed host and port are thrown away.
bool CheckBindSyntax(const ArgsManager& args)
{
    for (const std::string& value : args.GetStringOptionList("-bind")) {
        const size_t eq{value.rfind('=')};
        // Cuts a suffix at the last '=', so "localhost:8444=onion" is tested as "localhost:8444".
        // The suffix itself is not judged here, and an error message quotes the value in full.
        const std::string address{eq == std::string::npos ? value : value.substr(0, eq)};
        uint16_t port{0};
        std::string host;
        if (!ParseHostPort(address, port, host)) {
            return ReportInitError(InvalidHostPortErrorMessage("-bind", value));
        }
    }
    return true;
}

bool BuildNodeUserAgent(const ArgsManager& args, AppInitState& state)
{
    std::vector<std::string> comments;
    for (const std::string& comment : args.GetStringOptionList("-uacomment")) {
        // The filter returns the text without the characters it does not allow, so any difference
        // means that the comment holds at least one. Such a comment is refused, not silently
        // shortened.
        if (comment != FilterAllowedChars(comment, ALLOWED_CHARS_UA_COMMENT)) {
            bilingual_str error{tinyformat::FormatBilingual(
                TranslatableFormat{"User Agent comment (%s) contains unsafe characters."},
                QuoteInput(comment, InputQuotes::Bare))};
            error += BilingualFromText(args.ValueSourceNote("-uacomment"));
            return ReportInitError(error);
        }
        comments.push_back(comment);
    }
    state.user_agent = BuildUserAgent(PACKAGE_NAME, CLIENT_VERSION, comments);
    // The limit applies to the whole string, with name, version and all comments: 256 bytes pass,
    // 257 are refused. It can be tested only once the string is built.
    if (state.user_agent.size() > MAX_USER_AGENT_LENGTH) {
        bilingual_str error{tinyformat::FormatBilingual(
            TranslatableFormat{
                "Total length of network version string (%i) exceeds maximum length (%i). Reduce "
                "the number or size of uacomments."},
            state.user_agent.size(), MAX_USER_AGENT_LENGTH)};
        error += BilingualFromText(args.ValueSourceNote("-uacomment"));
        return ReportInitError(error);
    }
    // The peer manager announces it in every "version".
    SetUserAgentText(state.user_agent);
    return true;
}

//! The proxy of `address` (an empty proxy for "" and "0"); nothing when it
//! does not resolve to a valid proxy.
std::optional<Proxy> ResolveProxy(const std::string& address, bool randomize)
{
    // Callers must keep two results apart: an empty Proxy means "use no proxy" and is a valid
    // choice, while no value at all means that the text was wrong and start-up has to fail.
    if (address.empty() || address == "0") return Proxy{};
    // Whether a host name may be looked up depends on g_name_lookup_allowed, which has to be set
    // from -dns before this runs.
    const std::optional<CService> service{
        ResolveServiceAddress(address, DEFAULT_PROXY_PORT, g_name_lookup_allowed)};
    if (!service) return std::nullopt;
    Proxy proxy{*service, randomize};
    if (!proxy.IsValid()) return std::nullopt;
    return proxy;
}

//! The proxy slots that -proxy and -onion fill, registered at the end.
struct ProxySlots
{
    // A slot left at its default is not valid and is not registered. `name` is the proxy for
    // connections by host name.
    Proxy ipv4, ipv6, onion, cjdns, name;
};

// Values are applied in the order given and later ones overwrite earlier ones. "a" followed by
// "b=onion" sends onion through b and the rest through a; in the reverse order the plain "a" fills
// every slot and b is lost.
bool ReadProxyOption(const ArgsManager& args, bool randomize, ProxySlots& slots)
{
    for (const std::string& value : args.GetStringOptionList("-proxy")) {
        const size_t eq{value.rfind('=')};
        // Catches "host:9050=", where a network name was begun but not given. Without this test
        // the empty name would be reported as an unrecognized network.
        if (eq != std::string::npos && eq + 1 == value.size()) {
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{"Invalid -proxy address or hostname, ends with '=': '%s'"}, value));
        }
        const std::string address{eq == std::string::npos ? value : value.substr(0, eq)};
        const std::optional<Proxy> proxy{ResolveProxy(address, randomize)};
        if (!proxy) {
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{"Invalid -proxy address or hostname: '%s'"}, address));
        }
        if (eq == std::string::npos) {
            // A value without a network fills all five slots, so a plain "0" also clears what
            // earlier values set.
            slots = ProxySlots{*proxy, *proxy, *proxy, *proxy, *proxy};
            continue;
        }
        const std::string net_name{value.substr(eq + 1)};
        switch (ParseNetworkName(net_name)) {
        case NET_IPV4:
            // Host names have no network of their own, so they follow the IP proxies. If both an
            // ipv4 and an ipv6 value are given, the later one also serves host names.
            slots.ipv4 = slots.name = *proxy;
            break;
        case NET_IPV6:
            slots.ipv6 = slots.name = *proxy;
            break;
        case NET_ONION:
            // Unlike the IP cases this leaves `name` alone, so a proxy given for onion alone does
            // not receive host name connections.
            slots.onion = *proxy;
            break;
        case NET_CJDNS:
            slots.cjdns = *proxy;
            break;
        // Also refuses networks that the parser knows but that have no slot here, not just
        // misspelled names.
        default:
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{"Unrecognized network in -proxy='%s': %s"},
                address + "=" + QuoteWordPiece(net_name, value, InputQuotes::Bare),
                QuoteWordPiece(net_name, value)));
        }
    }
    return true;
}

// Runs after -proxy has been read, because -onion overrides the onion slot filled there. An unset
// or empty -onion keeps that slot, and "0" clears it even when -proxy supplied one.
bool ReadOnionOption(const ArgsManager& args, bool randomize, ProxySlots& slots)
{
    const bool onlynet_onion{OnlyNetNames(args, NET_ONION)};
    const std::string onion{args.GetStringOption("-onion", "")};
    if (onion == "0") {
        slots.onion = Proxy{};
        if (onlynet_onion) {
            return ReportInitError(BilingualFromLiteral(TranslatableLiteral{
                "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor "
                "network is explicitly forbidden: -onion=0"}));
        }
    } else if (!onion.empty()) {
        const std::optional<Proxy> proxy{ResolveProxy(onion, randomize)};
        if (!proxy || !proxy->IsValid()) {
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{"Invalid -onion address or hostname: '%s'"}, onion));
        }
        slots.onion = *proxy;
    }
    // Three outcomes: a valid proxy is registered; without one, -onlynet=onion is an error if
    // -listenonion is off too; otherwise start-up goes on with onion unreachable for now.
    if (slots.onion.IsValid()) {
        SetNetworkProxy(NET_ONION, slots.onion);
    } else if (!args.GetBoolOption("-listenonion", node::DEFAULT_LISTEN_ONION) && onlynet_onion) {
        return ReportInitError(BilingualFromLiteral(
            TranslatableLiteral{"Outbound connections restricted to Tor (-onlynet=onion) but the proxy for "
                                "reaching the Tor network "
                                "is not provided: none of -proxy, -onion or -listenonion is given"}));
    } else {
        // This is also reached with -onlynet=onion while -listenonion is on. If onion was the sole
        // network named, the reachable set is empty after this step.
        g_reachable_networks.Remove(NET_ONION);
    }
    return true;
}

// Registers the IP, host name and CJDNS proxies straight away but leaves onion to ReadOnionOption,
// which must first let -onion replace the -proxy value. Slots that are not valid are skipped, so
// "-proxy=0" registers none of them.
bool SetUpProxies(const ArgsManager& args)
{
    const bool randomize{args.GetBoolOption("-proxyrandomize", node::DEFAULT_PROXYRANDOMIZE)};
    ProxySlots slots;
    if (!ReadProxyOption(args, randomize, slots)) return false;
    if (slots.ipv4.IsValid()) SetNetworkProxy(NET_IPV4, slots.ipv4);
    if (slots.ipv6.IsValid()) SetNetworkProxy(NET_IPV6, slots.ipv6);
    if (slots.name.IsValid()) SetHostnameProxy(slots.name);
    if (slots.cjdns.IsValid()) SetNetworkProxy(NET_CJDNS, slots.cjdns);
    return ReadOnionOption(args, randomize, slots);
}

bool AddExternalAddresses(const ArgsManager& args)
{
    for (const std::string& value : args.GetStringOptionList("-externalip")) {
        // A value without a port gets the port the node listens on. The first value that does not
        // resolve ends start-up, though addresses before it have already been added.
        const std::optional<CService> service{
            ResolveServiceAddress(value, ListenPortFromOptions(), g_name_lookup_allowed)};
        if (!service || !service->IsValid()) return ReportInitError(ResolveErrorMessage("externalip", value));
        AddLocal(*service, LOCAL_MANUAL, /*force=*/false);
    }
    return true;
}

//! The ZeroMQ notifications, when the program has them: made before the
//! chainstate loads, so that they publish every block it connects.
void StartZmqNotifications(node::NodeContext& node)
{
    // Both the init object and its ZeroMQ steps are optional, and lacking either is not an error.
    interfaces::ZmqSteps* zmq{node.init ? node.init->zmqSteps() : nullptr};
    if (!zmq) return;
    // The chainstate manager is made later; the reader looks for it at each
    // read, which only happens once blocks are connected.
    zmq->start(
        [&node](std::vector<std::byte>& block, const CBlockIndex& index) {
            return node::ReadRawBlockFromIndex(*Assert(node.chainman), block, index);
        },
        *Assert(node.validation_signals), *Assert(node.warnings));
}

} // namespace

bool OnlyNetNames(const ArgsManager& args, Network net)
{
    if (!args.IsOptionSet("-onlynet")) return false;
    for (const std::string& name : args.GetStringOptionList("-onlynet")) {
        // Names are compared after parsing, so what counts is the network meant and not the
        // spelling.
        if (ParseNetworkName(name) == net) return true;
    }
    return false;
}

// Has to run before the -dnsseed check and the proxy set-up, which both work on the resulting set.
bool InitReachableNetworks(const ArgsManager& args)
{
    if (args.IsOptionSet("-onlynet")) {
        // The set is emptied first so that the options build it up from nothing: "ipv4" and
        // "onion" leave exactly those two. Without -onlynet the set keeps its defaults, apart from
        // CJDNS below.
        g_reachable_networks.RemoveAll();
        for (const std::string& name : args.GetStringOptionList("-onlynet")) {
            const Network net{ParseNetworkName(name)};
            if (net == NET_UNROUTABLE) {
                return ReportInitError(tinyformat::FormatBilingual(
                    TranslatableFormat{"Unknown network specified in -onlynet: %s"}, QuoteWord(name)));
            }
            g_reachable_networks.Add(net);
        }
    }
    if (!args.IsOptionSet("-cjdnsreachable")) {
        // Tested before the removal, since dropping a network the user explicitly asked for should
        // be an error and not happen silently.
        if (OnlyNetNames(args, NET_CJDNS)) {
            return ReportInitError(BilingualFromLiteral(
                TranslatableLiteral{"Outbound connections restricted to CJDNS (-onlynet=cjdns) but "
                                    "-cjdnsreachable is not provided"}));
        }
        g_reachable_networks.Remove(NET_CJDNS);
    }
    return true;
}

// Relies on the first stage for the reachable networks and the validation signals. Within this
// stage the network groups come first, as the managers are built on them.
bool AppInitNetworkComponents(node::NodeContext& node, AppInitState& state)
{
    const ArgsManager& args{*Assert(node.args)};
    if (!MakeNetGroups(node, args)) return false;
    if (!MakeAddressAndConnectionManagers(node, args)) return false;
    if (!CheckBindSyntax(args)) return false;
    if (!BuildNodeUserAgent(args, state)) return false;
    // Only an explicit -dnsseed=1 conflicts. When the option is unset, value_or(false) skips the
    // check, so -onlynet=onion alone is accepted.
    if (args.GetBoolOptionIfSet("-dnsseed").value_or(false) && !g_reachable_networks.Contains(NET_IPV4) &&
        !g_reachable_networks.Contains(NET_IPV6)) {
        return ReportInitError(BilingualFromLiteral(TranslatableLiteral{
            "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids "
            "connections to IPv4/IPv6"}));
    }
    // Must come before the next two calls, which pass this flag to the address lookup for proxies
    // and external addresses.
    g_name_lookup_allowed = args.GetBoolOption("-dns", node::DEFAULT_NAME_LOOKUP);
    if (!SetUpProxies(args)) return false;
    if (!AddExternalAddresses(args)) return false;
    // Left to the end of the stage, so an option error above returns before any notifier has been
    // started.
    StartZmqNotifications(node);
    return true;
}
