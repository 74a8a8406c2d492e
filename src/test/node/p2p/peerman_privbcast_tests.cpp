// Private broadcast against the real peer manager and connection manager:
// the node opens its private-broadcast connections to onion addresses
// through a fake SOCKS5 proxy on loopback, and the far end of each proxied
// connection is a test peer of the test. The queue operations that need no
// connection run with the private-broadcast thread off, so that the count
// of connections to open can be read directly.
#include <node/p2p/peerman.h>

#include <consensus/primitives/transaction_params.h>
#include <node/net/proxy.h>
#include <node/p2p/peerman_impl.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/mempool_accept_fixture.h>
#include <test/fixtures/peerman_node.h>
#include <util/names/reachable_networks.h>
#include <util/threads/scheduler.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_peerman;
using namespace std::chrono_literals;

/** A SOCKS5 proxy on loopback that accepts every destination (with or
 *  without the username/password method), records it, and keeps the
 *  connection: whoever takes it plays the destination. */
class FakeOnionProxy
{
public:
    struct Connection
    {
        std::string destination;
        std::unique_ptr<Sock> sock;
    };

    FakeOnionProxy() : m_listener{MakeLoopbackListener(m_port, 64)}
    {
        m_thread = std::thread{[this] { Run(); }};
    }
    ~FakeOnionProxy()
    {
        m_stop = true;
        m_thread.join();
    }
    FakeOnionProxy(const FakeOnionProxy&) = delete;
    FakeOnionProxy& operator=(const FakeOnionProxy&) = delete;

    uint16_t Port() const { return m_port; }

    /** The next proxied connection not taken yet, waiting up to `timeout`. */
    std::optional<Connection> Take(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock{m_mutex};
        if (!m_cv.wait_for(lock, timeout, [&] { return !m_waiting.empty(); })) return std::nullopt;
        Connection c{std::move(m_waiting.front())};
        m_waiting.pop_front();
        return c;
    }
    /** Destinations of every connection served so far. */
    std::vector<std::string> Destinations() const
    {
        std::lock_guard lock{m_mutex};
        return m_destinations;
    }
    size_t Served() const { return Destinations().size(); }

private:
    static bool Read(Sock& sock, uint8_t* data, size_t len)
    {
        return InterruptibleRecv(data, len, 5000ms, sock) == InterruptibleRecvResult::OK;
    }
    static bool Write(Sock& sock, std::vector<uint8_t> bytes)
    {
        CThreadInterrupt interrupt;
        try {
            sock.SendAllTimed(std::string{bytes.begin(), bytes.end()}, 5s, interrupt);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    /** The server side of the SOCKS5 exchange; the destination as
     *  "name:port". */
    static std::optional<std::string> Answer(Sock& sock)
    {
        uint8_t head[2];
        if (!Read(sock, head, 2) || head[0] != 5) return std::nullopt;
        std::vector<uint8_t> methods(head[1]);
        if (!Read(sock, methods.data(), methods.size())) return std::nullopt;
        if (std::ranges::find(methods, uint8_t{2}) != methods.end()) {
            if (!Write(sock, {5, 2})) return std::nullopt;
            uint8_t ver_len[2];
            if (!Read(sock, ver_len, 2)) return std::nullopt;
            std::vector<uint8_t> user(ver_len[1]);
            uint8_t pass_len;
            if (!Read(sock, user.data(), user.size()) || !Read(sock, &pass_len, 1)) return std::nullopt;
            std::vector<uint8_t> pass(pass_len);
            if (!Read(sock, pass.data(), pass.size()) || !Write(sock, {1, 0})) return std::nullopt;
        } else if (!Write(sock, {5, 0})) {
            return std::nullopt;
        }
        uint8_t request[4];
        if (!Read(sock, request, 4) || request[1] != 1 || request[3] != 3) return std::nullopt;
        uint8_t name_len;
        if (!Read(sock, &name_len, 1)) return std::nullopt;
        std::string name(name_len, '\0');
        uint8_t port[2];
        if (!Read(sock, reinterpret_cast<uint8_t*>(name.data()), name.size()) || !Read(sock, port, 2)) {
            return std::nullopt;
        }
        if (!Write(sock, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0})) return std::nullopt;
        return name + ":" + std::to_string(port[0] * 256 + port[1]);
    }
    void Run()
    {
        while (!m_stop) {
            std::unique_ptr<Sock> sock{AcceptWithin(*m_listener, 100ms)};
            if (!sock) continue;
            const std::optional<std::string> destination{Answer(*sock)};
            if (!destination) continue;
            {
                std::lock_guard lock{m_mutex};
                m_destinations.push_back(*destination);
                m_waiting.push_back({*destination, std::move(sock)});
            }
            m_cv.notify_all();
        }
    }

    uint16_t m_port{0};
    std::unique_ptr<Sock> m_listener;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_destinations;
    std::deque<Connection> m_waiting;
    std::thread m_thread;
};

/** An onion address distinct per `fill`, with full services. */
CAddress Onion(uint8_t fill)
{
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "0123456789abcdef"[(fill + i) % 16], hex += "0123456789abcdef"[fill % 16];
    return CAddress{CService{test_addr::FromBytes(CNetAddr::TORV3, hex), 8633},
                    static_cast<NodeServices>(FULL_SERVICES), AddrManNow() - 1h};
}

/** A transaction with witness data spending an unknown output; `witness`
 *  changes only the wtxid. */
CTransactionRef WitnessTx(uint8_t seed, uint8_t witness = 1)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{seed}), 0});
    tx.vin[0].scriptWitness.stack = {{witness, 0x42}};
    tx.vout.emplace_back(5000, CScript{} << OP_1);
    return MakeTransactionRef(std::move(tx));
}

