// The connections stage of start-up: port mapping, the connection
// manager's options from the arguments (added nodes, binds, white binds,
// white-listed ranges, seed nodes, -connect), the Tor controller, address
// discovery, the I2P proxy, the duplicate-bind and private-broadcast
// checks, the start of the connection manager and the "recyclecheck"
// thread.
#include <node/init/app_init_main.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/net/lookup.h>
#include <common/net/net_permissions.h>
#include <common/net/ports.h>
#include <common/options/args.h>
#include <common/texts/messages.h>
#include <node/init/hostport_checks.h>
#include <node/init/parameter_validation.h>
#include <node/init/periodic_tasks.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/ui_interface.h>
#include <node/net/connman.h>
#include <node/net/local_addresses.h>
#include <node/net/mapport.h>
#include <node/net/proxy.h>
#include <node/net/torcontrol.h>
#include <node/net/torcontroller.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/network_kind.h>
#include <util/names/reachable_networks.h>
#include <util/strings/string.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// Taken when -i2psam names a host without a port.
constexpr uint16_t DEFAULT_I2P_SAM_PORT{7656};

// Fills the options that need no parsing of addresses. The pointers are borrowed: `node` keeps its
// peer manager and ban manager, so both must outlive the use the connection manager makes of them.
void FillLimitsAndRelay(const node::NodeContext& node, const ArgsManager& args, const AppInitState& state,
                        CConnman::Options& options)
{
    // Read at this point, so the chainstate stage must have run first: it adds NODE_NETWORK to the
    // global for a node that does not prune.
    options.local_services = g_local_services;
    options.automatic_connections = g_max_connections;
    // Clamped while still 64 bits wide, so the cast cannot change the value: 150 becomes 100 and
    // -5 becomes 0.
    options.inbound_relay_percent = static_cast<int>(std::clamp<int64_t>(
        args.GetInt64Option("-inboundrelaypercent", node::DEFAULT_INBOUND_RELAY_PERCENT), 0, 100));
    options.ui_interface = &g_ui_signals;
    options.message_processor = node.peerman.get();
    options.ban_manager = node.banman.get();
    // Both buffer options count thousands of bytes: 5000 becomes 5,000,000.
    options.send_buffer_limit = static_cast<uint32_t>(
        1000 * args.GetInt64Option("-maxsendbuffer", static_cast<int64_t>(node::DEFAULT_MAXSENDBUFFER)));
    options.receive_flood_bytes = static_cast<uint32_t>(
        1000 * args.GetInt64Option("-maxreceivebuffer", static_cast<int64_t>(node::DEFAULT_MAXRECEIVEBUFFER)));
    options.upload_target = state.max_upload_target;
    options.peer_timeout = g_peer_connect_timeout.count();
    options.force_relay_whitelisted = args.GetBoolOption("-whitelistforcerelay", node::DEFAULT_WHITELISTFORCERELAY);
    options.relay_whitelisted = args.GetBoolOption("-whitelistrelay", node::DEFAULT_WHITELISTRELAY);
    options.capture_messages = args.GetBoolOption("-capturemessages", false);

    for (const std::string& value : args.GetStringOptionList("-addnode")) {
        // A blank value names no peer and is skipped rather than ending the start. The trim serves
        // this test alone; other values are stored as given.
        if (TrimView(value).empty()) {
            LogAtWarning("Ignoring empty -addnode value");
            continue;
        }
        options.addnode_entries.push_back(value);
    }
}

