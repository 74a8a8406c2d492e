// A peer manager node for the chain synchronisation tests: the node of the
// peer manager tests, with validation events delivered to the peer manager
// (at once, on the thread that raises them), plus builders for chains of
// blocks that a fake peer offers, and the payloads of the header and block
// messages.
#ifndef ZARNOCK_TEST_NODE_P2P_CHAIN_SYNC_NODE_H
#define ZARNOCK_TEST_NODE_P2P_CHAIN_SYNC_NODE_H

#include <common/net/blockencodings.h>
#include <common/net/inventory.h>
#include <common/pow/pow.h>
#include <consensus/primitives/transaction_params.h>
#include <node/validation/signals.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/peerman_node.h>
#include <util/threads/task_runner.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_sync {

using namespace test_peerman;

/** Runs every posted task at once, on the posting thread. */
class ImmediateTaskRunner : public util::TaskRunnerInterface
{
public:
    void Post(std::function<void()> func) override { func(); }
    void RunPending() override {}
    size_t PendingCount() override { return 0; }
};

/** PeerNode's parts, with the peer manager listening to validation. */
class SyncNode
{
public:
    using Adjust = std::function<void(CConnman::Options&)>;

    explicit SyncNode(PeerManager::Options opts = {}, const Adjust& adjust = {},
                      test_chainstate::NodeSettings settings = {})
    {
        settings.signals = &signals;
        chain = std::make_unique<test_chainstate::Node>(fs::path{net.m_dir.Path()} / "chain", *params, settings);
        const auto [status, message]{chain->Load()};
        EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(test_mempool::TestOptions(), error);
        chain->Current().m_mempool = pool.get();
        banman = std::make_unique<BanMan>(fs::path{net.m_dir.Path()} / "banlist", nullptr, 86400);
        peerman = PeerManager::make(*net.connman, net.addrman, banman.get(), *chain->chainman, *pool, warnings, opts);
        {
            MainLock lock{cs_main};
            const CBlockIndex* tip{chain->Tip()};
            peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->nTime});
        }
        signals.RegisterValidationInterface(peerman.get());
        CConnman::Options o{net.DefaultOptions()};
        o.message_processor = peerman.get();
        o.ban_manager = banman.get();
        o.local_services = static_cast<NodeServices>(FULL_SERVICES);
        if (adjust) adjust(o);
        started = net.Start(o);
        EXPECT_TRUE(started);
    }
    ~SyncNode()
    {
        net.Stop();
        signals.RemoveValidationInterface(peerman.get());
        peerman.reset();
        chain->Current().m_mempool = nullptr;
    }
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    int TipHeight() const
    {
        MainLock lock{cs_main};
        return chain->Tip()->nHeight;
    }
    int BestHeaderHeight() const
    {
        MainLock lock{cs_main};
        const CBlockIndex* best{chain->chainman->m_best_header};
        return best ? best->nHeight : -1;
    }
    const CBlockIndex* Lookup(const uint256& hash) const
    {
        MainLock lock{cs_main};
        return chain->blockman->LookupBlockIndex(hash);
    }
    std::vector<NodeId> NodeIds()
    {
        std::vector<NodeId> ids;
        net.WithNodes([&](const std::vector<CNode*>& nodes) {
            for (const CNode* n : nodes)
                ids.push_back(n->m_id);
        });
        return ids;
    }

    bool HandshakeDone(NodeId id)
    {
        bool done{false};
        net.connman->VisitNodeById(id, [&](CNode* n) { return done = n->m_handshake_done.load(); });
        return done;
    }

    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    ConnmanHarness net{params.get()};
    ValidationSignals signals{std::make_unique<ImmediateTaskRunner>()};
    std::unique_ptr<test_chainstate::Node> chain;
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<BanMan> banman;
    node::Warnings warnings;
    std::unique_ptr<PeerManager> peerman;
    bool started{false};
};

/** A fake inbound peer that completed the handshake with `node`. */
inline std::unique_ptr<TestPeer> HandshakenPeer(SyncNode& node, const VersionFields& fields = {})
{
    auto peer{std::make_unique<TestPeer>(node.net.port, false)};
    if (!peer->Connected()) return nullptr;
    peer->Queue("version", VersionPayload(fields));
    peer->Pump(std::chrono::seconds{10}, [](const auto& got) { return HasType(got, "verack"); });
    peer->Queue("verack", {});
    peer->Flush();
    // The node's side is complete once it took our "verack".
    WaitFor([&] {
        const auto ids{node.NodeIds()};
        bool all{!ids.empty()};
        for (NodeId id : ids)
            all = all && node.HandshakeDone(id);
        return all;
    });
    return peer;
}

