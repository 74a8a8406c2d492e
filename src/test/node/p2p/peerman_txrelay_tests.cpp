// Transaction announcement through the real peer manager over loopback
// sockets: the trickle (per-peer and shared inbound timers), the send rate
// limiter, the item type per peer, the fee and bloom filters peers set, the
// "mempool" answer, the fee filter the node sends, known inventory, the
// backlog log line and the transaction-relay capacity of inbound slots.
#include <common/bloom/bloom.h>
#include <common/net/inventory.h>
#include <common/policy/feerate.h>
#include <common/policy/policy.h>
#include <consensus/amount/amount.h>
#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/peerman_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_peerman;

/** Every item of every "inv" the peer received. */
std::vector<CInv> InvItems(const TestPeer& peer)
{
    std::vector<CInv> out;
    for (const SeenMessage& m : peer.Received()) {
        if (m.type != "inv") continue;
        DataStream s{std::span<const uint8_t>{m.payload}};
        std::vector<CInv> items;
        s >> items;
        out.insert(out.end(), items.begin(), items.end());
    }
    return out;
}

/** The transaction items (types 1 and 5) the peer received. */
std::vector<CInv> TxItems(const TestPeer& peer)
{
    std::vector<CInv> out;
    for (const CInv& inv : InvItems(peer))
        if (inv.type == INV_TX || inv.type == INV_WTX) out.push_back(inv);
    return out;
}

bool HasItem(const TestPeer& peer, uint32_t type, const uint256& hash)
{
    return std::ranges::any_of(InvItems(peer), [&](const CInv& i) { return i.type == type && i.hash == hash; });
}

/** The fee filters the peer received, in order. */
std::vector<CAmount> FeeFilters(const TestPeer& peer)
{
    std::vector<CAmount> out;
    for (const SeenMessage& m : peer.Received()) {
        if (m.type != "feefilter") continue;
        DataStream s{std::span<const uint8_t>{m.payload}};
        CAmount amount{0};
        s >> amount;
        out.push_back(amount);
    }
    return out;
}

/** Sends a "ping" and waits for its "pong". The node takes a peer's
 *  messages before its send pass to that peer, so the send pass that was
 *  running when the ping left has ended once the pong is back; after two
 *  round trips, a whole send pass that began after the call has ended. */
bool RoundTrip(TestPeer& peer)
{
    const auto pongs{std::ranges::count(Types(peer.Received()), "pong")};
    peer.Queue("ping", Payload(uint64_t{0x70696e67}));
    peer.Pump(10s, [&](const auto& got) { return std::ranges::count(Types(got), "pong") > pongs; });
    return std::ranges::count(Types(peer.Received()), "pong") > pongs;
}

/** A fake inbound peer through "verack" and the node's first send pass to
 *  it (the "ping" of that pass), so that its trickle has started. */
std::unique_ptr<TestPeer> Inbound(PeerNode& node, bool wtxid_relay, uint8_t relay = 1)
{
    auto peer{std::make_unique<TestPeer>(node.net.port, false)};
    if (!peer->Connected()) return nullptr;
    peer->Queue("version", VersionPayload({.relay = relay}));
    if (wtxid_relay) peer->Queue("wtxidrelay", {});
    peer->Pump(10s, [](const auto& got) { return HasType(got, "verack"); });
    peer->Queue("verack", {});
    peer->Pump(10s, [](const auto& got) { return HasType(got, "ping"); });
    if (!HasType(peer->Received(), "ping")) return nullptr;
    // The rest of that send pass, the inventory step included.
    if (!RoundTrip(*peer)) return nullptr;
    return peer;
}

/** Completes the handshake of a connection the node opened. */
bool OutboundHandshake(TestPeer& peer, bool wtxid_relay)
{
    peer.Pump(5s, [](const auto& got) { return HasType(got, "version"); });
    peer.Queue("version", VersionPayload({}));
    if (wtxid_relay) peer.Queue("wtxidrelay", {});
    peer.Queue("verack", {});
    peer.Pump(10s, [](const auto& got) { return HasType(got, "ping"); });
    return HasType(peer.Received(), "ping") && RoundTrip(peer);
}

/** A transaction with a witness (so that its txid and wtxid differ) that
 *  spends a confirmed outpoint; `pad` grows its output script. */
CTransactionRef WitnessTx(uint32_t id, size_t pad = 0)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(test_mempool::ConfirmedOutpoint(id), CScript{});
    tx.vin[0].scriptWitness.stack = {{0x01, 0x02, static_cast<unsigned char>(id)}};
    CScript script{CScript{} << OP_1};
    if (pad > 0) script.insert(script.end(), pad, OP_1);
    tx.vout.emplace_back(1000, script);
    return MakeTransactionRef(std::move(tx));
}

