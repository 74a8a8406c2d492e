// Block templates beside their anchor: CreateNewBlock over mempools of about
// 0, 5, 50 and 300 MB (300 only in optimised builds) against the two parts
// it cannot avoid, the block builder's walk over the same mempool and the
// validity test of the same block. The mempool holds more valid spends than
// a block takes, at the highest fee rates, and below them cheaper filler
// spends that the walk meets only once the block is full.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <consensus/rules/merkle.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/mempool_entry.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/coinbase_commitment.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

//! Outputs of each of the two fan-out transactions: together more spends
//! than one block holds.
constexpr uint32_t FANOUT_OUTPUTS{20000};
// A 50-coin coinbase covers 20,000 outputs of 240,000, which is 48 coins, and leaves 2 coins as
// the fee. The value must also stay above the highest fee FilledPool pays, 119,999, or a spend
// would have a negative output.
constexpr CAmount FANOUT_VALUE{240000};

CScript AnyoneScript() { return CScript{} << OP_1; }

/** A regtest chain of 102 blocks whose last two each hold one transaction
 *  that splits an old coinbase into FANOUT_OUTPUTS anyone-can-spend outputs. */
struct Chain
{
    Chain()
        : dir{UniqueBenchDir("zarnock_mining_bench_")}, blockman{interrupt, MakeBlockmanOptions()},
          chainman{blockman, validation_cache,
                   ChainstateManager::Options{.check_block_index = 0, .datadir = dir}}
    {
        const auto [status, message]{node::LoadChainstate(
            chainman, kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = size_t{1} << 29},
            node::ChainstateLoadOptions{})};
        ok = status == node::ChainstateLoadStatus::OK && chainman.ActivateEveryChainstate();
        std::vector<CTransactionRef> coinbases;
        // A coinbase can be spent only 100 blocks after its own. Block 101 therefore spends
        // coinbases[0], mined at height 1, and block 102 spends coinbases[1]. A refused block ends
        // the loop with ok false, and the benchmarks are then skipped.
        for (int height = 1; ok && height <= 102; ++height) {
            std::vector<CTransactionRef> txs;
            if (height > 100) txs.push_back(Fanout(coinbases[static_cast<size_t>(height - 101)]));
            const CBlock block{Mine(txs)};
            coinbases.push_back(block.vtx[0]);
            if (height > 100) fanouts.push_back(block.vtx[1]);
            ok = chainman.ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr);
        }
    }
    ~Chain() { std::filesystem::remove_all(dir); }

    node::BlockManager::Options MakeBlockmanOptions()
    {
        return BenchBlockManagerOptions(*params, dir, notifications);
    }

    // The coinbase pays to a bare OP_1, so an input with an empty script is enough to spend it.
    static CTransactionRef Fanout(const CTransactionRef& coinbase)
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
        for (uint32_t i = 0; i < FANOUT_OUTPUTS; ++i)
            tx.vout.emplace_back(FANOUT_VALUE, AnyoneScript());
        return MakeTransactionRef(std::move(tx));
    }

    CBlock Mine(const std::vector<CTransactionRef>& txs)
    {
        MainLock lock{cs_main};
        const CBlockIndex* prev{chainman.ActiveTip()};
        const Consensus::Params& consensus{params->GetConsensus()};
        CAmount fees{0};
        // Each transaction is taken to spend one 50-coin coinbase, so Mine fits the fan-outs and
        // little else: 50 less 48 adds 2 coins, which the new coinbase claims on top of the
        // subsidy.
        for (const CTransactionRef& tx : txs)
            fees += 50 * COIN - tx->GetValueOut();
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back();
        coinbase.vin[0].prevout.SetNull();
        // The height must come first in the script, and it keeps the coinbases of different blocks
        // from sharing a txid. OP_0 brings the script to the two bytes that consensus requires
        // even when the height takes one.
        coinbase.vin[0].scriptSig = CScript{}.PushNumber(prev->nHeight + 1) << OP_0;
        coinbase.vout.emplace_back(ComputeBlockSubsidy(prev->nHeight + 1, consensus) + fees, AnyoneScript());
        CBlock block;
        block.nVersion = 4;
        block.hashPrevBlock = prev->GetBlockHash();
        // Taking the time from the parent and not from the clock keeps the timestamps rising
        // however fast the blocks are mined.
        block.nTime = prev->nTime + 600;
        block.nBits = ComputeNextWorkRequired(prev, block, consensus);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
        // The commitment covers the block's transactions and is stored in the coinbase, so vtx
        // must be complete first. The merkle root follows because the coinbase has changed, and
        // the nonce search comes last because the block hash covers the root.
        AddWitnessCommitment(block, prev, consensus);
        block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, consensus))
            ++block.nNonce;
        return block;
    }

    // The order of these members matters: MakeBlockmanOptions reads dir, params and notifications
    // while blockman is being initialised, and chainman takes blockman and validation_cache, so
    // each must be declared before its user.
    std::filesystem::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    node::BlockManager blockman;
    ChainstateManager chainman;
    std::vector<CTransactionRef> fanouts;
    bool ok{false};
};

