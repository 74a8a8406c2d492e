// listtransactions through its row of the wallet command table on an
// in-process node: all 10,000 entries of a wallet of 10,000 transactions
// beside reading the same 10,000 transaction records from the wallet's
// SQLite file with one cursor and decoding them; and the newest 10 entries
// on wallets of 100 and of 10,000 transactions, whose costs should match
// since the walk stops once the window is covered.
#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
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
class HistoryBench
{
public:
    explicit HistoryBench(int tx_count) : m_dir{UniqueBenchDir("zarnock_wallet_history_bench_")}
    {
        bench_keys::SetUp();
        m_chain = interfaces::MakeChain(m_node.context);
        m_context.chain = m_chain.get();
        m_context.args = m_node.context.args;
        wallet::DatabaseStatus status;
        bilingual_str error;
        // The set-up's many single writes need not each reach the disk.
        wallet::DatabaseOptions options;
        options.unsafe_sync = true;
        auto db{wallet::OpenSQLiteDatabase(m_dir, options, status, error)};
        if (!db) throw std::runtime_error(error.untranslated);
        wallet.reset(new wallet::CWallet(m_chain.get(), "bench", std::move(db)),
                     wallet::ReleaseWalletInstance);
        wallet->m_keypool_size = 10;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        uint256 genesis;
        {
            MainLock lock{cs_main};
            const CBlockIndex* tip{m_node.context.chainman->ActiveTip()};
            genesis = tip->GetBlockHash();
            wallet->SetLastBlockProcessed(tip->nHeight, genesis);
        }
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
        wallet::RegisterLoadedWallet(m_context, wallet);
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name == "listtransactions") listtransactions = &row;
        }
        if (!listtransactions) throw std::runtime_error("no listtransactions row");
        request.method_name = "listtransactions";
        request.uri = "/wallet/bench";
        request.context = &m_context;
    }
    ~HistoryBench()
    {
        ReleaseWallet();
        m_chain.reset();
        std::filesystem::remove_all(m_dir);
    }

    //! Unloads the wallet so that its file can be read by another connection.
    void ReleaseWallet()
    {
        if (!wallet) return;
        wallet::DropLoadedWallet(m_context, wallet, std::nullopt);
        wallet::WaitUntilWalletReleased(std::move(wallet));
    }
    std::filesystem::path WalletFile() const { return m_dir / "wallet.dat"; }

    UniValue List(int count)
    {
        request.params = UniValue{UniValue::JARR};
        request.params.append("*");
        request.params.append(count);
        UniValue result;
        ExecuteRPCCommand(*listtransactions, request, result, true);
        return result;
    }

private:
    std::filesystem::path m_dir;
    bench_rpc::RpcBenchNode m_node{/*mine=*/false};
    std::unique_ptr<interfaces::Chain> m_chain;
    wallet::WalletContext m_context;

public:
    std::shared_ptr<wallet::CWallet> wallet;
    const CRPCCommand* listtransactions{nullptr};
    JSONRPCRequest request;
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
