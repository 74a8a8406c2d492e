// Where a node finds its first peers: the DNS seed thread, the fixed seeds
// compiled into the chain parameters, and the added nodes that the "addcon"
// thread keeps connected.
#include <node/net/connman.h>

#include <common/chainparams/chainparams.h>
#include <common/net/lookup.h>
#include <common/options/args.h>
#include <consensus/serialize/streams.h>
#include <node/net/addrman.h>
#include <node/net/proxy.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <map>

namespace {

using namespace std::chrono_literals;

// Fills the address manager when a node knows few peers, and keeps manually added nodes connected.
// The DNS thread makes one staged pass over the seed hosts, stopping early once enough full-relay
// peers are up, and then may stay to serve later retry requests. Fixed seeds are a fallback for
// reachable networks that still have no addresses. The added-node thread repeatedly compares its
// list with the connected nodes and dials what is missing, one slot per attempt. Both threads
// sleep on m_net_interrupt, whose wait_for returns false when they must end.
constexpr auto SEED_NODE_GRACE{30s};
constexpr auto SHORT_STEP{500ms};
constexpr int ENOUGH_PEERS{2};
constexpr int SEEDS_PER_BATCH{3};
constexpr auto SHORT_DNS_WAIT{11s};
constexpr auto LONG_DNS_WAIT{300s};
constexpr size_t FULL_ADDRMAN{1000};
constexpr unsigned MAX_DNS_SEED_ADDRESSES{32};
// Seeds supply bare addresses, so these flags are an assumption stored with them, not something
// the peers announced.
constexpr NodeServices SEEDED_SERVICES{static_cast<NodeServices>(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2)};
constexpr NodeSeconds NAME_TARGET_TIME{std::chrono::seconds{100000000}};

// Walks down from the end, swapping each position with a random one at or below it. With three
// elements, i=3 picks from indexes 0 to 2 and i=2 from 0 to 1; empty and single-element vectors
// are left alone.
template<typename T> void Shuffle(std::vector<T>& v, FastRandomContext& rng)
{
    for (size_t i = v.size(); i > 1; --i)
        std::swap(v[i - 1], v[rng.UniformBelow(i)]);
}

} // namespace

// Entries lie back to back with no count in front, so reading goes on until the buffer is used up.
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data)
{
    std::vector<CAddress> out;
    FastRandomContext rng;
    SpanReader reader{std::span<const uint8_t>{data}};
    const NodeSeconds now{AddrManNow()};
    while (!reader.empty()) {
        CService service;
        reader >> CNetAddr::VIP155(service);
        // 604800 seconds are 7 days, so a fixed seed is dated between 7 and just under 14 days
        // back rather than looking freshly seen.
        const auto age{std::chrono::seconds{604800 + rng.UniformBelow(604800)}};
        CAddress addr{service, SEEDED_SERVICES, now - age};
        LogAtDebug(KzLog::NET, "Added hardcoded seed: %s\n", addr.FormatAddressPort());
        out.push_back(addr);
    }
    return out;
}

// Governs the retry loop in DnsSeedThread and the polling step in SeedAddresses. It does not gate
// the first seeding pass, which DnsSeedThread runs without asking.
bool CConnman::DnsSeedingEnabled() const
{
    return m_chain_params.GetChainType() == ChainType::Main && gArgs.GetBoolOption("-dnsseed", true) &&
           !gArgs.IsOptionSet("-connect") && !m_chain_params.SeedHostNames().empty();
}

int CConnman::CountFullRelayOutbound() const
{
    LockGuard lock{m_connected_nodes_mutex};
    return static_cast<int>(std::ranges::count_if(m_connected_nodes, [](const CNode* n) {
        // Peers still in their handshake and manual connections are left out, so they cannot end
        // seeding early.
        return n->m_handshake_done && n->m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY;
    }));
}

