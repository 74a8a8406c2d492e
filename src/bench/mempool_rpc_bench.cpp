// The mempool and fee commands beside the work they cannot avoid.
//
// GetRawMempoolVerbose50k: getrawmempool true over 50,000 entries (pairs of
// parent and child), against WriteEntryObjects50k, which builds and writes
// 50,000 objects of the same 22 members with the JSON type directly; and
// CopyEntries50k, the part of the call that holds the mempool lock (its
// time over the call's is the share of the call the lock is held).
//
// FeerateDiagram50k: getmempoolfeeratediagram over the same mempool,
// against CTxMemPool::FeerateDiagram; FeerateDiagramPaired50k times the two
// in turns within each iteration and reports the median ratio.
//
// SendRawTransaction: sendrawtransaction of a 1-in-1-out spend of a
// confirmed output, against SubmitAndRelayTransaction of the decoded
// transaction. SubmitPackage25: submitpackage of 24 parents and their child,
// against AcceptPackageToMemoryPool of the decoded package;
// SubmitPackagePaired25 times the two in turns within each iteration and
// reports the median ratio.
//
// EstimateSmartFee: estimatesmartfee 6 on an idle signal queue and an
// estimator with 300 blocks of history, against the estimator manager's
// estimate for the same target.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <bench/bench_rpc_node.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/addresstype.h>
#include <common/pow/pow.h>
#include <common/textforms/core_io.h>
#include <consensus/rules/merkle.h>
#include <crypto/hash/sha256.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/notifications.h>
#include <node/kernel/removal_reason.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/net/addrman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/p2p/peerman.h>
#include <node/rpc/fees.h>
#include <node/rpc/mempool.h>
#include <node/rpc/mempool_commands.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/mempool_accept.h>
#include <node/validation/script_check.h>
#include <test/fixtures/fee_estimator_sim.h>
#include <test/fixtures/mempool_builders.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/task_runner.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t POOL_ENTRIES{50000};

using bench_rpc::ImmediateRunner;
using bench_rpc::P2WSHTrue;
using bench_rpc::SetUpProcessOnce;

UniValue Call(node::NodeContext& context, RPCMethod (*factory)(), UniValue params)
{
    return CallBenchRPC(factory, std::move(params), context);
}

UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::JARR};
    for (const UniValue& value : values)
        params.append(value);
    return params;
}

// ---- A mempool of 50,000 entries without a chain ---------------------------

struct BigPool
{
    BigPool() : pool{test_mempool::TestOptions(), error}
    {
        for (uint32_t i = 0; i < POOL_ENTRIES / 2; ++i) {
            const CTransactionRef parent{
                test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(i)}, 2, 2 * i)};
            const CTransactionRef child{
                test_mempool::MakeTx({COutPoint{parent->GetHash(), 0}}, 1, 2 * i + 1)};
            test_mempool::AddToPool(pool, parent, 1000 + i % 977, i);
            test_mempool::AddToPool(pool, child, 500 + i % 1409, i);
        }
        context.mempool.reset(&pool);
    }
    ~BigPool() { context.mempool.release(); }

    bilingual_str error;
    CTxMemPool pool;
    node::NodeContext context;
};

BigPool& TheBigPool()
{
    static BigPool big;
    return big;
}

void GetRawMempoolVerbose50k(benchmark::State& state)
{
    BigPool& big{TheBigPool()};
    const UniValue params{Params({true})};
    if (Call(big.context, &getrawmempool, params).size() != POOL_ENTRIES) {
        state.SkipWithError("mempool not filled");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Call(big.context, &getrawmempool, params).to_json());
    }
}

