#include <compat/held_folder.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace sfs = std::filesystem;

class OtherDataFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/other_data_folder_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { sfs::remove_all(m_dir); }

    //! The folder `relative`, made, with an empty ".lock" in it when asked.
    std::string Folder(const std::string& relative, bool lock = false) const
    {
        const sfs::path folder{m_dir / relative};
        sfs::create_directories(folder);
        if (lock) std::ofstream{folder / ".lock"};
        return folder.string();
    }

    //! Whose data folder the destination folder `relative` lies in, for a
    //! node whose own folders are `own`: the other folder's lock place, or
    //! none when it is the node's own or nobody's.
    std::optional<std::string> LockIn(const std::string& relative, const std::vector<std::string>& own) const
    {
        const compat::HeldFolder held{compat::HeldFolder::Reach((m_dir / relative).string())};
        EXPECT_TRUE(held.IsOpen()) << relative;
        const auto other{compat::OtherProgramsDataFolder(held, ".lock", {"regtest", "signet"}, own)};
        if (!other) return std::nullopt;
        return other->lock_in.empty() ? std::string{"(the folder)"} : other->lock_in;
    }

    sfs::path m_dir;
};

// One data directory for several networks: a node of one network, on its
// first start (its lock not taken yet) or later, owns its folder and the
// shared top, while the folder of another network's node is that node's;
// a network folder kept elsewhere through a link counts as it is.
TEST_F(OtherDataFolderTest, TheTopOfAnOwnDataDirectoryIsSharedWithItsOtherNetworks)
{
    const std::string regtest{Folder("d/regtest", /*lock=*/true)};
    const std::string signet{Folder("d/signet")};
    EXPECT_EQ(LockIn("d/signet", {signet}), std::nullopt) << "its own folder before its first lock";
    EXPECT_EQ(LockIn("d", {signet}), std::nullopt) << "its own data directory's top";
    EXPECT_EQ(LockIn("d/regtest", {signet}), "(the folder)") << "the other network's folder";
    Folder("d/signet", /*lock=*/true);
    EXPECT_EQ(LockIn("d", {signet}), std::nullopt) << "the top once both have locks";
    EXPECT_EQ(LockIn("d", {regtest}), std::nullopt) << "the same top seen by the other node";

    // The top of another node's data directory, its network folder a link.
    const std::string kept{Folder("big/regtest", /*lock=*/true)};
    sfs::create_directories(m_dir / "s");
    sfs::create_directory_symlink(kept, m_dir / "s" / "regtest");
    EXPECT_EQ(LockIn("s", {signet}), "regtest") << "a linked network folder with another's lock";

    // The main network keeps its files in the top itself: a node of another
    // network there does not own them.
    const std::string main{Folder("m", /*lock=*/true)};
    const std::string own_regtest{Folder("m/regtest", /*lock=*/true)};
    EXPECT_EQ(LockIn("m", {own_regtest}), "(the folder)") << "the main network's folder";
    EXPECT_EQ(LockIn("m", {main}), std::nullopt) << "the main node's own folder";
}

} // namespace
