/*
 * Sends block and transaction events through real ZeroMQ publish notifiers and checks the frames a
 * subscriber reads back. Fixture tests make notifiers with Add, which binds or joins the socket of
 * an address, then call Subscribe, which returns once a probe has arrived, and only then notify
 * and receive. Notifiers on one address share one socket and so one ordered stream; several checks
 * rest on that order. The global table g_publishers_by_address shows which notifiers hold an
 * address, and notifiers must be shut down before their context ends.
 */
#include <zmq/zmqpublishnotifier.h>

#include <consensus/chain/chain.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/transaction_builders.h>
#include <test/fixtures/zmq_subscriber.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zmq.h>

namespace {

using zmqtest::Message;
using zmqtest::Reversed;
using zmqtest::Subscriber;

// Iterators do not convert to char, so the braces pick the range constructor and not a list of two
// characters. Zero bytes are copied like others.
std::string AsString(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The counter frame as it goes over the wire: four bytes, lowest first. For 0x0102 the result is
// 02 01 00 00, as the cast keeps just the low byte of each shifted value.
std::string CounterBytes(uint32_t n)
{
    std::string bytes(4, '\0');
    for (size_t i{0}; i < 4; ++i)
        bytes[i] = static_cast<char>(n >> (8 * i));
    return bytes;
}

/** A context, notifiers made in it and a subscriber on their address; every
 *  notifier is shut down before the context goes. */
class PublishNotifierTest : public ::testing::Test
{
protected:
    ~PublishNotifierTest() override
    {
        m_subscriber.reset();
        // Some tests shut a notifier down themselves and leave it in the list, so Shutdown must
        // tolerate a second call. The test body's locals are gone by now, including those the raw
        // block readers captured, so nothing may be published from here.
        for (auto& notifier : m_notifiers)
            notifier->Shutdown();
        m_notifiers.clear();
        // Blocks until every socket of the context is closed, so a notifier still holding one
        // would hang the test here.
        zmq_ctx_term(m_context);
    }

    // Type and address are set before Initialize, which needs the address to bind. The returned
    // reference stays good when m_notifiers grows, because the vector moves pointers and not the
    // notifiers. A failed start is recorded as a test failure, but the notifier is still added and
    // returned.
    template<typename T, typename... Args>
    T& Add(const std::string& type, const std::string& address, Args&&... args)
    {
        auto notifier{std::make_unique<T>(std::forward<Args>(args)...)};
        notifier->SetType(type);
        notifier->SetAddress(address);
        EXPECT_TRUE(notifier->Initialize(m_context)) << notifier->GetInitError();
        T& ref{*notifier};
        m_notifiers.push_back(std::move(notifier));
        return ref;
    }

    /** A subscriber on `address`, synchronised through a probe notifier that
     *  shares the socket of the notifiers there. */
    Subscriber& Subscribe(const std::string& address)
    {
        // The probe is a further user of the address in g_publishers_by_address: three notifiers
        // become four after this call. It is a notifier of its own, so the probes it sends leave
        // the counters of the others at 0.
        auto& probe{Add<CZMQPublishHashBlockNotifier>("pubhashblock", address)};
        m_subscriber = std::make_unique<Subscriber>(address);
        m_subscriber->SyncWith(probe);
        return *m_subscriber;
    }

    void* m_context{zmq_ctx_new()};
    std::vector<std::unique_ptr<CZMQAbstractPublishNotifier>> m_notifiers;
    std::unique_ptr<Subscriber> m_subscriber;
    test::BlockIndexChain m_chain;
    // The fixed seed gives each run the same random transactions, so a failure can be repeated.
    std::mt19937_64 m_rng{42};
};

TEST(IsIPv6TcpEndpoint, OnlyTcpWithANumericIPv6Host)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"tcp://[::1]:28332", true},
        {"tcp://::1:28332", true},
        {"tcp://[2001:db8::7]:1", true},
        {"tcp://[::ffff:127.0.0.1]:1", false}, // an IPv4-mapped address is an IPv4 address
        {"tcp://127.0.0.1:28332", false},
        {"tcp://localhost:28332", false}, // no name is looked up
        {"tcp://*:28332", false},
        {"tcp://::1", false},       // the host ends at the last colon: ":"
        {"tcp://[::1]", false},     // likewise "[:"
        {"tcp://127.0.0.1", false}, // no colon after the prefix's: the whole rest is the host
        {"tcp://", false},
        {"ipc:///tmp/x:1", false},
        {"unix:/tmp/x:1", false},
        {"xtcp://[::1]:1", false},
        {"tcp://[::1]:1tcp://", false}, // the last "tcp://" must be the prefix
        {"", false},
    };
    for (const auto& [address, ipv6] : cases) {
        EXPECT_EQ(IsIPv6TcpEndpoint(address), ipv6) << address;
    }
}

