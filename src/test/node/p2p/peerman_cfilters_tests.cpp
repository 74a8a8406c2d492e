// Compact block filter serving: a real peer manager over a regtest chain
// with a synced basic filter index, asked by a loopback test peer for
// filters, filter hashes and checkpoints, and the requests it refuses.
#include <common/blockfilter/blockfilter.h>
#include <consensus/serialize/hash.h>
#include <node/index/blockfilterindex.h>
#include <node/net/banman.h>
#include <node/p2p/peerman.h>
#include <test/fixtures/connman_fixture.h>
#include <test/fixtures/gcs_reference.h>
#include <test/fixtures/index_node.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/peerman_node.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test_index::IndexNode;
using test_index::Bytes32;
using test_index::DoubleSha;
using test_peerman::CountLines;
using test_peerman::HasType;
using test_peerman::Payload;
using test_peerman::VersionFields;
using test_peerman::VersionPayload;

// The type byte that opens the requests built below and is expected back in each reply; types 1
// and 255 serve as unsupported ones in the refusal tests.
constexpr uint8_t BASIC{0};

/** A regtest chain of `blocks` blocks with the basic filter index synced and
 *  registered, and a peer manager serving it on loopback that offers
 *  `services` to its peers. */
class FilterNode
{
public:
    // Builds from the bottom up: chain first, then the index synced over it, then the peer
    // manager, and the network last, so that no peer can connect before there is something to
    // answer from. Failures are only recorded with EXPECT, because gtest's ASSERT macros cannot be
    // used in a constructor; each test must check `started` and, where it needs it, `index` before
    // going on.
    explicit FilterNode(int blocks, uint64_t services = test_peerman::FULL_SERVICES | NODE_COMPACT_FILTERS,
                        bool with_index = true)
    {
        chain.Extend(blocks);
        if (with_index) {
            const auto make_chain{[&] { return chain.NewChain(); }};
            EXPECT_TRUE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, 1 << 20));
            // The index is created into a registry and looked up again by type alone, with nothing
            // that names this node. Two of these fixtures with an index must therefore not live at
            // the same time.
            index = FindBlockFilterIndex(BlockFilterType::Basic);
            EXPECT_NE(index, nullptr);
            if (index) {
                EXPECT_TRUE(index->Initialize());
                EXPECT_TRUE(index->StartBackgroundSync());
                // Without this wait a request could reach an index that is still catching up, and
                // the tests would depend on timing.
                IndexNode::WaitSynced(*index);
            }
        }
        banman = std::make_unique<BanMan>(fs::path{net.m_dir.Path()} / "banlist", nullptr, 86400);
        peerman = PeerManager::make(*net.connman, net.addrman, banman.get(), *chain.Context().chainman,
                                    chain.Pool(), warnings, PeerManager::Options{});
        {
            // The tip is read under cs_main; the inner scope gives the lock back before the
            // network starts.
            MainLock lock{cs_main};
            const CBlockIndex* tip{chain.Tip()};
            // The blocks were mined before the peer manager existed, so it is told the tip's
            // height and time by hand.
            peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->nTime});
        }
        CConnman::Options o{net.DefaultOptions()};
        // The network gets bare pointers to the peer manager and the ban manager, so both must
        // outlive its run; the destructor stops it first for that reason.
        o.message_processor = peerman.get();
        o.ban_manager = banman.get();
        o.local_services = static_cast<NodeServices>(services);
        started = net.Start(o);
        EXPECT_TRUE(started);
    }
    // The order matters. The network stops first because it calls into the peer manager, which
    // then goes while the chain under it still exists. The index is interrupted and stopped before
    // the registry destroys it. Tests that stop the index themselves pass through Interrupt and
    // Stop a second time here.
    ~FilterNode()
    {
        net.Stop();
        peerman.reset();
        if (index) {
            index->Interrupt();
            index->Stop();
        }
        DestroyAllBlockFilterIndexes();
    }
    FilterNode(const FilterNode&) = delete;
    FilterNode& operator=(const FilterNode&) = delete;

    // Looks the height up in the chain that is active at the time of the call. After a
    // reorganisation the same height gives another block, so a test that needs a replaced block
    // has to keep its own pointer to it.
    const CBlockIndex* At(int height)
    {
        MainLock lock{cs_main};
        return chain.Current().m_chain[height];
    }

    /** A test peer that completed the handshake. */
    std::unique_ptr<TestPeer> Handshaken()
    {
        auto peer{std::make_unique<TestPeer>(net.port, false)};
        // A failed connection gives null, which callers must check before they use the peer.
        if (!peer->Connected()) return nullptr;
        peer->Queue("version", VersionPayload(VersionFields{}));
        // Our verack is held back until the node's has come, which shows that it took our version.
        peer->Pump(std::chrono::seconds{10}, [](const auto& got) { return HasType(got, "verack"); });
        peer->Queue("verack", {});
        peer->Flush();
        // Waits until the node's side has finished too, since sending our verack does not mean it
        // was handled. An empty node list counts as not done. The check spans each connection the
        // node has, so with an older peer still attached that one must be complete as well. A
        // timeout fails the test but still returns the peer.
        EXPECT_TRUE(WaitFor([&] {
            bool all{false};
            net.WithNodes([&](const std::vector<CNode*>& nodes) {
                all = !nodes.empty();
                for (const CNode* n : nodes)
                    all = all && n->m_handshake_done.load();
            });
            return all;
        }));
        return peer;
    }

    // Members are destroyed in reverse order, so the chain, declared first, goes last, after the
    // peer manager and the network that refer to its parts.
    IndexNode chain;
    ConnmanHarness net;
    std::unique_ptr<BanMan> banman;
    node::Warnings warnings;
    std::unique_ptr<PeerManager> peerman;
    // Not owned: it points into the index registry, and stays null when the node is built without
    // an index.
    BlockFilterIndex* index{nullptr};
    bool started{false};
};