/** Adds `tx` to the node's mempool paying `rate_per_kvb` of its virtual
 *  size. */
void Pool(PeerNode& node, const CTransactionRef& tx, CAmount rate_per_kvb = 10000)
{
    const int64_t vsize{TransactionVirtualSize(*tx, 0, g_bytes_per_sigop)};
    test_mempool::AddToPool(*node.pool, tx, CFeeRate{rate_per_kvb}.FeeForSize(static_cast<int32_t>(vsize)));
}

/** Pumps every peer for `each` in turn. */
void PumpAll(const std::vector<TestPeer*>& peers, std::chrono::milliseconds each)
{
    for (TestPeer* p : peers)
        p->Pump(each, [](const auto&) { return false; });
}

/** Waits until the peer received a transaction item. */
bool WaitTxItem(TestPeer& peer, std::chrono::milliseconds timeout = 10s)
{
    peer.Pump(timeout, [&](const auto&) { return !TxItems(peer).empty(); });
    return !TxItems(peer).empty();
}

class PeermanTxRelayTest : public PeermanTest
{};

TEST_F(PeermanTxRelayTest, AnnouncedAfterTheTrickleAsWtxidOrTxid)
{
    PeerNode node;
    const auto start{FreezeClock()};
    auto by_wtxid{Inbound(node, true)};
    auto by_txid{Inbound(node, false)};
    ASSERT_TRUE(by_wtxid && by_txid);
    OutboundPeer out{node, ConnectionType::OUTBOUND_FULL_RELAY};
    ASSERT_TRUE(out.ok);
    ASSERT_TRUE(OutboundHandshake(*out, true));

    const CTransactionRef tx{WitnessTx(1)};
    ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    Pool(node, tx);
    node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());

    // The clock stands still: no peer's trickle comes due in a whole send
    // pass to it.
    for (TestPeer* peer : {by_wtxid.get(), by_txid.get(), &*out})
        ASSERT_TRUE(RoundTrip(*peer) && RoundTrip(*peer));
    EXPECT_TRUE(TxItems(*by_wtxid).empty());
    EXPECT_TRUE(TxItems(*by_txid).empty());
    EXPECT_TRUE(TxItems(*out).empty());

    SetMockTime(start + 90s);
    ASSERT_TRUE(WaitTxItem(*by_wtxid));
    ASSERT_TRUE(WaitTxItem(*by_txid));
    ASSERT_TRUE(WaitTxItem(*out));
    EXPECT_EQ(TxItems(*by_wtxid), std::vector<CInv>{CInv(INV_WTX, tx->GetWitnessHash().ToUint256())});
    EXPECT_EQ(TxItems(*by_txid), std::vector<CInv>{CInv(INV_TX, tx->GetHash().ToUint256())});
    EXPECT_EQ(TxItems(*out), std::vector<CInv>{CInv(INV_WTX, tx->GetWitnessHash().ToUint256())});
}

TEST_F(PeermanTxRelayTest, InboundPeersOfOneNetworkKeyShareTheirTrickle)
{
    PeerNode node;
    const auto start{FreezeClock()};
    auto a{Inbound(node, true)};
    auto b{Inbound(node, true)};
    ASSERT_TRUE(a && b);
    const CTransactionRef tx{WitnessTx(2)};
    Pool(node, tx);
    node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());

    // Half-second steps: both connections arrived on one local address and
    // port, so the announcement reaches both at the same step.
    std::optional<int> step_a, step_b;
    for (int step = 1; step <= 240 && !(step_a && step_b); ++step) {
        SetMockTime(start + std::chrono::seconds{step});
        PumpAll({a.get(), b.get()}, 150ms);
        if (!step_a && !TxItems(*a).empty()) step_a = step;
        if (!step_b && !TxItems(*b).empty()) step_b = step;
        if (step_a.has_value() != step_b.has_value()) {
            // Give the other connection's send pass time at this clock.
            TestPeer& late{step_a ? *b : *a};
            WaitTxItem(late, 3s);
            if (!step_a && !TxItems(*a).empty()) step_a = step;
            if (!step_b && !TxItems(*b).empty()) step_b = step;
        }
    }
    ASSERT_TRUE(step_a && step_b);
    EXPECT_EQ(*step_a, *step_b);
}

