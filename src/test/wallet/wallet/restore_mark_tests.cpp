/*
 * Checks how marks left by wallet restores are cleared, held, adopted and dropped, using real
 * files in a temporary folder. Each test puts files in the folder, often with a mark text written
 * by hand as a killed restore would leave it, then makes one of the calls under test and compares
 * the folder's complete listing with the expected one. The two table tests share the folder across
 * their cases, so each case empties it first and keeps whatever it holds open in a local that ends
 * with the case. Cases that turn on a file being named by its mark need a file system that records
 * birth times, and the tables are skipped elsewhere.
 */
#include <wallet/wallet/restore_mark.h>

#include <compat/filelock.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <wallet/sqlite/held_file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace wallet;

namespace {

// Gives each test its own folder and the helpers that forge marks. The helpers read identity,
// birth time and digest from the files as they are at the moment of the call, so the order of
// writes and marks inside a test is part of what it tests.
class RestoreMarkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The random number keeps two runs of the same test apart, and the test's name keeps tests
        // of one run apart.
        m_folder =
            std::filesystem::temp_directory_path() /
            tinyformat::FormatToString("restore_mark_%u_%s", std::random_device{}(),
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left under the same name by an earlier run would add entries to the listings,
        // so it goes before the new one is made.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    // Runs after the test body has returned, so every local that held a file open is already
    // destroyed.
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    fs::path Folder() const { return fs::path{m_folder}; }
    fs::path WalletFile() const { return Folder() / "wallet.dat"; }

    static void WriteText(const fs::path& path, const std::string& text)
    {
        // Opening for output truncates an existing file rather than replacing it, so a second
        // write to a path keeps the file's identity. The stream closes on return, which puts the
        // bytes in the file before a caller takes its digest.
        std::ofstream out{path, std::ios::binary};
        out << text;
    }
    static compat::FileIdentity IdentityOf(const fs::path& path)
    {
        // The result is dereferenced unchecked: a file or folder must exist at `path`. Cases
        // therefore take the identity before they remove a file.
        return *compat::IdentityOfEntry(fs::PathToUtf8(path));
    }
    //! The birth time of the file at `path`; 0 where none is kept.
    static uint64_t Birth(const fs::path& path)
    {
        return static_cast<uint64_t>(compat::BirthTimeOfEntry(fs::PathToUtf8(path)).value_or(0));
    }
    //! Whether the folder's file system keeps birth times, which a mark
    //! needs to name a file.
    bool KeepsBirthTimes() const
    {
        // The probe leaves a wallet file behind; the table loops empty the folder before their
        // first case, so it never reaches a listing.
        WriteText(WalletFile(), "probe");
        return Birth(WalletFile()) != 0;
    }
    //! Removes every entry of the folder, for the next case of a table.
    void EmptyFolder() const
    {
        // Entries() returns a finished set, so nothing is removed while a directory iterator is
        // still walking the folder.
        for (const std::string& name : Entries())
            std::filesystem::remove(std::filesystem::path{Folder()} / name);
    }
    // Describes a file in the form RestoreMark::Write and Rename take. Unlike Birth(), it passes a
    // missing birth time on as an empty optional, not as 0.
    static PlacedFile Placed(const fs::path& path)
    {
        return PlacedFile{IdentityOf(path), compat::BirthTimeOfEntry(fs::PathToUtf8(path)), Digest(path)};
    }
    //! What a restore killed after it placed the file of `identity`, born
    //! at `birth`, leaves, with the identity of the folder it made (this
    //! one by default), or under `name` instead of the mark's (its
    //! temporary file, say).
    void LeaveMark(const compat::FileIdentity& identity, uint64_t birth, const std::string& digest,
                   bool made_folder, std::optional<compat::FileIdentity> folder = std::nullopt,
                   const std::string& name = "") const
    {
        // The folder's identity goes into the mark too, so that a mark copied elsewhere can be
        // told from one written for this folder.
        const compat::FileIdentity made_in{folder ? *folder : IdentityOf(Folder())};
        // One line of seven fields: the file's device and inode, the made-folder flag, the
        // folder's device and inode, the birth time, the digest. For identity {1, 2}, birth 3 and
        // no made folder, in a folder with device 5 and inode 9, the text is "1 2 0 5 9 3 "
        // followed by the digest. An existing mark is overwritten.
        WriteText(name.empty() ? RestoreMarkPath(Folder()) : Folder() / name,
                  tinyformat::FormatToString(
                      "%u %u %d %u %u %u %s\n", static_cast<unsigned long long>(identity.device),
                      static_cast<unsigned long long>(identity.inode), made_folder ? 1 : 0,
                      static_cast<unsigned long long>(made_in.device),
                      static_cast<unsigned long long>(made_in.inode), static_cast<unsigned long long>(birth),
                      digest));
    }
    //! The mark of a restore killed after it placed the wallet file as it
    //! is now.
    void LeaveMarkNamingWalletFile(bool made_folder) const
    {
        // The wallet file must exist already, and any later change to it makes the mark's digest
        // out of date.
        LeaveMark(IdentityOf(WalletFile()), Birth(WalletFile()), Digest(WalletFile()), made_folder);
    }
    //! The digest of the content at `path`; one of no content when there is
    //! no file.
    static std::string Digest(const fs::path& path)
    {
        // The filler has the length of a hex digest, two characters a byte, so a mark for an
        // absent file still has all seven fields in their usual shape.
        return ContentDigestOf(path).value_or(std::string(Sha256Hasher::OUTPUT_SIZE * 2, '0'));
    }
    std::set<std::string> Entries() const
    {
        // A set makes the comparison independent of the order in which the directory is read. Dot
        // files such as the mark are listed as well; subfolders are not entered.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator{m_folder})
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::filesystem::path m_folder;
};

// Only a file that an unheld mark names is a killed restore's leftover; a
// stale mark goes alone, and a file somebody holds stays with its mark.
TEST_F(RestoreMarkTest, ClearRemovesOnlyTheFileAKilledRestorePlaced)
{
    // One folder state with the outcome expected of ClearInterruptedRestores.
    struct Case
    {
        const char* what;
        //! Sets the folder up; may hold files open through `held`.
        std::function<void(std::optional<HeldDatabaseFile>& held)> setup;
        bool removed;
        // What the call should report, which can differ from the flag in the mark: a mark copied
        // from another folder carries 1 and is still expected to give false.
        bool made_folder;
        // The complete listing afterwards, so both a file wrongly removed and one wrongly left
        // fail the case.
        std::set<std::string> left;
    };
    const std::string mark{".restore-mark"};
    const std::vector<Case> cases{
        {"the mark names the wallet file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             // The journal belongs to the placed file and must go with it: the expected listing is
             // empty.
             WriteText(Folder() / "wallet.dat-journal", "hot");
             LeaveMarkNamingWalletFile(true);
         },
         true,
         true,
         {}},
        {"the mark names another file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(Folder() / "other", "other");
             // The mark is well formed but describes "other", not the file under the wallet's
             // name. Neither file may be removed; only the mark goes.
             LeaveMark(IdentityOf(Folder() / "other"), Birth(Folder() / "other"), Digest(Folder() / "other"),
                       false);
             WriteText(WalletFile(), "the user's");
         },
         false,
         false,
         {"other", "wallet.dat"}},
        {"no wallet file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(Folder() / "other", "other");
             // With no wallet file there is nothing to remove, yet the made-folder flag must still
             // be reported so the caller learns of it.
             LeaveMark(IdentityOf(Folder() / "other"), Birth(Folder() / "other"), Digest(Folder() / "other"),
                       true);
         },
         false,
         true,
         {"other"}},
        {"a mark copied from the folder a restore made into another",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(Folder() / "other", "other");
             // Any identity other than this folder's will do here, and that of "other" is at hand.
             // The mismatch makes the flag of 1 count for nothing.
             LeaveMark(IdentityOf(Folder() / "other"), Birth(Folder() / "other"), Digest(Folder() / "other"),
                       true, IdentityOf(Folder() / "other"));
         },
         false,
         false,
         {"other"}},
        {"a file that took the freed inode of the file the mark names",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             // Identity and digest match and only the birth time is off by one, say 999 in the
             // mark for a file born at 1000. That alone must save the file.
             LeaveMark(IdentityOf(WalletFile()), Birth(WalletFile()) - 1, Digest(WalletFile()), false);
         },
         false,
         false,
         {"wallet.dat"}},
        {"the wallet file written over in place after the mark named it",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             LeaveMarkNamingWalletFile(true);
             const compat::FileIdentity placed{IdentityOf(WalletFile())};
             const uint64_t born{Birth(WalletFile())};
             WriteText(WalletFile(), "the user's");
             // These two checks prove that the rewrite left identity and birth time alone, so only
             // the digest can tell the user's content from the placed one. A failed ASSERT leaves
             // just this lambda; the loop still goes on with the case, which is marked failed.
             ASSERT_EQ(IdentityOf(WalletFile()), placed);
             ASSERT_EQ(Birth(WalletFile()), born);
         },
         false,
         true,
         {"wallet.dat"}},
        {"the wallet file cut short after the mark named it",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             LeaveMarkNamingWalletFile(false);
             // Shortens "placed" to "pla" in the same file, so again the digest is what no longer
             // fits.
             std::filesystem::resize_file(std::filesystem::path{WalletFile()}, 3);
         },
         false,
         false,
         {"wallet.dat"}},
        {"a mark without a birth time names the wallet file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             // Identity and digest fit, but a birth time of 0 means none is known, and such a mark
             // names no file. The mark is dropped and the file kept.
             LeaveMark(IdentityOf(WalletFile()), 0, Digest(WalletFile()), false);
         },
         false,
         false,
         {"wallet.dat"}},
        {"a mark of the older form",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             const compat::FileIdentity placed{IdentityOf(WalletFile())};
             // Only three fields, without folder, birth time or digest. It is recognised as a mark
             // and removed, but it is too little to remove a file on, and its flag of 1 is not
             // reported.
             WriteText(Folder() / mark,
                       tinyformat::FormatToString("%u %u 1\n", static_cast<unsigned long long>(placed.device),
                                                  static_cast<unsigned long long>(placed.inode)));
         },
         false,
         false,
         {"wallet.dat"}},
        {"a mark of an earlier form with the folder and the birth time",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             const compat::FileIdentity placed{IdentityOf(WalletFile())};
             // Six fields, the digest missing. Identity and birth time are right, yet without a
             // digest the content can't be checked, so the file stays and only the mark goes.
             WriteText(Folder() / mark,
                       tinyformat::FormatToString("%u %u 0 1 2 %u\n",
                                                  static_cast<unsigned long long>(placed.device),
                                                  static_cast<unsigned long long>(placed.inode),
                                                  static_cast<unsigned long long>(Birth(WalletFile()))));
         },
         false,
         false,
         {"wallet.dat"}},
        {"a file at the mark's name that is no mark",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             // A single number and no line end: not even the shortest mark form, so the file is
             // treated as somebody else's and stays.
             WriteText(Folder() / mark, "12 ");
         },
         false,
         false,
         {"wallet.dat", mark}},
        {"a user's notes at the mark's name and at a mark's temporary name",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             WriteText(Folder() / mark, "my notes for this wallet: seed words are in the safe\n");
             // The name has the exact shape of a mark's temporary file, so only the content shows
             // that it is not one.
             WriteText(Folder() / (mark + ".00000000000000aa.tmp"), "my other notes\n");
         },
         false,
         false,
         {"wallet.dat", mark, mark + ".00000000000000aa.tmp"}},
        {"another opener holds the wallet file",
         [&](std::optional<HeldDatabaseFile>& held) {
             WriteText(WalletFile(), "in use");
             // The hold moves into the loop's `held`, which outlives this lambda; kept in a local
             // here, it would be gone before the clean-up runs.
             if (auto taken{HeldDatabaseFile::TakeIfSame(WalletFile(), IdentityOf(WalletFile()))})
                 held.emplace(std::move(*taken));
             ASSERT_TRUE(held);
             // The mark names the wallet file in every field, so the hold is the only thing that
             // keeps the file. The mark stays as well, so a later clean-up can still find the
             // leftover.
             LeaveMarkNamingWalletFile(false);
         },
         false,
         false,
         {"wallet.dat", mark}},
        {"a running restore holds its mark",
         [&](std::optional<HeldDatabaseFile>& held) {
             WriteText(WalletFile(), "placed");
             LeaveMarkNamingWalletFile(false);
             // Here the mark itself is held, not the wallet file, which is how a restore still at
             // work looks to others.
             if (auto taken{HeldDatabaseFile::TakeIfSame(Folder() / mark, IdentityOf(Folder() / mark))})
                 held.emplace(std::move(*taken));
             ASSERT_TRUE(held);
         },
         false,
         false,
         {"wallet.dat", mark}},
        {"a mark's temporary file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             // The start of a mark's text under a temporary name is what a write cut off midway
             // leaves, and it is removed. The next file has no 16 hex digits in its name, so it is
             // not taken for a mark's temporary file.
             WriteText(Folder() / (mark + ".0123456789abcdef.tmp"), "1 2");
             WriteText(Folder() / ".restore-mark.short.tmp", "not ours");
         },
         false,
         false,
         {"wallet.dat", ".restore-mark.short.tmp"}},
        {"a mark killed before it got its name, of a restore that made the folder",
         [&](std::optional<HeldDatabaseFile>&) {
             // Names no file at all: birth time 0 and the digest of an absent file. What counts is
             // the flag, which must be read from the temporary file before that is removed.
             LeaveMark({1, 2}, 0, Digest(Folder() / "absent"), true, std::nullopt,
                       mark + ".00000000000000ff.tmp");
         },
         false,
         true,
         {}},
    };
    // Without birth times no mark could name a file, and the cases that expect a removal would
    // fail. The setups above have not run yet at this point.
    if (!KeepsBirthTimes()) GTEST_SKIP() << "the file system keeps no birth time";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the test, not once for a case, so what the previous case left must
        // go here.
        EmptyFolder();
        // Declared before the setup so that the hold lasts through the call and the checks, and
        // ends before the next case empties the folder.
        std::optional<HeldDatabaseFile> held;
        c.setup(held);
        const InterruptedRestores found{ClearInterruptedRestores(Folder(), WalletFile())};
        EXPECT_EQ(found.removed_wallet_file, c.removed);
        EXPECT_EQ(found.made_folder, c.made_folder);
        EXPECT_EQ(Entries(), c.left);
    }
}

