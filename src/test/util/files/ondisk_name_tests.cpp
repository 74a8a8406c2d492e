/*
 * Checks how an asked name or path is matched with the spelling a folder lists. ChooseEntry gets
 * its listings and flags from a table, so folders that fold case can be tried without a file
 * system that does. EqualFoldingCase is checked by itself, while FoldsCase and OnDiskSpelling run
 * against a real temporary folder.
 */
#include <gtest/gtest.h>

#include <test/fixtures/log_capture.h>
#include <util/files/ondisk_name.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using fsnames::ChooseEntry;
using fsnames::EntryChoiceKind;

// One call of ChooseEntry and its expected answer. asked_exists and folds_case are given
// independently of the listing, so a row can describe states that seem to disagree, such as a name
// that is found under another spelling in a folder probed as case-sensitive.
struct ChoiceCase
{
    const char* what;
    std::vector<std::string> entries;
    std::string asked;
    bool asked_exists;
    bool folds_case;
    EntryChoiceKind kind;
    // The listed spelling when kind is Entry; in the AsAsked and Unknown rows it equals asked.
    std::string entry;
};

// Two listed names that fold alike give Unknown, since neither can be preferred. The row with
// bytes c3 a9 and c3 89 holds a small and a capital accented letter in UTF-8: folding covers ASCII
// only, so the name is found but no listed entry matches it.
TEST(OnDiskNameTest, ChoosesTheListedSpelling)
{
    constexpr EntryChoiceKind AS_ASKED{EntryChoiceKind::AsAsked};
    constexpr EntryChoiceKind ENTRY{EntryChoiceKind::Entry};
    constexpr EntryChoiceKind UNKNOWN{EntryChoiceKind::Unknown};
    // what, listing, asked, found, folds case, kind, entry
    const std::vector<ChoiceCase> cases{
        {"listed as asked", {"w", "other"}, "w", true, true, AS_ASKED, "w"},
        {"listed as asked, case-sensitive", {"w", "W"}, "W", true, false, AS_ASKED, "W"},
        {"folded spelling found", {"w", "other"}, "W", true, true, ENTRY, "w"},
        {"folded file name", {"wallet.dat", "wallet.dat-wal"}, "WALLET.DAT", true, true, ENTRY, "wallet.dat"},
        {"found though case-sensitive by the probe", {"Wallet"}, "wALLET", true, false, ENTRY, "Wallet"},
        {"folding, name not there yet", {"w"}, "x", false, true, AS_ASKED, "x"},
        {"case-sensitive, only another spelling listed", {"w"}, "W", false, false, AS_ASKED, "W"},
        {"folding, other spelling listed though not found", {"w"}, "W", false, true, ENTRY, "w"},
        {"folding, two listed spellings fold alike", {"ab", "AB"}, "Ab", false, true, UNKNOWN, "Ab"},
        {"found, two folded candidates", {"ab", "AB"}, "aB", true, true, UNKNOWN, "aB"},
        {"found, no folded candidate", {"\xc3\xa9"}, "\xc3\x89", true, true, UNKNOWN, "\xc3\x89"},
        {"empty folder", {}, "w", false, true, AS_ASKED, "w"},
    };
    for (const ChoiceCase& c : cases) {
        const fsnames::EntryChoice choice{ChooseEntry(c.entries, c.asked, c.asked_exists, c.folds_case)};
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        EXPECT_EQ(choice.entry, c.entry) << c.what;
    }
}

// '[' and '{', like '@' and '`', differ only in bit 0x20, just as 'A' and 'a' do. A fold that
// flips this bit without checking for a letter would wrongly make them equal.
TEST(OnDiskNameTest, FoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(fsnames::EqualFoldingCase("WALLET.DAT", "wallet.dat"));
    EXPECT_TRUE(fsnames::EqualFoldingCase("Wallet.Dat-Journal", "wallet.dat-journal"));
    EXPECT_FALSE(fsnames::EqualFoldingCase("wallet.dat", "wallet.da"));
    EXPECT_FALSE(fsnames::EqualFoldingCase("wallet[dat", "wallet{dat"));
    EXPECT_FALSE(fsnames::EqualFoldingCase("@", "`"));
}

// The machine's own temporary folder is case-sensitive: every spelling
// stands for itself there, existing or not.
TEST(OnDiskNameTest, CaseSensitiveFolderKeepsEverySpelling)
{
    const TempLogDir dir;
    std::filesystem::create_directories(dir.Path() / "w");
    std::ofstream{dir.Path() / "w" / "wallet.dat"} << "x";
    EXPECT_FALSE(fsnames::FoldsCase(dir.Path()));
    EXPECT_FALSE(fsnames::FoldsCase(dir.Path() / "w"));

    for (const char* rest : {"w/wallet.dat", "W/WALLET.DAT", "w/WALLET.DAT", "missing/x", "w/./wallet.dat",
                             "w/../w/", "w/"}) {
        const fs::path asked{fs::path{dir.Path()} / fs::path{rest}};
        const util::Result<fs::path> spelled{fsnames::OnDiskSpelling(asked)};
        ASSERT_TRUE(spelled) << rest;
        // native() compares the exact characters, so "." steps, ".." steps and trailing slashes
        // must come back untouched.
        EXPECT_EQ(spelled->native(), asked.native()) << rest;
    }
}

TEST(OnDiskNameTest, RelativePathBecomesAbsolute)
{
    const util::Result<fs::path> spelled{fsnames::OnDiskSpelling(fs::path{"no-such-step/x"})};
    ASSERT_TRUE(spelled);
    EXPECT_EQ(spelled->native(), (fs::current_path() / "no-such-step/x").native());
}

} // namespace
