// Block-confirmation fee estimator.
//
// ProcessBlock3000: a block confirms 3,000 tracked transactions spread over
// 30 fee rates, on an estimator with 300 blocks of history; time per block.
//
// EstimateSmartFeeLongest: one conservative smart estimate for target 1008
// on an estimator whose recorded history (2,100 blocks) supports it, so all
// three horizons and every candidate are walked.
#include <node/fees/block_policy_estimator.h>
#include <test/fixtures/fee_estimator_sim.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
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

} // namespace

BENCHMARK(ProcessBlock3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EstimateSmartFeeLongest)->Unit(benchmark::kMicrosecond);