// A mark lives while its restore's call runs: held, it keeps other
// clean-ups away and a second restore's mark out; gone when the call ends;
// renamed to the file a copying move made.
TEST_F(RestoreMarkTest, AMarkIsHeldUntilItsRestoreEnds)
{
    WriteText(WalletFile(), "placed");
    {
        // The inner block sets the mark's lifetime: its destructor runs at the closing brace,
        // which stands for the end of the restore's call.
        std::optional<RestoreMark> mark{RestoreMark::Write(Folder(), Placed(WalletFile()), false)};
        ASSERT_TRUE(mark);
        EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", ".restore-mark"}));
        // The mark names the wallet file as it is, so without the hold this call would be entitled
        // to remove it.
        EXPECT_FALSE(ClearInterruptedRestores(Folder(), WalletFile()).removed_wallet_file);
        EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", ".restore-mark"}));
        // A second restore's mark does not replace it, and leaves nothing.
        EXPECT_FALSE(RestoreMark::Write(Folder(), Placed(WalletFile()), true));
        EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", ".restore-mark"}));
        WriteText(Folder() / "copied", "copied");
        // Changes which file the mark names, not the mark's own name: the listing below still has
        // ".restore-mark".
        ASSERT_TRUE(mark->Rename(Placed(Folder() / "copied")));
        EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", ".restore-mark", "copied"}));
        // Renamed, it is still held.
        EXPECT_FALSE(ClearInterruptedRestores(Folder(), WalletFile()).removed_wallet_file);
        EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", ".restore-mark", "copied"}));
    }
    // Only the mark goes with the object; both files the restore dealt with stay.
    EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", "copied"}));
}