TEST_F(PeermanTxRelayTest, SendRateLimitsWhatReachesThePeers)
{
    struct Case
    {
        const char* name;
        int32_t rate;
        uint32_t txs;
        size_t pad;
    };
    const std::vector<Case> cases{
        {"default rate", 14, 600, 0},
        {"-txsendrate 1", 1, 100, 0},
        {"size tokens first", 14, 300, 60000},
    };
    for (const Case& c : cases) {
        PeerNode node{{.tx_send_rate = c.rate}};
        const auto start{FreezeClock()};
        auto in{Inbound(node, true)};
        ASSERT_TRUE(in) << c.name;
        OutboundPeer out{node, ConnectionType::OUTBOUND_FULL_RELAY};
        ASSERT_TRUE(out.ok && OutboundHandshake(*out, true)) << c.name;

        std::vector<CTransactionRef> txs;
        for (uint32_t i = 0; i < c.txs; ++i) {
            txs.push_back(WitnessTx(1000 + i, c.pad));
            Pool(node, txs.back());
        }
        for (const CTransactionRef& tx : txs)
            node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());

        // The clock stands still, so nothing is refilled: each broadcast
        // takes one transaction while both budgets are above zero.
        const double size{static_cast<double>(txs[0]->ComputeTotalSize())};
        const size_t by_count{30 * static_cast<size_t>(c.rate)};
        const size_t by_size{static_cast<size_t>(std::ceil(12000000 / size))};
        const size_t taken{std::min({by_count, by_size, static_cast<size_t>(c.txs)})};
        const PeerManagerStatus status{node.peerman->GetStatus()};
        for (const PeerManagerStatus::Backlog& b : {status.inbound, status.outbound}) {
            EXPECT_EQ(b.queue_length, c.txs - taken) << c.name;
            EXPECT_DOUBLE_EQ(b.count_tokens, static_cast<double>(by_count) - static_cast<double>(taken)) << c.name;
            EXPECT_DOUBLE_EQ(b.size_tokens, 12000000 - size * static_cast<double>(taken)) << c.name;
        }
        for (const NodeId id : node.NodeIds()) {
            PeerProcessingStats stats;
            ASSERT_TRUE(node.peerman->GetPeerStats(id, stats));
            EXPECT_EQ(stats.inv_to_send, static_cast<int>(taken)) << c.name;
        }
        if (c.pad > 0) continue;

        // One second refills N inbound and 2.5 N outbound count tokens; the
        // next drain may go 5 N below zero.
        SetMockTime(start + 1s);
        const size_t in_more{6 * static_cast<size_t>(c.rate)};
        const size_t out_more{static_cast<size_t>(7.5 * c.rate)};
        EXPECT_TRUE(WaitFor([&] { return node.peerman->GetStatus().inbound.queue_length != c.txs - taken; }))
            << c.name;
        const PeerManagerStatus later{node.peerman->GetStatus()};
        EXPECT_EQ(later.inbound.queue_length, c.txs - taken - in_more) << c.name;
        EXPECT_EQ(later.outbound.queue_length, c.txs - taken - out_more) << c.name;

        // The next trickle announces what was handed to the peer, best
        // first, in one message.
        ASSERT_TRUE(RoundTrip(*in)) << c.name;
        SetMockTime(start + 1s + 120s);
        in->Pump(10s, [&](const auto&) { return TxItems(*in).size() >= taken + in_more; });
        const std::vector<CInv> items{TxItems(*in)};
        EXPECT_GE(items.size(), taken + in_more) << c.name;
        std::set<uint256> distinct;
        for (const CInv& i : items)
            distinct.insert(i.hash);
        EXPECT_EQ(distinct.size(), items.size()) << c.name;
    }
}

TEST_F(PeermanTxRelayTest, DirectionWithoutEligiblePeersIsEmptied)
{
    PeerNode node;
    FreezeClock();
    OutboundPeer out{node, ConnectionType::OUTBOUND_FULL_RELAY};
    ASSERT_TRUE(out.ok && OutboundHandshake(*out, true));
    for (uint32_t i = 0; i < 10; ++i) {
        const CTransactionRef tx{WitnessTx(50 + i)};
        Pool(node, tx);
        node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());
    }
    const PeerManagerStatus status{node.peerman->GetStatus()};
    // The inbound side spent its tokens but had nobody to hand them to.
    EXPECT_EQ(status.inbound.queue_length, 0u);
    EXPECT_DOUBLE_EQ(status.inbound.count_tokens, 420 - 10);
    EXPECT_EQ(status.outbound.queue_length, 0u);
    EXPECT_DOUBLE_EQ(status.outbound.count_tokens, 420 - 10);
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(node.NodeIds(false).at(0), stats));
    EXPECT_EQ(stats.inv_to_send, 10);
}

