/*
 * Reads a block's inputs ahead of use. StartFetching queues the outpoints, pool tasks claim them
 * through m_input_head, and the validating thread takes the results in queue order through
 * ForwardHook, advancing m_input_tail. Each input's ready flag hands its coin from worker to
 * consumer. StopFetching must end the tasks before the queue is cleared or the base is written.
 */
#include <node/coins/coinsviewoverlay.h>

#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/random/hasher.h>

#include <functional>
#include <unordered_set>

namespace {
constexpr int MAX_SPINS{20000};
} // namespace

CoinsViewOverlay::QueuedInput::QueuedInput(QueuedInput&& other) noexcept
    : outpoint{other.outpoint}, coin{std::move(other.coin)}, failed{other.failed}
{
    // A moved-from optional stays engaged, so this proves that no coin had been fetched before the
    // move.
    Assert(!other.coin);
    Assert(!other.ready.test(std::memory_order_relaxed));
}

CoinsViewOverlay::CoinsViewOverlay(CCoinsView* base, std::shared_ptr<ThreadPool> fetch_pool)
    : CCoinsViewCache{base}, m_fetch_pool{std::move(fetch_pool)}
{}

CoinsViewOverlay::~CoinsViewOverlay() { StopFetching(); }

CCoinsViewCache::ResetGuard CoinsViewOverlay::StartFetching(const CBlock& block)
{
    Assert(m_futures.empty());
    Assert(m_inputs.empty());
    Assert(m_input_head.load(std::memory_order_relaxed) == 0);
    Assert(m_input_tail == 0);
    ResetGuard guard{*this};
    const size_t workers{m_fetch_pool ? m_fetch_pool->WorkersCount() : 0};
    if (workers == 0 || block.vtx.size() < 2) return guard;

    // Outputs of earlier transactions of the block are not in any view yet.
    std::unordered_set<Txid, SaltedSipHasherState> in_block{block.vtx.size()};
    in_block.insert(block.vtx[0]->GetHash());
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        for (const CTxIn& in : tx.vin) {
            if (!in_block.contains(in.prevout.hash)) m_inputs.emplace_back(in.prevout);
        }
        // Added after its own inputs were checked, so just outputs of earlier transactions are
        // skipped.
        in_block.insert(tx.GetHash());
    }
    if (m_inputs.empty()) return guard;

    std::vector<std::function<void()>> tasks;
    tasks.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
        tasks.emplace_back([this] {
            while (ProcessInput()) {
            }
        });
    }
    auto submitted{m_fetch_pool->Submit(std::move(tasks))};
    if (submitted) {
        m_futures = std::move(*submitted);
    } else {
        LogAtWarning(
            "Failed to submit prevout fetch tasks (%s); falling back to single-threaded fetching for this "
            "block.\n",
            ThreadPool::SubmitErrorString(submitted.error()));
        // Cleared first, because StopFetching asserts an empty queue when there are no futures.
        m_inputs.clear();
        StopFetching();
    }
    return guard;
}

bool CoinsViewOverlay::ProcessInput()
{
    // Each index goes to one worker; with 3 inputs, the fourth claim gets 3 and ends its task.
    // Relaxed order suffices, since the ready flag publishes the coin.
    const uint32_t i{m_input_head.fetch_add(1, std::memory_order_relaxed)};
    if (i >= m_inputs.size()) return false;
    QueuedInput& input{m_inputs[i]};
    try {
        input.coin = base->PeekCoin(*input.outpoint);
    } catch (...) {
        // The failure is recorded so that ready is still set and the consumer wakes; ForwardHook
        // then repeats the read on its own thread, where an exception can reach the caller.
        input.failed = true;
    }
    Assert(!input.ready.test_and_set(std::memory_order_release));
    input.ready.notify_all();
    return true;
}

std::optional<Coin> CoinsViewOverlay::ForwardHook(const COutPoint& outpoint) const
{
    // Only the queue's front is compared. With A, B, C queued, asking for B first reads it
    // directly; once A is taken, B blocks the front and C is read directly too.
    if (m_input_tail < m_inputs.size() && *m_inputs[m_input_tail].outpoint == outpoint) {
        QueuedInput& input{m_inputs[m_input_tail++]};
        // Lookups take microseconds: a short spin usually sees the result
        // without the cost of sleeping and being woken.
        for (int spin = 0; spin < MAX_SPINS && !input.ready.test(std::memory_order_acquire); ++spin) {
        }
        input.ready.wait(false, std::memory_order_acquire);
        if (!input.failed) return std::move(input.coin);
    }
    // PeekCoin, unlike GetCoin, loads nothing into the views below, which workers may be reading
    // at this moment.
    return base->PeekCoin(outpoint);
}

void CoinsViewOverlay::StopFetching()
{
    if (m_futures.empty()) {
        Assert(m_inputs.empty());
        Assert(m_input_head.load(std::memory_order_relaxed) == 0);
        Assert(m_input_tail == 0);
        return;
    }
    // Moving the head to the end makes further claims fail, so the wait covers only reads already
    // begun.
    m_input_head.store(static_cast<uint32_t>(m_inputs.size()), std::memory_order_relaxed);
    for (auto& future : m_futures)
        future.wait();
    m_futures.clear();
    m_inputs.clear();
    m_input_head.store(0, std::memory_order_relaxed);
    m_input_tail = 0;
}

void CoinsViewOverlay::Flush(bool reallocate)
{
    if (m_input_tail != m_inputs.size()) {
        LogAtWarning(
            "Block %s input prevout prefetch queue was not fully consumed; inputs were accessed out of "
            "order, so prefetching degraded to serial lookups for this block.\n",
            GetBestBlock().ToReversedHex());
    }
    // The base must not be written while workers still read it.
    StopFetching();
    CCoinsViewCache::Flush(reallocate);
}

void CoinsViewOverlay::ClearCache()
{
    StopFetching();
    CCoinsViewCache::ClearCache();
}
