#include <node/blockstorage/blocksdir_key.h>

#include <crypto/bytes/hex_base.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/file_size_limit.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>

namespace {

using test_blockstorage::BlockStorageTest;
using test_blockstorage::ReadFileBytes;

class BlocksdirKeyTest : public BlockStorageTest
{
protected:
    fs::path KeyFile() const { return BlocksDir() / "xor.dat"; }
    void WriteFile(const fs::path& path, const std::string& bytes)
    {
        std::ofstream{path, std::ios::binary} << bytes;
    }
    std::string KeyHex() { return BytesToHex(ReadFileBytes(KeyFile())); }
};

TEST_F(BlocksdirKeyTest, FreshDirectoryGetsAStoredRandomKeyThatCannotBeTurnedOff)
{
    const Obfuscation key{node::InitBlocksdirXorKey(MakeOptions())};
    EXPECT_TRUE(key);
    ASSERT_EQ(ReadFileBytes(KeyFile()).size(), 8U);

    // The stored key is the one in use: obfuscating zeros yields its bytes.
    std::vector<std::byte> zeros(8);
    key.Apply(zeros, 0);
    EXPECT_EQ(zeros, ReadFileBytes(KeyFile()));

    // A second start reads the same key back.
    std::vector<std::byte> again(8);
    node::InitBlocksdirXorKey(MakeOptions()).Apply(again, 0);
    EXPECT_EQ(again, zeros);

    try {
        node::InitBlocksdirXorKey(MakeOptions(false, /*xor_blocks=*/false));
        FAIL() << "a stored random key cannot be disabled";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string{e.what()},
            "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '" +
                KeyHex() + "', stored path: '" + fs::PathToUtf8(KeyFile()) + "'.");
    }
}

TEST_F(BlocksdirKeyTest, WhatCountsAsFresh)
{
    struct Case
    {
        const char* name;
        bool directory;
        bool fresh;
    };
    const Case cases[] = {
        {".lock", false, true},
        {"blk00000.dat", false, false},
        {".hidden", true, false},
        // Left by a first write of the key that did not finish.
        {"xor.dat.tmpAbC123", false, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(BlocksDir());
        fs::create_directories(BlocksDir());
        if (c.directory) {
            fs::create_directories(BlocksDir() / c.name);
        } else {
            WriteFile(BlocksDir() / c.name, "x");
        }
        const Obfuscation key{node::InitBlocksdirXorKey(MakeOptions())};
        EXPECT_EQ(static_cast<bool>(key), c.fresh) << c.name;
        if (!c.fresh) {
            EXPECT_EQ(KeyHex(), "0000000000000000") << c.name;
        }
    }
}

TEST_F(BlocksdirKeyTest, TurnedOffStoresZerosAndAStoredKeyWins)
{
    EXPECT_FALSE(node::InitBlocksdirXorKey(MakeOptions(false, /*xor_blocks=*/false)));
    EXPECT_EQ(KeyHex(), "0000000000000000");
    EXPECT_FALSE(node::InitBlocksdirXorKey(MakeOptions(false, /*xor_blocks=*/false)));

    WriteFile(KeyFile(), std::string{"\x01\x02\x03\x04\x05\x06\x07\x08\xff", 9});
    std::vector<std::byte> zeros(8);
    node::InitBlocksdirXorKey(MakeOptions()).Apply(zeros, 0);
    EXPECT_EQ(BytesToHex(zeros), "0102030405060708") << "bytes after the eighth are ignored";
}

TEST_F(BlocksdirKeyTest, UnreadableKeyFileFailsTheStartNamingTheFileAndTheCause)
{
    struct Case
    {
        const char* name;
        bool folder; //!< a folder in the key file's place, else a file of `bytes`
        std::string bytes;
        std::string reader; //!< the stream's own text, which comes first
        std::string cause;
    };
    const Case cases[] = {
        {"short", false, "short", "AutoFile::read: end of file", "it holds fewer than the 8 bytes of a key"},
        {"folder", true, "", "AutoFile::read: fread failed", "Is a directory (21)"},
    };
    for (const Case& c : cases) {
        fs::remove_all(BlocksDir());
        fs::create_directories(BlocksDir());
        if (c.folder) {
            fs::create_directories(KeyFile());
        } else {
            WriteFile(KeyFile(), c.bytes);
        }
        try {
            node::InitBlocksdirXorKey(MakeOptions());
            ADD_FAILURE() << c.name << ": an unreadable key must not be used";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}, c.reader + " (XOR key file " + fs::PathToUtf8(KeyFile()) + ": " +
                                                 c.cause + "): iostream error")
                << c.name;
        }
    }
}

TEST_F(BlocksdirKeyTest, FailedFirstWriteLeavesNoKeyFileBehind)
{
    fs::create_directories(BlocksDir());
    {
        // Room for half the key: the write fails part way.
        FileSizeLimit limit{4};
        EXPECT_THROW(node::InitBlocksdirXorKey(MakeOptions()), std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(KeyFile()));
    // The next start still finds a fresh directory and stores a whole key.
    EXPECT_TRUE(node::InitBlocksdirXorKey(MakeOptions()));
    EXPECT_EQ(ReadFileBytes(KeyFile()).size(), 8U);
}

TEST_F(BlocksdirKeyTest, MissingBlocksDirectoryFailsTheStart)
{
    fs::create_directories(BlocksDir());
    const auto options{MakeOptions()};
    fs::remove_all(BlocksDir());
    // A blocks directory that cannot be listed is an error of the file
    // system; no key is made up for it.
    EXPECT_THROW(node::InitBlocksdirXorKey(options), fs::filesystem_error);
}

} // namespace
