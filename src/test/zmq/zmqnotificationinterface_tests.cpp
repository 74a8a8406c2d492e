#include <zmq/zmqnotificationinterface.h>

#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <node/init/daemon_options.h>
#include <node/kernel/removal_reason.h>
#include <node/kernel/signals.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/transaction_builders.h>
#include <test/fixtures/zmq_subscriber.h>
#include <zmq/zmqabstractnotifier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using zmqtest::Message;
using zmqtest::Reversed;
using zmqtest::Subscriber;

struct Entry
{
    std::string type, address;
    int hwm;
    friend bool operator==(const Entry&, const Entry&) = default;
};

std::vector<Entry> Active(const CZMQNotificationInterface& interface)
{
    std::vector<Entry> entries;
    for (const CZMQAbstractNotifier* n : interface.ListActiveNotifiers())
        entries.push_back({n->GetType(), n->GetAddress(), n->GetOutboundMessageHighWaterMark()});
    return entries;
}

class NotificationInterfaceTest : public ::testing::Test
{
protected:
    void SetOptions(const std::vector<std::string>& words)
    {
        m_args.ClearOptions();
        RegisterDaemonOptions(m_args, /*can_listen_ipc=*/false);
        std::string error;
        ASSERT_TRUE(m_args.Parse(words, error)) << error;
    }

    std::unique_ptr<CZMQNotificationInterface> Create(const std::vector<std::string>& words)
    {
        SetOptions(words);
        return CZMQNotificationInterface::Create(
            [this](std::vector<std::byte>& out, const CBlockIndex& index) {
                if (!m_block_readable) return false;
                const uint256& hash{index.GetBlockHash()};
                out.assign(reinterpret_cast<const std::byte*>(hash.begin()),
                           reinterpret_cast<const std::byte*>(hash.end()));
                return true;
            },
            m_args, [this](const std::string& message) { m_failures.push_back(message); });
    }

    //! A block of `count` transactions, the first a coinbase-like one.
    std::shared_ptr<CBlock> Block(size_t count)
    {
        auto block{std::make_shared<CBlock>()};
        for (size_t i{0}; i < count; ++i)
            block->vtx.push_back(MakeTransactionRef(test_tx::RandomTransaction(m_rng, i % 2 == 1)));
        return block;
    }

    /** A subscriber on `address`, synchronised through a probe that shares
     *  the socket of the interface's notifiers there. */
    Subscriber& Subscribe(const std::string& address)
    {
        m_probe = std::make_unique<CZMQPublishHashBlockNotifier>();
        m_probe->SetType("probe");
        m_probe->SetAddress(address);
        // Shares the socket made in the interface's context.
        EXPECT_TRUE(m_probe->Initialize(nullptr));
        m_subscriber = std::make_unique<Subscriber>(address);
        m_subscriber->SyncWith(*m_probe);
        return *m_subscriber;
    }

    //! The probe shares a socket of the interface: it goes first, or the
    //! interface's context could not end.
    void TearDown() override
    {
        m_subscriber.reset();
        if (m_probe) m_probe->Shutdown();
        m_interface.reset();
    }

    TestArgsManager m_args;
    std::vector<std::string> m_failures;
    bool m_block_readable{true};
    std::unique_ptr<CZMQPublishHashBlockNotifier> m_probe;
    std::unique_ptr<CZMQNotificationInterface> m_interface;
    std::unique_ptr<Subscriber> m_subscriber;
    test::BlockIndexChain m_chain;
    std::mt19937_64 m_rng{7};
};