//! Exactly the span of getrawmempool true that holds the mempool lock:
//! taking it and the copy made under it. Making the copy's room and
//! freeing it are not timed, as the call does both without the lock.
void CopyEntries50k(benchmark::State& state)
{
    BigPool& big{TheBigPool()};
    const bool with_rbf{IsDeprecatedRPCFeatureEnabled("vip125")};
    for (auto _ : state) {
        state.PauseTiming();
        MempoolContentsCopy copy;
        copy.entries.resize(big.pool.size());
        state.ResumeTiming();
        {
            LockGuard lock{big.pool.m_mutex};
            CopyMempoolContentsLocked(big.pool, with_rbf, copy);
        }
        benchmark::DoNotOptimize(copy.entries.data());
        state.PauseTiming();
        copy = {};
        state.ResumeTiming();
    }
}

//! The anchor: the same objects built straight from values at hand.
void WriteEntryObjects50k(benchmark::State& state)
{
    BigPool& big{TheBigPool()};
    const std::vector<MempoolEntryFields> entries{CopyMempoolContents(big.pool)};
    struct Texts
    {
        std::string txid, wtxid, parent, child;
    };
    std::vector<Texts> texts;
    texts.reserve(entries.size());
    for (const MempoolEntryFields& e : entries)
        texts.push_back({e.txid.HexText(), e.wtxid.HexText(), e.parents.empty() ? "" : e.parents[0].HexText(),
                         e.children.empty() ? "" : e.children[0].HexText()});
    for (auto _ : state) {
        UniValue objects{UniValue::JOBJ};
        objects.reserve_values(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const MempoolEntryFields& e{entries[i]};
            UniValue info{UniValue::JOBJ};
            info.append_pair("vsize_adjusted", e.vsize_adjusted);
            info.append_pair("vsize", e.vsize_adjusted);
            info.append_pair("vsize_vip141", e.vsize_vip141);
            info.append_pair("weight", e.weight);
            info.append_pair("time", e.time);
            info.append_pair("height", static_cast<uint64_t>(e.height));
            info.append_pair("descendantcount", e.descendants.count);
            info.append_pair("descendantsize", e.descendants.vsize);
            info.append_pair("ancestorcount", e.ancestors.count);
            info.append_pair("ancestorsize", e.ancestors.vsize);
            info.append_pair("wtxid", texts[i].wtxid);
            info.append_pair("chunkweight", e.chunk.size);
            UniValue fees{UniValue::JOBJ};
            fees.append_pair("base", AmountToUniValue(e.base_fee));
            fees.append_pair("modified", AmountToUniValue(e.modified_fee));
            fees.append_pair("ancestor", AmountToUniValue(e.ancestors.modified_fees));
            fees.append_pair("descendant", AmountToUniValue(e.descendants.modified_fees));
            fees.append_pair("chunk", AmountToUniValue(e.chunk.fee));
            info.append_pair("fees", std::move(fees));
            UniValue depends{UniValue::JARR};
            if (!texts[i].parent.empty()) depends.append(texts[i].parent);
            info.append_pair("depends", std::move(depends));
            UniValue spent_by{UniValue::JARR};
            if (!texts[i].child.empty()) spent_by.append(texts[i].child);
            info.append_pair("spentby", std::move(spent_by));
            info.append_pair("unbroadcast", e.unbroadcast);
            objects.append_pair(texts[i].txid, std::move(info));
        }
        benchmark::DoNotOptimize(objects.to_json());
    }
}

void FeerateDiagram50k(benchmark::State& state)
{
    BigPool& big{TheBigPool()};
    const UniValue params{UniValue::JARR};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Call(big.context, &getmempoolfeeratediagram, params).to_json());
    }
}

void MempoolFeerateDiagramDirect50k(benchmark::State& state)
{
    BigPool& big{TheBigPool()};
    for (auto _ : state) {
        LockGuard lock{big.pool.m_mutex};
        benchmark::DoNotOptimize(big.pool.FeerateDiagram());
    }
}

