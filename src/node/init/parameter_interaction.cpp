/*
 * Derives network, relay and mempool defaults from options already given. InitParameterInteraction
 * tests one condition after another on the same ArgsManager and hands each consequence to
 * SoftSetBool, or to SetDefaultOption for the mempool limit. The options object is the only state
 * between rules: a default set by one block is what a later block reads, so the order of the
 * blocks decides conflicts.
 */
#include <node/init/parameter_interaction.h>

#include <common/options/args.h>
#include <node/kernel/daemon_defaults.h>
#include <util/logging/logging.h>
#include <util/names/network_kind.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

//! The mempool limit, in megabytes, of a node that relays no transactions.
constexpr int BLOCKSONLY_MAX_MEMPOOL_MB{5};

// The line is logged only when the default was taken, so a rule that yields to a user's setting
// leaves no misleading entry in the log.
void SoftSetBool(ArgsManager& args, const char* name, bool value, const char* line)
{
    if (args.SetDefaultBoolOption(name, value)) LogAtInfo("%s", line);
}

bool HasValues(const ArgsManager& args, const char* name) { return !args.GetStringOptionList(name).empty(); }

} // namespace

void InitParameterInteraction(ArgsManager& args)
{
    // The two bind rules come first so that listening wins: with -bind and -connect both given,
    // -listen defaults to 1 here and the later attempt to make it 0 changes nothing.
    if (HasValues(args, "-bind")) {
        SoftSetBool(args, "-listen", true, "parameter interaction: -bind set -> setting -listen=1\n");
    }
    if (HasValues(args, "-whitebind")) {
        SoftSetBool(args, "-listen", true, "parameter interaction: -whitebind set -> setting -listen=1\n");
    }
    // A negated -connect is tested apart from the list of its values. A negative -maxconnections
    // takes this branch just as 0 does.
    if (HasValues(args, "-connect") || args.IsOptionNegated("-connect") ||
        args.GetInt64Option("-maxconnections", node::DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        SoftSetBool(args, "-dnsseed", false,
                    "parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0\n");
        SoftSetBool(args, "-listen", false,
                    "parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0\n");
    }
    if (const std::string proxy{args.GetStringOption("-proxy", "")}; !proxy.empty() && proxy != "0") {
        SoftSetBool(args, "-listen", false, "parameter interaction: -proxy set -> setting -listen=0\n");
        SoftSetBool(args, "-natpmp", false, "parameter interaction: -proxy set -> setting -natpmp=0\n");
        SoftSetBool(args, "-discover", false, "parameter interaction: -proxy set -> setting -discover=0\n");
    }
    // Read after the rules above, so a derived -listen=0 counts like a given one: -proxy alone can
    // lead here and turn off -listenonion too.
    if (!args.GetBoolOption("-listen", node::DEFAULT_LISTEN)) {
        SoftSetBool(args, "-natpmp", false, "parameter interaction: -listen=0 -> setting -natpmp=0\n");
        SoftSetBool(args, "-discover", false, "parameter interaction: -listen=0 -> setting -discover=0\n");
        SoftSetBool(args, "-listenonion", false,
                    "parameter interaction: -listen=0 -> setting -listenonion=0\n");
        SoftSetBool(args, "-i2pacceptincoming", false,
                    "parameter interaction: -listen=0 -> setting -i2pacceptincoming=0\n");
    }
    if (HasValues(args, "-externalip")) {
        SoftSetBool(args, "-discover", false,
                    "parameter interaction: -externalip set -> setting -discover=0\n");
    }
    if (args.GetBoolOption("-blocksonly", node::DEFAULT_BLOCKSONLY)) {
        SoftSetBool(args, "-whitelistrelay", false,
                    "parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n");
        if (args.SetDefaultOption("-maxmempool", std::to_string(BLOCKSONLY_MAX_MEMPOOL_MB))) {
            LogAtInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n",
                      BLOCKSONLY_MAX_MEMPOOL_MB);
        }
    }
    if (args.GetBoolOption("-whitelistforcerelay", node::DEFAULT_WHITELISTFORCERELAY)) {
        SoftSetBool(args, "-whitelistrelay", true,
                    "parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n");
    }
    const std::vector<std::string> onlynets{args.GetStringOptionList("-onlynet")};
    const bool clearnet_reachable{std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& name) {
        const Network net{ParseNetworkName(name)};
        return net == NET_IPV4 || net == NET_IPV6;
    })};
    // any_of is false for an empty list, so without the first test a node with no -onlynet at all
    // would lose DNS seeding.
    if (!onlynets.empty() && !clearnet_reachable) {
        SoftSetBool(args, "-dnsseed", false,
                    "parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0\n");
    }
}