std::string TxText(const CTransaction& tx)
{
    return "txid=" + tx.GetHash().ToReversedHex() + ", wtxid=" + tx.GetWitnessHash().ToReversedHex();
}

/** The fields of a received "version" that private broadcast reduces. */
struct ReceivedVersion
{
    int32_t version{0};
    uint64_t services{1};
    int64_t time{1};
    std::string user_agent;
    int32_t height{1};
    uint8_t relay{1};
};

ReceivedVersion ParseVersion(const std::vector<uint8_t>& payload)
{
    ReceivedVersion v;
    SpanReader r{payload};
    std::array<uint8_t, 26> addr_recv{}, addr_from{};
    uint64_t nonce{0};
    r >> v.version >> v.services >> v.time >> addr_recv >> addr_from >> nonce >> v.user_agent >> v.height >>
        v.relay;
    return v;
}

const SeenMessage* Find(const std::vector<SeenMessage>& msgs, const std::string& type)
{
    for (const SeenMessage& m : msgs)
        if (m.type == type) return &m;
    return nullptr;
}

/** One proxied connection and the test peer at its far end. */
struct PrivatePeer
{
    std::string destination;
    std::unique_ptr<TestPeer> peer;

    bool Wait(const std::string& type, std::chrono::milliseconds timeout = 10s)
    {
        peer->Pump(timeout, [&](const auto& got) { return HasType(got, type); });
        return HasType(peer->Received(), type);
    }
    /** Answers the node's "version" with one that asks for relay. */
    bool SendVersion(uint8_t relay = 1)
    {
        if (!Wait("version")) return false;
        VersionFields fields;
        fields.relay = relay;
        peer->Queue("version", VersionPayload(fields));
        peer->Flush();
        return true;
    }
    /** The handshake up to the node's "inv" (false when none came). */
    bool Handshake()
    {
        if (!SendVersion() || !Wait("verack")) return false;
        peer->Queue("verack", {});
        peer->Flush();
        return Wait("inv");
    }
};

class PeermanPrivateBroadcastTest : public PeermanTest
{
protected:
    void SetUp() override
    {
        PeermanTest::SetUp();
        GetGlobalLogger().EnableCategory(KzLog::PROXY);
        ASSERT_TRUE(SetNetworkProxy(NET_ONION, Proxy{LoopbackService(m_proxy.Port())}));
        // Onion only: I2P has no proxy here.
        g_reachable_networks.Remove(NET_I2P);
    }
    void TearDown() override
    {
        m_node.reset();
        ConnmanHarness::SetOption("-privatebroadcast", "0");
        g_reachable_networks.Add(NET_I2P);
        PeermanTest::TearDown();
    }

