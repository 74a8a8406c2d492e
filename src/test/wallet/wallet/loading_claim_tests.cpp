#include <wallet/wallet/loading_claim.h>

#include <compat/files.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace wallet;

namespace {

namespace sfs = std::filesystem;

std::string Text(const sfs::path& path) { return path.string(); }

// One file reached by a second name (a hard link, as a bind mount of its
// folder gives) is one claim: its second name waits for the first.
TEST(LoadingNameClaimTest, OneFileReachedByTwoNamesIsClaimedOnce)
{
    wallet_test::SelectNetwork();
    TempLogDir dir;
    const sfs::path first{dir.Path() / "w"};
    std::ofstream{first} << "x";
    sfs::create_hard_link(first, dir.Path() / "w2");
    const LoadingNameClaim claim{Text(first)};
    ASSERT_TRUE(claim.Held());
    EXPECT_FALSE(LoadingNameClaim{Text(dir.Path() / "w2")}.Held());
}

// A holder that removes the entry its path reached (the undo of a killed
// migration removes the folder that migration made) leaves no claim on a
// folder made afterwards that takes the freed inode: it is another folder,
// and its load goes ahead.
TEST(LoadingNameClaimTest, AFolderTakingTheInodeOfARemovedClaimedOneIsFree)
{
    wallet_test::SelectNetwork();
    TempLogDir dir;
    const sfs::path made{dir.Path() / "w"};
    const sfs::path later{dir.Path() / "w_watchonly"};
    // File systems that reuse a freed inode at once mostly do so at the
    // first or second try; one that never does cannot show this.
    for (int attempt = 0; attempt < 200; ++attempt) {
        sfs::create_directory(made);
        const std::optional<compat::FileIdentity> claimed{compat::IdentityOf(Text(made))};
        const LoadingNameClaim claim{Text(made)};
        ASSERT_TRUE(claim.Held());
        sfs::remove(made);
        sfs::create_directory(later);
        if (compat::IdentityOf(Text(later)) == claimed) {
            EXPECT_TRUE(LoadingNameClaim{Text(later)}.Held()) << "attempt " << attempt;
            return;
        }
        sfs::remove(later);
    }
    GTEST_SKIP() << "the file system gave the removed folder's inode to no new folder";
}

} // namespace
