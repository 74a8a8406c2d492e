// Chain synchronisation through the peer manager beside its anchors.
// Headers: one inbound peer on loopback sends full "headers" messages of
// 2,000 headers that extend the node's best header, timed until the node has
// accepted them; the anchor hands the same batches straight to
// ChainstateManager::ProcessNewBlockHeaders.
// Blocks: a fresh node connects to a node program that imported a chain of
// small blocks and downloads all of it (headers, then blocks), timed until
// its tip is the last block; the anchor imports the same blocks from a block
// file the way -loadblock does.
// Serving: one inbound peer asks with a single "getdata" for every block of
// that chain, timed until the last "block" message arrived; the anchors read
// the same blocks from the block files, decoded and raw.
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_peerman_node.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/net/inventory.h>
#include <common/options/args.h>
#include <common/pow/pow.h>
#include <compat/spawn.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/flatfile.h>
#include <node/blockstorage/storage_options.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/mempool_options.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/connect.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/net/proxy.h>
#include <node/net/transport.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/script_check.h>
#include <util/files/fs.h>
#include <util/threads/scheduler.h>
#include <util/threads/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef ZARNOCKD_PATH
#error "the build names the node program"
#endif

namespace {

using namespace bench_peerman;

// Each measurement through a peer connection has an anchor doing the same work by direct calls, so
// the gap between them is the cost of the connection and message handling. The input chains are
// mined once, on first use, and kept in function-local statics that the later benchmarks reuse.
// The setup of nodes, files and sockets stays out of the timed loops or between PauseTiming and
// ResumeTiming. Waits have a time limit, and a run that misses it is reported through
// SkipWithError. Directories are removed after the objects that use them are gone.
constexpr size_t BATCH{2000};
// This is also the fixed iteration count of both header benchmarks, since an iteration uses up one
// batch: 10 batches of 2,000 give 20,000 headers.
constexpr int BATCHES{10};

/** Batches of mined headers on the regtest genesis block. */
const std::vector<std::vector<CBlockHeader>>& Batches()
{
    // The lambda runs on the first call, so callers fetch the batches before their timed loop to
    // keep the mining out of the result.
    static const std::vector<std::vector<CBlockHeader>> batches{[] {
        const auto params{CChainParams::MakeRegTest({})};
        std::vector<std::vector<CBlockHeader>> out(BATCHES);
        // prev is carried across batches, so the first header of a batch builds on the last one of
        // the batch before. The batches therefore connect only when they are sent in order,
        // starting from the genesis block.
        CBlockHeader prev{params->GenesisBlock().GetBlockHeader()};
        uint32_t n{0};
        for (auto& batch : out) {
            for (size_t i = 0; i < BATCH; ++i) {
                CBlockHeader h;
                h.nVersion = 4;
                h.hashPrevBlock = prev.GetHash();
                // The cast keeps the low 8 bits, so the value repeats every 256 headers (n = 257
                // gives 1 again). The headers still differ, because each one names a different
                // previous hash.
                h.hashMerkleRoot = uint256{static_cast<uint8_t>(++n)};
                h.nTime = prev.nTime + 600;
                h.nBits = prev.nBits;
                // The nonce is searched after the other fields are set, because the hash covers
                // them all and a later change would undo the proof of work.
                while (!CheckProofOfWork(h.GetHash(), h.nBits, params->GetConsensus()))
                    ++h.nNonce;
                batch.push_back(h);
                prev = h;
            }
        }
        return out;
    }()};
    return batches;
}

std::vector<unsigned char> HeadersPayload(const std::vector<CBlockHeader>& headers)
{
    std::vector<unsigned char> out;
    // The writer appends to out as it goes. For 2,000 headers the count takes 3 bytes and each
    // entry 80 header bytes plus a zero transaction count, which the "headers" format requires: 3
    // + 2,000 * 81 = 162,003 bytes.
    ByteVectorWriter w{out, 0};
    PutCompactSize(w, headers.size());
    for (const CBlockHeader& h : headers)
        w << h << uint8_t{0};
    return out;
}

void PeerHeadersSync(benchmark::State& state)
{
    const auto& batches{Batches()};
    BenchNode node;
    node.Start();
    const auto peer{node.HandshakenPeer()};
    int expected{0};
    size_t next{0};
    for (auto _ : state) {
        // A batch sent twice would not raise the best header height, so the run stops with an
        // error once the batches are used up rather than wait for a height that cannot come.
        if (next == batches.size()) {
            state.SkipWithError("out of headers");
            break;
        }
        const auto frame{Frame("headers", HeadersPayload(batches[next++]))};
        // The target is cumulative and counts from genesis at height 0: 2,000 after the first
        // batch, 6,000 after the third. It is raised before the wait, which would otherwise end at
        // once on the previous height.
        expected += static_cast<int>(BATCH);
        WriteAll(*peer, frame);
        if (!DrainUntil(*peer, [&] { return node.chain->BestHeaderHeight() >= expected; })) {
            state.SkipWithError("headers were not accepted");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}
BENCHMARK(PeerHeadersSync)->Unit(benchmark::kMillisecond)->Iterations(BATCHES)->UseRealTime();

void PeerHeadersSyncAnchorChainstateManager(benchmark::State& state)
{
    const auto& batches{Batches()};
    const auto dir{FreshBenchDir("zarnock_peerman_sync_anchor_")};
    {
        // The inner scope destroys the chain before its directory is removed below.
        Chain chain{dir};
        size_t next{0};
        for (auto _ : state) {
            if (next == batches.size()) {
                state.SkipWithError("out of headers");
                break;
            }
            BlockValidationState st;
            // The flag tells validation that the caller has already vouched for the work of these
            // headers. The validation state is new for each batch, so no result carries over from
            // an earlier one.
            if (!chain.chainman.ProcessNewBlockHeaders(batches[next++], /*min_pow_checked=*/true, st)) {
                state.SkipWithError("a header was refused");
                break;
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(PeerHeadersSyncAnchorChainstateManager)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BATCHES)
    ->UseRealTime();

// Block download and serving --------------------------------------------------

#ifdef ZARNOCK_BENCH_OPTIMISED
constexpr int SYNC_BLOCKS{500};
#else
// Builds without ZARNOCK_BENCH_OPTIMISED use the shorter chain. Heights, expected message counts
// and item totals derive from this constant, so it can be changed in one place.
constexpr int SYNC_BLOCKS{100};
#endif
constexpr int SYNC_RUNS{5};
constexpr int SERVE_RUNS{20};

/** A chain of SYNC_BLOCKS small blocks on the regtest genesis block, each
 *  holding only its coinbase, mined once through validation. */
const std::vector<std::shared_ptr<const CBlock>>& SyncChain()
{
    static const std::vector<std::shared_ptr<const CBlock>> blocks{
        MineChain("zarnock_peerman_sync_mine_", SYNC_BLOCKS,
                  [](const CBlockIndex& tip, int height, const Consensus::Params& consensus, const auto&) {
                      return SolvedBlockOn(tip, CoinbaseAt(height, 1000), consensus);
                  })};
    return blocks;
}

/** Waits until `done` holds, 60 s at most. */
bool WaitUntil(const std::function<bool()>& done)
{
    // The steady clock keeps the limit unaffected by changes to the system time. The condition is
    // tested before the deadline, so one that already holds succeeds without a sleep.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // In a timed section this poll interval is part of the result: completion can be noticed
        // about 200 microseconds late, or more if the scheduler delays the thread.
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

/** A node program on regtest that imported the chain at its start and
 *  listens on a loopback port. Message handling holds a process-wide lock
 *  for the life of a connection manager's handler thread, so the serving
 *  peer manager runs in a process of its own. */
class ServingProcess
{
public:
    // Returns only once the child has logged the last block as its tip, so a constructed object is
    // ready to serve the whole chain. Both failures, no start and no import, are thrown as
    // exceptions.
    ServingProcess(const std::filesystem::path& dir, const std::filesystem::path& block_file, int tip_height)
        : m_dir{dir}
    {
        std::filesystem::create_directories(m_dir);
        port = FreeLoopbackPort();
        // One descriptor serves as the child's three standard streams. The parent closes its own
        // copy right after the spawn, whether or not that succeeded.
        const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
        const std::vector<std::string> args{ZARNOCKD_PATH,
                                            "-regtest",
                                            "-datadir=" + m_dir.string(),
                                            "-listen=1",
                                            "-bind=127.0.0.1:" + std::to_string(port),
                                            "-port=" + std::to_string(port),
                                            "-server=0",
                                            "-dnsseed=0",
                                            "-fixedseeds=0",
                                            "-natpmp=0",
                                            "-listenonion=0",
                                            "-loadblock=" + block_file.string()};
        const int spawned{compat::SpawnProcess(args, devnull, devnull, devnull, m_pid)};
        close(devnull);
        if (spawned != 0) throw std::runtime_error("the node program did not start");
        // The import runs after "Done loading"; the tip line of the last
        // block shows that it ended.
        const std::string tip_line{"height=" + std::to_string(tip_height) + " "};
        // Each poll reopens the log and reads it from the start; a log that does not exist yet
        // yields no lines and counts as not imported. The space that ends tip_line keeps
        // "height=100 " from matching a line for height 1000.
        const bool imported{WaitUntil([&] {
            std::ifstream log{m_dir / "regtest" / "debug.log"};
            for (std::string line; std::getline(log, line);) {
                if (line.find("UpdateTip: new best=") != std::string::npos &&
                    line.find(tip_line) != std::string::npos)
                    return true;
            }
            return false;
        })};
        if (!imported) {
            // A constructor that throws gets no destructor call, so the child has to be stopped
            // here or it would outlive the benchmark.
            Stop();
            throw std::runtime_error("the node program did not import the chain");
        }
    }
    ~ServingProcess()
    {
        // Stop waits for the child to exit, so the directory is not removed while the node is
        // still writing to it.
        Stop();
        std::filesystem::remove_all(m_dir);
    }

    uint16_t port{0};

private:
    void Stop()
    {
        // Besides making a second call harmless, this keeps kill away from 0 and -1, which address
        // a process group or every process that may be signalled instead of one child.
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        compat::WaitForProcess(m_pid);
        m_pid = -1;
    }

    std::filesystem::path m_dir;
    int m_pid{-1};
};

void PeerBlockSync(benchmark::State& state)
{
    const auto& blocks{SyncChain()};
    const auto dir{UniqueBenchDir("zarnock_peerman_sync_serve_")};
    std::filesystem::create_directories(dir);
    const auto feed{dir / "feed.dat"};
    // The message start bytes mark where each block record begins, so they have to be those of the
    // network on which the file is imported, here regtest.
    if (!WriteBlockFile(feed, blocks, CChainParams::MakeRegTest({})->MessageStart())) {
        throw std::runtime_error("block file");
    }
    {
        // One server process feeds all iterations, while each iteration gets a new client with an
        // empty chain. The scope ends the server before the parent directory of its data is
        // removed.
        ServingProcess server{dir / "server", feed, SYNC_BLOCKS};
        const std::vector<std::string> target{"127.0.0.1:" + std::to_string(server.port)};
        for (auto _ : state) {
            state.PauseTiming();
            auto client{std::make_unique<BenchNode>()};
            state.ResumeTiming();
            // Timing covers the start of the client as well as the connection, the headers and the
            // blocks; only its construction and destruction are left out.
            client->Start(target);
            // Genesis has height 0, so a tip at height SYNC_BLOCKS means that every mined block is
            // connected. The result is stored because the client is destroyed before it is
            // examined.
            const bool synced{WaitUntil([&] { return client->chain->TipHeight() == SYNC_BLOCKS; })};
            state.PauseTiming();
            client.reset();
            state.ResumeTiming();
            if (!synced) {
                state.SkipWithError("the chain was not downloaded");
                break;
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SYNC_BLOCKS);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(PeerBlockSync)->Unit(benchmark::kMillisecond)->Iterations(SYNC_RUNS)->UseRealTime();

void PeerBlockSyncAnchorLoadBlockFile(benchmark::State& state)
{
    const auto& blocks{SyncChain()};
    const auto dir{UniqueBenchDir("zarnock_peerman_sync_import_")};
    std::filesystem::create_directories(dir);
    const auto feed{dir / "feed.dat"};
    if (!WriteBlockFile(feed, blocks, CChainParams::MakeRegTest({})->MessageStart())) {
        throw std::runtime_error("block file");
    }
    int run{0};
    for (auto _ : state) {
        state.PauseTiming();
        // A directory per run gives each import an empty chain; in a reused one the blocks would
        // already be known and there would be little left to measure.
        const auto chain_dir{dir / std::to_string(run++)};
        std::filesystem::create_directories(chain_dir / "blocks");
        auto chain{std::make_unique<Chain>(chain_dir)};
        state.ResumeTiming();
        // What the -loadblock import does with one file.
        AutoFile file{fs::OpenFile(feed, "rb")};
        chain->chainman.LoadExternalBlockFile(file);
        // Activation belongs to the timed work, and the height check afterwards confirms that the
        // blocks were connected and not merely read.
        const bool activated{static_cast<bool>(chain->chainman.ActivateEveryChainstate())};
        const bool imported{activated && chain->TipHeight() == SYNC_BLOCKS};
        state.PauseTiming();
        // The file is closed and the chain destroyed before the directory goes, all with the clock
        // stopped.
        file.Close();
        chain.reset();
        std::filesystem::remove_all(chain_dir);
        state.ResumeTiming();
        if (!imported) {
            state.SkipWithError("the block file was not imported");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SYNC_BLOCKS);
    std::filesystem::remove_all(dir);
}
BENCHMARK(PeerBlockSyncAnchorLoadBlockFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(SYNC_RUNS)
    ->UseRealTime();

/** Reads version 1 messages off a socket and counts those of one type. */
class FrameReader
{
public:
    // Only a reference to the socket is kept, so the socket has to outlive the reader.
    explicit FrameReader(const Sock& sock) : m_sock{sock} {}

    /** Reads until `count` messages of `type` arrived since the last call
     *  (30 s at most). */
    bool Await(const std::string& type, int count)
    {
        // Parsing comes before waiting, so bytes left over from the previous call are looked at
        // first. Whole messages of other types are dropped on the way, as are matches beyond
        // `count` found in the same pass; they do not carry over to the next call.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        int seen{0};
        std::array<uint8_t, 1 << 16> buf;
        while (true) {
            seen += Parse(type);
            if (seen >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            Sock::Event ready{0};
            // The short wait brings the loop back to the deadline check even when the peer sends
            // nothing.
            if (m_sock.WaitOne(std::chrono::milliseconds{1}, Sock::EV_RECV, &ready) &&
                (ready & Sock::EV_RECV)) {
                const ssize_t n{m_sock.Recv(buf.data(), buf.size(), 0)};
                // Zero bytes mean that the peer closed the connection, so no more messages can
                // come. A negative result is retried until the deadline.
                if (n == 0) return false;
                if (n > 0) m_data.insert(m_data.end(), buf.begin(), buf.begin() + n);
            }
        }
    }

private:
    static constexpr size_t HEADER_BYTES{24};

    /** Drops the whole messages at the front of the buffer; the number of
     *  them that were of `type`. */
    int Parse(const std::string& type)
    {
        int matched{0};
        size_t at{0};
        // `at` moves only past messages that are complete in the buffer, so it cannot exceed the
        // size and the unsigned subtraction does not wrap.
        while (m_data.size() - at >= HEADER_BYTES) {
            uint32_t length;
            // The 24-byte header holds 4 network bytes, 12 of type name, 4 of length and 4 of
            // checksum, which puts the little-endian length at offset 16. Copying it avoids an
            // unaligned read.
            std::memcpy(&length, m_data.data() + at + 16, sizeof(length));
            length = le32toh(length);
            // An incomplete message stays in the buffer until later reads complete it. With 100
            // bytes buffered and a length of 200, 224 bytes are needed, so the loop stops.
            if (m_data.size() - at < HEADER_BYTES + length) break;
            const char* name{reinterpret_cast<const char*>(m_data.data() + at + 4)};
            // The name is padded with zeros and has no terminator when it fills all 12 bytes,
            // hence the bounded length. Comparing lengths first keeps "blocktxn" from counting as
            // "block".
            if (strnlen(name, 12) == type.size() && std::memcmp(name, type.data(), type.size()) == 0)
                ++matched;
            at += HEADER_BYTES + length;
        }
        // Erasing once after the loop moves the remaining bytes a single time instead of once per
        // message.
        m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(at));
        return matched;
    }

    const Sock& m_sock;
    std::vector<uint8_t> m_data;
};

std::vector<unsigned char> GetDataPayload(const std::vector<std::shared_ptr<const CBlock>>& blocks)
{
    std::vector<unsigned char> out;
    ByteVectorWriter w{out, 0};
    PutCompactSize(w, blocks.size());
    // The witness type asks for blocks with their witness data. An entry is 4 type bytes and a
    // 32-byte hash, so 100 blocks make a payload of 1 + 100 * 36 = 3,601 bytes.
    for (const auto& block : blocks)
        w << CInv{INV_WITNESS_BLOCK, block->GetHash()};
    return out;
}

void PeerBlockServe(benchmark::State& state)
{
    const auto& blocks{SyncChain()};
    BenchNode server;
    server.Load(blocks);
    server.Start();
    g_proxy_interrupt.clear();
    const auto peer{ConnectDirectly(Loopback(server.port), true)};
    if (!peer) throw std::runtime_error("connect");
    FrameReader reader{*peer};
    // Both handshake messages are sent without waiting for the node's replies; the wait for its
    // "verack" then keeps the handshake out of the timed loop.
    WriteAll(*peer, Frame("version", VersionPayload()));
    WriteAll(*peer, Frame("verack", {}));
    if (!reader.Await("verack", 1)) {
        state.SkipWithError("no handshake");
        return;
    }
    // The request is built once, so an iteration times only sending it and receiving the answers.
    const auto request{Frame("getdata", GetDataPayload(blocks))};
    for (auto _ : state) {
        WriteAll(*peer, request);
        // Waiting for the full number of blocks leaves none of them in flight to be counted in the
        // next iteration.
        if (!reader.Await("block", SYNC_BLOCKS)) {
            state.SkipWithError("the blocks were not served");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SYNC_BLOCKS);
}
BENCHMARK(PeerBlockServe)->Unit(benchmark::kMillisecond)->Iterations(SERVE_RUNS)->UseRealTime();

/** The stored positions of the chain's blocks in a node that loaded it. */
std::vector<FlatFilePos> BlockPositions(BenchNode& node)
{
    // The lock guards the active chain and the file positions in its index entries while they are
    // copied out.
    MainLock lock{cs_main};
    std::vector<FlatFilePos> out;
    const CChain& active{node.chain->chainman.CurrentChainstate().m_chain};
    // Starting at height 1 leaves out genesis, so entry i belongs to height i + 1 and lines up
    // with entry i of SyncChain().
    for (int height = 1; height <= active.Height(); ++height)
        out.emplace_back(active[height]->nFile, active[height]->nDataPos);
    return out;
}

void PeerBlockServeAnchorReadBlock(benchmark::State& state)
{
    const auto& blocks{SyncChain()};
    BenchNode node;
    node.Load(blocks);
    const auto positions{BlockPositions(node)};
    for (auto _ : state) {
        for (size_t i = 0; i < positions.size(); ++i) {
            CBlock block;
            // The expected hash is passed along with the position, so positions and blocks must be
            // in the same order.
            if (!node.chain->blockman.ReadBlock(block, positions[i], blocks[i]->GetHash())) {
                state.SkipWithError("a block could not be read");
                return;
            }
            benchmark::DoNotOptimize(block);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SYNC_BLOCKS);
}
BENCHMARK(PeerBlockServeAnchorReadBlock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(SERVE_RUNS)
    ->UseRealTime();

void PeerBlockServeAnchorReadRawBlock(benchmark::State& state)
{
    const auto& blocks{SyncChain()};
    BenchNode node;
    node.Load(blocks);
    const auto positions{BlockPositions(node)};
    for (auto _ : state) {
        for (const FlatFilePos& pos : positions) {
            // Only the stored bytes are fetched, without building a CBlock, so the difference from
            // the decoded read shows what decoding and its checks cost.
            auto raw{node.chain->blockman.ReadRawBlock(pos)};
            if (!raw) {
                state.SkipWithError("a block could not be read");
                return;
            }
            benchmark::DoNotOptimize(raw);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * SYNC_BLOCKS);
}
BENCHMARK(PeerBlockServeAnchorReadRawBlock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(SERVE_RUNS)
    ->UseRealTime();

} // namespace