TEST_F(PeermanTxRelayTest, ListOfIdsSpendsTheBudgetsAsACallPerId)
{
    // Two nodes with the same peers and transactions: one is handed the last
    // ids one by one, the other as one list. Their limiters must end alike,
    // also when the budget runs out inside the list or a backlog is waiting,
    // and they must write the same backlog log lines, also when a waiting
    // backlog reaches the log's threshold inside the list.
    struct Case
    {
        const char* name;
        int32_t rate;
        uint32_t before;
        uint32_t listed;
        size_t queued; //!< left in each backlog
        double tokens; //!< count tokens left in each backlog
        size_t log_lines; //!< backlog lines the listed ids bring
    };
    const std::vector<Case> cases{
        {"budget covers the list", 14, 0, 25, 0, 420 - 25, 0},
        {"budget runs out inside the list", 1, 28, 5, 3, 0, 0},
        {"a backlog already waiting", 1, 32, 3, 5, 0, 0},
        {"a waiting backlog reaching the log threshold", 1, 32, 98, 100, 0, 1},
        {"a waiting backlog passing the log threshold", 1, 32, 120, 122, 0, 1},
    };
    const std::string log_line{"Transaction rate-limiting backlog "};
    for (const Case& c : cases) {
        std::vector<CTransactionRef> txs;
        for (uint32_t i = 0; i < c.before + c.listed; ++i)
            txs.push_back(WitnessTx(3000 + i));
        std::vector<Wtxid> listed;
        for (uint32_t i = c.before; i < txs.size(); ++i)
            listed.push_back(txs[i]->GetWitnessHash());

        std::vector<PeerManagerStatus> ends;
        for (const bool as_list : {false, true}) {
            PeerNode node{{.tx_send_rate = c.rate}};
            FreezeClock();
            auto in{Inbound(node, true)};
            ASSERT_TRUE(in) << c.name;
            OutboundPeer out{node, ConnectionType::OUTBOUND_FULL_RELAY};
            ASSERT_TRUE(out.ok && OutboundHandshake(*out, true)) << c.name;
            for (const CTransactionRef& tx : txs)
                Pool(node, tx);
            for (uint32_t i = 0; i < c.before; ++i)
                node.peerman->InitiateTxBroadcastToAll(txs[i]->GetWitnessHash());
            // The line shows the queues as the id that started the log left
            // them, whatever comes after it in the list.
            const std::string started_line{log_line + "inbound=100 itok=0.0 "};
            const size_t lines_before{CountLines(log, log_line)};
            const size_t started_before{CountLines(log, started_line)};
            if (as_list) {
                node.peerman->InitiateTxBroadcastToAll(std::span<const Wtxid>{listed});
            } else {
                for (const Wtxid& wtxid : listed)
                    node.peerman->InitiateTxBroadcastToAll(wtxid);
            }
            EXPECT_EQ(CountLines(log, log_line) - lines_before, c.log_lines)
                << c.name << (as_list ? " (list)" : " (one by one)");
            EXPECT_EQ(CountLines(log, started_line) - started_before, c.log_lines)
                << c.name << (as_list ? " (list)" : " (one by one)");
            const PeerManagerStatus status{node.peerman->GetStatus()};
            for (const PeerManagerStatus::Backlog& b : {status.inbound, status.outbound}) {
                EXPECT_EQ(b.queue_length, c.queued) << c.name << (as_list ? " (list)" : " (one by one)");
                EXPECT_DOUBLE_EQ(b.count_tokens, c.tokens) << c.name << (as_list ? " (list)" : " (one by one)");
            }
            for (const NodeId id : node.NodeIds()) {
                PeerProcessingStats stats;
                ASSERT_TRUE(node.peerman->GetPeerStats(id, stats));
                EXPECT_EQ(stats.inv_to_send, static_cast<int>(txs.size() - c.queued)) << c.name;
            }
            ends.push_back(status);
        }
        EXPECT_DOUBLE_EQ(ends[0].inbound.size_tokens, ends[1].inbound.size_tokens) << c.name;
        EXPECT_DOUBLE_EQ(ends[0].outbound.size_tokens, ends[1].outbound.size_tokens) << c.name;
    }
}

TEST_F(PeermanTxRelayTest, PeerFeeFilterHidesCheaperTransactions)
{
    PeerNode node;
    const auto start{FreezeClock()};
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    peer->Queue("feefilter", Payload(CAmount{5000}));
    peer->Flush();
    ASSERT_TRUE(WaitLine(log, "received: feefilter of " + CFeeRate{5000}.FormatText() + " from peer="));

    const CTransactionRef cheap{WitnessTx(3)};
    const CTransactionRef exact{WitnessTx(4)};
    const CTransactionRef rich{WitnessTx(5)};
    // Fees round up to the smallest unit, so the cheap rate is set well
    // below the filter to stay a whole unit cheaper at this size.
    Pool(node, cheap, 4000);
    Pool(node, exact, 5000);
    Pool(node, rich, 20000);
    for (const CTransactionRef& tx : {cheap, exact, rich})
        node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());
    SetMockTime(start + 90s);
    peer->Pump(10s, [&](const auto&) { return TxItems(*peer).size() >= 2; });
    // The send pass that announced them has ended: nothing else is coming.
    ASSERT_TRUE(RoundTrip(*peer));
    std::set<uint256> got;
    for (const CInv& i : TxItems(*peer))
        got.insert(i.hash);
    EXPECT_EQ(got, (std::set<uint256>{exact->GetWitnessHash().ToUint256(), rich->GetWitnessHash().ToUint256()}));
}

