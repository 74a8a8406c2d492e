// A descriptor wallet for the wallet benchmarks: a real SQLite file in a
// directory of its own, with the eight default managers of `window`
// scripts each; the directory goes with it. Also a wallet loaded from a
// copy of such a file once closed, so that every run starts from the same
// file.
#ifndef ZARNOCK_BENCH_BENCH_WALLET_H
#define ZARNOCK_BENCH_BENCH_WALLET_H

#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/dberrors.h>
#include <wallet/walletdb/walletdb.h>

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
    const std::filesystem::path& Dir() const { return m_dir; }
    /** Closes the wallet and its file, which may be copied then. */
    void Close() { m_wallet.reset(); }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<wallet::CWallet> m_wallet;
};

/** Opens the wallet file in `dir`; throws when it cannot. `unsafe_sync`
 *  leaves the syncs out, for set-up writes that are not measured. */
inline std::unique_ptr<wallet::SQLiteDatabase> OpenBenchWalletDatabase(const std::filesystem::path& dir,
                                                                        bool unsafe_sync = false)
{
    bench_keys::SetUp();
    wallet::DatabaseOptions options;
    options.must_exist = true;
    options.verify_on_open = false;
    options.unsafe_sync = unsafe_sync;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::OpenSQLiteDatabase(dir, options, status, error);
    if (!db) throw std::runtime_error(error.untranslated);
    return db;
}

/** A wallet loaded from a copy of the closed wallet file in `source`, in a
 *  directory of its own that goes with it. */
class BenchWalletCopy
{
public:
    BenchWalletCopy(const std::filesystem::path& source, const std::string& prefix, int64_t window,
                    bool unsafe_sync = false)
        : m_dir{UniqueBenchDir(prefix)}
    {
        std::filesystem::create_directories(m_dir);
        std::filesystem::copy_file(wallet::SQLiteFilePath(source), wallet::SQLiteFilePath(m_dir));
        auto db = OpenBenchWalletDatabase(m_dir, unsafe_sync);
        m_database = db.get();
        m_wallet = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
        m_wallet->m_keypool_size = window;
        if (wallet::WalletBatch{m_wallet->Database()}.LoadAllRecords(m_wallet.get()) != wallet::DBErrors::Ok)
            throw std::runtime_error("the wallet copy did not load");
    }
    ~BenchWalletCopy()
    {
        m_wallet.reset();
        std::filesystem::remove_all(m_dir);
    }
    BenchWalletCopy(const BenchWalletCopy&) = delete;
    BenchWalletCopy& operator=(const BenchWalletCopy&) = delete;

    wallet::CWallet& Wallet() { return *m_wallet; }
    //! The copy's database, for a watch on its commits.
    wallet::SQLiteDatabase& Database() { return *m_database; }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<wallet::CWallet> m_wallet;
    wallet::SQLiteDatabase* m_database;
};

#endif // ZARNOCK_BENCH_BENCH_WALLET_H
