// Block announcements and the validation callbacks of the peer manager: new
// tips queued for announcement, the per-peer choice between a compact block,
// "headers" and a block "inv", the pre-announcement of blocks that passed
// their proof-of-work checks, and the punishment (or reward) of the peer
// that sent a checked block.
#include <node/p2p/peerman_impl.h>

#include <common/chainparams/chainparams.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <optional>

namespace {

/** One "headers" entry: the header followed by a zero transaction count. */
struct AnnouncedHeader
{
    CBlockHeader header;
    template<typename Stream> void Serialize(Stream& s) const { s << header << uint8_t{0}; }
};

// Leaves the source intact, because NewPoWValidBlock serves several peers from one serialized
// message.
CSerializedNetMsg CopyMessage(const CSerializedNetMsg& msg)
{
    CSerializedNetMsg copy;
    copy.msg_type = msg.msg_type;
    copy.payload = msg.payload;
    return copy;
}

} // namespace

// Walks back from the new tip to the fork point, so hashes is newest first, and queues it for the
// peers in reverse. AnnounceBlocks depends on the oldest-first order, as it expects each block to
// be the parent of the next. The tip must not be null.
void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    SetBestBlock(new_tip->nHeight, std::chrono::seconds{new_tip->nTime});
    if (initial_download) return;

    std::vector<uint256> hashes;
    for (const CBlockIndex* index{new_tip}; index != nullptr && index != fork; index = index->pprev) {
        hashes.push_back(index->GetBlockHash());
        // The limit keeps the newest blocks. If the tip moves from height 100 to 120 and the limit
        // is 8, heights 113 to 120 are queued. A peer that lacks 112 then fails the parent test in
        // AnnounceBlocks and gets an "inv" for 120 alone.
        if (hashes.size() == static_cast<size_t>(MAX_BLOCKS_TO_ANNOUNCE)) break;
    }
    {
        LockGuard lock{m_peer_mutex};
        for (auto& [id, peer] : m_peer_map) {
            LockGuard inv_lock{peer->m_block_inv_mutex};
            // Appended and not assigned, since hashes from an earlier tip change may still be
            // waiting for this peer's turn.
            peer->m_blocks_to_announce_headers.insert(peer->m_blocks_to_announce_headers.end(), hashes.rbegin(),
                                                      hashes.rend());
        }
    }
    m_connman.WakeMessageThread();
}

void PeerManagerImpl::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex*)
{
    // Set before the early return below, so blocks of a historical chainstate and of the initial
    // download count as progress too.
    m_last_tip_update = std::chrono::seconds{GetTimeSeconds()};

    std::chrono::seconds current{m_block_stalling_timeout.load()};
    // Undoes, block by block, the doubling done in CheckBlockDownloadTimeouts. From 64 seconds the
    // next values are 54 and 45, as the fraction is cut off, and the default is the floor.
    if (current != BLOCK_STALLING_TIMEOUT_DEFAULT) {
        const auto lowered{std::max(
            std::chrono::seconds{static_cast<int64_t>(static_cast<double>(current.count()) * 0.85)},
            BLOCK_STALLING_TIMEOUT_DEFAULT)};
        // A concurrent raise wins: the exchange is not retried.
        if (m_block_stalling_timeout.compare_exchange_strong(current, lowered)) {
            LogAtDebug(KzLog::NET, "Decreased stalling timeout to %d seconds\n", lowered.count());
        }
    }

    if (role.historical || m_chainman.IsInitialBlockDownloadCached()) return;
    LockGuard lock{m_txdownload_mutex};
    m_txdownload.OnBlockConnected(block);
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*)
{
    LockGuard lock{m_txdownload_mutex};
    m_txdownload.OnBlockDisconnected();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex&, bool initial_download)
{
    if (initial_download) return;
    LockGuard lock{m_txdownload_mutex};
    m_txdownload.OnTipChanged();
}

// Settles the m_block_sources entry for a checked block. The entry names the peer that sent it and
// holds a flag that, inverted, becomes via_compact_block. It is erased whatever the verdict, so
// one delivery is judged once.
void PeerManagerImpl::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    MainLock lock{cs_main};
    const uint256 hash{block->GetHash()};
    const auto it{m_block_sources.find(hash)};
    if (state.IsInvalid()) {
        // The sender may have disconnected since it delivered the block, in which case it has no
        // state left and nobody is punished.
        if (it != m_block_sources.end() && State(it->second.first)) {
            MaybePunishNodeForBlock(it->second.first, state, /*via_compact_block=*/!it->second.second);
        }
    } else if (state.IsValid() && !m_chainman.IsInitialBlockDownloadCached() && it != m_block_sources.end()) {
        // True when no other block is in flight. Two requests for this hash and nothing else
        // compare as 2 == 2 and qualify; one request for another block makes it 2 == 3. While many
        // blocks are being fetched, delivering one says little about how fast a peer announces new
        // ones.
        const bool only_this{static_cast<size_t>(mapBlocksInFlight.count(hash)) == mapBlocksInFlight.size()};
        if (only_this) MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    if (it != m_block_sources.end()) m_block_sources.erase(it);
}

