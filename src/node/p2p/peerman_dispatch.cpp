// The message loop of the peer manager: one received message per call of
// ProcessMessages, the dispatch by message type behind the two handshake
// gates, and the order of the steps of a send pass.
#include <node/p2p/peerman_impl.h>

#include <node/kernel/validation_lock.h>
#include <node/net/message_capture.h>
#include <node/validation/chainstate.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>

#include <exception>
#include <typeinfo>

namespace {

/** The handshake and negotiation messages, accepted before "verack". */
bool IsNegotiationMessage(const std::string& type)
{
    // Each name listed here needs its own branch in ProcessMessage. The last branch there calls
    // ProcessSendTxRcncl unconditionally, so a new name without a branch would be handled as
    // "sendtxrcncl". "version" is absent because it is dispatched ahead of both gates.
    return type == "verack" || type == "sendheaders" || type == "sendcmpct" || type == "wtxidrelay" ||
           type == "sendaddrv2" || type == "feature" || type == "sendtxrcncl";
}

/** The type name of an exception as the run-time type information has it. */
std::string ExceptionTypeName(const std::exception& e)
{
    // typeid on a reference to a polymorphic class gives the dynamic type, so a derived exception
    // is named as itself even when caught as std::exception. The text is implementation-defined
    // and may be mangled. A leading '*' is dropped: "*Foo" becomes "Foo".
    const char* name{typeid(e).name()};
    return name[0] == '*' ? name + 1 : name;
}

} // namespace

// The result tells whether this peer has more work that can be done now. Older work goes first:
// leftover getdata requests, then an orphan. A new message is taken only when neither step holds
// the round, so a peer's later messages do not overtake its unserved getdata requests.
bool PeerManagerImpl::ProcessMessages(CNode& node, std::atomic<bool>& interrupt)
{
    const PeerRef peer{GetPeerRef(node.m_id)};
    if (!peer) return false;
    // Nothing is taken from an outbound connection before our "version" left.
    if (!node.IsInbound() && !peer->m_version_sent) return false;

    {
        // The lock covers the whole ProcessGetData call but is released before the orphan step.
        // ProcessGetData may leave requests in the queue, which is why the queue is tested again
        // below.
        LockGuard lock{peer->m_getdata_requests_mutex};
        if (!peer->m_getdata_requests.empty()) ProcessGetData(node, *peer, interrupt);
    }
    bool orphan_processed{false};
    {
        // cs_main is taken before m_txdownload_mutex. Code that needs both must keep this order,
        // or two threads could each wait for the lock the other holds.
        MainLock main_lock{cs_main};
        LockGuard tx_lock{m_txdownload_mutex};
        orphan_processed = ProcessOrphanTx(*peer);
    }
    // Tested after the getdata and orphan steps, so a peer marked during either of them gets no
    // further message processed.
    if (node.m_marked_for_disconnect) return false;
    // One orphan settled: the received messages wait for the next round.
    if (orphan_processed) return true;
    {
        LockGuard lock{peer->m_getdata_requests_mutex};
        if (!peer->m_getdata_requests.empty()) return true;
    }
    // A full send buffer: more messages would only queue more replies.
    if (node.m_send_paused) return false;

    auto next{node.TakeNextMessage()};
    if (!next) return false;
    // msg refers into next, so next has to stay alive and unchanged until the end of the method.
    // The second member of the pair is the starting value of more_work.
    CNetMessage& msg{next->first};
    bool more_work{next->second};

    // The capture comes before the dispatch, so a message whose handler throws is recorded too.
    if (m_opts.capture_messages) {
        CaptureMessage(node.m_address, msg.msg_type,
                       std::span<const unsigned char>{UCharCast(msg.payload.data()), msg.payload.size()},
                       /*is_incoming=*/true);
    }

    try {
        ProcessMessage(*peer, node, msg.msg_type, msg.payload, msg.receive_time, interrupt);
        if (interrupt) return false;
        {
            LockGuard lock{peer->m_getdata_requests_mutex};
            // The message just handled can create work that the message queue does not show. If it
            // was the last one queued, more_work starts as false, and a single request left
            // unserved turns it to true so that the peer gets another round.
            if (!peer->m_getdata_requests.empty()) more_work = true;
        }
        LockGuard lock{m_txdownload_mutex};
        if (m_txdownload.HasOrphanWork(peer->m_id)) more_work = true;
    } catch (const std::exception& e) {
        // An exception from a handler costs the peer this message but does not mark the connection
        // for disconnection here. The two checks for extra work are skipped in that case, and
        // more_work keeps the value it had when the exception was thrown.
        LogAtDebug(KzLog::NET, "%s(%s, %u bytes): Exception '%s' (%s) caught\n", "ProcessMessages",
                   FilterAllowedChars(msg.msg_type), msg.payload_size, e.what(), ExceptionTypeName(e));
    } catch (...) {
        LogAtDebug(KzLog::NET, "%s(%s, %u bytes): Unknown exception caught\n", "ProcessMessages",
                   FilterAllowedChars(msg.msg_type), msg.payload_size);
    }
    return more_work;
}

