/*
 * Checks the names a wallet migration gives its own files and how other code tells them from
 * wallets. Names are built with the naming functions and parsed back, near misses are shown to be
 * rejected, and the refusal messages are searched for the wallet they should mention. The last two
 * tests add real files and folders: a regular file under such a name belongs to a migration, while
 * a folder under the same name is the user's wallet and must stay visible and loadable.
 */
#include <wallet/db/migration_names.h>

#include <common/chainparams/chainparams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/db/dbfiles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

//! A file that passes for a legacy wallet file by its header.
void WriteLegacyLookingFile(const fs::path& path)
{
    // Without the parent folder the stream below would fail to open, and nothing here would report
    // it.
    fs::create_directories(path.parent_path());
    std::string content(4096, '\0');
    const std::string magic{"\x62\x31\x05\x00", 4};
    // Magic at offset 12 in a file of 4096 bytes is the smallest form the detection tests accept
    // as a legacy file.
    std::copy(magic.begin(), magic.end(), content.begin() + 12);
    std::ofstream out{path, std::ios::binary};
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Drops the folders, since MigrationOwnNameOf is given a bare file name here.
std::string NameOf(const fs::path& path) { return fs::PathToUtf8(path.filename()); }

} // namespace

TEST(MigrationNames, EveryNameTheMigrationMakesIsToldWithWhatItIsMadeAfter)
{
    // Nothing is created under this path: the naming and the parsing in this test are checked on
    // names alone.
    const fs::path dir{"/wallets"};
    const auto told{[](const fs::path& made) { return MigrationOwnNameOf(NameOf(made)); }};

    // The file lies in folder w, yet the name is made after the file: wallet.dat.migrating gives
    // back wallet.dat, not w.
    const auto aside{told(SetAsideNameOf(dir / "w" / "wallet.dat"))};
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->kind, MigrationFileKind::SetAside);
    EXPECT_EQ(aside->after, "wallet.dat");

    const auto record{told(RecordNameOf(dir / "single"))};
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, MigrationFileKind::Record);
    EXPECT_FALSE(record->save_temporary);
    EXPECT_EQ(record->after, "single");

    // The suffix is joined with +=, which adds no separator, so the result is still one file name.
    // The parser must report the kind Record and mark it as a save temporary.
    fs::path record_save{RecordNameOf(dir / "w" / "wallet.dat")};
    record_save += ".tmpA1b2C3";
    const auto saving{told(record_save)};
    ASSERT_TRUE(saving);
    EXPECT_EQ(saving->kind, MigrationFileKind::Record);
    EXPECT_TRUE(saving->save_temporary);

    const auto note{told(ExtraNoteNameOf(dir / "w_watchonly"))};
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, MigrationFileKind::ExtraNote);
    EXPECT_EQ(note->after, "w_watchonly");

    // A prefix with underscores and digits of its own keeps them.
    const auto copy{told(BackupTemporaryNameIn(dir, "my_w_2_1799030221", 0x1bd42251851c012bULL))};
    // Only the last underscore and its digits are cut off as the time: my_w_2_1799030221 gives
    // my_w_2, although _2 looks much the same.
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->kind, MigrationFileKind::BackupTemporary);
    EXPECT_EQ(copy->after, "my_w_2");
}

TEST(MigrationNames, OtherNamesAreNotTheMigrations)
{
    // Most entries miss a real name by one detail: the .tmp ending is absent, the hex part has 15
    // digits instead of 16 or is in capitals, the time is not a number or is missing, or no wallet
    // name is left in front.
    for (const std::string name :
         {"w", "w_watchonly", "w_1799030221.legacy.bak", ".w_1799030221.legacy.bak.1bd42251851c012b",
          ".w_1799030221.legacy.bak.1bd42251851c012.tmp", ".w_x.legacy.bak.1bd42251851c012b.tmp",
          ".w_1799030221.legacy.bak.1BD42251851C012B.tmp", "w.migrating.record.tmp1", ".migration-extra",
          ".migrating", "record", "w.record", ".tmp", ".", "", ".legacy.bak.1bd42251851c012b.tmp",
          "._1.legacy.bak.1bd42251851c012b.tmp", ".w_.legacy.bak.1bd42251851c012b.tmp"}) {
        EXPECT_FALSE(MigrationOwnNameOf(name)) << name;
    }
}

