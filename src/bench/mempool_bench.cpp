// Mempool additions and removals.
//
// AddRemove: 200,000 transactions of two inputs each (half of them spend an
// output of the one before, so clusters hold two) go in one by one through a
// change set and leave one by one; time per transaction, side by side with a
// plain Boost.MultiIndex container of the same three indexes and an
// outpoint map, which books the same transactions without a graph.
//
// RemoveForBlock: a block of 3,000 of those transactions leaves a mempool
// of 200,000.
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <node/mempool/txmempool.h>
#include <util/random/hasher.h>

#include <benchmark/benchmark.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr size_t POOL_SIZE{200000};
constexpr size_t BLOCK_SIZE{3000};

COutPoint Confirmed(uint32_t id)
{
    uint256 hash;
    hash.data()[0] = 0xC0;
    for (int i = 0; i < 4; ++i)
        hash.data()[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    return COutPoint{Txid::FromUint256(hash), 0};
}

//! Transaction 2k spends two confirmed outputs; 2k + 1 spends one confirmed
//! output and the first output of 2k.
const std::vector<CTransactionRef>& Transactions()
{
    static const std::vector<CTransactionRef> txs{[] {
        std::vector<CTransactionRef> out;
        out.reserve(POOL_SIZE);
        uint32_t confirmed{0};
        for (size_t i = 0; i < POOL_SIZE; ++i) {
            CMutableTransaction tx;
            tx.version = 2;
            tx.vin.emplace_back(Confirmed(++confirmed), CScript{} << OP_1);
            tx.vin.emplace_back(i % 2 ? COutPoint{out.back()->GetHash(), 0} : Confirmed(++confirmed),
                                CScript{} << OP_1);
            tx.vout.emplace_back(1000, CScript{} << OP_1);
            tx.vout.emplace_back(1000, CScript{} << OP_1);
            out.push_back(MakeTransactionRef(std::move(tx)));
        }
        return out;
    }()};
    return txs;
}

CAmount FeeOf(size_t i) { return 1000 + static_cast<CAmount>((i * 7919) % 5000); }

void AddOne(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t time)
{
    const auto changeset{pool.OpenChangeSet()};
    changeset->AddTx(tx, fee, time, 1, pool.CurrentSequence(), false, 0, {});
    changeset->Apply();
}

std::unique_ptr<CTxMemPool> MakePool()
{
    bilingual_str error;
    return std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
}

void MempoolAddRemove(benchmark::State& state)
{
    const auto& txs{Transactions()};
    const auto pool{MakePool()};
    LockGuard lock{pool->m_mutex};
    for (auto _ : state) {
        for (size_t i = 0; i < txs.size(); ++i)
            AddOne(*pool, txs[i], FeeOf(i), static_cast<int64_t>(i));
        // Children first, so that every call removes exactly one.
        for (size_t i = txs.size(); i-- > 0;)
            pool->RemoveWithDescendants(*txs[i], MemPoolRemovalReason::REPLACED);
        benchmark::DoNotOptimize(pool->size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * txs.size()));
}

// The anchor: the same three indexes and spender map over a bare record.
struct AnchorEntry
{
    CTransactionRef tx;
    CAmount fee;
    int64_t time;
    const Txid& GetTxid() const { return tx->GetHash(); }
    const Wtxid& GetWtxid() const { return tx->GetWitnessHash(); }
};
struct AnchorTxid
{
    using result_type = Txid;
    const Txid& operator()(const AnchorEntry& e) const { return e.GetTxid(); }
};
struct AnchorWtxid
{
    using result_type = Wtxid;
    const Wtxid& operator()(const AnchorEntry& e) const { return e.GetWtxid(); }
};
struct AnchorTime
{
    using result_type = int64_t;
    int64_t operator()(const AnchorEntry& e) const { return e.time; }
};
using AnchorSet = boost::multi_index_container<
    AnchorEntry,
    boost::multi_index::indexed_by<boost::multi_index::hashed_unique<AnchorTxid, SaltedSipHasherState>,
                                   boost::multi_index::hashed_unique<AnchorWtxid, SaltedSipHasherState>,
                                   boost::multi_index::ordered_non_unique<AnchorTime>>>;

void MultiIndexAddRemove(benchmark::State& state)
{
    const auto& txs{Transactions()};
    AnchorSet set;
    std::map<const COutPoint*, AnchorSet::iterator, OutpointPtrLess> spenders;
    for (auto _ : state) {
        for (size_t i = 0; i < txs.size(); ++i) {
            const auto it{set.emplace(AnchorEntry{txs[i], FeeOf(i), static_cast<int64_t>(i)}).first};
            for (const CTxIn& in : it->tx->vin)
                spenders.emplace(&in.prevout, it);
        }
        for (size_t i = txs.size(); i-- > 0;) {
            const auto it{set.find(txs[i]->GetHash())};
            for (const CTxIn& in : it->tx->vin)
                spenders.erase(&in.prevout);
            set.erase(it);
        }
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * txs.size()));
}

void MempoolRemoveForBlock(benchmark::State& state)
{
    const auto& txs{Transactions()};
    const auto pool{MakePool()};
    LockGuard lock{pool->m_mutex};
    for (size_t i = 0; i < txs.size(); ++i)
        AddOne(*pool, txs[i], FeeOf(i), static_cast<int64_t>(i));
    // Whole pairs from the middle of the mempool: the block holds every
    // parent of its transactions.
    const size_t first{txs.size() / 2};
    const std::vector<CTransactionRef> block(txs.begin() + first, txs.begin() + first + BLOCK_SIZE);
    for (auto _ : state) {
        const auto removed{pool->removeForBlock(block)};
        benchmark::DoNotOptimize(removed.data());
        state.PauseTiming();
        for (size_t i = first; i < first + BLOCK_SIZE; ++i)
            AddOne(*pool, txs[i], FeeOf(i), static_cast<int64_t>(i));
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(MempoolAddRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(MultiIndexAddRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolRemoveForBlock)->Unit(benchmark::kMillisecond);
