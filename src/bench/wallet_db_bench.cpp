// The wallet database against the same work through raw SQLite prepared
// statements on the same kind of file (exclusive locking, rollback journal,
// full sync): bulk writes of transaction-sized records in one transaction,
// point reads, a prefix walk, and one small committed transaction.
#include <bench/bench_dir.h>
#include <bench/bench_wallet_records.h>
#include <common/chainparams/selection.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace wallet;

namespace {

constexpr int RECORDS = 100000;
constexpr size_t VALUE_SIZE = 250; // a small transaction with its witness

// Copies the bytes of i into the front of the id, so different numbers give different keys. Keys
// do not sort by number: on a little-endian machine 1 begins 01 00 and 256 begins 00 01, so 256
// comes before 1.
uint256 Id(int i)
{
    uint256 id;
    std::memcpy(id.data(), &i, sizeof(i));
    return id;
}

// Builds the one transaction that the records share. It is only serialized and hashed, so its
// filler witness and scripts need not be valid. The records stay apart through Id(i) in the key,
// without which each raw insert would replace the row before it.
CTransactionRef SampleTx()
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30),
                                      std::vector<unsigned char>(33, 0x02)};
    const std::vector<unsigned char> script_a(22, 0x00), script_b(22, 0x01);
    mtx.vout.emplace_back(1000, CScript(script_a.begin(), script_a.end()));
    mtx.vout.emplace_back(2000, CScript(script_b.begin(), script_b.end()));
    return MakeTransactionRef(mtx);
}

/** The key and value bytes that WriteWtxVariant stores, for the raw side. */
std::pair<std::vector<unsigned char>, std::vector<unsigned char>> RawRecord(int i, const CTransactionRef& tx)
{
    DataStream key;
    // The record tag goes first, which gives these records the common prefix that the prefix walks
    // search by.
    key << DBKeys::WTXVARIANT << Id(i) << tx->GetWitnessHash().ToUint256();
    DataStream value;
    value << TX_FORM_WITNESS(*tx);
    // The vectors copy the bytes out, since both streams end with this function.
    return {{reinterpret_cast<const unsigned char*>(key.data()),
             reinterpret_cast<const unsigned char*>(key.data()) + key.size()},
            {reinterpret_cast<const unsigned char*>(value.data()),
             reinterpret_cast<const unsigned char*>(value.data()) + value.size()}};
}

/** The wallet database configures SQLite when its first object appears and
 *  shuts it down with its last; the raw anchors use the same library, so one
 *  wallet database lives for the whole run and the set-up happens once,
 *  before any raw use. */
void KeepLibrarySetUp()
{
    SelectChainParams(ChainType::Regtest);
    // Made on the first call only. The benchmarks call this before GetFilled(), so this object is
    // constructed before the filled files and, as statics are destroyed in reverse order, outlives
    // their connections at exit.
    static const auto keep = MakeInMemoryWalletDatabase();
}

