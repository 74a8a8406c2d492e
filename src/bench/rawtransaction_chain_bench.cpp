// Raw-transaction commands over a regtest chain whose last block holds 3,000
// transactions, each beside its anchor: getrawtransaction at verbosity 0
// with the transaction index against TxIndex::FindTx plus TransactionToHex,
// and at verbosity 2 against reading the block and its undo data;
// signrawtransactionwithkey of 100 P2WPKH inputs against SignTransactionInputs
// over the same inputs; gettxoutproof with a block hash against reading the
// block and building its MerkleBlock. Each command runs through its factory
// and RPCMethod::HandleRequest over the node context, as the RPC server
// calls it.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/script/sign.h>
#include <consensus/chain/merkleblock.h>
#include <node/blockstorage/undo_data.h>
#include <node/index/txindex.h>
#include <node/interfaces/chain.h>
#include <node/rpc/rawtransaction.h>
#include <node/rpc/rawtransaction_util.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

//! The inputs of the signing benchmarks.
constexpr uint32_t SIGNED_INPUTS{100};

/** The benchmark node with its chain, the synced transaction index
 *  installed as the node's, the 3,000-transaction block, and the key and
 *  coins of SIGNED_INPUTS confirmed P2WPKH outputs. */
class RawTxChain
{
public:
    RawTxChain()
    {
        bench_keys::SetUp();
        SelectChainParams(ChainType::Regtest);
        UseBenchDataDir(m_dir);
        FundKeyOutputs();
        m_node.SpendFanout(m_node.MineFanout(0));
        m_node.MineDirect(/*use_mempool=*/true);
        big_block = m_node.mined.back();
        if (big_block->vtx.size() != size_t{bench_rpc::MEMPOOL_TXS} + 1)
            throw std::runtime_error("block size");
        {
            MainLock lock{cs_main};
            big_index = m_node.context.chainman->m_blockman.LookupBlockIndex(big_block->GetHash());
        }
        StartIndex();
    }
    ~RawTxChain()
    {
        if (g_txindex) {
            g_txindex->Interrupt();
            g_txindex->Stop();
            g_txindex.reset();
        }
        std::filesystem::remove_all(m_dir);
    }

    UniValue Call(RPCMethod (*factory)(), UniValue params) { return m_node.Call(factory, std::move(params)); }
    node::BlockManager& BlockMan() { return m_node.context.chainman->m_blockman; }

    std::shared_ptr<const CBlock> big_block;
    const CBlockIndex* big_index{nullptr};
    CKey key;
    //! The unsigned spend of every key output, and the coins it spends.
    CMutableTransaction spend;
    std::map<COutPoint, Coin> coins;

private:
    /** Mempool: one transaction that splits coinbase 3 into the key's
     *  outputs; the fan-out block confirms it. */
    void FundKeyOutputs()
    {
        key = CKey::GenerateRandom(/*compressed=*/true);
        const CScript script{ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()})};
        const CTransactionRef& coinbase{m_node.coinbases.at(bench_rpc::FANOUTS)};
        CMutableTransaction fund;
        fund.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
        fund.vin[0].scriptWitness.stack = {bench_rpc::RpcBenchNode::Witness()};
        const CAmount each{(coinbase->vout[0].nValue - 100000) / SIGNED_INPUTS};
        for (uint32_t i = 0; i < SIGNED_INPUTS; ++i)
            fund.vout.emplace_back(each, script);
        const CTransactionRef funded{MakeTransactionRef(std::move(fund))};
        m_node.Accept(funded);
        CAmount total{0};
        for (uint32_t i = 0; i < SIGNED_INPUTS; ++i) {
            const COutPoint outpoint{funded->GetHash(), i};
            spend.vin.emplace_back(outpoint);
            coins.emplace(outpoint, Coin{funded->vout[i], /*height=*/bench_rpc::INITIAL_BLOCKS + 1, false});
            total += each;
        }
        spend.vout.emplace_back(total - 200000, bench_rpc::P2WSHTrue());
    }

    void StartIndex()
    {
        g_txindex =
            std::make_unique<TxIndex>(interfaces::MakeChain(m_node.context), 8 << 20, /*f_memory=*/false,
                                      /*f_wipe=*/true);
        if (!g_txindex->Initialize() || !g_txindex->StartBackgroundSync())
            throw std::runtime_error("txindex");
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{5}};
        while (!g_txindex->GetSyncSummary().synced) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("txindex sync");
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    std::filesystem::path m_dir{UniqueBenchDir("zarnock_rawtx_chain_bench_")};
    bench_rpc::RpcBenchNode m_node;
};

RawTxChain& Chain()
{
    static RawTxChain chain;
    SelectChainParams(ChainType::Regtest);
    return chain;
}