// Maps the validation result to a verdict on the sender. A punishable result returns without
// writing the message to the log here, even if the peer is gone; for the rest, a message that is
// not empty is only logged.
void PeerManagerImpl::MaybePunishNodeForBlock(NodeId id, const BlockValidationState& state, bool via_compact_block,
                                              const std::string& message)
{
    const PeerRef peer{GetPeerRef(id)};
    bool punish{false};
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_CONSENSUS:
    // Compact blocks may be relayed before their transactions are fully validated, so a sender
    // cannot be blamed for faults that only full validation shows.
    case BlockValidationResult::BLOCK_DATA_MISMATCH:
        punish = !via_compact_block;
        break;
    case BlockValidationResult::BLOCK_KNOWN_INVALID:
        // A block already known to be invalid counts against outbound peers only. A peer that is
        // gone is not punished either, since its direction is unknown.
        punish = !via_compact_block && peer && !peer->m_inbound;
        break;
    // Header faults count even for compact blocks, because a relaying peer can check the header
    // and its parent before it sends anything.
    case BlockValidationResult::BLOCK_BAD_HEADER:
    case BlockValidationResult::BLOCK_PREV_UNKNOWN:
    case BlockValidationResult::BLOCK_PREV_FAILED:
        punish = true;
        break;
    default:
        punish = false;
        break;
    }
    if (punish) {
        if (peer) Misbehaving(*peer, message);
        return;
    }
    if (!message.empty()) LogAtDebug(KzLog::NET, "peer=%d: %s\n", id, message);
}

// Keeps m_hb_compact_peers ordered from the least to the most recently useful peer. A listed peer
// moves to the back without a new message; a new one is appended, and the front is dropped when
// the list becomes too long.
void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId id)
{
    if (m_opts.ignore_incoming_txs) return;
    const NodeState* state{State(id)};
    const PeerRef peer{GetPeerRef(id)};
    if (state == nullptr || !state->m_provides_compact) return;

    int outbound_count{0};
    for (auto it = m_hb_compact_peers.begin(); it != m_hb_compact_peers.end(); ++it) {
        if (*it == id) {
            // Splicing moves the list node itself, and the return right after it ends the loop,
            // which must not go on from the moved position.
            m_hb_compact_peers.splice(m_hb_compact_peers.end(), m_hb_compact_peers, it);
            return;
        }
        const PeerRef listed{GetPeerRef(*it)};
        if (listed && !listed->m_inbound) ++outbound_count;
    }
    // With a limit of three, let the list be O, A, B with O the only outbound peer, and let
    // inbound C arrive. The swap gives A, O, B; C is appended, A is dropped, and O, B, C remain.
    if (peer && peer->m_inbound && m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS && outbound_count == 1) {
        // Keep the only outbound high-bandwidth peer from being dropped next.
        const PeerRef front{GetPeerRef(m_hb_compact_peers.front())};
        if (front && !front->m_inbound) std::iter_swap(m_hb_compact_peers.begin(), std::next(m_hb_compact_peers.begin()));
    }

    const bool found{m_connman.VisitNodeById(id, [&](CNode* node) {
        // The leading 1 asks the peer for high-bandwidth mode, and the 2 is the compact block
        // version. The peer is listed inside the visit, so one whose connection is not found never
        // enters the list.
        MakeAndPushMessage(*node, "sendcmpct", uint8_t{1}, uint64_t{2});
        node->m_hb_compact_to = true;
        m_hb_compact_peers.push_back(id);
        return true;
    })};
    if (found && m_hb_compact_peers.size() > MAX_HB_COMPACT_PEERS) {
        m_connman.VisitNodeById(m_hb_compact_peers.front(), [&](CNode* node) {
            MakeAndPushMessage(*node, "sendcmpct", uint8_t{0}, uint64_t{2});
            node->m_hb_compact_to = false;
            return true;
        });
        // Popped even when the front peer's connection was not found, so a departed peer cannot
        // keep its slot.
        m_hb_compact_peers.pop_front();
    }
}