    /** A node with private broadcast on that knows eight onion peers; with
     *  `connect` its connection manager opens the requested connections. */
    PeerNode& StartNode(bool connect = true)
    {
        ConnmanHarness::SetOption("-privatebroadcast", connect ? "1" : "0");
        PeerManager::Options opts;
        opts.private_broadcast = true;
        m_node = std::make_unique<PeerNode>(opts);
        std::vector<CAddress> onions;
        for (uint8_t i = 1; i <= 8; ++i)
            onions.push_back(Onion(i));
        EXPECT_TRUE(m_node->net.addrman.Add(onions, test_addr::IPv4(9, 9, 9, 9)));
        return *m_node;
    }
    PeerManagerImpl& Impl() { return static_cast<PeerManagerImpl&>(*m_node->peerman); }
    size_t Pending() const { return m_node->net.connman->PrivateBroadcastPending(); }

    /** The next proxied connection with a test peer on it. */
    std::optional<PrivatePeer> Next(std::chrono::milliseconds timeout = 20s)
    {
        std::optional<FakeOnionProxy::Connection> c{m_proxy.Take(timeout)};
        if (!c) return std::nullopt;
        return PrivatePeer{c->destination, std::make_unique<TestPeer>(std::move(c->sock))};
    }
    size_t PrivateConnections()
    {
        size_t n{0};
        m_node->net.WithNodes([&](const std::vector<CNode*>& nodes) {
            for (const CNode* node : nodes)
                n += node->m_connection_type == ConnectionType::PRIVATE_BROADCAST ? 1 : 0;
        });
        return n;
    }

    FakeOnionProxy m_proxy;
    std::unique_ptr<PeerNode> m_node;
};

TEST_F(PeermanPrivateBroadcastTest, TransactionTravelsOverAnOnionConnectionAndIsConfirmedByThePong)
{
    PeerNode& node{StartNode()};
    const CTransactionRef tx{WitnessTx(1)};
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(tx), node::TransactionError::NoError);
    EXPECT_EQ(CountLines(log, "Requesting 3 new connections due to " + TxText(*tx)), 1u);

    // Three connection requests, each through the onion proxy.
    std::vector<PrivatePeer> peers;
    for (int i = 0; i < 3; ++i) {
        std::optional<PrivatePeer> p{Next()};
        ASSERT_TRUE(p) << i;
        EXPECT_NE(p->destination.find(".onion:8633"), std::string::npos) << p->destination;
        peers.push_back(std::move(*p));
    }
    PrivatePeer& first{peers[0]};

    // The reduced "version": nothing that tells this node apart.
    ASSERT_TRUE(first.Wait("version"));
    const ReceivedVersion ours{ParseVersion(Find(first.peer->Received(), "version")->payload)};
    EXPECT_EQ(ours.version, PRIVATE_BROADCAST_PROTOCOL_VERSION);
    EXPECT_EQ(ours.services, 0u);
    EXPECT_EQ(ours.time, 0);
    EXPECT_EQ(ours.user_agent, "/pynode:0.0.1/");
    EXPECT_EQ(ours.height, 0);
    EXPECT_EQ(ours.relay, 0);

    // Handshake, then one "inv" of the txid.
    ASSERT_TRUE(first.Handshake());
    const SeenMessage* inv{Find(first.peer->Received(), "inv")};
    EXPECT_EQ(inv->payload, Payload(std::vector<CInv>{CInv{INV_TX, tx->GetHash().ToUint256()}}));
    EXPECT_TRUE(WaitLine(log, "P2P handshake completed, sending INV for txid=" + tx->GetHash().ToReversedHex() +
                                  ", wtxid=" + tx->GetWitnessHash().ToReversedHex() + ", peer="));

    // Asked for it, the node sends it with witness data and pings at once.
    first.peer->Queue("getdata", Payload(std::vector<CInv>{CInv{INV_TX, tx->GetHash().ToUint256()}}));
    ASSERT_TRUE(first.Wait("ping"));
    const SeenMessage* sent{Find(first.peer->Received(), "tx")};
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->payload, Payload(TX_FORM_WITNESS(*tx)));
    const SeenMessage* ping{Find(first.peer->Received(), "ping")};
    ASSERT_EQ(ping->payload.size(), 8u);
    EXPECT_FALSE(node.peerman->GetPrivateBroadcastQueue().at(0).peers.at(0).received);

    // The pong confirms reception and ends the connection.
    first.peer->Queue("pong", ping->payload);
    EXPECT_TRUE(first.peer->ClosedWithin(10s));
    EXPECT_TRUE(WaitLine(log, "Got a PONG (the transaction will probably reach the network), marking for disconnect"));
    const auto queue{node.peerman->GetPrivateBroadcastQueue()};
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].tx->GetWitnessHash(), tx->GetWitnessHash());
    size_t confirmed{0};
    for (const auto& send : queue[0].peers) {
        if (!send.received) continue;
        ++confirmed;
        EXPECT_EQ(send.address.FormatAddressPort(), first.destination);
        EXPECT_GE(*send.received, send.sent);
    }
    EXPECT_EQ(confirmed, 1u);

    // It comes back over a normal connection: done, no longer listed.
    auto inbound{HandshakenPeer(node)};
    ASSERT_TRUE(inbound);
    bool noted{false};
    std::string label;
    node.net.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (const CNode* n : nodes) {
            if (!n->IsInbound()) continue;
            label = n->DescribeForLog();
            noted = Impl().NotePrivateBroadcastSeen(*n, tx);
        }
    });
    EXPECT_TRUE(noted);
    EXPECT_EQ(CountLines(log, "Received our privately broadcast transaction (txid=" + tx->GetHash().ToReversedHex() +
                                  ") from the network from " + label),
              1u);
    EXPECT_TRUE(node.peerman->GetPrivateBroadcastQueue().empty());
    // Another transaction is not ours.
    node.net.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (const CNode* n : nodes) {
            if (n->IsInbound()) {
                EXPECT_FALSE(Impl().NotePrivateBroadcastSeen(*n, WitnessTx(2)));
            }
        }
    });
    EXPECT_EQ(CountLines(log, "Received our privately broadcast transaction"), 1u);
}

TEST_F(PeermanPrivateBroadcastTest, GetdataOtherThanTheOneAnnouncedTxidDisconnects)
{
    PeerNode& node{StartNode()};
    const CTransactionRef tx{WitnessTx(3)};
    const uint256 txid{tx->GetHash().ToUint256()};
    const uint256 wtxid{tx->GetWitnessHash().ToUint256()};
    struct Case
    {
        std::string name;
        std::vector<CInv> items;
    };
    const std::vector<Case> cases{
        {"by wtxid", {CInv{INV_WTX, wtxid}}},
        {"listed twice", {CInv{INV_TX, txid}, CInv{INV_TX, txid}}},
        {"with the witness flag", {CInv{INV_WITNESS_TX, txid}}},
    };
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(tx), node::TransactionError::NoError);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::optional<PrivatePeer> p{Next()};
        ASSERT_TRUE(p) << cases[i].name;
        ASSERT_TRUE(p->Handshake()) << cases[i].name;
        p->peer->Queue("getdata", Payload(cases[i].items));
        EXPECT_TRUE(p->peer->ClosedWithin(10s)) << cases[i].name;
        EXPECT_FALSE(HasType(p->peer->Received(), "tx")) << cases[i].name;
        EXPECT_TRUE(WaitFor([&] { return CountLines(log, "Disconnecting: got an unexpected GETDATA message") == i + 1; }))
            << cases[i].name;
    }

    // All three requested connections were used: one more finds nothing to
    // send and is closed at once, without an "inv".
    ASSERT_TRUE(WaitFor([&] { return PrivateConnections() == 0; }));
    EXPECT_EQ(m_proxy.Served(), 3u);
    node.net.connman->AddPrivateBroadcastPending(1);
    std::optional<PrivatePeer> extra{Next()};
    ASSERT_TRUE(extra);
    ASSERT_TRUE(extra->SendVersion());
    ASSERT_TRUE(extra->Wait("verack"));
    extra->peer->Queue("verack", {});
    EXPECT_TRUE(extra->peer->ClosedWithin(10s));
    EXPECT_FALSE(HasType(extra->peer->Received(), "inv"));
    EXPECT_TRUE(WaitLine(log, "Disconnecting: no more transactions for private broadcast (connected in vain)"));
}

