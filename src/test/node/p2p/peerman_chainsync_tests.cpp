// Chain synchronisation against the real peer manager over loopback: the
// faults in headers and blocks that count as misbehaviour, the throttled
// answer to unconnecting headers, the stalling rule and the block download
// timeout, and the serving of headers and blocks.
#include <test/fixtures/chain_sync_node.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace test_sync;
using namespace std::chrono_literals;

class ChainSyncTest : public PeermanTest
{
};

//! Blocks are asked for at most this far past the last block in common.
constexpr int DOWNLOAD_WINDOW{1024};

/** A copy of `header` whose proof of work fails. */
CBlockHeader WithBadWork(CBlockHeader header, const Consensus::Params& consensus)
{
    do {
        ++header.nNonce;
    } while (CheckProofOfWork(header.GetHash(), header.nBits, consensus));
    return header;
}

TEST_F(ChainSyncTest, FaultyHeadersCountAsMisbehaviour)
{
    SyncNode node;
    const auto blocks{BuildOnGenesis(node, 3)};
    const auto& consensus{node.params->GetConsensus()};

    std::vector<uint8_t> too_many;
    {
        ByteVectorWriter w{too_many, 0};
        PutCompactSize(w, 2001);
    }
    struct Case
    {
        std::string name;
        std::vector<uint8_t> payload;
        std::string message;
    };
    const std::vector<Case> cases{
        {"bad proof of work", HeadersPayload({WithBadWork(blocks[0].GetBlockHeader(), consensus)}),
         "header with invalid proof of work"},
        {"not continuous", HeadersPayload({blocks[0].GetBlockHeader(), blocks[2].GetBlockHeader()}),
         "non-continuous headers sequence"},
        {"more than the limit", too_many, "headers message size = 2001"},
    };
    NodeId id{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer{HandshakenPeer(node)};
        ASSERT_TRUE(peer);
        peer->Queue("headers", c.payload);
        peer->Flush();
        EXPECT_TRUE(WaitLine(log, tinyformat::FormatToString("Misbehaving: peer=%d: %s\n", id, c.message)));
        EXPECT_TRUE(peer->ClosedWithin(5s));
        ++id;
    }
    // None of them was stored.
    EXPECT_EQ(node.BestHeaderHeight(), 0);

    // The network's own genesis header is no fault (its parent is unknown
    // to anyone), and good connecting headers are stored.
    auto good{HandshakenPeer(node)};
    ASSERT_TRUE(good);
    good->Queue("headers", HeadersPayload({node.params->GenesisBlock().GetBlockHeader()}));
    good->Queue("headers", HeadersPayload(HeadersOf(blocks)));
    good->Flush();
    EXPECT_TRUE(WaitFor([&] { return node.BestHeaderHeight() == 3; }));
    EXPECT_EQ(CountLines(log, tinyformat::FormatToString("Misbehaving: peer=%d", id)), 0u);
    EXPECT_FALSE(good->ClosedWithin(300ms));
}

TEST_F(ChainSyncTest, MutatedAndInvalidBlocksCountAsMisbehaviour)
{
    SyncNode node;
    const auto blocks{BuildOnGenesis(node, 1)};
    const auto& consensus{node.params->GetConsensus()};

    // The body does not match the header's merkle root.
    CBlock mutated{blocks[0]};
    {
        CMutableTransaction cb{*mutated.vtx[0]};
        cb.vout[0].nValue -= 1;
        mutated.vtx[0] = MakeTransactionRef(std::move(cb));
    }
    // Well formed, but the coinbase pays more than the subsidy.
    const CBlock& genesis{node.params->GenesisBlock()};
    const CBlock overpaying{test_block::MakeBlock(consensus, genesis.GetHash(), genesis.nTime + 600, genesis.nBits,
                                                  test_block::MakeCoinbaseTx(1, 51 * COIN), {}, true)};

    struct Case
    {
        std::string name;
        const CBlock* block;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"mutated", &mutated, "Misbehaving: peer=0: mutated block\n"},
        {"invalid", &overpaying, "Misbehaving: peer=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer{HandshakenPeer(node)};
        ASSERT_TRUE(peer);
        peer->Queue("block", BlockPayload(*c.block));
        peer->Flush();
        EXPECT_TRUE(WaitLine(log, c.expected));
        EXPECT_TRUE(peer->ClosedWithin(5s));
    }
    EXPECT_EQ(node.TipHeight(), 0);

    // The real block from a third peer is connected.
    auto honest{HandshakenPeer(node)};
    ASSERT_TRUE(honest);
    honest->Queue("block", BlockPayload(blocks[0]));
    honest->Flush();
    EXPECT_TRUE(WaitFor([&] { return node.TipHeight() == 1; }));
    EXPECT_FALSE(honest->ClosedWithin(300ms));
}

