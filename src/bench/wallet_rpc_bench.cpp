// getwalletinfo through its row of the wallet command table (argument
// checks, routing to the wallet, the wait for chain notifications, the
// result object) beside reading the same fields from the wallet object
// directly under its lock; createwallet without a passphrase beside
// writing the same records into a new SQLite file with the SQLite C API,
// beside the key-pool expansion that createwallet cannot skip, and beside
// both at once (the expansion while the file is written);
// and loadwallet of a wallet with 10,000 transactions beside reading all
// its records with one SQLite cursor.
#include <bench/bench_cpu.h>
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <bench/bench_rpc_wallet.h>
#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/options/args.h>
#include <common/rpc/request.h>
#include <consensus/primitives/transaction.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/server.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/transaction/transaction.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** A node without blocks beyond genesis, its chain interface, and one
 *  descriptor wallet with the eight default managers registered in a wallet
 *  context; the getwalletinfo request to it. */
class WalletRpcBench : public RpcWalletBench
{
public:
    WalletRpcBench() : RpcWalletBench{"zarnock_wallet_rpc_bench_", {}} {}

    const CRPCCommand* getwalletinfo{&Row("getwalletinfo")};
    JSONRPCRequest request{MakeRequest("getwalletinfo")};
};

void GetWalletInfoThroughTable(benchmark::State& state)
{
    WalletRpcBench bench;
    for (auto _ : state) {
        UniValue result;
        ExecuteRPCCommand(*bench.getwalletinfo, bench.request, result, true);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(GetWalletInfoThroughTable)->Unit(benchmark::kMicrosecond);

//! What getwalletinfo reports, read straight from the wallet.
struct WalletFields
{
    std::string name;
    std::string format;
    size_t txcount;
    unsigned int keypool;
    unsigned int keypool_all;
    uint64_t flags;
    bool scanning;
    int64_t birth_time;
    uint256 last_block;
    int last_height;
};

void GetWalletInfoFieldsDirect(benchmark::State& state)
{
    WalletRpcBench bench;
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        LockGuard lock{wallet.m_wallet_mutex};
        WalletFields fields{wallet.GetName(),
                            wallet.Database().Format(),
                            wallet.mapWallet.size(),
                            wallet.ExternalUnusedAddressCount(),
                            wallet.UnusedAddressCount(),
                            wallet.GetWalletFlags(),
                            wallet.m_scanning.load(),
                            wallet.GetBirthTime(),
                            wallet.GetLastBlockHash(),
                            wallet.GetLastBlockHeight()};
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(GetWalletInfoFieldsDirect)->Unit(benchmark::kMicrosecond);

// ---- createwallet ----

//! A regtest node with its chain interface, a wallets directory of its own
//! named by -walletdir, and a wallet context over both.
class CreateBench
{
public:
    CreateBench() : m_dir{UniqueBenchDir("zarnock_createwallet_bench_")}
    {
        bench_keys::SetUp();
        std::filesystem::create_directories(m_dir / "wallets");
        gArgs.ForceSetOption("-walletdir", (m_dir / "wallets").string());
        m_chain = interfaces::MakeChain(m_node.context);
        context.chain = m_chain.get();
        context.args = &gArgs;
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name == "createwallet") createwallet = &row;
        }
        if (!createwallet) throw std::runtime_error("no createwallet row");
    }
    ~CreateBench()
    {
        UnloadAll();
        m_chain.reset();
        std::filesystem::remove_all(m_dir);
    }

    //! Creates the wallet `name` through the command row.
    void Create(const std::string& name)
    {
        JSONRPCRequest request;
        request.method_name = "createwallet";
        request.params = UniValue{UniValue::JARR};
        request.params.append(name);
        request.context = &context;
        UniValue result;
        try {
            ExecuteRPCCommand(*createwallet, request, result, true);
        } catch (const UniValue& error) {
            throw std::runtime_error("createwallet failed: " + error.to_json());
        }
    }
    void UnloadAll()
    {
        for (auto& wallet : wallet::CopyLoadedWallets(context)) {
            wallet::DropLoadedWallet(context, wallet, std::nullopt);
            wallet::WaitUntilWalletReleased(std::move(wallet));
        }
    }
    std::filesystem::path WalletFile(const std::string& name) const
    {
        return m_dir / "wallets" / name / "wallet.dat";
    }
    std::filesystem::path Dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
    bench_rpc::RpcBenchNode m_node{/*mine=*/false};
    std::unique_ptr<interfaces::Chain> m_chain;

public:
    wallet::WalletContext context;
    const CRPCCommand* createwallet{nullptr};
};

std::string NumberedName(std::string prefix, int number)
{
    prefix.append(std::to_string(number));
    return prefix;
}

void CreateWalletThroughTable(benchmark::State& state)
{
    CreateBench bench;
    int count{0};
    bench_cpu::CpuTally cpu{RUSAGE_SELF};
    for (auto _ : state) {
        cpu.Start();
        bench.Create(NumberedName("w", count++));
        cpu.Stop();
        state.PauseTiming();
        bench.UnloadAll();
        state.ResumeTiming();
    }
    cpu.Report(state, "cpu_all_threads_ms");
}
BENCHMARK(CreateWalletThroughTable)->Unit(benchmark::kMillisecond);

using Records = std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>>;

//! Every record of an SQLite wallet file.
Records ReadRecords(const std::filesystem::path& file)
{
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file.string());
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr);
    Records records;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* key{static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0))};
        const auto* value{static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1))};
        records.emplace_back(std::vector<unsigned char>(key, key + sqlite3_column_bytes(stmt, 0)),
                             std::vector<unsigned char>(value, value + sqlite3_column_bytes(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return records;
}

//! A new file with the wallet schema and `records`, written in one
//! transaction as the wallet's database would hold them.
void WriteRecords(const std::filesystem::path& file, const Records& records)
{
    sqlite3* db{nullptr};
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA locking_mode = exclusive", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA application_id = 1; PRAGMA user_version = 1", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert{nullptr};
    sqlite3_prepare_v2(db, "INSERT INTO main VALUES(?, ?)", -1, &insert, nullptr);
    for (const auto& [key, value] : records) {
        sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void CreateWalletFileSQLite(benchmark::State& state)
{
    {
        CreateBench bench;
        bench.Create("model");
        bench.UnloadAll();
        const Records records{ReadRecords(bench.WalletFile("model"))};
        state.counters["records"] = static_cast<double>(records.size());
        int count{0};
        for (auto _ : state) {
            const std::filesystem::path dir{bench.Dir() / NumberedName("copy", count++)};
            std::filesystem::create_directories(dir);
            WriteRecords(dir / "wallet.dat", records);
        }
    }
    // The wallet database configures the library's error log before its
    // first connection; the direct connections above initialised it, so it
    // is shut down again for the next run.
    sqlite3_shutdown();
}
BENCHMARK(CreateWalletFileSQLite)->Unit(benchmark::kMillisecond);

//! The descriptors (with their caches) and the rows of a wallet the command
//! made.
struct ModelWallet
{
    std::vector<wallet::WalletDescriptor> descriptors;
    Records rows;
};

ModelWallet MakeModelWallet()
{
    ModelWallet model;
    {
        CreateBench bench;
        bench.Create("model");
        for (const auto& wallet : wallet::CopyLoadedWallets(bench.context)) {
            for (wallet::ScriptPubKeyMan* manager : wallet->ActiveManagers()) {
                const auto* descriptors{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(manager)};
                if (!descriptors) throw std::runtime_error("not a descriptor manager");
                model.descriptors.push_back(descriptors->GetWalletDescriptor());
            }
        }
        bench.UnloadAll();
        model.rows = ReadRecords(bench.WalletFile("model"));
    }
    sqlite3_shutdown();
    return model;
}

/** Every position the command derived (the window it left in each record),
 *  expanded from the records' key caches by threads that take short runs of
 *  positions from one counter, so that they finish together although a
 *  taproot position costs about twice another. */
class KeyPoolWork
{
public:
    explicit KeyPoolWork(const std::vector<wallet::WalletDescriptor>& records)
    {
        for (const wallet::WalletDescriptor& record : records) {
            for (int32_t pos = 0; pos < record.GetEnd(); ++pos)
                m_work.emplace_back(&record, pos);
        }
    }
    size_t Positions() const { return m_work.size(); }
    //! Starts the positions over; before the threads of a pass start.
    void Restart() { m_next = 0; }
    //! Expands runs of positions until none is left; run by every thread.
    void Expand()
    {
        for (size_t begin = m_next.fetch_add(RUN); begin < m_work.size(); begin = m_next.fetch_add(RUN)) {
            for (size_t i = begin; i < std::min(m_work.size(), begin + RUN); ++i) {
                const auto& [record, pos] = m_work[i];
                const wallet::CachedExpansion expanded{
                    wallet::ExpandOneFromCache(*record->descriptor, record->key_cache, pos)};
                if (!expanded.ok) std::abort();
                benchmark::DoNotOptimize(expanded.scripts.data());
            }
        }
    }
    //! Every hardware thread but the caller's, started on Expand.
    std::vector<std::thread> StartHelpers(unsigned threads)
    {
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t)
            workers.emplace_back([this] { Expand(); });
        return workers;
    }

private:
    static constexpr size_t RUN{16};
    std::vector<std::pair<const wallet::WalletDescriptor*, int32_t>> m_work;
    std::atomic<size_t> m_next{0};
};

unsigned HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

//! The key work createwallet cannot skip: each of the eight managers' first
//! 1,000 positions (the default key pool) expanded from its key cache, the
//! cheapest way the descriptor code has (public derivation from the cached
//! parent keys, no private key), spread over every hardware thread in one
//! pass. The descriptors and caches are those of a wallet the command made.
void CreateWalletKeyPoolExpansionAllThreads(benchmark::State& state)
{
    const ModelWallet model{MakeModelWallet()};
    KeyPoolWork work{model.descriptors};
    const unsigned threads{HardwareThreads()};
    state.counters["managers"] = static_cast<double>(model.descriptors.size());
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["positions"] = static_cast<double>(work.Positions());
    bench_cpu::CpuTally cpu{RUSAGE_SELF};
    for (auto _ : state) {
        cpu.Start();
        work.Restart();
        std::vector<std::thread> workers{work.StartHelpers(threads)};
        work.Expand();
        for (std::thread& worker : workers)
            worker.join();
        cpu.Stop();
    }
    cpu.Report(state, "cpu_all_threads_ms");
}
BENCHMARK(CreateWalletKeyPoolExpansionAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

/** The best any createwallet can do: the key work above on every hardware
 *  thread but one, while that one writes the anchor's file (the same
 *  records into a new SQLite file in one transaction) and then joins the
 *  expansion. Nothing of the command's own set-up is in it. */
void CreateWalletFloorExpansionBesideFileWrite(benchmark::State& state)
{
    const ModelWallet model{MakeModelWallet()};
    KeyPoolWork work{model.descriptors};
    const unsigned threads{HardwareThreads()};
    state.counters["positions"] = static_cast<double>(work.Positions());
    state.counters["records"] = static_cast<double>(model.rows.size());
    state.counters["threads"] = static_cast<double>(threads);
    const std::filesystem::path dir{UniqueBenchDir("zarnock_createwallet_floor_bench_")};
    int count{0};
    bench_cpu::CpuTally cpu{RUSAGE_SELF};
    for (auto _ : state) {
        cpu.Start();
        work.Restart();
        std::vector<std::thread> workers{work.StartHelpers(threads)};
        const std::filesystem::path copy{dir / NumberedName("copy", count++)};
        std::filesystem::create_directories(copy);
        WriteRecords(copy / "wallet.dat", model.rows);
        work.Expand();
        for (std::thread& worker : workers)
            worker.join();
        cpu.Stop();
    }
    cpu.Report(state, "cpu_all_threads_ms");
    std::filesystem::remove_all(dir);
    sqlite3_shutdown();
}
BENCHMARK(CreateWalletFloorExpansionBesideFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- loadwallet ----

constexpr int LOADED_TXS{10'000};

/** The wallet "big" in the bench's wallets directory, created through the
 *  command row and given LOADED_TXS abandoned transactions that pay it
 *  (so that loading offers none of them to the node), then unloaded. */
void MakeBigWallet(CreateBench& bench)
{
    bench.Create("big");
    std::shared_ptr<wallet::CWallet> wallet{wallet::FindLoadedWallet(bench.context, "big")};
    const auto dest{wallet->NewReceiveDestination(OutputType::BECH32, "")};
    if (!dest) throw std::runtime_error("no address");
    const CScript script{ScriptForDestination(*dest)};
    {
        LockGuard lock{wallet->m_wallet_mutex};
        for (int i = 0; i < LOADED_TXS; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)});
            tx.vout.emplace_back(1000 + i, script);
            if (!wallet->AddToWallet(MakeTransactionRef(std::move(tx)),
                                     wallet::TxStateInactive{.abandoned = true}))
                throw std::runtime_error("transaction not added");
        }
    }
    wallet.reset();
    bench.UnloadAll();
}

void LoadWalletThroughTable(benchmark::State& state)
{
    // The set-up's many single writes need not each reach the disk.
    gArgs.ForceSetOption("-unsafesqlitesync", "1");
    CreateBench bench;
    MakeBigWallet(bench);
    const CRPCCommand* loadwallet{nullptr};
    for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
        if (row.name == "loadwallet") loadwallet = &row;
    }
    JSONRPCRequest request;
    request.method_name = "loadwallet";
    request.params = UniValue{UniValue::JARR};
    request.params.append("big");
    request.context = &bench.context;
    bench_cpu::CpuTally cpu{RUSAGE_SELF};
    for (auto _ : state) {
        UniValue result;
        cpu.Start();
        ExecuteRPCCommand(*loadwallet, request, result, true);
        cpu.Stop();
        state.PauseTiming();
        if (wallet::FindLoadedWallet(bench.context, "big")->mapWallet.size() != LOADED_TXS)
            throw std::runtime_error("not every transaction loaded");
        bench.UnloadAll();
        state.ResumeTiming();
    }
    cpu.Report(state, "cpu_all_threads_ms");
    gArgs.ForceSetOption("-unsafesqlitesync", "0");
}
BENCHMARK(LoadWalletThroughTable)->Unit(benchmark::kMillisecond);

/** Makes the wallet "big" as loadwallet loads it, then runs `read` on its
 *  file once per iteration, through direct connections of its own. */
template <typename Read>
void RunOnBigWalletFile(benchmark::State& state, Read&& read)
{
    {
        gArgs.ForceSetOption("-unsafesqlitesync", "1");
        CreateBench bench;
        MakeBigWallet(bench);
        gArgs.ForceSetOption("-unsafesqlitesync", "0");
        const std::string file{bench.WalletFile("big").string()};
        for (auto _ : state) {
            if (!read(file)) {
                state.SkipWithError("the file did not read as expected");
                break;
            }
        }
    }
    sqlite3_shutdown();
}

/** Opens `file` read-only on a connection of its own, hands every row of
 *  `sql` to `row`, and closes it again. */
template <typename Row>
void StepThrough(const std::string& file, const char* sql, Row&& row)
{
    sqlite3* db{nullptr};
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        row(stmt);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

void LoadWalletRecordsSQLite(benchmark::State& state)
{
    RunOnBigWalletFile(state, [](const std::string& file) {
        size_t bytes{0};
        StepThrough(file, "SELECT key, value FROM main", [&](sqlite3_stmt* stmt) {
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 0) + sqlite3_column_bytes(stmt, 1));
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 0));
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 1));
        });
        benchmark::DoNotOptimize(bytes);
        return true;
    });
}
BENCHMARK(LoadWalletRecordsSQLite)->Unit(benchmark::kMillisecond);

//! Part of what loadwallet must do and its anchor does not: the integrity
//! check of the file as the wallet runs it when it opens one, on a direct
//! connection, and nothing else.
void LoadWalletIntegrityCheckSQLite(benchmark::State& state)
{
    RunOnBigWalletFile(state, [](const std::string& file) {
        std::string answer;
        StepThrough(file, "PRAGMA integrity_check", [&](sqlite3_stmt* stmt) {
            answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        });
        return answer == "ok";
    });
}
BENCHMARK(LoadWalletIntegrityCheckSQLite)->Unit(benchmark::kMillisecond);

} // namespace
