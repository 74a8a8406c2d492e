// Block validation beside its anchors: connecting a block of 2,000 witness
// key-hash spends with a cold signature cache against the sum of the raw
// libsecp256k1 verifications of its signatures, the same at several
// script-check worker counts against raw verification on as many threads,
// and with caches filled as mempool acceptance leaves them; the context-free checks of a 1 MB block
// against double-SHA-256 of its bytes.
#include <bench/bench_blockman.h>
#include <bench/bench_dir.h>
#include <bench/plain_threads.h>
#include <common/chainparams/chainparams.h>
#include <common/keys/key.h>
#include <common/pow/pow.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/rules/merkle.h>
#include <consensus/rules/witness_commitment.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/block_checks.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/script_check.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every benchmark that checks signatures compares its count with this one, and the coinbase's fee
// share and the reported item counts are computed from it as well.
constexpr size_t SPENDS{2000};

// Witness signature hashes commit to the value spent, so the coin put in the cache and the hash
// signed for it must both use this amount.
constexpr CAmount COIN_VALUE{COIN};
constexpr size_t CACHE_BYTES{32 << 20};

/** One block of witness key-hash spends over coins that exist only in a
 *  cache, its index entry on a real block manager, and the raw signature
 *  data of every input for the anchor. */
class SpendBlock
{
public:
    // The order of the steps matters, since each hashes what came before: the spends are signed
    // first, then committed to in the coinbase, then come the merkle root and the nonce. Only the
    // finished block gets an index entry and is written to the store. A step that fails aborts the
    // program, because no benchmark could run on half a block.
    SpendBlock()
    {
        // The signing context is shared by the whole program, so it is started only if nothing
        // else has done so already.
        if (GetSigningContext() == nullptr) StartSigningContext();
        m_dir = UniqueBenchDir("zarnock_connect_bench_");
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "blocks");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        std::vector<unsigned char> secret(32, 0x5a);
        m_key.Set(secret, true);
        const CPubKey pubkey{m_key.DerivePubKey()};
        const std::vector<unsigned char> pub(pubkey.begin(), pubkey.end());
        const uint160 id{Hash160(pub)};
        // The output script holds only version 0 and the key hash. What gets signed for such an
        // output is the longer key-hash script built next from the same hash, so the two must stay
        // in step.
        const CScript script{CScript{} << OP_0 << std::span<const unsigned char>{id.begin(), id.end()}};
        const CScript code{CScript{} << OP_DUP << OP_HASH160
                                     << std::span<const unsigned char>{id.begin(), id.end()} << OP_EQUALVERIFY
                                     << OP_CHECKSIG};

        MainLock lock{cs_main};
        CBlockIndex* genesis{m_blockman->InsertBlockHeader(m_params->GenesisBlock(), m_best)};
        // The coins stand at the block's parent: the same genesis hash goes into hashPrevBlock
        // below.
        m_coins.SetBestBlockHash(genesis->GetBlockHash());
        m_block.nVersion = 4;
        m_block.hashPrevBlock = genesis->GetBlockHash();
        m_block.nTime = m_params->GenesisBlock().nTime + 600;
        m_block.nBits = m_params->GenesisBlock().nBits;
        CMutableTransaction cb;
        cb.vin.emplace_back();
        cb.vin[0].prevout.SetNull();
        // OP_1 gives height 1 in a single byte. OP_0 brings the script to two bytes, the least a
        // coinbase script may have.
        cb.vin[0].scriptSig = CScript{} << OP_1 << OP_0;
        cb.vout.emplace_back(50 * COIN, script);
        m_block.vtx.push_back(MakeTransactionRef(cb));

        secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
        if (!secp256k1_ec_pubkey_parse(ctx, &m_pub, pub.data(), pub.size())) std::abort();
        m_pub_bytes = pub;
        // Hashing the counter gives each spend a funding id of its own, so the 2,000 inputs never
        // collide although no funding transaction exists.
        for (size_t i = 0; i < SPENDS; ++i) {
            HashWriter seed;
            seed << uint64_t{i};
            const Txid funding{Txid::FromUint256(seed.GetHash())};
            const COutPoint prevout{funding, 0};
            m_coins.InsertCoin(prevout, Coin{CTxOut{COIN_VALUE, script}, 0, false}, false);
            CMutableTransaction tx;
            tx.version = 2;
            tx.vin.emplace_back(prevout);
            tx.vout.emplace_back(COIN_VALUE - 1000, script);
            // The hash covers the input, the output and the coin's value, so all of these must be
            // final here. It leaves the witness out, which is why the signature can be added
            // afterwards.
            const uint256 hash{
                ComputeSignatureHash(code, tx, 0, SIGHASH_ALL, COIN_VALUE, SigVersion::WITNESS_V0)};
            std::vector<unsigned char> sig;
            if (!m_key.SignEcdsa(hash, sig)) std::abort();
            secp256k1_ecdsa_signature parsed;
            if (!secp256k1_ecdsa_signature_parse_der(ctx, &parsed, sig.data(), sig.size())) std::abort();
            // Kept before the hash type byte is appended: libsecp256k1 parses the bare DER
            // signature, while the witness needs the extra byte at its end.
            m_raw.push_back({parsed, hash});
            sig.push_back(SIGHASH_ALL);
            tx.vin[0].scriptWitness.stack = {sig, pub};
            m_block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        secp256k1_context_destroy(ctx);
        // Coinbase witness commitment over the spends.
        CMutableTransaction commit{*m_block.vtx[0]};
        // The commitment hashes the witness merkle root followed by this 32-byte stack element, so
        // the element must be in the coinbase before the commitment is computed.
        commit.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
        m_block.vtx[0] = MakeTransactionRef(commit);
        HashWriter hasher;
        const uint256 root{ComputeBlockWitnessMerkleRoot(m_block)};
        hasher.write(std::as_bytes(std::span{root.begin(), root.end()}));
        hasher.write(std::as_bytes(std::span{commit.vin[0].scriptWitness.stack[0]}));
        const uint256 commitment{hasher.GetHash()};
        std::vector<unsigned char> out{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        out.insert(out.end(), commitment.begin(), commitment.end());
        commit.vout.emplace_back(0, CScript(out.begin(), out.end()));
        // Each spend pays out 1000 less than it takes in, so the coinbase may claim 2,000 * 1000 =
        // 2,000,000 in fees on top of the 50 COIN. Changing the fee in the loop means changing it
        // here too.
        commit.vout[0].nValue = 50 * COIN + SPENDS * 1000;
        m_block.vtx[0] = MakeTransactionRef(commit);
        // The commitment output and the new value changed the coinbase's id, so the root can be
        // computed only now. The nonce search follows because the root is part of the header being
        // hashed.
        m_block.hashMerkleRoot = ComputeBlockTxMerkleRoot(m_block);
        while (!CheckProofOfWork(m_block.GetHash(), m_block.nBits, m_params->GetConsensus()))
            ++m_block.nNonce;
        m_index = m_blockman->InsertBlockHeader(m_block, m_best);
        // Stored like an accepted block, so its undo data can be written.
        const FlatFilePos pos{m_blockman->WriteBlock(m_block, m_index->nHeight)};
        if (pos.IsNull()) std::abort();
        // The block does not go through the usual acceptance, so its entry is filled in by hand:
        // where the data lies, 2,001 transactions with the coinbase, and the flag saying that the
        // data is there.
        m_index->nFile = pos.nFile;
        m_index->nDataPos = pos.nPos;
        m_index->nTx = static_cast<uint32_t>(m_block.vtx.size());
        m_index->nStatus |= BLOCK_HAVE_DATA;
    }
    ~SpendBlock()
    {
        // The manager has to go before its directory does. Left to the implicit member
        // destruction, it would outlive the files it works on, since members are destroyed only
        // after this body has run.
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    /** A manager over the block's store whose check queue has `workers`
     *  threads. */
    std::unique_ptr<ChainstateManager> MakeManager(ValidationCache& cache, int workers = 0)
    {
        return std::make_unique<ChainstateManager>(
            *m_blockman, cache,
            ChainstateManagerOpts{.minimum_chain_work = arith_uint256{},
                                  .assumed_valid_block = uint256{},
                                  .recycle_mode = RecycleMode::INDEX,
                                  .script_check_workers = workers});
    }

    /** Connects the block once on a throw-away cache over the coins. */
    bool Connect(ChainstateManager& chainman)
    {
        MainLock lock{cs_main};
        Chainstate chainstate{nullptr, *m_blockman, chainman};
        // Spends and new outputs land in this view, which is dropped without being flushed.
        // m_coins therefore keeps all its coins, and the same block can be connected again in the
        // next iteration.
        CCoinsViewCache view{&m_coins};
        BlockValidationState state;
        return chainstate.ConnectBlock(m_block, state, m_index, view);
    }
    // The temporary manager lives until the call returns. Callers that time this overload also
    // time the building of a manager, here one without queue workers.
    bool Connect(ValidationCache& cache) { return Connect(*MakeManager(cache)); }

    /** Fills the caches as mempool acceptance does. */
    void Prime(ValidationCache& cache)
    {
        MainLock lock{cs_main};
        // Starts at 1 because the coinbase spends no coin and has no script to check.
        for (size_t i = 1; i < m_block.vtx.size(); ++i) {
            TxValidationState state;
            PrecomputedTransactionData txdata;
            // The flags are derived from the block's own index entry. Script cache keys include
            // the flags, so results stored under other flags would not be found when the block is
            // connected.
            if (!CheckInputScripts(*m_block.vtx[i], state, m_coins,
                                   GetBlockScriptFlags(*m_index, m_params->GetConsensus()), true, true,
                                   txdata, cache)) {
                std::abort();
            }
        }
    }

    struct RawSig
    {
        secp256k1_ecdsa_signature sig;
        uint256 hash;
    };
    // One entry per spend in block order: entry i belongs to transaction i + 1, as the coinbase
    // comes first. The key is not repeated here because a single key signed them all.
    std::vector<RawSig> m_raw;
    secp256k1_pubkey m_pub;
    std::vector<unsigned char> m_pub_bytes;

private:
    std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    // This and the interrupt are handed to the block manager, so they are declared before it and
    // destroyed after it.
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::filesystem::path m_dir;
    std::unique_ptr<node::BlockManager> m_blockman;
    CBlockIndex* m_best{nullptr};
    CBlockIndex* m_index{nullptr};
    CKey m_key;
    CCoinsViewCache m_coins{&CoinsViewEmpty::Instance()};
    CBlock m_block;
};

SpendBlock& Fixture()
{
    // Built on first use and shared by the benchmarks of this block, so the signing is paid for
    // once. They fetch it ahead of their timing loops, which keeps that cost out of the results.
    static SpendBlock block;
    return block;
}

void ConnectBlockColdSigCache(benchmark::State& state)
{
    SpendBlock& block{Fixture()};
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh cache for each iteration; one kept from the last round would already hold the
        // signatures and the run would no longer be cold.
        auto cache{std::make_unique<ValidationCache>(CACHE_BYTES, CACHE_BYTES)};
        state.ResumeTiming();
        if (!block.Connect(*cache)) state.SkipWithError("block did not connect");
    }
}
BENCHMARK(ConnectBlockColdSigCache)->Unit(benchmark::kMillisecond);

void ConnectBlockAnchorRawEcdsaVerify(benchmark::State& state)
{
    SpendBlock& block{Fixture()};
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    for (auto _ : state) {
        int valid{0};
        for (const auto& raw : block.m_raw)
            valid += secp256k1_ecdsa_verify(ctx, &raw.sig, raw.hash.data(), &block.m_pub);
        if (valid != static_cast<int>(SPENDS)) state.SkipWithError("a signature did not verify");
        benchmark::DoNotOptimize(valid);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(ConnectBlockAnchorRawEcdsaVerify)->Unit(benchmark::kMillisecond);

// Beside the anchor, for reading the ratio: the same verifications each
// after parsing the compressed public key from its 33 bytes, which block
// connection must do for every input and the anchor above does once.
void ConnectBlockAnchorRawParseKeyAndVerify(benchmark::State& state)
{
    SpendBlock& block{Fixture()};
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    for (auto _ : state) {
        int valid{0};
        for (const auto& raw : block.m_raw) {
            secp256k1_pubkey pub;
            // Leaving the loop early keeps the count below SPENDS, so a key that fails to parse is
            // reported by the check after the loop.
            if (!secp256k1_ec_pubkey_parse(ctx, &pub, block.m_pub_bytes.data(), block.m_pub_bytes.size())) break;
            valid += secp256k1_ecdsa_verify(ctx, &raw.sig, raw.hash.data(), &pub);
        }
        if (valid != static_cast<int>(SPENDS)) state.SkipWithError("a signature did not verify");
        benchmark::DoNotOptimize(valid);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(ConnectBlockAnchorRawParseKeyAndVerify)->Unit(benchmark::kMillisecond);

void ConnectBlockCachedSecondPass(benchmark::State& state)
{
    SpendBlock& block{Fixture()};
    for (auto _ : state) {
        state.PauseTiming();
        auto cache{std::make_unique<ValidationCache>(CACHE_BYTES, CACHE_BYTES)};
        // Priming does the signature checks outside the timing, so the timed connection can take
        // their results from the cache.
        block.Prime(*cache);
        state.ResumeTiming();
        if (!block.Connect(*cache)) state.SkipWithError("block did not connect");
    }
}
BENCHMARK(ConnectBlockCachedSecondPass)->Unit(benchmark::kMillisecond);

// The block at -par 1, 4 and 15 (0, 3 and 14 queue workers beside the
// connecting thread), each against its signatures verified raw on as many
// plain threads. The manager and its workers start outside the timing.
void ConnectBlockParallel(benchmark::State& state)
{
    SpendBlock& block{Fixture()};
    const int par{static_cast<int>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        auto cache{std::make_unique<ValidationCache>(CACHE_BYTES, CACHE_BYTES)};
        // The connecting thread checks scripts too, hence one worker fewer than the argument: 4
        // gives 3 workers and 1 gives none.
        auto chainman{block.MakeManager(*cache, par - 1)};
        state.ResumeTiming();
        if (!block.Connect(*chainman)) state.SkipWithError("block did not connect");
        state.PauseTiming();
        // The manager was made over the cache and its workers use it, so it is torn down first.
        // Both go while the timer is paused, which keeps the joining of threads out of the result.
        chainman.reset();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SPENDS));
}
BENCHMARK(ConnectBlockParallel)->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void ConnectBlockParallelAnchorRawThreads(benchmark::State& state)
{
    SpendBlock& block{Fixture()};
    const auto threads{static_cast<size_t>(state.range(0))};
    // One context per thread, indexed by the thread's number like the work below.
    std::vector<secp256k1_context*> contexts(threads);
    for (auto& ctx : contexts)
        ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    PlainThreads plain{threads};
    for (auto _ : state) {
        std::atomic<size_t> valid{0};
        const auto work{[&](size_t t) {
            size_t ok{0};
            // Threads take every threads-th signature from their own number on. With 4 threads,
            // thread 1 checks 1, 5, 9 and so on to 1,997, 500 in all; with 15, the first five
            // check 134 each and the others 133.
            for (size_t i = t; i < block.m_raw.size(); i += threads) {
                const auto& raw{block.m_raw[i]};
                ok += static_cast<size_t>(
                    secp256k1_ecdsa_verify(contexts[t], &raw.sig, raw.hash.data(), &block.m_pub));
            }
            // Counting locally and adding once keeps the threads from contending for the atomic at
            // every signature. The total is read straight after Run, so Run must not return before
            // all threads are done.
            valid += ok;
        }};
        plain.Run(work);
        if (valid != SPENDS) state.SkipWithError("a signature did not verify");
    }
    for (auto* ctx : contexts)
        secp256k1_context_destroy(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SPENDS));
}
BENCHMARK(ConnectBlockParallelAnchorRawThreads)
    ->Arg(1)
    ->Arg(4)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/** A block of about 1 MB without witness: transactions with 1,000-byte
 *  output scripts. */
CBlock MegabyteBlock()
{
    CBlock block;
    CMutableTransaction cb;
    cb.vin.emplace_back();
    cb.vin[0].prevout.SetNull();
    cb.vin[0].scriptSig = CScript{} << OP_1 << OP_0;
    cb.vout.emplace_back(50 * COIN, CScript{} << OP_1);
    block.vtx.push_back(MakeTransactionRef(cb));
    // Growth stops at the first size of 990,000 or more. The last transaction adds little over
    // 1,000 bytes, so the block ends near 991,000 and stays below 1,000,000.
    for (uint32_t i = 0; BlockSizeWithoutWitness(block) < 990000; ++i) {
        CMutableTransaction tx;
        // These outputs do not exist, which is fine for checks that look up no coins. The counter
        // and the previous id make each transaction differ from the others. The script bytes run
        // from OP_1 to OP_16 and start over, none of them a signature operation.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(block.vtx.back()->GetHash().ToUint256()), i});
        tx.vout.emplace_back(
            1000, CScript(std::vector<unsigned char>(1000, static_cast<unsigned char>(OP_1 + i % 16))));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    return block;
}

void CheckBlockOneMegabyte(benchmark::State& state)
{
    const CBlock block{MegabyteBlock()};
    const auto params{CChainParams::MakeRegTest({})};
    for (auto _ : state) {
        // A block that passed is marked as checked, and a marked block is not checked again.
        // Without clearing the marks, every iteration after the first would time next to nothing.
        block.checked = block.checked_merkle_root = false;
        BlockValidationState check;
        // MegabyteBlock searches for no nonce, so proof of work is left out here, while the merkle
        // root it sets is verified.
        if (!CheckBlock(block, check, params->GetConsensus(), false, true))
            state.SkipWithError(check.Describe().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BlockSizeWithoutWitness(block)));
}
BENCHMARK(CheckBlockOneMegabyte)->Unit(benchmark::kMillisecond);

void CheckBlockAnchorHashBytes(benchmark::State& state)
{
    const CBlock block{MegabyteBlock()};
    DataStream s;
    s << TX_FORM_WITNESS(block);
    // Serialized once ahead of the loop so that only hashing is timed. The transactions carry no
    // witness, so this form has the same length as the one whose size the block check reports, and
    // the two byte rates compare directly.
    const std::vector<std::byte> bytes{s.begin(), s.end()};
    for (auto _ : state) {
        HashWriter hasher;
        hasher.write(bytes);
        benchmark::DoNotOptimize(hasher.GetHash());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(CheckBlockAnchorHashBytes)->Unit(benchmark::kMillisecond);

} // namespace
