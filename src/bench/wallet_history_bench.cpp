// listtransactions through its row of the wallet command table on an
// in-process node: all 10,000 entries of a wallet of 10,000 transactions
// beside reading the same 10,000 transaction records from the wallet's
// SQLite file with one cursor and decoding them; and the newest 10 entries
// on wallets of 100 and of 10,000 transactions, whose costs should match
// since the walk stops once the window is covered.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <bench/bench_rpc_wallet.h>
#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/rpc/request.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/server.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/transaction/transaction.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

/** A node of the genesis block alone, its chain interface, and a wallet of
 *  `tx_count` transactions, each confirmed in the genesis block and paying
 *  one output to the wallet, registered in a wallet context. */
class HistoryBench : public RpcWalletBench
{
public:
    // The set-up's many single writes need not each reach the disk.
    explicit HistoryBench(int tx_count)
        : RpcWalletBench{"zarnock_wallet_history_bench_", {.keypool = 10, .unsafe_sync = true}}
    {
        const uint256 genesis{wallet->GetLastBlockHash()};
        const auto dest{wallet->NewReceiveDestination(OutputType::BECH32, "bench")};
        if (!dest) throw std::runtime_error("no address");
        const CScript script{ScriptForDestination(*dest)};
        for (int i = 0; i < tx_count; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)});
            tx.vout.emplace_back(1000 + i, script);
            if (!wallet->AddToWallet(MakeTransactionRef(std::move(tx)),
                                     wallet::TxStateConfirmed{genesis, 0, i + 1}))
                throw std::runtime_error("transaction not added");
        }
    }

    UniValue List(int count)
    {
        request.params = UniValue{UniValue::JARR};
        request.params.append("*");
        request.params.append(count);
        UniValue result;
        ExecuteRPCCommand(*listtransactions, request, result, true);
        return result;
    }

    const CRPCCommand* listtransactions{&Row("listtransactions")};
    JSONRPCRequest request{MakeRequest("listtransactions")};
};

constexpr int HISTORY_TXS{10'000};

void ListTransactionsAllThroughTable(benchmark::State& state)
{
    HistoryBench bench{HISTORY_TXS};
    if (bench.List(HISTORY_TXS).size() != HISTORY_TXS) throw std::runtime_error("entries missing");
    for (auto _ : state) {
        UniValue result{bench.List(HISTORY_TXS)};
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ListTransactionsAllThroughTable)->Unit(benchmark::kMillisecond);

void ListTransactionsRecordsSQLite(benchmark::State& state)
{
    {
        HistoryBench bench{HISTORY_TXS};
        bench.ReleaseWallet();
        const std::string file{bench.WalletFile().string()};
        // The "tx" records: the key's type text "tx" with its length byte.
        const unsigned char begin[]{0x02, 't', 'x'};
        const unsigned char end[]{0x02, 't', 'y'};
        for (auto _ : state) {
            sqlite3* db{nullptr};
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* stmt{nullptr};
            sqlite3_prepare_v2(db, "SELECT value FROM main WHERE key >= ? AND key < ?", -1, &stmt, nullptr);
            sqlite3_bind_blob(stmt, 1, begin, sizeof(begin), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, end, sizeof(end), SQLITE_STATIC);
            int decoded{0};
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const auto* value{static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0))};
                DataStream stream{std::span{value, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))}};
                wallet::CWalletTx wtx{wallet::deserialize, stream, {}};
                benchmark::DoNotOptimize(wtx);
                ++decoded;
            }
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            if (decoded != HISTORY_TXS) throw std::runtime_error("records missing");
        }
    }
    // The wallet database configures the library's error log before its
    // first connection; the direct connections above initialised it, so it
    // is shut down again for the next run.
    sqlite3_shutdown();
}
BENCHMARK(ListTransactionsRecordsSQLite)->Unit(benchmark::kMillisecond);

//! The newest 10 entries of a wallet of state.range(0) transactions.
void ListTransactionsNewest10(benchmark::State& state)
{
    HistoryBench bench{static_cast<int>(state.range(0))};
    for (auto _ : state) {
        UniValue result{bench.List(10)};
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ListTransactionsNewest10)->Arg(100)->Arg(HISTORY_TXS)->Unit(benchmark::kMicrosecond);

} // namespace