void PeerManagerImpl::ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type,
                                     DataStream& payload, NodeClock::time_point received_time,
                                     const std::atomic<bool>& interrupt)
{
    LogAtDebug(KzLog::NET, "received: %s (%u bytes) peer=%d\n", FilterAllowedChars(msg_type), payload.size(),
               peer.m_id);

    // Dispatched before either gate, so a repeated "version" also reaches ProcessVersion and has
    // to be dealt with there.
    if (msg_type == "version") return ProcessVersion(node, peer, payload);

    // Gate A: nothing but "version" before "version".
    if (node.m_protocol_version == 0) {
        LogAtDebug(KzLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                   FilterAllowedChars(msg_type), peer.m_id);
        return;
    }

    // This branch does not look at m_handshake_done, so a negotiation message that arrives after
    // "verack" still reaches its handler. Any rule about late or repeated ones belongs in the
    // handlers.
    if (IsNegotiationMessage(msg_type)) {
        if (msg_type == "verack") return ProcessVerack(node, peer);
        if (msg_type == "sendheaders") {
            peer.m_prefers_headers = true;
            return;
        }
        if (msg_type == "sendcmpct") return ProcessSendCmpct(node, peer, payload);
        if (msg_type == "wtxidrelay") return ProcessWtxidRelay(node, peer);
        if (msg_type == "sendaddrv2") return ProcessSendAddrV2(node, peer);
        if (msg_type == "feature") return ProcessFeature(node, payload);
        return ProcessSendTxRcncl(node, peer, payload);
    }

    // Gate B: the rest only after the handshake; private-broadcast
    // connections take nothing but the confirmation of their transaction.
    if (!node.m_handshake_done) {
        LogAtDebug(KzLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n",
                   FilterAllowedChars(msg_type), peer.m_id);
        return;
    }
    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST && msg_type != "pong" &&
        msg_type != "getdata") {
        LogAtDebug(KzLog::PRIVATEBROADCAST, "Ignoring incoming message '%s', %s", msg_type,
                   node.DescribeForLog());
        return;
    }

    if (msg_type == "addr" || msg_type == "addrv2") {
        // Both address messages share one path and differ only in the encoding used to read each
        // entry.
        const CAddress::SerParams& params{msg_type == "addr" ? CAddress::LEGACY_NETWORK
                                                             : CAddress::VIP155_NETWORK};
        // The count is checked before anything is read: a peer must not make
        // us decode a whole message of addresses only to refuse it.
        const uint64_t count{ReadCompactSize(payload)};
        if (!EnableAddrRelay(node, peer)) {
            LogAtDebug(KzLog::NET, "ignoring %s message from %s peer=%d\n", msg_type,
                       ConnectionTypeToText(node.m_connection_type), peer.m_id);
            return;
        }
        if (count > MAX_ADDR_TO_SEND) {
            Misbehaving(peer, tinyformat::FormatToString("%s message size = %u", msg_type, count));
            return;
        }
        // The vector is sized only after the bound check, so it holds at most MAX_ADDR_TO_SEND
        // entries; a count equal to the limit is accepted. ProcessAddrs runs after the whole list
        // has been read, so a read that throws halfway hands on none of the addresses.
        std::vector<CAddress> addrs(count);
        WithParamsStream stream{payload, params};
        for (CAddress& addr : addrs)
            stream >> addr;
        return ProcessAddrs(node, peer, std::move(addrs), interrupt);
    }
    if (msg_type == "inv") return ProcessInv(node, peer, payload, interrupt);
    if (msg_type == "getdata") return ProcessGetDataMessage(node, peer, payload, interrupt);
    if (msg_type == "getblocks") return ProcessGetBlocks(node, peer, payload);
    if (msg_type == "getblocktxn") return ProcessGetBlockTxn(node, peer, payload);
    if (msg_type == "getheaders") return ProcessGetHeaders(node, peer, payload);
    if (msg_type == "tx") return ProcessTx(node, peer, payload);
    if (msg_type == "cmpctblock") return ProcessCompactBlock(node, peer, payload);
    if (msg_type == "blocktxn") return ProcessBlockTxn(node, peer, payload);
    if (msg_type == "headers") return ProcessHeaders(node, peer, payload);
    if (msg_type == "block") return ProcessBlock(node, peer, payload);
    if (msg_type == "getaddr") return ProcessGetAddr(node, peer);
    if (msg_type == "mempool") return ProcessMempoolRequest(node, peer);
    if (msg_type == "ping") return ProcessPing(node, payload);
    if (msg_type == "pong") return ProcessPong(node, peer, received_time, payload);
    if (msg_type == "filterload") return ProcessFilterLoad(node, peer, payload);
    if (msg_type == "filteradd") return ProcessFilterAdd(node, peer, payload);
    if (msg_type == "filterclear") return ProcessFilterClear(node, peer);
    if (msg_type == "feefilter") return ProcessFeeFilter(node, peer, payload);
    if (msg_type == "notfound") return ProcessNotFound(node, peer, payload);
    if (msg_type == "getcfilters") return ProcessGetCFilters(node, peer, payload);
    if (msg_type == "getcfheaders") return ProcessGetCFHeaders(node, peer, payload);
    if (msg_type == "getcfcheckpt") return ProcessGetCFCheckPt(node, peer, payload);

    // An unknown type is logged and otherwise ignored, so a peer that speaks a newer protocol is
    // not penalised for it.
    LogAtDebug(KzLog::NET, "Unknown message type \"%s\" from peer=%d", FilterAllowedChars(msg_type),
               peer.m_id);
}

