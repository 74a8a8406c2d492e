// The scanning commands beside their anchors: the UTXO set walk of
// scantxoutset over two million coin records against a raw cursor walk with
// one ordered-set lookup per record (and the time a "status" probe takes
// while a walk runs); getblockstats of a block of about 1 MB against reading
// the block and its undo data; getdescriptoractivity over 100 blocks against
// reading them and their undo data; checkrecycleindex against the recycle
// index scan alone; and scanblocks over 10,000 filters against reading them
// and matching each directly.
#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_rpc_call.h>
#include <common/blockfilter/blockfilter.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <common/pow/pow.h>
#include <common/rpc/request.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/merkle.h>
#include <consensus/script/script.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/blockstorage/undo_data.h>
#include <node/coins/coinscache.h>
#include <node/coins/recycle_scan.h>
#include <node/coins/txdb.h>
#include <node/index/blockfilterindex.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/utxo_scan.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/files/fs.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- The UTXO set walk ----

constexpr uint64_t SCAN_RECORDS{2'000'000};
constexpr int SCAN_NEEDLES{1000};

// Gives each record index its own 20-byte program. The low byte fills all positions, then the next
// two bytes of the index overwrite the first two. Index 1999, which is 0x07CF, yields 07 00
// followed by eighteen CF bytes. Three index bytes are kept, so scripts are distinct up to 2^24,
// well above the two million records.
CScript RecordScript(uint64_t i)
{
    std::vector<unsigned char> program(20, static_cast<unsigned char>(i));
    program[0] = static_cast<unsigned char>(i >> 8);
    program[1] = static_cast<unsigned char>(i >> 16);
    return CScript{} << OP_0 << program;
}

// A coins database on disk with synthetic records and no chain behind it, together with the
// scripts to search for.
struct CoinStore
{
    CoinStore() : dir{UniqueBenchDir("zarnock_scan_bench_")}
    {
        db = std::make_unique<CCoinsViewDB>(DBParams{.path = dir / "chainstate", .cache_size = 64 << 20},
                                            CoinsDBOptions{});
        // Writes in ten batches of 200,000, each with its own cache, so no more than one batch is
        // held there at a time. SCAN_RECORDS must stay a multiple of the batch size, because the
        // inner loop always fills a whole batch.
        for (uint64_t first = 0; first < SCAN_RECORDS; first += 200'000) {
            CCoinsViewCache cache{db.get()};
            for (uint64_t i = first; i < first + 200'000; ++i) {
                // Hashing the index gives each coin its own transaction id and scatters
                // neighbouring indices over the key space.
                HashWriter seed;
                seed << i;
                cache.InsertDirtyCoinUnchecked(COutPoint{Txid::FromUint256(seed.GetHash()), 0},
                                               Coin{CTxOut{1000, RecordScript(i)}, 1, false});
            }
            // There is no real chain here, so a fixed hash serves as the best block that goes with
            // each flush.
            cache.SetBestBlockHash(uint256::ONE);
            cache.Flush();
        }
        // The needles are every 1999th record. The last is 999 * 1999 = 1,997,001, still below
        // 2,000,000, so each of the 1000 needles has exactly one matching coin.
        for (int i = 0; i < SCAN_NEEDLES; ++i)
            needles.emplace(RecordScript(static_cast<uint64_t>(i) * 1999), ScanOrigin{0, 0});
    }
    ~CoinStore()
    {
        // The database has to be closed before its files are deleted.
        db.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::unique_ptr<CCoinsViewDB> db;
    ScanNeedles needles;
};

// Builds the store on first use and keeps it until the process ends. The three walk benchmarks
// share it, and a run that selects none of them does not pay for two million records.
CoinStore& Coins()
{
    static CoinStore store;
    return store;
}

void ScanTxOutSetWalk(benchmark::State& state)
{
    CoinStore& store{Coins()};
    // Local progress and abort variables keep this walk apart from the global ones used by the
    // status benchmark. The abort flag is constant, so the walk is never asked to stop.
    std::atomic<int> progress{0};
    const std::atomic<bool> abort{false};
    for (auto _ : state) {
        auto cursor{store.db->OpenCursor()};
        int64_t count{0};
        // A new map for each walk, so matches do not pile up and each iteration does the same
        // inserting.
        std::map<COutPoint, Coin> coins;
        if (!MatchUnspentScripts(
                *cursor, store.needles, [] {}, count, progress, abort, coins)) {
            return state.SkipWithError("the walk stopped");
        }
        benchmark::DoNotOptimize(coins.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SCAN_RECORDS));
}
BENCHMARK(ScanTxOutSetWalk)->Unit(benchmark::kMillisecond);

void ScanTxOutSetWalkAnchorCursorAndSetLookup(benchmark::State& state)
{
    CoinStore& store{Coins()};
    std::set<CScript> needles;
    // Copies only the scripts into an ordered set, before timing starts. The origins play no part
    // in the comparison.
    for (const auto& [script, origin] : store.needles)
        needles.insert(script);
    for (auto _ : state) {
        auto cursor{store.db->OpenCursor()};
        size_t matches{0};
        COutPoint key;
        Coin coin;
        for (; cursor->Valid(); cursor->Next()) {
            // Key and value are both decoded although only the script is looked up, so the anchor
            // also bears the cost of reading each record in full.
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) return state.SkipWithError("unreadable");
            matches += needles.contains(coin.out.scriptPubKey);
        }
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SCAN_RECORDS));
}
BENCHMARK(ScanTxOutSetWalkAnchorCursorAndSetLookup)->Unit(benchmark::kMillisecond);

//! The longest "status" probe (the slot exchange and the progress read)
//! while a walk runs on another thread, in microseconds.
void ScanTxOutSetStatusDuringWalk(benchmark::State& state)
{
    CoinStore& store{Coins()};
    // Kept across iterations, so the counter shows the slowest probe of the whole run.
    double worst_us{0};
    for (auto _ : state) {
        // Takes the scan slot for the duration of the walk, as a running scan would, so the probes
        // below meet an occupied slot.
        CoinsViewScanReserver walk_slot;
        if (!walk_slot.reserve()) return state.SkipWithError("slot taken");
        std::atomic<bool> done{false};
        std::thread walker{[&] {
            auto cursor{store.db->OpenCursor()};
            int64_t count{0};
            std::map<COutPoint, Coin> coins;
            // Uses the global progress and abort variables, because the probe reads
            // g_scan_progress while this walk is under way.
            MatchUnspentScripts(
                *cursor, store.needles, [] {}, count, g_scan_progress, g_utxo_scan_abort, coins);
            done = true;
        }};
        while (!done) {
            const auto start{std::chrono::steady_clock::now()};
            CoinsViewScanReserver probe;
            const bool free{probe.reserve()};
            // With the slot taken, reserve returns false and the progress is loaded, which is the
            // path being measured.
            benchmark::DoNotOptimize(free ? 0 : g_scan_progress.load());
            const std::chrono::duration<double, std::micro> took{std::chrono::steady_clock::now() - start};
            worst_us = std::max(worst_us, took.count());
            // The pause falls outside the measured span. It keeps the polling from competing with
            // the walk for the processor.
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        // The walker refers to locals of this iteration, so it has to be joined before they go out
        // of scope.
        walker.join();
    }
    state.counters["worst_status_us"] = worst_us;
}
// Two walks are enough, since the result is the worst probe and not the iteration time. Fixing the
// count keeps the library from choosing its own.
BENCHMARK(ScanTxOutSetStatusDuringWalk)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---- A node with a chain of transactions ----

constexpr int FANOUT_OUTPUTS{22000};
// The spends use up the fan-out exactly: 100 * 100 in the activity blocks plus 12,000 in the big
// block make 22,000. Raising any of these counts needs a larger FANOUT_OUTPUTS, or later spends
// name outputs that do not exist and Mine fails.
constexpr int ACTIVITY_BLOCKS{100};
constexpr int ACTIVITY_TXS{100};
constexpr int BIG_BLOCK_TXS{12000};

// A regtest node in its own directory that can mine blocks and run RPC commands without a server.
// Setup failures are kept in ok instead of being thrown, so each user has to test it before
// touching the chain.
class ChainNode
{
public:
    ChainNode(bool recycle, int empty_blocks)
        : m_params{[&] {
              CChainParams::RegTestOptions options;
              options.recycle = recycle;
              return CChainParams::MakeRegTest(options);
          }()},
          m_dir{FreshBenchDir("zarnock_scan_rpc_bench_")}
    {
        SelectChainParams(ChainType::Regtest);
        UseBenchDataDir(m_dir / "data");
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*m_params, m_dir, m_notifications));
        context.chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache,
            ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        const auto [status, message]{node::LoadChainstate(
            *context.chainman, kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = 256 << 20},
            {})};
        // Each step runs only if the one before it succeeded, and the mining loop below stops at
        // the first block that fails.
        ok = status == node::ChainstateLoadStatus::OK && context.chainman->LoadGenesisBlock() &&
             context.chainman->ActivateEveryChainstate();
        for (int height = 1; ok && height <= empty_blocks; ++height)
            ok = Mine({});
    }
    ~ChainNode()
    {
        {
            // The flush needs the main lock. The inner braces release it before the managers are
            // destroyed.
            MainLock lock{cs_main};
            context.chainman->GetCurrentChainstate().ForceFlushStateToDisk();
        }
        // Explicit, because the order matters: the chainstate manager was built on the block
        // manager and must go first. Left to the members, m_blockman would be destroyed before
        // context, which is declared ahead of it.
        context.chainman.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }

    //! Mines a block of `txs` on the tip; false when it was not connected.
    bool Mine(std::vector<CTransactionRef> txs)
    {
        const CBlockIndex* tip{context.chainman->ActiveTip()};
        auto block{SolvedBlockOn(*tip, CoinbaseAt(tip->nHeight + 1, 0), m_params->GetConsensus())};
        block->vtx.insert(block->vtx.end(), txs.begin(), txs.end());
        // The block was solved with its coinbase alone. Adding transactions changes the merkle
        // root and so the header hash, which means the root is set first and the nonce searched
        // again after it.
        block->hashMerkleRoot = ComputeBlockTxMerkleRoot(*block);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, m_params->GetConsensus()))
            ++block->nNonce;
        if (!context.chainman->ProcessNewBlock(block, true, true, nullptr)) return false;
        hashes.push_back(block->GetHash());
        // Acceptance alone does not prove that the block joined the active chain, so the tip is
        // compared too. The hash is already in hashes by then, so hashes.back() names a connected
        // block only after Mine returned true.
        return context.chainman->ActiveTip()->GetBlockHash() == block->GetHash();
    }

    const CBlockIndex* Entry(const uint256& hash)
    {
        MainLock lock{cs_main};
        return context.chainman->m_blockman.LookupBlockIndex(hash);
    }

    UniValue Call(RPCMethod (*factory)(), UniValue params)
    {
        // The parameters arrive by value, so a benchmark can reuse its prepared array. The copy
        // made for each call is part of the measured time.
        return CallBenchRPC(factory, std::move(params), context);
    }

    node::NodeContext context;
    // Holds only blocks mined through Mine, in order. The genesis block and the first block of
    // TxChain, which is submitted directly, are not in it.
    std::vector<uint256> hashes;
    bool ok{false};
    std::unique_ptr<const CChainParams> m_params;

private:
    std::filesystem::path m_dir;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{1 << 20, 1 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
};

// Differs from the OP_1 script of the other activity outputs, so a search for it finds only the
// payments made on purpose.
const CScript WATCHED{CScript{} << OP_2};

/** A node whose coinbase 1 funds one fan-out transaction; 100 blocks of
 *  100 spends each (every tenth pays WATCHED), then one block of 12,000
 *  spends of about 1 MB. With recycling, so that the recycle height index
 *  is kept too. */
struct TxChain
{
    TxChain() : node{/*recycle=*/true, /*empty_blocks=*/0}
    {
        // Coinbases pay nothing here: the first one of real value is mined
        // by hand below.
        if (!node.ok) return;
        const CBlockIndex* genesis{node.context.chainman->ActiveTip()};
        // Submitted directly, because Mine would use a coinbase that pays nothing. This one
        // carries the 50 COIN that fund the whole chain.
        auto first{SolvedBlockOn(*genesis, CoinbaseAt(1, 50 * COIN), node.m_params->GetConsensus())};
        node.ok = node.context.chainman->ProcessNewBlock(first, true, true, nullptr);
        // Brings the tip to height 101, so the fan-out goes into block 102. The coinbase of block
        // 1 is then 101 blocks deep, past the usual maturity of 100.
        for (int i = 0; node.ok && i < 100; ++i)
            node.ok = node.Mine({});
        CMutableTransaction fanout;
        fanout.vin.emplace_back(COutPoint{first->vtx[0]->GetHash(), 0});
        // The outputs total 22,000 * 200,000 = 4.4 billion units, or 44 COIN at 100,000,000 units
        // each. That fits within the 50 COIN input, and the rest is left as the fee.
        for (int i = 0; i < FANOUT_OUTPUTS; ++i)
            fanout.vout.emplace_back(200'000, CScript{} << OP_1);
        const CTransactionRef fanout_tx{MakeTransactionRef(std::move(fanout))};
        node.ok = node.ok && node.Mine({fanout_tx});
        int next{0};
        // Each call spends the next unused fan-out output, so no two transactions conflict. The
        // input needs no signature, since OP_1 alone satisfies the script. The counter is shared
        // by the activity blocks and the big block, which is why they must be created in the order
        // they are mined.
        const auto spend{[&](const CScript& script, CAmount fee) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{fanout_tx->GetHash(), static_cast<uint32_t>(next++)});
            tx.vout.emplace_back(200'000 - fee, script);
            return MakeTransactionRef(std::move(tx));
        }};
        for (int b = 0; node.ok && b < ACTIVITY_BLOCKS; ++b) {
            std::vector<CTransactionRef> txs;
            // Every tenth spend, starting with the first, pays WATCHED. That makes 10 per block
            // and 1000 over the 100 blocks.
            for (int t = 0; t < ACTIVITY_TXS; ++t)
                txs.push_back(spend(t % 10 == 0 ? WATCHED : CScript{} << OP_1, 1000));
            node.ok = node.Mine(std::move(txs));
            if (node.ok) activity_blocks.push_back(node.hashes.back());
        }
        std::vector<CTransactionRef> big;
        for (int t = 0; t < BIG_BLOCK_TXS; ++t) {
            std::vector<unsigned char> program(20, static_cast<unsigned char>(t));
            // Fees run from 100 to 5099 and start over after 5000 transactions, so the block
            // statistics work on a spread of values. Transaction 11,999, for example, pays 100 +
            // 1999 = 2099.
            big.push_back(spend(CScript{} << OP_0 << program, 100 + t % 5000));
        }
        node.ok = node.ok && node.Mine(std::move(big));
        if (node.ok) {
            big_block = node.hashes.back();
            MainLock lock{cs_main};
            // Writes the state out so that the scan, which reads the coins database directly,
            // finds these blocks in it. The cache is kept, so later reads may still be served from
            // memory.
            node.context.chainman->GetCurrentChainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
        }
    }
    ChainNode node;
    std::vector<uint256> activity_blocks;
    uint256 big_block;
};

// Six benchmarks share this chain, as mining it takes far longer than a measurement. It is built
// on first use, and they only read from it.
TxChain& Chain()
{
    static TxChain chain;
    return chain;
}

void GetBlockStatsBigBlock(benchmark::State& state)
{
    TxChain& chain{Chain()};
    if (!chain.node.ok) return state.SkipWithError("the chain was not built");
    UniValue params{UniValue::JARR};
    params.append(chain.big_block.HexText());
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.node.Call(&getblockstats, params));
}
BENCHMARK(GetBlockStatsBigBlock)->Unit(benchmark::kMillisecond);

void GetBlockStatsBigBlockAnchorReadBlockAndUndo(benchmark::State& state)
{
    TxChain& chain{Chain()};
    if (!chain.node.ok) return state.SkipWithError("the chain was not built");
    // The index entry is looked up once before timing, so the loop holds only the two reads and
    // their decoding.
    const CBlockIndex* entry{chain.node.Entry(chain.big_block)};
    for (auto _ : state) {
        const CBlock block{ReadBlockOrThrow(chain.node.context.chainman->m_blockman, *entry)};
        const CBlockUndo undo{ReadBlockUndoOrThrow(chain.node.context.chainman->m_blockman, *entry)};
        benchmark::DoNotOptimize(block.vtx.size() + undo.tx_undos.size());
    }
}
BENCHMARK(GetBlockStatsBigBlockAnchorReadBlockAndUndo)->Unit(benchmark::kMillisecond);