// A peer counts as having a header if the block lies on the chain of its best known block or of
// the best header we sent it. The ancestor at the block's own height must be the block itself, so
// a competing block at that height does not count. The block must not be null.
bool PeerManagerImpl::PeerHasBlockHeader(const NodeState& state, const CBlockIndex* block) const
{
    if (state.m_best_known_block && state.m_best_known_block->GetAncestor(block->nHeight) == block) return true;
    return state.m_best_header_sent && state.m_best_header_sent->GetAncestor(block->nHeight) == block;
}

void PeerManagerImpl::LogBlockHeader(const CBlockIndex& index, const CNode& node, bool via_compact_block)
{
    const std::string text{tinyformat::FormatToString("Saw new %sheader hash=%s height=%d %s",
                                                      via_compact_block ? "cmpctblock " : "",
                                                      index.GetBlockHash().HexText(), index.nHeight,
                                                      node.DescribeForLog())};
    if (m_chainman.IsInitialBlockDownloadCached()) {
        LogAtDebug(KzLog::VALIDATION, "%s", text);
    } else {
        // During the initial download headers arrive in great numbers, so only afterwards is each
        // one worth a line in the normal log.
        LogAtInfo("%s", text);
    }
}

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    // Built before cs_main is taken, so that hashing the block's transactions does not hold up
    // other users of the lock.
    auto compact{std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, FastRandomContext{}.Next64())};

    MainLock lock{cs_main};
    // Only the first block above the highest height so far goes on. After one at height 800, a
    // rival at 800 is neither sent from here nor does it replace the recent block kept below.
    if (index->nHeight <= m_highest_fast_announce) return;
    m_highest_fast_announce = index->nHeight;
    if (index->nHeight < m_chainparams.GetConsensus().segwit_height) return;

    // Serialized once, on first use, however many peers get it.
    std::optional<CSerializedNetMsg> message;
    const auto lazy_message{[&]() -> const CSerializedNetMsg& {
        if (!message) message = MakeCompactBlockMessage("cmpctblock", *compact);
        return *message;
    }};

    BlockTxIndex txs{block};
    const uint256 hash{block->GetHash()};
    {
        // The recent-block fields change under one lock, so AnnounceBlocks cannot pair the hash of
        // one block with the compact form of another.
        LockGuard recent_lock{m_recent_block_mutex};
        m_recent_block_hash = hash;
        m_recent_block = block;
        m_recent_compact_block = compact;
        // Swapped: the previous block's index is freed outside the lock.
        std::swap(m_recent_block_txs, txs);
    }

    m_connman.ForEachNode([&](CNode* node) {
        if (node->m_common_version <= SHORT_IDS_BLOCKS_VERSION || node->m_marked_for_disconnect) return;
        NodeState* state{State(node->m_id)};
        if (state == nullptr) return;
        // The visit runs inside this function's cs_main hold.
        AssertLockHeld(::cs_main);
        // May raise the peer's best known block, which both header tests below read.
        ResolveLastUnknownBlock(node->m_id);
        // The parent test keeps back a block that the peer could not connect to its chain; such a
        // peer is left to AnnounceBlocks.
        if (state->m_wants_hb_compact && !PeerHasBlockHeader(*state, index) &&
            PeerHasBlockHeader(*state, index->pprev)) {
            LogAtDebug(KzLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
                       hash.HexText(), node->m_id);
            m_connman.PushMessage(node, CopyMessage(lazy_message()));
            // Recorded so that AnnounceBlocks finds the header known when the same block later
            // arrives through UpdatedBlockTip, and does not send it twice.
            state->m_best_header_sent = index;
        }
    });
}

