// Transaction receipt against the real peer manager over loopback: "tx"
// into the mempool, orphans and their parents, a parent-child package, the
// requests that follow "inv" (item types, the download delay under mock time,
// 1000 items per "getdata"), "notfound", the answer to "getdata" for a
// transaction the peer was never told about, peers whose transactions are
// unwanted, floods that cost only the flooder its state, the "getheaders"
// that a block announcement triggers, and the ring of extra transactions as
// compact block rebuilds see it.
#include <node/mempool/mempool_entry.h>
#include <test/fixtures/chain_sync_node.h>
#include <test/fixtures/loopback_sockets.h>
#include <test/fixtures/mempool_accept_fixture.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace test_sync;
using namespace std::chrono_literals;
using test_accept::AddStandardWitness;
using test_accept::BuildSpend;
using test_accept::OutputOf;
using test_accept::SpendableCoin;
using test_accept::StandardScript;

//! Blocks of the test chain before the block with the test's coins.
constexpr int CHAIN_LENGTH{110};
//! Coins of 1 coin each, and small coins for a transaction with many inputs.
constexpr size_t BIG_COINS{20};
constexpr size_t SMALL_COINS{500};
constexpr CAmount SMALL_COIN_VALUE{100000};

class TxReceiptTest : public PeermanTest
{
protected:
    void SetUp() override
    {
        PeermanTest::SetUp();
        GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
        GetGlobalLogger().EnableCategory(KzLog::MEMPOOLREJ);
        GetGlobalLogger().EnableCategory(KzLog::TXPACKAGES);
    }
};

/** A node past initial block download: a chain of CHAIN_LENGTH blocks and
 *  one more whose fan-out transaction holds standard coins, under a clock
 *  frozen a minute after that block. */
struct TxNode
{
    explicit TxNode(PeerManager::Options opts = {}, const SyncNode::Adjust& adjust = {}) : node{opts, adjust}
    {
        const CBlock& genesis{node.params->GenesisBlock()};
        now = std::chrono::seconds{int64_t{genesis.nTime} + (CHAIN_LENGTH + 1) * 600 + 60};
        SetMockTime(now);
        node.chain->Extend(CHAIN_LENGTH);
        ConfirmCoins();
    }

    void ConfirmCoins()
    {
        CBlock funding_block;
        {
            MainLock lock{cs_main};
            EXPECT_TRUE(node.chain->blockman->ReadBlock(funding_block, *node.chain->Current().m_chain[101]));
        }
        const SpendableCoin funding{OutputOf(funding_block.vtx[1], 0)};
        CMutableTransaction fan;
        fan.version = 2;
        fan.vin.emplace_back(funding.outpoint, CScript{}, CTxIn::SEQUENCE_FINAL);
        fan.vout.assign(BIG_COINS, CTxOut{COIN, StandardScript()});
        fan.vout.insert(fan.vout.end(), SMALL_COINS, CTxOut{SMALL_COIN_VALUE, StandardScript()});
        const CTransactionRef fan_tx{MakeTransactionRef(std::move(fan))};
        const CBlock block{NextBlock({fan_tx})};
        BlockValidationState state;
        CBlockIndex* index{node.chain->Accept(block, state)};
        ASSERT_NE(index, nullptr) << state.Describe();
        ASSERT_TRUE(node.chain->ConnectTip(index));
        for (uint32_t n = 0; n < fan_tx->vout.size(); ++n)
            (n < BIG_COINS ? coins : small_coins).push_back(OutputOf(fan_tx, n));
    }

