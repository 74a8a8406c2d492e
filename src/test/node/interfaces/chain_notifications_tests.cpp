/*
 * Checks that events from validation reach a subscriber of interfaces::Chain completely, in order,
 * and only while it is subscribed. Two listeners, one registered through the chain interface and
 * one directly on the validation signals, turn each event into the same short text, so their logs
 * can be compared as plain lists. Events are delivered through a queue, which is why the tests
 * call SyncQueue before they read a log. The remaining tests cover the end of a subscription, the
 * calls that wait for the queue, and the replay of the mempool into a listener.
 */
#include <node/interfaces/chain.h>

#include <consensus/chain/chain.h>
#include <node/interfaces/block_info.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <test/fixtures/chain_interface_node.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using test_chainiface::InterfaceNode;

namespace {

// Gives texts such as "112:" followed by the first eight hex digits of the hash: enough to tell
// the blocks of a test apart and still readable in a failure message.
std::string Label(const uint256& hash, int height)
{
    return std::to_string(height) + ":" + hash.HexText().substr(0, 8);
}
std::string Label(const CBlockIndex* index) { return Label(index->GetBlockHash(), index->nHeight); }

/** A thread-safe list of event texts. */
class EventLog
{
public:
    // Callbacks may run on the queue's thread while the test reads on its own, hence the lock here
    // and in Take.
    void Add(std::string text)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(text));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock{m_mutex};
        // Leaves an empty list behind, so each Take returns just the events since the previous
        // one.
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

/** A subscriber through the chain interface. */
class RecordingNotifications final : public interfaces::Chain::Notifications
{
public:
    void transactionAddedToMempool(const CTransactionRef& tx) override
    {
        log.Add("added " + tx->GetHash().HexText().substr(0, 8));
    }
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override
    {
        // The reason is logged as its number. DirectListener must build the identical text, or the
        // comparison of the two logs fails.
        log.Add("removed " + tx->GetHash().HexText().substr(0, 8) + " " +
                std::to_string(static_cast<int>(reason)));
    }
    void blockConnected(const kernel::ChainstateRole&, const interfaces::BlockInfo& block) override
    {
        EXPECT_NE(block.data, nullptr);
        EXPECT_GE(block.file_number, 0);
        EXPECT_NE(block.prev_hash, nullptr);
        // EXPECT_NE does not stop the function, so the pointers are tested again before they are
        // dereferenced.
        if (block.data && block.prev_hash) {
            EXPECT_EQ(block.data->GetHash(), block.hash);
            EXPECT_EQ(block.data->hashPrevBlock, *block.prev_hash);
        }
        log.Add("connected " + Label(block.hash, block.height));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override
    {
        log.Add("disconnected " + Label(block.hash, block.height));
    }
    void updatedBlockTip() override { log.Add("tip"); }
    void chainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator& locator) override
    {
        // The first entry of a locator is the block it was made for. An empty locator would make
        // at() throw.
        log.Add("flushed " + locator.vHave.at(0).HexText().substr(0, 8));
    }

    EventLog log;
};

/** The same events straight from the validation signals. */
class DirectListener final : public CValidationInterface
{
public:
    // The arguments are dropped because the interface's counterpart has none, and both must log
    // the same text.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { log.Add("tip"); }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t) override
    {
        log.Add("added " + info.m_tx->GetHash().HexText().substr(0, 8));
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t) override
    {
        log.Add("removed " + tx->GetHash().HexText().substr(0, 8) + " " +
                std::to_string(static_cast<int>(reason)));
    }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&,
                        const CBlockIndex* index) override
    {
        log.Add("connected " + Label(index));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        log.Add("disconnected " + Label(index));
    }
    void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator& locator) override
    {
        log.Add("flushed " + locator.vHave.at(0).HexText().substr(0, 8));
    }

    EventLog log;
};