TEST(MigrationNames, RefusalSaysWhatTheFileIsAndWhichLoadRemovesIt)
{
    // The wallet name w is recovered from the file name alone; no path to look at is passed.
    const auto copy{MigrationOwnNameRefusal(".w_1799030221.legacy.bak.1bd42251851c012b.tmp")};
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->find("the copy of the legacy wallet w (its keys included)"), std::string::npos) << *copy;
    EXPECT_NE(copy->find("load (or migrate) wallet w, which ends the record and removes the copy first"),
              std::string::npos)
        << *copy;
    // For a wallet.dat in a folder the message names the folder, sub/w, because that is what the
    // user loads.
    const auto aside{MigrationOwnNameRefusal("sub/w/wallet.dat.migrating")};
    ASSERT_TRUE(aside);
    EXPECT_NE(aside->find("a migration of wallet sub/w set aside"), std::string::npos) << *aside;
    // With no folder in front there is no name to give, so the text speaks of the wallet without a
    // name.
    const auto default_aside{MigrationOwnNameRefusal("wallet.dat.migrating")};
    ASSERT_TRUE(default_aside);
    EXPECT_NE(default_aside->find("the wallet without a name"), std::string::npos) << *default_aside;
    // A finished backup has neither the leading dot nor the hex part and .tmp ending, so it can be
    // loaded like other files.
    EXPECT_FALSE(MigrationOwnNameRefusal("w_1799030221.legacy.bak"));
    EXPECT_FALSE(MigrationOwnNameRefusal(""));
}

TEST(MigrationNames, ListingOffersNoneOfThemAsAWallet)
{
    SelectNetwork();
    TempLogDir dir;
    const fs::path& root{dir.Path()};
    WriteLegacyLookingFile(root / "w" / "wallet.dat");
    // A killed backup's copy (the legacy wallet whole) and the legacy file
    // set aside.
    WriteLegacyLookingFile(BackupTemporaryNameIn(root, "w_1799030221", 7));
    WriteLegacyLookingFile(SetAsideNameOf(root / "single"));
    // A folder under a copy's name holding a wallet is no migration's (it
    // makes only files under its names): the user's wallet, listed.
    const fs::path folder{BackupTemporaryNameIn(root, "w_1799030222", 8)};
    WriteLegacyLookingFile(folder / "wallet.dat");
    // Both migration files have a legacy header and lie at the top, where such files are otherwise
    // listed, so their names must be what excludes them.
    auto listed{ListDatabases(root)};
    std::sort(listed.begin(), listed.end());
    // The folder's name begins with a dot, which sorts before w.
    const std::vector<std::pair<fs::path, std::string>> expected{{folder.filename(), "bdb"},
                                                                 {fs::path{"w"}, "bdb"}};
    EXPECT_EQ(listed, expected);
}

TEST(MigrationNames, AFolderOfSuchANameIsTheUsersWallet)
{
    TempLogDir dir;
    const fs::path& root{dir.Path()};
    // A user's legacy wallet folders named like the legacy file set aside
    // and like a record's save temporary, beside a single-file wallet's
    // aside name.
    WriteLegacyLookingFile(root / "old.migrating" / "wallet.dat");
    WriteLegacyLookingFile(root / "savings.migrating.record.tmpabc123" / "wallet.dat");
    WriteLegacyLookingFile(SetAsideNameOf(root / "single"));
    // With the path given, the entry on disk is examined and found to be a folder, so neither call
    // claims it for a migration.
    for (const char* name : {"old.migrating", "savings.migrating.record.tmpabc123"}) {
        EXPECT_FALSE(IsMigrationOwnEntry(root / name)) << name;
        EXPECT_FALSE(MigrationOwnNameRefusal(name, root / name)) << name;
        // Named alone, with nothing looked at, the name is still refused.
        EXPECT_TRUE(MigrationOwnNameRefusal(name)) << name;
    }
    EXPECT_TRUE(IsMigrationOwnEntry(SetAsideNameOf(root / "single")));
    // The same call on a regular file does refuse. Since a user's own file could bear this name,
    // the message must also offer renaming as a way out.
    const auto refused{MigrationOwnNameRefusal("single.migrating", SetAsideNameOf(root / "single"))};
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("If it is a wallet file of yours, not a migration's, rename it"),
              std::string::npos)
        << *refused;
}
