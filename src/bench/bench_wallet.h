// A descriptor wallet for the wallet benchmarks: a real SQLite file in a
// directory of its own, with the eight default managers of `window`
// scripts each; the directory goes with it.
#ifndef ZARNOCK_BENCH_BENCH_WALLET_H
#define ZARNOCK_BENCH_BENCH_WALLET_H

#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

class BenchWalletFile
{
public:
    BenchWalletFile(const std::string& prefix, int64_t window) : m_dir{UniqueBenchDir(prefix)}
    {
        bench_keys::SetUp();
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::OpenSQLiteDatabase(m_dir, wallet::DatabaseOptions{}, status, error);
        if (!db) throw std::runtime_error(error.untranslated);
        m_wallet = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
        m_wallet->m_keypool_size = window;
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
    }
    ~BenchWalletFile()
    {
        m_wallet.reset();
        std::filesystem::remove_all(m_dir);
    }
    BenchWalletFile(const BenchWalletFile&) = delete;
    BenchWalletFile& operator=(const BenchWalletFile&) = delete;

    wallet::CWallet& Wallet() { return *m_wallet; }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<wallet::CWallet> m_wallet;
};

#endif // ZARNOCK_BENCH_BENCH_WALLET_H