std::optional<std::vector<CInv>> PeerManagerImpl::ReadInventoryList(Peer& peer, DataStream& payload,
                                                                     std::string_view msg_type)
{
    const uint64_t count{ReadCompactSize(payload)};
    // An oversized count and an empty list are different results: the first reports the peer and
    // gives nullopt, the second gives an empty vector. Callers must test the optional before using
    // the list.
    if (count > MAX_INV_SZ) {
        Misbehaving(peer, tinyformat::FormatToString("%s message size = %u", msg_type, count));
        return std::nullopt;
    }
    return ReadInventoryItems(payload, count);
}

std::vector<CInv> PeerManagerImpl::ReadInventoryItems(DataStream& payload, uint64_t count)
{
    // All entries are allocated before the first one is read, so the count has to be bounded
    // beforehand, as ReadInventoryList does.
    std::vector<CInv> invs(count);
    for (CInv& inv : invs)
        payload >> inv;
    return invs;
}

// False means only that the peer entry is gone; every other exit gives true, including those that
// mark the node for disconnection. The order of steps matters: handshake, connection lifetimes,
// ping and addresses come first, then the part that runs under cs_main.
bool PeerManagerImpl::SendMessages(CNode& node)
{
    const PeerRef peer{GetPeerRef(node.m_id)};
    if (!peer) return false;

    if (MaybeDiscourageAndDisconnect(node, *peer)) return true;

    // ProcessMessages refuses all input from an outbound peer until m_version_sent is set, so this
    // first pass is what opens the receiving side. The flag also keeps the message from being sent
    // twice.
    if (!node.IsInbound() && !peer->m_version_sent) {
        PushNodeVersion(node, *peer);
        peer->m_version_sent = true;
    }
    if (!node.m_handshake_done || node.m_marked_for_disconnect) return true;

    // One clock reading serves the whole pass, so the steps below judge their deadlines against
    // the same moment.
    const NodeClock::time_point now{NodeClock::now()};
    const auto now_micros{std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())};
    const auto age{now - node.m_connect_time};

    if (node.m_connection_type == ConnectionType::PRIVATE_BROADCAST) {
        if (age > PRIVATE_BROADCAST_LIFETIME) {
            LogAtDebug(KzLog::PRIVATEBROADCAST,
                       "Disconnecting: did not complete the transaction send within %d seconds, %s",
                       PRIVATE_BROADCAST_LIFETIME.count(), node.DescribeForLog());
            node.m_marked_for_disconnect = true;
        }
        // Private-broadcast connections leave here even when they are within their lifetime, so
        // they get no ping, addresses, inventory or block requests from the steps below.
        return true;
    }
    if (node.m_connection_type == ConnectionType::ADDR_FETCH && age > ADDRFETCH_LIFETIME) {
        LogAtDebug(KzLog::NET, "addrfetch connection timeout, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return true;
    }

    MaybeSendPing(node, *peer, now);
    if (node.m_marked_for_disconnect) return true;

    SendQueuedAddrs(node, *peer, now_micros);

    // Ask for headers announcements once the peer has shown a useful chain.
    if (!peer->m_sendheaders_sent && node.m_common_version >= SENDHEADERS_VERSION) {
        MainLock lock{cs_main};
        const NodeState* state{State(node.m_id)};
        // Until the peer's best known block has more work than the configured minimum, nothing is
        // sent and the flag stays false, so the test is repeated on the next pass.
        if (state && state->m_best_known_block &&
            state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork()) {
            MakeAndPushMessage(node, "sendheaders");
            peer->m_sendheaders_sent = true;
        }
    }
    // Taken with no other lock held: the limiter holds its own lock while
    // it takes the mempool's and the peers'.
    ProcessInvBacklog(now, /*force=*/false);

    MainLock lock{cs_main};
    if (m_chainman.m_best_header == nullptr) m_chainman.m_best_header = m_chainman.ActiveTip();
    NodeState* state{State(node.m_id)};
    if (state == nullptr) return true;
    // Decided once and used twice, for the headers sync and for the block requests, so both follow
    // the same decision within a pass.
    const bool sync_from_peer{ShouldSyncFromPeer(node, *peer, *state)};
    MaybeStartHeadersSync(node, *peer, *state, sync_from_peer, now_micros);
    AnnounceBlocks(node, *peer, *state);
    {
        std::vector<CInv> invs;
        SendBlockInventory(node, *peer, invs);
        SendTxInventory(node, *peer, invs, now_micros);
    }
    // The timeout checks come before any new request is built. When one of them reports true the
    // pass ends, and the peer is not asked for more data.
    if (CheckBlockDownloadTimeouts(node, *state, now_micros)) return true;
    if (CheckHeadersDownloadTimeout(node, *peer, *state, now_micros)) return true;
    ConsiderEviction(node, *peer, std::chrono::duration_cast<std::chrono::seconds>(now_micros));

    // Blocks are gathered before transactions, and what the list holds after both steps goes out
    // as a single "getdata".
    std::vector<CInv> getdata;
    RequestBlocks(node, *peer, *state, sync_from_peer, getdata, now_micros);
    RequestTransactions(node, *peer, getdata, now_micros);
    if (!getdata.empty()) MakeAndPushMessage(node, "getdata", getdata);
    MaybeSendFeefilter(node, *peer, now_micros);
    return true;
}