// Type, start height and stop hash, 1 + 4 + 32 = 37 bytes. The getcfheaders request has the same
// layout, so the tests use this for both.
std::vector<uint8_t> GetCFilters(uint8_t type, uint32_t start, const uint256& stop)
{
    return Payload(type, start, stop);
}

// A checkpoint request has no start height: 1 + 32 = 33 bytes.
std::vector<uint8_t> GetCFCheckPt(uint8_t type, const uint256& stop) { return Payload(type, stop); }

// The type starts at 0xff in this and the next two structs, so that a field that was never read
// cannot pass for BASIC, which is 0.
struct CFilterMsg
{
    uint8_t type{0xff};
    uint256 block_hash;
    std::vector<unsigned char> filter;
};

// The list holds plain filter hashes, not filter headers; a reader gets the headers by chaining
// the hashes one by one onto `prev_header`.
struct CFHeadersMsg
{
    uint8_t type{0xff};
    uint256 stop_hash;
    uint256 prev_header;
    std::vector<uint256> hashes;
};

// Unlike the message above, this one carries finished filter headers, one per checkpoint.
struct CFCheckPtMsg
{
    uint8_t type{0xff};
    uint256 stop_hash;
    std::vector<uint256> headers;
};

/** The payloads of every message of `type` the peer received. */
std::vector<std::vector<uint8_t>> PayloadsOf(const TestPeer& peer, const std::string& type)
{
    // The test peer keeps what it has received, so the result also holds replies to earlier
    // requests, in order of arrival. Tests that ask more than once compare with a count taken
    // before.
    std::vector<std::vector<uint8_t>> out;
    for (const SeenMessage& m : peer.Received())
        if (m.type == type) out.push_back(m.payload);
    return out;
}

std::vector<CFilterMsg> CFilters(const TestPeer& peer)
{
    std::vector<CFilterMsg> out;
    for (const auto& payload : PayloadsOf(peer, "cfilter")) {
        SpanReader reader{payload};
        CFilterMsg msg;
        reader >> msg.type >> msg.block_hash >> msg.filter;
        // Nothing may be left over: a reply with extra bytes at its end fails here even if its
        // fields read well.
        EXPECT_TRUE(reader.empty());
        out.push_back(std::move(msg));
    }
    return out;
}

CFHeadersMsg ReadCFHeaders(const std::vector<uint8_t>& payload)
{
    SpanReader reader{payload};
    CFHeadersMsg msg;
    // The fields must be read in the order they have on the wire.
    reader >> msg.type >> msg.stop_hash >> msg.prev_header >> msg.hashes;
    EXPECT_TRUE(reader.empty());
    return msg;
}

CFCheckPtMsg ReadCFCheckPt(const std::vector<uint8_t>& payload)
{
    SpanReader reader{payload};
    CFCheckPtMsg msg;
    reader >> msg.type >> msg.stop_hash >> msg.headers;
    EXPECT_TRUE(reader.empty());
    return msg;
}

/** Sends `type` and then a ping, and reads until the pong: everything the
 *  node answered to the request has arrived by then. */
bool RequestAndSync(TestPeer& peer, const std::string& type, std::vector<uint8_t> payload, uint64_t nonce)
{
    // The node has to handle the two messages in the order they are queued, so the pong marks the
    // end of the answer, or shows that there was none. Each call on one peer needs a fresh nonce:
    // the pong of an earlier call is still among the received messages and would end the wait at
    // once. Requests that make the node disconnect get no pong; the tests wait for those with
    // ClosedWithin.
    peer.Queue(type, std::move(payload));
    peer.Queue("ping", Payload(nonce));
    const std::vector<uint8_t> pong{Payload(nonce)};
    return peer.Pump(std::chrono::seconds{60}, [&](const std::vector<SeenMessage>& got) {
        for (const SeenMessage& m : got)
            if (m.type == "pong" && m.payload == pong) return true;
        return false;
    });
}

/** The basic filter of a block of the test chain, by the encoding rules
 *  alone: every block of it creates and spends only the anyone-can-spend
 *  script (and the coinbase's commitment, which starts with OP_RETURN). */
std::vector<unsigned char> ReferenceFilter(IndexNode& node, const CBlockIndex& entry)
{
    const CBlock block{node.ReadBlock(entry)};
    // A set, because a script that occurs several times in a block counts as one element.
    std::set<gcs_reference::Bytes> elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            const gcs_reference::Bytes script{out.scriptPubKey.begin(), out.scriptPubKey.end()};
            // Empty scripts and those that start with OP_RETURN are not part of the filter.
            if (!script.empty() && script[0] != OP_RETURN) elements.insert(script);
        }
    }
    // Every spend in these blocks takes a coinbase output to that script.
    if (block.vtx.size() > 1) {
        // A block holds its own outputs but not the scripts of the outputs it spends, so the spent
        // script is added by hand. The first transaction is the coinbase, which spends nothing;
        // hence more than one transaction means a spend.
        const CScript anyone{test_chainstate::AnyoneScript()};
        elements.insert(gcs_reference::Bytes{anyone.begin(), anyone.end()});
    }
    const uint256 hash{block.GetHash()};
    // The filter is keyed with the first two 64-bit words of the block's hash, so equal scripts in
    // two blocks still encode differently.
    return gcs_reference::Encode(hash.GetUint64(0), hash.GetUint64(1), 19, 784931,
                                 std::vector<gcs_reference::Bytes>{elements.begin(), elements.end()});
}

/** The filter headers of the active chain up to `tip_height`, computed from
 *  the reference filters. */
std::vector<uint256> ReferenceHeaders(FilterNode& node, int tip_height)
{
    std::vector<uint256> headers;
    // The genesis block has no filter before it, so its header is chained onto zero. That is also
    // the previous header a reply must carry when the range starts at 0.
    uint256 prev;
    for (int h = 0; h <= tip_height; ++h) {
        // A header is the hash of the filter's hash together with the header before it. The entry
        // for height h lands at index h, so a tip of 120 gives 121 headers and `headers[99]`
        // belongs to block 99.
        prev = DoubleSha(Bytes32(DoubleSha(ReferenceFilter(node.chain, *node.At(h)))), Bytes32(prev));
        headers.push_back(prev);
    }
    return headers;
}

class PeermanCFilters : public test_peerman::PeermanTest
{
};

// Compares the served filters with the index first, and then a few of them with the reference
// encoder. The second step is needed because a fault in the index itself would show equally on
// both sides of the first.
TEST_F(PeermanCFilters, GetCFiltersAnswersOneFilterPerBlockFromTheIndex)
{
    FilterNode node{120};
    ASSERT_TRUE(node.started && node.index);
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);

    const CBlockIndex* stop{node.At(110)};
    ASSERT_TRUE(RequestAndSync(*peer, "getcfilters", GetCFilters(BASIC, 95, stop->GetBlockHash()), 1));
    const std::vector<CFilterMsg> got{CFilters(*peer)};
    std::vector<BlockFilter> stored;
    ASSERT_TRUE(node.index->ReadFilterRange(95, stop, stored));
    // Both ends of the range count: 110 - 95 + 1 = 16.
    ASSERT_EQ(got.size(), 16u);
    ASSERT_EQ(stored.size(), 16u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(95 + i);
        EXPECT_EQ(got[i].type, BASIC);
        // Filters come in order of height, so entry i belongs to block 95 + i.
        EXPECT_EQ(got[i].block_hash, node.At(95 + static_cast<int>(i))->GetBlockHash());
        EXPECT_EQ(got[i].block_hash, stored[i].GetBlockHash());
        EXPECT_EQ(got[i].filter, stored[i].GetEncodedFilter());
    }
    // Filters of blocks without and with a spend, built by the rules alone.
    EXPECT_EQ(got[0].filter, ReferenceFilter(node.chain, *node.At(95)));
    EXPECT_EQ(got[15].filter, ReferenceFilter(node.chain, *node.At(110)));

    // A one-block range, and the genesis block alone.
    const size_t before{got.size()};
    ASSERT_TRUE(
        RequestAndSync(*peer, "getcfilters", GetCFilters(BASIC, 120, node.At(120)->GetBlockHash()), 2));
    ASSERT_TRUE(RequestAndSync(*peer, "getcfilters", GetCFilters(BASIC, 0, node.At(0)->GetBlockHash()), 3));
    const std::vector<CFilterMsg> more{CFilters(*peer)};
    // The 16 filters of the first request are still in the list; the two new ones stand at 16 and
    // 17.
    ASSERT_EQ(more.size(), before + 2);
    EXPECT_EQ(more[before].block_hash, node.At(120)->GetBlockHash());
    EXPECT_EQ(more[before + 1].block_hash, node.At(0)->GetBlockHash());
    EXPECT_EQ(more[before + 1].filter, ReferenceFilter(node.chain, *node.At(0)));
    EXPECT_EQ(CountLines(log, "disconnecting"), 0u);
}

