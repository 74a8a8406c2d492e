#include <node/init/recycle_mode_probe.h>

#include <node/blockstorage/block_tree_db.h>
#include <node/coins/txdb.h>
#include <node/kvstore/dbwrapper.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

size_t EntryCount(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}));
}

TEST(RecycleModeProbeTest, RecordedModes)
{
    TempLogDir dir;
    for (const int mode : {coindb::RECYCLE_MODE_INDEX, coindb::RECYCLE_MODE_BLOCK}) {
        const fs::path path{dir.Path() / ("coins" + std::to_string(mode))};
        {
            CCoinsViewDB db{DBParams{.path = path, .cache_size = 1 << 20},
                            CoinsDBOptions{.recycle_mode = mode}};
        }
        const node::RecordedRecycleMode recorded{node::ProbeRecordedRecycleMode(path)};
        EXPECT_TRUE(recorded.present);
        EXPECT_EQ(recorded.mode, mode);
    }
}

TEST(RecycleModeProbeTest, MissingAndHalfCreatedStoresAreLeftAlone)
{
    TempLogDir dir;
    // No directory: nothing is created.
    EXPECT_FALSE(node::ProbeRecordedRecycleMode(dir.Path() / "absent").present);
    EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
    // A directory without the store's CURRENT file (a store whose creation
    // was cut short) stays as it was.
    const fs::path half{dir.Path() / "half"};
    fs::create_directories(half);
    {
        std::ofstream{half / "LOCK"};
    }
    EXPECT_FALSE(node::ProbeRecordedRecycleMode(half).present);
    EXPECT_EQ(EntryCount(half), 1u);
    // A store without records.
    const fs::path empty{dir.Path() / "empty"};
    {
        CDBWrapper store{DBParams{.path = empty, .cache_size = 1 << 20}};
    }
    EXPECT_FALSE(node::ProbeRecordedRecycleMode(empty).present);
}

TEST(RecycleModeProbeTest, BlockHistory)
{
    TempLogDir dir;
    const fs::path tree{dir.Path() / "blocks" / "index"};
    const fs::path blocks{dir.Path() / "blocks"};
    fs::create_directories(blocks);
    EXPECT_FALSE(node::HasBlockHistory(tree, blocks));
    // A block tree store with only a flag holds no block entry.
    {
        kernel::BlockTreeDB db{DBParams{.path = tree, .cache_size = 1 << 20}};
        db.WriteFlagValue("txindex", true);
    }
    EXPECT_FALSE(node::HasBlockHistory(tree, blocks));
    EXPECT_FALSE(node::BlockTreeRecordsPruning(tree));
    {
        kernel::BlockTreeDB db{DBParams{.path = tree, .cache_size = 1 << 20}};
        db.WriteFlagValue("prunedblockfiles", true);
    }
    EXPECT_TRUE(node::BlockTreeRecordsPruning(tree));
    {
        std::ofstream{blocks / "rev00000.dat"} << std::string(100, '\0');
    }
    EXPECT_FALSE(node::HasBlockHistory(tree, blocks));
    {
        std::ofstream{blocks / "rev00000.dat"} << std::string(100, '\0') << "x";
    }
    EXPECT_TRUE(node::HasBlockHistory(tree, blocks));
}

} // namespace