TEST_F(NotificationInterfaceTest, NoAddressOptionMakesNoInterface)
{
    EXPECT_EQ(Create({"-zmqpubrawtxhwm=5"}), nullptr);
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(NotificationInterfaceTest, NotifiersComeInTypeOrderThenOptionOrderWithTheirOwnMarks)
{
    const zmqtest::IpcEndpoint a, b, c;
    // The unix: form of a path with a colon passes the start-up check and is
    // bound as ipc.
    const std::string unix_path{c.Path()};
    const auto interface {
        Create({"-zmqpubrawtx=" + a.Address(), "-zmqpubsequence=unix:" + unix_path,
                "-zmqpubrawtx=" + b.Address(), "-zmqpubhashblock=" + a.Address(), "-zmqpubhashblockhwm=50",
                "-zmqpubsequencehwm=0"})
    };
    ASSERT_NE(interface, nullptr);
    const std::vector<Entry> expected{
        {"pubhashblock", a.Address(), 50},
        {"pubrawtx", a.Address(), 1000}, // its own mark, though the socket has 50
        {"pubrawtx", b.Address(), 1000},
        {"pubsequence", "ipc://" + unix_path, 0},
    };
    EXPECT_EQ(Active(*interface), expected);
    EXPECT_EQ(g_publishers_by_address.count(a.Address()), 2U);
}

TEST_F(NotificationInterfaceTest, ANotifierThatCannotStartStopsEveryOneAndIsReported)
{
    LogCapture log;
    const zmqtest::IpcEndpoint first, third;
    const zmqtest::TakenTcpEndpoint taken;
    // Types in order: hashblock (first), hashtx (taken), rawtx (third).
    EXPECT_EQ(Create({"-zmqpubhashblock=" + first.Address(), "-zmqpubhashtx=" + taken.Endpoint(),
                      "-zmqpubrawtx=" + third.Address()}),
              nullptr);
    const std::string message{"Unable to start ZMQ notifications: notifier pubhashtx failed (address = " +
                              taken.Endpoint() + "): Failed to bind address: " + zmq_strerror(EADDRINUSE)};
    EXPECT_EQ(m_failures, std::vector<std::string>{message});
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[error] " + message)) << log.Lines().size();
    // The first closed its socket again; the third was never bound.
    EXPECT_TRUE(g_publishers_by_address.empty());
    const auto again{Create({"-zmqpubhashblock=" + first.Address()})};
    EXPECT_NE(again, nullptr);
}

TEST_F(NotificationInterfaceTest, EventsReachTheWireAsTheTopicsDefine)
{
    const zmqtest::IpcEndpoint ipc;
    const std::string address{ipc.Address()};
    m_interface =
        Create({"-zmqpubhashblock=" + address, "-zmqpubhashtx=" + address, "-zmqpubrawblock=" + address,
                "-zmqpubrawtx=" + address, "-zmqpubsequence=" + address});
    ASSERT_NE(m_interface, nullptr);
    Subscriber& sub{Subscribe(address)};
    CValidationInterface& listener{*m_interface};

    const CBlockIndex& fork{m_chain.Append(1)};
    const CBlockIndex& middle{m_chain.Append(2)};
    const CBlockIndex& tip{m_chain.Append(3)};
    const auto block{Block(3)};

    // Initial download and a step back publish nothing on the block topics;
    // the marker after them proves that.
    listener.UpdatedBlockTip(&tip, &fork, /*fInitialDownload=*/true);
    listener.UpdatedBlockTip(&fork, &fork, /*fInitialDownload=*/false);
    // A snapshot's background chainstate publishes nothing at all.
    listener.BlockConnected(kernel::ChainstateRole{.validated = true, .historical = true}, block, &middle);
    listener.UpdatedBlockTip(&tip, &fork, /*fInitialDownload=*/false);

    std::vector<std::pair<std::string, std::string>> seen;
    auto take{[&](size_t count) {
        for (size_t i{0}; i < count; ++i) {
            const std::optional<Message> m{sub.Receive()};
            ASSERT_TRUE(m);
            ASSERT_EQ(m->frames.size(), 3U);
            seen.emplace_back(m->Topic(), m->Body());
        }
    }};
    take(2);
    const std::vector<std::pair<std::string, std::string>> tip_messages{
        {"hashblock", Reversed(tip.GetBlockHash())},
        {"rawblock", std::string(reinterpret_cast<const char*>(tip.GetBlockHash().begin()), 32)},
    };
    EXPECT_EQ(seen, tip_messages);

    // A connected block: each transaction on both transaction topics, in
    // block order, then 'C'; also during initial download (no tip update).
    seen.clear();
    listener.BlockConnected(kernel::ChainstateRole{}, block, &middle);
    take(3 * 2 + 1);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const CTransactionRef& tx : block->vtx) {
        expected.emplace_back("hashtx", Reversed(tx->GetHash().ToUint256()));
        DataStream raw;
        raw << TX_FORM_WITNESS(*tx);
        expected.emplace_back("rawtx", std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    }
    expected.emplace_back("sequence", Reversed(middle.GetBlockHash()) + "C");
    EXPECT_EQ(seen, expected);

    // Disconnected: the same transactions, then 'D'.
    seen.clear();
    listener.BlockDisconnected(block, &middle);
    take(3 * 2 + 1);
    expected.back() = {"sequence", Reversed(middle.GetBlockHash()) + "D"};
    EXPECT_EQ(seen, expected);

    // Mempool: acceptance on both transaction topics and 'A' with the
    // sequence; a removal only 'R'.
    seen.clear();
    const CTransactionRef tx{block->vtx[1]};
    listener.TransactionAddedToMempool(NewMempoolTransactionInfo{tx, 0, 0, 0, false, false, false, false}, 9);
    listener.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::REPLACED, 10);
    take(4);
    const std::string id{Reversed(tx->GetHash().ToUint256())};
    EXPECT_EQ(seen[0].first, "hashtx");
    EXPECT_EQ(seen[1].first, "rawtx");
    EXPECT_EQ(seen[2],
              std::make_pair(std::string{"sequence"}, id + "A" + std::string("\x09\0\0\0\0\0\0\0", 8)));
    EXPECT_EQ(seen[3],
              std::make_pair(std::string{"sequence"}, id + "R" + std::string("\x0a\0\0\0\0\0\0\0", 8)));
}

TEST_F(NotificationInterfaceTest, AFailedPublicationDropsOnlyThatNotifierWithOneWarning)
{
    LogCapture log;
    const zmqtest::IpcEndpoint ipc;
    const std::string address{ipc.Address()};
    m_interface =
        Create({"-zmqpubrawblock=" + address, "-zmqpubsequence=" + address, "-zmqpubhashblock=" + address});
    ASSERT_NE(m_interface, nullptr);
    Subscriber& sub{Subscribe(address)};
    CValidationInterface& listener{*m_interface};
    const CBlockIndex& fork{m_chain.Append(1)};
    const CBlockIndex& tip{m_chain.Append(2)};

    m_block_readable = false;
    listener.UpdatedBlockTip(&tip, &fork, false);
    m_block_readable = true;
    listener.UpdatedBlockTip(&tip, &fork, false);
    listener.BlockConnected(kernel::ChainstateRole{}, Block(0), &tip);

    // The hash notifier before and after the failure, the sequence one
    // after the raw block notifier was dropped; no raw block ever.
    for (const auto& [topic, counter] :
         std::vector<std::pair<std::string, uint32_t>>{{"hashblock", 0}, {"hashblock", 1}, {"sequence", 0}}) {
        const std::optional<Message> m{sub.Receive()};
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Topic(), topic);
        EXPECT_EQ(m->Counter(), counter);
    }
    const std::vector<Entry> expected{{"pubhashblock", address, 1000}, {"pubsequence", address, 1000}};
    EXPECT_EQ(Active(*m_interface), expected);
    const std::vector<std::string> lines{log.Lines()};
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("[warning] ZMQ notifier pubrawblock at ") !=
                                           std::string::npos &&
                                       l.find("stopped after a failed publication") != std::string::npos;
                            }),
              1);
}

TEST_F(NotificationInterfaceTest, ListingIsSafeWhileTheDeliveringThreadDropsNotifiers)
{
    // Many failing raw block notifiers and a listing thread polling the
    // list while the delivering thread drops them one event at a time.
    const zmqtest::IpcEndpoint ipc;
    std::vector<std::string> words;
    for (int i{0}; i < 40; ++i)
        words.push_back("-zmqpubrawblock=" + ipc.Address());
    words.push_back("-zmqpubhashblock=" + ipc.Address());
    const auto interface {
        Create(words)
    };
    ASSERT_NE(interface, nullptr);
    CValidationInterface& listener{*interface};
    const CBlockIndex& fork{m_chain.Append(1)};
    const CBlockIndex& tip{m_chain.Append(2)};

    std::atomic<bool> done{false};
    std::atomic<size_t> listings{0};
    std::thread rpc{[&] {
        while (!done.load()) {
            for (const CZMQAbstractNotifier* n : interface->ListActiveNotifiers()) {
                // Reading a listed notifier must stay valid after its drop.
                EXPECT_FALSE(n->GetType().empty());
            }
            ++listings;
        }
    }};
    m_block_readable = false;
    while (listings.load() == 0)
        std::this_thread::yield();
    listener.UpdatedBlockTip(&tip, &fork, false);
    done = true;
    rpc.join();
    EXPECT_EQ(Active(*interface), (std::vector<Entry>{{"pubhashblock", ipc.Address(), 1000}}));
}

} // namespace
