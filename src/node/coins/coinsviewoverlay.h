// The coins cache through which one block is connected. It reads the layers
// below only through PeekCoin, so looking coins up for a block loads nothing
// into the tip cache, and before the block is connected it lets the workers
// of a thread pool look the block's inputs up in parallel, in block order,
// while the validation thread consumes the results in the same order.
#ifndef ZARNOCK_NODE_COINS_COINSVIEWOVERLAY_H
#define ZARNOCK_NODE_COINS_COINSVIEWOVERLAY_H

#include <node/coins/coinscache.h>

#include <consensus/primitives/block.h>
#include <util/threads/threadpool.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

/**
 * Threads: the validation thread (under cs_main) runs StartFetching,
 * ForwardHook, StopFetching, Flush and ClearCache; the pool's workers run
 * ProcessInput. Between blocks the overlay is idle: nothing queued, no
 * futures, both indexes 0. The block given to StartFetching must outlive
 * the fetching (until StopFetching returns).
 */
class CoinsViewOverlay final : public CCoinsViewCache
{
public:
    //! The overlay becomes the pool's only owner.
    CoinsViewOverlay(CCoinsView* base, std::shared_ptr<ThreadPool> fetch_pool);
    ~CoinsViewOverlay() override;

    //! Queues the inputs of the block that spend outputs of earlier blocks
    //! and starts one task per worker; the guard clears the overlay.
    [[nodiscard]] ResetGuard StartFetching(const CBlock& block);
    //! One step of a worker: looks the next queued input up; false when
    //! there is none left.
    bool ProcessInput();
    //! Ends fetching and empties the queue.
    void StopFetching();

    void Flush(bool reallocate = true) override;
    void ClearCache() override;

protected:
    std::optional<Coin> ForwardHook(const COutPoint& outpoint) const override;

private:
    struct QueuedInput
    {
        //! Set (release) once the lookup is done.
        std::atomic_flag ready;
        const COutPoint* outpoint;
        std::optional<Coin> coin;
        //! The lookup threw: the validation thread looks the coin up itself,
        //! so that the failure surfaces there.
        bool failed{false};

        explicit QueuedInput(const COutPoint& prevout) : outpoint{&prevout} {}
        //! Only before any worker runs.
        QueuedInput(QueuedInput&& other) noexcept;
        QueuedInput& operator=(QueuedInput&&) = delete;
    };

    std::atomic<uint32_t> m_input_head{0};
    mutable uint32_t m_input_tail{0};
    mutable std::vector<QueuedInput> m_inputs;
    std::shared_ptr<ThreadPool> m_fetch_pool;
    std::vector<std::future<void>> m_futures;
};

#endif // ZARNOCK_NODE_COINS_COINSVIEWOVERLAY_H