    /** A block on the tip holding a coinbase and `txs`. */
    CBlock NextBlock(const std::vector<CTransactionRef>& txs) const
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{node.chain->Tip()};
        const int height{tip->nHeight + 1};
        return test_block::MakeBlock(node.params->GetConsensus(), tip->GetBlockHash(), tip->nTime + 600,
                                     tip->nBits,
                                     test_block::MakeCoinbaseTx(height, test_chainstate::Subsidy(height)), txs,
                                     /*commit=*/true);
    }

    void Advance(std::chrono::seconds step)
    {
        now += step;
        SetMockTime(now);
    }

    bool InPool(const CTransactionRef& tx) const { return node.pool->exists(tx->GetWitnessHash()); }

    SyncNode node;
    std::chrono::seconds now{0};
    std::vector<SpendableCoin> coins;
    std::vector<SpendableCoin> small_coins;
};

/** A standard spend of `inputs` into `outputs` standard outputs. */
CTransactionRef StandardSpend(const std::vector<SpendableCoin>& inputs, CAmount fee, size_t outputs = 1,
                      const CScript& script = StandardScript())
{
    CMutableTransaction tx{BuildSpend(inputs, fee, std::vector<CScript>(outputs, script))};
    AddStandardWitness(tx);
    return MakeTransactionRef(std::move(tx));
}

std::vector<uint8_t> TxPayload(const CTransaction& tx) { return Payload(TX_FORM_WITNESS(tx)); }

std::vector<SeenMessage> Since(const TestPeer& peer, size_t from, const std::string& type)
{
    std::vector<SeenMessage> out;
    for (size_t i = from; i < peer.Received().size(); ++i) {
        if (peer.Received()[i].type == type) out.push_back(peer.Received()[i]);
    }
    return out;
}

/** The items of every "getdata" received from `from` on. */
std::vector<CInv> GetdataItems(const TestPeer& peer, size_t from = 0)
{
    std::vector<CInv> out;
    for (const SeenMessage& m : Since(peer, from, "getdata")) {
        for (const CInv& inv : ReadInvs(m.payload))
            out.push_back(inv);
    }
    return out;
}

/** Sends a ping and waits for its pong: the node handled everything sent
 *  before. */
void Settle(TestPeer& peer)
{
    const size_t pongs{CountType(peer, "pong")};
    peer.Queue("ping", Payload(uint64_t{42}));
    peer.Pump(10s, [&](const auto&) { return CountType(peer, "pong") > pongs; });
}

/** Two ping rounds: a whole send pass of the peer ran after what was sent
 *  before, and its messages arrived. */
void SendPassDone(TestPeer& peer)
{
    Settle(peer);
    Settle(peer);
}

struct JoinOptions
{
    bool wtxid_relay{false};
    uint64_t services{FULL_SERVICES};
};

/** An inbound test peer that completed the handshake, optionally asking for
 *  wtxid relay. */
std::unique_ptr<TestPeer> Join(SyncNode& node, const JoinOptions& options = {})
{
    auto peer{std::make_unique<TestPeer>(node.net.port, false)};
    if (!peer->Connected()) return nullptr;
    peer->Queue("version", VersionPayload({.services = options.services}));
    peer->Pump(10s, [](const auto& got) { return HasType(got, "verack"); });
    if (options.wtxid_relay) peer->Queue("wtxidrelay", {});
    peer->Queue("verack", {});
    Settle(*peer);
    return peer;
}

std::vector<uint256> RandomHashes(size_t count, uint64_t seed)
{
    std::mt19937_64 rng{seed};
    std::vector<uint256> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(test_tx::RandomHash(rng));
    return out;
}

std::vector<CInv> Items(uint32_t type, const std::vector<uint256>& hashes)
{
    std::vector<CInv> out;
    for (const uint256& hash : hashes)
        out.emplace_back(type, hash);
    return out;
}

bool HasOrphan(PeerManager& peerman, const CTransactionRef& tx, NodeId announcer)
{
    const auto orphans{peerman.ListOrphanTransactions()};
    return std::ranges::any_of(orphans, [&](const node::OrphanEntryInfo& info) {
        return info.m_tx->GetWitnessHash() == tx->GetWitnessHash() && info.m_announcer_ids.contains(announcer);
    });
}

