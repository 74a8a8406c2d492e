// The whole program with a wallet: a regtest node started with -wallet on a
// data directory whose wallet holds 10,000 transactions, timed from its
// start to "Done loading"; beside the same start without -wallet plus one
// raw SQLite cursor reading every record of the same wallet file. The
// wallet file is made once, and one start with it settles what the first
// load writes (its chain position), so that every timed start finds the
// same files.
#include <bench/bench_console.h>
#include <bench/bench_cpu.h>
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_wallet_records.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <compat/spawn.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if !defined(ZARNOCKD_PATH)
#error "the build names the node program"
#endif

using namespace wallet;

namespace {

constexpr int STARTUP_TXS{10'000};
const std::string WALLET_NAME{"big"};

/** Writes a descriptor wallet of STARTUP_TXS abandoned transactions that
 *  pay its first receiving script into `dir` (abandoned, so that the node
 *  offers none of them to its mempool at start-up). */
void WriteWalletFile(const std::filesystem::path& dir)
{
    bench_keys::SetUp();
    // The file's application id and addresses are those of the network the
    // node runs on; the process's own choice is given back afterwards.
    const ChainType before = GetChainParams().GetChainType();
    SelectChainParams(ChainType::Regtest);
    struct Restore
    {
        ChainType chain;
        ~Restore() { SelectChainParams(chain); }
    } restore{before};
    std::filesystem::create_directories(dir);
    DatabaseOptions options;
    DatabaseStatus status;
    bilingual_str error;
    auto database = OpenSQLiteDatabase(dir, options, status, error);
    if (!database) throw std::runtime_error(error.untranslated);
    auto wallet = std::make_unique<CWallet>(nullptr, WALLET_NAME, std::move(database));
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    wallet->SetupDescriptorScriptPubKeyMans();
    const CScript paying = ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, ""));

    bench_wallet_records::WriteTransactions(*wallet, STARTUP_TXS, paying, TxStateInactive{.abandoned = true});
}

/** A running node whose console is read until "Done loading". */
class NodeRun
{
public:
    NodeRun(const std::filesystem::path& datadir, bool with_wallet)
    {
        std::vector<std::string> args{ZARNOCKD_PATH,     "-regtest",      "-datadir=" + datadir.string(),
                                      "-printtoconsole", "-listen=0",     "-server=0",
                                      "-dnsseed=0",      "-fixedseeds=0", "-natpmp=0",
                                      "-listenonion=0"};
        args.push_back(with_wallet ? "-wallet=" + WALLET_NAME : "-nowallet");
        int out[2];
        if (!compat::CreatePipe(out)) return;
        const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
        const int spawned{compat::SpawnProcess(args, devnull, out[1], devnull, m_pid)};
        close(out[1]);
        close(devnull);
        if (spawned != 0) {
            close(out[0]);
            m_pid = -1;
            return;
        }
        m_out = out[0];
    }
    /** Whether the node said "Done loading" and, with a wallet, had logged
     *  every transaction of it loaded before. */
    bool WaitUntilLoaded(bool with_wallet)
    {
        if (m_out < 0) return false;
        if (!bench_console::ReadUntil(m_out, "Done loading", m_seen, /*keep_all=*/true)) return false;
        return !with_wallet ||
               m_seen.find("mapWallet.size() = " + std::to_string(STARTUP_TXS)) != std::string::npos;
    }
    //! The end of what the node wrote to its console, for an error text.
    std::string ConsoleTail() const { return m_seen.substr(m_seen.size() > 2000 ? m_seen.size() - 2000 : 0); }
    //! Stops the node with SIGTERM; true when it exits cleanly.
    bool Stop()
    {
        if (m_pid < 0) return false;
        kill(m_pid, SIGTERM);
        bench_console::DrainToEnd(m_out);
        close(m_out);
        m_out = -1;
        const int pid{m_pid};
        m_pid = -1;
        return compat::WaitForProcess(pid).exit_code == 0;
    }
    ~NodeRun()
    {
        if (m_pid >= 0) Stop();
    }
    NodeRun(const NodeRun&) = delete;
    NodeRun& operator=(const NodeRun&) = delete;

private:
    int m_pid{-1};
    int m_out{-1};
    std::string m_seen;
};

