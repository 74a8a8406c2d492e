// Mempool acceptance beside its anchor: test-accepting a standard
// transaction with N witness key-hash inputs (every signature new to the
// signature cache) against N raw libsecp256k1 verifications of the same
// signatures.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <common/chainparams/chainparams.h>
#include <common/keys/key.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/serialize/hash.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/coins/coinscache.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/mempool_accept.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds one regtest node on first use and lets two benchmarks share it, its planted coins and its
// spend counter. Its constructor connects the genesis block, then writes coins straight into the
// coins cache, so nothing has to be mined. The acceptance benchmark signs a new spend for each
// iteration and only test-accepts it, which leaves the coins unspent for the next one. The anchor
// signs one such spend, pulls out its signatures and hashes, and verifies those repeatedly without
// touching the node. Both count one item per input, so their item rates compare directly.
constexpr size_t MAX_INPUTS{100};
constexpr CAmount COIN_VALUE{100000};

/** A chainstate on the regtest genesis block whose coins cache holds
 *  MAX_INPUTS witness key-hash coins of one key, and a mempool with the
 *  default (standard) policy over it. */
class AcceptNode
{
public:
    AcceptNode()
    {
        if (GetSigningContext() == nullptr) StartSigningContext();
        m_dir = UniqueBenchDir("zarnock_accept_bench_");
        std::filesystem::remove_all(m_dir);
        // The block manager created next is pointed at this directory, so it is emptied and laid
        // out first.
        std::filesystem::create_directories(m_dir / "blocks");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        m_chainman = std::make_unique<ChainstateManager>(*m_blockman, m_validation_cache,
                                                         ChainstateManager::Options{.datadir = m_dir});
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        if (!error.empty()) std::abort();

        const kernel::CacheSizes sizes{.coins_db_bytes = 1 << 20, .coins_cache_bytes = 8 << 20};
        const node::ChainstateLoadOptions options{.mempool = m_pool.get(), .coins_db_memory_only = true};
        if (std::get<0>(node::LoadChainstate(*m_chainman, sizes, options)) != node::ChainstateLoadStatus::OK)
            std::abort();
        // Needs the chainstate loaded above, and gives it a tip before the coins are added.
        ConnectGenesis();

        std::vector<unsigned char> secret(32, 0x3c);
        m_key.Set(secret, true);
        const CPubKey pubkey{m_key.DerivePubKey()};
        m_pub_bytes.assign(pubkey.begin(), pubkey.end());
        const uint160 id{Hash160(m_pub_bytes)};
        m_script = CScript{} << OP_0 << std::span<const unsigned char>{id.begin(), id.end()};
        // The script code that version 0 witness signing hashes for a key-hash output: the
        // pay-to-pubkey-hash form of the same id. The coins themselves carry m_script, so the two
        // are not interchangeable.
        m_code = CScript{} << OP_DUP << OP_HASH160 << std::span<const unsigned char>{id.begin(), id.end()}
                           << OP_EQUALVERIFY << OP_CHECKSIG;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &m_pub, m_pub_bytes.data(),
                                       m_pub_bytes.size()))
            std::abort();

        MainLock lock{cs_main};
        CCoinsViewCache& coins{Current().CoinsTip()};
        for (size_t i = 0; i < MAX_INPUTS; ++i) {
            HashWriter seed;
            seed << uint64_t{i};
            // Hashing the index gives each coin its own made-up txid, so the outpoints are
            // distinct though no transaction created them.
            const COutPoint outpoint{Txid::FromUint256(seed.GetHash()), 0};
            coins.InsertCoin(outpoint, Coin{CTxOut{COIN_VALUE, m_script}, 0, false}, false);
            m_coins.push_back(outpoint);
        }
    }
    ~AcceptNode()
    {
        {
            MainLock lock{cs_main};
            // The chainstate was given a raw pointer to the mempool at load; it is cleared under
            // the lock before teardown starts.
            Current().m_mempool = nullptr;
        }
        // The chainstate manager holds a reference to the block manager, so it goes first; the
        // directory is removed once both are gone.
        m_chainman.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    Chainstate& Current() const { return m_chainman->GetCurrentChainstate(); }

    /** A transaction spending the first `inputs` coins into one witness
     *  key-hash output, never made before: a new lock time (final, every
     *  sequence is) changes every signature hash, so no signature or script
     *  result is in the caches. */
    CTransactionRef SignedSpend(size_t inputs)
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.nLockTime = ++m_spends_made;
        // `inputs` must lie between 1 and MAX_INPUTS, as m_coins is indexed without a check.
        for (size_t i = 0; i < inputs; ++i)
            tx.vin.emplace_back(m_coins[i], CScript{}, CTxIn::SEQUENCE_FINAL);
        // The fee is 10,000 whatever the input count: one input pays out 90,000, a hundred pay out
        // 9,990,000.
        tx.vout.emplace_back(static_cast<CAmount>(inputs) * COIN_VALUE - 10000, m_script);
        // Signing waits for a second loop because SIGHASH_ALL commits to every input and output,
        // so both lists must be complete before the first hash. Witnesses are not part of that
        // hash, so filling one in leaves the other signatures valid.
        for (size_t i = 0; i < inputs; ++i) {
            const uint256 hash{ComputeSignatureHash(m_code, tx, static_cast<unsigned int>(i), SIGHASH_ALL,
                                                    COIN_VALUE, SigVersion::WITNESS_V0)};
            std::vector<unsigned char> sig;
            if (!m_key.SignEcdsa(hash, sig)) std::abort();
            // Script signatures end in a hash type byte after the DER encoding; RawSignatures
            // leaves it off again before parsing.
            sig.push_back(SIGHASH_ALL);
            tx.vin[i].scriptWitness.stack = {sig, m_pub_bytes};
        }
        return MakeTransactionRef(std::move(tx));
    }

    /** The parsed signatures and signature hashes of `tx`'s inputs. */
    std::vector<std::pair<secp256k1_ecdsa_signature, uint256>> RawSignatures(const CTransaction& tx) const
    {
        std::vector<std::pair<secp256k1_ecdsa_signature, uint256>> raw;
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            const std::vector<unsigned char>& sig{tx.vin[i].scriptWitness.stack[0]};
            secp256k1_ecdsa_signature parsed;
            if (!secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &parsed, sig.data(),
                                                     sig.size() - 1))
                std::abort();
            // Recomputed with the same script code, amount and hash type as in SignedSpend; a
            // difference in any of them would make the anchor's verifications fail.
            raw.emplace_back(parsed, ComputeSignatureHash(m_code, tx, static_cast<unsigned int>(i),
                                                          SIGHASH_ALL, COIN_VALUE, SigVersion::WITNESS_V0));
        }
        return raw;
    }

    secp256k1_pubkey m_pub;

