// Construction, options, start, interruption, joining and the stop of all
// nodes, plus the small node-independent operations.
#include <node/net/connman.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <node/kernel/ui_interface.h>
#include <node/net/addrdb.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/local_addresses.h>
#include <node/net/netgroup.h>
#include <node/net/proxy.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/scheduler.h>
#include <util/threads/sync.h>
#include <util/threads/thread.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace {

/** How many units a semaphore of this size may hold; larger counts would be
 *  undefined for the standard semaphore. */
ptrdiff_t SlotCount(int n) { return std::max(n, 0); }

} // namespace

// Starts no thread. Applying default options gives the limits defined values before Start applies
// the real ones. `interrupt_net` must not be null: Interrupt, which the destructor runs,
// dereferences it.
CConnman::CConnman(uint64_t randomizer_key0, uint64_t randomizer_key1, AddrMan& addrman,
                   const NetGroupManager& netgroupman, const CChainParams& params, bool network_active,
                   std::shared_ptr<CThreadInterrupt> interrupt_net)
    : m_address_manager{addrman}, m_netgroup_manager{netgroupman}, m_randomizer_key0{randomizer_key0},
      m_randomizer_key1{randomizer_key1}, m_net_interrupt{std::move(interrupt_net)}, m_chain_params{params},
      m_recv_buffer(65536)
{
    SetTryNewOutboundPeer(false);
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
}

// The order matters: Interrupt makes the threads leave their waits, JoinThreads then can finish,
// and only after that does StopNodes free nodes that those threads might still have been using.
CConnman::~CConnman()
{
    Interrupt();
    JoinThreads();
    StopNodes();
}

void CConnman::ApplyOptions(const Options& o)
{
    m_local_service_flags = o.local_services;
    // A negative count would make every limit below negative; none is meant.
    const int n{std::max(o.automatic_connections, 0)};
    // The total is shared out in order: full relay first, then block relay, and inbound gets the
    // rest. With n = 125 and a feeler target of 1 that is 8, 2 and 125 - 11 = 114 inbound; with n
    // = 9 it is 8, 1 and, as 9 - 10 is negative, 0 inbound.
    m_automatic_target = n;
    m_full_relay_target = std::min(8, n);
    m_block_relay_target = std::min(2, n - m_full_relay_target);
    m_automatic_outbound_target = m_full_relay_target + m_block_relay_target + m_feeler_target;
    m_inbound_limit = std::max(0, n - m_automatic_outbound_target);
    // Rounded down: 50 percent of 114 inbound places is 57, of 5 places 2. Converting a double
    // that does not fit an int is undefined, so a negative, NaN or too large result becomes 0
    // instead.
    const double relay{std::trunc(o.inbound_relay_percent / 100.0 * m_inbound_limit)};
    m_inbound_relay_limit =
        relay > 0 && relay < std::numeric_limits<int>::max() ? static_cast<int>(relay) : 0;

    m_use_address_manager = o.use_address_manager;
    m_ui_interface = o.ui_interface;
    m_msgproc = o.message_processor;
    m_ban_manager = o.ban_manager;
    m_send_buffer_limit = o.send_buffer_limit;
    m_receive_flood_bytes = o.receive_flood_bytes;
    m_peer_timeout = o.peer_timeout;
    {
        LockGuard lock{m_sent_stats_mutex};
        m_upload_target = o.upload_target;
    }
    m_inbound_whitelist = o.inbound_whitelist;
    m_outbound_whitelist = o.outbound_whitelist;
    {
        LockGuard lock{m_added_node_entries_mutex};
        // Uses the service flags stored at the top, so those must be set first. The entries are
        // appended to the ones already held, whereas the other options replace their old values.
        const bool use_v2{(m_local_service_flags.load() & NODE_P2P_V2) != 0};
        for (const std::string& name : o.addnode_entries)
            m_added_node_entries.push_back({name, use_v2});
    }
    m_tor_bind_addresses = o.tor_binds;
    m_force_relay_whitelisted = o.force_relay_whitelisted;
    m_relay_whitelisted = o.relay_whitelisted;
    m_capture_messages = o.capture_messages;
}

// `handle` must not hold a running thread, since assigning over a joinable std::thread terminates
// the program. `name` is captured as a view, so its characters must outlive the thread; string
// literals do.
void CConnman::StartThread(std::thread& handle, std::string_view name, void (CConnman::*body)())
{
    handle = std::thread{[this, name, body] { util::TraceThread(name, [this, body] { (this->*body)(); }); }};
}

