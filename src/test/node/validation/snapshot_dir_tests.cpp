/*
 * Finds the folder of a snapshot chainstate below a data directory and reads and writes the
 * base_blockhash file in it, which holds the 32 raw bytes of the base block's hash. A missing file
 * or folder reads as no value, a short file throws, and a longer one is read with a warning. The
 * write tests take the folder from a Chainstate built over a real node, and create it first. They
 * also compare the names in the folder before and after, so a temporary file left behind would
 * show.
 */
#include <node/validation/snapshot_dir.h>

#include <common/chainparams/chainparams.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace {

// Collected in a set, because a directory is listed in no fixed order. Folders below this one are
// not entered.
std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder})
        names.insert(fs::PathToUtf8(entry.path().filename()));
    return names;
}

class SnapshotDirTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    fs::path Data() const { return fs::path{m_dir.Path()}; }
    fs::path Snap() const { return Data() / "chainstate_snapshot"; }
    // Replaces the file with the bytes 1, 2, 3 and so on up to n. The folder must exist already,
    // since opening the stream does not create it.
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
    // The folder alone is enough to be found, with no base_blockhash file in it.
    EXPECT_EQ(node::SnapshotChainstateDir(Data()), Snap());
}

TEST_F(SnapshotDirTest, ReadsThirtyTwoBytesAndWarnsAboutTheRest)
{
    fs::create_directories(Snap());
    {
        LogCapture log;
        EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(Snap()));
        // The warning says what the node does with the folder and how to be
        // rid of it, never to delete the file that is missing.
        EXPECT_TRUE(
            Logged(log, "[snapshot] snapshot chainstate folder " + fs::PathToUtf8(Snap()) +
                            " holds no base_blockhash file (a snapshot load that did not complete, or a "
                            "file removed): the node ignores it; remove the folder " +
                            fs::PathToUtf8(Snap()) +
                            " to be rid of it, and call loadtxoutset again if you want the snapshot"));
        EXPECT_FALSE(Logged(log, "Try deleting"));
    }
    WriteBytes(32);
    const auto hash{node::ReadSnapshotBaseBlockhash(Snap())};
    ASSERT_TRUE(hash);
    // The bytes are taken in file order, not reversed: the first is 1 and the last 32.
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(hash->data()[i], i + 1);
    LogCapture log;
    WriteBytes(33);
    // The first 32 of the 33 bytes are the same as before, so the same hash comes back along with
    // the warning.
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(Snap()), hash);
    EXPECT_TRUE(Logged(log, "unexpected trailing data"));
    WriteBytes(31);
    // A file that is there but too short is an error, unlike a missing one, which gives no value.
    EXPECT_THROW(node::ReadSnapshotBaseBlockhash(Snap()), std::ios_base::failure);
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(Data() / "missing"));
}

TEST_F(SnapshotDirTest, WriteThenReadGivesTheBaseBack)
{
    auto params{CChainParams::MakeRegTest({})};
    test_chainstate::Node node{Data() / "node", *params};
    const uint256 base{uint256{42}};
    Chainstate snapshot{nullptr, *node.blockman, *node.chainman, base};
    // The Chainstate object does not make its folder, and the write needs it.
    fs::create_directories(snapshot.StoragePath());
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(snapshot));
    EXPECT_EQ(fs::file_size(snapshot.StoragePath() / "base_blockhash"), 32u);
    EXPECT_EQ(Names(snapshot.StoragePath()), std::set<std::string>{"base_blockhash"});
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(snapshot.StoragePath()), base);
    // The chainstate's directory is found from its data directory.
    EXPECT_EQ(node::SnapshotChainstateDir(Data() / "node"), snapshot.StoragePath());
    // The folder holds no coins database, just the hash file, and is still removed whole.
    EXPECT_TRUE(DeleteCoinsDBFromDisk(snapshot.StoragePath(), /*is_snapshot=*/true));
    EXPECT_FALSE(fs::exists(snapshot.StoragePath()));
}

TEST_F(SnapshotDirTest, WriteLeavesAFileOrLinkAtTheOldTemporaryNameAlone)
{
    auto params{CChainParams::MakeRegTest({})};
    test_chainstate::Node node{Data() / "node", *params};
    const uint256 base{uint256{42}};
    Chainstate snapshot{nullptr, *node.blockman, *node.chainman, base};
    const fs::path folder{snapshot.StoragePath()};
    const fs::path old_temp{folder / "base_blockhash.new"};
    const std::string words{"the user's own notes\n"};
    // With the link, notes.txt is the user's file and base_blockhash.new points to it, so writing
    // through that name would overwrite the notes. Without it, the user's file has that name
    // itself.
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "file");
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path users_file{link ? folder / "notes.txt" : old_temp};
        // The stream is a temporary that closes at the end of the statement, so the words are on
        // disk before the write under test.
        std::ofstream{users_file, std::ios::binary} << words;
        if (link) fs::create_symlink(users_file, old_temp);
        const std::set<std::string> before{Names(folder)};

        ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(snapshot));

        EXPECT_EQ(ReadFileText(users_file), words);
        // symlink_status does not follow links, so a link put in the file's place would be
        // noticed.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(users_file)));
        if (link) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(old_temp)));
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "base_blockhash")));
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(folder), base);
        std::set<std::string> after{before};
        after.insert("base_blockhash");
        // Exactly one name is new, so whatever the write used on the way is gone again.
        EXPECT_EQ(Names(folder), after);
    }
}

} // namespace