// Returns the number of addresses looked up here. A seed handed to QueueAddrFetch yields 0,
// although addresses may still come from it later, so the totals logged by the caller cover direct
// lookups only.
int CConnman::LoadDNSSeed(const std::string& seed, FastRandomContext& rng)
{
    LogAtInfo("Loading addresses from DNS seed %s\n", seed);
    // With a proxy that takes hostnames, the seed is queued under its name and no lookup is made
    // here.
    if (HasHostnameProxy()) {
        QueueAddrFetch(seed);
        return 0;
    }
    // Puts "x9." in front of the seed's name. This prefixed host is both what gets resolved and
    // the source recorded for the addresses; the fallback fetch below uses the plain seed name.
    const std::string host{tinyformat::FormatToString("x%x.%s", 9, seed)};
    CNetAddr source;
    if (!source.SetInternalName(host)) return 0;
    const std::vector<CNetAddr> found{ResolveHostAddresses(host, MAX_DNS_SEED_ADDRESSES, true)};
    if (found.empty()) {
        QueueAddrFetch(seed);
        return 0;
    }
    const NodeSeconds now{AddrManNow()};
    std::vector<CAddress> addresses;
    for (const CNetAddr& ip : found) {
        // 259200 seconds are 3 days and 345600 are 4, so the ages run from 3 to just under 7 days,
        // more recent than those of the fixed seeds.
        const auto age{std::chrono::seconds{259200 + rng.UniformBelow(345600)}};
        addresses.emplace_back(CService{ip, m_chain_params.DefaultPort()}, SEEDED_SERVICES, now - age);
    }
    m_address_manager.Add(addresses, source, std::chrono::seconds{0});
    return static_cast<int>(addresses.size());
}