TEST_F(PeermanCFilters, GetCFHeadersCarriesThePreviousHeaderAndTheFilterHashes)
{
    FilterNode node{120};
    ASSERT_TRUE(node.started && node.index);
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);
    // Computed without the index, so the previous headers and the chained hashes below have an
    // independent measure.
    const std::vector<uint256> headers{ReferenceHeaders(node, 120)};

    struct Case
    {
        uint32_t start;
        int stop;
    };
    // The ranges cover a start at genesis, where the previous header is zero, a start right after
    // it, a long range up to the tip, and single blocks at the tip and at genesis.
    const std::vector<Case> cases{{0, 30}, {1, 1}, {50, 120}, {120, 120}, {0, 0}};
    uint64_t nonce{10};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.stop);
        const size_t before{PayloadsOf(*peer, "cfheaders").size()};
        ASSERT_TRUE(RequestAndSync(*peer, "getcfheaders",
                                   GetCFilters(BASIC, c.start, node.At(c.stop)->GetBlockHash()), ++nonce));
        const auto payloads{PayloadsOf(*peer, "cfheaders")};
        // One message carries the whole range, however long it is, whereas getcfilters is answered
        // with one message per block.
        ASSERT_EQ(payloads.size(), before + 1);
        const CFHeadersMsg msg{ReadCFHeaders(payloads.back())};
        EXPECT_EQ(msg.type, BASIC);
        EXPECT_EQ(msg.stop_hash, node.At(c.stop)->GetBlockHash());
        EXPECT_EQ(msg.prev_header, c.start == 0 ? uint256{} : headers.at(c.start - 1));
        // A range from 0 has no block before it whose header could be looked up.
        if (c.start > 0) {
            uint256 stored;
            ASSERT_TRUE(node.index->GetFilterHeader(node.At(static_cast<int>(c.start) - 1), stored));
            EXPECT_EQ(msg.prev_header, stored);
        }
        std::vector<uint256> stored_hashes;
        ASSERT_TRUE(
            node.index->ReadFilterHashRange(static_cast<int>(c.start), node.At(c.stop), stored_hashes));
        EXPECT_EQ(msg.hashes, stored_hashes);
        // For 50..120 this is 120 - 50 + 1 = 71 hashes.
        ASSERT_EQ(msg.hashes.size(), static_cast<size_t>(c.stop - static_cast<int>(c.start) + 1));
        // Each hash, chained onto the previous header, gives the next header.
        uint256 header{msg.prev_header};
        for (size_t i = 0; i < msg.hashes.size(); ++i) {
            // The first round gives the header of the start block and the last that of the stop
            // block. A wrong previous header or a single wrong hash would spoil the headers after
            // it.
            header = DoubleSha(Bytes32(msg.hashes[i]), Bytes32(header));
            EXPECT_EQ(header, headers.at(c.start + i));
        }
    }
}

