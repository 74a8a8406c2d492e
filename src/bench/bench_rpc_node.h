// A regtest node context for the RPC benchmarks: block storage and a
// chainstate in a directory of its own, a mempool without standardness,
// validation signals delivered at once, kernel notifications and the mining
// interface; blocks mined directly, fan-outs of the coinbases and a mempool
// of padded spends that fill a block of about 1 MB.
#ifndef ZARNOCK_BENCH_BENCH_RPC_NODE_H
#define ZARNOCK_BENCH_BENCH_RPC_NODE_H

#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <bench/bench_mining_node.h>
#include <bench/bench_rpc_call.h>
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

namespace bench_rpc {

constexpr int MEMPOOL_TXS{3000};
//! The fan-out transactions that make the spendable outputs of one mempool.
constexpr size_t FANOUTS{3};
constexpr int OUTPUTS_PER_FANOUT{MEMPOOL_TXS / static_cast<int>(FANOUTS)};
//! Enough blocks that every fan-out spends a mature coinbase.
constexpr int INITIAL_BLOCKS{130};
//! Bytes of padding in each spend's output script: 3000 spends make a block
//! of about 1 MB.
constexpr size_t PADDING{230};

class ImmediateRunner : public util::TaskRunnerInterface
{
public:
    void Post(std::function<void()> func) override { func(); }
    void RunPending() override {}
    size_t PendingCount() override { return 0; }
};

inline CScript WitnessScript() { return CScript{} << OP_1; }

inline WitnessV0ScriptHash TrueScriptHash() { return WitnessV0ScriptHash{WitnessScript()}; }

inline CScript P2WSHTrue() { return ScriptForDestination(TrueScriptHash()); }

/** Regtest, and the fastest SHA-256, as the node runs. */
inline void SetUpProcessOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        SelectSha256Implementation(PermitSse4 | PermitAvx2 | PermitShaExt);
        SelectChainParams(ChainType::Regtest);
    });
}

/** A regtest node context with chainman, mempool (standardness off, so the
 *  padded outputs are accepted), validation signals, notifications and the
 *  mining interface; with `mine`, over INITIAL_BLOCKS blocks whose coinbases pay
 *  P2WSH_TRUE. */
class RpcBenchNode
{
public:
    explicit RpcBenchNode(bool mine = true) : m_dir{UniqueBenchDir("zarnock_mining_rpc_bench_")}
    {
        SetUpProcessOnce();
        std::filesystem::create_directories(m_dir / "blocks");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_kernel_notifications));
        context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateRunner>());
        context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{
                .check_block_index = 0, .datadir = m_dir, .signals = context.validation_signals.get()});
        kernel::MemPoolOptions mempool_options;
        mempool_options.standard_only = false;
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(mempool_options, error);
        LoadGenesisChainstate(context, 256 << 20);
        AttachMiningInterface(context);
        for (int i = 0; mine && i < INITIAL_BLOCKS; ++i)
            coinbases.push_back(MineDirect()->vtx[0]);
    }
    ~RpcBenchNode()
    {
        ReleaseBlockTemplateCache();
        TearDownBenchNode(context, m_blockman, m_dir);
    }

    /** CreateNewBlock, the nonce search and ProcessNewBlock, without RPC. */
    std::shared_ptr<const CBlock> MineDirect(bool use_mempool = false)
    {
        auto shared{MineTemplateBlock(context, P2WSHTrue(), use_mempool)};
        mined.push_back(shared);
        return shared;
    }

    /** Mines a block whose FANOUTS transactions split coinbases
     *  FANOUTS * n to FANOUTS * n + FANOUTS - 1 into MEMPOOL_TXS outputs in
     *  all (one transaction that large would exceed the cluster limits). */
    std::vector<CTransactionRef> MineFanout(size_t n)
    {
        std::vector<CTransactionRef> fanouts;
        for (size_t k = FANOUTS * n; k < FANOUTS * (n + 1); ++k) {
            CMutableTransaction fanout;
            fanout.vin.emplace_back(COutPoint{coinbases.at(k)->GetHash(), 0});
            fanout.vin[0].scriptWitness.stack = {Witness()};
            const CAmount each{(coinbases[k]->vout[0].nValue - 100000) / OUTPUTS_PER_FANOUT};
            for (int i = 0; i < OUTPUTS_PER_FANOUT; ++i)
                fanout.vout.emplace_back(each, P2WSHTrue());
            fanouts.push_back(MakeTransactionRef(std::move(fanout)));
            Accept(fanouts.back());
        }
        MineDirect(/*use_mempool=*/true);
        return fanouts;
    }

    /** Fills the mempool with one padded spend of each fan-out output. */
    void SpendFanout(const std::vector<CTransactionRef>& fanouts)
    {
        const CScript padded{CScript{} << std::vector<unsigned char>(PADDING, 0x5a) << OP_DROP << OP_1};
        uint32_t count{0};
        for (const CTransactionRef& fanout : fanouts) {
            for (uint32_t i = 0; i < fanout->vout.size(); ++i, ++count) {
                CMutableTransaction spend;
                spend.vin.emplace_back(COutPoint{fanout->GetHash(), i});
                spend.vin[0].scriptWitness.stack = {Witness()};
                // Varied fees, so that selection has an order to work out.
                spend.vout.emplace_back(fanout->vout[i].nValue - 1000 - (count * 7919) % 5000, padded);
                Accept(MakeTransactionRef(std::move(spend)));
            }
        }
    }

    UniValue Call(RPCMethod (*factory)(), UniValue params)
    {
        return CallBenchRPC(factory, std::move(params), context);
    }

    node::NodeContext context;
    std::vector<CTransactionRef> coinbases;
    //! Every block this node mined, in order.
    std::vector<std::shared_ptr<const CBlock>> mined;

private:
    static std::vector<unsigned char> Witness() { return {OP_1}; }

    void Accept(const CTransactionRef& tx)
    {
        MainLock lock{cs_main};
        const MempoolAcceptResult result{
            AcceptToMemoryPool(context.chainman->GetCurrentChainstate(), tx, GetTimeSeconds(), false, false)};
        if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
            throw std::runtime_error("transaction refused: " + result.m_state.Describe());
        }
    }

    std::filesystem::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_kernel_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
};

} // namespace bench_rpc

#endif // ZARNOCK_BENCH_BENCH_RPC_NODE_H