TEST_F(ChainSyncTest, UnconnectingHeadersGetOneGetheadersPerInterval)
{
    const auto start{FreezeClock()};
    SyncNode node;
    const auto blocks{BuildOnGenesis(node, 4)};
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    // The initial request of the header sync is outstanding.
    peer->Pump(5s, [](const auto& got) { return HasType(got, "getheaders"); });
    ASSERT_EQ(CountType(*peer, "getheaders"), 1u);

    const auto unconnecting{HeadersPayload(HeadersOf(blocks, 2))};
    const auto send_and_settle{[&] {
        peer->Queue("headers", unconnecting);
        peer->Queue("ping", Payload(uint64_t{7}));
        const size_t pongs{CountType(*peer, "pong")};
        peer->Pump(5s, [&](const auto&) { return CountType(*peer, "pong") > pongs; });
    }};
    send_and_settle();
    EXPECT_EQ(CountType(*peer, "getheaders"), 1u);

    SetMockTime(start + 121s);
    send_and_settle();
    EXPECT_EQ(CountType(*peer, "getheaders"), 2u);
    EXPECT_TRUE(WaitLine(log, "missing prev block"));
    send_and_settle();
    SetMockTime(start + 200s);
    send_and_settle();
    EXPECT_EQ(CountType(*peer, "getheaders"), 2u);

    SetMockTime(start + 243s);
    send_and_settle();
    EXPECT_EQ(CountType(*peer, "getheaders"), 3u);
    // Unconnecting headers are no fault.
    EXPECT_EQ(CountLines(log, "Misbehaving"), 0u);
    EXPECT_FALSE(peer->ClosedWithin(200ms));
}

TEST_F(ChainSyncTest, BlockDownloadTimesOut)
{
    const auto start{FreezeClock()};
    SyncNode node;
    const auto blocks{BuildOnGenesis(node, 5)};
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("headers", HeadersPayload(HeadersOf(blocks)));
    peer->Pump(5s, [&](const auto&) { return RequestedBlocks(*peer).size() == 5; });
    const auto requested{RequestedBlocks(*peer)};
    ASSERT_EQ(requested.size(), 5u);
    for (size_t i = 0; i < requested.size(); ++i) {
        EXPECT_EQ(requested[i].hash, blocks[i].GetHash());
        EXPECT_EQ(requested[i].type, uint32_t{INV_WITNESS_BLOCK});
    }

    // One peer downloading: one target spacing (600 s on this network),
    // strictly exceeded.
    SetMockTime(start + 600s);
    peer->Queue("ping", Payload(uint64_t{1}));
    peer->Pump(5s, [&](const auto& got) { return HasType(got, "pong"); });
    EXPECT_FALSE(peer->ClosedWithin(300ms));
    SetMockTime(start + 601s);
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "Timeout downloading block " + blocks[0].GetHash().HexText()));
}

TEST_F(ChainSyncTest, WithheldBlockStallsAndAnotherPeerDeliversIt)
{
    // A thousand blocks are connected at once here: the block index is not
    // re-checked after every one of them.
    test_chainstate::NodeSettings settings;
    settings.check_block_index = 0;
    SyncNode node{{}, {}, settings};
    const int length{DOWNLOAD_WINDOW + 6};
    const auto blocks{BuildOnGenesis(node, length)};
    const auto by_hash{IndexBlocks(blocks)};
    {
        // The node holds every header and the data of all blocks of the
        // download window but the first: block 1 alone stands in the way,
        // and block 1025, just past the window, cannot be asked for.
        BlockValidationState state;
        const auto headers{HeadersOf(blocks)};
        ASSERT_TRUE(node.chain->chainman->ProcessNewBlockHeaders(headers, true, state)) << state.Describe();
        for (int i = 1; i < DOWNLOAD_WINDOW; ++i) {
            ASSERT_NE(node.chain->Accept(blocks[static_cast<size_t>(i)], state), nullptr) << state.Describe();
        }
    }

    auto withholder{HandshakenPeer(node)};
    ASSERT_TRUE(withholder);
    withholder->Queue("headers", HeadersPayload(HeadersOf(blocks, blocks.size() - 1)));
    withholder->Pump(5s, [&](const auto&) { return !RequestedBlocks(*withholder).empty(); });
    ASSERT_EQ(RequestedBlocks(*withholder).size(), 1u);
    EXPECT_EQ(RequestedBlocks(*withholder)[0].hash, blocks[0].GetHash());

    VersionFields other;
    other.nonce = 0x0bbbbbbbbbULL;
    auto deliverer{HandshakenPeer(node, other)};
    ASSERT_TRUE(deliverer);
    deliverer->Queue("headers", HeadersPayload(HeadersOf(blocks, blocks.size() - 1)));
    deliverer->Flush();

    EXPECT_TRUE(WaitLine(log, "Stall started peer=0"));
    EXPECT_TRUE(withholder->ClosedWithin(10s));
    EXPECT_TRUE(WaitLine(log, "Peer is stalling block download"));
    EXPECT_TRUE(WaitLine(log, "Increased stalling timeout temporarily to 4 seconds"));

    size_t served{0};
    const bool synced{WaitFor(
        [&] {
            deliverer->Pump(50ms, [](const auto&) { return false; });
            ServeRequests(*deliverer, by_hash, {}, served);
            return node.TipHeight() == length;
        },
        60s)};
    EXPECT_TRUE(synced) << "tip at " << node.TipHeight();
    const auto from_deliverer{RequestedBlocks(*deliverer)};
    ASSERT_FALSE(from_deliverer.empty());
    EXPECT_EQ(from_deliverer.front().hash, blocks[0].GetHash());
    // Connected blocks bring the stalling timeout back down.
    EXPECT_TRUE(WaitLine(log, "Decreased stalling timeout to 3 seconds"));
}

