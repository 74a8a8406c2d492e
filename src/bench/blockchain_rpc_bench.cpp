// getblock over a connected block of about 1 MB (3,000 padded spends, with
// undo data), each verbosity beside what it cannot avoid: verbosity 2 and 1
// (read, undo, JSON build and write) against ReadBlock of the same block
// (read, decode, hash check), and verbosity 0 (read and hex, and once more
// with the JSON write) against ReadRawBlock plus hex.
#include <bench/bench_rpc_node.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_commands.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace bench_rpc;

/** The node and its big block, built once for the process. */
struct BigBlockNode
{
    BigBlockNode()
    {
        node.SpendFanout(node.MineFanout(0));
        block = node.MineDirect(/*use_mempool=*/true);
        if (block->vtx.size() != MEMPOOL_TXS + 1) throw std::runtime_error("block not full");
        MainLock lock{cs_main};
        index = node.context.chainman->m_blockman.LookupBlockIndex(block->GetHash());
        if (index == nullptr || !(index->nStatus & BLOCK_HAVE_UNDO)) throw std::runtime_error("no undo data");
    }
    RpcBenchNode node;
    std::shared_ptr<const CBlock> block;
    const CBlockIndex* index{nullptr};
};

BigBlockNode& Big()
{
    static BigBlockNode big;
    return big;
}

/** The command's result, and with `write` also its JSON text. */
void GetBlock(benchmark::State& state, int verbosity, bool write)
{
    BigBlockNode& big{Big()};
    UniValue params{UniValue::JARR};
    params.append(big.block->GetHash().HexText());
    params.append(verbosity);
    for (auto _ : state) {
        UniValue result{big.node.Call(&getblock, params)};
        if (write) benchmark::DoNotOptimize(result.to_json());
        benchmark::DoNotOptimize(result);
    }
}

void GetBlockVerbosity2(benchmark::State& state) { GetBlock(state, 2, /*write=*/true); }
void GetBlockVerbosity1(benchmark::State& state) { GetBlock(state, 1, /*write=*/true); }
//! The hex string alone, as the anchor builds it; and once more written as
//! a JSON string (escape scan and a second 2 MB copy).
void GetBlockVerbosity0(benchmark::State& state) { GetBlock(state, 0, /*write=*/false); }
void GetBlockVerbosity0Written(benchmark::State& state) { GetBlock(state, 0, /*write=*/true); }

void ReadBlockOfBigBlock(benchmark::State& state)
{
    BigBlockNode& big{Big()};
    for (auto _ : state) {
        CBlock block;
        if (!big.node.context.chainman->m_blockman.ReadBlock(block, *big.index)) state.SkipWithError("read");
        benchmark::DoNotOptimize(block);
    }
}

void ReadRawBlockHexOfBigBlock(benchmark::State& state)
{
    BigBlockNode& big{Big()};
    FlatFilePos pos;
    {
        MainLock lock{cs_main};
        pos = FlatFilePos{big.index->nFile, big.index->nDataPos};
    }
    for (auto _ : state) {
        auto bytes{big.node.context.chainman->m_blockman.ReadRawBlock(pos)};
        if (!bytes) state.SkipWithError("read");
        benchmark::DoNotOptimize(BytesToHex(*bytes));
    }
}

} // namespace

BENCHMARK(GetBlockVerbosity2)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockVerbosity1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlockOfBigBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockVerbosity0)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockVerbosity0Written)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadRawBlockHexOfBigBlock)->Unit(benchmark::kMillisecond);
