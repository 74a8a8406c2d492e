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
#include <wallet/walletdb/txrecords.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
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

/** The same load with its transaction records decoded on the loading
 *  thread alone, as on a machine of one processor. */
void WalletLoadAllRecordsOneThread(benchmark::State& state)
{
    SetHeldDecodeThreadLimit(1);
    WalletLoadAllRecords(state);
    SetHeldDecodeThreadLimit(0);
}

/** One read-only statement over every key and value of the benchmark file
 *  of `count` transactions; closed with the object. */
class RawStatement
{
public:
    explicit RawStatement(int count)
    {
        if (sqlite3_open_v2(FileOf(count).File().c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
        sqlite3_prepare_v2(m_db, "SELECT key, value FROM main", -1, &m_stmt, nullptr);
    }
    ~RawStatement()
    {
        sqlite3_finalize(m_stmt);
        sqlite3_close(m_db);
    }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    //! Null when the file could not be opened.
    sqlite3_stmt* Get() const { return m_stmt; }

private:
    sqlite3* m_db{nullptr};
    sqlite3_stmt* m_stmt{nullptr};
};

/** Runs `walk` once per iteration on one read-only statement over every
 *  key and value of the file, reset after each walk. */
template <typename Walk>
void RunRawWalk(benchmark::State& state, Walk&& walk)
{
    const RawStatement statement{static_cast<int>(state.range(0))};
    sqlite3_stmt* const stmt = statement.Get();
    if (!stmt) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (auto _ : state) {
        const bool complete = walk(stmt);
        sqlite3_reset(stmt);
        if (!complete) {
            state.SkipWithError("missing txs");
            break;
        }
    }
}

// A key is the record type as a length-prefixed text, then its fields.
constexpr unsigned char TX_PREFIX[]{0x02, 't', 'x'};

/** The txid of the row `stmt` stands on when it is a transaction record,
 *  whose key is the type and the txid alone; none for any other row. */
std::optional<uint256> TxidOfTxRow(sqlite3_stmt* stmt)
{
    const auto* key = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
    const auto key_size = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
    if (key_size != sizeof(TX_PREFIX) + uint256::size() || std::memcmp(key, TX_PREFIX, sizeof(TX_PREFIX)) != 0)
        return std::nullopt;
    uint256 txid;
    std::memcpy(txid.data(), key + sizeof(TX_PREFIX), uint256::size());
    return txid;
}

/** Reads every key and value of the file with one statement, as copies. */
void RawCursorAllRecords(benchmark::State& state)
{
    RunRawWalk(state, [](sqlite3_stmt* stmt) {
        const size_t n = bench_wallet_records::CopyEveryRow(stmt);
        benchmark::DoNotOptimize(n);
        return true;
    });
}

/** The raw walk, plus decoding the transaction at the head of every
 *  transaction record (which works out its two ids): part of what any load
 *  must do and the raw walk does not. */
void RawCursorDecodeTransactions(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    RunRawWalk(state, [count](sqlite3_stmt* stmt) {
        size_t decoded{0};
        bench_wallet_records::ForEveryRowCopy(
            stmt, [&](const std::vector<unsigned char>& key, const std::vector<unsigned char>& value) {
                if (key.size() < sizeof(TX_PREFIX) || !std::equal(std::begin(TX_PREFIX), std::end(TX_PREFIX), key.begin()))
                    return;
                SpanReader reader{std::as_bytes(std::span{value})};
                CTransactionRef tx;
                reader >> TX_FORM_WITNESS(tx);
                benchmark::DoNotOptimize(tx);
                ++decoded;
            });
        return decoded == count;
    });
}

/** What any load of the file must do at the least, with nothing else: the
 *  raw walk, each transaction record's value decoded into a wallet
 *  transaction (its transaction with both ids, its state and the rest of
 *  the record), and each filed under its txid in the wallet's kind of
 *  transaction map, made fresh for each walk. Left out, though the load
 *  must do them: filing in key order, the variant records, the spends and
 *  output tables with the ownership test of each output, the order map. */
void WalletLoadFloor(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    RunRawWalk(state, [&state, count](sqlite3_stmt* stmt) {
        auto txs = std::make_unique<StableHashMap<Txid, CWalletTx, StoredHashSipHasher>>();
        txs->reserve(count);
        bool decoded_all{true};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const std::optional<uint256> txid = TxidOfTxRow(stmt);
            if (!txid) continue;
            const auto* value = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1));
            const auto value_size = static_cast<size_t>(sqlite3_column_bytes(stmt, 1));
            std::optional<CWalletTx> wtx;
            if (!DecodeHeldTx(*txid, {value, value_size}, {}, wtx)) {
                decoded_all = false;
                break;
            }
            const Txid id = wtx->GetHash();
            txs->try_emplace(id, std::move(*wtx));
        }
        // Freeing the map is no part of a load.
        state.PauseTiming();
        const bool complete = decoded_all && txs->size() == count;
        txs.reset();
        state.ResumeTiming();
        return complete;
    });
}

} // namespace

#ifdef ZARNOCK_BENCH_OPTIMISED
BENCHMARK(WalletLoadAllRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// The same, with the CPU time of every thread of the process (the decoding
// workers') rather than the loading thread's alone.
BENCHMARK(WalletLoadAllRecords)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadAllRecordsOneThread)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorAllRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorDecodeTransactions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#else
BENCHMARK(WalletLoadAllRecords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadAllRecordsOneThread)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorAllRecords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawCursorDecodeTransactions)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadFloor)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif

// The decoding of held transaction records on its own, away from SQLite:
// the values of a file's "tx" records are read once, before the timing,
// into memory. Each decoded wallet transaction is filed in a map of the
// wallet's kind, as a load files it; the anchor reads only the transaction
// at the head of each value (its ids included).
namespace {

/** The txids and values of every "tx" record of the benchmark file of
 *  `count` transactions, read once per size. */
struct HeldValues
{
    std::vector<uint256> txids;
    std::vector<std::vector<std::byte>> values;
};

const HeldValues& HeldValuesOf(int count)
{
    static std::map<int, HeldValues> held;
    HeldValues& out = held[count];
    if (!out.values.empty()) return out;
    const RawStatement statement{count};
    sqlite3_stmt* const stmt = statement.Get();
    if (!stmt) throw std::runtime_error("cannot open the benchmark wallet");
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const std::optional<uint256> txid = TxidOfTxRow(stmt);
        if (!txid) continue;
        const auto* value = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1));
        out.txids.push_back(*txid);
        out.values.emplace_back(value, value + sqlite3_column_bytes(stmt, 1));
    }
    if (out.values.size() != static_cast<size_t>(count)) throw std::runtime_error("missing txs");
    return out;
}

/** Each held value decoded into a wallet transaction, filed under its txid
 *  in a map made fresh for each pass (its freeing is not timed). */
void WalletDecodeHeldTxs(benchmark::State& state)
{
    const HeldValues& held = HeldValuesOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto txs = std::make_unique<StableHashMap<Txid, CWalletTx, StoredHashSipHasher>>();
        txs->reserve(held.values.size());
        for (size_t i = 0; i < held.values.size(); ++i) {
            std::optional<CWalletTx> wtx;
            if (!DecodeHeldTx(held.txids[i], held.values[i], {}, wtx)) {
                state.SkipWithError("a record did not decode");
                return;
            }
            const Txid id = wtx->GetHash();
            txs->try_emplace(id, std::move(*wtx));
        }
        state.PauseTiming();
        if (txs->size() != held.values.size()) state.SkipWithError("missing txs");
        txs.reset();
        state.ResumeTiming();
    }
}

/** The anchor: the transaction at the head of each held value read with
 *  its ids, kept until the pass ends (their freeing is not timed). */
void ReadHeldTransactions(benchmark::State& state)
{
    const HeldValues& held = HeldValuesOf(static_cast<int>(state.range(0)));
    std::vector<CTransactionRef> txs;
    txs.reserve(held.values.size());
    for (auto _ : state) {
        for (const auto& value : held.values) {
            size_t length = 0;
            CTransactionRef tx = ReadSharedTransactionInPlace(value, TX_FORM_WITNESS, length);
            if (!tx) {
                state.SkipWithError("a transaction did not decode");
                return;
            }
            txs.push_back(std::move(tx));
        }
        state.PauseTiming();
        txs.clear();
        state.ResumeTiming();
    }
}

} // namespace

#ifdef ZARNOCK_BENCH_OPTIMISED
BENCHMARK(WalletDecodeHeldTxs)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadHeldTransactions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#else
BENCHMARK(WalletDecodeHeldTxs)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadHeldTransactions)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif
