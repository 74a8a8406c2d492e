/*
 * Turns mempool events into tasks that call the registered listeners later. An event method copies
 * its arguments into a task and posts it to the runner; when the task runs, it walks the listener
 * list as it stands then, not as it stood at posting. The list keeps the order and a use count per
 * entry, while a map finds entries by listener address. One mutex guards both and is released
 * around each call to a listener.
 */
#include <node/validation/signals.h>

#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <future>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

struct ListenerEntry
{
    std::shared_ptr<CValidationInterface> listener;
    //! Deliveries in progress, plus 1 while registered; never 0 in the list.
    int use_count{1};
};

} // namespace

class ValidationSignalsImpl
{
public:
    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> runner)
        : m_runner{std::move(runner)}
    {}

    // New entries go to the end, so a listener added during a delivery is still reached by that
    // walk. The map can store list iterators because changes to other list nodes leave them valid.
    void Add(std::shared_ptr<CValidationInterface> listener)
    {
        std::unique_lock lock{m_registry_mutex};
        CValidationInterface* const key{listener.get()};
        auto it{m_entry_by_listener.find(key)};
        if (it == m_entry_by_listener.end()) {
            it = m_entry_by_listener.emplace(key, m_entries.emplace(m_entries.end())).first;
        }
        it->second->listener = std::move(listener);
    }

    void Remove(CValidationInterface* key)
    {
        std::unique_lock lock{m_registry_mutex};
        const auto it{m_entry_by_listener.find(key)};
        if (it == m_entry_by_listener.end()) return;
        Release(it->second);
        m_entry_by_listener.erase(it);
    }

    void RemoveAll()
    {
        std::unique_lock lock{m_registry_mutex};
        // An entry being delivered to right now outlives this call: its count only falls from 2 to
        // 1, and the walk erases it afterwards.
        for (const auto& [key, entry] : m_entry_by_listener)
            Release(entry);
        m_entry_by_listener.clear();
    }

    /** Calls `func` on every listener in registration order, without the
     *  registry lock, so that a listener may add or remove listeners (itself
     *  included) while it is called. */
    template<typename F> void ForEachListener(F&& func)
    {
        std::unique_lock lock{m_registry_mutex};
        for (auto it{m_entries.begin()}; it != m_entries.end();) {
            // Pins the entry while the lock is released. If the listener removes itself, the count
            // goes 1, 2, 1 and reaches 0 only in the Release below, so the iterator stays valid
            // throughout.
            ++it->use_count;
            {
                TempUnlock unlocked{lock, m_registry_mutex};
                func(*it->listener);
            }
            // Step on before releasing, as Release may erase the node. Stepping after the call
            // also takes in additions and removals made during it.
            const auto current{it++};
            Release(current);
        }
    }

    util::TaskRunnerInterface& Runner() { return *m_runner; }

    // The runner goes first, so that no queued task outlives the registry.
    ~ValidationSignalsImpl() { m_runner.reset(); }

private:
    using EntryIter = std::list<ListenerEntry>::iterator;

    //! Requires the registry lock.
    void Release(EntryIter entry)
    {
        // Erasing drops the registry's reference, so a listener's destructor may run here with the
        // lock held and must not call back into the registry.
        if (--entry->use_count == 0) m_entries.erase(entry);
    }

    std::mutex m_registry_mutex;
    std::list<ListenerEntry> m_entries;
    // Holds registered listeners only; the list may also hold removed ones whose delivery has not
    // returned.
    std::unordered_map<CValidationInterface*, EntryIter> m_entry_by_listener;
    std::unique_ptr<util::TaskRunnerInterface> m_runner;
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_impl{std::make_unique<ValidationSignalsImpl>(std::move(Assert(task_runner)))}
{}

// Defined here because destroying the unique_ptr needs the complete ValidationSignalsImpl.
ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::RegisterValidationInterface(CValidationInterface* listener)
{
    // The owner manages the lifetime: the registry's reference deletes nothing.
    AddSharedValidationInterface(
        std::shared_ptr<CValidationInterface>{listener, [](CValidationInterface*) {}});
}

void ValidationSignals::AddSharedValidationInterface(std::shared_ptr<CValidationInterface> listener)
{
    m_impl->Add(std::move(listener));
}

void ValidationSignals::RemoveValidationInterface(CValidationInterface* listener)
{
    m_impl->Remove(listener);
}

// Only the address counts, so either removal method undoes either kind of registration.
void ValidationSignals::RemoveSharedValidationInterface(const std::shared_ptr<CValidationInterface>& listener)
{
    m_impl->Remove(listener.get());
}

void ValidationSignals::RemoveAllValidationInterfaces() { m_impl->RemoveAll(); }

void ValidationSignals::EnqueueValidationInterfaceTask(std::function<void()> func)
{
    m_impl->Runner().Post(std::move(func));
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    std::promise<void> done;
    // The runner is serial and keeps posting order, so once this marker runs, all earlier tasks
    // have finished.
    EnqueueValidationInterfaceTask([&done] { done.set_value(); });
    done.get_future().wait();
}

void ValidationSignals::DrainValidationInterfaceQueue() { m_impl->Runner().RunPending(); }

size_t ValidationSignals::PendingValidationInterfaceCallbacks() { return m_impl->Runner().PendingCount(); }

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                                      uint64_t sequence)
{
    const bool log{ShouldLogDebug(KzLog::VALIDATION)};
    std::string message;
    if (log) {
        // Built here, as __func__ inside the lambda would name the lambda's call operator. An
        // empty message tells the task not to log.
        message = tinyformat::FormatToString(
            "%s: txid=%s wtxid=%s reason=%s", __func__, tx->GetHash().ToReversedHex(),
            tx->GetWitnessHash().ToReversedHex(), MemPoolRemovalReasonText(reason));
        LogAtDebug(KzLog::VALIDATION, "Enqueuing %s\n", message);
    }
    // The task may run after the caller's references are gone, hence the copies. The plain impl
    // pointer suffices because the runner is destroyed before the registry.
    m_impl->Runner().Post([impl = m_impl.get(), message = std::move(message), tx, reason, sequence] {
        if (!message.empty()) LogAtDebug(KzLog::VALIDATION, "%s\n", message);
        impl->ForEachListener([&](CValidationInterface& listener) {
            listener.TransactionRemovedFromMempool(tx, reason, sequence);
        });
    });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence)
{
    const bool log{ShouldLogDebug(KzLog::VALIDATION)};
    std::string message;
    if (log) {
        message = tinyformat::FormatToString("%s: txid=%s wtxid=%s", __func__, info.m_tx->GetHash().ToReversedHex(),
                                             info.m_tx->GetWitnessHash().ToReversedHex());
        LogAtDebug(KzLog::VALIDATION, "Enqueuing %s\n", message);
    }
    // Same path as a removal, with the whole info object copied into the task.
    m_impl->Runner().Post([impl = m_impl.get(), message = std::move(message), info, sequence] {
        if (!message.empty()) LogAtDebug(KzLog::VALIDATION, "%s\n", message);
        impl->ForEachListener(
            [&](CValidationInterface& listener) { listener.TransactionAddedToMempool(info, sequence); });
    });
}
