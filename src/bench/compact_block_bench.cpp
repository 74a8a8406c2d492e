// A block whose transactions the mempool holds, beside its anchors: a node
// wired as the daemon, whose mempool took 3,000 one-input two-output witness
// key-hash spends (so the caches are as acceptance leaves them), receives a
// block of exactly those transactions as a compact block from a
// high-bandwidth peer and forwards it early to another; timed from the
// message's send until the tip is the block and every validation event has
// been delivered. The first anchor connects the same block with the same
// warm caches alone; the second does only the raw work under that: the
// coins cache operations (the lookups of the new outputs that the rules ask
// for on this network, the spends, the additions) and the cached script
// lookups.
#include <bench/bench_blocks.h>
#include <bench/bench_peerman_node.h>
#include <common/keys/key.h>
#include <consensus/chain/undo.h>
#include <consensus/script/interpreter.h>
#include <consensus/serialize/hash.h>
#include <node/p2p/compact_block.h>
#include <node/validation/coinbase_commitment.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/mempool_accept.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench_peerman;

constexpr size_t SPENDS{3000};
constexpr size_t FANOUTS{3};
constexpr CAmount FEE{1000};
constexpr CAmount SECOND_OUTPUT{1000};
//! The fan-outs spend the coinbases of the first FANOUTS blocks once mature.
constexpr int FANOUT_HEIGHT{104};
constexpr int ITERATIONS{8};
constexpr std::chrono::seconds ANY_TIP_AGE{std::chrono::hours{24 * 365 * 100}};

struct Spendable
{
    COutPoint point;
    CAmount value;
};

/** The one key every output of the benchmark pays, as a witness key hash. */
class PayKey
{
public:
    PayKey()
    {
        if (GetSigningContext() == nullptr) StartSigningContext();
        const std::vector<unsigned char> secret(32, 0x3c);
        m_key.Set(secret, true);
        const CPubKey pubkey{m_key.DerivePubKey()};
        m_pub.assign(pubkey.begin(), pubkey.end());
        const uint160 id{Hash160(m_pub)};
        const std::span<const unsigned char> hash{id.begin(), id.end()};
        script = CScript{} << OP_0 << hash;
        m_code = CScript{} << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG;
    }

    /** Signs every input of `tx`, which spend the outputs `spent`. */
    CTransactionRef Sign(CMutableTransaction tx, const std::vector<Spendable>& spent) const
    {
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            const uint256 hash{
                ComputeSignatureHash(m_code, tx, i, SIGHASH_ALL, spent[i].value, SigVersion::WITNESS_V0)};
            std::vector<unsigned char> sig;
            if (!m_key.SignEcdsa(hash, sig)) throw std::runtime_error("signing");
            sig.push_back(SIGHASH_ALL);
            tx.vin[i].scriptWitness.stack = {sig, m_pub};
        }
        return MakeTransactionRef(std::move(tx));
    }

    CScript script;

private:
    CKey m_key;
    std::vector<unsigned char> m_pub;
    CScript m_code;
};

const PayKey& Key()
{
    static const PayKey key;
    return key;
}

/** A solved block on `tip` of `coinbase` and `txs`, with its witness
 *  commitment. The chain starts two hours ago and its blocks are half a
 *  minute apart, so that its tip is recent enough for compact blocks to be
 *  taken from a peer. */
std::shared_ptr<CBlock> BlockOn(const CBlockIndex& tip, const std::vector<CTransactionRef>& txs,
                                const Consensus::Params& consensus, CMutableTransaction coinbase)
{
    auto block{std::make_shared<CBlock>()};
    block->nVersion = 4;
    block->hashPrevBlock = tip.GetBlockHash();
    block->nTime = tip.pprev ? tip.nTime + 30 : static_cast<uint32_t>(GetTimeSeconds() - 2 * 60 * 60);
    block->nBits = tip.nBits;
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block->vtx.insert(block->vtx.end(), txs.begin(), txs.end());
    AddWitnessCommitment(*block, &tip, consensus);
    block->hashMerkleRoot = ComputeBlockTxMerkleRoot(*block);
    while (!CheckProofOfWork(block->GetHash(), block->nBits, consensus))
        ++block->nNonce;
    return block;
}