TEST(ChainNotifications, ListenerSeesBestChainActivationInOrder)
{
    InterfaceNode node;
    node.Extend(110);
    // Drains the events of the first 110 blocks before either listener is registered, so both logs
    // start with the three blocks mined below.
    node.SyncQueue();
    auto listener{std::make_shared<RecordingNotifications>()};
    const auto handler{node.Chain().registerNotifications(listener)};
    DirectListener direct;
    // Registered by plain pointer to a local object, which therefore has to be removed again
    // before the test returns.
    node.Context().validation_signals->RegisterValidationInterface(&direct);

    std::vector<CBlockIndex*> main_chain;
    for (int i = 0; i < 3; ++i)
        main_chain.push_back(node.Mine(*node.Tip()));
    // A transaction enters the mempool, then the chain reorganises onto a
    // longer branch.
    const CTransactionRef tx{InterfaceNode::Spend({{node.ConfirmedSpend(105), 0}}, 1000)};
    {
        MainLock lock{cs_main};
        ASSERT_EQ(SubmitTransaction(*node.Context().chainman, tx, false).m_result_type,
                  MempoolAcceptResult::ResultType::VALID);
    }
    // The fork point is block 111. The main chain goes on to 113, and the branch consists of f1 at
    // 112, f2 at 113 and f3 at 114.
    CBlockIndex* fork_point{main_chain[0]};
    CBlockIndex* f1{node.Mine(*fork_point, 1)};
    CBlockIndex* f2{node.Mine(*f1, 1)};
    // f2 only draws level at height 113, and with equal work the chain seen first stays active.
    // The switch comes with f3.
    ASSERT_EQ(node.Tip(), main_chain[2]);
    CBlockIndex* f3{node.Mine(*f2, 1)};
    ASSERT_EQ(node.Tip(), f3);
    // Validation does not post the flush event yet; it is posted as it would.
    node.Context().validation_signals->ChainStateFlushed(kernel::ChainstateRole{},
                                                         CChain::MakeBlockLocator(f3));
    node.SyncQueue();

    const std::vector<std::string> events{listener->log.Take()};
    // Both the texts and their order have to agree, mempool events included.
    EXPECT_EQ(events, direct.log.Take());
    std::vector<std::string> blocks_only;
    // Mempool and flush events are left out, so the expected list does not depend on where they
    // fall between the block events.
    for (const std::string& e : events) {
        if (e.starts_with("connected") || e.starts_with("disconnected") || e == "tip")
            blocks_only.push_back(e);
    }
    // A reorganisation disconnects from the old tip downwards and then connects upwards from the
    // fork. f1 and f2 are connected only now, although mined earlier, and a single "tip" closes
    // the whole switch.
    const std::vector<std::string> expected{
        "connected " + Label(main_chain[0]),
        "tip",
        "connected " + Label(main_chain[1]),
        "tip",
        "connected " + Label(main_chain[2]),
        "tip",
        "disconnected " + Label(main_chain[2]),
        "disconnected " + Label(main_chain[1]),
        "connected " + Label(f1),
        "connected " + Label(f2),
        "connected " + Label(f3),
        "tip",
    };
    EXPECT_EQ(blocks_only, expected);
    EXPECT_NE(std::find(events.begin(), events.end(), "added " + tx->GetHash().HexText().substr(0, 8)),
              events.end());
    // The flush event was posted after all the blocks, and the queue keeps that order.
    EXPECT_EQ(events.back(), "flushed " + f3->GetBlockHash().HexText().substr(0, 8));

    // Disconnected: nothing more arrives, and a second disconnect is harmless.
    handler->disconnect();
    handler->disconnect();
    node.Mine(*node.Tip());
    node.SyncQueue();
    EXPECT_TRUE(listener->log.Take().empty());
    // The direct listener is still registered and sees the new block as two events, "connected"
    // and "tip". This proves that events were sent while the other log stayed empty.
    EXPECT_EQ(direct.log.Take().size(), 2u);
    node.Context().validation_signals->RemoveValidationInterface(&direct);
}

TEST(ChainNotifications, DestroyingTheHandlerEndsTheSubscription)
{
    InterfaceNode node;
    auto listener{std::make_shared<RecordingNotifications>()};
    {
        const auto handler{node.Chain().registerNotifications(listener)};
        node.Extend(1);
        node.SyncQueue();
        // One block gives two events, "connected" and "tip".
        EXPECT_EQ(listener->log.Take().size(), 2u);
    }
    // The handler is gone but the test still owns the listener, so the silence below comes from
    // the ended subscription and not from a destroyed object.
    node.Extend(1);
    node.SyncQueue();
    EXPECT_TRUE(listener->log.Take().empty());
}

TEST(ChainNotifications, WaitAfterTipChangeWaitsOnlyWhenTheTipMoved)
{
    InterfaceNode node;
    node.Extend(2);
    node.SyncQueue();
    // Hold the queue until released.
    std::promise<void> release;
    // A shared future can be copied, which lets the queued task keep its own copy.
    std::shared_future<void> released{release.get_future().share()};
    // While this task waits, nothing queued behind it can run, so any call that waits for the
    // queue to drain must hang until the release.
    node.Context().validation_signals->EnqueueValidationInterfaceTask([released] { released.wait(); });

    const uint256 tip{node.Tip()->GetBlockHash()};
    auto same_tip{
        std::async(std::launch::async, [&] { node.Chain().waitForNotificationsAfterTipChange(tip); })};
    // Returns although the queue is blocked, because the given hash is still the tip. The ten
    // seconds are an upper bound, not a delay.
    EXPECT_EQ(same_tip.wait_for(std::chrono::seconds{10}), std::future_status::ready);

    // A null hash matches no block, so the tip counts as changed and the call has to wait for the
    // queue.
    auto null_tip{
        std::async(std::launch::async, [&] { node.Chain().waitForNotificationsAfterTipChange(uint256{}); })};
    auto pending{std::async(std::launch::async, [&] { node.Chain().waitForPendingNotifications(); })};
    EXPECT_EQ(null_tip.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    // No further wait is needed: this call was started before the 200 ms above and has had that
    // time to return too early.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
    // Unblocks the queue; both waiting calls must now finish.
    release.set_value();
    EXPECT_EQ(null_tip.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(pending.wait_for(std::chrono::seconds{10}), std::future_status::ready);
}

TEST(ChainNotifications, MempoolReplayListsEveryTransaction)
{
    InterfaceNode node;
    node.Extend(110);
    const CTransactionRef parent{InterfaceNode::Spend({{node.ConfirmedSpend(103), 1}}, 500)};
    const CTransactionRef child{InterfaceNode::Spend({{parent, 0}}, 700)};
    {
        MainLock lock{cs_main};
        // Parent before child, since the child spends the parent's output.
        for (const auto& tx : {parent, child}) {
            ASSERT_EQ(SubmitTransaction(*node.Context().chainman, tx, false).m_result_type,
                      MempoolAcceptResult::ResultType::VALID);
        }
    }
    node.SyncQueue();
    // Passed directly to the replay without being registered, so its log holds nothing but
    // replayed entries.
    RecordingNotifications replay;
    node.Chain().replayMempoolToNotifications(replay);
    std::vector<std::string> expected;
    {
        LockGuard lock{node.Pool().m_mutex};
        // The expected list follows the pool's own order of entries, so the replay is held to that
        // order and not just to the same set.
        for (const auto& entry : node.Pool().AllEntries())
            expected.push_back("added " + entry.get().GetTx().GetHash().HexText().substr(0, 8));
    }
    // Keeps the comparison below from passing with two empty lists.
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(replay.log.Take(), expected);
}

} // namespace
