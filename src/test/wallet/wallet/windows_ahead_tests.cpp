#include <wallet/wallet/windows_ahead.h>

#include <crypto/bytes/hex_base.h>
#include <test/fixtures/expansion_thread_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/manager_windows.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/walletload.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr int64_t KEYPOOL{150};

/** A descriptor wallet file: the eight active managers with windows of
 *  KEYPOOL (two addresses handed out), an inactive hardened-ranged manager
 *  and an unranged one. */
class WindowedFile
{
public:
    WindowedFile()
    {
        CWallet& w = m_file.Wallet();
        w.m_keypool_size = KEYPOOL;
        w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        w.SetupDescriptorScriptPubKeyMans();
        EXPECT_TRUE(w.NewReceiveDestination(OutputType::BECH32, "a"));
        EXPECT_TRUE(w.NewReceiveDestination(OutputType::BECH32M, "b"));
        m_hardened = m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(7) + "/0h/*h)", 80)->GetManagerId();
        EXPECT_TRUE(m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(8) + ")", 1));
        m_written = WindowsOf(w);
    }

    /** Drops one of the hardened manager's derived keys from its cache:
     *  that window can then not be expanded from the cache alone. */
    void DropHardenedCacheEntry()
    {
        CWallet& w = m_file.Wallet();
        auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(w.ManagerById(m_hardened));
        ASSERT_NE(desc, nullptr);
        const auto derived = desc->GetWalletDescriptor().key_cache.GetDerivedXpubs();
        ASSERT_EQ(derived.size(), 1u);
        const auto& [key_exp, by_index] = *derived.begin();
        ASSERT_GT(by_index.size(), 40u);
        const uint32_t der_index = std::next(by_index.begin(), 40)->first;
        auto batch = w.Database().NewBatch();
        DataStream key;
        key << MakeRecordFields(DBKeys::WALLETDESCRIPTORCACHE, m_hardened, key_exp, der_index);
        ASSERT_TRUE(batch->DeleteRaw(std::move(key)));
    }

    /** Stores `count` wallet transactions paying the first receiving
     *  script, each with a witness variant, the way the wallet does. */
    void AddTransactions(int count)
    {
        CWallet& w = m_file.Wallet();
        LockGuard lock{w.m_wallet_mutex};
        const CScript paying = *w.ActiveManagerFor(OutputType::BECH32, false)->ListScriptPubKeys().begin();
        WalletBatch batch{w.Database()};
        for (int i = 0; i < count; ++i) {
            CMutableTransaction tx{*VariantTx({}, static_cast<uint8_t>(i), 1 + i % 3)};
            tx.vout[0].scriptPubKey = paying;
            CWalletTx wtx{MakeTransactionRef(tx), TxStateInactive{.abandoned = i % 2 == 0}};
            CMutableTransaction other{tx};
            for (CTxIn& in : other.vin)
                in.scriptWitness.stack = {{0x01, static_cast<unsigned char>(i)}};
            const CTransactionRef variant = MakeTransactionRef(other);
            wtx.m_txs.emplace(variant->GetWitnessHash(), variant);
            wtx.RecomputeCanonical();
            wtx.m_order_pos = w.m_next_order_pos++;
            ASSERT_TRUE(batch.WriteTxWithVariants(wtx));
        }
        ASSERT_TRUE(batch.WriteOrderPosNext(w.m_next_order_pos));
    }

    /** Closes the writer, then loads the file into a new wallet; with
     *  `cursor_raises`, asking for a walk of the whole table raises; with
     *  `ranges_only`, no such walk is offered. */
    DBErrors Load(bool cursor_raises = false, bool ranges_only = false)
    {
        m_loaded.reset();
        m_file.Release();
        auto db = std::make_unique<WriteFailingDatabase>(
            std::make_unique<SQLiteDatabase>(m_file.File().parent_path(), m_file.File(), DatabaseOptions{}));
        db->whole_table_cursor_raises = cursor_raises;
        db->no_whole_table_cursor = ranges_only;
        m_loaded = std::make_unique<CWallet>(nullptr, "", std::move(db));
        WalletBatch batch{m_loaded->Database()};
        return batch.LoadAllRecords(m_loaded.get());
    }

    CWallet& Loaded() { return *m_loaded; }
    const std::map<uint256, Window>& Written() const { return m_written; }
    const uint256& Hardened() const { return m_hardened; }
    WalletFile& File() { return m_file; }

