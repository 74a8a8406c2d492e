// Wallet files of many transactions for the loading benchmarks, and the
// raw SQLite walk they are measured against.
#ifndef ZARNOCK_BENCH_BENCH_WALLET_RECORDS_H
#define ZARNOCK_BENCH_BENCH_WALLET_RECORDS_H

#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace bench_wallet_records {

/** Writes `count` transactions paying `paying` in one database transaction,
 *  each with its witness variant, in the state `state`, and the next order
 *  position. Each spends an output of its own made-up parent. */
inline void WriteTransactions(wallet::CWallet& wallet, int count, const CScript& paying,
                              const wallet::TxState& state)
{
    LockGuard lock{wallet.m_wallet_mutex};
    wallet::WalletBatch batch{wallet.Database()};
    batch.TxnBegin();
    for (int i = 0; i < count; ++i) {
        CMutableTransaction tx;
        uint256 parent;
        std::memcpy(parent.data(), &i, sizeof(i));
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0}, CScript{}, CTxIn::SEQUENCE_FINAL);
        tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30),
                                         std::vector<unsigned char>(33, 0x02)};
        tx.vout.emplace_back(1000 + i, paying);
        tx.vout.emplace_back(2000, CScript{} << OP_1);
        wallet::TxState tx_state = state;
        if (auto* confirmed = std::get_if<wallet::TxStateConfirmed>(&tx_state))
            confirmed->position_in_block = i;
        wallet::CWalletTx wtx{MakeTransactionRef(std::move(tx)), tx_state};
        wtx.m_time_received = 1'700'000'000 + i;
        wtx.m_order_pos = wallet.m_next_order_pos++;
        if (!batch.WriteTxWithVariants(wtx)) throw std::runtime_error("cannot write the benchmark wallet");
    }
    batch.WriteOrderPosNext(wallet.m_next_order_pos);
    if (!batch.TxnCommit()) throw std::runtime_error("cannot commit the benchmark wallet");
}

/** Steps `stmt` through every row, copying its key and value as a reader
 *  of the records would and handing both copies to `row`; the number of
 *  rows. */
template <typename Row>
size_t ForEveryRowCopy(sqlite3_stmt* stmt, Row&& row)
{
    size_t rows = 0;
    std::vector<unsigned char> key, value;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* kp = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
        key.assign(kp, kp + sqlite3_column_bytes(stmt, 0));
        const auto* vp = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
        value.assign(vp, vp + sqlite3_column_bytes(stmt, 1));
        row(key, value);
        ++rows;
    }
    return rows;
}

/** Steps `stmt` through every row, copying its key and value; the number of
 *  rows. */
inline size_t CopyEveryRow(sqlite3_stmt* stmt)
{
    return ForEveryRowCopy(stmt, [](const std::vector<unsigned char>&, const std::vector<unsigned char>& value) {
        benchmark::DoNotOptimize(value.data());
    });
}

} // namespace bench_wallet_records

#endif // ZARNOCK_BENCH_BENCH_WALLET_RECORDS_H