/** Blocks 1 to FANOUT_HEIGHT: the first FANOUTS pay the key, the last
 *  splits their coinbases into SPENDS outputs to the key. Mined once. */
const std::vector<std::shared_ptr<const CBlock>>& SetUpChain()
{
    static const auto blocks{MineChain(
        "zarnock_compact_chain_", FANOUT_HEIGHT,
        [](const CBlockIndex& tip, int height, const Consensus::Params& consensus,
           const std::vector<std::shared_ptr<const CBlock>>& made) -> std::shared_ptr<CBlock> {
            if (height < FANOUT_HEIGHT) {
                CMutableTransaction coinbase{CoinbaseAt(height, COIN)};
                if (height <= static_cast<int>(FANOUTS)) coinbase.vout[0].scriptPubKey = Key().script;
                return BlockOn(tip, {}, consensus, std::move(coinbase));
            }
            std::vector<CTransactionRef> fanouts;
            for (size_t f = 0; f < FANOUTS; ++f) {
                const CTransactionRef& coinbase{made[f]->vtx[0]};
                CMutableTransaction tx;
                tx.version = 2;
                tx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
                const CAmount each{(coinbase->vout[0].nValue - 100000) / static_cast<CAmount>(SPENDS / FANOUTS)};
                for (size_t i = 0; i < SPENDS / FANOUTS; ++i)
                    tx.vout.emplace_back(each, Key().script);
                fanouts.push_back(Key().Sign(std::move(tx), {{{coinbase->GetHash(), 0}, coinbase->vout[0].nValue}}));
            }
            return BlockOn(tip, fanouts, consensus, CoinbaseAt(height, COIN));
        })};
    return blocks;
}

/** Reads and drops whatever the node has sent so far. */
void DrainAvailable(const Sock& sock)
{
    std::array<uint8_t, 65536> buf;
    while (true) {
        Sock::Event ready{0};
        if (!sock.WaitOne(std::chrono::milliseconds{0}, Sock::EV_RECV, &ready) || !(ready & Sock::EV_RECV)) return;
        if (sock.Recv(buf.data(), buf.size(), 0) <= 0) return;
    }
}

/** The daemon-wired node on the set-up chain, its high-bandwidth sending
 *  peer and a peer that wants compact blocks announced early, and the
 *  outputs the next generation of spends will use. */
class MempoolBlockBench
{
public:
    MempoolBlockBench() : m_node{ANY_TIP_AGE, /*as_daemon=*/true}
    {
        const auto& blocks{SetUpChain()};
        m_node.Load({blocks.begin(), blocks.end() - 1});
        m_node.Start();
        m_sender = m_node.HandshakenPeer(/*relay=*/false);
        m_listener = m_node.HandshakenPeer(/*relay=*/false);
        WriteAll(*m_sender, Frame("sendcmpct", SendCmpctPayload(false)));
        WriteAll(*m_listener, Frame("sendcmpct", SendCmpctPayload(true)));
        // The node picks the sender for high-bandwidth relay once a block
        // it sent has been checked.
        std::vector<unsigned char> payload;
        ByteVectorWriter{payload, 0} << TX_FORM_WITNESS(*blocks.back());
        WriteAll(*m_sender, Frame("block", std::move(payload)));
        if (!DrainUntil(*m_sender, [&] { return Node().TipHeight() == FANOUT_HEIGHT && SenderIsHighBandwidth(); }))
            throw std::runtime_error("the sender did not become a high-bandwidth peer");
        for (const auto& tx : blocks.back()->vtx) {
            if (tx->IsCoinBase()) continue;
            for (uint32_t n = 0; n < tx->vout.size(); ++n)
                m_outputs.push_back({COutPoint{tx->GetHash(), n}, tx->vout[n].nValue});
        }
        Sync();
    }

    /** Signs the next generation of spends, one of each output, and
     *  accepts them into the mempool. */
    void FillMempool()
    {
        m_txs.clear();
        for (const Spendable& coin : m_outputs) {
            CMutableTransaction tx;
            tx.version = 2;
            tx.vin.emplace_back(coin.point);
            tx.vout.emplace_back(coin.value - FEE - SECOND_OUTPUT, Key().script);
            tx.vout.emplace_back(SECOND_OUTPUT, Key().script);
            m_txs.push_back(Key().Sign(std::move(tx), {coin}));
        }
        {
            MainLock lock{cs_main};
            for (const auto& tx : m_txs) {
                const MempoolAcceptResult result{AcceptToMemoryPool(Node().chainman.GetCurrentChainstate(), tx,
                                                                    GetTimeSeconds(), false, false)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::VALID)
                    throw std::runtime_error("not accepted: " + result.m_state.Describe());
            }
        }
        if (m_node.Mempool().size() != SPENDS) throw std::runtime_error("mempool");
        Sync();
    }

    /** The block of the mempool's generation on the tip. */
    std::shared_ptr<const CBlock> NextBlock()
    {
        MainLock lock{cs_main};
        const CBlockIndex& tip{*Node().chainman.ActiveTip()};
        return BlockOn(tip, m_txs, Node().params->GetConsensus(), CoinbaseAt(tip.nHeight + 1, COIN));
    }

    /** Stores `block` without connecting it; its index entry. */
    CBlockIndex* Store(const std::shared_ptr<const CBlock>& block)
    {
        MainLock lock{cs_main};
        BlockValidationState state;
        CBlockIndex* index{nullptr};
        if (!Node().chainman.AcceptBlock(block, state, &index, true, nullptr, nullptr, true))
            throw std::runtime_error("store: " + state.Describe());
        return index;
    }

    /** Connects `block` directly, when the timed part did not. */
    void Connect(const std::shared_ptr<const CBlock>& block)
    {
        if (!Node().chainman.ProcessNewBlock(block, true, true, nullptr)) throw std::runtime_error("connect");
    }

    /** Whether the tip is `block` and the mempool is empty; takes the
     *  outputs of the confirmed generation for the next. */
    bool Confirmed(const CBlock& block)
    {
        Sync();
        if (TipHash() != block.GetHash() || m_node.Mempool().size() != 0) return false;
        m_outputs.clear();
        for (const auto& tx : m_txs)
            m_outputs.push_back({COutPoint{tx->GetHash(), 0}, tx->vout[0].nValue});
        DrainAvailable(*m_sender);
        DrainAvailable(*m_listener);
        return true;
    }

    /** Waits until the tip is `hash` (a minute at most: a rebuild that
     *  needed a round trip would never finish, as the peer does not answer). */
    bool WaitForTip(const uint256& hash)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{1}};
        while (TipHash() != hash) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds{20});
        }
        return true;
    }

    void Sync() { m_node.signals->SyncWithValidationInterfaceQueue(); }
    bench_peerman::Chain& Node() { return *m_node.chain; }
    const Sock& Sender() const { return *m_sender; }

private:
    static std::vector<unsigned char> SendCmpctPayload(bool high_bandwidth)
    {
        std::vector<unsigned char> out;
        ByteVectorWriter{out, 0} << uint8_t{high_bandwidth} << uint64_t{2};
        return out;
    }

    bool SenderIsHighBandwidth()
    {
        bool any{false};
        m_node.connman->ForEachNode([&](CNode* node) { any = any || node->m_hb_compact_to; });
        return any;
    }

    uint256 TipHash()
    {
        MainLock lock{cs_main};
        return Node().chainman.ActiveTip()->GetBlockHash();
    }

    BenchNode m_node;
    std::unique_ptr<Sock> m_sender;
    std::unique_ptr<Sock> m_listener;
    std::vector<Spendable> m_outputs;
    std::vector<CTransactionRef> m_txs;
};

std::vector<uint8_t> CompactBlockFrame(const CBlock& block)
{
    const CBlockHeaderAndShortTxIDs compact{block, 0x0123456789abcdefULL};
    CSerializedNetMsg msg{MakeCompactBlockMessage("cmpctblock", compact)};
    return Frame(msg.msg_type, std::move(msg.payload));
}

void CompactBlockFromMempool(benchmark::State& state)
{
    MempoolBlockBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.FillMempool();
        const auto block{bench.NextBlock()};
        const std::vector<uint8_t> frame{CompactBlockFrame(*block)};
        state.ResumeTiming();
        WriteAll(bench.Sender(), frame);
        if (!bench.WaitForTip(block->GetHash())) return state.SkipWithError("the block did not become the tip");
        bench.Sync();
        state.PauseTiming();
        if (!bench.Confirmed(*block)) return state.SkipWithError("the block's transactions are still in the mempool");
        state.ResumeTiming();
    }
}
BENCHMARK(CompactBlockFromMempool)->Iterations(ITERATIONS)->UseRealTime()->Unit(benchmark::kMillisecond);

/** Runs `timed` (the bench, a stored but unconnected block of the
 *  mempool's generation, its index entry; an error text or nothing) once
 *  an iteration, then connects the block outside the timing. */
template <typename Timed>
void RunOnStoredBlocks(benchmark::State& state, const Timed& timed)
{
    MempoolBlockBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.FillMempool();
        const auto block{bench.NextBlock()};
        CBlockIndex* index{bench.Store(block)};
        state.ResumeTiming();
        if (const std::optional<std::string> error{timed(bench, *block, *index)})
            return state.SkipWithError(error->c_str());
        state.PauseTiming();
        bench.Connect(block);
        if (!bench.Confirmed(*block)) return state.SkipWithError("the block was not connected");
        state.ResumeTiming();
    }
}

void CompactBlockAnchorConnectBlock(benchmark::State& state)
{
    RunOnStoredBlocks(state, [](MempoolBlockBench& bench, const CBlock& block,
                                CBlockIndex& index) -> std::optional<std::string> {
        Chainstate& chainstate{bench.Node().chainman.GetCurrentChainstate()};
        MainLock lock{cs_main};
        CCoinsViewCache view{&chainstate.CoinsTip()};
        BlockValidationState check;
        if (!chainstate.ConnectBlock(block, check, &index, view)) return check.Describe();
        return std::nullopt;
    });
}
BENCHMARK(CompactBlockAnchorConnectBlock)->Iterations(ITERATIONS)->UseRealTime()->Unit(benchmark::kMillisecond);

void CompactBlockAnchorRawCoinsAndCacheLookups(benchmark::State& state)
{
    RunOnStoredBlocks(state, [](MempoolBlockBench& bench, const CBlock& block,
                                CBlockIndex& index) -> std::optional<std::string> {
        Chainstate& chainstate{bench.Node().chainman.GetCurrentChainstate()};
        ValidationCache& cache{bench.Node().validation_cache};
        const script_verify_flags flags{GetBlockScriptFlags(index, bench.Node().params->GetConsensus())};
        MainLock lock{cs_main};
        CCoinsViewCache view{&chainstate.CoinsTip()};
        // Regtest names no height from which outputs cannot repeat earlier
        // ones: each new output is looked up first.
        size_t overwrites{0};
        for (const auto& tx : block.vtx) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n)
                overwrites += view.HaveCoin(COutPoint{tx->GetHash(), n});
        }
        if (overwrites != 0) return "an output exists already";
        size_t hits{0};
        for (const auto& tx : block.vtx) {
            if (!tx->IsCoinBase())
                hits += cache.m_script_execution_cache.Contains(ScriptExecutionCacheKey(cache, *tx, flags), true);
            CTxUndo undo;
            ApplyTxToCoins(*tx, view, undo, index.nHeight);
            benchmark::DoNotOptimize(undo.spent_coins.data());
        }
        if (hits != SPENDS) return "a script lookup missed";
        return std::nullopt;
    });
}
BENCHMARK(CompactBlockAnchorRawCoinsAndCacheLookups)
    ->Iterations(ITERATIONS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