private:
    WalletFile m_file;
    uint256 m_hardened;
    std::map<uint256, Window> m_written;
    std::unique_ptr<CWallet> m_loaded;
};

//! The loaded transactions of `w`, serialised with their variants, by txid.
std::map<Txid, std::string> TransactionsOf(CWallet& w)
{
    LockGuard lock{w.m_wallet_mutex};
    std::map<Txid, std::string> txs;
    for (const auto& [txid, wtx] : w.mapWallet) {
        DataStream s;
        s << wtx;
        std::string text{BytesToHex(std::span<const std::byte>{s.data(), s.size()})};
        for (const auto& [wtxid, variant] : wtx.m_txs)
            text += wtxid.HexText();
        txs.emplace(txid, std::move(text));
    }
    return txs;
}

} // namespace

TEST(WindowsAhead, TransactionsWalkedAheadLoadAsWalkedWhereTheyAreFiled)
{
    // Windows worth worker threads move the transaction walk ahead of the
    // managers' set-up; with one thread it runs where the transactions are
    // filed. Both give the same wallet, also when no walk of the whole table
    // is offered and the records are read by range.
    WindowedFile f;
    ASSERT_NO_FATAL_FAILURE(f.AddTransactions(40));
    std::map<Txid, std::string> inline_txs;
    std::map<uint256, Window> inline_windows;
    {
        ThreadLimit alone(1);
        // Twice, so that the repairs of a clean load are behind both.
        ASSERT_EQ(f.Load(), DBErrors::Ok);
        ASSERT_EQ(f.Load(), DBErrors::Ok);
        inline_txs = TransactionsOf(f.Loaded());
        inline_windows = WindowsOf(f.Loaded());
    }
    ASSERT_EQ(inline_txs.size(), 40u);
    for (const bool ranges_only : {false, true}) {
        SCOPED_TRACE(ranges_only ? "range walks" : "whole-table walk");
        ThreadLimit bound(4);
        const uint64_t workers_before = ExpansionWorkersStarted();
        ASSERT_EQ(f.Load(/*cursor_raises=*/false, ranges_only), DBErrors::Ok);
        // The windows were expanded on workers: the walk went ahead.
        EXPECT_GT(ExpansionWorkersStarted(), workers_before);
        EXPECT_EQ(TransactionsOf(f.Loaded()), inline_txs);
        EXPECT_EQ(WindowsOf(f.Loaded()), inline_windows);
    }
}

