// A wallet's blockConnected of a block of 2,000 transactions, 200 of which
// pay the wallet, beside its anchor: the same block's ownership tests (the
// outputs' scripts and the inputs' parents) and the same record writes, done
// directly on the wallet's database. The block's header is in the node's
// block index, so that both write the block's locator as the best block.
// The wallet has seen the block once before the timing, so its addresses
// are known: every timed connection writes the records the anchor writes.
#include <bench/bench_blocks.h>
#include <bench/bench_rpc_node.h>
#include <bench/bench_wallet.h>
#include <consensus/rules/merkle.h>
#include <node/interfaces/chain.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/validation_lock.h>
#include <util/random/random.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace wallet;

namespace {

constexpr int BLOCK_TXS{2000};
//! Every tenth transaction pays the wallet.
constexpr int WALLET_EVERY{10};
constexpr int WALLET_TXS{BLOCK_TXS / WALLET_EVERY};

/** A node, a wallet attached to its chain and a block on the node's tip
 *  whose header the node knows. */
class BlockConnectedBenchNode
{
    util::SignalInterrupt m_shutdown;
    bench_rpc::RpcBenchNode m_node;
    BenchWalletFile m_wallet;

public:
    BlockConnectedBenchNode() : m_node{/*mine=*/false}, m_wallet{"zarnock_blockconnected_bench_", WALLET_TXS}
    {
        m_node.MineDirect();
        m_node.context.shutdown_signal = &m_shutdown;
        chain = interfaces::MakeChain(m_node.context);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // The bench owns the wallet; the subscription must not.
        const std::shared_ptr<CWallet> shared{&Wallet(), [](CWallet*) {}};
        if (!CWallet::ConnectToChain(shared, *chain, false, error, warnings)) {
            throw std::runtime_error(error.untranslated);
        }
        std::vector<CScript> scripts;
        {
            LockGuard lock{Wallet().m_wallet_mutex};
            for (const CScript& script :
                 Wallet().ActiveManagerFor(OutputType::BECH32, false)->ListScriptPubKeys())
                scripts.push_back(script);
        }
        if (scripts.size() < static_cast<size_t>(WALLET_TXS))
            throw std::runtime_error("too few wallet scripts");
        BuildBlock(scripts);
        info.hash = block->GetHash();
        info.prev_hash = &block->hashPrevBlock;
        info.data = block.get();
        info.chain_time_max = block->nTime;
        // The first sight of an address also writes its address-book entry
        // and moves its descriptor's next index; a block seen once and
        // removed leaves those behind, so that every timed connection
        // writes the same records as the anchor.
        SeeOnce();
    }
    ~BlockConnectedBenchNode()
    {
        Wallet().StopChainNotifications();
        chain.reset();
    }

    CWallet& Wallet() { return m_wallet.Wallet(); }

    std::unique_ptr<interfaces::Chain> chain;
    std::shared_ptr<CBlock> block;
    interfaces::BlockInfo info;
    std::vector<Txid> wallet_txids;

private:
    void SeeOnce()
    {
        Wallet().blockConnected(kernel::ChainstateRole{}, info);
        if (!Wallet().RemoveTxs(wallet_txids)) throw std::runtime_error("the payments were not removed");
    }

