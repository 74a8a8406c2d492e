// Initial synchronisation of whole node programs beside the import of the
// same chain: a fresh regtest node with default options connects to one
// local node program that holds a chain of CHAIN_BLOCKS blocks with
// transactions and downloads all of it, over the v2 and over the v1
// transport; the anchor is a fresh node importing the same blocks with
// -loadblock (with the default script-check threads, and with -par=1).
// Each run is timed from the start of the fresh node's process until its
// console reports the last block as its tip.
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_peerman_node.h>
#include <common/chainparams/chainparams.h>
#include <compat/spawn.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/consensus.h>
#include <consensus/script/script.h>
#include <node/validation/contextual_checks.h>

#include <benchmark/benchmark.h>

#include <filesystem>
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

#ifdef ZARNOCK_BENCH_OPTIMISED
constexpr int CHAIN_BLOCKS{5000};
#else
constexpr int CHAIN_BLOCKS{300};
#endif
//! Transactions per block once the first coinbase has matured: each lane
//! spends the lane's output of the block before and adds a coin.
constexpr int LANES{20};
constexpr int FAN_OUT_HEIGHT{COINBASE_MATURITY + 1};

/** A solved version-4 block on `tip` with `coinbase` and `txs`. */
std::shared_ptr<CBlock> SolvedBlockWith(const CBlockIndex& tip, CMutableTransaction coinbase,
                                        std::vector<CTransactionRef> txs, const Consensus::Params& consensus)
{
    auto block{SolvedBlockOn(tip, std::move(coinbase), consensus)};
    if (txs.empty()) return block;
    block->vtx.insert(block->vtx.end(), txs.begin(), txs.end());
    block->hashMerkleRoot = ComputeBlockTxMerkleRoot(*block);
    block->nNonce = 0;
    while (!CheckProofOfWork(block->GetHash(), block->nBits, consensus))
        ++block->nNonce;
    return block;
}

/** One input spending `prevout` with an empty script, the outputs given. */
CTransactionRef Spend(const COutPoint& prevout, const std::vector<CAmount>& values)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(prevout);
    for (const CAmount value : values)
        tx.vout.emplace_back(value, CScript{} << OP_1);
    return MakeTransactionRef(std::move(tx));
}

/** The chain: coinbases paying the subsidy to OP_1 (anyone can spend); at FAN_OUT_HEIGHT a
 *  transaction splits the first coinbase into LANES outputs, and every block
 *  after it carries LANES transactions, one per lane, each spending its
 *  lane's previous output and leaving one more coin. Mined once through
 *  validation, so every block is known to be valid. */
const std::vector<std::shared_ptr<const CBlock>>& TransactionChain()
{
    // The lanes' outpoints and values, carried from one block to the next.
    static std::vector<COutPoint> lanes;
    static std::vector<CAmount> lane_values;
    static const std::vector<std::shared_ptr<const CBlock>> blocks{bench_peerman::MineChain(
        "zarnock_node_sync_mine_", CHAIN_BLOCKS,
        [](const CBlockIndex& tip, int height, const Consensus::Params& consensus,
           const std::vector<std::shared_ptr<const CBlock>>& out) {
            CMutableTransaction coinbase{CoinbaseAt(height, ComputeBlockSubsidy(height, consensus))};
            std::vector<CTransactionRef> txs;
            if (height == FAN_OUT_HEIGHT) {
                const CAmount each{out[0]->vtx[0]->vout[0].nValue / LANES};
                txs.push_back(Spend(COutPoint{out[0]->vtx[0]->GetHash(), 0}, std::vector<CAmount>(LANES, each)));
                for (uint32_t lane = 0; lane < LANES; ++lane) {
                    lanes.emplace_back(txs[0]->GetHash(), lane);
                    lane_values.push_back(each);
                }
            } else if (height > FAN_OUT_HEIGHT) {
                for (size_t lane = 0; lane < lanes.size(); ++lane) {
                    txs.push_back(Spend(lanes[lane], {lane_values[lane], 0}));
                    lanes[lane] = COutPoint{txs.back()->GetHash(), 0};
                }
            }
            return SolvedBlockWith(tip, std::move(coinbase), std::move(txs), consensus);
        })};
    return blocks;
}

/** The chain written once as a block file for -loadblock, removed at exit. */
const std::filesystem::path& ChainFile()
{
    struct File
    {
        File() : dir{UniqueBenchDir("zarnock_node_sync_file_")}, path{dir / "chain.dat"}
        {
            std::filesystem::create_directories(dir);
            if (!WriteBlockFile(path, TransactionChain(), CChainParams::MakeRegTest({})->MessageStart())) {
                throw std::runtime_error("block file");
            }
        }
        ~File() { std::filesystem::remove_all(dir); }
        std::filesystem::path dir;
        std::filesystem::path path;
    };
    static const File file;
    return file.path;
}

/** A node program on regtest with its console on a pipe; stopped with
 *  SIGTERM (its console read to the end) when it goes. */
class NodeProcess
{
public:
    NodeProcess(const std::filesystem::path& datadir, const std::vector<std::string>& options)
    {
        std::filesystem::create_directories(datadir);
        std::vector<std::string> args{ZARNOCKD_PATH,     "-regtest",  "-datadir=" + datadir.string(),
                                      "-printtoconsole", "-server=0", "-dnsseed=0",
                                      "-fixedseeds=0",   "-natpmp=0", "-listenonion=0"};
        args.insert(args.end(), options.begin(), options.end());
        int out[2];
        if (!compat::CreatePipe(out)) throw std::runtime_error("pipe");
        const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
        const int spawned{compat::SpawnProcess(args, devnull, out[1], devnull, m_pid)};
        close(out[1]);
        close(devnull);
        m_console = out[0];
        if (spawned != 0) {
            close(m_console);
            throw std::runtime_error("the node program did not start");
        }
    }
    ~NodeProcess()
    {
        if (m_drain.joinable()) m_drain.join();
        if (m_console >= 0) close(m_console);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    /** Reads the console until a tip update names `height`; false at its end. */
    bool WaitForTip(int height)
    {
        const std::string mark{" height=" + std::to_string(height) + " "};
        char buffer[16384];
        while (true) {
            for (size_t eol; (eol = m_seen.find('\n')) != std::string::npos; m_seen.erase(0, eol + 1)) {
                const std::string_view line{m_seen.data(), eol};
                if (line.find("UpdateTip: new best=") != std::string_view::npos &&
                    line.find(mark) != std::string_view::npos) {
                    return true;
                }
            }
            const ssize_t got{read(m_console, buffer, sizeof(buffer))};
            if (got <= 0) return false;
            m_seen.append(buffer, static_cast<size_t>(got));
        }
    }
    /** Keeps reading the console on a thread of its own, so that a node
     *  that stays up never blocks on a full pipe. */
    void DrainInBackground()
    {
        m_drain = std::thread{[fd = m_console] {
            char buffer[16384];
            while (read(fd, buffer, sizeof(buffer)) > 0) {
            }
        }};
    }
    /** SIGTERM, then waits for the end; true when it exited with 0. */
    bool Stop()
    {
        if (m_pid <= 0) return false;
        kill(m_pid, SIGTERM);
        if (!m_drain.joinable()) DrainInBackground();
        const bool clean{compat::WaitForProcess(m_pid).exit_code == 0};
        m_pid = -1;
        return clean;
    }

private:
    int m_pid{-1};
    int m_console{-1};
    std::string m_seen;
    std::thread m_drain;
};

/** One fresh node per run, timed from its start until its tip is the last
 *  block; stopped and removed outside the timing. */
void RunFreshNodes(benchmark::State& state, const std::string& prefix,
                   const std::vector<std::string>& options)
{
    const std::filesystem::path root{UniqueBenchDir(prefix)};
    int run{0};
    for (auto _ : state) {
        const std::filesystem::path datadir{root / std::to_string(run++)};
        bool synced;
        {
            NodeProcess node{datadir, options};
            synced = node.WaitForTip(CHAIN_BLOCKS);
            state.PauseTiming();
            node.Stop();
        }
        std::filesystem::remove_all(datadir);
        state.ResumeTiming();
        if (!synced) {
            state.SkipWithError("the node did not reach the last block");
            break;
        }
    }
    std::filesystem::remove_all(root);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CHAIN_BLOCKS);
}

/** The serving node: imported the chain once, listens on loopback. */
struct ServingNode
{
    ServingNode()
        : dir{UniqueBenchDir("zarnock_node_sync_server_")}, port{bench_peerman::FreeLoopbackPort()},
          process{dir,
                  {"-listen=1", "-bind=127.0.0.1:" + std::to_string(port), "-port=" + std::to_string(port),
                   "-loadblock=" + ChainFile().string()}}
    {
        if (!process.WaitForTip(CHAIN_BLOCKS))
            throw std::runtime_error("the serving node did not import the chain");
        process.DrainInBackground();
    }
    ~ServingNode()
    {
        process.Stop();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    uint16_t port;
    NodeProcess process;
};

ServingNode& Server()
{
    static ServingNode server;
    return server;
}

void SyncFromOnePeer(benchmark::State& state, bool v2, std::vector<std::string> extra = {})
{
    const uint16_t port{Server().port};
    std::vector<std::string> options{"-listen=0", "-connect=127.0.0.1:" + std::to_string(port),
                                     v2 ? "-v2transport=1" : "-v2transport=0"};
    options.insert(options.end(), extra.begin(), extra.end());
    RunFreshNodes(state, "zarnock_node_sync_client_", options);
}

void NodeSyncFromOnePeerV2(benchmark::State& state) { SyncFromOnePeer(state, true); }
BENCHMARK(NodeSyncFromOnePeerV2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NodeSyncFromOnePeerV1(benchmark::State& state) { SyncFromOnePeer(state, false); }
BENCHMARK(NodeSyncFromOnePeerV1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NodeSyncAnchorLoadBlock(benchmark::State& state)
{
    RunFreshNodes(state, "zarnock_node_sync_import_", {"-listen=0", "-loadblock=" + ChainFile().string()});
}
BENCHMARK(NodeSyncAnchorLoadBlock)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

/** The import with one script-check thread (the connecting one). */
void NodeSyncAnchorLoadBlockPar1(benchmark::State& state)
{
    RunFreshNodes(state, "zarnock_node_sync_import_par1_",
                  {"-listen=0", "-par=1", "-loadblock=" + ChainFile().string()});
}
BENCHMARK(NodeSyncAnchorLoadBlockPar1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same sync and import with the block-tree consistency check off. The
// check walks the whole block tree after every header and block, and only
// regtest runs it by default; these two show what the download itself costs
// against the import on the networks that do not run it.
void NodeSyncFromOnePeerV2NoTreeCheck(benchmark::State& state)
{
    SyncFromOnePeer(state, true, {"-checkblockindex=0"});
}
BENCHMARK(NodeSyncFromOnePeerV2NoTreeCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NodeSyncFromOnePeerV1NoTreeCheck(benchmark::State& state)
{
    SyncFromOnePeer(state, false, {"-checkblockindex=0"});
}
BENCHMARK(NodeSyncFromOnePeerV1NoTreeCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NodeSyncAnchorLoadBlockNoTreeCheck(benchmark::State& state)
{
    RunFreshNodes(state, "zarnock_node_sync_import_nocheck_",
                  {"-listen=0", "-checkblockindex=0", "-loadblock=" + ChainFile().string()});
}
BENCHMARK(NodeSyncAnchorLoadBlockNoTreeCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
