#include <node/kernel/signals.h>

#include <test/fixtures/block_index_chain.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace test_mempool;

namespace {

class NamedListener final : public CValidationInterface
{
public:
    NamedListener(std::string name, std::vector<std::string>& log) : m_name{std::move(name)}, m_log{log} {}
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason reason,
                                       uint64_t sequence) override
    {
        m_log.push_back(m_name + ":" + MemPoolRemovalReasonText(reason) + ":" + std::to_string(sequence));
        if (on_call) on_call();
    }
    std::function<void()> on_call;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

TEST(ValidationSignals, QueuedEventsReachListenersInOrder)
{
    auto runner{std::make_unique<ManualTaskRunner>()};
    ManualTaskRunner& queue{*runner};
    ValidationSignals signals{std::move(runner)};
    std::vector<std::string> log;
    NamedListener first{"first", log}, second{"second", log};
    signals.RegisterValidationInterface(&first);
    signals.RegisterValidationInterface(&second);
    signals.RegisterValidationInterface(&first); // keeps its place
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 4);
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::REPLACED, 5);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(signals.PendingValidationInterfaceCallbacks(), 2u);
    queue.RunPending();
    EXPECT_EQ(log, (std::vector<std::string>{"first:expiry:4", "second:expiry:4", "first:replaced:5",
                                             "second:replaced:5"}));
    signals.RemoveValidationInterface(&first);
    signals.RemoveValidationInterface(&second);
}

TEST(ValidationSignals, ListenersMayRemoveThemselvesAndOthersDuringADelivery)
{
    ValidationSignals signals{std::make_unique<ManualTaskRunner>()};
    std::vector<std::string> log;
    NamedListener a{"a", log}, b{"b", log}, c{"c", log};
    a.on_call = [&] {
        signals.RemoveValidationInterface(&a);
        signals.RemoveValidationInterface(&b);
    };
    signals.RegisterValidationInterface(&a);
    signals.RegisterValidationInterface(&b);
    signals.RegisterValidationInterface(&c);
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::SIZELIMIT, 1);
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::SIZELIMIT, 2);
    signals.DrainValidationInterfaceQueue();
    EXPECT_EQ(log, (std::vector<std::string>{"a:sizelimit:1", "c:sizelimit:1", "c:sizelimit:2"}));
    signals.RemoveAllValidationInterfaces();
}

TEST(ValidationSignals, SharedListenerLivesUntilRemovedAndSyncWaits)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServiceLoop(); }};
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        std::vector<std::string> log;
        auto shared{std::make_shared<NamedListener>("shared", log)};
        std::weak_ptr<NamedListener> watch{shared};
        signals.AddSharedValidationInterface(shared);
        shared.reset();
        signals.TransactionRemovedFromMempool(MakeTx({ConfirmedOutpoint(1)}, 1), MemPoolRemovalReason::REORG,
                                              9);
        signals.SyncWithValidationInterfaceQueue();
        EXPECT_EQ(log, std::vector<std::string>{"shared:reorg:9"});
        EXPECT_FALSE(watch.expired());
        signals.RemoveSharedValidationInterface(watch.lock());
        EXPECT_TRUE(watch.expired());
        scheduler.stop();
    }
}

TEST(ValidationSignals, ReasonTexts)
{
    const std::pair<MemPoolRemovalReason, const char*> cases[]{
        {MemPoolRemovalReason::EXPIRY, "expiry"},     {MemPoolRemovalReason::SIZELIMIT, "sizelimit"},
        {MemPoolRemovalReason::REORG, "reorg"},       {MemPoolRemovalReason::BLOCK, "block"},
        {MemPoolRemovalReason::CONFLICT, "conflict"}, {MemPoolRemovalReason::REPLACED, "replaced"}};
    for (const auto& [reason, text] : cases)
        EXPECT_EQ(MemPoolRemovalReasonText(reason), text);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MemPoolRemovalReasonText(static_cast<MemPoolRemovalReason>(6)), "false");
}