/** -bind: plain binds (with the bad-port warning) and "=onion" binds. */
bool ReadBinds(const ArgsManager& args, uint16_t listen_port, uint16_t onion_port, CConnman::Options& options)
{
    for (const std::string& value : args.GetStringOptionList("-bind")) {
        const size_t eq{value.rfind('=')};
        if (eq == std::string::npos) {
            const std::optional<CService> bind{ResolveServiceAddress(value, listen_port, /*allow_lookup=*/false)};
            if (!bind) return ReportInitError(ResolveErrorMessage("bind", value));
            options.binds.push_back(*bind);
            // A bad port only earns a warning; the bind stays in the list.
            if (IsDisallowedPort(bind->PortNumber())) {
                ReportInitWarning(MakeBadPortWarning("-bind", bind->PortNumber()));
            }
            continue;
        }
        // An unknown suffix, or an onion address that does not resolve, falls through to the error
        // below the two branches.
        if (value.substr(eq + 1) == "onion") {
            const std::optional<CService> bind{
                ResolveServiceAddress(value.substr(0, eq), onion_port, /*allow_lookup=*/false)};
            if (bind) {
                options.tor_binds.push_back(*bind);
                continue;
            }
        }
        return ReportInitError(ResolveErrorMessage("bind", value));
    }
    return true;
}

// The first value that does not parse ends the start with the parser's own text. Entries read
// before it stay in `options`, which the caller then drops.
bool ReadWhitebinds(const ArgsManager& args, CConnman::Options& options)
{
    for (const std::string& value : args.GetStringOptionList("-whitebind")) {
        WhitebindPermissions whitebind;
        bilingual_str error;
        if (!ParseWhitebindOption(value, whitebind, error)) return ReportInitError(error);
        options.whitebinds.push_back(whitebind);
    }
    return true;
}

bool ReadWhitelist(const ArgsManager& args, CConnman::Options& options)
{
    for (const std::string& value : args.GetStringOptionList("-whitelist")) {
        WhitelistPermissions range;
        WhitelistDirection direction{WHITELIST_NONE};
        bilingual_str error;
        if (!ParseWhitelistOption(value, range, direction, error)) return ReportInitError(error);
        // The direction is a set of bits, tested one by one: a range with both bits goes into both
        // lists.
        if (direction & WHITELIST_IN) options.inbound_whitelist.push_back(range);
        if (direction & WHITELIST_OUT) options.outbound_whitelist.push_back(range);
    }
    return true;
}

/** The onion service target, and with -listenonion the Tor controller. */
void StartTorControl(node::NodeContext& node, const ArgsManager& args, uint16_t onion_port,
                     CConnman::Options& options)
{
    // The target is the first onion bind, else the first plain bind, else loopback at the onion
    // port. The loopback address is also added to `tor_binds`, so that the node listens where the
    // onion service would point. This happens before -listenonion is looked at, so the extra bind
    // is there even without the controller.
    CService target;
    if (!options.tor_binds.empty()) {
        target = options.tor_binds.front();
    } else if (!options.binds.empty()) {
        target = options.binds.front();
    } else {
        target = ResolveNumericService("127.0.0.1", onion_port);
        options.tor_binds.push_back(target);
    }
    if (!args.GetBoolOption("-listenonion", node::DEFAULT_LISTEN_ONION)) return;
    // Only the first onion bind becomes the target of the automatic service; the others remain as
    // binds.
    if (options.tor_binds.size() > 1) {
        ReportInitWarning(tinyformat::FormatBilingual(
            TranslatableFormat{"More than one onion bind address is provided. Using %s for the automatically "
                               "created Tor onion service."},
            target.FormatAddressPort()));
    }
    Assert(!node.tor_controller);
    node.tor_controller = std::make_unique<TorController>(
        args.GetStringOption("-torcontrol", tinyformat::FormatToString("127.0.0.1:%u", DEFAULT_TOR_CONTROL_PORT)), target);
}

/** Address discovery runs without binds, or when one listens on every
 *  address. */
void MaybeDiscover(const ArgsManager& args, const CConnman::Options& options)
{
    const bool has_bind{args.IsOptionSet("-bind")};
    const bool has_whitebind{args.IsOptionSet("-whitebind")};
    if (!has_bind && !has_whitebind) {
        Discover();
        return;
    }
    const bool any{
        std::ranges::any_of(options.binds, [](const CService& bind) { return bind.IsAnyAddress(); }) ||
        std::ranges::any_of(options.whitebinds,
                            [](const WhitebindPermissions& bind) { return bind.m_service.IsAnyAddress(); })};
    if (any) Discover();
}

/** -seednode and -connect; true when -connect takes over the outgoing
 *  connections. */
bool ReadOutgoingTargets(const ArgsManager& args, CConnman::Options& options)
{
    options.seed_nodes = args.GetStringOptionList("-seednode");
    const std::vector<std::string> connect{args.GetStringOptionList("-connect")};
    // A negated -connect yields an empty list but still counts as used, since it too turns off the
    // automatic choice of peers.
    const bool connect_used{!connect.empty() || args.IsOptionNegated("-connect")};
    if (!connect_used) return false;
    options.use_address_manager = false;
    // A single "0" means no targets at all, like the negated form: `connect_targets` stays empty
    // while the address manager is off. Beside other values, "0" is kept as a target like the
    // rest.
    if (!(connect.size() == 1 && connect[0] == "0")) {
        options.connect_targets = connect;
        if (!options.connect_targets.empty() && !options.seed_nodes.empty()) {
            LogAtInfo("-seednode is ignored when -connect is used");
        }
    }
    // Only a -dnsseed that was set to true is worth the note; one left at its default stays
    // silent.
    if (args.GetBoolOptionIfSet("-dnsseed").value_or(false) && args.IsOptionSet("-proxy")) {
        LogAtInfo("-dnsseed is ignored when -connect is used and -proxy is specified");
    }
    return true;
}

// Settles whether I2P counts as reachable, so it must run before CheckPrivateBroadcast reads that
// set. Without -i2psam the network is removed from the set, unless -onlynet names i2p, which is an
// error because no proxy would serve it.
bool SetUpI2P(const ArgsManager& args, CConnman::Options& options)
{
    const std::string sam{args.GetStringOption("-i2psam", "")};
    if (!sam.empty()) {
        // Unlike a bind, the proxy may be given by host name when name lookups are allowed.
        const std::optional<CService> service{
            ResolveServiceAddress(sam, DEFAULT_I2P_SAM_PORT, g_name_lookup_allowed)};
        if (!service || !service->IsValid()) {
            return ReportInitError(
                tinyformat::FormatBilingual(TranslatableFormat{"Invalid -i2psam address or hostname: '%s'"}, sam));
        }
        SetNetworkProxy(NET_I2P, Proxy{*service, /*randomize=*/false});
    } else if (OnlyNetNames(args, NET_I2P)) {
        return ReportInitError(BilingualFromLiteral(TranslatableLiteral{
            "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"}));
    } else {
        g_reachable_networks.Remove(NET_I2P);
    }
    options.accept_i2p = args.GetBoolOption("-i2pacceptincoming", node::DEFAULT_I2P_ACCEPT_INCOMING);
    return true;
}