TEST_F(TxReceiptTest, ValidTransactionEntersTheMempool)
{
    TxNode t;
    auto peer{Join(t.node)};
    ASSERT_TRUE(peer);
    const CTransactionRef tx{StandardSpend({t.coins[0]}, 1000)};
    peer->Queue("tx", TxPayload(*tx));
    Settle(*peer);
    EXPECT_TRUE(t.InPool(tx));
    EXPECT_TRUE(WaitLine(log, "AcceptToMemoryPool: peer=0: accepted " + tx->GetHash().ToReversedHex() +
                                  " (wtxid=" + tx->GetWitnessHash().ToReversedHex() + ") (poolsz 1 txn, "));
}

TEST_F(TxReceiptTest, OrphanIsAcceptedOnceItsParentArrives)
{
    TxNode t;
    auto peer{Join(t.node)};
    ASSERT_TRUE(peer);
    const CTransactionRef parent{StandardSpend({t.coins[0]}, 1000)};
    const CTransactionRef child{StandardSpend({OutputOf(parent, 0)}, 1000)};

    const size_t mark{peer->Received().size()};
    peer->Queue("tx", TxPayload(*child));
    Settle(*peer);
    EXPECT_FALSE(t.InPool(child));
    EXPECT_TRUE(HasOrphan(*t.node.peerman, child, 0));
    EXPECT_TRUE(WaitLine(log, child->GetHash().ToReversedHex() + " (wtxid=" + child->GetWitnessHash().ToReversedHex() +
                                  ") from peer=0 was not accepted: bad-txns-inputs-missingorspent"));

    // The missing parent is asked of the peer that sent the orphan, by txid
    // with witness, once the delay of a peer that is not preferred passed.
    SendPassDone(*peer);
    EXPECT_TRUE(GetdataItems(*peer, mark).empty());
    t.Advance(3s);
    SendPassDone(*peer);
    EXPECT_EQ(GetdataItems(*peer, mark), (std::vector<CInv>{CInv(INV_WITNESS_TX, parent->GetHash().ToUint256())}));

    peer->Queue("tx", TxPayload(*parent));
    Settle(*peer);
    // The orphan is reconsidered by the message loop before the next message.
    Settle(*peer);
    EXPECT_TRUE(t.InPool(parent));
    EXPECT_TRUE(t.InPool(child));
    EXPECT_TRUE(WaitLine(log, "   accepted orphan tx " + child->GetHash().ToReversedHex()));
    EXPECT_TRUE(t.node.peerman->ListOrphanTransactions().empty());
}

TEST_F(TxReceiptTest, LowFeeParentIsAcceptedWithItsChildAsAPackage)
{
    TxNode t;
    auto peer{Join(t.node)};
    ASSERT_TRUE(peer);
    // Below the minimum relay fee alone; the child pays for both.
    const CTransactionRef parent{StandardSpend({t.coins[0]}, 0)};
    const CTransactionRef child{StandardSpend({OutputOf(parent, 0)}, 20000)};

    peer->Queue("tx", TxPayload(*parent));
    Settle(*peer);
    EXPECT_FALSE(t.InPool(parent));
    EXPECT_TRUE(WaitLine(log, parent->GetHash().ToReversedHex() + " (wtxid=" +
                                  parent->GetWitnessHash().ToReversedHex() +
                                  ") from peer=0 was not accepted: min relay fee not met"));

    const size_t mark{peer->Received().size()};
    peer->Queue("tx", TxPayload(*child));
    Settle(*peer);
    EXPECT_FALSE(t.InPool(child));
    EXPECT_TRUE(HasOrphan(*t.node.peerman, child, 0));

    // The node asks for the parent again and then tries both together.
    t.Advance(3s);
    SendPassDone(*peer);
    EXPECT_EQ(GetdataItems(*peer, mark), (std::vector<CInv>{CInv(INV_WITNESS_TX, parent->GetHash().ToUint256())}));
    peer->Queue("tx", TxPayload(*parent));
    Settle(*peer);
    EXPECT_TRUE(t.InPool(parent));
    EXPECT_TRUE(t.InPool(child));
    const std::string package{"parent " + parent->GetHash().ToReversedHex() + " (wtxid=" +
                              parent->GetWitnessHash().ToReversedHex() + ", sender=0) + child " +
                              child->GetHash().ToReversedHex() + " (wtxid=" +
                              child->GetWitnessHash().ToReversedHex() + ", sender=0)"};
    EXPECT_TRUE(WaitLine(log, "package evaluation for " + package + ": package accepted\n"));
    EXPECT_TRUE(WaitLine(log, "AcceptToMemoryPool: peer=0: accepted " + child->GetHash().ToReversedHex()));
    EXPECT_TRUE(WaitLine(log, "AcceptToMemoryPool: peer=0: accepted " + parent->GetHash().ToReversedHex()));
}