// Built on the first call, before any timed loop, and then shared by both benchmarks. Neither
// submits a block, so the tip stays at height 102 and the fan-out outputs stay unspent.
Chain& SharedChain()
{
    static Chain chain;
    return chain;
}

// The entry goes straight into a changeset with no acceptance test, which is what lets filler
// spend outputs that do not exist. Applying it at once lets FilledPool see the memory estimate
// grow after each transaction.
void AddEntry(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee)
{
    LockGuard lock{pool.m_mutex};
    const auto changeset{pool.OpenChangeSet()};
    changeset->AddTx(tx, fee, 0, 102, pool.CurrentSequence(), false, 0, LockPoints{});
    changeset->Apply();
}

/** A mempool of about `megabytes` MB over the shared chain: valid spends of
 *  the fan-out outputs first, then filler spends of outputs that do not
 *  exist, at lower fee rates. */
std::unique_ptr<CTxMemPool> FilledPool(Chain& chain, int64_t megabytes)
{
    kernel::MemPoolOptions opts;
    opts.size_limit_bytes = int64_t{1} << 31;
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(opts, error)};
    const uint64_t target{static_cast<uint64_t>(megabytes) * 1000000};
    uint32_t index{0};
    const auto full{[&] { return pool->EstimatedMemoryUsage() >= target; }};
    // The quotient picks the fan-out and the remainder its output: index 20,005 spends output 5 of
    // the second one, pays 100,005 and keeps 139,995. With a target of 0 the pool counts as full
    // at once, so both loops are passed over and it stays empty.
    while (!full() && index < 2 * FANOUT_OUTPUTS) {
        const CTransactionRef& fanout{chain.fanouts[index / FANOUT_OUTPUTS]};
        const CAmount fee{100000 + index % FANOUT_OUTPUTS};
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{fanout->GetHash(), index % FANOUT_OUTPUTS});
        tx.vout.emplace_back(FANOUT_VALUE - fee, AnyoneScript());
        AddEntry(*pool, MakeTransactionRef(std::move(tx)), fee);
        ++index;
    }
    // Filler starts only if all 40,000 valid spends are in and the target is still not met. The
    // counter in the first four bytes gives each filler its own outpoint, so none conflict. Fees
    // of 1000 to 1999 on transactions of the same size keep them behind the valid spends, and so
    // out of the block, which they would make invalid.
    for (uint32_t filler = 0; !full(); ++filler) {
        uint256 missing;
        for (int i = 0; i < 4; ++i)
            missing.data()[i] = static_cast<uint8_t>(filler >> (8 * i));
        missing.data()[31] = 0xf1;
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(missing), 0});
        tx.vout.emplace_back(1000, AnyoneScript());
        AddEntry(*pool, MakeTransactionRef(std::move(tx)), 1000 + filler % 1000);
    }
    return pool;
}