// Walks the queue from oldest to newest, skips the blocks the peer already has and collects the
// headers after them. If the rest does not form one connected run on the active chain, the
// collected headers are given up and only the newest hash goes into the "inv" queue, which
// SendBlockInventory empties.
void PeerManagerImpl::AnnounceBlocks(CNode& node, Peer& peer, NodeState& state)
{
    LockGuard lock{peer.m_block_inv_mutex};
    std::vector<uint256>& queue{peer.m_blocks_to_announce_headers};
    const size_t n{queue.size()};
    // A peer that did not ask for "headers" can get a direct announcement only as a single compact
    // block. With one queued block and high-bandwidth mode it gets that; with two it falls back to
    // "inv".
    bool fallback{peer.m_prefers_headers ? n > static_cast<size_t>(MAX_BLOCKS_TO_ANNOUNCE)
                                         : (!state.m_wants_hb_compact || n > 1)};
    ResolveLastUnknownBlock(node.m_id);

    const CChain& active{m_chainman.CurrentChainstate().m_chain};
    std::vector<AnnouncedHeader> headers;
    const CBlockIndex* best{nullptr};
    if (!fallback) {
        bool started{false};
        for (const uint256& hash : queue) {
            const CBlockIndex* index{Assert(m_chainman.m_blockman.LookupBlockIndex(hash))};
            // A reorganization since the hashes were queued can take a block off the active chain
            // or break the parent link between two entries.
            if (!active.Contains(index) || (best && index->pprev != best)) {
                fallback = true;
                break;
            }
            best = index;
            // Once one header is missing, the later ones are added without asking. For a queue of
            // 101, 102, 103 and a peer that has 101, the first is skipped, 102 starts the run as
            // its parent is known, and 103 follows.
            if (started) {
                headers.push_back(AnnouncedHeader{index->ToBlockHeader()});
            } else if (PeerHasBlockHeader(state, index)) {
                continue;
            } else if (index->pprev == nullptr || PeerHasBlockHeader(state, index->pprev)) {
                started = true;
                headers.push_back(AnnouncedHeader{index->ToBlockHeader()});
            } else {
                fallback = true;
                break;
            }
        }
    }

    // No headers without a fallback means that the peer already has every queued block, so nothing
    // is sent.
    if (!fallback && !headers.empty()) {
        if (headers.size() == 1 && state.m_wants_hb_compact) {
            LogAtDebug(KzLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages",
                       best->GetBlockHash().HexText(), node.m_id);
            // The message is built under the mutex but pushed after its release, which keeps the
            // lock short. The stored compact block also saves reading the block from disk.
            std::optional<CSerializedNetMsg> cached;
            {
                LockGuard recent_lock{m_recent_block_mutex};
                if (m_recent_block_hash == best->GetBlockHash() && m_recent_compact_block) {
                    cached = MakeCompactBlockMessage("cmpctblock", *m_recent_compact_block);
                }
            }
            if (cached) {
                m_connman.PushMessage(&node, std::move(*cached));
                state.m_best_header_sent = best;
            } else if (CBlock block; m_chainman.m_blockman.ReadBlock(block, *best)) {
                const CBlockHeaderAndShortTxIDs compact{block, m_random.Next64()};
                m_connman.PushMessage(&node, MakeCompactBlockMessage("cmpctblock", compact));
                state.m_best_header_sent = best;
            } else {
                // An unreadable block is not announced (nor recorded as
                // sent); a later announcement tries again.
                LogAtError("Cannot load block from disk, %s", node.DisconnectLogText());
            }
        } else if (peer.m_prefers_headers) {
            if (headers.size() > 1) {
                LogAtDebug(KzLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                           headers.front().header.GetHash().HexText(), headers.back().header.GetHash().HexText(),
                           node.m_id);
            } else {
                LogAtDebug(KzLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                           headers.front().header.GetHash().HexText(), node.m_id);
            }
            MakeAndPushMessage(node, "headers", headers);
            // best is the last block walked and thus the last header sent; its ancestors count as
            // known through PeerHasBlockHeader.
            state.m_best_header_sent = best;
        } else {
            fallback = true;
        }
    }

    // The newest hash is enough, because a peer that wants the blocks can ask for the headers
    // leading up to it.
    if (fallback && !queue.empty()) {
        const uint256& newest{queue.back()};
        const CBlockIndex* index{Assert(m_chainman.m_blockman.LookupBlockIndex(newest))};
        if (!active.Contains(index)) {
            LogAtDebug(KzLog::NET, "Announcing block %s not on main chain (tip=%s)\n", newest.HexText(),
                       active.Tip() ? active.Tip()->GetBlockHash().HexText() : std::string{});
        }
        if (!PeerHasBlockHeader(state, index)) {
            peer.m_blocks_to_announce_inv.push_back(newest);
            LogAtDebug(KzLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", node.m_id, newest.HexText());
        }
    }
    // Cleared last, because newest above refers to an element of the queue.
    queue.clear();
}

// Adds to whatever invs already holds and sends it each time it is full; the remainder stays in
// invs for the caller to send. The caller must pass fewer than MAX_INV_SZ entries, since the test
// is for equality.
void PeerManagerImpl::SendBlockInventory(CNode& node, Peer& peer, std::vector<CInv>& invs)
{
    LockGuard lock{peer.m_block_inv_mutex};
    for (const uint256& hash : peer.m_blocks_to_announce_inv) {
        invs.emplace_back(INV_BLOCK, hash);
        if (invs.size() == MAX_INV_SZ) {
            MakeAndPushMessage(node, "inv", invs);
            invs.clear();
        }
    }
    peer.m_blocks_to_announce_inv.clear();
}