/** A node with a chain of `length` blocks, the fixture's way. */
struct ServingNode
{
    explicit ServingNode(int length, const SyncNode::Adjust& adjust = {}) : node{{}, adjust}
    {
        node.chain->Extend(length);
    }
    CBlock Block(int height)
    {
        MainLock lock{cs_main};
        CBlock block;
        EXPECT_TRUE(node.chain->blockman->ReadBlock(block, *node.chain->Current().m_chain[height]));
        return block;
    }
    SyncNode node;
};

/** Sends getdata for one item, then a ping, and returns what came back
 *  before the pong (or everything when the connection closed). */
std::vector<SeenMessage> AskFor(TestPeer& peer, const CInv& inv)
{
    const size_t before{peer.Received().size()};
    peer.Queue("getdata", Payload(std::vector<CInv>{inv}));
    peer.Queue("ping", Payload(uint64_t{99}));
    peer.Pump(5s, [&](const auto& got) {
        return std::any_of(got.begin() + static_cast<std::ptrdiff_t>(before), got.end(),
                           [](const SeenMessage& m) { return m.type == "pong"; });
    });
    std::vector<SeenMessage> out;
    for (size_t i = before; i < peer.Received().size(); ++i) {
        const SeenMessage& m{peer.Received()[i]};
        if (m.type == "pong") break;
        if (m.type == "block" || m.type == "cmpctblock" || m.type == "merkleblock" || m.type == "tx" ||
            m.type == "notfound") {
            out.push_back(m);
        }
    }
    return out;
}

TEST_F(ChainSyncTest, GetdataServingTable)
{
    ServingNode serving{8};
    SyncNode& node{serving.node};
    const CBlock block{serving.Block(3)};
    const uint256 hash{block.GetHash()};

    // A competing block at height 1 whose header alone is known.
    const CBlock& genesis{node.params->GenesisBlock()};
    const auto fork{BuildOnGenesis(node, 1, /*salt=*/7)};
    {
        BlockValidationState state;
        ASSERT_TRUE(node.chain->chainman->ProcessNewBlockHeaders(HeadersOf(fork), true, state));
    }
    ASSERT_NE(fork[0].hashPrevBlock, uint256{});
    ASSERT_EQ(fork[0].hashPrevBlock, genesis.GetHash());

    struct Case
    {
        std::string name;
        CInv inv;
        std::string answer_type; // empty: no answer
        std::vector<uint8_t> answer;
        bool disconnects;
    };
    const std::vector<Case> cases{
        {"block without witness", CInv{INV_BLOCK, hash}, "block", BlockPayload(block, false), false},
        {"block with witness", CInv{INV_WITNESS_BLOCK, hash}, "block", BlockPayload(block, true), false},
        {"compact block while the tip is old", CInv{INV_CMPCT_BLOCK, hash}, "block", BlockPayload(block, true), false},
        {"unknown block", CInv{INV_WITNESS_BLOCK, uint256::ONE}, "", {}, false},
        {"off-chain block with only a header", CInv{INV_WITNESS_BLOCK, fork[0].GetHash()}, "", {}, false},
        {"unknown item type", CInv{7, hash}, "", {}, false},
        {"filtered block without the bloom service", CInv{INV_FILTERED_BLOCK, hash}, "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer{HandshakenPeer(node)};
        ASSERT_TRUE(peer);
        const auto got{AskFor(*peer, c.inv)};
        if (c.answer_type.empty()) {
            EXPECT_TRUE(got.empty()) << got.front().type;
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type, c.answer_type);
            EXPECT_EQ(got[0].payload, c.answer);
        }
        EXPECT_EQ(peer->ClosedWithin(c.disconnects ? 5000ms : 200ms), c.disconnects);
    }
    EXPECT_TRUE(WaitLine(log, "ignoring request from peer=4 for old block that isn't in the main chain"));
}

