// The descriptor and backup commands through their rows of the wallet
// command table beside their anchors: backupwallet of a wallet with 10,000
// transactions beside SQLite's online backup copying the same file directly;
// importdescriptors of one ranged descriptor over a 1,000-block chain beside
// the rescan of the same blocks alone; importdescriptors of one single key
// beside one synced transaction of the wallet file; listdescriptors of 100
// descriptors beside the wallet's descriptor listing alone.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <bench/bench_rpc_wallet.h>
#include <common/keys/addresstype.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/rpc/request.h>
#include <common/script/descriptor_checksum.h>
#include <consensus/primitives/transaction.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/server.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/transaction/transaction.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/watchonly_export.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A regtest node of `blocks` blocks beyond genesis, its chain interface and
 *  one blank descriptor wallet at its tip, registered in a wallet context. */
class BackupBench : public RpcWalletBench
{
public:
    /** `unsafe_sync`: the wallet's writes need not each reach the disk (for
     *  set-ups of many single writes). */
    explicit BackupBench(int blocks, bool unsafe_sync = false)
        : RpcWalletBench{"zarnock_wallet_backup_bench_",
                         {.keypool = 10,
                          .flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK,
                          .unsafe_sync = unsafe_sync,
                          .blocks = blocks}}
    {
    }

    //! The wallet command `name` with JSON parameters `params`.
    UniValue Run(const std::string& name, const std::string& params)
    {
        UniValue parsed;
        if (!parsed.parse_json(params)) throw std::runtime_error("bad parameters " + params);
        return Call(name, std::move(parsed));
    }
    //! An import request of a ranged descriptor of master key `seed`.
    static std::string Request(uint8_t seed, const std::string& path, int end)
    {
        CExtKey master;
        const std::vector<std::byte> bytes(32, std::byte{seed});
        master.SetSeed(bytes);
        return "{\"desc\":\"" + AppendChecksum("wpkh(" + FormatExtKey(master) + path + ")") +
               "\",\"timestamp\":0,\"range\":" + std::to_string(end) + "}";
    }
};

// ---- backupwallet ----

constexpr int BACKUP_TXS{10'000};

//! The bench wallet given BACKUP_TXS abandoned transactions paying it.
std::unique_ptr<BackupBench> BigWallet()
{
    // The set-up's many single writes need not each reach the disk.
    auto bench{std::make_unique<BackupBench>(0, /*unsafe_sync=*/true)};
    std::string request{BackupBench::Request(1, "/0/*", 9)};
    request.insert(request.size() - 1, ",\"active\":true");
    bench->Run("importdescriptors", "[[" + request + "]]");
    wallet::CWallet& wallet{*bench->wallet};
    LockGuard lock{wallet.m_wallet_mutex};
    const auto dest{wallet.NewReceiveDestination(OutputType::BECH32, "")};
    if (!dest) throw std::runtime_error("no address");
    const CScript script{ScriptForDestination(*dest)};
    for (int i = 0; i < BACKUP_TXS; ++i) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)});
        tx.vout.emplace_back(1000 + i, script);
        if (!wallet.AddToWallet(MakeTransactionRef(std::move(tx)),
                                wallet::TxStateInactive{.abandoned = true}))
            throw std::runtime_error("transaction not added");
    }
    return bench;
}

void BackupWalletThroughTable(benchmark::State& state)
{
    const auto bench{BigWallet()};
    const std::string dest{(bench->Dir() / "backup.dat").string()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench->Run("backupwallet", "[\"" + dest + "\"]"));
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dest));
}
BENCHMARK(BackupWalletThroughTable)->Unit(benchmark::kMillisecond);

//! SQLite's online backup of `source` into a new file `dest`, in one step.
void SQLiteCopy(const std::string& source, const std::string& dest)
{
    sqlite3* src{nullptr};
    sqlite3* dst{nullptr};
    sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open(dest.c_str(), &dst);
    sqlite3_backup* backup{sqlite3_backup_init(dst, "main", src, "main")};
    if (!backup || sqlite3_backup_step(backup, -1) != SQLITE_DONE) throw std::runtime_error("backup failed");
    sqlite3_backup_finish(backup);
    sqlite3_close(dst);
    sqlite3_close(src);
}

void BackupWalletSQLiteDirect(benchmark::State& state)
{
    {
        const auto bench{BigWallet()};
        // The wallet holds its file exclusively: the anchor copies the
        // wallet's own backup of it, the same pages.
        const std::string model{(bench->Dir() / "model.dat").string()};
        bench->Run("backupwallet", "[\"" + model + "\"]");
        const std::string dest{(bench->Dir() / "anchor.dat").string()};
        for (auto _ : state) {
            std::filesystem::remove(dest);
            SQLiteCopy(model, dest);
        }
        state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dest));
    }
    // The wallet database configures the library's error log before its
    // first connection; the direct connections above initialised it, so it
    // is shut down again for the next run.
    sqlite3_shutdown();
}
BENCHMARK(BackupWalletSQLiteDirect)->Unit(benchmark::kMillisecond);