//! The txid of transaction i of the big block, the coinbase left out.
const CTransactionRef& BigBlockTx(const RawTxChain& chain, size_t i)
{
    return chain.big_block->vtx[1 + i % bench_rpc::MEMPOOL_TXS];
}

/** getrawtransaction of each transaction of the big block in turn at
 *  `verbosity`; `check` sees every result. */
template<typename Check> void CallGetRawTransaction(benchmark::State& state, int verbosity, Check check)
{
    RawTxChain& chain{Chain()};
    size_t i{0};
    for (auto _ : state) {
        UniValue params{UniValue::JARR};
        params.append(BigBlockTx(chain, i++)->GetHash().HexText());
        params.append(verbosity);
        check(chain.Call(getrawtransaction, std::move(params)));
    }
}

void GetRawTransactionVerbosity0(benchmark::State& state)
{
    CallGetRawTransaction(state, 0, [](const UniValue& hex) {
        if (!hex.is_string()) std::abort();
    });
}

void TxIndexFindTxToHexDirect(benchmark::State& state)
{
    RawTxChain& chain{Chain()};
    size_t i{0};
    for (auto _ : state) {
        const auto found{g_txindex->FindTx(BigBlockTx(chain, i++)->GetHash())};
        if (!found) std::abort();
        benchmark::DoNotOptimize(TransactionToHex(*found->tx));
    }
}

void GetRawTransactionVerbosity2(benchmark::State& state)
{
    CallGetRawTransaction(state, 2, [](const UniValue& result) {
        if (result.lookup_key("fee").is_null()) std::abort();
    });
}

void ReadBlockAndUndoDirect(benchmark::State& state)
{
    RawTxChain& chain{Chain()};
    for (auto _ : state) {
        CBlockUndo undo;
        CBlock block;
        if (!chain.BlockMan().ReadBlockUndo(undo, *chain.big_index) ||
            !chain.BlockMan().ReadBlock(block, *chain.big_index)) {
            std::abort();
        }
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(undo);
    }
}

void SignRawTransactionWithKey100(benchmark::State& state)
{
    RawTxChain& chain{Chain()};
    const std::string hex{TransactionToHex(CTransaction{chain.spend})};
    const std::string secret{FormatSecret(chain.key)};
    for (auto _ : state) {
        UniValue keys{UniValue::JARR};
        keys.append(secret);
        UniValue params{UniValue::JARR};
        params.append(hex);
        params.append(std::move(keys));
        const UniValue result{chain.Call(signrawtransactionwithkey, std::move(params))};
        if (!result["complete"].read_bool()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * SIGNED_INPUTS);
}

void SignTransactionInputsDirect100(benchmark::State& state)
{
    RawTxChain& chain{Chain()};
    FlatSigningProvider keystore;
    AddKeyToKeystore(keystore, chain.key);
    for (auto _ : state) {
        CMutableTransaction mtx{chain.spend};
        std::map<int, bilingual_str> errors;
        if (!SignTransactionInputs(mtx, keystore, chain.coins, SIGHASH_DEFAULT, errors)) std::abort();
        benchmark::DoNotOptimize(mtx);
    }
    state.SetItemsProcessed(state.iterations() * SIGNED_INPUTS);
}

void GetTxOutProofWithBlockHash(benchmark::State& state)
{
    RawTxChain& chain{Chain()};
    const std::string block_hash{chain.big_block->GetHash().HexText()};
    size_t i{0};
    for (auto _ : state) {
        UniValue txids{UniValue::JARR};
        txids.append(BigBlockTx(chain, i++)->GetHash().HexText());
        UniValue params{UniValue::JARR};
        params.append(std::move(txids));
        params.append(block_hash);
        benchmark::DoNotOptimize(chain.Call(gettxoutproof, std::move(params)));
    }
}

void ReadBlockMerkleBlockDirect(benchmark::State& state)
{
    RawTxChain& chain{Chain()};
    size_t i{0};
    for (auto _ : state) {
        const std::set<Txid> txids{BigBlockTx(chain, i++)->GetHash()};
        CBlock block;
        if (!chain.BlockMan().ReadBlock(block, *chain.big_index)) std::abort();
        MerkleBlock proof{block, nullptr, &txids};
        benchmark::DoNotOptimize(proof);
    }
}

} // namespace

BENCHMARK(GetRawTransactionVerbosity0)->Unit(benchmark::kMicrosecond);
BENCHMARK(TxIndexFindTxToHexDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetRawTransactionVerbosity2)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlockAndUndoDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(SignRawTransactionWithKey100)->Unit(benchmark::kMillisecond);
BENCHMARK(SignTransactionInputsDirect100)->Unit(benchmark::kMillisecond);
BENCHMARK(GetTxOutProofWithBlockHash)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlockMerkleBlockDirect)->Unit(benchmark::kMillisecond);