/** The shared chain's current chainstate, or null (the benchmark skipped). */
Chainstate* ReadyChainstate(benchmark::State& state)
{
    Chain& chain{SharedChain()};
    if (!chain.ok) {
        state.SkipWithError("the chain could not be built");
        return nullptr;
    }
    return &chain.chainman.GetCurrentChainstate();
}

void CreateNewBlock(benchmark::State& state)
{
    Chainstate* const ready{ReadyChainstate(state)};
    if (!ready) return;
    Chainstate& chainstate{*ready};
    const auto pool{FilledPool(SharedChain(), state.range(0))};
    size_t txs{0};
    for (auto _ : state) {
        const auto tmpl{
            node::BlockAssembler{chainstate, pool.get(), BlockAssemblyOptions{}}.CreateNewBlock()};
        txs = tmpl->block.vtx.size() - 1;
    }
    state.counters["txs"] = static_cast<double>(txs);
    state.counters["mempool_txs"] = static_cast<double>(pool->size());
}

void CreateNewBlockAnchorWalkAndValidity(benchmark::State& state)
{
    Chainstate* const ready{ReadyChainstate(state)};
    if (!ready) return;
    Chainstate& chainstate{*ready};
    const auto pool{FilledPool(SharedChain(), state.range(0))};
    const auto tmpl{node::BlockAssembler{chainstate, pool.get(), BlockAssemblyOptions{}}.CreateNewBlock()};
    std::vector<const CTxMemPoolEntry*> chunk;
    chunk.reserve(64);
    for (auto _ : state) {
        MainLock lock{cs_main};
        {
            LockGuard pool_lock{pool->m_mutex};
            // Declared after pool_lock, so that the walk is destroyed while the mempool is still
            // locked.
            const CTxMemPool::BuilderWalk walk{*pool};
            uint64_t weight{8000};
            int failures{0};
            pool->CurrentBuilderChunk(chunk);
            while (!chunk.empty()) {
                uint64_t chunk_weight{0};
                for (const CTxMemPoolEntry* entry : chunk)
                    chunk_weight += static_cast<uint64_t>(entry->GetTxWeight());
                // Each spend weighs 244, so from 8000 the walk takes 16,360 of them and reaches
                // 3,999,840; one more would pass the limit. It then skips chunks until 1001 in a
                // row have failed with less than 4000 weight left, and stops. A smaller pool ends
                // the loop earlier, with an empty chunk.
                if (weight + chunk_weight < 4000000) {
                    pool->IncludeBuilderChunk();
                    weight += chunk_weight;
                    failures = 0;
                } else {
                    pool->SkipBuilderChunk();
                    if (++failures > 1000 && 4000000 < weight + 4000) break;
                }
                chunk.clear();
                pool->CurrentBuilderChunk(chunk);
            }
            // After a break the vector still holds the last skipped chunk. It is emptied before
            // the lock goes, so that no entry pointers are carried into the next iteration's walk.
            chunk.clear();
            benchmark::DoNotOptimize(weight);
        }
        // A fresh template carries no cached check results either.
        tmpl->block.checked = tmpl->block.checked_witness_commitment = tmpl->block.checked_merkle_root =
            false;
        const BlockValidationState result{TestBlockValidity(chainstate, tmpl->block, false, false)};
        if (!result.IsValid()) state.SkipWithError(result.Describe().c_str());
    }
}

// Each argument is the mempool size in megabytes handed to FilledPool; 0 gives the cost of a block
// with only a coinbase.
void Sizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(0)->Arg(5)->Arg(50);
#ifdef ZARNOCK_BENCH_OPTIMISED
    bench->Arg(300);
#endif
    bench->Unit(benchmark::kMillisecond);
}

BENCHMARK(CreateNewBlock)->Apply(Sizes);
BENCHMARK(CreateNewBlockAnchorWalkAndValidity)->Apply(Sizes);

} // namespace
