// One drain of a transaction send backlog, at 10,000 and 100,000 pending
// entries, beside sorting and deduplicating the same ids alone.
//
// The backlog holds every transaction of a mempool of that size in random
// order, one in ten of them twice (announcements arrive again from other
// peers). A drain looks every id up in the mempool, drops duplicates and
// absent ids, picks the batch in mining order and puts the rest back. The
// anchor only sorts and deduplicates the ids: what a drain that orders the
// queue by id before its lookups pays before the first lookup. Each
// iteration of both starts from a copy of the same queue.
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <node/kernel/daemon_defaults.h>
#include <node/mempool/txmempool.h>
#include <node/p2p/tx_send_backlog.h>
#include <util/random/random.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

COutPoint Confirmed(uint32_t id)
{
    uint256 hash;
    hash.data()[0] = 0xB1;
    for (int i = 0; i < 4; ++i)
        hash.data()[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    return COutPoint{Txid::FromUint256(hash), 0};
}

struct Fixture
{
    std::unique_ptr<CTxMemPool> pool;
    std::vector<Wtxid> queue;
};

//! A mempool of `size` independent transactions of varied fee rates, and a
//! queue of their ids in random order with every tenth id repeated.
const Fixture& FixtureOf(size_t size)
{
    static std::map<size_t, Fixture> fixtures;
    auto [it, inserted]{fixtures.try_emplace(size)};
    Fixture& f{it->second};
    if (!inserted) return f;
    bilingual_str error;
    f.pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    for (uint32_t i = 0; i < size; ++i) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(Confirmed(i), CScript{} << OP_1);
        tx.vout.emplace_back(1000, CScript{} << OP_1);
        const CTransactionRef ref{MakeTransactionRef(std::move(tx))};
        const auto changeset{f.pool->OpenChangeSet()};
        changeset->AddTx(ref, 200 + static_cast<CAmount>((i * 7919) % 5000), 1, 1, f.pool->CurrentSequence(),
                         false, 0, {});
        changeset->Apply();
        f.queue.push_back(ref->GetWitnessHash());
        if (i % 10 == 0) f.queue.push_back(ref->GetWitnessHash());
    }
    FastRandomContext rng{/*deterministic=*/true};
    for (size_t i = f.queue.size(); i > 1; --i)
        std::swap(f.queue[i - 1], f.queue[rng.UniformBelow(i)]);
    return f;
}

void BacklogDrain(benchmark::State& state)
{
    const Fixture& f{FixtureOf(static_cast<size_t>(state.range(0)))};
    TxSendBacklog backlog{MakeSendBacklog(static_cast<int32_t>(node::DEFAULT_TX_SEND_RATE), /*inbound=*/false)};
    size_t taken{0};
    for (auto _ : state) {
        backlog.m_queue = f.queue;
        backlog.m_count_bucket.m_tokens = backlog.m_count_bucket.m_capacity;
        backlog.m_size_bucket.m_tokens = backlog.m_size_bucket.m_capacity;
        LockGuard lock{f.pool->m_mutex};
        const std::vector<Wtxid> batch{TakeFromBacklog(backlog, *f.pool)};
        taken = batch.size();
        benchmark::DoNotOptimize(batch.data());
    }
    state.counters["batch"] = static_cast<double>(taken);
    state.counters["left"] = static_cast<double>(backlog.m_queue.size());
}

void SortDedupeAnchor(benchmark::State& state)
{
    const Fixture& f{FixtureOf(static_cast<size_t>(state.range(0)))};
    std::vector<Wtxid> queue;
    for (auto _ : state) {
        queue = f.queue;
        std::sort(queue.begin(), queue.end());
        queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
        benchmark::DoNotOptimize(queue.data());
    }
    state.counters["left"] = static_cast<double>(queue.size());
}

} // namespace

BENCHMARK(BacklogDrain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(SortDedupeAnchor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