void CConnman::SeedAddresses()
{
    // Stays 0 when no -seednode is given, so the early skip further down can only follow a seed
    // node phase.
    int outbound{0};
    if (!gArgs.GetStringOptionList("-seednode").empty()) {
        const auto started{NodeClock::now()};
        LogAtInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the "
                  "dnsseeds.\n",
                  30);
        while (true) {
            // Sleeping before the count gives the connections time to form, and an interrupt ends
            // the thread's work within the wait.
            if (!m_net_interrupt->wait_for(SHORT_STEP)) return;
            if (NodeClock::now() - started > SEED_NODE_GRACE) {
                LogAtInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS "
                          "seeds.\n");
                break;
            }
            outbound = CountFullRelayOutbound();
            if (outbound >= ENOUGH_PEERS) {
                LogAtInfo("P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }
    FastRandomContext rng;
    std::vector<std::string> seeds{m_chain_params.SeedHostNames()};
    Shuffle(seeds, rng);
    // Number of seeds that may be queried before the next pause. Forced seeding or an empty
    // address manager allows them all at once, so the pause is never reached; otherwise 0 makes
    // the loop wait before its first query.
    int seeds_now{gArgs.GetBoolOption("-forcednsseed", false) || m_address_manager.Count() == 0
                      ? static_cast<int>(seeds.size())
                      : 0};
    if (outbound >= ENOUGH_PEERS && seeds_now == 0) {
        LogAtInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }
    int found{0};
    // Below 1000 known addresses the pause is 11 seconds; from 1000 on it is 300, giving the
    // stored addresses more time to produce peers before DNS is asked.
    const auto wait{m_address_manager.Count() < FULL_ADDRMAN ? SHORT_DNS_WAIT : LONG_DNS_WAIT};
    for (const std::string& seed : seeds) {
        if (seeds_now == 0) {
            // Checked again for every batch, since waiting only makes sense while there are
            // addresses to try.
            if (m_address_manager.Count() != 0) {
                LogAtInfo("Waiting %d seconds before querying DNS seeds.\n",
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count());
                // The pause is cut into steps so that peers and retry requests are noticed before
                // it ends. Without DNS retries the step is 11 seconds: a pause of 300 then takes
                // 27 full steps and a last one of 3.
                const std::chrono::milliseconds base_step{DnsSeedingEnabled() ? SHORT_STEP : SHORT_DNS_WAIT};
                std::chrono::milliseconds left{wait};
                std::chrono::milliseconds step{std::min(left, base_step)};
                while (true) {
                    if (!m_net_interrupt->wait_for(step)) return;
                    left -= step;
                    // Leaves the request set: the loop in DnsSeedThread picks it up and queries
                    // the seeds without these pauses.
                    if (m_dns_retry_requested) return;
                    if (CountFullRelayOutbound() >= ENOUGH_PEERS) {
                        if (found > 0) {
                            LogAtInfo("%d addresses found from DNS seeds\n", found);
                            LogAtInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogAtInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                    if (left <= 0ms) break;
                    step = std::min(left, base_step);
                }
            }
            // With 8 seeds and a filled address manager the batches are 3, 3 and 2, each after its
            // own pause.
            seeds_now = SEEDS_PER_BATCH;
        }
        // Needed for the path that never pauses, where no wait_for would otherwise report the
        // interrupt between lookups.
        if (m_net_interrupt->is_interrupted()) return;
        if (!m_network_active) {
            LogAtInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_net_interrupt->wait_for(1s)) return;
            } while (!m_network_active);
        }
        found += LoadDNSSeed(seed, rng);
        --seeds_now;
    }
    LogAtInfo("%d addresses found from DNS seeds\n", found);
}

void CConnman::DnsSeedThread()
{
    // Must finish before the retry loop starts, so the two never query seeds at the same time.
    SeedAddresses();
    if (!DnsSeedingEnabled()) return;
    FastRandomContext rng;
    while (m_net_interrupt->wait_for(SHORT_STEP)) {
        if (!m_dns_retry_requested) continue;
        std::vector<std::string> seeds{m_chain_params.SeedHostNames()};
        Shuffle(seeds, rng);
        for (const std::string& seed : seeds) {
            if (m_net_interrupt->is_interrupted()) return;
            // Ends the pass as soon as automatic outbound connections exist or the network is
            // switched off. The request is still cleared afterwards, so trying again takes a new
            // one.
            if (!m_network_active || HasAutomaticOutbound()) break;
            LoadDNSSeed(seed, rng);
        }
        m_dns_retry_requested = false;
    }
}

// Returns true once the seeds were handed over, even if the filter left none, and false while it
// is too early or no network lacks addresses. The caller supplies the start time and the networks
// without addresses.
bool CConnman::MaybeAddFixedSeeds(bool dnsseed_option, bool no_seednode_option, std::chrono::microseconds start,
                                  const std::unordered_set<Network>& empty_networks)
{
    if (empty_networks.empty()) return false;
    const auto now{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch())};
    // Strictly more than 60 whole seconds must have passed. Before that, only a setup with no DNS
    // seeds, seed nodes or added nodes gets the fixed seeds at once, as it has no other source to
    // wait for.
    if (now - std::chrono::duration_cast<std::chrono::seconds>(start) > 60s) {
        LogAtInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one "
                  "reachable network\n");
    } else if (!dnsseed_option && no_seednode_option) {
        LockGuard lock{m_added_node_entries_mutex};
        if (!m_added_node_entries.empty()) return false;
        LogAtInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and "
                  "neither -addnode nor -seednode are provided\n");
    } else {
        return false;
    }
    std::vector<CAddress> seeds{ConvertSeeds(m_chain_params.FixedSeedData())};
    // Networks that already have addresses get no fixed seeds, and the count logged below is the
    // one after this filter.
    std::erase_if(seeds, [&](const CAddress& a) { return !empty_networks.contains(a.EffectiveNetwork()); });
    CNetAddr source;
    source.SetInternalName("fixedseeds");
    m_address_manager.Add(seeds, source, std::chrono::seconds{0});
    LogAtInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
    return true;
}

// Refuses an entry that repeats a stored name or resolves to the same numeric address and port, so
// two spellings of one endpoint count once. Hostnames give no valid numeric service and are
// compared by text alone.
bool CConnman::AddManualNode(const AddedNodeEntry& entry)
{
    const CService service{ResolveNumericService(entry.m_added_node, DefaultPortFor(entry.m_added_node))};
    // Held from the search through the insertion, so two callers cannot both add the same node.
    LockGuard lock{m_added_node_entries_mutex};
    for (const AddedNodeEntry& existing : m_added_node_entries) {
        if (existing.m_added_node == entry.m_added_node) return false;
        if (service.IsValid() &&
            ResolveNumericService(existing.m_added_node, DefaultPortFor(existing.m_added_node)) == service) {
            return false;
        }
    }
    m_added_node_entries.push_back(entry);
    return true;
}