TEST_F(TxReceiptTest, AnnouncementsAreRequestedByTheRightTypeAfterTheDelay)
{
    TxNode t;
    struct Case
    {
        std::string name;
        JoinOptions join;
        std::vector<CInv> announced;
        std::vector<CInv> requested;
    };
    const auto h{RandomHashes(6, 7)};
    const std::vector<Case> cases{
        // Without wtxid relay: wtxid items are ignored; a txid asked with
        // witness from a witness peer; the same txid twice counts once.
        {"txid relay, witness peer",
         {},
         {CInv(INV_TX, h[0]), CInv(INV_WTX, h[1]), CInv(INV_WITNESS_TX, h[0])},
         {CInv(INV_WITNESS_TX, h[0])}},
        {"txid relay, peer without witness", {.services = NODE_NETWORK}, {CInv(INV_TX, h[2])}, {CInv(INV_TX, h[2])}},
        // With wtxid relay: txid items are ignored.
        {"wtxid relay",
         {.wtxid_relay = true},
         {CInv(INV_WTX, h[3]), CInv(INV_TX, h[4]), CInv(INV_WTX, h[3])},
         {CInv(INV_WTX, h[3])}},
    };
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::vector<size_t> marks;
    for (const Case& c : cases) {
        peers.push_back(Join(t.node, c.join));
        ASSERT_TRUE(peers.back());
        marks.push_back(peers.back()->Received().size());
        peers.back()->Queue("inv", Payload(c.announced));
        SendPassDone(*peers.back());
    }
    // Not preferred: 2 s; a txid while wtxid-relay peers exist: 2 s more.
    t.Advance(1s);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        SendPassDone(*peers[i]);
        EXPECT_TRUE(GetdataItems(*peers[i], marks[i]).empty());
    }
    t.Advance(4s);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        SendPassDone(*peers[i]);
        EXPECT_EQ(GetdataItems(*peers[i], marks[i]), cases[i].requested);
    }
    EXPECT_EQ(CountLines(log, "got inv: tx " + h[0].ToReversedHex() + " new peer=0"), 1u);
}

TEST_F(TxReceiptTest, OneGetdataCarriesAtMostAThousandTransactions)
{
    TxNode t;
    auto peer{Join(t.node, {.wtxid_relay = true})};
    ASSERT_TRUE(peer);
    const auto hashes{RandomHashes(1500, 11)};
    const size_t mark{peer->Received().size()};
    peer->Queue("inv", Payload(Items(INV_WTX, hashes)));
    Settle(*peer);
    t.Advance(3s);
    SendPassDone(*peer);
    const auto getdatas{Since(*peer, mark, "getdata")};
    ASSERT_EQ(getdatas.size(), 2u);
    EXPECT_EQ(ReadInvs(getdatas[0].payload).size(), 1000u);
    EXPECT_EQ(ReadInvs(getdatas[1].payload).size(), 500u);
    const auto items{GetdataItems(*peer, mark)};
    const auto announced{Items(INV_WTX, hashes)};
    EXPECT_EQ(std::set<CInv>(items.begin(), items.end()), std::set<CInv>(announced.begin(), announced.end()));
}

