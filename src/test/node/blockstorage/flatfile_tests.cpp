/*
 * Checks how a position in a numbered file is stored and described, and how a file sequence turns
 * such positions into paths, open handles, preallocated space and trimmed files. Each sequence
 * test works in a fresh temporary folder, mostly on real files whose size or content is read back
 * after the call. The last test holds a folder's lock and swaps another folder into its name, to
 * show that every operation stays with the held one.
 */
#include <node/blockstorage/flatfile.h>

#include <compat/held_folder.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/stream_checks.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// 16 * 1024 * 1024 bytes; the allocation steps below are built around multiples of it.
constexpr size_t CHUNK{16777216};

TEST(FlatFilePos, DescribeAndStoredForm)
{
    EXPECT_EQ(FlatFilePos{}.Describe(), "FlatFilePos(nFile=-1, nPos=0)");
    EXPECT_TRUE(FlatFilePos{}.IsNull());
    // The offset is larger than 32 bits can hold, so a narrowed nPos would show here.
    EXPECT_EQ((FlatFilePos{3, 0x123456789ULL}).Describe(), "FlatFilePos(nFile=3, nPos=4886718345)");
    // VARINT: 7-bit groups, most significant first, one subtracted from
    // every group but the last.
    EXPECT_EQ(test_stream::BytesOf<FlatFilePos>({0, 0}), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(test_stream::BytesOf<FlatFilePos>({5, 127}), (std::vector<uint8_t>{0x05, 0x7f}));
    // 128 is the first value to need two bytes: the low group is 0, and the high group 1 is stored
    // as 1 - 1 with the continuation bit, 0x80.
    EXPECT_EQ(test_stream::BytesOf<FlatFilePos>({1, 128}), (std::vector<uint8_t>{0x01, 0x80, 0x00}));
    // 300 is 2 * 128 + 44, giving 0x80 | (2 - 1) and 0x2c. 16511 is 128 * 128 + 127, giving 0x80 |
    // 127 and 0x7f, the largest value that fits in two bytes.
    EXPECT_EQ(test_stream::BytesOf<FlatFilePos>({300, 16511}),
              (std::vector<uint8_t>{0x81, 0x2c, 0xff, 0x7f}));

    FlatFilePos back;
    DataStream s;
    s << FlatFilePos{7, uint64_t{1} << 40};
    s >> back;
    EXPECT_EQ(back, (FlatFilePos{7, uint64_t{1} << 40}));
}

class FlatFileSeqTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    // A subfolder that does not exist yet, so a test can see whether a call creates it.
    fs::path Dir() const { return fs::path{m_dir.Path()} / "seq"; }
    uintmax_t SizeOf(int n) const
    {
        return std::filesystem::file_size(FlatFileSeq{Dir(), "blk", CHUNK}.PathFor({n, 0}));
    }
};

