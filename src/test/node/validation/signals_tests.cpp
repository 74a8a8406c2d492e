/*
 * Sends mempool removal events through ValidationSignals to listeners that write into one shared
 * log, so the order of the log is the order of delivery. With a ManualTaskRunner the events wait
 * until the test runs the queue; with a SerialTaskRunner a scheduler thread delivers them and the
 * test has to wait for it. The listeners are also removed and released at awkward moments. The
 * last test checks the texts of the removal reasons, which the log entries contain.
 */
#include <node/validation/signals.h>

#include <test/fixtures/mempool_builders.h>
#include <util/threads/scheduler.h>

#include <gtest/gtest.h>

#include <memory>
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
        // Runs after the entry is logged, so a listener that removes itself here has still
        // recorded the event.
        if (on_call) on_call();
    }
    std::function<void()> on_call;

private:
    std::string m_name;
    // A reference to the test's own vector, which has to outlive the listener.
    std::vector<std::string>& m_log;
};

TEST(ValidationSignals, QueuedEventsReachListenersInOrder)
{
    auto runner{std::make_unique<ManualTaskRunner>()};
    // Taken before the runner is moved into the signals: the move hands over ownership while the
    // object stays at its address.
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
    // Two events make two callbacks although two listeners wait for each: the queue counts events,
    // not deliveries.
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
    // Both events are queued before the first is delivered. The removal during event 1 still keeps
    // b from getting that event, and neither a nor b gets event 2.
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
        // The signals now hold the last reference, so the listener lives exactly as long as its
        // registration.
        shared.reset();
        signals.TransactionRemovedFromMempool(MakeTx({ConfirmedOutpoint(1)}, 1), MemPoolRemovalReason::REORG,
                                              9);
        // Waits until the scheduler thread has delivered the event; reading the log before that
        // would race with it.
        signals.SyncWithValidationInterfaceQueue();
        EXPECT_EQ(log, std::vector<std::string>{"shared:reorg:9"});
        EXPECT_FALSE(watch.expired());
        // The pointer from lock() is a temporary that ends with this statement, so the next line
        // can find the listener gone.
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
    // This style runs the test binary afresh for the child process instead of going on from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MemPoolRemovalReasonText(static_cast<MemPoolRemovalReason>(6)), "false");
}

} // namespace
