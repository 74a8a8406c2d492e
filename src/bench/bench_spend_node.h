// A regtest node whose coinbases pay a fixed seed's first address, and a
// wallet of that seed on it holding those coinbases and many confirmed
// made-up outputs over its addresses: the set-up of the spending and coin
// listing benchmarks.
#ifndef ZARNOCK_BENCH_BENCH_SPEND_NODE_H
#define ZARNOCK_BENCH_BENCH_SPEND_NODE_H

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
#include <util/random/random.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/spend/available.h>
#include <wallet/spend/drivers.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_spend {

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
 *  outputs over its addresses, `per_tx` to a transaction. */
class SpendBench
{
public:
    explicit SpendBench(int coins, int per_tx = 100)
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
            for (int i = 0; i < per_tx && made < coins; ++i, ++made)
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

/** The selection alone for one payment of `payment` from the bench's
 *  wallet, on its coins gathered once: the anchor of the commands and
 *  builds that select coins. */
inline void RunPaymentSelection(benchmark::State& state, SpendBench& bench, CAmount payment)
{
    wallet::CWallet& w{bench.Wallet()};
    const wallet::CCoinControl control{bench.Control()};
    LockGuard lock{w.m_wallet_mutex};
    const CFeeRate rate{RATE};
    wallet::CoinsResult coins{wallet::FindSpendableCoins(w, &control, rate, {})};
    const wallet::CoinsResult presets;
    for (auto _ : state) {
        FastRandomContext rng;
        // The parameters as a build sets them for one bech32 payment.
        wallet::SelectionParams params{rng};
        params.change_output_size = 31;
        params.change_spend_size = 68;
        params.change_output_fee = rate.FeeForSize(31);
        params.discard_feerate = CFeeRate{10000};
        params.change_cost = params.discard_feerate.FeeForSize(68) + params.change_output_fee;
        params.change_target = wallet::DrawChangeTarget(payment, params.change_output_fee, rng);
        params.smallest_change = params.discard_feerate.FeeForSize(68) + 1;
        params.target_feerate = rate;
        params.future_feerate = w.m_consolidate_fee_rate;
        params.size_without_inputs = 42;
        params.max_weight = 400000;
        auto result = wallet::ChooseInputs(w, coins, presets, payment + rate.FeeForSize(42), control, params);
        if (!result) return state.SkipWithError("no selection");
        benchmark::DoNotOptimize(result);
    }
}

} // namespace bench_spend

#endif // ZARNOCK_BENCH_BENCH_SPEND_NODE_H