    /** The coinbase, then transactions spending made-up outputs into two
     *  outputs each; every tenth pays a wallet script with its first. */
    void BuildBlock(const std::vector<CScript>& scripts)
    {
        const CBlockIndex* tip;
        {
            MainLock lock{cs_main};
            tip = m_node.context.chainman->GetCurrentChainstate().m_chain.Tip();
        }
        const Consensus::Params& consensus{m_node.context.chainman->GetConsensus()};
        block = SolvedBlockOn(*tip, CoinbaseAt(tip->nHeight + 1, 50 * COIN), consensus);
        FastRandomContext rng{/*deterministic=*/true};
        const CScript other{CScript{} << OP_1};
        for (int i = 1; i < BLOCK_TXS; ++i) {
            CMutableTransaction tx;
            tx.version = 2;
            uint256 parent;
            rng.FillBytes(parent);
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0});
            // The coinbase pays nobody in the wallet, so the last one does.
            const bool to_wallet{i % WALLET_EVERY == 0 || i == BLOCK_TXS - 1};
            tx.vout.emplace_back(10000, to_wallet ? scripts[wallet_txids.size()] : other);
            tx.vout.emplace_back(20000, other);
            block->vtx.push_back(MakeTransactionRef(std::move(tx)));
            if (to_wallet) wallet_txids.push_back(block->vtx.back()->GetHash());
        }
        block->hashMerkleRoot = ComputeBlockTxMerkleRoot(*block);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, consensus))
            ++block->nNonce;
        BlockValidationState state;
        const CBlockIndex* index{nullptr};
        if (!m_node.context.chainman->ProcessNewBlockHeaders({{block->GetBlockHeader()}}, true, state,
                                                             &index)) {
            throw std::runtime_error("the block's header was refused");
        }
        info.height = index->nHeight;
    }
};

BlockConnectedBenchNode& Node()
{
    static BlockConnectedBenchNode node;
    return node;
}

void WalletBlockConnected(benchmark::State& state)
{
    BlockConnectedBenchNode& node{Node()};
    CWallet& wallet{node.Wallet()};
    const kernel::ChainstateRole role{};
    for (auto _ : state) {
        wallet.blockConnected(role, node.info);
        state.PauseTiming();
        size_t held{0};
        {
            LockGuard lock{wallet.m_wallet_mutex};
            for (const Txid& txid : node.wallet_txids)
                held += wallet.GetWalletTx(txid) != nullptr;
        }
        if (held != node.wallet_txids.size()) return state.SkipWithError("a payment was not taken");
        if (!wallet.RemoveTxs(node.wallet_txids)) return state.SkipWithError("the payments were not removed");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}
BENCHMARK(WalletBlockConnected)->Unit(benchmark::kMillisecond);

/** The anchor: ownership of every output script and every input's parent,
 *  then the records the wallet writes for each payment (the next order
 *  position, the witness variant and the transaction) and the best-block
 *  record, all in one transaction as the wallet writes a block's records. */
void WalletBlockConnectedDirectAnchor(benchmark::State& state)
{
    BlockConnectedBenchNode& node{Node()};
    CWallet& wallet{node.Wallet()};
    const CBlock& block{*node.block};
    int64_t order_pos{0};
    for (auto _ : state) {
        size_t written{0};
        {
            LockGuard lock{wallet.m_wallet_mutex};
            GroupedWrites writes{wallet.Database()};
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                const CTransactionRef& tx{block.vtx[i]};
                bool relevant{false};
                for (const CTxOut& txout : tx->vout)
                    relevant |= wallet.IsMine(txout.scriptPubKey);
                for (const CTxIn& txin : tx->vin)
                    relevant |= wallet.GetWalletTx(txin.prevout.hash) != nullptr;
                if (!relevant) continue;
                const CWalletTx wtx{
                    tx, TxStateConfirmed{node.info.hash, node.info.height, static_cast<int32_t>(i)}};
                WalletBatch batch{wallet.Database()};
                batch.WriteOrderPosNext(++order_pos);
                written += batch.WriteTxWithVariants(wtx);
            }
            CBlockLocator locator;
            node.chain->findBlock(node.info.hash, interfaces::FoundBlock().locator(locator));
            WalletBatch{wallet.Database()}.WriteBestBlock(locator);
            if (!writes.Commit()) return state.SkipWithError("the block's records were not committed");
        }
        state.PauseTiming();
        if (written != node.wallet_txids.size()) return state.SkipWithError("a payment was not written");
        for (const Txid& txid : node.wallet_txids)
            WalletBatch{wallet.Database()}.EraseTx(txid.ToUint256());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}
BENCHMARK(WalletBlockConnectedDirectAnchor)->Unit(benchmark::kMillisecond);

} // namespace