// ---- importdescriptors ----

constexpr int IMPORT_BLOCKS{1000};

BackupBench& ImportNode()
{
    static BackupBench bench{IMPORT_BLOCKS};
    return bench;
}

void ImportDescriptorsThroughTable(benchmark::State& state)
{
    BackupBench& bench{ImportNode()};
    // The same request each time: the first adds the descriptor, later
    // ones update it; every call rescans the whole chain.
    const std::string params{"[[" + BackupBench::Request(2, "/0/*", 9) + "]]"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.Run("importdescriptors", params));
    }
}
BENCHMARK(ImportDescriptorsThroughTable)->Unit(benchmark::kMillisecond);

void ImportDescriptorsRescanAnchor(benchmark::State& state)
{
    BackupBench& bench{ImportNode()};
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        wallet::WalletRescanReserver reserver{wallet};
        if (!reserver.reserve()) return state.SkipWithError("the rescan is reserved");
        benchmark::DoNotOptimize(wallet.RescanFromTime(1, reserver));
    }
}
BENCHMARK(ImportDescriptorsRescanAnchor)->Unit(benchmark::kMillisecond);

// ---- importdescriptors of one single key ----
//
// ImportSingleKeyThroughTable: importdescriptors of one new single-key
// descriptor with a label per call, on a chain of genesis alone (nothing to
// rescan), beside SyncedWalletWritesAnchor: one synced transaction of the
// same wallet file writing six records, about as many as the import stores.

BackupBench& SingleKeyNode()
{
    static BackupBench bench{0};
    return bench;
}

void ImportSingleKeyThroughTable(benchmark::State& state)
{
    BackupBench& bench{SingleKeyNode()};
    static int next{0};
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{0x5a});
    master.SetSeed(seed);
    const std::string key{FormatExtKey(master)};
    for (auto _ : state) {
        state.PauseTiming();
        const int n{next++};
        const std::string params{"[[{\"desc\":\"" + AppendChecksum("wpkh(" + key + "/" + std::to_string(n) + ")") +
                                 "\",\"timestamp\":\"now\",\"label\":\"k" + std::to_string(n) + "\"}]]"};
        state.ResumeTiming();
        const UniValue result{bench.Run("importdescriptors", params)};
        if (!result[0]["success"].read_bool()) return state.SkipWithError(result.to_json().c_str());
    }
}
BENCHMARK(ImportSingleKeyThroughTable)->Unit(benchmark::kMillisecond);

void SyncedWalletWritesAnchor(benchmark::State& state)
{
    BackupBench& bench{SingleKeyNode()};
    static uint32_t next{0};
    const std::vector<unsigned char> value(100, 0x42);
    for (auto _ : state) {
        wallet::WalletBatch batch{bench.wallet->Database()};
        if (!batch.TxnBegin()) return state.SkipWithError("no transaction");
        for (int i = 0; i < 6; ++i) {
            if (!batch.GetDatabaseBatch().Write(std::make_pair(std::string{"benchanchor"}, next++), value))
                return state.SkipWithError("write failed");
        }
        if (!batch.TxnCommit()) return state.SkipWithError("commit failed");
    }
}
BENCHMARK(SyncedWalletWritesAnchor)->Unit(benchmark::kMillisecond);

// ---- listdescriptors ----

BackupBench& ListNode()
{
    static BackupBench bench{0};
    static const bool imported{[] {
        std::string requests;
        for (int i = 0; i < 100; ++i) {
            // Ten accounts of ten keys each: a hundred distinct descriptors.
            std::string path{"/"};
            path.append(std::to_string(i % 10)).append("/*");
            if (!requests.empty()) requests.push_back(',');
            requests.append(BackupBench::Request(static_cast<uint8_t>(10 + i / 10), path, 4));
        }
        bench.Run("importdescriptors", "[[" + requests + "]]");
        return bench.Run("listdescriptors", "[]")["descriptors"].size() == 100;
    }()};
    if (!imported) throw std::runtime_error("not every descriptor imported");
    return bench;
}

void ListDescriptorsThroughTable(benchmark::State& state)
{
    BackupBench& bench{ListNode()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.Run("listdescriptors", "[]"));
    }
}
BENCHMARK(ListDescriptorsThroughTable)->Unit(benchmark::kMicrosecond);

void ListDescriptorsInfosAnchor(benchmark::State& state)
{
    BackupBench& bench{ListNode()};
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        LockGuard lock{wallet.m_wallet_mutex};
        benchmark::DoNotOptimize(wallet::GetWalletDescInfos(wallet, false));
    }
}
BENCHMARK(ListDescriptorsInfosAnchor)->Unit(benchmark::kMicrosecond);

} // namespace