TEST_F(ChainSyncTest, LimitedNodeServesOnlyRecentBlocks)
{
    constexpr int LENGTH{300};
    ServingNode serving{LENGTH, [](CConnman::Options& o) {
                            o.local_services = static_cast<NodeServices>(NODE_NETWORK_LIMITED | NODE_WITNESS);
                        }};
    struct Case
    {
        int depth;
        bool served;
    };
    for (const Case c : {Case{290, true}, Case{291, false}}) {
        SCOPED_TRACE(c.depth);
        const CBlock block{serving.Block(LENGTH - c.depth)};
        auto peer{HandshakenPeer(serving.node)};
        ASSERT_TRUE(peer);
        const auto got{AskFor(*peer, CInv{INV_WITNESS_BLOCK, block.GetHash()})};
        if (c.served) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].payload, BlockPayload(block));
            EXPECT_FALSE(peer->ClosedWithin(200ms));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(peer->ClosedWithin(5s));
        }
    }
    EXPECT_TRUE(WaitLine(log, "Ignore block request below NODE_NETWORK_LIMITED threshold"));
}

/** The hashes of every block "inv" received from `from` on. */
std::vector<uint256> InvHashes(const TestPeer& peer, size_t from = 0)
{
    std::vector<uint256> out;
    for (size_t i = from; i < peer.Received().size(); ++i) {
        const SeenMessage& m{peer.Received()[i]};
        if (m.type != "inv") continue;
        for (const CInv& inv : ReadInvs(m.payload))
            if (inv.type == INV_BLOCK) out.push_back(inv.hash);
    }
    return out;
}

TEST_F(ChainSyncTest, GetblocksAnnouncesBatchesAndContinues)
{
    constexpr int LENGTH{520};
    ServingNode serving{LENGTH};
    SyncNode& node{serving.node};
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);

    uint256 tip_hash;
    uint256 genesis_hash;
    std::vector<uint256> chain_hashes;
    {
        MainLock lock{cs_main};
        const CChain& active{node.chain->Current().m_chain};
        tip_hash = active.Tip()->GetBlockHash();
        genesis_hash = active.Genesis()->GetBlockHash();
        for (int h = 0; h <= LENGTH; ++h)
            chain_hashes.push_back(active[h]->GetBlockHash());
    }

    // A locator at our tip: nothing to announce.
    const size_t start{peer->Received().size()};
    peer->Queue("getblocks", Payload(int32_t{70016}, std::vector<uint256>{tip_hash}, uint256{}));
    peer->Queue("ping", Payload(uint64_t{5}));
    peer->Pump(5s, [&](const auto&) { return CountType(*peer, "pong") == 1; });
    EXPECT_TRUE(InvHashes(*peer, start).empty());

    // From genesis: one batch of 500, heights 1 to 500.
    const size_t batch_start{peer->Received().size()};
    peer->Queue("getblocks", Payload(int32_t{70016}, std::vector<uint256>{genesis_hash}, uint256{}));
    peer->Pump(10s, [&](const auto&) { return InvHashes(*peer, batch_start).size() >= 500; });
    const auto batch{InvHashes(*peer, batch_start)};
    ASSERT_EQ(batch.size(), 500u);
    EXPECT_EQ(batch.front(), chain_hashes[1]);
    EXPECT_EQ(batch.back(), chain_hashes[500]);

    // Asking for the last block of the batch points the peer at the tip.
    const size_t cont_start{peer->Received().size()};
    peer->Queue("getdata", Payload(std::vector<CInv>{CInv{INV_WITNESS_BLOCK, chain_hashes[500]}}));
    peer->Pump(5s, [&](const auto&) { return !InvHashes(*peer, cont_start).empty(); });
    EXPECT_EQ(InvHashes(*peer, cont_start), std::vector<uint256>{tip_hash});
    EXPECT_TRUE(HasType(std::vector<SeenMessage>(peer->Received().begin() + static_cast<std::ptrdiff_t>(cont_start),
                                                 peer->Received().end()),
                        "block"));

    // A stop hash ends the walk before it.
    const size_t stop_start{peer->Received().size()};
    peer->Queue("getblocks", Payload(int32_t{70016}, std::vector<uint256>{chain_hashes[10]}, chain_hashes[14]));
    peer->Queue("ping", Payload(uint64_t{6}));
    peer->Pump(5s, [&](const auto&) { return CountType(*peer, "pong") == 2; });
    EXPECT_EQ(InvHashes(*peer, stop_start),
              (std::vector<uint256>{chain_hashes[11], chain_hashes[12], chain_hashes[13]}));
}