TEST_F(PeermanPrivateBroadcastTest, PeerWithoutRelayIsDroppedInTheHandshake)
{
    PeerNode& node{StartNode()};
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(WitnessTx(4)), node::TransactionError::NoError);
    std::optional<PrivatePeer> p{Next()};
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendVersion(/*relay=*/0));
    EXPECT_TRUE(p->peer->ClosedWithin(10s));
    EXPECT_FALSE(HasType(p->peer->Received(), "verack"));
    EXPECT_TRUE(WaitLine(log, "Disconnecting: does not support transaction relay (connected in vain)"));
}

TEST_F(PeermanPrivateBroadcastTest, ConnectionClosedBeforeVerackIsReplacedByExactlyOneRequest)
{
    PeerNode& node{StartNode()};
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(WitnessTx(5)), node::TransactionError::NoError);
    std::vector<PrivatePeer> peers;
    for (int i = 0; i < 3; ++i) {
        std::optional<PrivatePeer> p{Next()};
        ASSERT_TRUE(p) << i;
        peers.push_back(std::move(*p));
    }
    ASSERT_TRUE(WaitFor([&] { return Pending() == 0; }));
    // A connection that ends after its handshake is not replaced.
    ASSERT_TRUE(peers[1].Handshake());
    peers[1].peer.reset();
    // One that ends before "verack" is, once.
    ASSERT_TRUE(peers[0].SendVersion());
    peers[0].peer.reset();
    std::optional<PrivatePeer> replacement{Next()};
    ASSERT_TRUE(replacement);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(m_proxy.Served(), 4u);
    EXPECT_EQ(Pending(), 0u);
    // The replacement carries the transaction like the others.
    EXPECT_TRUE(replacement->Handshake());
}

TEST_F(PeermanPrivateBroadcastTest, SchedulingAndAbortChangeTheConnectionRequests)
{
    PeerNode& node{StartNode(/*connect=*/false)};
    const CTransactionRef a{WitnessTx(6, 1)};
    const CTransactionRef a_variant{WitnessTx(6, 2)};
    const CTransactionRef b{WitnessTx(7)};
    ASSERT_EQ(a->GetHash(), a_variant->GetHash());
    ASSERT_NE(a->GetWitnessHash(), a_variant->GetWitnessHash());

    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(a), node::TransactionError::NoError);
    EXPECT_EQ(Pending(), 3u);
    // The same transaction again: success, but no new requests.
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(a), node::TransactionError::NoError);
    EXPECT_EQ(Pending(), 3u);
    EXPECT_EQ(CountLines(log, "Ignoring unnecessary request to schedule an already scheduled transaction: " +
                                  TxText(*a)),
              1u);
    // Another witness is another transaction.
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(a_variant), node::TransactionError::NoError);
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(b), node::TransactionError::NoError);
    EXPECT_EQ(Pending(), 9u);
    EXPECT_EQ(node.peerman->GetPrivateBroadcastQueue().size(), 3u);

    // An unknown id removes nothing.
    EXPECT_TRUE(node.peerman->AbortPrivateBroadcast(uint256{0x77}).empty());
    EXPECT_EQ(Pending(), 9u);
    // The shared txid removes both variants and their unused requests.
    const auto removed{node.peerman->AbortPrivateBroadcast(a->GetHash().ToUint256())};
    ASSERT_EQ(removed.size(), 2u);
    std::set<Wtxid> removed_ids{removed[0]->GetWitnessHash(), removed[1]->GetWitnessHash()};
    EXPECT_EQ(removed_ids, (std::set<Wtxid>{a->GetWitnessHash(), a_variant->GetWitnessHash()}));
    EXPECT_EQ(Pending(), 3u);
    const auto left{node.peerman->GetPrivateBroadcastQueue()};
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].tx->GetWitnessHash(), b->GetWitnessHash());

    // A transaction already done cannot be aborted and stays queued.
    auto inbound{HandshakenPeer(node)};
    ASSERT_TRUE(inbound);
    node.net.WithNodes([&](const std::vector<CNode*>& nodes) {
        for (const CNode* n : nodes) {
            if (n->IsInbound()) {
                EXPECT_TRUE(Impl().NotePrivateBroadcastSeen(*n, b));
            }
        }
    });
    EXPECT_TRUE(node.peerman->AbortPrivateBroadcast(b->GetWitnessHash().ToUint256()).empty());
    EXPECT_EQ(Pending(), 3u);
    // By wtxid, a queued one goes.
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(a), node::TransactionError::NoError);
    EXPECT_EQ(Pending(), 6u);
    EXPECT_EQ(node.peerman->AbortPrivateBroadcast(a->GetWitnessHash().ToUint256()).size(), 1u);
    EXPECT_EQ(Pending(), 3u);
}