/** The data directory shared by both sides, made once per run of the
 *  binary: its wallet written, then one start and stop with it. */
class StartupDataDir
{
public:
    StartupDataDir() : m_dir{UniqueBenchDir("zarnock_wallet_startup_bench_")}
    {
        WriteWalletFile(WalletDir());
        NodeRun settle{m_dir, /*with_wallet=*/true};
        if (!settle.WaitUntilLoaded(true) || !settle.Stop()) {
            throw std::runtime_error("the node did not start with the benchmark wallet:\n" +
                                     settle.ConsoleTail());
        }
    }
    ~StartupDataDir() { std::filesystem::remove_all(m_dir); }
    StartupDataDir(const StartupDataDir&) = delete;
    StartupDataDir& operator=(const StartupDataDir&) = delete;

    std::filesystem::path Dir() const { return m_dir; }
    std::filesystem::path WalletDir() const { return m_dir / "regtest" / "wallets" / WALLET_NAME; }
    std::filesystem::path WalletFile() const { return SQLiteFilePath(WalletDir()); }

private:
    std::filesystem::path m_dir;
};

StartupDataDir& SharedDataDir()
{
    // The wallet database shuts the library down with its last open object;
    // one kept open for the run keeps the raw side on a set-up library.
    bench_keys::SetUp();
    static const auto keep = MakeInMemoryWalletDatabase();
    static StartupDataDir dir;
    return dir;
}

//! Every key and value of the wallet file through one statement.
bool ReadAllRecords(const std::filesystem::path& file)
{
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* stmt{nullptr};
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const size_t records = bench_wallet_records::CopyEveryRow(stmt);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Each transaction is one record and its variant another.
    return records >= 2 * static_cast<size_t>(STARTUP_TXS);
}

void NodeStartWithWalletToDoneLoading(benchmark::State& state)
{
    StartupDataDir& dir = SharedDataDir();
    // The node's CPU is known once it has exited: from its start to its
    // exit, the stop included.
    bench_cpu::CpuTally cpu{RUSAGE_CHILDREN};
    for (auto _ : state) {
        cpu.Start();
        NodeRun node{dir.Dir(), /*with_wallet=*/true};
        const bool loaded{node.WaitUntilLoaded(true)};
        state.PauseTiming();
        const bool stopped{node.Stop()};
        cpu.Stop();
        if (!stopped || !loaded) {
            state.SkipWithError("the node did not load its wallet and stop");
            break;
        }
        state.ResumeTiming();
    }
    cpu.Report(state, "node_cpu_to_exit_ms");
}
BENCHMARK(NodeStartWithWalletToDoneLoading)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void NodeStartWithoutWalletPlusRawCursor(benchmark::State& state)
{
    StartupDataDir& dir = SharedDataDir();
    bench_cpu::CpuTally cpu{RUSAGE_CHILDREN};
    for (auto _ : state) {
        bool ok{false};
        {
            cpu.Start();
            NodeRun node{dir.Dir(), /*with_wallet=*/false};
            const bool loaded{node.WaitUntilLoaded(false)};
            state.PauseTiming();
            ok = node.Stop() && loaded;
            cpu.Stop();
            state.ResumeTiming();
        }
        ok = ReadAllRecords(dir.WalletFile()) && ok;
        if (!ok) {
            state.SkipWithError("the node did not start and stop, or the file did not read");
            break;
        }
    }
    cpu.Report(state, "node_cpu_to_exit_ms");
}
BENCHMARK(NodeStartWithoutWalletPlusRawCursor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