TEST_F(PeermanTxRelayTest, FeeFilterValuesOutsideTheMoneyRangeAreIgnored)
{
    PeerNode node;
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    for (const CAmount amount : {CAmount{-1}, MAX_MONEY + 1, MAX_MONEY})
        peer->Queue("feefilter", Payload(amount));
    ASSERT_TRUE(RoundTrip(*peer));
    ASSERT_TRUE(WaitLine(log, "received: feefilter of "));
    EXPECT_EQ(CountLines(log, "received: feefilter of "), 1u);
    EXPECT_EQ(CountLines(log, "received: feefilter of " + CFeeRate{MAX_MONEY}.FormatText() + " from peer="), 1u);
    PeerProcessingStats stats;
    ASSERT_TRUE(node.peerman->GetPeerStats(node.NodeIds(true).at(0), stats));
    EXPECT_EQ(stats.fee_filter_received, MAX_MONEY);
}

/** A node that offers bloom filters to its peers. */
PeerNode::Adjust OfferBloom(NetPermissionFlags permissions = NetPermissionFlags::None)
{
    return [permissions](CConnman::Options& o) {
        o.local_services = static_cast<NodeServices>(FULL_SERVICES | NODE_BLOOM);
        if (permissions != NetPermissionFlags::None) {
            o.binds.clear();
            o.whitebinds = {WhitebindPermissions{permissions, LoopbackService(0)}};
        }
    };
}

TEST_F(PeermanTxRelayTest, LoadedBloomFilterSelectsTheAnnouncements)
{
    PeerNode node{{}, OfferBloom()};
    const auto start{FreezeClock()};
    auto peer{Inbound(node, false)};
    ASSERT_TRUE(peer);
    const CTransactionRef wanted{WitnessTx(6)};
    const CTransactionRef other{WitnessTx(7)};
    PeerBloomFilter filter{10, 0.000001, 5, 0};
    filter.AddKey(std::span<const unsigned char>{wanted->GetHash().data(), 32});
    ASSERT_FALSE(filter.HasKey(std::span<const unsigned char>{other->GetHash().data(), 32}));
    peer->Queue("filterload", Payload(filter));
    ASSERT_TRUE(RoundTrip(*peer));

    Pool(node, wanted);
    Pool(node, other);
    node.peerman->InitiateTxBroadcastToAll(other->GetWitnessHash());
    node.peerman->InitiateTxBroadcastToAll(wanted->GetWitnessHash());
    SetMockTime(start + 90s);
    ASSERT_TRUE(WaitTxItem(*peer));
    // The send pass that announced them has ended: nothing else is coming.
    ASSERT_TRUE(RoundTrip(*peer));
    EXPECT_EQ(TxItems(*peer), std::vector<CInv>{CInv(INV_TX, wanted->GetHash().ToUint256())});

    // Cleared, the filter lets everything through again.
    const CTransactionRef third{WitnessTx(8)};
    peer->Queue("filterclear", {});
    ASSERT_TRUE(RoundTrip(*peer));
    Pool(node, third);
    node.peerman->InitiateTxBroadcastToAll(third->GetWitnessHash());
    SetMockTime(start + 180s);
    peer->Pump(10s, [&](const auto&) { return TxItems(*peer).size() >= 2; });
    EXPECT_TRUE(HasItem(*peer, INV_TX, third->GetHash().ToUint256()));
}

TEST_F(PeermanTxRelayTest, BloomMessagesNeedTheBloomService)
{
    struct Case
    {
        std::string type;
        std::vector<uint8_t> payload;
    };
    const std::vector<Case> cases{
        {"filterload", Payload(PeerBloomFilter{10, 0.01, 0, 0})},
        {"filteradd", Payload(std::vector<uint8_t>(20, 0x11))},
        {"filterclear", {}},
    };
    for (const Case& c : cases) {
        PeerNode node;
        auto peer{Inbound(node, true)};
        ASSERT_TRUE(peer) << c.type;
        peer->Queue(c.type, c.payload);
        peer->Flush();
        EXPECT_TRUE(peer->ClosedWithin(5s)) << c.type;
        EXPECT_TRUE(WaitLine(log, c.type + " received despite not offering bloom services, ")) << c.type;
    }
}