TEST_F(PublishNotifierTest, EveryTopicHasThreeFramesWithItsBodyAndCounter)
{
    const zmqtest::IpcEndpoint ipc;
    const std::string address{ipc.Address()};
    const CBlockIndex& index{m_chain.Append(1000)};
    const std::vector<uint8_t> block_bytes{1, 2, 3, 4, 5, 6, 7};
    auto& hashblock{Add<CZMQPublishHashBlockNotifier>("pubhashblock", address)};
    auto& hashtx{Add<CZMQPublishHashTransactionNotifier>("pubhashtx", address)};
    // The reader stands in for block storage. It checks that the entry given to NotifyBlock
    // arrives as the same object, and its bytes must come out unchanged as the message body.
    auto& rawblock{Add<CZMQPublishRawBlockNotifier>(
        "pubrawblock", address, [&](std::vector<std::byte>& out, const CBlockIndex& entry) {
            EXPECT_EQ(&entry, &index);
            out.assign(reinterpret_cast<const std::byte*>(block_bytes.data()),
                       reinterpret_cast<const std::byte*>(block_bytes.data() + block_bytes.size()));
            return true;
        })};
    auto& rawtx{Add<CZMQPublishRawTransactionNotifier>("pubrawtx", address)};
    auto& sequence{Add<CZMQPublishSequenceNotifier>("pubsequence", address)};
    Subscriber& sub{Subscribe(address)};

    const CTransaction witness_tx{test_tx::RandomTransaction(m_rng, /*witness=*/true)};
    const CTransaction plain_tx{test_tx::RandomTransaction(m_rng, /*witness=*/false)};
    // Without a witness both serialized forms would be equal, and the rawtx row for this
    // transaction would prove nothing about the form chosen.
    ASSERT_TRUE(witness_tx.HasWitness());

    ASSERT_TRUE(hashblock.NotifyBlock(&index));
    ASSERT_TRUE(hashtx.NotifyTransaction(witness_tx));
    ASSERT_TRUE(rawblock.NotifyBlock(&index));
    ASSERT_TRUE(rawtx.NotifyTransaction(witness_tx));
    ASSERT_TRUE(rawtx.NotifyTransaction(plain_tx));
    ASSERT_TRUE(sequence.NotifyBlockConnect(&index));
    ASSERT_TRUE(sequence.NotifyBlockDisconnect(&index));
    ASSERT_TRUE(sequence.NotifyTransactionAcceptance(witness_tx, 5));
    // Eight different bytes make the byte order visible: the sequence must arrive as 08 07 06 05
    // 04 03 02 01.
    ASSERT_TRUE(sequence.NotifyTransactionRemoval(plain_tx, 0x0102030405060708));

    const std::string txid{Reversed(witness_tx.GetHash().ToUint256())};
    const std::string plain_txid{Reversed(plain_tx.GetHash().ToUint256())};
    const std::string block{Reversed(index.GetBlockHash())};
    struct Expected
    {
        std::string topic, body;
        uint32_t counter;
    };
    // The rows follow the order of the calls above, since one socket carries all topics. Counters
    // run per notifier: rawtx reaches 1 and sequence 3, while the others stay at 0. The sequence
    // strings state their length of 8 because a plain literal would end at its first zero byte.
    const std::vector<Expected> expected{
        {"hashblock", block, 0},
        {"hashtx", txid, 0}, // the id without witness data
        {"rawblock", AsString(block_bytes), 0},
        {"rawtx", AsString(test_tx::SerializeWith(witness_tx, TX_FORM_WITNESS)), 0},
        {"rawtx", AsString(test_tx::SerializeWith(plain_tx, TX_FORM_LEGACY)), 1},
        {"sequence", block + "C", 0},
        {"sequence", block + "D", 1},
        {"sequence", txid + "A" + std::string{"\x05\0\0\0\0\0\0\0", 8}, 2},
        {"sequence", plain_txid + "R" + std::string{"\x08\x07\x06\x05\x04\x03\x02\x01", 8}, 3},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.topic);
        const std::optional<Message> message{sub.Receive()};
        ASSERT_TRUE(message);
        ASSERT_EQ(message->frames.size(), 3U);
        EXPECT_EQ(message->Topic(), e.topic);
        EXPECT_EQ(message->Body(), e.body);
        // Compares the whole frame, so its length of four is checked too; Counter() would ignore
        // extra bytes.
        EXPECT_EQ(message->frames[2], CounterBytes(e.counter));
    }
    // The witness form was sent for the witness transaction: marker and flag
    // after the version.
    EXPECT_EQ(expected[3].body.substr(4, 2), std::string("\x00\x01", 2));
    // In the legacy form the input count follows the four version bytes, so a transaction with
    // inputs has no zero there.
    EXPECT_NE(expected[4].body.substr(4, 2), std::string("\x00\x01", 2));
    // 32 hash bytes and the letter make 33; the mempool events add an 8-byte sequence, which makes
    // 41.
    EXPECT_EQ(expected[5].body.size(), 33U);
    EXPECT_EQ(expected[7].body.size(), 41U);
}

TEST_F(PublishNotifierTest, NotifiersOnOneAddressShareTheSocketAndCountApart)
{
    const zmqtest::IpcEndpoint ipc;
    const std::string address{ipc.Address()};
    const CBlockIndex& index{m_chain.Append(1)};
    const CTransaction tx{test_tx::RandomTransaction(m_rng, false)};
    auto& first{Add<CZMQPublishHashTransactionNotifier>("pubhashtx", address)};
    auto& second{Add<CZMQPublishHashTransactionNotifier>("pubhashtx", address)};
    auto& blocks{Add<CZMQPublishSequenceNotifier>("pubsequence", address)};
    EXPECT_EQ(g_publishers_by_address.count(address), 3U);
    Subscriber& sub{Subscribe(address)};

    for (int round{0}; round < 3; ++round) {
        ASSERT_TRUE(first.NotifyTransaction(tx));
        ASSERT_TRUE(second.NotifyTransaction(tx));
        ASSERT_TRUE(blocks.NotifyBlockConnect(&index));
    }
    // Both hashtx messages of a round must carry the same number. A counter shared by topic or
    // socket would give 0 and 1 in the first round.
    for (uint32_t round{0}; round < 3; ++round) {
        for (const char* topic : {"hashtx", "hashtx", "sequence"}) {
            const std::optional<Message> message{sub.Receive()};
            ASSERT_TRUE(message);
            EXPECT_EQ(message->Topic(), topic);
            EXPECT_EQ(message->Counter(), round);
        }
    }

    // The first of the socket's users goes: the socket stays for the others.
    first.Shutdown();
    EXPECT_EQ(g_publishers_by_address.count(address), 3U); // second, sequence, probe
    ASSERT_TRUE(second.NotifyTransaction(tx));
    const std::optional<Message> after{sub.Receive()};
    ASSERT_TRUE(after);
    // The second notifier has already sent 0, 1 and 2, and the first one's shutdown does not
    // disturb its count.
    EXPECT_EQ(after->Counter(), 3U);
}

//! A notifier that shows the socket it holds.
class SocketShowingNotifier : public CZMQPublishHashBlockNotifier
{
public:
    void* Socket() const { return psocket; }
};

TEST_F(PublishNotifierTest, ASharedSocketKeepsTheMarkOfItsMaker)
{
    const zmqtest::IpcEndpoint ipc;
    // These two are not in m_notifiers, so the fixture does not shut them down; the test has to do
    // it before the context ends.
    SocketShowingNotifier first, second;
    for (auto* n : {&first, &second}) {
        n->SetType("pubhashblock");
        n->SetAddress(ipc.Address());
    }
    // The marks are set before Initialize because the socket takes its mark when the first
    // notifier creates it.
    first.SetOutboundMessageHighWaterMark(7);
    second.SetOutboundMessageHighWaterMark(3000);
    ASSERT_TRUE(first.Initialize(m_context));
    ASSERT_TRUE(second.Initialize(m_context));
    ASSERT_EQ(first.Socket(), second.Socket());
    int hwm{0};
    size_t size{sizeof(hwm)};
    ASSERT_EQ(zmq_getsockopt(first.Socket(), ZMQ_SNDHWM, &hwm, &size), 0);
    EXPECT_EQ(hwm, 7);
    // The second notifier still reports its own 3000, although the socket it uses works with 7.
    EXPECT_EQ(second.GetOutboundMessageHighWaterMark(), 3000);
    second.Shutdown();
    first.Shutdown();
}