//! Records every event as one text, in the order it arrives.
class RecordingListener final : public CValidationInterface
{
public:
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex* fork, bool ibd) override
    {
        Add("tip " + std::to_string(tip->nHeight) + " " + (fork ? std::to_string(fork->nHeight) : "-") +
            (ibd ? " ibd" : ""));
    }
    void ActiveTipChange(const CBlockIndex& tip, bool) override
    {
        Add("active " + std::to_string(tip.nHeight));
    }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        Add("added " + std::to_string(info.m_fee) + " " + std::to_string(sequence));
    }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason reason,
                                       uint64_t sequence) override
    {
        Add("removed " + MemPoolRemovalReasonText(reason) + " " + std::to_string(sequence));
    }
    void MempoolTransactionsRemovedForBlock(const std::shared_ptr<const CBlock>& block,
                                            const std::vector<RemovedMempoolTransactionInfo>& removed,
                                            unsigned int height) override
    {
        Add("for-block " + std::to_string(height) + " " + std::to_string(removed.size()) + "/" +
            std::to_string(block->vtx.size()));
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>&,
                        const CBlockIndex* index) override
    {
        Add("connected " + std::to_string(index->nHeight) + (role.historical ? " background" : ""));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        Add("disconnected " + std::to_string(index->nHeight));
    }
    void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator& locator) override
    {
        Add("flushed " + std::to_string(locator.vHave.size()));
    }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState& state) override
    {
        Add("checked " + state.Describe());
    }
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override
    {
        Add("pow-valid " + std::to_string(index->nHeight));
    }

    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }

private:
    void Add(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

std::shared_ptr<const CBlock> TestBlock(int txs)
{
    auto block{std::make_shared<CBlock>()};
    for (int i = 0; i < txs; ++i)
        block->vtx.push_back(MakeTx({ConfirmedOutpoint(static_cast<uint32_t>(i))}, 1));
    return block;
}

NewMempoolTransactionInfo AddedInfo(CAmount fee)
{
    return NewMempoolTransactionInfo{
        MakeTx({ConfirmedOutpoint(3)}, 1), fee, 100, 5, false, false, true, true};
}

BlockValidationState InvalidState(const std::string& debug)
{
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", debug);
    return state;
}

//! Posts one event of each kind, in slot order.
void PostEveryEvent(ValidationSignals& signals, test::BlockIndexChain& chain)
{
    const auto block{TestBlock(2)};
    signals.UpdatedBlockTip(&chain[3], &chain[1], true);
    signals.ActiveTipChange(chain[3], false);
    signals.TransactionAddedToMempool(AddedInfo(700), 11);
    signals.TransactionRemovedFromMempool(MakeTx({ConfirmedOutpoint(4)}, 1), MemPoolRemovalReason::CONFLICT,
                                          12);
    signals.MempoolTransactionsRemovedForBlock(block, {}, 3);
    signals.BlockConnected(kernel::ChainstateRole{true, true}, block, &chain[2]);
    signals.BlockDisconnected(block, &chain[3]);
    signals.ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
    signals.BlockChecked(block, BlockValidationState{});
    signals.NewPoWValidBlock(&chain[2], block);
}

test::BlockIndexChain FourBlocks()
{
    test::BlockIndexChain chain;
    chain.Extend(4, [](int h) { return static_cast<uint32_t>(1000 + h); });
    return chain;
}

//! Signals over a runner that runs its queue when asked.
struct ManualSignals
{
    ManualSignals() : signals{MakeRunner()} {}
    std::unique_ptr<ManualTaskRunner> MakeRunner()
    {
        auto runner{std::make_unique<ManualTaskRunner>()};
        queue = runner.get();
        return runner;
    }
    //! Declared first: set while the signals are built.
    ManualTaskRunner* queue{nullptr};
    ValidationSignals signals;
};

//! Signals with one recording listener registered and a short chain.
class RecordedSignals : public ::testing::Test
{
protected:
    RecordedSignals() { signals.RegisterValidationInterface(&listener); }
    ~RecordedSignals() override { signals.RemoveValidationInterface(&listener); }

    ManualSignals manual;
    ValidationSignals& signals{manual.signals};
    ManualTaskRunner& queue{*manual.queue};
    RecordingListener listener;
    test::BlockIndexChain chain{FourBlocks()};
};

TEST_F(RecordedSignals, ImmediateEventsArriveAtOnceAndQueuedOnesInPostingOrder)
{
    PostEveryEvent(signals, chain);
    EXPECT_EQ(listener.Events(), (std::vector<std::string>{"active 3", "checked Valid", "pow-valid 2"}));
    EXPECT_EQ(signals.PendingValidationInterfaceCallbacks(), 7u);
    queue.RunPending();
    EXPECT_EQ(listener.Events(),
              (std::vector<std::string>{"active 3", "checked Valid", "pow-valid 2", "tip 3 1 ibd",
                                        "added 700 11", "removed conflict 12", "for-block 3 0/2",
                                        "connected 2 background", "disconnected 3", "flushed 0"}));
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(ValidationSignals, EveryEventWritesItsLinesWhenTheCategoryIsOn)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::VALIDATION);
    ManualSignals manual;
    ValidationSignals& signals{manual.signals};
    ManualTaskRunner& queue{*manual.queue};
    auto chain{FourBlocks()};
    PostEveryEvent(signals, chain);
    const auto block{TestBlock(2)};
    signals.UpdatedBlockTip(&chain[2], nullptr, false);
    signals.BlockChecked(block, InvalidState(""));
    signals.BlockChecked(block, InvalidState("too many sigops"));
    signals.ChainStateFlushed(kernel::ChainstateRole{},
                              CBlockLocator{{chain[2].GetBlockHash(), chain[1].GetBlockHash()}});

    const std::string tip3{chain[3].GetBlockHash().ToReversedHex()},
        tip1{chain[1].GetBlockHash().ToReversedHex()}, tip2{chain[2].GetBlockHash().ToReversedHex()},
        hash{block->GetHash().ToReversedHex()};
    const auto info{AddedInfo(700)};
    const std::vector<std::string> queued{
        "UpdatedBlockTip: new block hash=" + tip3 + " fork block hash=" + tip1 + " (in IBD=true)",
        "TransactionAddedToMempool: txid=" + info.m_tx->GetHash().ToReversedHex() +
            " wtxid=" + info.m_tx->GetWitnessHash().ToReversedHex(),
        "MempoolTransactionsRemovedForBlock: block hash=" + hash +
            " block height=3 txs removed=0 block txs=2",
        "BlockConnected: block hash=" + hash + " block height=2",
        "BlockDisconnected: block hash=" + hash + " block height=3",
        "ChainStateFlushed: block hash=null",
        "UpdatedBlockTip: new block hash=" + tip2 + " fork block hash=null (in IBD=false)",
        "ChainStateFlushed: block hash=" + tip2,
    };
    const std::vector<std::string> immediate{
        "ActiveTipChange: new block hash=" + tip3 + " block height=3",
        "BlockChecked: block hash=" + hash + " state=Valid",
        "BlockChecked: block hash=" + hash + " state=bad-blk-sigops, too many sigops",
        "NewPoWValidBlock: block hash=" + hash,
    };
    auto lines{log.Lines()};
    for (const auto& message : queued) {
        EXPECT_TRUE(HasLine(lines, "Enqueuing " + message)) << message;
    }
    for (const auto& message : immediate) {
        EXPECT_TRUE(HasLine(lines, message)) << message;
        EXPECT_FALSE(HasLine(lines, "Enqueuing " + message)) << message;
    }
    // An invalid state without a debug message logs the reject reason alone.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](std::string line) {
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line.ends_with("BlockChecked: block hash=" + hash + " state=bad-blk-sigops");
    }));
    EXPECT_TRUE(HasLine(lines, "TransactionRemovedFromMempool: txid="));
    EXPECT_TRUE(HasLine(lines, "reason=conflict"));
    const auto posted{lines.size()};
    log.Clear();
    queue.RunPending();
    lines = log.Lines();
    // One delivery line per queued event; the immediate ones wrote theirs
    // when posted (four: one of each kind, two more BlockChecked).
    EXPECT_EQ(lines.size(), posted - 5);
    for (const auto& message : queued) {
        EXPECT_TRUE(HasLine(lines, message)) << message;
        EXPECT_FALSE(HasLine(lines, "Enqueuing")) << message;
    }
    GetGlobalLogger().DisableCategory(KzLog::VALIDATION);
}