TEST_F(PeermanTxRelayTest, BadBloomFiltersAreMisbehaviour)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> messages;
        const char* reason;
    };
    const PeerBloomFilter good{10, 0.01, 0, 0};
    const std::vector<Case> cases{
        {"filter bytes over the limit",
         {{"filterload", Payload(std::vector<uint8_t>(36001, 0xff), uint32_t{5}, uint32_t{0}, uint8_t{0})}},
         "too-large bloom filter"},
        {"too many hash functions",
         {{"filterload", Payload(std::vector<uint8_t>(100, 0xff), uint32_t{51}, uint32_t{0}, uint8_t{0})}},
         "too-large bloom filter"},
        {"filteradd without a filter", {{"filteradd", Payload(std::vector<uint8_t>(32, 0x22))}},
         "bad filteradd message"},
        {"filteradd over 520 bytes",
         {{"filterload", Payload(good)}, {"filteradd", Payload(std::vector<uint8_t>(521, 0x22))}},
         "bad filteradd message"},
    };
    for (const Case& c : cases) {
        PeerNode node{{}, OfferBloom()};
        auto peer{Inbound(node, true)};
        ASSERT_TRUE(peer) << c.name;
        for (const auto& [type, payload] : c.messages)
            peer->Queue(type, payload);
        peer->Flush();
        EXPECT_TRUE(WaitLine(log, c.reason)) << c.name;
        EXPECT_TRUE(WaitLine(log, "Misbehaving: peer=")) << c.name;
    }
    // Within the limits, filteradd is accepted without a word.
    PeerNode node{{}, OfferBloom()};
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    const size_t before{CountLines(log, "Misbehaving: peer=")};
    peer->Queue("filterload", Payload(good));
    peer->Queue("filteradd", Payload(std::vector<uint8_t>(520, 0x22)));
    ASSERT_TRUE(RoundTrip(*peer));
    EXPECT_EQ(CountLines(log, "Misbehaving: peer="), before);
}

TEST_F(PeermanTxRelayTest, MempoolRequestIsAnsweredAtTheNextTrickle)
{
    PeerNode node{{}, OfferBloom()};
    const auto start{FreezeClock()};
    // This peer asked for no transaction relay: what is broadcast is not
    // queued for it, yet its "mempool" request is answered in full.
    auto quiet{Inbound(node, true, /*relay=*/0)};
    ASSERT_TRUE(quiet);
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 3; ++i) {
        txs.push_back(WitnessTx(20 + i));
        Pool(node, txs.back(), 10000 + 1000 * i);
    }
    node.peerman->InitiateTxBroadcastToAll(txs[0]->GetWitnessHash());
    SetMockTime(start + 90s);
    quiet->Pump(1s, [](const auto&) { return false; });
    EXPECT_TRUE(TxItems(*quiet).empty());

    quiet->Queue("mempool", {});
    quiet->Flush();
    SetMockTime(start + 200s);
    quiet->Pump(10s, [&](const auto&) { return TxItems(*quiet).size() >= 3; });
    // In the mempool's order: the best paying first.
    EXPECT_EQ(TxItems(*quiet), (std::vector<CInv>{CInv(INV_WTX, txs[2]->GetWitnessHash().ToUint256()),
                                                   CInv(INV_WTX, txs[1]->GetWitnessHash().ToUint256()),
                                                   CInv(INV_WTX, txs[0]->GetWitnessHash().ToUint256())}));
}

TEST_F(PeermanTxRelayTest, MempoolRequestWithoutBloomService)
{
    struct Case
    {
        const char* name;
        NetPermissionFlags permissions;
        bool dropped;
        bool answered;
    };
    const std::vector<Case> cases{
        {"plain peer is dropped", NetPermissionFlags::None, true, false},
        {"noban peer is ignored", NetPermissionFlags::NoBan, false, false},
        {"mempool permission is answered", NetPermissionFlags::Mempool, false, true},
    };
    size_t dropped_lines{0};
    for (const Case& c : cases) {
        PeerNode node{{}, [&](CConnman::Options& o) {
                          if (c.permissions != NetPermissionFlags::None) {
                              o.binds.clear();
                              o.whitebinds = {WhitebindPermissions{c.permissions, LoopbackService(0)}};
                          }
                      }};
        const auto start{FreezeClock()};
        const CTransactionRef tx{WitnessTx(30)};
        Pool(node, tx);
        auto peer{Inbound(node, true)};
        ASSERT_TRUE(peer) << c.name;
        peer->Queue("mempool", {});
        peer->Flush();
        if (c.dropped) {
            EXPECT_TRUE(peer->ClosedWithin(5s)) << c.name;
            EXPECT_TRUE(WaitLine(log, "mempool request with bloom filters disabled, ")) << c.name;
            dropped_lines = CountLines(log, "mempool request with bloom filters disabled");
            continue;
        }
        SetMockTime(start + 90s);
        if (c.answered) {
            EXPECT_TRUE(WaitTxItem(*peer)) << c.name;
        } else {
            EXPECT_FALSE(peer->ClosedWithin(1s)) << c.name;
            EXPECT_TRUE(TxItems(*peer).empty()) << c.name;
        }
        // The log is the test's: only the dropped case above wrote the line.
        EXPECT_EQ(CountLines(log, "mempool request with bloom filters disabled"), dropped_lines) << c.name;
    }
}

TEST_F(PeermanTxRelayTest, KnownTransactionsAreNotAnnouncedAgain)
{
    PeerNode node;
    const auto start{FreezeClock()};
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    const CTransactionRef first{WitnessTx(40)};
    Pool(node, first);
    node.peerman->InitiateTxBroadcastToAll(first->GetWitnessHash());
    SetMockTime(start + 90s);
    ASSERT_TRUE(WaitTxItem(*peer));

    const CTransactionRef second{WitnessTx(41)};
    Pool(node, second);
    node.peerman->InitiateTxBroadcastToAll(first->GetWitnessHash());
    node.peerman->InitiateTxBroadcastToAll(second->GetWitnessHash());
    SetMockTime(start + 180s);
    peer->Pump(10s, [&](const auto&) { return TxItems(*peer).size() >= 2; });
    // The send pass that announced them has ended: nothing else is coming.
    ASSERT_TRUE(RoundTrip(*peer));
    EXPECT_EQ(TxItems(*peer), (std::vector<CInv>{CInv(INV_WTX, first->GetWitnessHash().ToUint256()),
                                                 CInv(INV_WTX, second->GetWitnessHash().ToUint256())}));
}

TEST_F(PeermanTxRelayTest, RemovedTransactionIsNotAnnounced)
{
    PeerNode node;
    const auto start{FreezeClock()};
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    const CTransactionRef gone{WitnessTx(42)};
    const CTransactionRef kept{WitnessTx(43)};
    Pool(node, gone);
    Pool(node, kept);
    node.peerman->InitiateTxBroadcastToAll(gone->GetWitnessHash());
    node.peerman->InitiateTxBroadcastToAll(kept->GetWitnessHash());
    {
        LockGuard lock{node.pool->m_mutex};
        node.pool->RemoveWithDescendants(*gone, MemPoolRemovalReason::EXPIRY);
    }
    SetMockTime(start + 90s);
    ASSERT_TRUE(WaitTxItem(*peer));
    // The send pass that announced them has ended: nothing else is coming.
    ASSERT_TRUE(RoundTrip(*peer));
    EXPECT_EQ(TxItems(*peer), std::vector<CInv>{CInv(INV_WTX, kept->GetWitnessHash().ToUint256())});
}

/** The largest value of the fee filter rounding set of a node whose
 *  incremental rate is 100 per 1000 virtual bytes: the rounded maximum. */
CAmount RoundedMaximum()
{
    double value{50};
    double last{value};
    for (; value <= 10000000; value *= 1.1)
        last = value;
    return static_cast<CAmount>(last);
}

TEST_F(PeermanTxRelayTest, FeeFilterSentIsTheMaximumDuringInitialDownload)
{
    PeerNode node;
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    peer->Pump(5s, [&](const auto&) { return !FeeFilters(*peer).empty(); });
    ASSERT_EQ(FeeFilters(*peer), std::vector<CAmount>{RoundedMaximum()});

    // A recent tip ends the initial download; the next pass replaces the
    // maximum by the real filter (an empty mempool: the minimum relay fee).
    SetMockTime(std::chrono::seconds{node.params->GenesisBlock().nTime + 1000});
    node.chain->Extend(1);
    ASSERT_FALSE(node.chain->chainman->IsInitialBlockDownloadCached());
    peer->Pump(10s, [&](const auto&) { return FeeFilters(*peer).size() >= 2; });
    EXPECT_EQ(FeeFilters(*peer),
              (std::vector<CAmount>{RoundedMaximum(), node.pool->Options().min_relay_fee_rate.FeePerKvb()}));
}