TEST_F(TxReceiptTest, NotfoundOfAtMost5016ItemsMovesTheRequestOn)
{
    struct Case
    {
        size_t items;
        bool moves_on;
    };
    for (const Case c : {Case{5016, true}, Case{5017, false}}) {
        SCOPED_TRACE(c.items);
        TxNode t;
        auto a{Join(t.node)};
        auto b{Join(t.node)};
        ASSERT_TRUE(a && b);
        const uint256 wanted{RandomHashes(1, 3)[0]};
        for (TestPeer* p : {a.get(), b.get()}) {
            p->Queue("inv", Payload(std::vector<CInv>{CInv(INV_TX, wanted)}));
            Settle(*p);
        }
        t.Advance(3s);
        SendPassDone(*a);
        SendPassDone(*b);
        // One announcer is asked; the other waits while the request is out.
        TestPeer* asked{GetdataItems(*a).empty() ? b.get() : a.get()};
        TestPeer* other{asked == a.get() ? b.get() : a.get()};
        ASSERT_EQ(GetdataItems(*asked).size(), 1u);
        ASSERT_TRUE(GetdataItems(*other).empty());

        auto filler{RandomHashes(c.items - 1, 5)};
        filler.insert(filler.begin() + 100, wanted);
        asked->Queue("notfound", Payload(Items(INV_TX, filler)));
        Settle(*asked);
        SendPassDone(*other);
        EXPECT_EQ(GetdataItems(*other).size(), c.moves_on ? 1u : 0u);
    }
}

TEST_F(TxReceiptTest, NotfoundBeyondTheLimitIsNotReadAtAll)
{
    TxNode t;
    auto peer{Join(t.node)};
    ASSERT_TRUE(peer);
    // A count of thirty million items and none of them: only the count is
    // looked at, and the peer is neither punished nor left unanswered.
    peer->Queue("notfound", std::vector<uint8_t>{0xfe, 0x80, 0xc3, 0xc9, 0x01});
    Settle(*peer);
    EXPECT_EQ(CountLines(log, "received: notfound (5 bytes)"), 1u);
    EXPECT_EQ(CountLines(log, "ProcessMessages(notfound"), 0u);
    EXPECT_EQ(CountLines(log, "Misbehaving"), 0u);
}

TEST_F(TxReceiptTest, GetdataForATransactionNeverAnnouncedIsAnsweredNotfound)
{
    TxNode t;
    auto sender{Join(t.node)};
    auto asker{Join(t.node)};
    ASSERT_TRUE(sender && asker);
    const CTransactionRef tx{StandardSpend({t.coins[0]}, 1000)};
    sender->Queue("tx", TxPayload(*tx));
    Settle(*sender);
    ASSERT_TRUE(t.InPool(tx));

    // The transaction entered the mempool after the asker's last
    // announcement: the node does not reveal it.
    const std::vector<CInv> asked{CInv(INV_TX, tx->GetHash().ToUint256()),
                                  CInv(INV_WITNESS_TX, tx->GetHash().ToUint256()),
                                  CInv(INV_WTX, tx->GetWitnessHash().ToUint256())};
    const size_t mark{asker->Received().size()};
    asker->Queue("getdata", Payload(asked));
    Settle(*asker);
    const auto notfound{Since(*asker, mark, "notfound")};
    ASSERT_EQ(notfound.size(), 1u);
    EXPECT_EQ(ReadInvs(notfound[0].payload), asked);
    EXPECT_TRUE(Since(*asker, mark, "tx").empty());
}

