#include <node/kernel/signals.h>

#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <future>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// The posting operations below are written through these two macros so that
// each posting log line is written from the operation itself (naming it as
// its function) and each delivery line from the queued task's operator().
// FORMAT_MESSAGE runs only when the "validation" category is enabled.

//! Queues DELIVER (a callable taking a CValidationInterface&, holding the
//! event's arguments by value) behind the events posted so far.
#define KZ_QUEUE_EVENT(FORMAT_MESSAGE, DELIVER)                                                              \
    do {                                                                                                     \
        std::string message_;                                                                                \
        if (ShouldLogDebug(KzLog::VALIDATION)) {                                                             \
            message_ = (FORMAT_MESSAGE)();                                                                   \
            LogAtDebug(KzLog::VALIDATION, "Enqueuing %s\n", message_);                                       \
        }                                                                                                    \
        m_impl->Runner().Post([impl_ = m_impl.get(), message_ = std::move(message_), deliver_ = (DELIVER)] { \
            LogAtDebug(KzLog::VALIDATION, "%s\n", message_);                                                 \
            impl_->ForEachListener(deliver_);                                                                \
        });                                                                                                  \
    } while (0)

//! Delivers DELIVER to every listener on the calling thread.
#define KZ_DELIVER_EVENT(FORMAT_MESSAGE, DELIVER)                                                            \
    do {                                                                                                     \
        if (ShouldLogDebug(KzLog::VALIDATION)) {                                                             \
            LogAtDebug(KzLog::VALIDATION, "%s\n", (FORMAT_MESSAGE)());                                       \
        }                                                                                                    \
        m_impl->ForEachListener(DELIVER);                                                                    \
    } while (0)

std::string FlagText(bool flag) { return flag ? "true" : "false"; }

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

    void Add(std::shared_ptr<CValidationInterface> listener)
    {
        UniqueLock lock{m_registry_mutex};
        CValidationInterface* const key{listener.get()};
        auto it{m_entry_by_listener.find(key)};
        if (it == m_entry_by_listener.end()) {
            it = m_entry_by_listener.emplace(key, m_entries.emplace(m_entries.end())).first;
        }
        it->second->listener = std::move(listener);
    }

    void Remove(CValidationInterface* key)
    {
        UniqueLock lock{m_registry_mutex};
        const auto it{m_entry_by_listener.find(key)};
        if (it == m_entry_by_listener.end()) return;
        Release(it->second);
        m_entry_by_listener.erase(it);
    }

    void RemoveAll()
    {
        UniqueLock lock{m_registry_mutex};
        for (const auto& [key, entry] : m_entry_by_listener)
            Release(entry);
        m_entry_by_listener.clear();
    }

    /** Calls `func` on every listener in registration order, without the
     *  registry lock, so that a listener may add or remove listeners (itself
     *  included) while it is called. */
    template<typename F> void ForEachListener(F&& func)
    {
        UniqueLock lock{m_registry_mutex};
        for (auto it{m_entries.begin()}; it != m_entries.end();) {
            ++it->use_count;
            {
                TempUnlock unlocked{lock, m_registry_mutex};
                func(*it->listener);
            }
            const auto current{it++};
            Release(current);
        }
    }

    util::TaskRunnerInterface& Runner() { return *m_runner; }

    // The runner goes first, so that no queued task outlives the registry.
    ~ValidationSignalsImpl() { m_runner.reset(); }

private:
    using EntryIter = std::list<ListenerEntry>::iterator;

    void Release(EntryIter entry) EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex)
    {
        if (--entry->use_count == 0) m_entries.erase(entry);
    }

    Mutex m_registry_mutex;
    std::list<ListenerEntry> m_entries GUARDED_BY(m_registry_mutex);
    std::unordered_map<CValidationInterface*, EntryIter> m_entry_by_listener GUARDED_BY(m_registry_mutex);
    std::unique_ptr<util::TaskRunnerInterface> m_runner;
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_impl{std::make_unique<ValidationSignalsImpl>(std::move(Assert(task_runner)))}
{}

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
    EnqueueValidationInterfaceTask([&done] { done.set_value(); });
    done.get_future().wait();
}

void ValidationSignals::DrainValidationInterfaceQueue() { m_impl->Runner().RunPending(); }

size_t ValidationSignals::PendingValidationInterfaceCallbacks() { return m_impl->Runner().PendingCount(); }

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork,
                                        bool initial_download)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: new block hash=%s fork block hash=%s (in IBD=%s)", op,
                                          new_tip->GetBlockHash().ToReversedHex(),
                                          fork ? fork->GetBlockHash().ToReversedHex() : "null",
                                          FlagText(initial_download));
    }};
    KZ_QUEUE_EVENT(message, ([new_tip, fork, initial_download](CValidationInterface& listener) {
                       listener.UpdatedBlockTip(new_tip, fork, initial_download);
                   }));
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: new block hash=%s block height=%d", op,
                                          new_tip.GetBlockHash().ToReversedHex(), new_tip.nHeight);
    }};
    KZ_DELIVER_EVENT(message, [&](CValidationInterface& listener) {
        listener.ActiveTipChange(new_tip, initial_download);
    });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: txid=%s wtxid=%s", op, info.m_tx->GetHash().ToReversedHex(),
                                          info.m_tx->GetWitnessHash().ToReversedHex());
    }};
    KZ_QUEUE_EVENT(message, ([info, sequence](CValidationInterface& listener) {
                       listener.TransactionAddedToMempool(info, sequence);
                   }));
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                                      uint64_t sequence)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: txid=%s wtxid=%s reason=%s", op, tx->GetHash().ToReversedHex(),
                                          tx->GetWitnessHash().ToReversedHex(),
                                          MemPoolRemovalReasonText(reason));
    }};
    KZ_QUEUE_EVENT(message, ([tx, reason, sequence](CValidationInterface& listener) {
                       listener.TransactionRemovedFromMempool(tx, reason, sequence);
                   }));
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(std::shared_ptr<const CBlock> block,
                                                           std::vector<RemovedMempoolTransactionInfo> removed,
                                                           unsigned int height)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: block hash=%s block height=%s txs removed=%s block txs=%s", op,
                                          block->GetHash().ToReversedHex(), height, removed.size(),
                                          block->vtx.size());
    }};
    KZ_QUEUE_EVENT(message, ([block = std::move(block), removed = std::move(removed),
                              height](CValidationInterface& listener) {
                       listener.MempoolTransactionsRemovedForBlock(block, removed, height);
                   }));
}

void ValidationSignals::BlockConnected(const kernel::ChainstateRole& role,
                                       std::shared_ptr<const CBlock> block, const CBlockIndex* index)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: block hash=%s block height=%d", op,
                                          block->GetHash().ToReversedHex(), index->nHeight);
    }};
    KZ_QUEUE_EVENT(message, ([role, block = std::move(block), index](CValidationInterface& listener) {
                       listener.BlockConnected(role, block, index);
                   }));
}

void ValidationSignals::BlockDisconnected(std::shared_ptr<const CBlock> block, const CBlockIndex* index)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: block hash=%s block height=%d", op,
                                          block->GetHash().ToReversedHex(), index->nHeight);
    }};
    KZ_QUEUE_EVENT(message, ([block = std::move(block), index](CValidationInterface& listener) {
                       listener.BlockDisconnected(block, index);
                   }));
}

void ValidationSignals::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: block hash=%s", op,
                                          locator.IsNull() ? "null" : locator.vHave.front().ToReversedHex());
    }};
    KZ_QUEUE_EVENT(message, ([role, locator](CValidationInterface& listener) {
                       listener.ChainStateFlushed(role, locator);
                   }));
}

void ValidationSignals::BlockChecked(const std::shared_ptr<const CBlock>& block,
                                     const BlockValidationState& state)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: block hash=%s state=%s", op, block->GetHash().ToReversedHex(),
                                          state.Describe());
    }};
    KZ_DELIVER_EVENT(message, [&](CValidationInterface& listener) { listener.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    const char* const op{__func__};
    auto message{[&] {
        return tinyformat::FormatToString("%s: block hash=%s", op, block->GetHash().ToReversedHex());
    }};
    KZ_DELIVER_EVENT(message,
                     [&](CValidationInterface& listener) { listener.NewPoWValidBlock(index, block); });
}
