#include <node/blockstorage/blocksdir_key.h>

#include <crypto/bytes/hex_base.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/file_size_limit.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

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
    enum class Kind { File, Folder, Pipe };
    struct Case
    {
        const char* name;
        Kind kind; //!< what is in the key file's place: a file of `bytes`, a folder or a named pipe
        std::string bytes;
        std::string error; //!< with "{path}" for the key file's path
    };
    const Case cases[] = {
        {"short", Kind::File, "short",
         "AutoFile::read: end of file (XOR key file {path}: it holds fewer than the 8 bytes of a key; put "
         "back the xor.dat the block files there were written with): iostream error"},
        // No key file at all: one sentence naming what is there and the way
        // out, not a stream's failure to read it.
        {"folder", Kind::Folder, "",
         "XOR key file {path} is a folder, not a regular file; put the node's key file there."},
        {"pipe", Kind::Pipe, "",
         "XOR key file {path} is a named pipe, not a regular file; put the node's key file there."},
    };
    for (const Case& c : cases) {
        fs::remove_all(BlocksDir());
        fs::create_directories(BlocksDir());
        switch (c.kind) {
        case Kind::File:
            WriteFile(KeyFile(), c.bytes);
            break;
        case Kind::Folder:
            fs::create_directories(KeyFile());
            break;
        case Kind::Pipe:
            ASSERT_EQ(mkfifo(fs::PathToUtf8(KeyFile()).c_str(), 0600), 0);
            break;
        }
        std::string expected{c.error};
        expected.replace(expected.find("{path}"), 6, fs::PathToUtf8(KeyFile()));
        try {
            node::InitBlocksdirXorKey(MakeOptions());
            ADD_FAILURE() << c.name << ": an unreadable key must not be used";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string{e.what()}, expected) << c.name;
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