struct WalletFile
{
    std::filesystem::path dir{UniqueBenchDir("zarnock_bench_wallet_")};
    std::unique_ptr<SQLiteDatabase> db;
    WalletFile()
    {
        SelectChainParams(ChainType::Regtest);
        DatabaseStatus status;
        bilingual_str error;
        db = OpenSQLiteDatabase(dir, DatabaseOptions{}, status, error);
        if (!db) throw std::runtime_error(error.untranslated);
    }
    ~WalletFile()
    {
        // Closes the database before its directory goes. Left to the member's own destruction, it
        // would close only after remove_all had run.
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

struct RawFile
{
    std::filesystem::path dir{UniqueBenchDir("zarnock_bench_rawsqlite_")};
    sqlite3* db{nullptr};
    sqlite3_stmt* insert{nullptr};
    sqlite3_stmt* read{nullptr};
    RawFile()
    {
        std::filesystem::create_directories(dir);
        sqlite3_open((dir / "raw.sqlite").c_str(), &db);
        // The locking mode is set first, so that a lock, once taken, is held between transactions.
        // The table must exist before the two statements below are prepared, because SQLite checks
        // them against the schema.
        sqlite3_exec(db,
                     "PRAGMA locking_mode = exclusive; CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, "
                     "value BLOB NOT NULL)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT or REPLACE into main values(?, ?)", -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT value FROM main WHERE key = ?", -1, &read, nullptr);
    }
    ~RawFile()
    {
        // The statements go before the connection: sqlite3_close refuses to close while one of
        // them is not finalized.
        sqlite3_finalize(insert);
        sqlite3_finalize(read);
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
    }
    // Writes one row, replacing an older row with the same key. Outside an explicit transaction
    // SQLite would commit each call by itself, so the callers open one around it.
    void Put(const std::vector<unsigned char>& k, const std::vector<unsigned char>& v)
    {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so k and v must stay alive
        // and unchanged until the bindings are cleared below.
        sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_clear_bindings(insert);
        // A statement that has been stepped takes no new bindings until it is reset, so the next
        // Put depends on this.
        sqlite3_reset(insert);
    }
};

void WalletBatchBulkWrite(benchmark::State& state)
{
    KeepLibrarySetUp();
    const CTransactionRef tx = SampleTx();
    for (auto _ : state) {
        // A new file each round keeps the inserts from turning into replacements. Creating and
        // removing it falls inside the timing, as it does in RawSqliteBulkWrite.
        WalletFile file;
        WalletBatch batch{*file.db};
        batch.TxnBegin();
        for (int i = 0; i < RECORDS; ++i)
            batch.WriteWtxVariant(Id(i), tx);
        batch.TxnCommit();
    }
}
BENCHMARK(WalletBatchBulkWrite)->Unit(benchmark::kMillisecond);

void RawSqliteBulkWrite(benchmark::State& state)
{
    KeepLibrarySetUp();
    const CTransactionRef tx = SampleTx();
    for (auto _ : state) {
        RawFile file;
        sqlite3_exec(file.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        for (int i = 0; i < RECORDS; ++i) {
            // The same serialization as the record layer, so that only the
            // database path differs.
            const auto [k, v] = RawRecord(i, tx);
            file.Put(k, v);
        }
        sqlite3_exec(file.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    }
}
BENCHMARK(RawSqliteBulkWrite)->Unit(benchmark::kMillisecond);

/** A filled wallet file and a filled raw file, built once. */
struct Filled
{
    WalletFile wallet;
    RawFile raw;
    std::vector<std::vector<unsigned char>> keys;
    Filled()
    {
        const CTransactionRef tx = SampleTx();
        WalletBatch batch{*wallet.db};
        batch.TxnBegin();
        sqlite3_exec(raw.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        for (int i = 0; i < RECORDS; ++i) {
            batch.WriteWtxVariant(Id(i), tx);
            auto [k, v] = RawRecord(i, tx);
            raw.Put(k, v);
            // Moved only after Put has read it. From here keys[i] is the key of record i in both
            // files.
            keys.push_back(std::move(k));
        }
        batch.TxnCommit();
        sqlite3_exec(raw.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    }
};
Filled& GetFilled()
{
    // The filling runs on the first call, which the benchmarks make before their timed loops.
    static Filled filled;
    return filled;
}

void WalletBatchPointReads(benchmark::State& state)
{
    KeepLibrarySetUp();
    Filled& f = GetFilled();
    auto batch = f.wallet.db->NewBatch();
    size_t i = 0;
    for (auto _ : state) {
        DataStream value;
        benchmark::DoNotOptimize(
            batch->ReadRaw(DataStream{std::span<const unsigned char>{f.keys[i]}}, value));
        // 7919 shares no factor with the 100,000 keys, so the walk reads every key once before it
        // repeats, in scattered order: 0, 7919 and so on to 95028, after which 102947 wraps to
        // 2947.
        i = (i + 7919) % f.keys.size();
    }
}
BENCHMARK(WalletBatchPointReads);

void RawSqlitePointReads(benchmark::State& state)
{
    KeepLibrarySetUp();
    Filled& f = GetFilled();
    size_t i = 0;
    for (auto _ : state) {
        const auto& k = f.keys[i];
        sqlite3_bind_blob(f.raw.read, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(f.raw.read) == SQLITE_ROW) {
            // The column's memory belongs to SQLite and is valid only until the reset below, so
            // the value is copied out first.
            std::vector<unsigned char> value(
                static_cast<const unsigned char*>(sqlite3_column_blob(f.raw.read, 0)),
                static_cast<const unsigned char*>(sqlite3_column_blob(f.raw.read, 0)) +
                    sqlite3_column_bytes(f.raw.read, 0));
            benchmark::DoNotOptimize(value);
        }
        sqlite3_clear_bindings(f.raw.read);
        sqlite3_reset(f.raw.read);
        i = (i + 7919) % f.keys.size();
    }
}
BENCHMARK(RawSqlitePointReads);

void WalletBatchPrefixWalk(benchmark::State& state)
{
    KeepLibrarySetUp();
    Filled& f = GetFilled();
    auto batch = f.wallet.db->NewBatch();
    DataStream prefix;
    prefix << DBKeys::WTXVARIANT;
    for (auto _ : state) {
        auto cursor = batch->GetNewPrefixCursor({prefix.data(), prefix.size()});
        DataStream key, value;
        size_t n = 0;
        // Any status but Record ends the loop, the end of the range and a failure alike.
        while (cursor->Next(key, value) == DatabaseCursor::Status::Record)
            ++n;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(WalletBatchPrefixWalk)->Unit(benchmark::kMillisecond);

void RawSqlitePrefixWalk(benchmark::State& state)
{
    KeepLibrarySetUp();
    Filled& f = GetFilled();
    DataStream start;
    start << DBKeys::WTXVARIANT;
    std::vector<unsigned char> begin(reinterpret_cast<const unsigned char*>(start.data()),
                                     reinterpret_cast<const unsigned char*>(start.data()) + start.size());
    std::vector<unsigned char> end = begin;
    // Raising the last byte gives the first key past the prefix. For a prefix 01 02 the range runs
    // from 01 02 up to but not including 01 03, so 01 02 ff is still inside. This holds only while
    // the last byte is below ff, as nothing carries into the byte before it.
    end.back()++;
    for (auto _ : state) {
        sqlite3_stmt* stmt{nullptr};
        sqlite3_prepare_v2(f.raw.db, "SELECT key, value FROM main WHERE key >= ? AND key < ?", -1, &stmt,
                           nullptr);
        sqlite3_bind_blob(stmt, 1, begin.data(), static_cast<int>(begin.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
        const size_t n = bench_wallet_records::CopyEveryRow(stmt);
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(RawSqlitePrefixWalk)->Unit(benchmark::kMillisecond);

void WalletBatchSmallCommit(benchmark::State& state)
{
    KeepLibrarySetUp();
    WalletFile file;
    WalletBatch batch{*file.db};
    int64_t i = 0;
    for (auto _ : state) {
        batch.TxnBegin();
        // The counter grows, so each commit stores a new value, and under the same key, so the
        // rounds add no further rows.
        batch.WriteOrderPosNext(++i);
        batch.TxnCommit();
    }
}
BENCHMARK(WalletBatchSmallCommit)->Unit(benchmark::kMicrosecond);

void RawSqliteSmallCommit(benchmark::State& state)
{
    KeepLibrarySetUp();
    RawFile file;
    DataStream key;
    key << DBKeys::ORDERPOSNEXT;
    const std::vector<unsigned char> k(reinterpret_cast<const unsigned char*>(key.data()),
                                       reinterpret_cast<const unsigned char*>(key.data()) + key.size());
    int64_t i = 0;
    for (auto _ : state) {
        ++i;
        // The buffer lives for this round only, which is enough because Put clears its bindings
        // before it returns.
        std::vector<unsigned char> v(8);
        std::memcpy(v.data(), &i, 8);
        sqlite3_exec(file.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        file.Put(k, v);
        sqlite3_exec(file.db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    }
}
BENCHMARK(RawSqliteSmallCommit)->Unit(benchmark::kMicrosecond);

} // namespace