TEST_F(PeermanTxRelayTest, BlocksOnlySendsNoFeeFilterButAnnouncesOwnTransactions)
{
    {
        PeerNode node{{.ignore_incoming_txs = true}};
        const auto start{FreezeClock()};
        auto peer{Inbound(node, true)};
        ASSERT_TRUE(peer);
        const CTransactionRef tx{WitnessTx(44)};
        Pool(node, tx);
        node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());
        SetMockTime(start + 90s);
        ASSERT_TRUE(WaitTxItem(*peer));
        peer->Pump(1s, [](const auto&) { return false; });
        EXPECT_FALSE(HasType(peer->Received(), "feefilter"));
    }

    // The same handshake without -blocksonly gets one. (One node at a time:
    // a process has one message-processing lock, held by its node's message
    // thread.)
    PeerNode normal;
    auto other{Inbound(normal, true)};
    ASSERT_TRUE(other);
    other->Pump(5s, [&](const auto&) { return !FeeFilters(*other).empty(); });
    EXPECT_TRUE(HasType(other->Received(), "feefilter"));
}

TEST_F(PeermanTxRelayTest, BacklogLogStartsAtOneHundredEntries)
{
    PeerNode node{{.tx_send_rate = 1}};
    const auto start{FreezeClock()};
    auto peer{Inbound(node, true)};
    ASSERT_TRUE(peer);
    // Thirty transactions use up the count tokens of both directions.
    for (uint32_t i = 0; i < 30; ++i) {
        const CTransactionRef tx{WitnessTx(100 + i)};
        Pool(node, tx);
        node.peerman->InitiateTxBroadcastToAll(tx->GetWitnessHash());
    }
    ASSERT_DOUBLE_EQ(node.peerman->GetStatus().inbound.count_tokens, 0);
    const std::string line{"Transaction rate-limiting backlog "};
    // Ids that are not in the mempool wait like any other until a drain.
    const auto id{[](uint32_t n) {
        uint256 hash;
        hash.data()[0] = 0xee;
        hash.data()[1] = static_cast<uint8_t>(n);
        return Wtxid::FromUint256(hash);
    }};
    for (uint32_t n = 0; n < 99; ++n)
        node.peerman->InitiateTxBroadcastToAll(id(n));
    EXPECT_EQ(node.peerman->GetStatus().inbound.queue_length, 99u);
    EXPECT_EQ(CountLines(log, line), 0u);
    node.peerman->InitiateTxBroadcastToAll(id(99));
    EXPECT_EQ(CountLines(log, line), 1u);
    EXPECT_EQ(CountLines(log, line + "inbound=100 itok=0.0 isz="), 1u);

    // Two seconds on, a send pass logs again and drains: the absent ids
    // leave the queues.
    SetMockTime(start + 2s);
    ASSERT_TRUE(WaitLine(log, line + "inbound=100 itok=2.0 "));
    EXPECT_TRUE(WaitLine(log, " outbound=100 otok=5.0 "));
    EXPECT_TRUE(WaitFor([&] { return node.peerman->GetStatus().inbound.queue_length == 0; }));
    EXPECT_EQ(CountLines(log, line), 2u);

    // The next log moment finds both empty: one last line, then silence.
    SetMockTime(start + 4s);
    ASSERT_TRUE(WaitLine(log, line + "inbound=0 "));
    EXPECT_EQ(CountLines(log, " outbound=0 otok="), 1u);
    // Whole send passes run at each of the later moments.
    SetMockTime(start + 6s);
    ASSERT_TRUE(RoundTrip(*peer) && RoundTrip(*peer));
    SetMockTime(start + 9s);
    ASSERT_TRUE(RoundTrip(*peer) && RoundTrip(*peer));
    EXPECT_EQ(CountLines(log, line), 3u);
}

TEST_F(PeermanTxRelayTest, NoRoomForAnotherRelayingInboundPeer)
{
    PeerNode node{{}, [](CConnman::Options& o) {
                      o.inbound_relay_percent = 0;
                      o.local_services = static_cast<NodeServices>(FULL_SERVICES | NODE_BLOOM);
                  }};
    // A relaying peer is dropped right after its "version".
    TestPeer relaying{node.net.port, false};
    relaying.Queue("version", VersionPayload({.relay = 1}));
    relaying.Flush();
    EXPECT_TRUE(relaying.ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "failed to find a tx-relaying eviction candidate - connection dropped after "
                              "version message, peer="));

    // One that asked for no relay stays until it turns relaying on.
    auto quiet{Inbound(node, true, /*relay=*/0)};
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->ClosedWithin(300ms));
    quiet->Queue("filterclear", {});
    quiet->Flush();
    EXPECT_TRUE(quiet->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "failed to find a tx-relaying eviction candidate - connection dropped after "
                              "filterclear message, peer="));
}

} // namespace