/** `count` coinbase-only blocks on top of `prev` (hash, height, time),
 *  each 600 s after its parent; `salt` makes competing branches differ. */
inline std::vector<CBlock> BuildBlocks(const Consensus::Params& consensus, const uint256& prev_hash, int prev_height,
                                       uint32_t prev_time, uint32_t bits, int count, CAmount salt = 0)
{
    std::vector<CBlock> blocks;
    uint256 prev{prev_hash};
    uint32_t time{prev_time};
    for (int i = 1; i <= count; ++i) {
        time += 600;
        blocks.push_back(test_block::MakeBlock(consensus, prev, time, bits,
                                               test_block::MakeCoinbaseTx(prev_height + i, test_chainstate::Subsidy(prev_height + i) - salt), {},
                                               /*commit=*/true));
        prev = blocks.back().GetHash();
    }
    return blocks;
}

/** Blocks on the node's genesis block. */
inline std::vector<CBlock> BuildOnGenesis(const SyncNode& node, int count, CAmount salt = 0)
{
    const CBlock& genesis{node.params->GenesisBlock()};
    return BuildBlocks(node.params->GetConsensus(), genesis.GetHash(), 0, genesis.nTime, genesis.nBits, count, salt);
}

/** A "headers" payload: each header followed by a zero transaction count. */
inline std::vector<uint8_t> HeadersPayload(const std::vector<CBlockHeader>& headers)
{
    std::vector<uint8_t> out;
    ByteVectorWriter w{out, 0};
    PutCompactSize(w, headers.size());
    for (const CBlockHeader& h : headers)
        w << h << uint8_t{0};
    return out;
}

inline std::vector<CBlockHeader> HeadersOf(const std::vector<CBlock>& blocks, size_t from = 0,
                                           size_t to = SIZE_MAX)
{
    std::vector<CBlockHeader> out;
    for (size_t i = from; i < std::min(to, blocks.size()); ++i)
        out.push_back(blocks[i].GetBlockHeader());
    return out;
}

inline std::vector<uint8_t> BlockPayload(const CBlock& block, bool witness = true)
{
    std::vector<uint8_t> out;
    ByteVectorWriter w{out, 0};
    if (witness) {
        w << TX_FORM_WITNESS(block);
    } else {
        w << TX_FORM_LEGACY(block);
    }
    return out;
}

inline std::vector<CInv> ReadInvs(const std::vector<uint8_t>& payload)
{
    std::vector<CInv> invs;
    SpanReader{payload} >> invs;
    return invs;
}

/** The block items of every "getdata" the peer received from `from` on. */
inline std::vector<CInv> RequestedBlocks(const TestPeer& peer, size_t from = 0)
{
    std::vector<CInv> out;
    const auto& got{peer.Received()};
    for (size_t i = from; i < got.size(); ++i) {
        if (got[i].type != "getdata") continue;
        for (const CInv& inv : ReadInvs(got[i].payload)) {
            if ((inv.type & INV_TYPE_MASK) == INV_BLOCK || inv.type == INV_CMPCT_BLOCK) out.push_back(inv);
        }
    }
    return out;
}

inline size_t CountType(const TestPeer& peer, const std::string& type)
{
    return static_cast<size_t>(
        std::ranges::count_if(peer.Received(), [&](const SeenMessage& m) { return m.type == type; }));
}

/** Answers every block request received since `*served_upto` with the
 *  block from `blocks`, except the hashes in `withheld`. */
inline void ServeRequests(TestPeer& peer, const std::map<uint256, const CBlock*>& blocks,
                          const std::set<uint256>& withheld, size_t& served_upto)
{
    const size_t end{peer.Received().size()};
    for (const CInv& inv : RequestedBlocks(peer, served_upto)) {
        const auto it{blocks.find(inv.hash)};
        if (it == blocks.end() || withheld.contains(inv.hash)) continue;
        peer.Queue("block", BlockPayload(*it->second));
    }
    served_upto = end;
}

inline std::map<uint256, const CBlock*> IndexBlocks(const std::vector<CBlock>& blocks)
{
    std::map<uint256, const CBlock*> out;
    for (const CBlock& b : blocks)
        out.emplace(b.GetHash(), &b);
    return out;
}

} // namespace test_sync

#endif // ZARNOCK_TEST_NODE_P2P_CHAIN_SYNC_NODE_H