TEST_F(PublishNotifierTest, LastUserClosesTheSocket)
{
    const zmqtest::IpcEndpoint ipc;
    const std::string address{ipc.Address()};
    auto& a{Add<CZMQPublishHashTransactionNotifier>("pubhashtx", address)};
    auto& b{Add<CZMQPublishRawTransactionNotifier>("pubrawtx", address)};
    a.Shutdown();
    b.Shutdown();
    EXPECT_EQ(g_publishers_by_address.count(address), 0U);
    // Closed: the address is free to bind again.
    auto& again{Add<CZMQPublishHashTransactionNotifier>("pubhashtx", address)};
    // One and not three: a and b still exist in m_notifiers, but their table entries went with
    // their shutdown.
    EXPECT_EQ(g_publishers_by_address.count(address), 1U);
    again.Shutdown();
}

TEST_F(PublishNotifierTest, AnUnreadableBlockSendsNothingAndKeepsTheCounter)
{
    const zmqtest::IpcEndpoint ipc;
    const std::string address{ipc.Address()};
    const CBlockIndex& index{m_chain.Append(1)};
    // The reader captures this flag by reference, so changing it later makes the same notifier
    // succeed.
    bool readable{false};
    auto& rawblock{Add<CZMQPublishRawBlockNotifier>("pubrawblock", address,
                                                    [&](std::vector<std::byte>& out, const CBlockIndex&) {
                                                        if (!readable) return false;
                                                        out.assign(3, std::byte{0xab});
                                                        return true;
                                                    })};
    auto& hashblock{Add<CZMQPublishHashBlockNotifier>("pubhashblock", address)};
    Subscriber& sub{Subscribe(address)};

    EXPECT_FALSE(rawblock.NotifyBlock(&index));
    // The hash notifier's message is the proof that nothing came before it.
    ASSERT_TRUE(hashblock.NotifyBlock(&index));
    std::optional<Message> message{sub.Receive()};
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Topic(), "hashblock");

    readable = true;
    ASSERT_TRUE(rawblock.NotifyBlock(&index));
    message = sub.Receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Topic(), "rawblock");
    EXPECT_EQ(message->Body(), std::string(3, '\xab'));
    // The failed attempt used up no number, so the first raw block that is really sent carries 0.
    EXPECT_EQ(message->Counter(), 0U);
}

TEST_F(PublishNotifierTest, ATakenAddressFailsWithTheReasonAndNoTableEntry)
{
    zmqtest::TakenTcpEndpoint taken;
    // Made directly and not through Add, which would count the expected failure of Initialize as a
    // test failure.
    CZMQPublishHashBlockNotifier notifier;
    notifier.SetType("pubhashblock");
    notifier.SetAddress(taken.Endpoint());
    EXPECT_FALSE(notifier.Initialize(m_context));
    EXPECT_EQ(notifier.GetInitError(), std::string{"Failed to bind address: "} + zmq_strerror(EADDRINUSE));
    EXPECT_EQ(g_publishers_by_address.count(taken.Endpoint()), 0U);
    notifier.Shutdown(); // holds nothing: changes nothing
}

// Needs no context, as only the stored value is tested: -5 leaves the default of 1000 in place,
// while 0 is accepted and in ZeroMQ means no limit.
TEST(AbstractNotifier, NegativeHighWaterMarkIsIgnored)
{
    CZMQPublishHashTransactionNotifier notifier;
    EXPECT_EQ(notifier.GetOutboundMessageHighWaterMark(), CZMQAbstractNotifier::DEFAULT_NOTIFIER_HWM);
    notifier.SetOutboundMessageHighWaterMark(-5);
    EXPECT_EQ(notifier.GetOutboundMessageHighWaterMark(), 1000);
    notifier.SetOutboundMessageHighWaterMark(0);
    EXPECT_EQ(notifier.GetOutboundMessageHighWaterMark(), 0);
}

} // namespace