TEST_F(ChainSyncTest, GetheadersAnswersAndLocatorLimit)
{
    ServingNode serving{12};
    SyncNode& node{serving.node};
    std::vector<uint256> hashes;
    {
        MainLock lock{cs_main};
        const CChain& active{node.chain->Current().m_chain};
        for (int h = 0; h <= 12; ++h)
            hashes.push_back(active[h]->GetBlockHash());
    }
    const auto headers_of{[](const SeenMessage& m) {
        std::vector<CBlockHeader> out;
        SpanReader reader{m.payload};
        const uint64_t n{ReadCompactSize(reader)};
        for (uint64_t i = 0; i < n; ++i) {
            CBlockHeader h;
            reader >> h;
            EXPECT_EQ(ReadCompactSize(reader), 0u);
            out.push_back(h);
        }
        return out;
    }};
    const auto last_headers{[&](TestPeer& peer, size_t from) -> std::optional<std::vector<CBlockHeader>> {
        for (size_t i = from; i < peer.Received().size(); ++i)
            if (peer.Received()[i].type == "headers") return headers_of(peer.Received()[i]);
        return std::nullopt;
    }};

    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    struct Case
    {
        std::string name;
        std::vector<uint256> locator;
        uint256 stop;
        std::optional<std::vector<uint256>> expected; // nullopt: no answer
    };
    const std::vector<Case> cases{
        {"from height 9 to the end", {hashes[9], hashes[0]}, {}, std::vector<uint256>{hashes[10], hashes[11], hashes[12]}},
        {"up to a stop hash", {hashes[2]}, hashes[4], std::vector<uint256>{hashes[3], hashes[4]}},
        {"empty locator, known stop", {}, hashes[5], std::vector<uint256>{hashes[5]}},
        {"empty locator, unknown stop", {}, uint256::ONE, std::nullopt},
        {"101 locator entries", std::vector<uint256>(101, hashes[11]), {}, std::vector<uint256>{hashes[12]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from{peer->Received().size()};
        const size_t pongs{CountType(*peer, "pong")};
        peer->Queue("getheaders", Payload(int32_t{70016}, c.locator, c.stop));
        peer->Queue("ping", Payload(uint64_t{3}));
        peer->Pump(5s, [&](const auto&) { return CountType(*peer, "pong") > pongs; });
        const auto got{last_headers(*peer, from)};
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        std::vector<uint256> got_hashes;
        for (const CBlockHeader& h : *got)
            got_hashes.push_back(h.GetHash());
        EXPECT_EQ(got_hashes, *c.expected);
    }

    // One entry more than the limit: disconnected without an answer.
    const size_t from{peer->Received().size()};
    peer->Queue("getheaders", Payload(int32_t{70016}, std::vector<uint256>(102, hashes[11]), uint256{}));
    peer->Flush();
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_FALSE(last_headers(*peer, from).has_value());
    EXPECT_TRUE(WaitLine(log, "getheaders locator size 102 > 101"));
}

/** The messages of `type` received from `from` on. */
std::vector<SeenMessage> Since(const TestPeer& peer, size_t from, const std::string& type)
{
    std::vector<SeenMessage> out;
    for (size_t i = from; i < peer.Received().size(); ++i)
        if (peer.Received()[i].type == type) out.push_back(peer.Received()[i]);
    return out;
}

/** Sends a ping and waits for its pong: the node handled everything before. */
void Settle(TestPeer& peer)
{
    const size_t pongs{CountType(peer, "pong")};
    peer.Queue("ping", Payload(uint64_t{42}));
    peer.Pump(5s, [&](const auto&) { return CountType(peer, "pong") > pongs; });
}

TEST_F(ChainSyncTest, RecentBlocksAreAnnouncedAndFetchedAsCompactBlocks)
{
    SyncNode node;
    // Recent blocks, so that the node leaves initial block download.
    const CBlock& genesis{node.params->GenesisBlock()};
    const auto blocks{BuildBlocks(node.params->GetConsensus(), genesis.GetHash(), 0,
                                  static_cast<uint32_t>(GetTimeSeconds() - 4 * 600), genesis.nBits, 3)};

    auto feeder{HandshakenPeer(node)};
    ASSERT_TRUE(feeder);
    feeder->Queue("block", BlockPayload(blocks[0]));
    feeder->Flush();
    ASSERT_TRUE(WaitFor([&] { return node.TipHeight() == 1; }));

    // One peer asks for headers announcements, one for high-bandwidth
    // compact blocks, one for neither; each learns our tip by "getheaders".
    auto wants_headers{HandshakenPeer(node)};
    auto wants_compact{HandshakenPeer(node)};
    auto plain{HandshakenPeer(node)};
    ASSERT_TRUE(wants_headers && wants_compact && plain);
    wants_headers->Queue("sendheaders", {});
    wants_compact->Queue("sendcmpct", Payload(uint8_t{1}, uint64_t{2}));
    for (TestPeer* p : {wants_headers.get(), wants_compact.get(), plain.get()}) {
        p->Queue("getheaders", Payload(int32_t{70016}, std::vector<uint256>{genesis.GetHash()}, uint256{}));
        Settle(*p);
        ASSERT_EQ(Since(*p, 0, "headers").size(), 1u);
    }
    const size_t mark_headers{wants_headers->Received().size()};
    const size_t mark_compact{wants_compact->Received().size()};
    const size_t mark_plain{plain->Received().size()};

    feeder->Queue("block", BlockPayload(blocks[1]));
    feeder->Flush();
    ASSERT_TRUE(WaitFor([&] { return node.TipHeight() == 2; }));
    const uint256 hash2{blocks[1].GetHash()};

    wants_headers->Pump(5s, [&](const auto&) { return Since(*wants_headers, mark_headers, "headers").size() == 1; });
    const auto headers{Since(*wants_headers, mark_headers, "headers")};
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].payload, HeadersPayload({blocks[1].GetBlockHeader()}));

    wants_compact->Pump(5s, [&](const auto&) { return !Since(*wants_compact, mark_compact, "cmpctblock").empty(); });
    const auto compact{Since(*wants_compact, mark_compact, "cmpctblock")};
    ASSERT_EQ(compact.size(), 1u);
    CBlockHeaderAndShortTxIDs announced;
    SpanReader{compact[0].payload} >> announced;
    EXPECT_EQ(announced.header.GetHash(), hash2);
    Settle(*wants_compact);
    EXPECT_EQ(Since(*wants_compact, mark_compact, "cmpctblock").size(), 1u);
    EXPECT_TRUE(Since(*wants_compact, mark_compact, "inv").empty());

    plain->Pump(5s, [&](const auto&) { return !Since(*plain, mark_plain, "inv").empty(); });
    const auto invs{Since(*plain, mark_plain, "inv")};
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(ReadInvs(invs[0].payload), std::vector<CInv>{CInv(INV_BLOCK, hash2)});

    // The compact-block peer asks for the coinbase of the announced block:
    // answered from the recent block.
    const size_t mark_txn{wants_compact->Received().size()};
    BlockTransactionsRequest request{hash2, {0}};
    wants_compact->Queue("getblocktxn", Payload(request));
    wants_compact->Pump(5s, [&](const auto&) { return !Since(*wants_compact, mark_txn, "blocktxn").empty(); });
    const auto txn{Since(*wants_compact, mark_txn, "blocktxn")};
    ASSERT_EQ(txn.size(), 1u);
    BlockTransactions answer;
    SpanReader{txn[0].payload} >> answer;
    ASSERT_EQ(answer.txs.size(), 1u);
    EXPECT_EQ(answer.txs[0]->GetHash(), blocks[1].vtx[0]->GetHash());
    // An index past the block's transactions is a fault.
    wants_compact->Queue("getblocktxn", Payload(BlockTransactionsRequest{hash2, {5}}));
    wants_compact->Flush();
    EXPECT_TRUE(WaitLine(log, "getblocktxn with out-of-bounds tx indices"));
    EXPECT_TRUE(wants_compact->ClosedWithin(5s));

    // A peer that offers compact blocks announces the next block by its
    // header: the node asks for it as a compact block and rebuilds it from
    // the prefilled coinbase alone.
    const size_t mark_fetch{plain->Received().size()};
    plain->Queue("sendcmpct", Payload(uint8_t{0}, uint64_t{2}));
    plain->Queue("headers", HeadersPayload({blocks[2].GetBlockHeader()}));
    plain->Pump(5s, [&](const auto&) { return !RequestedBlocks(*plain, mark_fetch).empty(); });
    const auto asked{RequestedBlocks(*plain, mark_fetch)};
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], CInv(INV_CMPCT_BLOCK, blocks[2].GetHash()));
    plain->Queue("cmpctblock", Payload(CBlockHeaderAndShortTxIDs{blocks[2], 1234}));
    plain->Flush();
    EXPECT_TRUE(WaitFor([&] { return node.TipHeight() == 3; }));
    EXPECT_TRUE(Since(*plain, mark_fetch, "getblocktxn").empty());
    EXPECT_EQ(CountLines(log, "Misbehaving: peer=3"), 0u);

    // Without indexes a request is refused by disconnection.
    wants_headers->Queue("getblocktxn", Payload(BlockTransactionsRequest{hash2, {}}));
    wants_headers->Flush();
    EXPECT_TRUE(wants_headers->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "getblocktxn received with no transaction indexes"));
}