// Options come first because the steps after them read the members they set. Listening sockets,
// slots and cleared stop flags are all in place before the first thread starts, as the threads
// rely on them.
bool CConnman::Start(CScheduler& scheduler, const Options& o)
{
    ApplyOptions(o);
    if (g_listen && !BindAll(o)) {
        if (m_ui_interface) {
            m_ui_interface->ThreadSafeMessageBox(
                BilingualFromLiteral(
                    TranslatableLiteral{"Failed to listen on any port. Use -listen=0 if you want this."}),
                UserInterfaceSignals::STYLE_ERROR);
        }
        return false;
    }
    if (o.accept_i2p) {
        if (const std::optional<Proxy> i2p_proxy{ProxyForNetwork(NET_I2P)}) {
            // The old session is destroyed before the new one is built; assignment alone would
            // construct the new one while the old one still existed.
            m_i2p_session.reset();
            m_i2p_session =
                std::make_unique<i2p::sam::Session>(i2p::PrivateKeyPath(gArgs), *i2p_proxy, m_net_interrupt);
        }
    }
    std::vector<std::string> seed_nodes{o.seed_nodes};
    // A Fisher-Yates shuffle, so that the configured order does not decide which seed is tried
    // first. The check for empty is needed because size() - 1 would wrap around to a huge index.
    if (!seed_nodes.empty()) {
        FastRandomContext rng;
        for (size_t i = seed_nodes.size() - 1; i > 0; --i)
            std::swap(seed_nodes[i], seed_nodes[rng.UniformBelow(i + 1)]);
    }
    if (m_use_address_manager) {
        m_anchor_addresses = ReadAnchors(AnchorsPath(gArgs));
        if (m_anchor_addresses.size() > 2) m_anchor_addresses.resize(2);
        LogAtInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchor_addresses.size());
    }
    if (m_ui_interface) m_ui_interface->InitMessage("Starting network threads\u2026");
    // From here on StopNodes saves the addresses and anchors. If Start fails earlier, the flag
    // stays false and the stored files are not written.
    m_addresses_loaded = true;

    // Slots are made only when there are none; StopNodes drops them, so a later Start sizes them
    // anew. The smaller value counts because the outbound target includes feelers: with n = 5 and
    // one feeler the target is 6, but 5 slots are made.
    if (!m_outbound_slots) {
        m_outbound_slots = std::make_unique<ConnectionSlots>(
            SlotCount(std::min(m_automatic_outbound_target, m_automatic_target)));
    }
    if (!m_manual_slots) m_manual_slots = std::make_unique<ConnectionSlots>(SlotCount(m_manual_target));

    assert(m_msgproc && "m_msgproc");
    // Stop signals left from an earlier Interrupt are cleared before any thread exists; a new
    // thread would otherwise see them and end at once.
    m_net_interrupt->clear();
    m_dns_retry_requested = false;
    m_msghand_interrupt = false;
    {
        LockGuard lock{m_wake_mutex};
        m_wake_flag = false;
    }

    StartThread(m_net_thread, "net", &CConnman::SocketHandlerThread);
    if (gArgs.GetBoolOption("-dnsseed", true)) {
        StartThread(m_dnsseed_thread, "dnsseed", &CConnman::DnsSeedThread);
    } else {
        LogAtInfo("DNS seeding disabled\n");
    }
    StartThread(m_addcon_thread, "addcon", &CConnman::AddedNodeThread);
    if (o.use_address_manager && !o.connect_targets.empty()) {
        if (m_ui_interface) {
            m_ui_interface->ThreadSafeMessageBox(BilingualFromLiteral(TranslatableLiteral{
                                                     "Cannot provide specific connections and have addrman "
                                                     "find outgoing connections at the same time."}),
                                                 UserInterfaceSignals::STYLE_ERROR);
        }
        return false;
    }
    if (o.use_address_manager || !o.connect_targets.empty()) {
        m_seed_nodes = std::move(seed_nodes);
        // Started by hand because the body takes arguments, which StartThread cannot pass. The
        // targets are copied into the thread, as `o` is only a reference and may be gone while the
        // thread runs.
        m_opencon_thread = std::thread{[this, connect = o.connect_targets] {
            util::TraceThread("opencon", [&] { ThreadOpenConnections(connect, m_seed_nodes); });
        }};
    }
    StartThread(m_msghand_thread, "msghand", &CConnman::MessageHandlerThread);
    if (m_i2p_session) StartThread(m_i2paccept_thread, "i2paccept", &CConnman::I2PAcceptThread);
    if (gArgs.GetBoolOption("-privatebroadcast", false)) {
        StartThread(m_privbcast_thread, "privbcast", &CConnman::ThreadPrivateBroadcast);
    }

    // Every 15 minutes, and the asmap check below every 24 hours. Both tasks capture `this`, so
    // the scheduler must no longer run them once this object is destroyed.
    scheduler.scheduleEvery([this] { DumpAddresses(); }, std::chrono::milliseconds{900000});
    if (m_netgroup_manager.HasAsmap()) {
        RunAsmapHealthCheck();
        scheduler.scheduleEvery([this] { RunAsmapHealthCheck(); }, std::chrono::milliseconds{86400000});
    }
    return true;
}

