// The peer-to-peer engines on their hot paths: header pre-synchronisation
// per header (beside the double SHA-256 of an 80-byte header, which every
// received header costs anyway), rebuilding a compact block from the
// mempool, and the request tracker's work per announcement with many peers.
#include <common/chainparams/chainparams.h>
#include <common/pow/asert.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/merkle.h>
#include <node/mempool/txmempool.h>
#include <node/p2p/compact_block.h>
#include <node/p2p/headerssync.h>
#include <node/p2p/txrequest.h>
#include <test/fixtures/mempool_builders.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

/** Headers on `prev` with the ASERT bits of the main network, one block
 *  every target spacing. */
std::vector<CBlockHeader> MainHeaders(const CChainParams& params, const CBlockIndex& anchor, size_t count)
{
    const Consensus::Params& consensus{params.GetConsensus()};
    std::vector<CBlockHeader> out;
    CBlockHeader prev{anchor.ToBlockHeader()};
    uint256 prev_hash{anchor.GetBlockHash()};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h;
        h.nVersion = 4;
        h.hashPrevBlock = prev_hash;
        h.nTime = prev.nTime + static_cast<uint32_t>(consensus.target_spacing);
        // The second argument is the parent's distance from the anchor: 0 for the first header,
        // whose parent is the anchor itself. The time is the parent's too, so this has to run
        // before prev is replaced below.
        h.nBits = AsertNextWorkFromAnchor(anchor, static_cast<int64_t>(i), prev.nTime, consensus);
        // Set to the index without any search for proof of work, so these headers suit only code
        // that does not check it.
        h.nNonce = static_cast<uint32_t>(i);
        prev_hash = h.GetHash();
        prev = h;
        out.push_back(h);
    }
    return out;
}

// The first block of the main network as a chain index entry to build on. The members depend on
// each other in order: params gives hash and index. The index then points at the hash member, so a
// copied or moved object would still point into the one it came from.
struct MainChainStart
{
    std::unique_ptr<const CChainParams> params{CChainParams::MakeMain({})};
    uint256 hash{params->GenesisBlock().GetHash()};
    CBlockIndex index{params->GenesisBlock().GetBlockHeader()};
    MainChainStart()
    {
        index.phashBlock = &hash;
        index.nChainWork = GetBlockWorkFromBits(index.nBits);
    }
};

constexpr size_t PRESYNC_HEADERS{2000};

void HeadersPresyncPerHeader(benchmark::State& state)
{
    MainChainStart start;
    const auto headers{MainHeaders(*start.params, start.index, PRESYNC_HEADERS)};
    // One day (86,400 seconds) after the last header, so the run does not depend on the real date.
    SetMockTime(std::chrono::seconds{headers.back().nTime + 86400});
    // A work target of 2^250 is far beyond what 2,000 headers add up to, so the sync cannot finish
    // its first phase.
    const arith_uint256 unreachable{arith_uint256{1} << 250};
    for (auto _ : state) {
        // Processing advances the state, so each pass needs a new one. Its construction is timed,
        // but spread over 2,000 headers.
        HeadersSyncState sync{0, start.params->GetConsensus(), start.params->HeadersSync(), start.index,
                              unreachable};
        const auto result{sync.ProcessNextHeaders(headers, true)};
        benchmark::DoNotOptimize(result.success);
    }
    // Clears the mocked time, which would otherwise carry over to later benchmarks in the process.
    SetMockTime(std::chrono::seconds{0});
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PRESYNC_HEADERS));
}
BENCHMARK(HeadersPresyncPerHeader);

void HeaderDoubleSha256Anchor(benchmark::State& state)
{
    MainChainStart start;
    const auto headers{MainHeaders(*start.params, start.index, PRESYNC_HEADERS)};
    for (auto _ : state) {
        for (const auto& h : headers)
            benchmark::DoNotOptimize(h.GetHash());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PRESYNC_HEADERS));
}
BENCHMARK(HeaderDoubleSha256Anchor);

void CompactBlockReconstruct3000(benchmark::State& state)
{
    bilingual_str error;
    CTxMemPool pool{test_mempool::TestOptions(), error};
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 5000; ++i) {
        txs.push_back(test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(i)}, 1, i));
        test_mempool::AddToPool(pool, txs.back(), 1000);
    }
    CBlock block;
    block.nVersion = 4;
    block.nBits = 0x207fffff;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    // Two opcodes make a two-byte script, the shortest that consensus allows in a coinbase input.
    coinbase.vin[0].scriptSig = CScript{} << OP_1 << OP_1;
    coinbase.vout.emplace_back(50, CScript{} << OP_1);
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (size_t i = 0; i < 3000; ++i)
        block.vtx.push_back(txs[(i * 7) % txs.size()]);
    // Has to follow the last push_back, since the root covers every transaction, and precede the
    // compact block, which is built from the finished block.
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    const CBlockHeaderAndShortTxIDs cmpct{block, 42};
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{&pool};
        benchmark::DoNotOptimize(partial.InitData(cmpct, {}));
        CBlock filled;
        // The list of missing transactions is empty because everything except the coinbase is
        // already in the pool.
        benchmark::DoNotOptimize(partial.FillBlock(filled, {}, false));
    }
}
BENCHMARK(CompactBlockReconstruct3000)->Unit(benchmark::kMillisecond);

/** 100 peers announce 5,000 transactions each (the same set, as peers of
 *  one network do); each transaction is requested once and answered. */
void TxRequestPerAnnouncement(benchmark::State& state)
{
    constexpr int PEERS{100};
    constexpr int TXS{5000};
    std::vector<uint256> hashes(TXS);
    for (int i = 0; i < TXS; ++i) {
        // The first two bytes hold i, low byte first, so all hashes differ: 4,999 is 0x1387 and
        // gives 0x87, 0x13. The last byte keeps the hash of i = 0 from being all zero.
        hashes[i].data()[0] = static_cast<unsigned char>(i);
        hashes[i].data()[1] = static_cast<unsigned char>(i >> 8);
        hashes[i].data()[31] = 1;
    }
    for (auto _ : state) {
        TxRequestTracker tracker;
        std::chrono::microseconds now{1'000'000};
        for (int i = 0; i < TXS; ++i) {
            for (NodeId peer = 0; peer < PEERS; ++peer) {
                // The flag is true for peers 0 to 7 and false for the other 92.
                tracker.AddAnnouncement(peer, GenTxid{Wtxid::FromUint256(hashes[i])}, peer < 8, now);
            }
        }
        now += std::chrono::microseconds{1};
        for (NodeId peer = 0; peer < PEERS; ++peer) {
            for (const GenTxid& id : tracker.GetRequestable(peer, now)) {
                // The expiry lies 60 seconds ahead while now stays put, so no request times out
                // during the pass.
                tracker.MarkRequested(peer, id.ToUint256(), now + std::chrono::seconds{60});
            }
        }
        for (NodeId peer = 0; peer < PEERS; ++peer)
            tracker.RemovePeer(peer);
        benchmark::DoNotOptimize(tracker.Size());
    }
    // Counts announcements, 500,000 per pass, so the cost of requesting and of removing peers is
    // spread over them.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PEERS * TXS));
}
BENCHMARK(TxRequestPerAnnouncement)->Unit(benchmark::kMillisecond);

} // namespace