/** Funds for transactions that pass the node's test acceptance: standard
 *  coins confirmed on the node's chain. */
class StandardCoins
{
public:
    explicit StandardCoins(PeerNode& node) : m_node{node}
    {
        node.chain->Extend(101);
        CBlock block;
        {
            MainLock lock{cs_main};
            EXPECT_TRUE(node.chain->blockman->ReadBlock(block, *node.chain->Current().m_chain[101]));
        }
        const test_accept::SpendableCoin funding{test_accept::OutputOf(block.vtx.at(1), 0)};
        CMutableTransaction fan;
        fan.version = 2;
        fan.vin.emplace_back(funding.outpoint, CScript{}, CTxIn::SEQUENCE_FINAL);
        for (int i = 0; i < 4; ++i)
            fan.vout.emplace_back(funding.value / 4, test_accept::StandardScript());
        const CTransactionRef fan_tx{MakeTransactionRef(std::move(fan))};
        EXPECT_TRUE(Confirm({fan_tx}));
        for (uint32_t n = 0; n < fan_tx->vout.size(); ++n)
            m_coins.push_back(test_accept::OutputOf(fan_tx, n));
    }

    /** A standard spend of coin `i` leaving `fee`. */
    CTransactionRef Spend(size_t i, CAmount fee) const
    {
        CMutableTransaction tx{test_accept::BuildSpend({m_coins.at(i)}, fee, {test_accept::StandardScript()})};
        test_accept::AddStandardWitness(tx);
        return MakeTransactionRef(std::move(tx));
    }

    /** Mines the transactions into a new block on the tip. */
    bool Confirm(const std::vector<CTransactionRef>& extra)
    {
        test_chainstate::Node& chain{*m_node.chain};
        const CBlock base{chain.Make(*chain.Tip())};
        std::vector<CTransactionRef> txs(base.vtx.begin() + 1, base.vtx.end());
        txs.insert(txs.end(), extra.begin(), extra.end());
        CMutableTransaction coinbase{*base.vtx[0]};
        const CBlock block{test_block::MakeBlock(m_node.params->GetConsensus(), base.hashPrevBlock, base.nTime,
                                                 base.nBits, std::move(coinbase), txs, true)};
        BlockValidationState state;
        CBlockIndex* index{chain.Accept(block, state)};
        EXPECT_NE(index, nullptr) << state.Describe();
        return index != nullptr && chain.ConnectTip(index);
    }

private:
    PeerNode& m_node;
    std::vector<test_accept::SpendableCoin> m_coins;
};