// Only signals and never waits for a thread; JoinThreads does that. Each kind of wait needs its
// own wake-up: condition variable, interrupt objects, semaphores and the atomic counter.
void CConnman::Interrupt()
{
    {
        // Set under the mutex so that the message handler cannot check the flag, miss the change
        // and then go to sleep after the notification has passed.
        LockGuard lock{m_wake_mutex};
        m_msghand_interrupt = true;
    }
    m_wake_cv.notify_all();
    m_net_interrupt->trigger();
    WakeSocketThread();
    g_proxy_interrupt.trigger();
    // Frees enough units for threads blocked on a slot to go on and notice the interrupt. The
    // pointers are null when Start never got as far as making the slots.
    if (m_outbound_slots) m_outbound_slots->release(SlotCount(m_automatic_outbound_target));
    if (m_manual_slots) m_manual_slots->release(SlotCount(m_manual_target));
    m_private_broadcast_slots.release();
    // Makes the counter nonzero, which is what ends WaitPrivateBroadcastPending. The unit stands
    // for no real broadcast.
    AddPrivateBroadcastPending(1);
}

// Call after Interrupt, or a join may block for good. Threads that were never started are not
// joinable and are skipped, and so are those already joined, which makes a second call harmless.
void CConnman::JoinThreads()
{
    for (std::thread* t : {&m_privbcast_thread, &m_i2paccept_thread, &m_msghand_thread, &m_opencon_thread,
                           &m_addcon_thread, &m_dnsseed_thread, &m_net_thread}) {
        if (t->joinable()) t->join();
    }
}

void CConnman::StopNodes()
{
    if (m_addresses_loaded) {
        DumpAddresses();
        m_addresses_loaded = false;
        if (m_use_address_manager) {
            // Must be collected before the node list is emptied below. The limit of two matches
            // the one Start applies when it reads the anchors back.
            std::vector<CAddress> anchors{BlockRelayOnlyAddresses()};
            if (anchors.size() > 2) anchors.resize(2);
            DumpAnchors(AnchorsPath(gArgs), anchors);
        }
    }
    // The list is moved out under the lock and the nodes are destroyed after it is released, so
    // FinalizeNode does not run with m_connected_nodes_mutex held.
    std::vector<CNode*> nodes;
    {
        LockGuard lock{m_connected_nodes_mutex};
        nodes.swap(m_connected_nodes);
    }
    for (CNode* node : nodes) {
        LogAtDebug(KzLog::NET, "Stopping node, %s", node->DisconnectLogText());
        node->CloseSocketDisconnect();
        DestroyNode(node);
    }
    for (CNode* node : m_disconnected_nodes)
        DestroyNode(node);
    m_disconnected_nodes.clear();
    // The socket handler's bookkeeping named some of the destroyed nodes.
    m_paused_receivers.clear();
    m_inactivity_nodes.clear();
    m_unwatched_nodes = 0;
    {
        LockGuard lock{m_retry_queue_mutex};
        m_retry_queue.clear();
    }
    m_listen_sockets.clear();
    m_outbound_slots.reset();
    m_manual_slots.reset();
}

// Takes over the node: the message processor gets to drop its state while the node still exists,
// then the node is deleted. The caller must not leave the pointer in any list.
void CConnman::DestroyNode(CNode* node)
{
    assert(node && "pnode");
    m_msgproc->FinalizeNode(*node);
    delete node;
}

// The id keeps uses apart: the same data hashed under two ids gives unrelated values although the
// keys are the same. The caller appends its data to the returned hasher.
SipHasher CConnman::KeyedRandomizer(uint64_t id) const
{
    SipHasher hasher{m_randomizer_key0, m_randomizer_key1};
    hasher.AppendWord(id);
    return hasher;
}