void GetDescriptorActivity100Blocks(benchmark::State& state)
{
    TxChain& chain{Chain()};
    if (!chain.node.ok) return state.SkipWithError("the chain was not built");
    UniValue params{UniValue::JARR};
    UniValue hashes{UniValue::JARR};
    for (const uint256& hash : chain.activity_blocks)
        hashes.append(hash.HexText());
    params.append(std::move(hashes));
    UniValue descs{UniValue::JARR};
    // raw() takes the script bytes as hex, so the command searches for exactly the WATCHED script.
    descs.append("raw(" + BytesToHex(WATCHED) + ")");
    params.append(std::move(descs));
    // The last argument declines mempool activity. The context of this node is not given a
    // mempool.
    params.append(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.node.Call(&getdescriptoractivity, params));
}
BENCHMARK(GetDescriptorActivity100Blocks)->Unit(benchmark::kMillisecond);

void GetDescriptorActivity100BlocksAnchorReadBlocksAndUndo(benchmark::State& state)
{
    TxChain& chain{Chain()};
    if (!chain.node.ok) return state.SkipWithError("the chain was not built");
    std::vector<const CBlockIndex*> entries;
    // Resolves all hashes up front, which leaves the lock and the index lookups out of the
    // anchor's time.
    for (const uint256& hash : chain.activity_blocks)
        entries.push_back(chain.node.Entry(hash));
    for (auto _ : state) {
        size_t count{0};
        for (const CBlockIndex* entry : entries) {
            const CBlock block{ReadBlockOrThrow(chain.node.context.chainman->m_blockman, *entry)};
            const CBlockUndo undo{ReadBlockUndoOrThrow(chain.node.context.chainman->m_blockman, *entry)};
            count += block.vtx.size() + undo.tx_undos.size();
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(GetDescriptorActivity100BlocksAnchorReadBlocksAndUndo)->Unit(benchmark::kMillisecond);

void CheckRecycleIndexCommand(benchmark::State& state)
{
    TxChain& chain{Chain()};
    if (!chain.node.ok) return state.SkipWithError("the chain was not built");
    UniValue params{UniValue::JARR};
    params.append("start");
    for (auto _ : state) {
        const UniValue result{chain.node.Call(&checkrecycleindex, params)};
        // The verdict is read on each pass, so a run that found the index invalid is reported as
        // skipped and not as a timing.
        if (!result["valid"].read_bool()) return state.SkipWithError("the index is not clean");
    }
}
BENCHMARK(CheckRecycleIndexCommand)->Unit(benchmark::kMillisecond);

void CheckRecycleIndexCommandAnchorScanAlone(benchmark::State& state)
{
    TxChain& chain{Chain()};
    if (!chain.node.ok) return state.SkipWithError("the chain was not built");
    for (auto _ : state) {
        // Declared outside the locked block on purpose. Only starting the scan needs the main
        // lock, and the long check then runs without it.
        std::unique_ptr<RecycleIndexScan> scan;
        {
            MainLock lock{cs_main};
            scan = chain.node.context.chainman->GetCurrentChainstate().CoinsDB().StartRecycleIndexScan();
        }
        if (!scan) return state.SkipWithError("the scan slot is taken");
        const RecycleIndexCheckResult result{
            scan->Check([](const std::string&, const auto&) { return true; })};
        if (!result.IsClean()) return state.SkipWithError("the index is not clean");
    }
}
BENCHMARK(CheckRecycleIndexCommandAnchorScanAlone)->Unit(benchmark::kMillisecond);

// ---- Block filters ----

constexpr int FILTER_BLOCKS{10000};

// A node with 10,000 empty blocks and a basic block filter index over them. The blocks are mined
// before the index exists, so the index builds all its filters in one background sync that the
// constructor waits for.
struct FilterChain
{
    FilterChain() : node{/*recycle=*/false, FILTER_BLOCKS}
    {
        if (!node.ok) return;
        node::NodeContext& context{node.context};
        // The index is kept on disk and wiped at the start. The lambda holds a reference to the
        // node's context, so the index must not outlive the node.
        if (!CreateBlockFilterIndex([&context] { return interfaces::MakeChain(context); },
                                    BlockFilterType::Basic, 8 << 20, /*f_memory=*/false, /*f_wipe=*/true)) {
            node.ok = false;
            return;
        }
        index = FindBlockFilterIndex(BlockFilterType::Basic);
        node.ok = index->Initialize() && index->StartBackgroundSync();
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{5}};
        while (node.ok && !index->GetSyncSummary().synced) {
            // Gives up after five minutes by clearing ok, which also ends the loop. The benchmarks
            // then skip instead of hanging on a sync that does not finish.
            if (std::chrono::steady_clock::now() > deadline) node.ok = false;
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        // Twenty scripts, from RecordScript(7) to RecordScript(26), used by both the command and
        // its anchor so that they match the same elements.
        for (int i = 0; i < 20; ++i)
            needles.emplace_back(RecordScript(static_cast<uint64_t>(i) + 7));
    }
    // Runs before the members are destroyed, so the indexes and their sync are gone while the node
    // they read from still exists.
    ~FilterChain() { DestroyAllBlockFilterIndexes(); }
    ChainNode node;
    BlockFilterIndex* index{nullptr};
    std::vector<CScript> needles;
};

// Shared by the two filter benchmarks and built on first use, since mining and indexing 10,000
// blocks is much slower than one scan.
FilterChain& Filters()
{
    static FilterChain chain;
    return chain;
}

void ScanBlocks10000Filters(benchmark::State& state)
{
    FilterChain& chain{Filters()};
    if (!chain.node.ok) return state.SkipWithError("the index was not built");
    UniValue params{UniValue::JARR};
    params.append("start");
    UniValue descs{UniValue::JARR};
    for (const CScript& script : chain.needles)
        descs.append("raw(" + BytesToHex(script) + ")");
    // No heights follow the descriptors, so the command scans its default range. The item count
    // below takes that to be the whole chain.
    params.append(std::move(descs));
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.node.Call(&scanblocks, params));
    // The genesis block has a filter as well, which makes 10,001 items per iteration.
    state.SetItemsProcessed(state.iterations() * (FILTER_BLOCKS + 1));
}
BENCHMARK(ScanBlocks10000Filters)->Unit(benchmark::kMillisecond);

void ScanBlocks10000FiltersAnchorReadAndMatch(benchmark::State& state)
{
    FilterChain& chain{Filters()};
    if (!chain.node.ok) return state.SkipWithError("the index was not built");
    FilterElementSet elements;
    // A filter is matched against raw script bytes, so the scripts are turned into elements once,
    // before timing starts.
    for (const CScript& script : chain.needles)
        elements.emplace(script.begin(), script.end());
    const CBlockIndex* tip{chain.node.context.chainman->ActiveTip()};
    for (auto _ : state) {
        std::vector<BlockFilter> filters;
        // Reads the filters from height 0 up to the tip in one request. The vector is new on each
        // iteration, so its memory is allocated again each time.
        if (!chain.index->ReadFilterRange(0, tip, filters)) return state.SkipWithError("unreadable filters");
        size_t matches{0};
        // Each filter is tested against all twenty elements in a single call, and adding the
        // boolean counts the filters that matched.
        for (const BlockFilter& filter : filters)
            matches += filter.GetFilter().MatchAny(elements);
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations() * (FILTER_BLOCKS + 1));
}
BENCHMARK(ScanBlocks10000FiltersAnchorReadAndMatch)->Unit(benchmark::kMillisecond);

} // namespace