bool CheckPrivateBroadcast(const ArgsManager& args, bool connect_used)
{
    if (!args.GetBoolOption("-privatebroadcast", node::DEFAULT_PRIVATE_BROADCAST)) return true;
    // Tor counts as available here even while it is not in the reachable set, if -listenonion asks
    // for the controller and -onlynet does not leave Tor out. With -listenonion on, no -onlynet or
    // "-onlynet=onion" gives true and "-onlynet=ipv4" gives false.
    const bool tor_by_controller{args.GetBoolOption("-listenonion", node::DEFAULT_LISTEN_ONION) &&
                                 (!args.IsOptionSet("-onlynet") || OnlyNetNames(args, NET_ONION))};
    if (!g_reachable_networks.Contains(NET_I2P) && !g_reachable_networks.Contains(NET_ONION) &&
        !tor_by_controller) {
        return ReportInitError(BilingualFromLiteral(
            TranslatableLiteral{"Private broadcast of own transactions requested (-privatebroadcast), but none "
                                "of Tor or I2P networks is reachable"}));
    }
    // Also refuses "-connect=0" and the negated form, for which `connect_used` is true although
    // there are no targets.
    if (connect_used) {
        return ReportInitError(BilingualFromLiteral(TranslatableLiteral{
            "Private broadcast of own transactions requested (-privatebroadcast), but -connect is also "
            "configured. They are incompatible because the private broadcast needs to open new connections to "
            "randomly chosen Tor or I2P peers. Consider using -maxconnections=0 -addnode=... instead"}));
    }
    // A lesser matter than the two above: the start goes on after this warning.
    if (!args.GetBoolOption("-proxyrandomize", node::DEFAULT_PROXYRANDOMIZE) &&
        (g_reachable_networks.Contains(NET_ONION) || tor_by_controller)) {
        ReportInitWarning(BilingualFromLiteral(TranslatableLiteral{
            "Private broadcast of own transactions requested (-privatebroadcast) and -proxyrandomize is "
            "disabled. Tor circuits for private broadcast connections may be correlated to other connections "
            "over Tor. To reduce this risk, set -proxyrandomize=1."}));
    }
    return true;
}

} // namespace

// Collects everything in one local `options` and hands it over in a single Start call, so each
// reader must run before that call. The order among them matters too: the binds come before the
// Tor target chosen from them, and the I2P set-up before the private-broadcast check. False ends
// the start.
bool AppInitConnections(node::NodeContext& node, AppInitState& state)
{
    const ArgsManager& args{*Assert(node.args)};
    SetPortMappingEnabled(args.GetBoolOption("-natpmp", node::DEFAULT_NATPMP));

    CConnman::Options options;
    FillLimitsAndRelay(node, args, state, options);

    const uint16_t listen_port{static_cast<uint16_t>(
        args.GetIntOption<int32_t>("-port", static_cast<int32_t>(GetChainParams().DefaultPort())))};
    const uint16_t onion_port{static_cast<uint16_t>(listen_port + 1)};
    if (!ReadBinds(args, listen_port, onion_port, options)) return false;
    if (!ReadWhitebinds(args, options)) return false;
    // Given either option, the node listens only where it was told; an onion bind alone is enough
    // to turn `bind_any` off. The port warning is for a port the user chose, not for the chain's
    // default.
    if (!args.IsOptionSet("-bind") && !args.IsOptionSet("-whitebind")) {
        options.bind_any = true;
        if (args.IsOptionSet("-port") && IsDisallowedPort(listen_port)) {
            ReportInitWarning(MakeBadPortWarning("-port", listen_port));
        }
    }
    StartTorControl(node, args, onion_port, options);
    MaybeDiscover(args, options);
    if (!ReadWhitelist(args, options)) return false;
    const bool connect_used{ReadOutgoingTargets(args, options)};
    if (!SetUpI2P(args, options)) return false;

    if (const std::optional<CService> duplicate{FindDuplicateBind(options)}) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Duplicate binding configuration for address %s. Please check your -bind, "
                               "-bind=...=onion and -whitebind settings."},
            duplicate->FormatAddressPort()));
    }
    if (!CheckPrivateBroadcast(args, connect_used)) return false;

    if (!Assert(node.connman)->Start(*Assert(node.scheduler), options)) return false;

    ChainstateManager& chainman{*Assert(node.chainman)};
    // The thread is needed only where the chain recycles and the node keeps the recycle index. Its
    // callback refers to the chain manager itself, not to this call's frame, so the manager must
    // outlive the thread.
    if (GetChainParams().GetConsensus().recycling_enabled && chainman.m_options.recycle_mode == RecycleMode::INDEX) {
        node::StartRecycleCheckThread(node, chainman, [&chainman] {
            return static_cast<int32_t>(chainman.CheckRecycleIndexAutomatically());
        });
    }
    return true;
}