// Addresses of one network group get the same value under the same keys, so groups can be compared
// by number without revealing a predictable order.
uint64_t CConnman::KeyedNetGroup(const CNetAddr& address) const
{
    const std::vector<unsigned char> group{m_netgroup_manager.NetGroupOf(address)};
    return KeyedRandomizer(RANDOMIZER_ID_NETGROUP).Append(group).Digest();
}

uint16_t CConnman::DefaultPortFor(Network network) const
{
    return network == NET_I2P ? 0 : m_chain_params.DefaultPort();
}

uint16_t CConnman::DefaultPortFor(const std::string& destination) const
{
    CNetAddr addr;
    if (addr.SetSpecialName(destination) && addr.EffectiveNetwork() == NET_I2P) return 0;
    return m_chain_params.DefaultPort();
}

uint32_t CConnman::MappedASNumber(const CNetAddr& address) const
{
    return m_netgroup_manager.MappedASNumber(address);
}

// More than one means that the network stays connected after one of its outbound peers is dropped.
bool CConnman::SeveralOutboundOnNetwork(Network network) const { return m_outbound_per_network[network] > 1; }

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_try_extra_full_relay = flag;
    LogAtDebug(KzLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::RunAsmapHealthCheck()
{
    const std::vector<CAddress> v4{CollectKnownAddresses(0, 0, NET_IPV4, false)};
    const std::vector<CAddress> v6{CollectKnownAddresses(0, 0, NET_IPV6, false)};
    std::vector<CNetAddr> clearnet;
    clearnet.reserve(v4.size() + v6.size());
    for (const auto* list : {&v4, &v6}) {
        for (const CAddress& addr : *list)
            clearnet.push_back(static_cast<const CNetAddr&>(addr));
    }
    m_netgroup_manager.ASMapHealthCheck(clearnet);
}

// Bans are filtered after the address manager has applied the limits, so the result can be shorter
// than asked for: 1000 addresses of which 30 are banned or discouraged give 970. Without a ban
// manager nothing is removed.
std::vector<CAddress> CConnman::CollectKnownAddresses(size_t max_addresses, size_t max_pct,
                                                      std::optional<Network> network, bool filtered) const
{
    std::vector<CAddress> addresses{m_address_manager.GetAddr(max_addresses, max_pct, network, filtered)};
    if (m_ban_manager) {
        std::erase_if(addresses, [this](const CAddress& addr) {
            return m_ban_manager->IsAddressDiscouraged(addr) || m_ban_manager->IsAddressBanned(addr);
        });
    }
    return addresses;
}

void CConnman::DumpAddresses()
{
    const auto start{std::chrono::steady_clock::now()};
    SaveAddrman(gArgs, m_address_manager);
    const auto ms{
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    LogAtDebug(KzLog::NET, "Flushed %d addresses to peers.dat %dms", m_address_manager.Count(), ms.count());
}

std::vector<CAddress> CConnman::BlockRelayOnlyAddresses() const
{
    std::vector<CAddress> addresses;
    LockGuard lock{m_connected_nodes_mutex};
    for (const CNode* node : m_connected_nodes) {
        if (node->m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) addresses.push_back(node->m_address);
    }
    return addresses;
}

// The notification is required: a thread blocked in an atomic wait need not notice a changed value
// by itself.
void CConnman::AddPrivateBroadcastPending(size_t n)
{
    m_private_broadcast_pending.fetch_add(n);
    m_private_broadcast_pending.notify_all();
}

// Subtracts without going below zero and returns the new count: 5 less 2 gives 3, while 3 less 5
// gives 0 instead of wrapping. A failed exchange reloads `current`, so `next` is computed again
// from the fresh value. No notification is needed, as waiters wait only for a nonzero count.
size_t CConnman::TakePrivateBroadcastPending(size_t n)
{
    size_t current{m_private_broadcast_pending.load()};
    size_t next;
    do {
        next = n < current ? current - n : 0;
    } while (!m_private_broadcast_pending.compare_exchange_weak(current, next));
    return next;
}

// Blocks while the count is 0 and returns at once otherwise. Interrupt also raises the count, so a
// caller has to check for a stop before treating the return as work to do.
void CConnman::WaitPrivateBroadcastPending() const { m_private_broadcast_pending.wait(0); }