//! The command and its anchor in turns, each iteration timing one of each
//! (the order alternating) from cold caches. The walk over the chunk index
//! chases pointers: repeated back to back, as in the anchor's own
//! benchmark, it runs from whatever part of the mempool the shared cache
//! kept since the last walk, between two and three times faster than cold
//! and varying with the load of the other processes, while the command's
//! JSON displaces that part before each of its walks. Reports both medians
//! and the median of the per-iteration ratios.
void FeerateDiagramPaired50k(benchmark::State& state)
{
    BigPool& big{TheBigPool()};
    const UniValue params{UniValue::JARR};
    const auto command{[&] {
        const auto start{std::chrono::steady_clock::now()};
        benchmark::DoNotOptimize(Call(big.context, &getmempoolfeeratediagram, params).to_json());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }};
    const auto anchor{[&] {
        const auto start{std::chrono::steady_clock::now()};
        {
            LockGuard lock{big.pool.m_mutex};
            benchmark::DoNotOptimize(big.pool.FeerateDiagram());
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }};
    // Written over before each call, so that both start from caches that
    // hold none of the mempool, as after the other work of a node.
    std::vector<unsigned char> evict(std::size_t{64} << 20);
    const auto cold{[&](auto call) {
        for (size_t i = 0; i < evict.size(); i += 64)
            evict[i] = static_cast<unsigned char>(evict[i] + 1);
        benchmark::ClobberMemory();
        return call();
    }};
    std::vector<double> command_ms, anchor_ms, ratios;
    for (auto _ : state) {
        const bool command_first{command_ms.size() % 2 == 0};
        const double first{command_first ? cold(command) : cold(anchor)};
        const double second{command_first ? cold(anchor) : cold(command)};
        command_ms.push_back(command_first ? first : second);
        anchor_ms.push_back(command_first ? second : first);
        ratios.push_back(command_ms.back() / anchor_ms.back());
    }
    const auto median{[](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    }};
    state.counters["command_ms"] = median(command_ms);
    state.counters["anchor_ms"] = median(anchor_ms);
    state.counters["ratio"] = median(ratios);
}

// ---- A regtest node with spendable confirmed outputs ------------------------

class ChainNode
{
    //! Spent by the fan-outs, so mined first and matured by 100 more blocks.
    static constexpr int FANOUTS{30};

public:
    //! Outputs of the confirmed fan-outs, in order.
    std::vector<COutPoint> outputs;
    std::vector<CAmount> values;

    ChainNode() : m_dir{UniqueBenchDir("zarnock_mempool_rpc_bench_")}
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
        mempool_options.signals = context.validation_signals.get();
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(mempool_options, error);
        LoadGenesisChainstate(context, 256 << 20);
        context.mempool->SetInitialLoadFinished(true);
        context.connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroup, *m_params, true,
                                                     std::make_shared<CThreadInterrupt>());
        context.peerman = PeerManager::make(*context.connman, m_addrman, nullptr, *context.chainman,
                                            *context.mempool, m_warnings, {});
        context.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
            m_dir / "block_policy.dat", false, m_dir / "mempool_policy.dat", context.mempool.get(),
            context.chainman.get());
        for (int i = 0; i < 100 + FANOUTS; ++i)
            m_coinbases.push_back(Mine({})->vtx[0]);
        // Thirty fan-outs of 1,000 outputs each, confirmed, so that spends
        // of them are independent clusters: enough for nine repetitions of
        // every benchmark over this node in one run.
        std::vector<CTransactionRef> fanouts;
        for (size_t k = 0; k < FANOUTS; ++k) {
            CMutableTransaction fanout;
            fanout.vin.emplace_back(COutPoint{m_coinbases[k]->GetHash(), 0});
            fanout.vin[0].scriptWitness.stack = {{OP_1}};
            const CAmount each{(m_coinbases[k]->vout[0].nValue - 1000000) / 1000};
            for (int i = 0; i < 1000; ++i)
                fanout.vout.emplace_back(each, P2WSHTrue());
            fanouts.push_back(MakeTransactionRef(std::move(fanout)));
        }
        // Fifteen fan-outs weigh about 2.6 million units: two blocks hold
        // them all.
        const auto half{fanouts.begin() + FANOUTS / 2};
        Mine({fanouts.begin(), half});
        Mine({half, fanouts.end()});
        if (context.mempool->size() != 0) throw std::runtime_error("fan-outs left unconfirmed");
        for (const CTransactionRef& fanout : fanouts) {
            for (uint32_t i = 0; i < fanout->vout.size(); ++i) {
                outputs.emplace_back(fanout->GetHash(), i);
                values.push_back(fanout->vout[i].nValue);
            }
        }
    }
    ~ChainNode()
    {
        context.fee_estimator_man.reset();
        context.peerman.reset();
        context.connman.reset();
        {
            MainLock lock{cs_main};
            context.chainman->GetCurrentChainstate().ForceFlushStateToDisk();
        }
        context.chainman.reset();
        context.mempool.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    //! A spend of the next unused output into `outputs` outputs.
    CTransactionRef NextSpend(CAmount fee, uint32_t count = 1)
    {
        const size_t i{m_next++};
        if (i >= outputs.size()) throw std::runtime_error("outputs used up");
        return Spend({outputs[i]}, values[i], fee, count);
    }

    static CTransactionRef Spend(const std::vector<COutPoint>& inputs, CAmount value, CAmount fee,
                                 uint32_t count = 1)
    {
        CMutableTransaction tx;
        tx.version = 2;
        for (const COutPoint& in : inputs) {
            tx.vin.emplace_back(in);
            tx.vin.back().scriptWitness.stack = {{OP_1}};
        }
        for (uint32_t k = 0; k < count; ++k)
            tx.vout.emplace_back((value - fee) / count, P2WSHTrue());
        return MakeTransactionRef(std::move(tx));
    }

    /** A package: `parents` spends of unused outputs (two outputs each) and
     *  one child of all of them. */
    Package NextPackage(size_t parents)
    {
        Package package;
        std::vector<COutPoint> child_inputs;
        CAmount child_value{0};
        for (size_t p = 0; p < parents; ++p) {
            package.push_back(NextSpend(2000, 2));
            child_inputs.emplace_back(package.back()->GetHash(), 0);
            child_value += package.back()->vout[0].nValue;
        }
        package.push_back(Spend(child_inputs, child_value, 20000));
        return package;
    }

    node::NodeContext context;

private:
    //! Mines a block of `txs`, which go through the mempool first.
    std::shared_ptr<const CBlock> Mine(const std::vector<CTransactionRef>& txs)
    {
        for (const CTransactionRef& tx : txs) {
            MainLock lock{cs_main};
            const MempoolAcceptResult result{AcceptToMemoryPool(context.chainman->GetCurrentChainstate(), tx,
                                                                GetTimeSeconds(), false, false)};
            if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                throw std::runtime_error("refused: " + result.m_state.Describe());
            }
        }
        return MineTemplateBlock(context, P2WSHTrue(), /*use_mempool=*/!txs.empty());
    }

    std::filesystem::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_kernel_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
    NetGroupManager m_netgroup{{}, {}};
    AddrMan m_addrman{m_netgroup, true, 0};
    node::Warnings m_warnings;
    std::vector<CTransactionRef> m_coinbases;
    size_t m_next{0};
};

ChainNode& TheChainNode()
{
    static ChainNode node;
    return node;
}

void SendRawTransaction(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    for (auto _ : state) {
        state.PauseTiming();
        UniValue params{Params({TransactionToHex(*node.NextSpend(1000))})};
        state.ResumeTiming();
        // Moved into the request, as the server moves the parameters out of
        // the parsed request body.
        benchmark::DoNotOptimize(Call(node.context, &sendrawtransaction, std::move(params)));
    }
}

void BroadcastTransactionDirect(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    for (auto _ : state) {
        state.PauseTiming();
        const CTransactionRef tx{node.NextSpend(1000)};
        state.ResumeTiming();
        std::string error;
        const node::TransactionError result{node::SubmitAndRelayTransaction(
            node.context, tx, error, 10000, node::BroadcastMethod::MempoolAndRelay, true)};
        if (result != node::TransactionError::NoError) state.SkipWithError(error.c_str());
    }
}

/** Takes the packages a run put into the mempool out again, after its timed
 *  loop. Each package run then starts from the same mempool, whichever of
 *  the two ran before it: left in, the 500 transactions of every run made
 *  the mempool of each later run larger, and acceptance slows as it grows,
 *  so in the default order the command always met the smaller mempool.
 *  Only the txids are kept during the run, so that the transactions the
 *  run builds are freed at the same points as without the removal. */
void RemovePackages(ChainNode& node, const std::vector<Txid>& txids)
{
    CTxMemPool& pool{*node.context.mempool};
    MainLock lock{cs_main};
    LockGuard pool_lock{pool.m_mutex};
    for (const Txid& txid : txids) {
        if (const CTransactionRef tx{pool.get(txid)}) pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
    }
}

//! The txids of a package, added to those of the run.
void NoteTxids(const Package& package, std::vector<Txid>& txids)
{
    for (const CTransactionRef& tx : package)
        txids.push_back(tx->GetHash());
}

void SubmitPackage25(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    std::vector<Txid> submitted;
    for (auto _ : state) {
        state.PauseTiming();
        // The built transactions are freed before the timer runs again.
        UniValue params{[&] {
            const Package package{node.NextPackage(24)};
            NoteTxids(package, submitted);
            UniValue hexes{UniValue::JARR};
            for (const CTransactionRef& tx : package)
                hexes.append(TransactionToHex(*tx));
            return Params({std::move(hexes)});
        }()};
        state.ResumeTiming();
        // Moved into the request, as the server moves the parameters out of
        // the parsed request body.
        const UniValue result{Call(node.context, &submitpackage, std::move(params))};
        if (result["package_msg"].get_str() != "success") state.SkipWithError("package refused");
    }
    RemovePackages(node, submitted);
}

void AcceptPackageDirect25(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    std::vector<Txid> accepted;
    for (auto _ : state) {
        state.PauseTiming();
        const Package package{node.NextPackage(24)};
        NoteTxids(package, accepted);
        state.ResumeTiming();
        MainLock lock{cs_main};
        const PackageMempoolAcceptResult result{
            AcceptPackageToMemoryPool(node.context.chainman->GetCurrentChainstate(), *node.context.mempool,
                                      package, false, std::nullopt)};
        if (result.m_state.GetResult() != PackageValidationResult::PACKAGE_NONE) {
            state.SkipWithError("package refused");
        }
    }
    RemovePackages(node, accepted);
}

//! The two package benchmarks in turns within each iteration, the order
//! alternating, each on a package of its own: both meet the same mempool
//! (it grows by two packages an iteration) and the same load of the other
//! processes, which runs of their own, one after the other, do not. Each
//! side's span holds what the benchmark of its own times. Reports both
//! medians and the median of the per-iteration ratios.
void SubmitPackagePaired25(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    std::vector<Txid> added;
    using Clock = std::chrono::steady_clock;
    const auto micros{[](Clock::time_point start) {
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }};
    bool refused{false};
    const auto command{[&](UniValue params) {
        const auto start{Clock::now()};
        {
            // Moved into the request, as the server moves the parameters
            // out of the parsed request body; the request frees them before
            // the call returns.
            const UniValue result{Call(node.context, &submitpackage, std::move(params))};
            refused = refused || result["package_msg"].get_str() != "success";
        }
        return micros(start);
    }};
    const auto anchor{[&](Package package) {
        const auto start{Clock::now()};
        {
            const Package held{std::move(package)};
            MainLock lock{cs_main};
            const PackageMempoolAcceptResult result{AcceptPackageToMemoryPool(
                node.context.chainman->GetCurrentChainstate(), *node.context.mempool, held, false, std::nullopt)};
            refused = refused || result.m_state.GetResult() != PackageValidationResult::PACKAGE_NONE;
        }
        return micros(start);
    }};
    std::vector<double> command_us, anchor_us, ratios;
    for (auto _ : state) {
        state.PauseTiming();
        UniValue params{[&] {
            const Package package{node.NextPackage(24)};
            NoteTxids(package, added);
            UniValue hexes{UniValue::JARR};
            for (const CTransactionRef& tx : package)
                hexes.append(TransactionToHex(*tx));
            return Params({std::move(hexes)});
        }()};
        Package package{node.NextPackage(24)};
        NoteTxids(package, added);
        state.ResumeTiming();
        if (command_us.size() % 2 == 0) {
            command_us.push_back(command(std::move(params)));
            anchor_us.push_back(anchor(std::move(package)));
        } else {
            anchor_us.push_back(anchor(std::move(package)));
            command_us.push_back(command(std::move(params)));
        }
        ratios.push_back(command_us.back() / anchor_us.back());
    }
    RemovePackages(node, added);
    if (refused) state.SkipWithError("package refused");
    const auto median{[](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    }};
    state.counters["command_us"] = median(command_us);
    state.counters["anchor_us"] = median(anchor_us);
    state.counters["ratio"] = median(ratios);
}

//! Feeds the estimator manager 300 blocks of confirmations at four rates.
void FeedHistoryOnce(ChainNode& node)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        FeeRateEstimatorManager& manager{*node.context.fee_estimator_man};
        // The blocks hold only a coinbase: what they confirm is given as the
        // removed transactions.
        const auto block{[] {
            auto made{std::make_shared<CBlock>()};
            CMutableTransaction coinbase;
            coinbase.vin.emplace_back(COutPoint{});
            coinbase.vout.emplace_back(1, P2WSHTrue());
            made->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
            return std::shared_ptr<const CBlock>{made};
        }()};
        std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> due;
        uint32_t id{1};
        for (unsigned int height = 1; height <= 300; ++height) {
            manager.MempoolTransactionsRemovedForBlock(block, due[height], height);
            for (const auto& [rate, delay] : {std::pair{40000, 1}, {16000, 3}, {8000, 7}, {4000, 21}}) {
                for (int k = 0; k < 2; ++k) {
                    const CTransactionRef tx{test_fees::MakeUniqueTx(id++)};
                    const CAmount fee{rate * test_fees::SIM_VSIZE / 1000};
                    manager.TransactionAddedToMempool(test_fees::TrackableInfo(tx, fee, height), 0);
                    due[height + delay].push_back({tx, fee, test_fees::SIM_VSIZE, height});
                }
            }
        }
    });
}

void EstimateSmartFee(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    FeedHistoryOnce(node);
    UniValue options{UniValue::JOBJ};
    options.append_pair("fee_rate_estimator", "block_policy");
    const UniValue params{Params({6, "economical", options})};
    if (!Call(node.context, &estimatesmartfee, params).lookup_key("feerate").is_number()) {
        state.SkipWithError("no estimate");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Call(node.context, &estimatesmartfee, params));
    }
}

void EstimatorManagerEstimate(benchmark::State& state)
{
    ChainNode& node{TheChainNode()};
    FeedHistoryOnce(node);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            node.context.fee_estimator_man->GetFeeRateEstimateBySource(FeeSource::BlockPolicy, 6, false));
    }
}

} // namespace

BENCHMARK(GetRawMempoolVerbose50k)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteEntryObjects50k)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyEntries50k)->Unit(benchmark::kMillisecond);
BENCHMARK(FeerateDiagram50k)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolFeerateDiagramDirect50k)->Unit(benchmark::kMillisecond);
BENCHMARK(FeerateDiagramPaired50k)->Unit(benchmark::kMillisecond);
BENCHMARK(SendRawTransaction)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BroadcastTransactionDirect)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(SubmitPackage25)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptPackageDirect25)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(SubmitPackagePaired25)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(EstimateSmartFee)->Unit(benchmark::kMicrosecond);
BENCHMARK(EstimatorManagerEstimate)->Unit(benchmark::kMicrosecond);
