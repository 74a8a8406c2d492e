// Loading a wallet file of many transactions into a wallet, against reading
// every record of the same file through one raw SQLite cursor. Both sides
// open the file outside the timed part: what is timed is the load itself and
// the walk.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_wallet_records.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

/** A descriptor wallet file holding `count` transactions that pay its
 *  first receiving script, each stored with its witness variant. */
class LoadableWalletFile
{
public:
    explicit LoadableWalletFile(int count) : m_dir{UniqueBenchDir("zarnock_bench_walletload_")}
    {
        bench_keys::SetUp();
        auto wallet = std::make_unique<CWallet>(nullptr, "bench", Open());
        wallet->m_keypool_size = 3;
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        const CScript paying = ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, ""));

        bench_wallet_records::WriteTransactions(*wallet, count, paying,
                                                TxStateConfirmed{uint256::ONE, 100, 0});
    }
    ~LoadableWalletFile() { std::filesystem::remove_all(m_dir); }
    LoadableWalletFile(const LoadableWalletFile&) = delete;
    LoadableWalletFile& operator=(const LoadableWalletFile&) = delete;

    std::unique_ptr<WalletDatabase> Open() const
    {
        DatabaseOptions options;
        options.verify_on_open = false;
        DatabaseStatus status;
        bilingual_str error;
        auto db = OpenSQLiteDatabase(m_dir, options, status, error);
        if (!db) throw std::runtime_error(error.untranslated);
        return db;
    }
    std::filesystem::path File() const { return SQLiteFilePath(m_dir); }

private:
    std::filesystem::path m_dir;
};

LoadableWalletFile& FileOf(int count)
{
    // The wallet database shuts the library down with its last open object;
    // one kept open for the run keeps the raw side on a set-up library.
    bench_keys::SetUp();
    static const auto keep = MakeInMemoryWalletDatabase();
    static std::map<int, std::unique_ptr<LoadableWalletFile>> files;
    auto& file = files[count];
    if (!file) file = std::make_unique<LoadableWalletFile>(count);
    return *file;
}

void WalletLoadAllRecords(benchmark::State& state)
{
    LoadableWalletFile& file = FileOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet = std::make_unique<CWallet>(nullptr, "bench", file.Open());
        state.ResumeTiming();
        {
            WalletBatch batch{wallet->Database()};
            if (batch.LoadAllRecords(wallet.get()) != DBErrors::Ok) state.SkipWithError("the load failed");
        }
        state.PauseTiming();
        if (wallet->mapWallet.size() != static_cast<size_t>(state.range(0)))
            state.SkipWithError("missing txs");
        wallet.reset();
        state.ResumeTiming();
    }
}

/** Reads every key and value of the file with one statement, as copies. */
void RawCursorAllRecords(benchmark::State& state)
{
    LoadableWalletFile& file = FileOf(static_cast<int>(state.range(0)));
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the file");
        return;
    }
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr);
    for (auto _ : state) {
        const size_t n = bench_wallet_records::CopyEveryRow(stmt);
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(n);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

/** The raw walk, plus decoding the transaction at the head of every
 *  transaction record (which works out its two ids): part of what any load
 *  must do and the raw walk does not. */
void RawCursorDecodeTransactions(benchmark::State& state)
{
    LoadableWalletFile& file = FileOf(static_cast<int>(state.range(0)));
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(file.File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the file");
        return;
    }
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &stmt, nullptr);
    // A key is the record type as a length-prefixed text, then its fields.
    const std::string tx_prefix{"\x02tx"};
    for (auto _ : state) {
        size_t decoded{0};
        std::vector<unsigned char> key, value;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* kp = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
            key.assign(kp, kp + sqlite3_column_bytes(stmt, 0));
            const auto* vp = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
            value.assign(vp, vp + sqlite3_column_bytes(stmt, 1));
            if (key.size() < tx_prefix.size() || !std::equal(tx_prefix.begin(), tx_prefix.end(), key.begin(),
                                                             [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
                continue;
            SpanReader reader{std::as_bytes(std::span{value})};
            CTransactionRef tx;
            reader >> TX_FORM_WITNESS(tx);
            benchmark::DoNotOptimize(tx);
            ++decoded;
        }
        sqlite3_reset(stmt);
        if (decoded != static_cast<size_t>(state.range(0))) return state.SkipWithError("missing txs");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

} // namespace

#ifdef ZARNOCK_BENCH_OPTIMISED
BENCHMARK(WalletLoadAllRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorAllRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorDecodeTransactions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#else
BENCHMARK(WalletLoadAllRecords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorAllRecords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorDecodeTransactions)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif
