// Block-confirmation fee estimator.
//
// ProcessBlock3000: a block confirms 3,000 tracked transactions spread over
// 30 fee rates, on an estimator with 300 blocks of history; time per block.
//
// EstimateSmartFeeLongest: one conservative smart estimate for target 1008
// on an estimator whose recorded history (2,100 blocks) supports it, so all
// three horizons and every candidate are walked.
//
// MempoolEstimate4000: one mempool-based estimate (its cache defeated) over
// a mempool of 4,000 standalone transactions of 150 to 450 vB at spread fee
// rates, more than one block holds; beside its anchor
// CreateNewBlockForEstimate, the same template (without the validity test)
// built with the block assembler alone.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/fees/block_policy_estimator.h>
#include <node/fees/mempool_policy_estimator.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <test/fixtures/fee_estimator_sim.h>
#include <test/fixtures/mempool_builders.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A path no estimator file lives at. */
std::filesystem::path NoFile()
{
    return std::filesystem::temp_directory_path() / "zarnock_bench_fees" / "absent.dat";
}

const std::vector<test_fees::TxGroup> HISTORY{{40000, 1, 2}, {16000, 3, 2}, {8000, 7, 2}, {4000, 21, 2}};

void ProcessBlock3000(benchmark::State& state)
{
    CBlockPolicyEstimator est{NoFile(), false};
    test_fees::ChainSim sim{est};
    sim.Run(HISTORY, 300);
    unsigned int height = sim.Height();
    uint32_t next_id = 1u << 30;
    std::vector<RemovedMempoolTransactionInfo> block;
    for (auto _ : state) {
        state.PauseTiming();
        block.clear();
        for (uint32_t i = 0; i < 3000; ++i) {
            const CAmount fee = 250 + 100 * (i % 30);
            const CTransactionRef tx = test_fees::MakeUniqueTx(next_id++);
            est.processTransaction(test_fees::TrackableInfo(tx, fee, height));
            block.push_back({tx, fee, test_fees::SIM_VSIZE, height});
        }
        state.ResumeTiming();
        est.processBlock(block, ++height);
    }
}

void EstimateSmartFeeLongest(benchmark::State& state)
{
    CBlockPolicyEstimator est{NoFile(), false};
    test_fees::ChainSim sim{est};
    sim.Run(HISTORY, 2100);
    FeeCalculation calc;
    for (auto _ : state)
        benchmark::DoNotOptimize(est.estimateSmartFee(1008, &calc, true));
    if (calc.usedTarget != 1008) state.SkipWithError("history too short for target 1008");
}

/** A regtest chainstate at its genesis block in a temporary directory. */
struct GenesisChain
{
    GenesisChain()
        : dir{UniqueBenchDir("zarnock_fees_bench_")}, blockman{interrupt, MakeBlockmanOptions()},
          chainman{blockman, validation_cache,
                   ChainstateManager::Options{.check_block_index = 0, .datadir = dir}}
    {
        const auto [status, message]{node::LoadChainstate(
            chainman, kernel::CacheSizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 8 << 20},
            node::ChainstateLoadOptions{})};
        ok = status == node::ChainstateLoadStatus::OK && chainman.ActivateEveryChainstate();
    }
    ~GenesisChain() { std::filesystem::remove_all(dir); }

    node::BlockManager::Options MakeBlockmanOptions()
    {
        return BenchBlockManagerOptions(*params, dir, notifications);
    }

    std::filesystem::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ValidationCache validation_cache{1 << 20, 1 << 20};
    node::BlockManager blockman;
    ChainstateManager chainman;
    bool ok{false};
};

constexpr uint32_t ESTIMATE_POOL_TXS{4000};

/** 4,000 standalone transactions spending made-up outputs, 150 to 450 vB,
 *  fee rates spread over 1 to 100 pellions per vB. */
std::unique_ptr<CTxMemPool> EstimatePool()
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(test_mempool::TestOptions(), error)};
    for (uint32_t i = 0; i < ESTIMATE_POOL_TXS; ++i) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(test_mempool::ConfirmedOutpoint(i), CScript{} << OP_1);
        const std::vector<unsigned char> pad(90 + (i * 7919) % 300, 0x6a);
        tx.vout.emplace_back(1000, CScript(pad.begin(), pad.end()));
        const CTransactionRef ref{MakeTransactionRef(std::move(tx))};
        const CAmount fee{static_cast<CAmount>(1 + (i * 104729) % 100) *
                          static_cast<CAmount>(pad.size() + 60)};
        test_mempool::AddToPool(*pool, ref, fee);
    }
    pool->SetInitialLoadFinished(true);
    return pool;
}

void MempoolEstimate4000(benchmark::State& state)
{
    GenesisChain chain;
    if (!chain.ok) return state.SkipWithError("the chain could not be built");
    const auto pool{EstimatePool()};
    const std::filesystem::path stats{chain.dir / "fees" / "mempool_policy_estimator.dat"};
    MemPoolFeeRateEstimator est{stats, pool.get(), &chain.chainman};
    // Six light blocks: a healthy record.
    for (unsigned int height = 1; height <= 6; ++height) {
        auto block{std::make_shared<CBlock>()};
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back();
        coinbase.vin[0].scriptSig = CScript{}.PushNumber(height) << OP_0;
        coinbase.vout.emplace_back(50 * COIN, CScript{} << OP_1);
        block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        est.MempoolTxsRemovedForBlock(block, {}, height);
    }
    int64_t now{2000000000};
    CFeeRate answer;
    for (auto _ : state) {
        state.PauseTiming();
        // Past the cache's lifetime: every estimate builds its template.
        now += 8;
        SetMockTime(std::chrono::seconds{now});
        state.ResumeTiming();
        const auto result{est.EstimateFeeRate(true)};
        if (!result.has_value()) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        answer = result->feerate;
    }
    SetMockTime(std::chrono::seconds{0});
    state.counters["feerate_per_kvb"] = static_cast<double>(answer.FeePerKvb());
    state.counters["mempool_txs"] = static_cast<double>(pool->size());
}

void CreateNewBlockForEstimate(benchmark::State& state)
{
    GenesisChain chain;
    if (!chain.ok) return state.SkipWithError("the chain could not be built");
    const auto pool{EstimatePool()};
    BlockAssemblyOptions options;
    options.test_block_validity = false;
    size_t txs{0};
    for (auto _ : state) {
        MainLock lock{cs_main};
        const auto tmpl{node::BlockAssembler{chain.chainman.GetCurrentChainstate(), pool.get(), options}
                            .CreateNewBlock()};
        txs = tmpl->block.vtx.size() - 1;
    }
    state.counters["txs"] = static_cast<double>(txs);
}

} // namespace

BENCHMARK(ProcessBlock3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EstimateSmartFeeLongest)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolEstimate4000)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateNewBlockForEstimate)->Unit(benchmark::kMillisecond);