TEST_F(TxReceiptTest, TransactionsFromPeersThatMustNotSendThemDisconnect)
{
    struct Case
    {
        std::string name;
        bool blocks_only;
        bool send_inv;
    };
    const std::vector<Case> cases{
        {"-blocksonly, tx", true, false},
        {"-blocksonly, inv", true, true},
        {"block-relay-only, tx", false, false},
        {"block-relay-only, inv", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerManager::Options opts;
        opts.ignore_incoming_txs = c.blocks_only;
        TxNode t{opts};
        const CTransactionRef tx{StandardSpend({t.coins[0]}, 1000)};
        const uint256 unknown_block{RandomHashes(1, 9)[0]};

        std::unique_ptr<TestPeer> peer;
        std::unique_ptr<Sock> listener;
        if (c.blocks_only) {
            peer = Join(t.node);
        } else {
            // The node connects out to us; we play the far end.
            uint16_t port{0};
            listener = MakeLoopbackListener(port);
            ASSERT_TRUE(t.node.net.connman->OpenConnectionOfType("127.0.0.1:" + std::to_string(port),
                                                                 ConnectionType::BLOCK_RELAY_ONLY,
                                                                 /*use_v2=*/false));
            peer = std::make_unique<TestPeer>(AcceptWithin(*listener, 5s));
            peer->Pump(5s, [](const auto& got) { return HasType(got, "version"); });
            peer->Queue("version", VersionPayload({}));
            peer->Queue("verack", {});
            Settle(*peer);
        }
        ASSERT_TRUE(peer);
        if (c.send_inv) {
            // The block item before the transaction is handled; nothing after.
            peer->Queue("inv", Payload(std::vector<CInv>{CInv(INV_BLOCK, unknown_block),
                                                         CInv(INV_TX, tx->GetHash().ToUint256())}));
        } else {
            peer->Queue("tx", TxPayload(*tx));
        }
        peer->Flush();
        EXPECT_TRUE(peer->ClosedWithin(5s));
        if (c.send_inv) {
            EXPECT_TRUE(WaitLine(log, "transaction (" + tx->GetHash().ToReversedHex() +
                                          ") inv sent in violation of protocol, disconnecting peer="));
            EXPECT_TRUE(WaitLine(log, "got inv: block " + unknown_block.ToReversedHex() + " new peer="));
            EXPECT_EQ(CountLines(log, unknown_block.ToReversedHex() + " to peer="), 0u);
        } else {
            EXPECT_TRUE(WaitLine(log, "transaction sent in violation of protocol, disconnecting peer="));
        }
        EXPECT_FALSE(t.InPool(tx));
        log.Clear();
    }
}

TEST_F(TxReceiptTest, InvFloodCostsOnlyTheFloodersState)
{
    TxNode t;
    auto honest{Join(t.node)};
    auto flooder{Join(t.node)};
    ASSERT_TRUE(honest && flooder);
    const uint256 wanted{RandomHashes(1, 1)[0]};
    honest->Queue("inv", Payload(std::vector<CInv>{CInv(INV_TX, wanted)}));
    Settle(*honest);

    flooder->Queue("inv", Payload(Items(INV_TX, RandomHashes(50001, 2))));
    flooder->Flush();
    EXPECT_TRUE(flooder->ClosedWithin(10s));
    EXPECT_TRUE(WaitLine(log, "Misbehaving: peer=1: inv message size = 50001\n"));

    t.Advance(3s);
    SendPassDone(*honest);
    EXPECT_EQ(GetdataItems(*honest), (std::vector<CInv>{CInv(INV_WITNESS_TX, wanted)}));
}

TEST_F(TxReceiptTest, OrphanFloodEvictsOnlyTheFloodersOrphans)
{
    TxNode t;
    auto honest{Join(t.node)};
    auto flooder{Join(t.node)};
    ASSERT_TRUE(honest && flooder);
    const CTransactionRef parent{StandardSpend({t.coins[0]}, 1000)};
    const CTransactionRef child{StandardSpend({OutputOf(parent, 0)}, 1000)};
    honest->Queue("tx", TxPayload(*child));
    Settle(*honest);
    ASSERT_TRUE(HasOrphan(*t.node.peerman, child, 0));

    // Heavy orphans of unknown parents, far beyond what the orphanage keeps
    // for two peers.
    constexpr size_t FLOOD{8};
    const auto missing{RandomHashes(FLOOD, 4)};
    for (size_t i = 0; i < FLOOD; ++i) {
        const SpendableCoin unknown{COutPoint{Txid::FromUint256(missing[i]), 0}, 2000 * 10000};
        flooder->Queue("tx", TxPayload(*StandardSpend({unknown}, 1000, 2000)));
        Settle(*flooder);
    }
    EXPECT_TRUE(WaitLine(log, "peer=1 orphanage overflow, removed "));
    const auto orphans{t.node.peerman->ListOrphanTransactions()};
    const auto from_flooder{std::ranges::count_if(
        orphans, [](const node::OrphanEntryInfo& info) { return info.m_announcer_ids.contains(1); })};
    EXPECT_LT(from_flooder, static_cast<std::ptrdiff_t>(FLOOD));
    EXPECT_TRUE(HasOrphan(*t.node.peerman, child, 0));
    EXPECT_EQ(CountLines(log, "peer=0 orphanage overflow"), 0u);

    honest->Queue("tx", TxPayload(*parent));
    Settle(*honest);
    Settle(*honest);
    EXPECT_TRUE(t.InPool(parent));
    EXPECT_TRUE(t.InPool(child));
}

TEST_F(TxReceiptTest, AnnouncedNewBlockLeadsToGetheaders)
{
    TxNode t;
    auto peer{Join(t.node)};
    ASSERT_TRUE(peer);
    SendPassDone(*peer);
    // Past the wait for an answer to any "getheaders" of the handshake.
    t.Advance(121s);
    uint256 tip_hash;
    {
        MainLock lock{cs_main};
        tip_hash = t.node.chain->Tip()->GetBlockHash();
    }

    // A block we have leads to nothing.
    size_t mark{peer->Received().size()};
    peer->Queue("inv", Payload(std::vector<CInv>{CInv(INV_BLOCK, tip_hash)}));
    SendPassDone(*peer);
    EXPECT_TRUE(Since(*peer, mark, "getheaders").empty());
    EXPECT_TRUE(WaitLine(log, "got inv: block " + tip_hash.ToReversedHex() + " have peer=0"));

    const uint256 announced{t.NextBlock({}).GetHash()};
    mark = peer->Received().size();
    peer->Queue("inv", Payload(std::vector<CInv>{CInv(INV_BLOCK, announced)}));
    SendPassDone(*peer);
    const auto getheaders{Since(*peer, mark, "getheaders")};
    ASSERT_EQ(getheaders.size(), 1u);
    SpanReader stream{getheaders[0].payload};
    int32_t version{0};
    std::vector<uint256> locator;
    uint256 stop;
    stream >> version >> locator >> stop;
    ASSERT_FALSE(locator.empty());
    EXPECT_EQ(locator.front(), tip_hash);
    EXPECT_TRUE(WaitLine(log, "got inv: block " + announced.ToReversedHex() + " new peer=0"));
    EXPECT_TRUE(WaitLine(log, "getheaders (" + std::to_string(CHAIN_LENGTH + 1) + ") " + announced.ToReversedHex() +
                                  " to peer=0\n"));
}

/** The peer announces `block` by its header, is asked for it as a compact
 *  block and sends it; true when the node rebuilt it without asking for any
 *  transaction, false when it sent "getblocktxn". */
bool RebuiltFromCompactBlock(TxNode& t, TestPeer& peer, const CBlock& block)
{
    const int height{t.node.TipHeight()};
    const size_t mark{peer.Received().size()};
    peer.Queue("sendcmpct", Payload(uint8_t{0}, uint64_t{2}));
    peer.Queue("headers", HeadersPayload({block.GetBlockHeader()}));
    peer.Pump(5s, [&](const auto&) { return !RequestedBlocks(peer, mark).empty(); });
    const auto asked{RequestedBlocks(peer, mark)};
    EXPECT_EQ(asked, (std::vector<CInv>{CInv(INV_CMPCT_BLOCK, block.GetHash())}));
    peer.Queue("cmpctblock", Payload(CBlockHeaderAndShortTxIDs{block, 77}));
    peer.Pump(5s, [&](const auto&) { return !Since(peer, mark, "getblocktxn").empty() || t.node.TipHeight() > height; });
    SendPassDone(peer);
    const bool rebuilt{t.node.TipHeight() == height + 1};
    EXPECT_NE(rebuilt, !Since(peer, mark, "getblocktxn").empty());
    return rebuilt;
}

TEST_F(TxReceiptTest, RejectedTransactionsFillTheExtraRing)
{
    struct Case
    {
        std::string name;
        uint32_t max_extra_txs;
        size_t rejected;
        size_t in_block;
        bool rebuilt;
    };
    // With room for 3, A B C D leave D B C: A is gone, B and D are kept.
    const std::vector<Case> cases{
        {"ring of 3, first of four", 3, 4, 0, false},
        {"ring of 3, second of four", 3, 4, 1, true},
        {"ring of 3, last of four", 3, 4, 3, true},
        {"no ring", 0, 1, 0, false},
        {"default ring", 100, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerManager::Options opts;
        opts.max_extra_txs = c.max_extra_txs;
        TxNode t{opts};
        auto peer{Join(t.node)};
        ASSERT_TRUE(peer);
        // Valid in a block, refused by policy: a bare anyone-can-spend output.
        std::vector<CTransactionRef> rejected;
        for (size_t i = 0; i < c.rejected; ++i) {
            rejected.push_back(StandardSpend({t.coins[i]}, 1000, 1, test_chainstate::AnyoneScript()));
            peer->Queue("tx", TxPayload(*rejected.back()));
            Settle(*peer);
            ASSERT_FALSE(t.InPool(rejected.back()));
        }
        EXPECT_EQ(CountLines(log, "was not accepted: scriptpubkey"), c.rejected);
        EXPECT_EQ(RebuiltFromCompactBlock(t, *peer, t.NextBlock({rejected[c.in_block]})), c.rebuilt);
        log.Clear();
    }
}

TEST_F(TxReceiptTest, ReplacedTransactionsEnterTheRingOnlyWhenSmall)
{
    struct Case
    {
        std::string name;
        bool large;
        bool rebuilt;
    };
    for (const Case& c : {Case{"small replaced transaction", false, true},
                          Case{"replaced transaction of over 100000 bytes of memory", true, false}}) {
        SCOPED_TRACE(c.name);
        TxNode t;
        auto peer{Join(t.node)};
        ASSERT_TRUE(peer);
        // The large one spends 500 coins into 1000 outputs.
        const CTransactionRef original{
            c.large ? StandardSpend(t.small_coins, 200000, 1000) : StandardSpend({t.coins[0]}, 1000)};
        const CTransactionRef replacement{
            c.large ? StandardSpend({t.small_coins[0], t.coins[0]}, 500000) : StandardSpend({t.coins[0]}, 20000)};
        if (c.large) {
            EXPECT_GE(TransactionMemoryUsage(*original), 100000u);
        } else {
            EXPECT_LT(TransactionMemoryUsage(*original), 100000u);
        }
        peer->Queue("tx", TxPayload(*original));
        Settle(*peer);
        ASSERT_TRUE(t.InPool(original));
        peer->Queue("tx", TxPayload(*replacement));
        Settle(*peer);
        ASSERT_TRUE(t.InPool(replacement));
        ASSERT_FALSE(t.InPool(original));

        // A miner that kept the original mines it.
        EXPECT_EQ(RebuiltFromCompactBlock(t, *peer, t.NextBlock({original})), c.rebuilt);
    }
}

} // namespace
