// Block storage beside the plain file operations on the same bytes: a 1 MB
// block written (and forced to disk) through WriteBlock against fwrite +
// fsync of its serialized bytes, read back through ReadRawBlock and
// ReadBlock (into the same block object, and into a new one each time)
// against fread; and the load of a block index of 100,000
// entries. The blocks directory has a random obfuscation key, as a new
// node's has.
#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

//! Each benchmark writes at most this many 1 MB blocks, so the disk use
//! stays bounded.
constexpr int WRITE_ITERATIONS{64};

// The process id and a counter shared by all calls go into the name, so two directories made in
// one run, or by two runs at once, differ. What an earlier process with the same id left behind is
// removed first. The caller owns the directory and has to delete it; Storage does so in its
// destructor.
std::filesystem::path FreshDir(const char* name)
{
    static std::atomic<int> counter{0};
    const std::filesystem::path dir{std::filesystem::temp_directory_path() /
                                    (std::string{"zarnock_bench_"} + name + "_" + std::to_string(getpid()) +
                                     "_" + std::to_string(counter++))};
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "blocks");
    return dir;
}

CScript RandomScript(std::mt19937_64& rng, size_t n)
{
    std::vector<unsigned char> b(n);
    // One generator call per byte, of which the low 8 bits are kept.
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return CScript{std::span<const unsigned char>{b}};
}

//! About 1,000,000 bytes of witness spends, mined on regtest.
const CBlock& OneMegabyteBlock(const CChainParams& params)
{
    // Built by the first call, with that call's params; later calls return the same block whatever
    // they pass. It lives until the program ends, so the reference outlasts the Storage whose
    // params were used.
    static const CBlock block = [&] {
        // A fixed seed gives the same block on every run, which keeps results comparable.
        std::mt19937_64 rng{5};
        CBlock b;
        b.nVersion = 0x20000000;
        b.nBits = params.GenesisBlock().nBits;
        b.nTime = params.GenesisBlock().nTime + 600;
        uint64_t size{83};
        while (true) {
            CMutableTransaction tx;
            uint256 prev;
            // A random previous txid makes the transactions differ from one another.
            for (auto& byte : prev)
                byte = static_cast<uint8_t>(rng());
            tx.vin.emplace_back(Txid::FromUint256(prev), 0, CScript{}, 0xfffffffd);
            // The witness items are constant filler: they give the input its size, not a valid
            // signature.
            tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30),
                                             std::vector<unsigned char>(33, 0x02)};
            tx.vout.emplace_back(1000, RandomScript(rng, 22));
            tx.vout.emplace_back(2000, RandomScript(rng, 23));
            CTransactionRef ref{MakeTransactionRef(std::move(tx))};
            size += ref->ComputeTotalSize();
            // The size is tested before the push, so the transaction that would pass the limit is
            // dropped. In Bitcoin's witness format each one takes 224 bytes: 83 + 4463 * 224 =
            // 999,795, and one more would make 1,000,019.
            if (size > 1000000) break;
            b.vtx.push_back(std::move(ref));
        }
        // The root has to be set before the nonce search, because the block hash covers it.
        // Changing a header field afterwards would void the nonce found.
        b.hashMerkleRoot = ComputeBlockTxMerkleRoot(b);
        while (!CheckProofOfWork(b.GetHash(), b.nBits, params.GetConsensus()))
            ++b.nNonce;
        return b;
    }();
    return block;
}

std::vector<std::byte> Serialized(const CBlock& block)
{
    DataStream s;
    // Witness data is included, so these are the bytes the plain file benchmarks write and the
    // count by which the block benchmarks compute their rate.
    s << TX_FORM_WITNESS(block);
    return {s.begin(), s.end()};
}

// A block manager over its own directory. The manager gets references to params, notifications and
// interrupt, so these are declared before it and are destroyed after it.
struct Storage
{
    std::filesystem::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<node::BlockManager> man;

    explicit Storage(const char* name) : dir{FreshDir(name)} { Open(); }
    ~Storage()
    {
        // The manager goes first, so that it no longer uses the files when the directory is
        // deleted.
        man.reset();
        std::filesystem::remove_all(dir);
    }
    //! Writes the block and forces it to disk; its position.
    FlatFilePos Store(const CBlock& block)
    {
        // The lock is held for the write and the sync only; the read benchmarks call this before
        // their loops and read without it.
        MainLock lock{cs_main};
        const FlatFilePos pos{man->WriteBlock(block, 1)};
        man->SyncTipBlockFile(1);
        return pos;
    }
    void Open()
    {
        // Without this reset the new manager would be built while the old one still existed, with
        // both on the same index database. Calling Open again thus also gives a manager with
        // nothing in memory but what it reads from disk.
        man.reset();
        man = std::make_unique<node::BlockManager>(
            interrupt,
            node::BlockManager::Options{
                .chainparams = *params,
                .blocks_path = dir / "blocks",
                .notifications = notifications,
                .tree_db_params = DBParams{.path = dir / "blocks" / "index", .cache_size = 8 << 20},
            });
    }
};

void SetBytes(benchmark::State& state, size_t n)
{
    // Called after the loop, when iterations() gives the full count; the library turns the total
    // into bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void WriteBlockAndSync(benchmark::State& state)
{
    Storage storage{"write"};
    const CBlock& block{OneMegabyteBlock(*storage.params)};
    // Taken once, outside the loop, so that locking is not part of the time.
    MainLock lock{cs_main};
    for (auto _ : state) {
        const FlatFilePos pos{storage.man->WriteBlock(block, 1)};
        if (pos.IsNull() || !storage.man->SyncTipBlockFile(1)) state.SkipWithError("write failed");
    }
    SetBytes(state, Serialized(block).size());
}
// Real time is used because a thread waiting for the disk uses hardly any CPU time.
BENCHMARK(WriteBlockAndSync)->Unit(benchmark::kMillisecond)->Iterations(WRITE_ITERATIONS)->UseRealTime();

void FwriteAndFsync(benchmark::State& state)
{
    Storage storage{"fwrite"};
    const std::vector<std::byte> bytes{Serialized(OneMegabyteBlock(*storage.params))};
    const fs::path path{storage.dir / "blocks" / "plain.dat"};
    for (auto _ : state) {
        // Append mode makes the file grow with each iteration instead of rewriting the same bytes.
        // Opening and closing are part of the measured time.
        std::FILE* file{fs::OpenFile(path, "ab")};
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || !FileCommit(file)) {
            state.SkipWithError("write failed");
        }
        if (file) std::fclose(file);
    }
    SetBytes(state, bytes.size());
}
BENCHMARK(FwriteAndFsync)->Unit(benchmark::kMillisecond)->Iterations(WRITE_ITERATIONS)->UseRealTime();

void ReadRawBlockBench(benchmark::State& state)
{
    Storage storage{"readraw"};
    const CBlock& block{OneMegabyteBlock(*storage.params)};
    const FlatFilePos pos{storage.Store(block)};
    for (auto _ : state) {
        const auto raw{storage.man->ReadRawBlock(pos)};
        if (!raw) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(raw->data());
    }
    SetBytes(state, Serialized(block).size());
}
BENCHMARK(ReadRawBlockBench)->Unit(benchmark::kMicrosecond);

void ReadBlockBench(benchmark::State& state)
{
    Storage storage{"read"};
    const CBlock& block{OneMegabyteBlock(*storage.params)};
    const FlatFilePos pos{storage.Store(block)};
    // Kept across iterations, so a read can reuse memory the previous one allocated;
    // ReadBlockIntoNewBlockBench measures the other case.
    CBlock read;
    for (auto _ : state) {
        if (!storage.man->ReadBlock(read, pos, block.GetHash())) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read.vtx.data());
    }
    SetBytes(state, Serialized(block).size());
}
BENCHMARK(ReadBlockBench)->Unit(benchmark::kMicrosecond);

//! As above, but each read goes to a new block object that is freed at the
//! end of the iteration, as most callers read a block.
void ReadBlockIntoNewBlockBench(benchmark::State& state)
{
    Storage storage{"readnew"};
    const CBlock& block{OneMegabyteBlock(*storage.params)};
    const FlatFilePos pos{storage.Store(block)};
    for (auto _ : state) {
        // Declared inside the loop, so allocating the transactions and freeing them both count.
        CBlock read;
        if (!storage.man->ReadBlock(read, pos, block.GetHash())) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read.vtx.data());
    }
    SetBytes(state, Serialized(block).size());
}
BENCHMARK(ReadBlockIntoNewBlockBench)->Unit(benchmark::kMicrosecond);

void FreadBench(benchmark::State& state)
{
    Storage storage{"fread"};
    const std::vector<std::byte> bytes{Serialized(OneMegabyteBlock(*storage.params))};
    const fs::path path{storage.dir / "blocks" / "plain.dat"};
    {
        std::FILE* file{fs::OpenFile(path, "wb")};
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        FileCommit(file);
        std::fclose(file);
    }
    // Allocated once, so the loop measures opening, reading and closing, but no allocation.
    std::vector<std::byte> buffer(bytes.size());
    for (auto _ : state) {
        std::FILE* file{fs::OpenFile(path, "rb")};
        if (!file || std::fread(buffer.data(), 1, buffer.size(), file) != buffer.size())
            state.SkipWithError("read");
        if (file) std::fclose(file);
        benchmark::DoNotOptimize(buffer.data());
    }
    SetBytes(state, bytes.size());
}
BENCHMARK(FreadBench)->Unit(benchmark::kMicrosecond);

//! Loads a stored index of 100,000 headers (one chain).
void LoadBlockIndex100k(benchmark::State& state)
{
    Storage storage{"load"};
    {
        // The scope ends the lock before the loop, where each iteration takes it again.
        MainLock lock{cs_main};
        CBlockIndex* best{nullptr};
        CBlockHeader header;
        header.nBits = storage.params->GenesisBlock().nBits;
        for (int i = 0; i < 100000; ++i) {
            header.nTime = 1000 + i;
            // The nonce is not reset between headers; the search goes on from the last value,
            // which serves as well as zero.
            while (!CheckProofOfWork(header.GetHash(), header.nBits, storage.params->GetConsensus()))
                ++header.nNonce;
            CBlockIndex* entry{storage.man->InsertBlockHeader(header, best)};
            // Links the next header to this one. The first header keeps a null previous hash and
            // is the root of the chain.
            header.hashPrevBlock = entry->GetBlockHash();
        }
        // Puts the entries in the database; the managers opened in the loop have no other source
        // for them.
        storage.man->WriteBlockIndexDB();
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Freeing the previous manager with its 100,000 entries and opening the database happen
        // while the clock is stopped.
        storage.Open();
        state.ResumeTiming();
        MainLock lock{cs_main};
        // The count is compared too, so a load that reports success but brings in fewer entries is
        // an error.
        if (!storage.man->LoadBlockIndexDB(std::nullopt) || storage.man->m_block_index.size() != 100000) {
            state.SkipWithError("load failed");
        }
    }
    state.counters["entries"] = 100000;
}
BENCHMARK(LoadBlockIndex100k)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