// Matches the exact text given when adding; another spelling of the same address is not found.
// Connections already open are not touched here.
bool CConnman::RemoveManualNode(const std::string& name)
{
    LockGuard lock{m_added_node_entries_mutex};
    const auto it{std::ranges::find(m_added_node_entries, name, &AddedNodeEntry::m_added_node)};
    if (it == m_added_node_entries.end()) return false;
    m_added_node_entries.erase(it);
    return true;
}

// Pairs the added nodes with the connected ones. Both lists are read under their own mutex, one
// after the other, so the locks are never nested and the matching runs with neither held; the
// result is a snapshot that may be out of date on return.
std::vector<AddedNodeStatus> CConnman::AddedNodeStatuses(bool include_connected) const
{
    std::vector<AddedNodeEntry> entries;
    {
        LockGuard lock{m_added_node_entries_mutex};
        entries = m_added_node_entries;
    }
    std::map<CService, bool> by_address;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        LockGuard lock{m_connected_nodes_mutex};
        for (const CNode* node : m_connected_nodes) {
            // If several nodes share an address, emplace keeps the first, and with it that node's
            // inbound flag.
            if (node->m_address.IsValid()) by_address.emplace(node->m_address, node->IsInbound());
            if (!node->m_peer_name.empty())
                by_name.emplace(node->m_peer_name, std::pair{node->IsInbound(), CService{node->m_address}});
        }
    }
    std::vector<AddedNodeStatus> out;
    for (const AddedNodeEntry& entry : entries) {
        const CService service{
            ReinterpretIPv6AsCJDNS(ResolveNumericService(entry.m_added_node, DefaultPortFor(entry.m_added_node)))};
        AddedNodeStatus status{entry, CService{}, false, false};
        // Numeric entries are matched by address and port only, the rest by the name the
        // connection was opened with. A valid address without a match does not fall back to the
        // name.
        if (service.IsValid()) {
            if (const auto it{by_address.find(service)}; it != by_address.end()) {
                status.resolved = service;
                status.connected = true;
                status.inbound = it->second;
            }
        } else if (const auto it{by_name.find(entry.m_added_node)}; it != by_name.end()) {
            status.resolved = it->second.second;
            status.connected = true;
            status.inbound = it->second.first;
        }
        if (status.connected && !include_connected) continue;
        out.push_back(status);
    }
    return out;
}

void CConnman::AddedNodeThread()
{
    while (true) {
        // Blocks until a manual slot is free. The grant then takes over that permit and hands it
        // back when it is released or goes out of scope.
        m_manual_slots->acquire();
        SlotGrant grant{*m_manual_slots};
        // The acquire above may have blocked for long, so the interrupt is tested before any work
        // starts.
        if (m_net_interrupt->is_interrupted()) return;
        const std::vector<AddedNodeStatus> list{AddedNodeStatuses(false)};
        if (list.empty()) {
            ProcessRetryQueue();
            if (!m_net_interrupt->wait_for(2s)) return;
            continue;
        }
        for (const AddedNodeStatus& status : list) {
            // The address is left empty and the entry's text is passed as the destination. The
            // grant moves along, so a connection that is established can keep the slot.
            OpenOutboundConnection(CAddress{CService{}, NODE_NONE, NAME_TARGET_TIME}, false, std::move(grant),
                                   status.entry.m_added_node.c_str(), ConnectionType::MANUAL,
                                   status.entry.m_use_v2, std::nullopt);
            if (!m_net_interrupt->wait_for(SHORT_STEP)) return;
            // Gives the permit back if the attempt did not take it, which must happen before
            // asking for the next one.
            grant.Release();
            // Does not block: with no slot free, the remaining entries are left for a later round,
            // which builds a new list.
            if (!m_manual_slots->try_acquire()) break;
            grant = SlotGrant{*m_manual_slots};
        }
        // Frees an unused slot before the long wait, so it is not tied up for 60 seconds.
        grant.Release();
        ProcessRetryQueue();
        if (!m_net_interrupt->wait_for(60s)) return;
    }
}