TEST_F(PeermanCFilters, GetCFCheckPtBelowTheFirstCheckpointIsEmpty)
{
    FilterNode node{30};
    ASSERT_TRUE(node.started && node.index);
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);
    for (int stop : {0, 30}) {
        // The nonces become 100 and 130, so the second call cannot end on the first pong.
        ASSERT_TRUE(RequestAndSync(*peer, "getcfcheckpt", GetCFCheckPt(BASIC, node.At(stop)->GetBlockHash()),
                                   static_cast<uint64_t>(100 + stop)));
        const auto payloads{PayloadsOf(*peer, "cfcheckpt")};
        ASSERT_FALSE(payloads.empty());
        const CFCheckPtMsg msg{ReadCFCheckPt(payloads.back())};
        EXPECT_EQ(msg.type, BASIC);
        EXPECT_EQ(msg.stop_hash, node.At(stop)->GetBlockHash());
        EXPECT_TRUE(msg.headers.empty());
        // Type, stop hash and a zero count: nothing else.
        EXPECT_EQ(payloads.back().size(), 1u + 32u + 1u);
    }
    // An empty list is still a reply: each of the two requests got its own message.
    EXPECT_EQ(PayloadsOf(*peer, "cfcheckpt").size(), 2u);
}

/** A chain past two checkpoints: the range limits and the checkpoints. */
TEST_F(PeermanCFilters, LongChainRangeLimitsAndCheckpoints)
{
    // 2100 blocks give two checkpoints and leave room for the range 100..2100, which is one hash
    // over the limit.
    FilterNode node{2100};
    ASSERT_TRUE(node.started && node.index);
    const std::vector<uint256> headers{ReferenceHeaders(node, 2100)};
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);

    // 1000 filters is the most one request gets.
    ASSERT_TRUE(RequestAndSync(*peer, "getcfilters", GetCFilters(BASIC, 0, node.At(999)->GetBlockHash()), 1));
    const std::vector<CFilterMsg> filters{CFilters(*peer)};
    ASSERT_EQ(filters.size(), 1000u);
    // Both ends and the middle stand for the thousand filters.
    for (int h : {0, 500, 999}) {
        EXPECT_EQ(filters[h].block_hash, node.At(h)->GetBlockHash());
        EXPECT_EQ(filters[h].filter, ReferenceFilter(node.chain, *node.At(h)));
    }

    // 2000 hashes likewise.
    ASSERT_TRUE(
        RequestAndSync(*peer, "getcfheaders", GetCFilters(BASIC, 100, node.At(2099)->GetBlockHash()), 2));
    const auto cfheaders{PayloadsOf(*peer, "cfheaders")};
    ASSERT_EQ(cfheaders.size(), 1u);
    const CFHeadersMsg hashes{ReadCFHeaders(cfheaders[0])};
    EXPECT_EQ(hashes.prev_header, headers[99]);
    ASSERT_EQ(hashes.hashes.size(), 2000u);
    // The last entry is the hash of the filter alone, with no previous header mixed in.
    EXPECT_EQ(hashes.hashes.back(), DoubleSha(ReferenceFilter(node.chain, *node.At(2099))));

    // Checkpoints at 1000 and 2000, for a stop block past them and on one.
    for (int stop : {2100, 2000, 1999}) {
        SCOPED_TRACE(stop);
        const size_t before{PayloadsOf(*peer, "cfcheckpt").size()};
        ASSERT_TRUE(RequestAndSync(*peer, "getcfcheckpt", GetCFCheckPt(BASIC, node.At(stop)->GetBlockHash()),
                                   static_cast<uint64_t>(stop)));
        const auto payloads{PayloadsOf(*peer, "cfcheckpt")};
        ASSERT_EQ(payloads.size(), before + 1);
        const CFCheckPtMsg msg{ReadCFCheckPt(payloads.back())};
        EXPECT_EQ(msg.stop_hash, node.At(stop)->GetBlockHash());
        // A checkpoint at the stop block itself counts: 2100 and 2000 both give the headers of
        // 1000 and 2000, while 1999 gives that of 1000 only.
        const std::vector<uint256> expected{stop >= 2000 ? std::vector<uint256>{headers[1000], headers[2000]}
                                                         : std::vector<uint256>{headers[1000]}};
        EXPECT_EQ(msg.headers, expected);
    }
    // Has to come before the cases below, which log disconnections on purpose.
    EXPECT_EQ(CountLines(log, "disconnecting"), 0u);

    // One more in either range disconnects, without a discouragement.
    struct TooMany
    {
        std::string type;
        uint32_t start;
        int stop;
        std::string line;
    };
    // Both ranges are inclusive: 0..1000 asks for 1001 filters and 100..2100 for 2001 hashes. The
    // expected lines stop before the peer's number, which differs from one connection to the next.
    const std::vector<TooMany> cases{
        {"getcfilters", 0, 1000,
         "peer requested too many cfilters/cfheaders: 1001 / 1000, disconnecting peer="},
        {"getcfheaders", 100, 2100,
         "peer requested too many cfilters/cfheaders: 2001 / 2000, disconnecting peer="},
    };
    for (const TooMany& c : cases) {
        SCOPED_TRACE(c.type);
        // Each case ends its connection, so each needs a new peer.
        auto asker{node.Handshaken()};
        ASSERT_TRUE(asker);
        asker->Queue(c.type, GetCFilters(BASIC, c.start, node.At(c.stop)->GetBlockHash()));
        EXPECT_TRUE(asker->ClosedWithin(std::chrono::seconds{20}));
        EXPECT_EQ(CountLines(log, c.line), 1u);
        EXPECT_FALSE(HasType(asker->Received(), "cfilter"));
        EXPECT_FALSE(HasType(asker->Received(), "cfheaders"));
    }
    // The address is taken without its port, so this one check stands for the loopback peers of
    // this test.
    EXPECT_FALSE(node.banman->IsAddressDiscouraged(CNetAddr{LoopbackService(0)}));
}

TEST_F(PeermanCFilters, BadRequestsDisconnectThePeer)
{
    FilterNode node{40};
    ASSERT_TRUE(node.started && node.index);
    const uint256 stop{node.At(20)->GetBlockHash()};
    // Zero except for one byte, which matches no block of the test chain.
    uint256 unknown;
    unknown.data()[0] = 0x42;

    struct Case
    {
        std::string type;
        std::vector<uint8_t> payload;
        std::string line;
    };
    // The cases cover an unsupported type, an unknown stop hash and a start above the stop. 21
    // against 20 is the smallest such range; 4000000000 does not fit a signed 32-bit height and
    // would turn negative, and so pass as a start below the stop, if it were narrowed before the
    // comparison.
    const std::vector<Case> cases{
        {"getcfilters", GetCFilters(1, 0, stop),
         "peer requested unsupported block filter type: 1, disconnecting peer="},
        {"getcfheaders", GetCFilters(255, 0, stop),
         "peer requested unsupported block filter type: 255, disconnecting peer="},
        {"getcfcheckpt", GetCFCheckPt(1, stop),
         "peer requested unsupported block filter type: 1, disconnecting peer="},
        {"getcfilters", GetCFilters(BASIC, 0, unknown),
         "peer requested invalid block hash: " + unknown.HexText() + ", disconnecting peer="},
        {"getcfcheckpt", GetCFCheckPt(BASIC, unknown),
         "peer requested invalid block hash: " + unknown.HexText() + ", disconnecting peer="},
        {"getcfilters", GetCFilters(BASIC, 21, stop),
         "peer sent invalid getcfilters/getcfheaders with start height 21 and stop height 20, disconnecting "
         "peer="},
        {"getcfheaders", GetCFilters(BASIC, 4000000000u, stop),
         "peer sent invalid getcfilters/getcfheaders with start height 4000000000 and stop height 20, "
         "disconnecting peer="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Two cases expect the very same line for type 1, so without clearing the log the second
        // would count 2.
        log.Clear();
        auto peer{node.Handshaken()};
        ASSERT_TRUE(peer);
        peer->Queue(c.type, c.payload);
        EXPECT_TRUE(peer->ClosedWithin(std::chrono::seconds{20}));
        EXPECT_EQ(CountLines(log, c.line), 1u);
        for (const char* reply : {"cfilter", "cfheaders", "cfcheckpt"})
            EXPECT_FALSE(HasType(peer->Received(), reply));
    }
    // Plain disconnections: nobody was discouraged.
    EXPECT_FALSE(node.banman->IsAddressDiscouraged(CNetAddr{LoopbackService(0)}));
}

TEST_F(PeermanCFilters, TruncatedRequestIsDroppedAndThePeerKept)
{
    FilterNode node{10};
    ASSERT_TRUE(node.started && node.index);
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);
    std::vector<uint8_t> payload{GetCFilters(BASIC, 0, node.At(5)->GetBlockHash())};
    // One byte short, 36 instead of 37, so the read fails inside the stop hash, after type and
    // start height were taken.
    payload.resize(payload.size() - 1);
    // The pong shows that the node went on to the next message of the same connection.
    ASSERT_TRUE(RequestAndSync(*peer, "getcfilters", payload, 7));
    EXPECT_FALSE(HasType(peer->Received(), "cfilter"));
    EXPECT_EQ(
        CountLines(log, "ProcessMessages(getcfilters, 36 bytes): Exception 'DataStream::read(): end of data"),
        1u);
    EXPECT_EQ(CountLines(log, "disconnecting"), 0u);
    EXPECT_EQ(node.net.connman->CountNodesByDirection(CONNECTIONS_ALL), 1u);
}

TEST_F(PeermanCFilters, WithoutTheOfferedServiceEveryRequestDisconnects)
{
    // The index exists, but the node does not offer the filter service.
    FilterNode node{10, test_peerman::FULL_SERVICES};
    ASSERT_TRUE(node.started && node.index);
    const uint256 stop{node.At(5)->GetBlockHash()};
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> requests{
        {"getcfilters", GetCFilters(BASIC, 0, stop)},
        {"getcfheaders", GetCFilters(BASIC, 0, stop)},
        {"getcfcheckpt", GetCFCheckPt(BASIC, stop)},
    };
    for (const auto& [type, payload] : requests) {
        SCOPED_TRACE(type);
        // The three requests expect the same line, so the count of one holds only with a fresh log
        // each time.
        log.Clear();
        auto peer{node.Handshaken()};
        ASSERT_TRUE(peer);
        peer->Queue(type, payload);
        EXPECT_TRUE(peer->ClosedWithin(std::chrono::seconds{20}));
        EXPECT_EQ(CountLines(log, "peer requested unsupported block filter type: 0, disconnecting peer="),
                  1u);
    }
}

TEST_F(PeermanCFilters, WithoutAnIndexNothingIsAnsweredAndThePeerKept)
{
    // The reverse of the test above: the service is offered, so the request is acceptable and the
    // lack of an index is the node's own matter. It logs that and stays silent instead of
    // disconnecting.
    FilterNode node{10, test_peerman::FULL_SERVICES | NODE_COMPACT_FILTERS, /*with_index=*/false};
    ASSERT_TRUE(node.started);
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);
    const uint256 stop{node.At(5)->GetBlockHash()};
    ASSERT_TRUE(RequestAndSync(*peer, "getcfilters", GetCFilters(BASIC, 0, stop), 1));
    ASSERT_TRUE(RequestAndSync(*peer, "getcfheaders", GetCFilters(BASIC, 2, stop), 2));
    ASSERT_TRUE(RequestAndSync(*peer, "getcfcheckpt", GetCFCheckPt(BASIC, stop), 3));
    for (const char* reply : {"cfilter", "cfheaders", "cfcheckpt"})
        EXPECT_FALSE(HasType(peer->Received(), reply));
    // One line for each of the three requests.
    EXPECT_EQ(CountLines(log, "Filter index for supported type basic not found"), 3u);
    EXPECT_EQ(CountLines(log, "disconnecting"), 0u);
    EXPECT_EQ(node.net.connman->CountNodesByDirection(CONNECTIONS_ALL), 1u);
}

TEST_F(PeermanCFilters, AnIndexBehindTheChainAnswersNothingAndThePeerIsKept)
{
    FilterNode node{20};
    ASSERT_TRUE(node.started && node.index);
    // The index stops following the chain at height 20.
    node.index->Interrupt();
    // Stopped before the chain grows, so blocks 21 to 24 never get an index entry.
    node.index->Stop();
    node.chain.Extend(4);
    // Waits for the queued notifications about the new blocks, so that they are dealt with before
    // a peer asks.
    node.chain.SyncQueue();
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);

    const uint256 stop{node.At(24)->GetBlockHash()};
    const std::string stop_text{stop.HexText()};
    struct Case
    {
        std::string type;
        uint32_t start;
        std::string line;
    };
    // The start decides which lookup fails first for getcfheaders. From 23 it needs the header of
    // block 22, which is missing, so the header line is logged. From 21 it needs that of block 20,
    // which the index has, so it gets as far as the hashes and fails there.
    const std::vector<Case> cases{
        {"getcfilters", 0,
         "Failed to find block filter in index: filter_type=basic, start_height=0, stop_hash=" + stop_text},
        {"getcfheaders", 23,
         "Failed to find block filter header in index: filter_type=basic, block_hash=" +
             node.At(22)->GetBlockHash().HexText()},
        {"getcfheaders", 21,
         "Failed to find block filter hashes in index: filter_type=basic, start_height=21, stop_hash=" +
             stop_text},
    };
    uint64_t nonce{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(RequestAndSync(*peer, c.type, GetCFilters(BASIC, c.start, stop), ++nonce));
        EXPECT_EQ(CountLines(log, c.line), 1u);
    }
    for (const char* reply : {"cfilter", "cfheaders"})
        EXPECT_FALSE(HasType(peer->Received(), reply));

    // What the index holds is still served.
    ASSERT_TRUE(
        RequestAndSync(*peer, "getcfheaders", GetCFilters(BASIC, 10, node.At(20)->GetBlockHash()), 9));
    ASSERT_EQ(PayloadsOf(*peer, "cfheaders").size(), 1u);
    // Heights 10 to 20 inclusive; 20 is the last block the index saw.
    EXPECT_EQ(ReadCFHeaders(PayloadsOf(*peer, "cfheaders")[0]).hashes.size(), 11u);
    EXPECT_EQ(CountLines(log, "disconnecting"), 0u);
}