TEST(ValidationSignals, SourceLocationsNameTheOperationAndTheQueuedTask)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::VALIDATION);
    GetGlobalLogger().m_source_locations = true;
    ManualSignals manual;
    ValidationSignals& signals{manual.signals};
    ManualTaskRunner& queue{*manual.queue};
    auto chain{FourBlocks()};
    signals.BlockDisconnected(TestBlock(1), &chain[2]);
    queue.RunPending();
    const auto lines{log.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[BlockDisconnected] "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[operator()] "), std::string::npos) << lines[1];
    GetGlobalLogger().m_source_locations = false;
    GetGlobalLogger().DisableCategory(KzLog::VALIDATION);
}

TEST_F(RecordedSignals, WithTheCategoryOffNothingIsWrittenAndEverythingDelivered)
{
    LogCapture log;
    PostEveryEvent(signals, chain);
    signals.BlockDisconnected(TestBlock(1), &chain[1]);
    // Switched on after posting: the delivery writes its line, empty.
    GetGlobalLogger().EnableCategory(KzLog::VALIDATION);
    EXPECT_TRUE(log.Lines().empty());
    queue.RunPending();
    EXPECT_EQ(listener.Events().size(), 11u);
    EXPECT_EQ(log.Lines().size(), 8u);
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.find("hash="), std::string::npos) << line;
    GetGlobalLogger().DisableCategory(KzLog::VALIDATION);
}

TEST(ValidationSignals, RegistrationBetweenPostingAndDeliveryCounts)
{
    ManualSignals manual;
    ValidationSignals& signals{manual.signals};
    ManualTaskRunner& queue{*manual.queue};
    RecordingListener early, late;
    signals.RegisterValidationInterface(&early);
    auto chain{FourBlocks()};
    signals.BlockDisconnected(TestBlock(1), &chain[3]);
    signals.RegisterValidationInterface(&late);
    signals.RemoveValidationInterface(&early);
    queue.RunPending();
    EXPECT_TRUE(early.Events().empty());
    EXPECT_EQ(late.Events(), std::vector<std::string>{"disconnected 3"});
    signals.RemoveAllValidationInterfaces();
}

TEST(ValidationSignals, RemoveAllDuringADeliveryStopsLaterEvents)
{
    ValidationSignals signals{std::make_unique<ManualTaskRunner>()};
    std::vector<std::string> log;
    NamedListener first{"first", log}, second{"second", log};
    first.on_call = [&] { signals.RemoveAllValidationInterfaces(); };
    signals.RegisterValidationInterface(&first);
    signals.RegisterValidationInterface(&second);
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 1);
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 2);
    signals.DrainValidationInterfaceQueue();
    EXPECT_EQ(log, std::vector<std::string>{"first:expiry:1"});
}