TEST_F(FlatFileSeqTest, PathNames)
{
    const FlatFileSeq seq{Dir(), "blk", CHUNK};
    EXPECT_EQ(seq.PathFor({0, 0}), Dir() / "blk00000.dat");
    EXPECT_EQ(seq.PathFor({42, 9}), Dir() / "blk00042.dat");
    // Five digits are a minimum width: a longer number keeps all its digits. The offset plays no
    // part in the name.
    EXPECT_EQ(seq.PathFor({123456, 0}), Dir() / "blk123456.dat");
    EXPECT_EQ(FlatFileSeq(Dir(), "fltr", 1).PathFor({7, 0}), Dir() / "fltr00007.dat");
    EXPECT_THROW(FlatFileSeq(Dir(), "rev", 0), std::invalid_argument);
    try {
        FlatFileSeq(Dir(), "rev", 0);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST_F(FlatFileSeqTest, OpenNullAndMissingFiles)
{
    LogCapture log;
    const FlatFileSeq seq{Dir(), "blk", CHUNK};
    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(Dir())) << "the null position touches nothing";
    EXPECT_TRUE(log.Lines().empty());

    // A read-only open does not create the file, unlike the writing open further down, which
    // leaves an empty one.
    EXPECT_EQ(seq.Open({0, 0}, /*read_only=*/true), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(Dir())) << "the directory is made even for a read";
    ASSERT_EQ(log.Lines().size(), 1U);
    EXPECT_EQ(log.Lines()[0], "[error] Unable to open file " + fs::PathToUtf8(Dir() / "blk00000.dat") + "\n");

    std::FILE* file{seq.Open({0, 0}, /*read_only=*/false)};
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(SizeOf(0), 0U);
}

TEST_F(FlatFileSeqTest, OpenPositionsTheHandle)
{
    const FlatFileSeq seq{Dir(), "blk", CHUNK};
    {
        // The inner scope closes the handle, so the four bytes have left its buffer before the
        // file is opened again.
        AutoFile out{seq.Open({1, 0})};
        const std::vector<std::byte> bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
        out.write(bytes);
    }
    // Offset 2 puts the handle on the third byte, so the read returns 3 and 4.
    AutoFile in{seq.Open({1, 2}, /*read_only=*/true)};
    std::byte b[2];
    in.read(b);
    EXPECT_EQ(b[0], std::byte{3});
    EXPECT_EQ(b[1], std::byte{4});
}

TEST_F(FlatFileSeqTest, AllocateGrowsInWholeChunks)
{
    std::filesystem::create_directories(Dir());
    const FlatFileSeq seq{Dir(), "blk", CHUNK};
    struct Step
    {
        uint64_t pos;
        size_t add;
        size_t grown;
        uintmax_t size_after;
    };
    // The steps run in order on one file. An end exactly on a chunk boundary needs no growth. In
    // the last step the end, 3 * CHUNK + 5, rounds up to 4 * CHUNK; the result is counted from the
    // position CHUNK + 5, not from the old file size, hence 3 * CHUNK - 5.
    const Step steps[] = {
        {0, 100, CHUNK, CHUNK},       {100, 100, 0, CHUNK},
        {CHUNK - 1, 1, 0, CHUNK},     {CHUNK, 0, 0, CHUNK},
        {CHUNK, 1, CHUNK, 2 * CHUNK}, {CHUNK + 5, 2 * CHUNK, 3 * CHUNK - 5, 4 * CHUNK},
    };
    for (const Step& step : steps) {
        // Starts as true, so the call has to clear it on success.
        bool out_of_space{true};
        EXPECT_EQ(seq.Allocate({0, step.pos}, step.add, out_of_space), step.grown)
            << step.pos << "+" << step.add;
        EXPECT_FALSE(out_of_space);
        EXPECT_EQ(SizeOf(0), step.size_after) << step.pos << "+" << step.add;
    }
}

TEST_F(FlatFileSeqTest, AllocateWithTooLittleSpaceLeavesTheFile)
{
    // Even one byte rounds up to a whole chunk, and a quarter of the size_t range is more than the
    // disk can offer.
    const FlatFileSeq seq{Dir(), "rev", std::numeric_limits<size_t>::max() / 4};
    std::fclose(seq.Open({0, 0}));
    bool out_of_space{false};
    EXPECT_EQ(seq.Allocate({0, 0}, 1, out_of_space), 0U);
    EXPECT_TRUE(out_of_space);
    EXPECT_EQ(std::filesystem::file_size(seq.PathFor({0, 0})), 0U);
}

TEST_F(FlatFileSeqTest, FlushFinalizeCutsThePreallocatedTail)
{
    std::filesystem::create_directories(Dir());
    const FlatFileSeq seq{Dir(), "blk", CHUNK};
    bool out_of_space;
    ASSERT_EQ(seq.Allocate({0, 0}, 1000, out_of_space), CHUNK);
    // Without finalize the preallocated tail stays for later writes. With it the file is cut at
    // the given offset, so that offset must be the end of the used bytes.
    EXPECT_TRUE(seq.Flush({0, 1000}, /*finalize=*/false));
    EXPECT_EQ(SizeOf(0), CHUNK);
    EXPECT_TRUE(seq.Flush({0, 1000}, /*finalize=*/true));
    EXPECT_EQ(SizeOf(0), 1000U);
}

TEST_F(FlatFileSeqTest, FlushOfAnUnopenableFileFails)
{
    LogCapture log;
    const FlatFileSeq seq{Dir(), "blk", CHUNK};
    // A directory where the file should be cannot be opened as a file.
    std::filesystem::create_directories(seq.PathFor({4, 0}));
    EXPECT_FALSE(seq.Flush({4, 0}, true));
    const auto lines{log.Lines()};
    // The failed open logs an error of its own first, so Flush's message is looked for in the last
    // line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "[error] Flush: failed to open file 4 (" + fs::PathToUtf8(seq.PathFor({4, 0})) + ")\n");
}

std::string ContentOf(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void Put(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the text can be read back
    // straight away.
    std::ofstream{path, std::ios::binary} << text;
}

// The sequence of a locked folder works in that folder wherever it is moved:
// another folder put under the old name, with files of the same names, is
// never written, read, grown, cut or pruned.
TEST_F(FlatFileSeqTest, HeldFolderIsFollowedWhenItsNameIsTakenOver)
{
    const std::filesystem::path dir{Dir()};
    const std::filesystem::path moved{m_dir.Path() / "moved"};
    std::filesystem::create_directories(dir);
    ASSERT_EQ(util::LockDirectory(dir, ".lock"), util::LockResult::Success);
    // The lock comes first because the sequence is given the folder held by it. The small chunk of
    // 4096 keeps the sizes below easy to follow.
    const FlatFileSeq seq{dir, "blk", 4096, util::HeldLockedFolder(dir)};
    {
        AutoFile out{seq.Open({0, 0})};
        ASSERT_FALSE(out.IsNull());
        out.write(std::as_bytes(std::span{std::string_view{"mine:"}}));
    }

    std::filesystem::rename(dir, moved);
    std::filesystem::create_directories(dir);
    // The names match the files the sequence uses next, so a call that went by the old path would
    // find or change one of these.
    const std::vector<std::pair<std::string, std::string>> others{
        {"blk00000.dat", "another node's first file"},
        {"blk00001.dat", "another node's second file"},
        {"blk00002.dat", "another node's third file"},
    };
    for (const auto& [name, text] : others)
        Put(dir / name, text);

    {
        // Offset 5 is just behind "mine:". Opening for writing keeps the existing bytes, so the
        // text is appended.
        AutoFile out{seq.Open({0, 5})};
        ASSERT_FALSE(out.IsNull());
        out.write(std::as_bytes(std::span{std::string_view{"appended"}}));
    }
    {
        // This number exists in the folder at the old name but not in the held one, so a new file
        // has to appear there.
        AutoFile out{seq.Open({1, 0})};
        ASSERT_FALSE(out.IsNull());
        out.write(std::as_bytes(std::span{std::string_view{"new"}}));
    }
    {
        AutoFile in{seq.Open({0, 5}, /*read_only=*/true)};
        ASSERT_FALSE(in.IsNull());
        std::string back(8, '\0');
        in.read(std::as_writable_bytes(std::span{back}));
        EXPECT_EQ(back, "appended");
    }
    bool out_of_space{true};
    // 3 + 5000 = 5003 rounds up to two chunks, 8192; less the starting offset 3, that is 8189
    // bytes.
    EXPECT_EQ(seq.Allocate({1, 3}, 5000, out_of_space), 2 * 4096U - 3);
    EXPECT_FALSE(out_of_space);
    EXPECT_EQ(std::filesystem::file_size(moved / "blk00001.dat"), 2 * 4096U);
    EXPECT_TRUE(seq.Flush({1, 3}, /*finalize=*/true));
    EXPECT_EQ(ContentOf(moved / "blk00000.dat"), "mine:appended");
    EXPECT_EQ(ContentOf(moved / "blk00001.dat"), "new");
    // Compared in canonical form, as PathFor may reach the held folder by another spelling than
    // its new name.
    EXPECT_EQ(std::filesystem::canonical(seq.PathFor({1, 0})),
              std::filesystem::canonical(moved / "blk00001.dat"));

    EXPECT_TRUE(seq.Exists({1, 0}));
    EXPECT_FALSE(seq.Exists({2, 0})) << "the other folder's file is not this sequence's";
    EXPECT_TRUE(seq.Remove({1, 0}));
    EXPECT_FALSE(std::filesystem::exists(moved / "blk00001.dat"));
    // Removing a file the held folder lacks reports false, although the old name has one with that
    // number.
    EXPECT_FALSE(seq.Remove({2, 0}));

    for (const auto& [name, text] : others)
        EXPECT_EQ(ContentOf(dir / name), text) << name;
    // The lock is released by the name it was taken under, though that name now leads to the other
    // folder.
    util::ReleaseDirectoryLock(dir, ".lock");
}

} // namespace