/** A scheduler with its service thread, stopped when it goes. */
struct RunningScheduler
{
    RunningScheduler() { scheduler.m_service_thread = std::thread{[this] { scheduler.ServiceLoop(); }}; }
    ~RunningScheduler() { scheduler.stop(); }
    CScheduler scheduler;
};

TEST_F(PeermanPrivateBroadcastTest, StaleTransactionsAreRetriedOrGivenUp)
{
    const auto start{FreezeClock()};
    PeerNode& node{StartNode()};
    StandardCoins coins{node};
    const CTransactionRef valid{coins.Spend(0, 1000)};
    const CTransactionRef doomed{coins.Spend(1, 1000)};
    const CTransactionRef later{coins.Spend(2, 1000)};
    {
        MainLock lock{cs_main};
        for (const CTransactionRef& tx : {valid, doomed, later}) {
            const MempoolAcceptResult result{SubmitTransaction(*node.chain->chainman, tx, /*test_accept=*/true)};
            ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.Describe();
        }
    }
    const std::string reattempt_valid{"Reattempting broadcast of stale txid=" + valid->GetHash().ToReversedHex() +
                                      " wtxid=" + valid->GetWitnessHash().ToReversedHex()};
    const std::string given_up_doomed{"Giving up broadcast attempts for txid=" + doomed->GetHash().ToReversedHex() +
                                      " wtxid=" + doomed->GetWitnessHash().ToReversedHex() + ": "};

    // Two transactions, each sent over all three of its connections, none
    // of which confirmed reception.
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(valid), node::TransactionError::NoError);
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(doomed), node::TransactionError::NoError);
    for (int i = 0; i < 6; ++i) {
        std::optional<PrivatePeer> p{Next()};
        ASSERT_TRUE(p) << i;
        ASSERT_TRUE(p->Handshake()) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return PrivateConnections() == 0; }));
    ASSERT_EQ(m_proxy.Served(), 6u);

    // A conflicting spend confirmed: one of them no longer passes.
    ASSERT_TRUE(coins.Confirm({coins.Spend(1, 2000)}));
    SetMockTime(start + 301s);

    RunningScheduler running;
    CScheduler& scheduler{running.scheduler};
    node.peerman->StartScheduledTasks(scheduler);
    ASSERT_TRUE(WaitLine(log, given_up_doomed));
    ASSERT_TRUE(WaitLine(log, reattempt_valid));
    // Exactly one more connection, and it carries the valid one: the given
    // up one has no attempts left.
    std::optional<PrivatePeer> retry{Next()};
    ASSERT_TRUE(retry);
    ASSERT_TRUE(retry->Handshake());
    EXPECT_EQ(Find(retry->peer->Received(), "inv")->payload,
              Payload(std::vector<CInv>{CInv{INV_TX, valid->GetHash().ToUint256()}}));
    EXPECT_EQ(m_proxy.Served(), 7u);
    const auto queue{node.peerman->GetPrivateBroadcastQueue()};
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].tx->GetWitnessHash(), valid->GetWitnessHash());

    // A third transaction whose connections never get to it: stale at the
    // next run, but with its requested connections unused it gets none.
    ASSERT_EQ(node.peerman->InitiateTxBroadcastPrivate(later), node::TransactionError::NoError);
    std::vector<PrivatePeer> waiting;
    for (int i = 0; i < 3; ++i) {
        std::optional<PrivatePeer> p{Next()};
        ASSERT_TRUE(p) << i;
        ASSERT_TRUE(p->SendVersion());
        waiting.push_back(std::move(*p));
    }
    SetMockTime(start + 602s);

    // The next run comes 120 s to 180 s after the first.
    scheduler.ForwardMockTime(119s);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountLines(log, reattempt_valid), 1u);
    scheduler.ForwardMockTime(61s);
    EXPECT_TRUE(WaitFor([&] { return CountLines(log, reattempt_valid) == 2; }));
    EXPECT_EQ(CountLines(log, "Reattempting broadcast of stale txid=" + later->GetHash().ToReversedHex()), 0u);
    EXPECT_EQ(CountLines(log, given_up_doomed), 1u);
}

} // namespace