TEST(ValidationSignals, DestroyingTheSignalsRunsNoQueuedTask)
{
    std::atomic<int> ran{0};
    std::weak_ptr<const CBlock> held;
    auto chain{FourBlocks()};
    {
        ValidationSignals signals{std::make_unique<ManualTaskRunner>()};
        auto listener{std::make_shared<RecordingListener>()};
        signals.AddSharedValidationInterface(listener);
        auto block{TestBlock(1)};
        held = block;
        signals.BlockDisconnected(std::move(block), &chain[1]);
        for (int i = 0; i < 5; ++i)
            signals.EnqueueValidationInterfaceTask([&] { ++ran; });
        EXPECT_EQ(signals.PendingValidationInterfaceCallbacks(), 6u);
        EXPECT_FALSE(held.expired()); // the queued event holds the block
        listener.reset();
    }
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(held.expired());
}

TEST(ValidationSignals, ConcurrentProducersAndRegistrationsKeepEachProducersOrder)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServiceLoop(); }};
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        auto chain{FourBlocks()};
        // Records, per producer (the reason), the sequence numbers it saw.
        class OrderListener final : public CValidationInterface
        {
        public:
            void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason reason,
                                               uint64_t sequence) override
            {
                std::lock_guard lock{m_mutex};
                m_seen[static_cast<size_t>(reason)].push_back(sequence);
            }
            void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState&) override
            {
                ++m_checked;
            }
            std::mutex m_mutex;
            std::vector<uint64_t> m_seen[3];
            std::atomic<int> m_checked{0};
        } steady;
        signals.RegisterValidationInterface(&steady);
        std::atomic<bool> stop{false};
        std::thread churn{[&] {
            // Listeners come and go while events flow.
            while (!stop) {
                auto transient{std::make_shared<RecordingListener>()};
                signals.AddSharedValidationInterface(transient);
                signals.RemoveSharedValidationInterface(transient);
            }
        }};
        const auto block{TestBlock(1)};
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p) {
            producers.emplace_back([&, p] {
                for (uint64_t i = 0; i < 300; ++i) {
                    signals.TransactionRemovedFromMempool(block->vtx[0], static_cast<MemPoolRemovalReason>(p),
                                                          i);
                    if (i % 50 == 0) signals.BlockChecked(block, BlockValidationState{});
                    if (signals.PendingValidationInterfaceCallbacks() > 10)
                        signals.SyncWithValidationInterfaceQueue();
                }
            });
        }
        for (auto& producer : producers)
            producer.join();
        signals.SyncWithValidationInterfaceQueue();
        stop = true;
        churn.join();
        for (const auto& seen : steady.m_seen) {
            ASSERT_EQ(seen.size(), 300u);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        }
        EXPECT_EQ(steady.m_checked, 18);
        signals.RemoveAllValidationInterfaces();
        scheduler.stop();
    }
}

TEST(ValidationSignals, SharedListenerRemovingItselfDiesAsItsCallReturns)
{
    class SelfRemoving final : public CValidationInterface
    {
    public:
        SelfRemoving(ValidationSignals& signals, std::vector<std::string>& log)
            : m_signals{signals}, m_log{log}
        {}
        ~SelfRemoving() { m_log.push_back("destroyed"); }
        void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
        {
            m_log.push_back("call " + std::to_string(index->nHeight));
            m_signals.RemoveValidationInterface(this);
            m_log.push_back("returns");
        }

    private:
        ValidationSignals& m_signals;
        std::vector<std::string>& m_log;
    };
    ManualSignals manual;
    std::vector<std::string> log;
    manual.signals.AddSharedValidationInterface(std::make_shared<SelfRemoving>(manual.signals, log));
    auto chain{FourBlocks()};
    manual.signals.BlockDisconnected(TestBlock(1), &chain[3]);
    manual.signals.BlockDisconnected(TestBlock(1), &chain[2]);
    manual.queue->RunPending();
    EXPECT_EQ(log, (std::vector<std::string>{"call 3", "returns", "destroyed"}));
}

} // namespace