TEST(WindowsAhead, LoadedWindowsEqualTheWrittenOnesOnAnyNumberOfThreads)
{
    // The windows a load expands ahead on worker threads, while another
    // thread walks the transaction records, are the ones the writer derived
    // itself position by position: same scripts at the same positions, same
    // ends, every script the wallet's own.
    WindowedFile f;
    ASSERT_EQ(f.Written().size(), 10u);
    for (const unsigned limit : {1u, 3u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        const uint64_t started = ExpansionWorkersStarted();
        ASSERT_EQ(f.Load(), DBErrors::Ok);
        // One thread: no worker; three: two beside the loading thread.
        if (limit == 1) {
            EXPECT_EQ(ExpansionWorkersStarted(), started);
        } else if (limit == 3) {
            EXPECT_EQ(ExpansionWorkersStarted() - started, 2u);
        }
        const std::map<uint256, Window> loaded = WindowsOf(f.Loaded());
        EXPECT_TRUE(loaded == f.Written());
        for (const auto& [id, window] : loaded) {
            EXPECT_FALSE(window.positions.empty());
            for (const auto& [script, pos] : window.positions) {
                ASSERT_TRUE(f.Loaded().IsMine(script));
                ASSERT_GE(pos, 0);
            }
        }
    }
}

TEST(WindowsAhead, WindowTheCacheCannotExpandFailsTheLoadAsBefore)
{
    // A hardened window missing one cached key: the quiet read ahead gets a
    // window it cannot index, and the manager's own walk reports it, as a
    // load on one thread does: the same error line, the manager left out,
    // the others loaded, the load corrupt.
    std::vector<std::vector<std::string>> errors;
    for (const unsigned limit : {1u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        WindowedFile f;
        f.DropHardenedCacheEntry();
        LogCapture capture;
        EXPECT_EQ(f.Load(), DBErrors::Corrupted);
        std::vector<std::string> lines;
        for (const std::string& line : capture.Lines()) {
            if (line.find("Error") != std::string::npos) lines.push_back(line);
        }
        EXPECT_TRUE(HasLineContaining(lines, "Error: Unable to expand wallet descriptor from cache"));
        errors.push_back(lines);
        LockGuard lock{f.Loaded().m_wallet_mutex};
        EXPECT_EQ(f.Loaded().ManagerById(f.Hardened()), nullptr);
        EXPECT_EQ(f.Loaded().m_spk_managers.size(), 9u);
    }
    EXPECT_EQ(errors[0], errors[1]);
}

TEST(WindowsAhead, AWindowIsGivenOnlyForTheRecordAsReadAhead)
{
    WindowedFile f;
    CWallet& w = f.File().Wallet();
    auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(w.ManagerById(f.Hardened()));
    ASSERT_NE(desc, nullptr);
    const WalletDescriptor record = desc->GetWalletDescriptor();
    const auto batch = w.Database().NewBatch();
    ThreadLimit bound(4);
    WindowsAhead ahead{*batch, w.m_keypool_size};
    EXPECT_EQ(ahead.Count(), 10u);

    // Another range, another cache, another descriptor, an unknown id: none.
    WalletDescriptor longer = record;
    longer.SetEnd(record.GetEnd() + 1);
    EXPECT_EQ(ahead.Take(f.Hardened(), longer), nullptr);
    WalletDescriptor later = record;
    later.m_range_start = 1;
    EXPECT_EQ(ahead.Take(f.Hardened(), later), nullptr);
    WalletDescriptor uncached = record;
    uncached.key_cache = DescriptorCache{};
    EXPECT_EQ(ahead.Take(f.Hardened(), uncached), nullptr);
    const auto* other = dynamic_cast<DescriptorScriptPubKeyMan*>(
        w.ActiveManagerFor(OutputType::BECH32, /*internal=*/false));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ahead.Take(f.Hardened(), other->GetWalletDescriptor()), nullptr);
    EXPECT_EQ(ahead.Take(uint256::ONE, record), nullptr);

    // The record as stored: its window, once.
    const std::unique_ptr<PreparedWindow> window = ahead.Take(f.Hardened(), record);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->indexed);
    EXPECT_EQ(window->begin, record.m_range_start);
    EXPECT_EQ(window->end, record.GetEnd());
    EXPECT_EQ(window->script_index.size(), static_cast<size_t>(record.GetEnd() - record.m_range_start));
    EXPECT_EQ(ahead.Take(f.Hardened(), record), nullptr);
}

TEST(WindowsAhead, AWalkThatRaisesFailsTheLoadWhereTheTransactionsAreRead)
{
    // The transaction walk is taken early, but what it raises ends the load
    // only where the transactions are read: the managers, the active ones
    // and the address book are loaded first, no transaction is, and the
    // text is logged once.
    WindowedFile f;
    LogCapture capture;
    EXPECT_EQ(f.Load(/*cursor_raises=*/true), DBErrors::Corrupted);
    size_t logged = 0;
    for (const std::string& line : capture.Lines())
        logged += line.find("whole-table cursor refused") != std::string::npos ? 1 : 0;
    EXPECT_EQ(logged, 1u);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Descriptors: 10,"));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Setting spkMan to active"));
    CWallet& w = f.Loaded();
    LockGuard lock{w.m_wallet_mutex};
    EXPECT_EQ(w.m_spk_managers.size(), 10u);
    EXPECT_EQ(w.ActiveManagers().size(), 8u);
    EXPECT_EQ(w.m_address_book.size(), 2u);
    EXPECT_TRUE(w.mapWallet.empty());
}