// A file a killed restore placed and that was then loaded is the user's:
// the load takes the mark that names it away, and no clean-up removes it.
// A mark naming another file stays for the clean-up.
TEST_F(RestoreMarkTest, ALoadedFileIsAdopted)
{
    WriteText(WalletFile(), "placed");
    WriteText(Folder() / "other", "other");
    // Taken from "other", so adopting the wallet file must leave this mark alone.
    LeaveMark(IdentityOf(Folder() / "other"), Birth(Folder() / "other"), Digest(Folder() / "other"), false);
    AdoptRestoredFile(WalletFile());
    EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", "other", ".restore-mark"}));
    // Overwrites the mark at the same path, which now names the wallet file and so is the one to
    // be taken away.
    LeaveMarkNamingWalletFile(false);
    AdoptRestoredFile(WalletFile());
    EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", "other"}));
    // The file is byte for byte the one the restore placed; with its mark gone, nothing marks it
    // as a leftover any more.
    EXPECT_FALSE(ClearInterruptedRestores(Folder(), WalletFile()).removed_wallet_file);
    EXPECT_EQ(Entries(), (std::set<std::string>{"wallet.dat", "other"}));
}

// A load or a creation drops a mark nobody holds once it no longer names
// the wallet file there; a mark that still names it, or that a running
// restore holds, stays.
TEST_F(RestoreMarkTest, AStaleMarkIsDropped)
{
    // One folder state and the listing expected after DropStaleRestoreMark. In no case may that
    // call remove a file other than the mark.
    struct Case
    {
        const char* what;
        std::function<void(std::optional<HeldDatabaseFile>& held)> setup;
        std::set<std::string> left;
    };
    const std::string mark{".restore-mark"};
    const std::vector<Case> cases{
        {"the file it names is gone",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(Folder() / "copy", "copy");
             LeaveMark(IdentityOf(Folder() / "copy"), Birth(Folder() / "copy"), Digest(Folder() / "copy"),
                       true);
             // Must follow LeaveMark, which reads identity, birth time and digest from the file.
             std::filesystem::remove(std::filesystem::path{Folder()} / "copy");
         },
         {}},
        {"another file is under the wallet file's name",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(Folder() / "copy", "copy");
             LeaveMark(IdentityOf(Folder() / "copy"), Birth(Folder() / "copy"), Digest(Folder() / "copy"),
                       true);
             WriteText(WalletFile(), "the user's");
         },
         {"copy", "wallet.dat"}},
        {"the wallet file has its identity but another birth time",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             // One later than the real birth time, with identity and digest equal: the mark is
             // stale, because the file it named is another one.
             LeaveMark(IdentityOf(WalletFile()), Birth(WalletFile()) + 1, Digest(WalletFile()), true);
         },
         {"wallet.dat"}},
        {"a file at the mark's name that is no mark",
         [&](std::optional<HeldDatabaseFile>&) { WriteText(Folder() / mark, "12 "); },
         {mark}},
        {"a user's notes at the mark's name",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             WriteText(Folder() / mark, "my notes for this wallet: seed words are in the safe\n");
         },
         {"wallet.dat", mark}},
        {"a mark of the earliest form naming another file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "the user's");
             // Short as it is, this is a full mark of the three-field form, so unlike "12 " it is
             // recognised and dropped.
             WriteText(Folder() / mark, "1 2 1\n");
         },
         {"wallet.dat"}},
        {"it names the wallet file",
         [&](std::optional<HeldDatabaseFile>&) {
             WriteText(WalletFile(), "placed");
             // Still valid, so it must survive for a clean-up or an adoption to act on.
             LeaveMarkNamingWalletFile(true);
         },
         {"wallet.dat", mark}},
        {"a running restore holds it",
         [&](std::optional<HeldDatabaseFile>& held) {
             // There is no wallet file, so the mark would count as stale; only the hold taken next
             // keeps it.
             LeaveMark({1, 2}, 3, Digest(Folder() / "absent"), false);
             if (auto taken{HeldDatabaseFile::TakeIfSame(Folder() / mark, IdentityOf(Folder() / mark))})
                 held.emplace(std::move(*taken));
             ASSERT_TRUE(held);
         },
         {mark}},
    };
    if (!KeepsBirthTimes()) GTEST_SKIP() << "the file system keeps no birth time";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyFolder();
        std::optional<HeldDatabaseFile> held;
        c.setup(held);
        DropStaleRestoreMark(Folder(), WalletFile());
        EXPECT_EQ(Entries(), c.left);
    }
}