/** A handshaken peer that announced `blocks` and was asked for each. */
std::unique_ptr<TestPeer> PeerAskedForEach(SyncNode& node, const std::vector<CBlock>& blocks)
{
    auto peer{HandshakenPeer(node)};
    if (!peer) return nullptr;
    peer->Queue("headers", HeadersPayload(HeadersOf(blocks)));
    peer->Pump(5s, [&](const auto&) { return RequestedBlocks(*peer).size() == blocks.size(); });
    if (RequestedBlocks(*peer).size() != blocks.size()) return nullptr;
    return peer;
}

TEST_F(ChainSyncTest, FetchBlockMovesTheRequestToTheChosenPeer)
{
    SyncNode node;
    const auto blocks{BuildOnGenesis(node, 3)};
    auto first{PeerAskedForEach(node, blocks)};
    ASSERT_TRUE(first);

    auto second{HandshakenPeer(node)};
    VersionFields old_services;
    old_services.services = NODE_NETWORK;
    auto no_witness{HandshakenPeer(node, old_services)};
    ASSERT_TRUE(second && no_witness);
    const CBlockIndex* index{node.Lookup(blocks[0].GetHash())};
    ASSERT_NE(index, nullptr);

    struct Case
    {
        NodeId peer;
        std::string error; // empty: success
    };
    for (const Case& c : {Case{99, "Peer does not exist"}, Case{2, "Pre-SegWit peer"}, Case{1, ""}}) {
        SCOPED_TRACE(c.peer);
        const auto result{node.peerman->FetchBlock(c.peer, *index)};
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
    second->Pump(5s, [&](const auto&) { return !RequestedBlocks(*second).empty(); });
    EXPECT_EQ(RequestedBlocks(*second), std::vector<CInv>{CInv(INV_WITNESS_BLOCK, blocks[0].GetHash())});

    // The first peer no longer holds that request; the chosen one does.
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.heights_in_flight, (std::vector<int>{2, 3}));
    ASSERT_TRUE(node.peerman->GetPeerStats(1, stats));
    EXPECT_EQ(stats.heights_in_flight, std::vector<int>{1});

    // Its delivery by the chosen peer is taken.
    second->Queue("block", BlockPayload(blocks[0]));
    second->Flush();
    EXPECT_TRUE(WaitFor([&] { return node.TipHeight() == 1; }));
}

TEST_F(ChainSyncTest, FetchBlockAlreadyInFlightFromThatPeerAsksForItAgain)
{
    SyncNode node;
    const auto blocks{BuildOnGenesis(node, 2)};
    auto peer{PeerAskedForEach(node, blocks)};
    ASSERT_TRUE(peer);
    const CBlockIndex* index{node.Lookup(blocks[0].GetHash())};
    ASSERT_NE(index, nullptr);

    // The block is in flight from this very peer: the earlier request is
    // dropped and a new one recorded and sent, not refused.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t seen{peer->Received().size()};
        const auto result{node.peerman->FetchBlock(0, *index)};
        ASSERT_TRUE(result.has_value()) << result.error();
        peer->Pump(5s, [&](const auto&) { return !RequestedBlocks(*peer, seen).empty(); });
        EXPECT_EQ(RequestedBlocks(*peer, seen), std::vector<CInv>{CInv(INV_WITNESS_BLOCK, blocks[0].GetHash())});
        PeerProcessingStats stats;
        ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
        // One request for it, now the newest of the peer's.
        EXPECT_EQ(stats.heights_in_flight, (std::vector<int>{2, 1}));
    }
}

TEST_F(ChainSyncTest, LowWorkHeadersAreNeverStored)
{
    // A chain long enough that 2,000 headers forking off at genesis carry
    // less work than its tip minus the near-tip allowance of 144 blocks.
    constexpr int LENGTH{2200};
    test_chainstate::NodeSettings settings;
    settings.check_block_index = 0;
    SyncNode node{{}, {}, settings};
    node.chain->Extend(LENGTH);
    const auto fork{BuildOnGenesis(node, 2000, /*salt=*/3)};

    // A short low-work batch: refused with a log line, the peer stays.
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("headers", HeadersPayload(HeadersOf(fork, 0, 10)));
    Settle(*peer);
    EXPECT_TRUE(WaitLine(log, "Ignoring low-work chain (height=10) from peer=0"));
    EXPECT_EQ(node.Lookup(fork[9].GetHash()), nullptr);

    // A full low-work batch starts the low-work sync: nothing is stored and
    // the peer is asked for more.
    peer->Queue("headers", HeadersPayload(HeadersOf(fork)));
    Settle(*peer);
    EXPECT_EQ(node.Lookup(fork[0].GetHash()), nullptr);
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.presync_height, 2000);
    EXPECT_TRUE(WaitLine(log, "more getheaders (from "));
    // An empty answer ends it.
    peer->Queue("headers", HeadersPayload({}));
    Settle(*peer);
    stats = {};
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.presync_height, -1);

    // With our clock far behind the chain it would start from, the batch
    // is dropped with a log line and the node goes on.
    SetMockTime(std::chrono::seconds{node.params->GenesisBlock().nTime - 86400});
    peer->Queue("headers", HeadersPayload(HeadersOf(fork)));
    Settle(*peer);
    EXPECT_TRUE(WaitLine(log, "Failure when attempting to initiate headers sync: "));
    EXPECT_EQ(node.Lookup(fork[0].GetHash()), nullptr);
    stats = {};
    ASSERT_TRUE(node.peerman->GetPeerStats(0, stats));
    EXPECT_EQ(stats.presync_height, -1);
    EXPECT_EQ(CountLines(log, "Misbehaving"), 0u);
    SetMockTime(std::chrono::seconds{0});
}

