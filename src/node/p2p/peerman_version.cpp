// The version handshake: our "version", the handling of the peer's
// "version" and "verack", the negotiation messages accepted before
// "verack", and the final alert for very old peers.
#include <node/p2p/peerman_impl.h>

#include <common/net/netaddress.h>
#include <node/kernel/validation_lock.h>
#include <node/net/addrman.h>
#include <node/net/local_addresses.h>
#include <node/net/proxy.h>
#include <node/p2p/user_agent.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>
#include <ios>

namespace {

using Addr16 = std::array<uint8_t, 16>;

/** A port as it travels in "version": two bytes, big-endian. */
std::array<uint8_t, 2> PortBytes(uint16_t port)
{
    // Port 8333 is 0x208d, so it goes out as 0x20, 0x8d, whatever the byte order of the machine.
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

/** A CompactSize-counted string of at most `limit` bytes. */
std::string ReadLimitedString(DataStream& stream, size_t limit, const char* error)
{
    const uint64_t size{ReadCompactSize(stream)};
    // The count comes from the peer, so it is tested before the string is allocated; a huge
    // claimed length costs no memory.
    if (size > limit) throw std::ios_base::failure(error);
    std::string text(size, '\0');
    stream.read(std::as_writable_bytes(std::span{text.data(), text.size()}));
    return text;
}

std::string MappedAsText(uint32_t mapped_as)
{
    // Zero stands for "no mapping" and gives an empty string. The leading comma lets callers
    // append the result straight after DescribeForLog().
    return mapped_as != 0 ? tinyformat::FormatToString(", mapped_as=%d", mapped_as) : std::string{};
}

} // namespace

// Sends our side of the handshake. On a private broadcast connection the fields that would
// describe this node (services, time, height, relay flag, user agent, version) are replaced by
// zeros or fixed constants, and the peer's address is withheld; only the nonce still comes from
// the connection. A field added here needs the same treatment, or it would tell such connections
// apart.
void PeerManagerImpl::PushNodeVersion(CNode& node, const Peer& peer)
{
    const bool private_broadcast{node.m_connection_type == ConnectionType::PRIVATE_BROADCAST};
    const int version{private_broadcast ? PRIVATE_BROADCAST_PROTOCOL_VERSION : PROTOCOL_VERSION};
    const uint64_t services{private_broadcast ? uint64_t{0} : uint64_t{peer.m_offered_services}};
    const int64_t time{private_broadcast ? 0 : GetTimeSeconds()};
    const int height{private_broadcast ? 0 : m_best_height.load()};
    // ProcessSendTxRcncl repeats the TxsUnwantedFrom test and disconnects a peer that offers
    // reconciliation after being told 0 here, so the two must stay in step.
    const bool relay{!private_broadcast && !TxsUnwantedFrom(node)};
    const std::string user_agent{private_broadcast ? std::string{PRIVATE_BROADCAST_USER_AGENT}
                                                   : UserAgentText()};

    // The peer learns how we see it only when that address means something
    // outside: a public address that is not one of our proxies.
    const CAddress& addr{node.m_address};
    const bool tell_address{!private_broadcast && addr.IsPubliclyRoutable() && !IsProxyAddress(addr) &&
                            addr.FitsLegacyAddrFormat()};
    // When the address is withheld, sixteen zero bytes and port 0 keep the message layout
    // unchanged.
    Addr16 their_addr{};
    uint16_t their_port{0};
    if (tell_address) {
        addr.ToLegacyArray16(their_addr);
        their_port = addr.PortNumber();
    }
    // These services are sent even when the address itself is withheld, except on private
    // broadcast.
    const uint64_t their_services{private_broadcast ? uint64_t{0} : uint64_t{addr.m_services}};

    // The argument types fix the wire widths, so the explicit int32_t and uint8_t matter. The
    // second services field, the zero address and port 0 fill the slot for our own address without
    // revealing it; they take 8 + 16 + 2 bytes, the same 26 that ProcessVersion skips.
    MakeAndPushMessage(node, "version", int32_t{version}, services, time, their_services, their_addr,
                       PortBytes(their_port), services, Addr16{}, PortBytes(0), node.m_local_nonce,
                       user_agent, int32_t{height}, uint8_t{relay});

    LogAtDebug(
        KzLog::NET, "send version message: version=%d, blocks=%d%s, txrelay=%d, peer=%d\n", version, height,
        g_log_ips ? tinyformat::FormatToString(", them=%s", CService{addr, their_port}.FormatAddressPort())
                  : std::string{},
        relay, node.m_id);
}

// Runs in a fixed order: parse, reject unsuitable peers, answer an inbound peer with our own
// version, store what was negotiated, send the negotiation messages, then "verack". A rejected
// peer is only marked for disconnect and the method returns, so later steps may rely on the
// earlier checks having passed.
void PeerManagerImpl::ProcessVersion(CNode& node, Peer& peer, DataStream& payload)
{
    // The stored version doubles as the "already handled" mark. It is set further down, after the
    // rejections, and keeps the counters and samples below from being fed twice by one connection.
    if (node.m_protocol_version != 0) {
        LogAtDebug(KzLog::NET, "redundant version message from peer=%d\n", peer.m_id);
        return;
    }
    int32_t version{0};
    uint64_t services_bits{0};
    int64_t their_time{0};
    uint64_t ignored_services{0};
    Addr16 me_bytes{};
    std::array<uint8_t, 2> me_port{};
    // These fields are required: 4 + 8 + 8 + 8 + 16 + 2 = 46 bytes. Whatever follows is optional
    // and read only while bytes remain.
    payload >> version >> services_bits >> their_time >> ignored_services >> me_bytes >> me_port;
    CNetAddr me_addr;
    me_addr.SetFromLegacyIPv6Bytes(me_bytes);
    // The port is joined from big-endian bytes: 0x20 and 0x8d give 0x208d, which is 8333.
    const CService addr_me{me_addr, static_cast<uint16_t>(me_port[0] << 8 | me_port[1])};
    const NodeServices services{static_cast<NodeServices>(services_bits)};
    const ConnectionType type{node.m_connection_type};

    // An inbound peer's address is merely where it connected from, so it teaches the address
    // manager nothing. This comes before the services check, so the record is updated even for a
    // peer dropped just below.
    if (type != ConnectionType::INBOUND && type != ConnectionType::PRIVATE_BROADCAST) {
        m_addrman.UpdateServices(node.m_address, services);
    }
    // Inbound and feeler connections are not in this list and may lack the desired services.
    if (type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::BLOCK_RELAY_ONLY ||
        type == ConnectionType::ADDR_FETCH || type == ConnectionType::PRIVATE_BROADCAST) {
        const NodeServices desired{DesiredServices(services)};
        // Every desired bit must be offered. With 0x9 desired and 0x1 offered, the masked value is
        // 0x1, which differs from 0x9, and the peer is dropped.
        if ((services & desired) != desired) {
            LogAtDebug(KzLog::NET,
                       "peer does not offer the expected services (%08x offered, %08x expected), %s",
                       uint64_t{services}, uint64_t{desired}, node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return;
        }
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        LogAtDebug(KzLog::NET, "peer using obsolete version %i, %s", version, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }

    // These values stand when the peer's message ends early. A missing relay byte means the peer
    // wants transactions, hence true.
    uint64_t nonce{1};
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};
    if (!payload.empty()) {
        // The sender's services, address and port: nobody trusts them.
        payload.ignore(8 + 16 + 2);
    }
    // The optional fields have no tags, only positions, so they must be read in exactly this
    // order, with a test for remaining bytes before each.
    if (!payload.empty()) payload >> nonce;
    if (!payload.empty()) {
        // The length limit applies to the raw bytes, before filtering. The filtered text is what
        // gets logged and stored.
        user_agent = FilterAllowedChars(
            ReadLimitedString(payload, MAX_SUBVERSION_LENGTH, "String length limit exceeded"));
    }
    // The height is used for the log line alone; no decision here depends on it.
    if (!payload.empty()) payload >> start_height;
    if (!payload.empty()) {
        uint8_t relay_byte{0};
        payload >> relay_byte;
        relay = relay_byte != 0;
    }

    if (type == ConnectionType::INBOUND) {
        // If we dialled ourselves, the accepting side sees a nonce that we sent out. This is
        // tested before PushNodeVersion, so no reply goes back over such a connection.
        if (!m_connman.NonceUnused(nonce)) {
            LogAtInfo("connected to self at %s, disconnecting\n", node.m_address.FormatAddressPort());
            node.m_marked_for_disconnect = true;
            return;
        }
        if (addr_me.IsPubliclyRoutable()) MarkLocalSeen(addr_me);
        // An inbound peer speaks first; our version leaves only after its own has passed the
        // checks above.
        PushNodeVersion(node, peer);
    }

    const int ours{type == ConnectionType::PRIVATE_BROADCAST ? PRIVATE_BROADCAST_PROTOCOL_VERSION
                                                             : PROTOCOL_VERSION};
    // Both sides speak the older protocol: a peer at 70015 and our 70016 would give 70015.
    const int common{std::min<int>(version, ours)};
    // ProcessWtxidRelay, ProcessFeature and ProcessVerack compare against this value, so it has to
    // be stored before the peer's next message is handled.
    node.m_common_version = common;
    node.m_protocol_version = version;
    node.m_has_wanted_services = HasDesiredServices(services);
    peer.m_peer_services = services;
    node.SetReportedLocalAddress(addr_me);
    {
        // A string cannot be replaced atomically, so readers and this write share the mutex.
        LockGuard lock{node.m_user_agent_mutex};
        node.m_user_agent = user_agent;
    }

    // Relay state exists only where transactions may flow: the peer wants them now, or we offer
    // bloom filters and it may switch relay on later. Feelers and block-relay-only peers get none,
    // so users of GetTxRelay() must test for null.
    if (type != ConnectionType::FEELER && type != ConnectionType::BLOCK_RELAY_ONLY &&
        (relay || (peer.m_offered_services & NODE_BLOOM))) {
        TxRelayState* tx_relay{peer.SetTxRelay()};
        {
            LockGuard lock{tx_relay->m_bloom_filter_mutex};
            tx_relay->m_relay_txs = relay;
        }
        if (relay) node.m_relays_transactions = true;
    }

    const uint32_t mapped_as{m_connman.MappedASNumber(node.m_address)};
    LogAtDebug(KzLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, %s%s",
               user_agent.empty() ? std::string{"<no user agent>"} : user_agent, version, start_height,
               addr_me.FormatAddressPort(), relay, node.DescribeForLog(), MappedAsText(mapped_as));

    // Private broadcast leaves the common path here. It sends no negotiation messages, no
    // "getaddr", and adds nothing to the address manager or the clock samples. The transaction
    // itself follows in ProcessVerack.
    if (type == ConnectionType::PRIVATE_BROADCAST) {
        if (relay) {
            MakeAndPushMessage(node, "verack");
        } else {
            LogAtDebug(KzLog::PRIVATEBROADCAST,
                       "Disconnecting: does not support transaction relay (connected in vain), %s",
                       node.DescribeForLog());
            node.m_marked_for_disconnect = true;
        }
        return;
    }

    // These messages must precede our "verack"; our own handlers disconnect a peer that sends them
    // later.
    if (common >= WTXID_RELAY_VERSION) {
        MakeAndPushMessage(node, "wtxidrelay");
        MakeAndPushMessage(node, "sendaddrv2");
        TxRelayState* tx_relay{peer.GetTxRelay()};
        // The flag is copied so that the filter mutex is released before the reconciliation code
        // is called.
        bool relays{false};
        if (tx_relay) {
            LockGuard lock{tx_relay->m_bloom_filter_mutex};
            relays = tx_relay->m_relay_txs;
        }
        if (m_txreconciliation && relays && type != ConnectionType::ADDR_FETCH &&
            !m_opts.ignore_incoming_txs) {
            // Without this step, the peer's own "sendtxrcncl" would be answered with
            // NotPreRegistered and ignored. The returned salt is our half of the exchange.
            const uint64_t salt{m_txreconciliation->PreRegisterPeer(peer.m_id)};
            MakeAndPushMessage(node, "sendtxrcncl", uint32_t{TXRECONCILIATION_VERSION}, salt);
        }
    }

    // A peer turned away here gets no "verack" and is not counted as a download peer.
    if (MaybeDisconnectForTxRelayCapacity(node, "version", node.m_id)) return;
    MakeAndPushMessage(node, "verack");

    {
        MainLock lock{cs_main};
        NodeState* state{State(node.m_id)};
        const bool serves_blocks{(services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
        // An inbound peer is preferred only with the NoBan permission, and an address fetch
        // connection not at all, even if it serves blocks.
        const bool preferred{type != ConnectionType::ADDR_FETCH && serves_blocks &&
                             (type != ConnectionType::INBOUND ||
                              HasPermission(node.m_permissions, NetPermissionFlags::NoBan))};
        if (state) {
            // The flag and the counter change together under cs_main. Since a repeated "version"
            // returns at the top, a peer raises the counter at most once.
            state->m_preferred_download = preferred;
            m_num_preferred_download_peers += preferred ? 1 : 0;
        }
    }

    // EnableAddrRelay stands last so that it is not called for the connection types ruled out
    // before it.
    if (type != ConnectionType::INBOUND && type != ConnectionType::FEELER &&
        type != ConnectionType::BLOCK_RELAY_ONLY && EnableAddrRelay(node, peer)) {
        MakeAndPushMessage(node, "getaddr");
        peer.m_getaddr_sent = true;
        // The answer to our own request is not rate-limited.
        peer.m_addr_token_bucket += MAX_ADDR_TO_SEND;
    }
    // The address has now proved to lead to a usable peer. Feelers must reach this line too, which
    // is why they are dropped only at the end.
    if (type != ConnectionType::INBOUND) m_addrman.Good(node.m_address, AddrManNow());

    // The clamp keeps a negative peer time from overflowing the subtraction. A peer at 1000 while
    // we are at 1060 gives -60: negative means its clock is behind ours.
    const std::chrono::seconds offset{std::max<int64_t>(their_time, 0) - GetTimeSeconds()};
    peer.m_time_offset = offset;
    // Inbound peers keep their offset for display but do not move the median, since they chose us
    // and not we them.
    if (type != ConnectionType::INBOUND) {
        m_outbound_time_offsets.Add(offset);
        m_outbound_time_offsets.WarnIfOutOfSync();
    }

    if (common <= FINAL_ALERT_VERSION) PushFinalAlert(node);

    // A feeler exists to test the address, and that result has been recorded above.
    if (type == ConnectionType::FEELER) {
        LogAtDebug(KzLog::NET, "feeler connection completed, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
    }
}

// Completes the handshake. By now the peer's choices are final, since the negotiation handlers
// refuse messages once m_handshake_done is set, so the choices can be handed on to the download
// and reconciliation code.
void PeerManagerImpl::ProcessVerack(CNode& node, Peer& peer)
{
    // This guard makes the rest run once per connection, so OnPeerConnected is not repeated for
    // the same peer.
    if (node.m_handshake_done) {
        LogAtDebug(KzLog::NET, "ignoring redundant verack message from peer=%d\n", peer.m_id);
        return;
    }
    const std::string type_text{ConnectionTypeToText(node.m_connection_type)};
    const std::string transport_text{
        TransportProtocolTypeToText(node.m_transport_impl->GetTransportInfo().type)};
    const std::string mapped_as{MappedAsText(m_connman.MappedASNumber(node.m_address))};
    // Inbound connections appear only in the debug log; the ones we open are logged at info level.
    if (node.IsInbound()) {
        LogAtDebug(KzLog::NET, "New %s peer connected: transport: %s, version: %d, %s%s", type_text,
                   transport_text, node.m_protocol_version.load(), node.DescribeForLog(), mapped_as);
    } else {
        LogAtInfo("New %s peer connected: transport: %s, version: %d, %s%s", type_text, transport_text,
                  node.m_protocol_version.load(), node.DescribeForLog(), mapped_as);
    }

    // The flag is set before the transaction is pushed, and the return skips the compact block and
    // download setup, which such a short connection has no use for.
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        node.m_handshake_done = true;
        PushPrivateBroadcastTx(node);
        return;
    }

    // The 0 asks the peer not to announce blocks by unrequested compact blocks; 2 is the one
    // version ProcessSendCmpct accepts.
    if (node.m_common_version >= SHORT_IDS_BLOCKS_VERSION) {
        MakeAndPushMessage(node, "sendcmpct", uint8_t{0}, uint64_t{2});
    }
    // ProcessSendTxRcncl does not look at "wtxidrelay", as the two may come in either order. The
    // pair is therefore judged here.
    if (m_txreconciliation && (!peer.m_wtxid_relay || !m_txreconciliation->IsPeerRegistered(peer.m_id))) {
        // Reconciliation needs both "wtxidrelay" and "sendtxrcncl" before "verack".
        m_txreconciliation->ForgetPeer(peer.m_id);
    }
    {
        // cs_main is taken before m_txdownload_mutex; code that holds both must keep this order to
        // avoid a deadlock.
        MainLock lock{cs_main};
        const NodeState* state{State(node.m_id)};
        const node::PeerDownloadTraits traits{
            .m_is_preferred = state && state->m_preferred_download,
            .m_has_relay_permission = HasPermission(node.m_permissions, NetPermissionFlags::Relay),
            .m_is_wtxid_relay = peer.m_wtxid_relay};
        LockGuard tx_lock{m_txdownload_mutex};
        m_txdownload.OnPeerConnected(peer.m_id, traits);
    }
    // Set last, after the peer is known to the download code.
    node.m_handshake_done = true;
}

// Has no handshake test, so a peer may send this again later to change its mode; the latest
// message wins.
void PeerManagerImpl::ProcessSendCmpct(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t announce{0};
    uint64_t version{0};
    payload >> announce >> version;
    // The field is a boolean on the wire. It is checked before the version, so a bad value counts
    // as misbehaviour even for versions we would ignore.
    if (announce > 1) {
        Misbehaving(peer, "invalid sendcmpct announce field");
        return;
    }
    // An unknown version is no offence: it is skipped and leaves the earlier settings in place.
    if (version != 2) return;
    MainLock lock{cs_main};
    if (NodeState * state{State(node.m_id)}) {
        state->m_provides_compact = true;
        state->m_wants_hb_compact = announce != 0;
    }
    node.m_hb_compact_from = announce != 0;
}

void PeerManagerImpl::ProcessWtxidRelay(CNode& node, Peer& peer)
{
    // ProcessVerack has already passed m_wtxid_relay on, so a later change would leave the
    // download code with a stale value.
    if (node.m_handshake_done) {
        LogAtDebug(KzLog::NET, "wtxidrelay received after verack, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    // Too old a common version is merely ignored here, whereas ProcessFeature disconnects for it.
    if (node.m_common_version < WTXID_RELAY_VERSION) {
        LogAtDebug(KzLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                   node.m_common_version.load(), peer.m_id);
        return;
    }
    // The exchange returns the old value, so m_wtxid_relay_peers counts a peer once however often
    // it repeats the message.
    if (!peer.m_wtxid_relay.exchange(true)) {
        ++m_wtxid_relay_peers;
    } else {
        LogAtDebug(KzLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", peer.m_id);
    }
}

void PeerManagerImpl::ProcessSendAddrV2(CNode& node, Peer& peer)
{
    if (node.m_handshake_done) {
        LogAtDebug(KzLog::NET, "sendaddrv2 received after verack, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    // Repeating the message changes nothing, so duplicates need no test.
    peer.m_wants_addrv2 = true;
}

// Checks the form of an advertised feature and logs its name; no feature is acted on. The payload
// is a counted string followed by a counted block of bytes, with nothing after it.
void PeerManagerImpl::ProcessFeature(CNode& node, DataStream& payload)
{
    if (node.m_handshake_done) {
        LogAtDebug(KzLog::NET, "feature received after verack, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    const int common{node.m_common_version};
    if (common < FEATURE_NEGOTIATION_VERSION) {
        LogAtDebug(KzLog::NET, "feature received with incompatible version %d, %s", common,
                   node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    std::string id;
    try {
        id = ReadLimitedString(payload, MAX_FEATURE_ID_LENGTH, "String length limit exceeded");
        const uint64_t size{ReadCompactSize(payload)};
        if (size > MAX_FEATURE_PAYLOAD_LENGTH) throw std::ios_base::failure("Vector length limit exceeded");
        payload.ignore(static_cast<size_t>(size));
    } catch (const std::ios_base::failure&) {
        // Clearing the id sends a failed read into the length test below, so malformed and too
        // short ids share one rejection.
        id.clear();
    }
    // An id of "abc" is refused and "abcd" passes. Left-over bytes after the data block also make
    // the message invalid.
    if (id.size() < 4 || !payload.empty()) {
        LogAtDebug(KzLog::NET, "invalid feature payload, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    LogAtDebug(KzLog::NET, "unknown feature advertised: %s", FilterAllowedChars(id));
}

void PeerManagerImpl::ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& payload)
{
    // Tested first, so that with reconciliation disabled even a late or unsuitable message is
    // ignored and costs the peer nothing.
    if (!m_txreconciliation) {
        LogAtDebug(KzLog::NET,
                   "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                   peer.m_id);
        return;
    }
    if (node.m_handshake_done) {
        LogAtDebug(KzLog::NET, "sendtxrcncl received after verack, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (TxsUnwantedFrom(node)) {
        LogAtDebug(KzLog::NET, "sendtxrcncl received to which we indicated no tx relay, %s",
                   node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    TxRelayState* tx_relay{peer.GetTxRelay()};
    bool relays{false};
    // A peer without relay state counts as one that refused transactions.
    if (tx_relay) {
        LockGuard lock{tx_relay->m_bloom_filter_mutex};
        relays = tx_relay->m_relay_txs;
    }
    if (!relays) {
        LogAtDebug(KzLog::NET, "sendtxrcncl received which indicated no tx relay to us, %s",
                   node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    uint32_t version{0};
    uint64_t salt{0};
    payload >> version >> salt;
    // Registered and NotPreRegistered keep the connection; the other two results end it.
    switch (m_txreconciliation->RegisterPeer(peer.m_id, node.IsInbound(), version, salt)) {
    case ReconciliationRegisterResult::Registered:
        return;
    // ProcessVersion pre-registers no address fetch connection and no peer below
    // WTXID_RELAY_VERSION, so their offers can end here without penalty.
    case ReconciliationRegisterResult::NotPreRegistered:
        LogAtDebug(KzLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", peer.m_id);
        return;
    case ReconciliationRegisterResult::AlreadyRegistered:
        LogAtDebug(
            KzLog::NET,
            "txreconciliation protocol violation (sendtxrcncl received from already registered peer), %s",
            node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    case ReconciliationRegisterResult::ProtocolViolation:
        LogAtDebug(KzLog::NET, "txreconciliation protocol violation, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
}

void PeerManagerImpl::PushFinalAlert(CNode& node)
{
    // The retired alert system's last message: it tells very old clients
    // that their alert key is no longer to be trusted.
    std::vector<unsigned char> record;
    // The record is serialized into a byte vector first, because the message carries it as an
    // opaque block with the signature beside it.
    ByteVectorWriter writer{record, 0};
    writer << int32_t{1} << int64_t{0} << int64_t{2147483647} << int32_t{2147483647} << int32_t{2147483646};
    PutCompactSize(writer, 1);
    writer << int32_t{2147483647} << int32_t{0} << int32_t{2147483647};
    PutCompactSize(writer, 0);
    writer << int32_t{2147483647} << std::string{}
           << std::string{"URGENT: Alert key compromised, upgrade required"} << std::string{};
    // A fixed signature of our own: no peer that still reads alerts can
    // check it against any key this network ever had.
    std::vector<unsigned char> signature(70);
    for (size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<unsigned char>(0x5a ^ (i * 7));
    MakeAndPushMessage(node, "alert", record, signature);
}