TEST_F(PeermanCFilters, CheckpointBeyondTheIndexAnswersNothing)
{
    // The index ends one block short of the first checkpoint, and the two blocks added later put
    // the tip at 1001.
    FilterNode node{999};
    ASSERT_TRUE(node.started && node.index);
    node.index->Interrupt();
    node.index->Stop();
    node.chain.Extend(2);
    node.chain.SyncQueue();
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);
    ASSERT_TRUE(RequestAndSync(*peer, "getcfcheckpt", GetCFCheckPt(BASIC, node.At(1001)->GetBlockHash()), 1));
    EXPECT_FALSE(HasType(peer->Received(), "cfcheckpt"));
    // The line names block 1000 and not the requested stop block 1001, since it is the
    // checkpoint's header that is looked up.
    EXPECT_EQ(CountLines(log, "Failed to find block filter header in index: filter_type=basic, block_hash=" +
                                  node.At(1000)->GetBlockHash().HexText()),
              1u);
    // Below the first checkpoint nothing needs the index.
    ASSERT_TRUE(RequestAndSync(*peer, "getcfcheckpt", GetCFCheckPt(BASIC, node.At(999)->GetBlockHash()), 2));
    EXPECT_EQ(PayloadsOf(*peer, "cfcheckpt").size(), 1u);
    EXPECT_EQ(CountLines(log, "disconnecting"), 0u);
}

TEST_F(PeermanCFilters, StaleBlocksAreServedOnlyWhileRecent)
{
    FilterNode node{30};
    ASSERT_TRUE(node.started && node.index);
    // Block 30 goes stale when a two-block branch from 29 takes over.
    CBlockIndex* stale{node.chain.Tip()};
    // Two blocks on top of block 29 reach height 31 and outgrow the old tip at 30.
    CBlockIndex* fork{node.chain.Branch(stale->pprev, 2, /*extra=*/1)};
    ASSERT_EQ(node.chain.Tip(), fork);
    node.chain.SyncQueue();
    // The index has to follow the switch first; the read below then shows that it still holds the
    // filter of the block that left the active chain.
    ASSERT_TRUE(node.index->BlockUntilSyncedToCurrentChain());
    BlockFilter stored;
    ASSERT_TRUE(node.index->ReadFilterForBlock(stale, stored));

    // Still recent: served from the branch it belongs to.
    auto peer{node.Handshaken()};
    ASSERT_TRUE(peer);
    // Height 29 is shared by both branches, while height 30 must come from the stale one, so the
    // range has to be walked back from the stop block and not read off the active chain.
    ASSERT_TRUE(RequestAndSync(*peer, "getcfilters", GetCFilters(BASIC, 29, stale->GetBlockHash()), 1));
    const std::vector<CFilterMsg> got{CFilters(*peer)};
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].block_hash, node.At(29)->GetBlockHash());
    EXPECT_EQ(got[1].block_hash, stale->GetBlockHash());
    EXPECT_EQ(got[1].filter, stored.GetEncodedFilter());

    // A best header more than 30 days newer makes it unservable.
    node.chain.Mine(*fork, 0, /*time_offset=*/31 * 24 * 60 * 60);
    node.chain.SyncQueue();
    // Two pings answered after the new block show that the peer is still connected and served, so
    // the disconnection that follows is due to the request.
    ASSERT_TRUE(RequestAndSync(*peer, "ping", Payload(uint64_t{99}), 2));
    // The same request as the one served above; only the best header's time has changed.
    peer->Queue("getcfilters", GetCFilters(BASIC, 29, stale->GetBlockHash()));
    EXPECT_TRUE(peer->ClosedWithin(std::chrono::seconds{20}));
    // The node still has the block, yet refuses it with the same line as a hash it does not know.
    EXPECT_EQ(CountLines(log, "peer requested invalid block hash: " + stale->GetBlockHash().HexText() +
                                  ", disconnecting peer="),
              1u);
}

} // namespace
