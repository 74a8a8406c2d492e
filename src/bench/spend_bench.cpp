// Spending from a wallet over an in-process regtest node, each beside its
// anchor:
//
// CreateWalletTransaction10000: one signed payment from a wallet of 10,000
// coins (the wallet's default partial-spend retry included; the NoRetry
// variant turns it off), beside ChooseInputs10000, the selection alone on
// the same coins gathered once.
//
// CreateFeeBumpTransaction: the unsigned replacement of an unconfirmed
// one-input payment, beside CreateReplacementSizedTransaction, a fresh
// unsigned build of the same size (same input, recipient and change).
//
// FindSpendableCoins100000: the spendable coins of a wallet of 100,000
// outputs, beside WalkOutputsSpendCheck100000, a walk of the wallet's output
// index asking only whether each output is spent.
#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_mining_node.h>
#include <common/chainparams/chainparams.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <node/interfaces/chain.h>
#include <node/kernel/notifications.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate_load.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/feebumper/feebumper.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/spend/available.h>
#include <wallet/spend/create.h>
#include <wallet/spend/drivers.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

constexpr int BLOCKS{20};
constexpr int SCRIPTS{100};
constexpr CAmount RATE{2000};

/** A regtest node whose BLOCKS blocks pay their coinbase to `payout`, with
 *  the chain interface. */
class SpendBenchNode
{
public:
    explicit SpendBenchNode(const CScript& payout) : m_dir{UniqueBenchDir("zarnock_spend_bench_")}
    {
        std::filesystem::create_directories(m_dir / "blocks");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        LoadGenesisChainstate(context, 64 << 20);
        for (int height = 1; height <= BLOCKS; ++height) {
            CMutableTransaction coinbase;
            coinbase.vin.emplace_back();
            coinbase.vin[0].prevout.SetNull();
            coinbase.vin[0].scriptSig = CScript{}.PushNumber(height) << OP_0;
            coinbase.vout.emplace_back(COIN, payout);
            const auto block{
                SolvedBlockOn(*context.chainman->ActiveTip(), std::move(coinbase), m_params->GetConsensus())};
            if (!context.chainman->ProcessNewBlock(block, true, true, nullptr))
                throw std::runtime_error("block");
            blocks.push_back(block);
        }
        chain = interfaces::MakeChain(context);
    }
    ~SpendBenchNode()
    {
        chain.reset();
        TearDownBenchNode(context, m_blockman, m_dir);
    }

    node::NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
    std::vector<std::shared_ptr<const CBlock>> blocks;

private:
    std::filesystem::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
};

/** A wallet over receiving and change managers of one fixed seed (so that
 *  a node made before it can pay its first address), on its own SQLite
 *  file; attached to `chain` when given. */
class SeedBenchWallet
{
public:
    explicit SeedBenchWallet(interfaces::Chain* chain) : m_dir{UniqueBenchDir("zarnock_spend_wallet_")}
    {
        bench_keys::SetUp();
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::OpenSQLiteDatabase(m_dir, wallet::DatabaseOptions{}, status, error);
        if (!db) throw std::runtime_error(error.untranslated);
        m_wallet = std::make_unique<wallet::CWallet>(chain, "bench", std::move(db));
        m_wallet->m_keypool_size = SCRIPTS;
        m_wallet->LoadWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(32, std::byte{0x5e}));
        for (bool internal : {false, true}) {
            auto* manager = AddManager("wpkh(" + FormatExtKey(master) + (internal ? "/1/*)" : "/0/*)"));
            m_wallet->LoadActiveScriptPubKeyMan(manager->GetManagerId(), OutputType::BECH32, internal);
            for (const CScript& script : manager->ListScriptPubKeys())
                (internal ? change_scripts : scripts).push_back(script);
        }
        std::sort(scripts.begin(), scripts.end());
        std::sort(change_scripts.begin(), change_scripts.end());
    }
    ~SeedBenchWallet()
    {
        m_wallet.reset();
        std::filesystem::remove_all(m_dir);
    }

    wallet::CWallet& Wallet() { return *m_wallet; }
    std::vector<CScript> scripts;
    std::vector<CScript> change_scripts;

private:
    wallet::DescriptorScriptPubKeyMan* AddManager(const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
        if (parsed.size() != 1) throw std::runtime_error(error);
        wallet::WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
        auto manager = std::make_unique<wallet::DescriptorScriptPubKeyMan>(*m_wallet, record, SCRIPTS);
        {
            wallet::WalletBatch batch{m_wallet->Database()};
            // The wallet lock first: the top-up registers scripts with the wallet.
            LockGuard wallet_lock{m_wallet->m_wallet_mutex};
            LockGuard lock{manager->m_desc_lock};
            for (const auto& [id, key] : keys.keys)
                manager->AddDescriptorKeyWithDB(batch, key, key.DerivePubKey());
            manager->TopUpWithDB(batch);
        }
        auto* raw = manager.get();
        m_wallet->AddManager(raw->GetManagerId(), std::move(manager));
        return raw;
    }

    std::filesystem::path m_dir;
    std::unique_ptr<wallet::CWallet> m_wallet;
};

/** A node whose coinbases pay the fixed seed's first address, and a wallet
 *  of that seed on it holding those coinbases and `coins` confirmed made-up
 *  outputs over its addresses, 100 to a transaction. */
class SpendBench
{
public:
    explicit SpendBench(int coins)
        : m_node{std::make_unique<SpendBenchNode>(SeedBenchWallet{nullptr}.scripts.at(0))},
          m_wallet{std::make_unique<SeedBenchWallet>(m_node->chain.get())}
    {
        wallet::CWallet& w{Wallet()};
        const CBlockIndex* tip{m_node->context.chainman->ActiveTip()};
        LockGuard lock{w.m_wallet_mutex};
        w.SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        for (int height = 1; height <= BLOCKS; ++height) {
            const auto& block{m_node->blocks[height - 1]};
            Insert(block->vtx[0], wallet::TxStateConfirmed{block->GetHash(), height, 0});
        }
        FastRandomContext rng{true};
        const std::vector<CScript>& scripts{m_wallet->scripts};
        for (int made = 0, n = 0; made < coins; ++n) {
            CMutableTransaction tx;
            uint256 parent;
            rng.FillBytes(std::span{parent.data(), parent.size()});
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0});
            for (int i = 0; i < 100 && made < coins; ++i, ++made)
                tx.vout.emplace_back(10000 + CAmount(rng.UniformBelow(990000)),
                                     scripts[made % scripts.size()]);
            Insert(MakeTransactionRef(std::move(tx)),
                   wallet::TxStateConfirmed{m_node->blocks[0]->GetHash(), 1, n + 1});
        }
        DestinationFromScript(m_wallet->change_scripts.at(0), change);
    }
    ~SpendBench()
    {
        m_wallet.reset();
        m_node.reset();
    }

    wallet::CWallet& Wallet() { return m_wallet->Wallet(); }
    interfaces::Chain& Chain() { return *m_node->chain; }
    //! A coinbase output the node holds unspent.
    COutPoint RealCoin(int height) const { return {m_node->blocks.at(height - 1)->vtx[0]->GetHash(), 0}; }
    //! The coin control of the payments: the benchmark's rate, change to one address.
    wallet::CCoinControl Control() const
    {
        wallet::CCoinControl control;
        control.m_fee_rate = CFeeRate{RATE};
        control.m_change_dest = change;
        return control;
    }
    void Insert(const CTransactionRef& tx, const wallet::TxState& state)
    {
        auto [it, inserted] = Wallet().mapWallet.try_emplace(tx->GetHash(), tx, state);
        Wallet().AddTxSpends(it->second);
        Wallet().RefreshTxOutputs(it->second);
    }

    CTxDestination change;
    //! Pays nothing the wallet knows.
    CTxDestination payee{WitnessV0KeyHash{uint160{}}};

private:
    std::unique_ptr<SpendBenchNode> m_node;
    std::unique_ptr<SeedBenchWallet> m_wallet;
};

SpendBench& Bench10000()
{
    static SpendBench bench{10000};
    return bench;
}

void CreateWalletTransactionRun(benchmark::State& state, CAmount max_aps_fee)
{
    SpendBench& bench{Bench10000()};
    bench.Wallet().m_max_aps_fee = max_aps_fee;
    const wallet::CCoinControl control{bench.Control()};
    for (auto _ : state) {
        auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 500000, false}},
                                                       std::nullopt, control, /*sign=*/true);
        if (!created) return state.SkipWithError(util::ResultErrorMessage(created).untranslated.c_str());
        benchmark::DoNotOptimize(created);
    }
}
void CreateWalletTransaction10000(benchmark::State& state) { CreateWalletTransactionRun(state, 0); }
void CreateWalletTransaction10000NoRetry(benchmark::State& state) { CreateWalletTransactionRun(state, -1); }
BENCHMARK(CreateWalletTransaction10000)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateWalletTransaction10000NoRetry)->Unit(benchmark::kMillisecond);

void ChooseInputs10000(benchmark::State& state)
{
    SpendBench& bench{Bench10000()};
    wallet::CWallet& w{bench.Wallet()};
    const wallet::CCoinControl control{bench.Control()};
    LockGuard lock{w.m_wallet_mutex};
    const CFeeRate rate{RATE};
    wallet::CoinsResult coins{wallet::FindSpendableCoins(w, &control, rate, {})};
    const wallet::CoinsResult presets;
    for (auto _ : state) {
        // The parameters as a build sets them for one bech32 payment.
        FastRandomContext rng;
        wallet::SelectionParams params{rng};
        params.change_output_size = 31;
        params.change_spend_size = 68;
        params.change_output_fee = rate.FeeForSize(31);
        params.discard_feerate = CFeeRate{10000};
        params.change_cost = params.discard_feerate.FeeForSize(68) + params.change_output_fee;
        params.change_target = wallet::DrawChangeTarget(500000, params.change_output_fee, rng);
        params.smallest_change = params.discard_feerate.FeeForSize(68) + 1;
        params.target_feerate = rate;
        params.future_feerate = w.m_consolidate_fee_rate;
        params.size_without_inputs = 42;
        params.max_weight = 400000;
        auto result = wallet::ChooseInputs(w, coins, presets, 500000 + rate.FeeForSize(42), control, params);
        if (!result) return state.SkipWithError("no selection");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ChooseInputs10000)->Unit(benchmark::kMillisecond);

/** An unconfirmed one-input payment of the wallet, as the wallet records a
 *  transaction it sent to the mempool. */
Txid OldPayment(SpendBench& bench)
{
    static std::optional<Txid> txid;
    if (txid) return *txid;
    wallet::CCoinControl control{bench.Control()};
    control.AddPresetInput(bench.RealCoin(1));
    control.m_add_inputs = false;
    auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 50000000, false}},
                                                   std::nullopt, control, /*sign=*/true);
    if (!created) throw std::runtime_error(util::ResultErrorMessage(created).untranslated);
    LockGuard lock{bench.Wallet().m_wallet_mutex};
    bench.Insert(created->tx, wallet::TxStateInMempool{});
    txid = created->tx->GetHash();
    return *txid;
}

void CreateFeeBumpTransaction(benchmark::State& state)
{
    SpendBench& bench{Bench10000()};
    bench.Wallet().m_max_aps_fee = 0;
    const Txid old{OldPayment(bench)};
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee{0}, new_fee{0};
        CMutableTransaction mtx;
        const auto result = wallet::feebumper::CreateFeeBumpTransaction(
            bench.Wallet(), old, wallet::CCoinControl{}, errors, old_fee, new_fee, mtx, true, {});
        if (result != wallet::feebumper::Result::Ok)
            return state.SkipWithError(errors.at(0).untranslated.c_str());
        benchmark::DoNotOptimize(mtx);
    }
}
BENCHMARK(CreateFeeBumpTransaction)->Unit(benchmark::kMillisecond);

void CreateReplacementSizedTransaction(benchmark::State& state)
{
    SpendBench& bench{Bench10000()};
    bench.Wallet().m_max_aps_fee = 0;
    OldPayment(bench);
    // The same input, recipient and change as the replacement, at its rate.
    wallet::CCoinControl control{bench.Control()};
    control.AddPresetInput(bench.RealCoin(1));
    control.m_add_inputs = true;
    control.m_min_conf = 1;
    control.m_fee_rate = CFeeRate{RATE + 5001};
    for (auto _ : state) {
        auto created = wallet::CreateWalletTransaction(bench.Wallet(), {{bench.payee, 50000000, false}},
                                                       std::nullopt, control, /*sign=*/false);
        if (!created) return state.SkipWithError(util::ResultErrorMessage(created).untranslated.c_str());
        benchmark::DoNotOptimize(created);
    }
}
BENCHMARK(CreateReplacementSizedTransaction)->Unit(benchmark::kMillisecond);

SpendBench& Bench100000()
{
    static SpendBench bench{100000};
    return bench;
}

void FindSpendableCoins100000(benchmark::State& state)
{
    SpendBench& bench{Bench100000()};
    wallet::CWallet& w{bench.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    const wallet::CCoinControl control;
    for (auto _ : state) {
        auto coins = wallet::FindSpendableCoins(w, &control, CFeeRate{RATE}, {});
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w.m_wallet_outputs.size()));
}
BENCHMARK(FindSpendableCoins100000)->Unit(benchmark::kMillisecond);

void WalkOutputsSpendCheck100000(benchmark::State& state)
{
    SpendBench& bench{Bench100000()};
    wallet::CWallet& w{bench.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        wallet::SpendExpiryCache cache;
        size_t unspent{0};
        for (const auto& [outpoint, output] : w.m_wallet_outputs)
            unspent += w.IsOutputSpent(outpoint, &cache) ? 0 : 1;
        benchmark::DoNotOptimize(unspent);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w.m_wallet_outputs.size()));
}
BENCHMARK(WalkOutputsSpendCheck100000)->Unit(benchmark::kMillisecond);

} // namespace