/** Reads for a moment and answers every ping not yet answered. */
void AnswerPings(TestPeer& peer, size_t& answered)
{
    peer.Pump(300ms, [](const auto&) { return false; });
    std::vector<SeenMessage> pings{Since(peer, 0, "ping")};
    for (; answered < pings.size(); ++answered)
        peer.Queue("pong", pings[answered].payload);
    peer.Flush();
}

TEST_F(ChainSyncTest, LaggingOutboundPeerIsAskedOnceThenDropped)
{
    const auto start{FreezeClock()};
    SyncNode node;
    node.chain->Extend(5);

    uint16_t port{0};
    auto listener{MakeLoopbackListener(port)};
    ASSERT_TRUE(node.net.connman->OpenConnectionOfType("127.0.0.1:" + std::to_string(port),
                                                      ConnectionType::OUTBOUND_FULL_RELAY, /*use_v2=*/false));
    TestPeer peer{AcceptWithin(*listener, 5s)};
    ASSERT_TRUE(peer.Connected());
    peer.Pump(5s, [](const auto& got) { return HasType(got, "version"); });
    peer.Queue("version", VersionPayload({}));
    peer.Queue("verack", {});
    // The initial headers request goes out once the handshake is done.
    peer.Pump(5s, [](const auto& got) { return HasType(got, "getheaders"); });
    ASSERT_EQ(CountType(peer, "getheaders"), 1u);

    // The peer never shows a chain as good as ours. Until the deadline of
    // 1200 s nothing happens (pings are answered, so only the chain lags).
    size_t answered{0};
    for (const auto t : {300s, 600s, 900s, 1150s, 1200s}) {
        SetMockTime(start + t);
        AnswerPings(peer, answered);
    }
    EXPECT_EQ(CountType(peer, "getheaders"), 1u);
    EXPECT_FALSE(peer.ClosedWithin(100ms));

    // Past it, one "getheaders" to let the peer prove its chain ...
    SetMockTime(start + 1201s);
    AnswerPings(peer, answered);
    peer.Pump(5s, [&](const auto&) { return CountType(peer, "getheaders") == 2; });
    EXPECT_EQ(CountType(peer, "getheaders"), 2u);
    EXPECT_TRUE(WaitLine(log, "sending getheaders to outbound peer=0 to verify chain work"));
    SetMockTime(start + 1300s);
    AnswerPings(peer, answered);
    EXPECT_FALSE(peer.ClosedWithin(100ms));

    // ... and 120 s later, still behind: disconnected.
    SetMockTime(start + 1322s);
    EXPECT_TRUE(peer.ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "Outbound peer has old chain, best known block = <none>"));
    EXPECT_EQ(CountLines(log, "Misbehaving"), 0u);
}

TEST_F(ChainSyncTest, DamagedStoredBlockIsNotServed)
{
    ServingNode serving{3};
    SyncNode& node{serving.node};
    const CBlock block{serving.Block(2)};
    {
        // Overwrite the stored header of block 2.
        MainLock lock{cs_main};
        const CBlockIndex* index{node.chain->Current().m_chain[2]};
        const FlatFilePos pos{index->nFile, index->nDataPos};
        const fs::path path{node.chain->blockman->BlockFilePathFor(pos)};
        std::fstream file{path, std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(file.is_open());
        file.seekp(static_cast<std::streamoff>(pos.nPos));
        const std::string garbage(80, '\xab');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    for (const uint32_t type : {uint32_t{INV_WITNESS_BLOCK}, uint32_t{INV_BLOCK}}) {
        SCOPED_TRACE(type);
        auto peer{HandshakenPeer(node)};
        ASSERT_TRUE(peer);
        const auto got{AskFor(*peer, CInv{type, block.GetHash()})};
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(peer->ClosedWithin(5s));
    }
    EXPECT_EQ(CountLines(log, "Cannot load block from disk"), 2u);
}

} // namespace
