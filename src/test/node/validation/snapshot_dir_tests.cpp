#include <node/validation/snapshot_dir.h>

#include <common/chainparams/chainparams.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class SnapshotDirTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    fs::path Data() const { return fs::path{m_dir.Path()}; }
    fs::path Snap() const { return Data() / "chainstate_snapshot"; }
    void WriteBytes(size_t n)
    {
        std::ofstream out{Snap() / "base_blockhash", std::ios::binary};
        for (size_t i = 0; i < n; ++i)
            out.put(static_cast<char>(i + 1));
    }
    bool Logged(const LogCapture& log, const std::string& text)
    {
        const auto lines{log.Lines()};
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != l.npos; });
    }
};

TEST_F(SnapshotDirTest, FindsTheDirectoryOnlyWhenPresent)
{
    EXPECT_FALSE(node::SnapshotChainstateDir(Data()));
    fs::create_directories(Snap());
    EXPECT_EQ(node::SnapshotChainstateDir(Data()), Snap());
}

TEST_F(SnapshotDirTest, ReadsThirtyTwoBytesAndWarnsAboutTheRest)
{
    fs::create_directories(Snap());
    {
        LogCapture log;
        EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(Snap()));
        EXPECT_TRUE(Logged(
            log, "snapshot chainstate dir is malformed! no base blockhash file exists at path " +
                     fs::PathToUtf8(Snap()) + ". Try deleting " + fs::PathToUtf8(Snap() / "base_blockhash")));
    }
    WriteBytes(32);
    const auto hash{node::ReadSnapshotBaseBlockhash(Snap())};
    ASSERT_TRUE(hash);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(hash->data()[i], i + 1);
    LogCapture log;
    WriteBytes(33);
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(Snap()), hash);
    EXPECT_TRUE(Logged(log, "unexpected trailing data"));
    WriteBytes(31);
    EXPECT_THROW(node::ReadSnapshotBaseBlockhash(Snap()), std::ios_base::failure);
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(Data() / "missing"));
}

TEST_F(SnapshotDirTest, WriteThenReadGivesTheBaseBack)
{
    auto params{CChainParams::MakeRegTest({})};
    test_chainstate::Node node{Data() / "node", *params};
    const uint256 base{uint256{42}};
    Chainstate snapshot{nullptr, *node.blockman, *node.chainman, base};
    fs::create_directories(snapshot.StoragePath());
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(snapshot));
    EXPECT_EQ(fs::file_size(snapshot.StoragePath() / "base_blockhash"), 32u);
    EXPECT_FALSE(fs::exists(snapshot.StoragePath() / "base_blockhash.new"));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(snapshot.StoragePath()), base);
    // The chainstate's directory is found from its data directory.
    EXPECT_EQ(node::SnapshotChainstateDir(Data() / "node"), snapshot.StoragePath());
    EXPECT_TRUE(DeleteCoinsDBFromDisk(snapshot.StoragePath(), /*is_snapshot=*/true));
    EXPECT_FALSE(fs::exists(snapshot.StoragePath()));
}

} // namespace
