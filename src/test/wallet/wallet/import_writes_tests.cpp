// Importing a descriptor writes its keys, cache, record and labels in one
// synced transaction: the same records as when each write commits on its
// own, and none of them when that one commit fails, memory then holding
// none of them either.
#include <wallet/wallet/wallet.h>

#include <common/chainparams/selection.h>
#include <common/script/descriptor.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_memory_view.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

SQLiteDatabase& FileDatabase(WalletFile& file) { return dynamic_cast<SQLiteDatabase&>(file.Db().Inner()); }

/** A blank descriptor wallet over its own file. */
std::unique_ptr<WalletFile> BlankWallet()
{
    auto file = std::make_unique<WalletFile>();
    file->Wallet().m_keypool_size = 4;
    file->Wallet().InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    return file;
}

//! `text` parsed, with its keys in `keys`, created at a fixed time.
WalletDescriptor Record(const std::string& text, FlatSigningProvider& keys, int32_t end)
{
    std::string error;
    auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    EXPECT_EQ(parsed.size(), 1u) << error;
    WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
    record.SetEnd(end);
    return record;
}

/** Key and address texts are encoded for a chain, and each test runs in a
 *  process of its own, so each selects one. */
class ImportWrites : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::Regtest); }
};

TEST_F(ImportWrites, OneCommitStoresWhatSingleCommitsStored)
{
    const std::string seed{WalletFile::SeedKeyText(3)};
    struct Case
    {
        const char* name;
        std::string text;
        int32_t end;
        std::string label;
        bool internal;
    };
    // A single key with its label; a ranged descriptor and its window; a
    // change key (no label).
    const Case cases[] = {
        {"single key", "wpkh(" + seed + "/5)", 1, "savings", false},
        {"ranged", "wpkh(" + seed + "/0/*)", 6, "", false},
        {"change key", "tr(" + seed + "/9)", 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The oracle: a wallet whose transactions cannot begin, so that every
        // write commits on its own, as before the grouping.
        auto single_commits = BlankWallet();
        single_commits->Db().fail_begin = true;
        auto grouped = BlankWallet();

        std::map<std::string, std::string> stored[2];
        int commits[2];
        WalletFile* files[2] = {single_commits.get(), grouped.get()};
        for (int i = 0; i < 2; ++i) {
            WalletFile& file = *files[i];
            CommitWatch watch{FileDatabase(file)};
            FlatSigningProvider keys;
            WalletDescriptor record = Record(c.text, keys, c.end);
            auto added = file.Wallet().AddWalletDescriptor(record, keys, c.label, c.internal);
            ASSERT_TRUE(added) << util::ResultErrorMessage(added).untranslated;
            commits[i] = watch.Commits();
            stored[i] = DumpRecords(FileDatabase(file));
        }
        EXPECT_EQ(commits[1], 1);
        // The key, the cache, the record twice and, for a label, the name
        // and purpose: each was a synced commit of its own.
        EXPECT_GE(commits[0], 3);
        EXPECT_EQ(stored[1], stored[0]);
    }
}

TEST_F(ImportWrites, AFailedCommitStoresNoneOfTheImport)
{
    auto file = BlankWallet();
    const auto before{DumpRecords(FileDatabase(*file))};
    {
        CommitWatch watch{FileDatabase(*file)};
        watch.RefuseAll(true);
        FlatSigningProvider keys;
        WalletDescriptor record = Record("wpkh(" + WalletFile::SeedKeyText(4) + "/1)", keys, 1);
        try {
            file->Wallet().AddWalletDescriptor(record, keys, "lost", false);
            ADD_FAILURE() << "the import went through";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: cannot commit db transaction for descriptors import");
        }
        EXPECT_EQ(watch.Refused(), 1);
    }
    // Not the key without its record, nor the record without its label:
    // nothing.
    EXPECT_EQ(DumpRecords(FileDatabase(*file)), before);
    EXPECT_FALSE(FileDatabase(*file).HasActiveTxn());
}

TEST_F(ImportWrites, AFailedCommitLeavesMemoryAsTheFileAndARetryStoresTheImport)
{
    const std::string seed{WalletFile::SeedKeyText(5)};
    struct Case
    {
        const char* name;
        //! Imported first, committed: the import below then updates it.
        std::optional<std::string> stored_first;
        std::string text;
        int32_t end;
        std::string label;
    };
    const Case cases[] = {
        {"new key with a label", std::nullopt, "wpkh(" + seed + "/5)", 1, "savings"},
        {"new ranged descriptor", std::nullopt, "wpkh(" + seed + "/0/*)", 6, ""},
        {"wider range of a stored one", "tr(" + seed + "/1/*)", "tr(" + seed + "/1/*)", 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = BlankWallet();
        CWallet& wallet{file->Wallet()};
        if (c.stored_first) {
            FlatSigningProvider keys;
            WalletDescriptor record = Record(*c.stored_first, keys, 3);
            ASSERT_TRUE(wallet.AddWalletDescriptor(record, keys, "", false));
        }
        const auto memory_before{MemoryView(wallet)};
        ExpectSameView(memory_before, ReloadedView(wallet), LOADED_KINDS);
        {
            CommitWatch watch{FileDatabase(*file)};
            watch.RefuseAll(true);
            FlatSigningProvider keys;
            WalletDescriptor record = Record(c.text, keys, c.end);
            EXPECT_THROW(wallet.AddWalletDescriptor(record, keys, c.label, false), std::runtime_error);
            ASSERT_EQ(watch.Refused(), 1);
        }
        // No manager, key, window or label that the file lacks.
        ExpectSameView(MemoryView(wallet), memory_before);
        ExpectSameView(MemoryView(wallet), ReloadedView(wallet), LOADED_KINDS);

        CommitWatch watch{FileDatabase(*file)};
        FlatSigningProvider keys;
        WalletDescriptor record = Record(c.text, keys, c.end);
        auto added = wallet.AddWalletDescriptor(record, keys, c.label, false);
        ASSERT_TRUE(added) << util::ResultErrorMessage(added).untranslated;
        EXPECT_EQ(watch.Commits(), 1);
        EXPECT_EQ(added->get().GetWalletDescriptor().GetEnd(), c.end);
        EXPECT_NE(MemoryView(wallet), memory_before);
        ExpectSameView(MemoryView(wallet), ReloadedView(wallet), LOADED_KINDS);
    }
}

} // namespace
