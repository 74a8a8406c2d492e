// Trimming a full mempool to its size limit.
//
// MempoolTrim: 20,000 independent transactions with random fees fill the
// mempool; TrimToSize evicts the cheapest tenth chunk by chunk, raising the
// rolling minimum fee. Side by side, MempoolEraseSameEntries removes exactly
// the entries the trim evicts, chosen beforehand, in one direct removal: the
// cost of finding the worst chunks and of the memory estimate between them
// is the difference.
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <node/mempool/txmempool.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr size_t POOL_SIZE{20000};
constexpr size_t EVICTED{POOL_SIZE / 10};

const std::vector<std::pair<CTransactionRef, CAmount>>& Transactions()
{
    static const std::vector<std::pair<CTransactionRef, CAmount>> txs{[] {
        std::vector<std::pair<CTransactionRef, CAmount>> out;
        std::mt19937_64 rng{42};
        for (uint32_t i = 0; i < POOL_SIZE; ++i) {
            uint256 hash;
            hash.data()[0] = 0xC0;
            for (int b = 0; b < 4; ++b)
                hash.data()[1 + b] = static_cast<uint8_t>(i >> (8 * b));
            CMutableTransaction tx;
            tx.version = 2;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0}, CScript{} << OP_1);
            tx.vout.emplace_back(1000, CScript{} << OP_1);
            out.emplace_back(MakeTransactionRef(std::move(tx)), static_cast<CAmount>(100 + rng() % 100000));
        }
        return out;
    }()};
    return txs;
}

std::unique_ptr<CTxMemPool> FullPool()
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
    LockGuard lock{pool->m_mutex};
    const auto changeset{pool->OpenChangeSet()};
    for (const auto& [tx, fee] : Transactions())
        changeset->AddTx(tx, fee, 0, 1, 0, false, 0, LockPoints{});
    changeset->Apply();
    return pool;
}

//! The limit that makes the trim evict EVICTED entries, and those entries.
struct TrimPlan
{
    uint64_t limit;
    std::vector<Txid> evicted;
};

const TrimPlan& Plan()
{
    static const TrimPlan plan{[] {
        const auto pool{FullPool()};
        LockGuard lock{pool->m_mutex};
        const uint64_t full{pool->EstimatedMemoryUsage()};
        const uint64_t per_entry{full / POOL_SIZE};
        TrimPlan out{full - per_entry * EVICTED, {}};
        pool->TrimToSize(out.limit);
        for (const auto& [tx, fee] : Transactions()) {
            if (!pool->exists(tx->GetHash())) out.evicted.push_back(tx->GetHash());
        }
        return out;
    }()};
    return plan;
}

void MempoolTrim(benchmark::State& state)
{
    const TrimPlan& plan{Plan()};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{FullPool()};
        {
            LockGuard lock{pool->m_mutex};
            state.ResumeTiming();
            pool->TrimToSize(plan.limit);
            state.PauseTiming();
            if (pool->size() != POOL_SIZE - plan.evicted.size())
                state.SkipWithError("trim evicted another set");
        }
        pool.reset();
        state.ResumeTiming();
    }
    state.counters["evicted"] = static_cast<double>(plan.evicted.size());
}

void MempoolEraseSameEntries(benchmark::State& state)
{
    const TrimPlan& plan{Plan()};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{FullPool()};
        {
            LockGuard lock{pool->m_mutex};
            std::vector<CTxMemPool::txiter> found;
            found.reserve(plan.evicted.size());
            for (const Txid& txid : plan.evicted)
                found.push_back(*pool->FindEntryIter(txid));
            state.ResumeTiming();
            const CTxMemPool::EntrySet entries{found.begin(), found.end()};
            pool->EraseSet(entries, MemPoolRemovalReason::SIZELIMIT);
            state.PauseTiming();
        }
        pool.reset();
        state.ResumeTiming();
    }
    state.counters["evicted"] = static_cast<double>(plan.evicted.size());
}

} // namespace

BENCHMARK(MempoolTrim)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolEraseSameEntries)->Unit(benchmark::kMillisecond);