private:
    void ConnectGenesis()
    {
        MainLock lock{cs_main};
        Chainstate& cs{Current()};
        CBlockIndex* genesis{m_blockman->LookupBlockIndex(m_params->GetConsensus().hashGenesisBlock)};
        if (genesis == nullptr) std::abort();
        CBlock block;
        if (!m_blockman->ReadBlock(block, *genesis)) std::abort();
        BlockValidationState state;
        {
            // The block is connected in a view layered over the coins tip, and its changes reach
            // the tip only through the flush, after ConnectBlock has succeeded.
            CCoinsViewCache view{&cs.CoinsTip()};
            if (!cs.ConnectBlock(block, state, genesis, view)) std::abort();
            view.Flush(/*reallocate=*/false);
        }
        cs.m_chain.AssignTip(*genesis);
        m_chainman->UpdateIBDStatus();
        cs.UpdateTip(genesis);
    }

    // The members down to the validation cache are declared ahead of the managers that refer to
    // them, so they exist before the constructor body runs and outlive those managers.
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{32 << 20, 32 << 20};
    std::filesystem::path m_dir;
    std::unique_ptr<node::BlockManager> m_blockman;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
    CKey m_key;
    std::vector<unsigned char> m_pub_bytes;
    CScript m_script;
    CScript m_code;
    std::vector<COutPoint> m_coins;
    //! Kept across benchmark runs, which repeat their iterations.
    uint32_t m_spends_made{0};
};

AcceptNode& Node()
{
    // Constructed on the first call. Both benchmarks call this ahead of their timed loops, so the
    // setup is not measured.
    static AcceptNode node;
    return node;
}

void AcceptWitnessKeyHashSpend(benchmark::State& state)
{
    AcceptNode& node{Node()};
    const size_t inputs{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        // Building and signing the spend stay outside the measurement; taking cs_main below is
        // inside it.
        state.PauseTiming();
        const CTransactionRef tx{node.SignedSpend(inputs)};
        state.ResumeTiming();
        MainLock lock{cs_main};
        const MempoolAcceptResult result{AcceptToMemoryPool(node.Current(), tx, GetTimeSeconds(),
                                                            /*bypass_limits=*/false, /*test_accept=*/true)};
        // A refused transaction may skip most of the work, so the run is reported as an error, not
        // as a fast time.
        if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
            state.SkipWithError(("not accepted: " + result.m_state.Describe()).c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs));
}
// The largest argument equals MAX_INPUTS; raising it means raising that constant too.
BENCHMARK(AcceptWitnessKeyHashSpend)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void AcceptWitnessKeyHashSpendAnchorRawEcdsaVerify(benchmark::State& state)
{
    AcceptNode& node{Node()};
    const size_t inputs{static_cast<size_t>(state.range(0))};
    // Prepared once: raw verification keeps no cache of results, so repeating the same signatures
    // costs the full work each time.
    const auto raw{node.RawSignatures(*node.SignedSpend(inputs))};
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    for (auto _ : state) {
        int valid{0};
        for (const auto& [sig, hash] : raw)
            valid += secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &node.m_pub);
        if (valid != static_cast<int>(inputs)) state.SkipWithError("a signature did not verify");
        benchmark::DoNotOptimize(valid);
    }
    secp256k1_context_destroy(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs));
}
// Same input counts as the acceptance benchmark, so each result has its counterpart.
BENCHMARK(AcceptWitnessKeyHashSpendAnchorRawEcdsaVerify)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);

} // namespace