// A user's file under the mark's name is left with its bytes by every
// look at the mark, and the look says why it stays.
TEST_F(RestoreMarkTest, AUsersFileAtTheMarksNameIsLeftAndSaidSo)
{
    const std::string notes{"my notes for this wallet: seed words are in the safe\n"};
    const fs::path mark{RestoreMarkPath(Folder())};
    // The first member is the trace text and also decides, at the end of the loop, whether a log
    // line is expected.
    const std::vector<std::pair<const char*, std::function<void()>>> looks{
        {"a load", [&] { DropStaleRestoreMark(Folder(), WalletFile()); }},
        {"a restore", [&] { ClearInterruptedRestores(Folder(), WalletFile()); }},
        {"an adoption", [&] { AdoptRestoredFile(WalletFile()); }},
    };
    for (const auto& [what, look] : looks) {
        SCOPED_TRACE(what);
        EmptyFolder();
        WriteText(WalletFile(), "the user's wallet");
        WriteText(mark, notes);
        // Made anew for each look, just before it runs, so that a line logged by one look can't
        // satisfy the check of the next.
        LogCapture log;
        look();
        // Read in binary mode, so that a changed line end would show as well.
        std::ifstream in{mark, std::ios::binary};
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), notes);
        const std::string said{
            "The file " + fs::PathToUtf8(mark) +
            " is not a restore mark of this node's (it does not hold one); it is left as it is."};
        bool logged{false};
        // Searches within each line, since a logged line may hold more than the message.
        for (const std::string& line : log.Lines())
            logged |= line.find(said) != std::string::npos;
        // An adoption only looks for a mark naming the loaded file: it says nothing.
        EXPECT_EQ(logged, std::string{what} != "an adoption");
    }
}

} // namespace
