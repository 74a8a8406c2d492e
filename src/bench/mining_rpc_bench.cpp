// The mining commands beside the work they cannot avoid, on regtest nodes
// of their own: getblocktemplate from a warm cache of 3000 mempool
// transactions against writing the hex of the same transactions as JSON,
// and a rebuilt template against CreateNewBlock alone; generatetoaddress of
// 100 blocks against CreateNewBlock, the nonce search and ProcessNewBlock
// called directly; and submitblock of a block of about 1 MB against
// ProcessNewBlock of the decoded block.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <bench/bench_mining_node.h>
#include <bench/bench_rpc_node.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/pow/pow.h>
#include <common/textforms/core_io.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/rpc/mining.h>
#include <node/rpc/mining_commands.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/mempool_accept.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/task_runner.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace bench_rpc;

UniValue SegwitRequest()
{
    UniValue rules{UniValue::JARR};
    rules.append("segwit");
    UniValue request{UniValue::JOBJ};
    request.append_pair("rules", std::move(rules));
    UniValue params{UniValue::JARR};
    params.append(std::move(request));
    return params;
}

RpcBenchNode& TemplateNode()
{
    static RpcBenchNode node;
    static std::once_flag once;
    std::call_once(once, [] { node.SpendFanout(node.MineFanout(0)); });
    return node;
}

void GetBlockTemplateWarm(benchmark::State& state)
{
    RpcBenchNode& node{TemplateNode()};
    const UniValue params{SegwitRequest()};
    if (node.Call(&getblocktemplate, params)["transactions"].size() != MEMPOOL_TXS) {
        state.SkipWithError("template without the mempool");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(node.Call(&getblocktemplate, params).to_json());
    }
}

void TemplateTransactionsHexJson(benchmark::State& state)
{
    RpcBenchNode& node{TemplateNode()};
    const CBlock block{node.context.mining->makeBlockTemplate({}, false)->getBlockCopy()};
    for (auto _ : state) {
        UniValue transactions{UniValue::JARR};
        for (size_t i = 1; i < block.vtx.size(); ++i)
            transactions.append(TransactionToHex(*block.vtx[i]));
        benchmark::DoNotOptimize(transactions.to_json());
    }
}

void GetBlockTemplateRebuild(benchmark::State& state)
{
    RpcBenchNode& node{TemplateNode()};
    const UniValue params{SegwitRequest()};
    for (auto _ : state) {
        ReleaseBlockTemplateCache();
        benchmark::DoNotOptimize(node.Call(&getblocktemplate, params));
    }
}

void CreateNewBlockAlone(benchmark::State& state)
{
    RpcBenchNode& node{TemplateNode()};
    const BlockAssemblyOptions options{node::FillUnsetAssemblyOptions({}, node.context.mining_args)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(node::BlockAssembler{node.context.chainman->GetCurrentChainstate(),
                                                      node.context.mempool.get(), options}
                                     .CreateNewBlock());
    }
}

constexpr int GENERATED{100};

void GenerateToAddress100(benchmark::State& state)
{
    RpcBenchNode node;
    UniValue params{UniValue::JARR};
    params.append(GENERATED);
    params.append(FormatDestination(TrueScriptHash()));
    for (auto _ : state) {
        if (node.Call(&generatetoaddress, params).size() != GENERATED) state.SkipWithError("short");
    }
    state.SetItemsProcessed(state.iterations() * GENERATED);
}

void MineDirect100(benchmark::State& state)
{
    RpcBenchNode node;
    for (auto _ : state) {
        for (int i = 0; i < GENERATED; ++i)
            node.MineDirect(/*use_mempool=*/true);
    }
    state.SetItemsProcessed(state.iterations() * GENERATED);
}

/** Blocks of about 1 MB, built once on a node of their own: the chain up
 *  to the fan-outs, then one block spending each fan-out whole. */
struct BigBlocks
{
    BigBlocks()
    {
        RpcBenchNode builder;
        std::vector<std::vector<CTransactionRef>> fanouts;
        for (size_t n = 0; n < COUNT; ++n)
            fanouts.push_back(builder.MineFanout(n));
        prefix = builder.mined;
        for (const auto& fanout : fanouts) {
            builder.SpendFanout(fanout);
            const auto block{builder.MineDirect(/*use_mempool=*/true)};
            if (block->vtx.size() != MEMPOOL_TXS + 1) throw std::runtime_error("block not full");
            DataStream stream;
            stream << TX_FORM_WITNESS(*block);
            hex.push_back(BytesToHex(std::span{stream.data(), stream.size()}));
        }
    }
    static constexpr size_t COUNT{8};
    std::vector<std::shared_ptr<const CBlock>> prefix;
    std::vector<std::string> hex;
};

const BigBlocks& Big()
{
    static const BigBlocks big;
    return big;
}

/** A fresh node takes the builder's chain up to the big blocks (not timed);
 *  then each iteration hands it the next big block. */
void Receive(benchmark::State& state, bool over_rpc)
{
    const BigBlocks& big{Big()};
    RpcBenchNode node{/*mine=*/false};
    for (const auto& block : big.prefix) {
        if (!node.context.chainman->ProcessNewBlock(block, true, true, nullptr)) {
            state.SkipWithError("prefix refused");
            return;
        }
    }
    // The anchor's blocks are decoded from the same hex beforehand, so that
    // no check result of the builder's own validation is cached in them.
    std::vector<std::shared_ptr<const CBlock>> decoded;
    for (const std::string& hex : big.hex) {
        auto block{std::make_shared<CBlock>()};
        if (!BlockFromHex(*block, hex)) {
            state.SkipWithError("decode");
            return;
        }
        decoded.push_back(std::move(block));
    }
    size_t next{0};
    for (auto _ : state) {
        if (over_rpc) {
            UniValue params{UniValue::JARR};
            params.append(big.hex[next]);
            if (!node.Call(&submitblock, std::move(params)).is_null())
                state.SkipWithError("submitblock refused");
        } else if (!node.context.chainman->ProcessNewBlock(decoded[next], true, true, nullptr)) {
            state.SkipWithError("ProcessNewBlock refused");
        }
        ++next;
    }
}

void SubmitBlock1MB(benchmark::State& state) { Receive(state, /*over_rpc=*/true); }
void ProcessNewBlock1MB(benchmark::State& state) { Receive(state, /*over_rpc=*/false); }

} // namespace

BENCHMARK(GetBlockTemplateWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(TemplateTransactionsHexJson)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockTemplateRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateNewBlockAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(GenerateToAddress100)->Unit(benchmark::kMillisecond);
BENCHMARK(MineDirect100)->Unit(benchmark::kMillisecond);
BENCHMARK(SubmitBlock1MB)->Iterations(BigBlocks::COUNT)->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessNewBlock1MB)->Iterations(BigBlocks::COUNT)->Unit(benchmark::kMillisecond);
