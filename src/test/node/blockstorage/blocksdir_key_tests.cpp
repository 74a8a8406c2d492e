#include <node/blockstorage/blocksdir_key.h>

#include <crypto/bytes/hex_base.h>
#include <test/fixtures/blockstorage_setup.h>
#include <test/fixtures/file_size_limit.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ios>
#include <optional>
#include <span>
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
    //! The start of a block file written with `key`: the header of its first
    //! record (the network's magic and the block's length) and some of the
    //! block, each byte under the key.
    std::string BlockFileStart(const std::string& key)
    {
        const MessageStartChars magic{MakeOptions().chainparams.MessageStart()};
        std::string start(magic.begin(), magic.end());
        start += std::string{"\x1d\x01\x00\x00", 4}; // a block of 285 bytes
        for (size_t i{0}; i < start.size(); ++i)
            start[i] = static_cast<char>(start[i] ^ key[i % key.size()]);
        return start + std::string(60, '\0');
    }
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

// A name that is not text (a Latin-1 name) is a foreign entry like any
// other: the folder is not fresh, and the key is the one of a folder
// without one, as for a foreign entry whose name is text.
TEST_F(BlocksdirKeyTest, ANameThatIsNotTextCountsAsAForeignEntry)
{
    for (const std::string& name : {std::string{"other.txt"}, std::string{"caf\xe9.txt"}}) {
        fs::remove_all(BlocksDir());
        fs::create_directories(BlocksDir());
        WriteFile(std::filesystem::path{BlocksDir()} / name, "x");
        const Obfuscation key{node::InitBlocksdirXorKey(MakeOptions())};
        EXPECT_FALSE(static_cast<bool>(key));
        EXPECT_EQ(KeyHex(), "0000000000000000");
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
        // Too few bytes: the file and the way out, not a stream's failure.
        {"short", Kind::File, "short",
         "The key file '{path}' holds fewer than the 8 bytes of a key; put back the xor.dat these block "
         "files were written with."},
        {"empty", Kind::File, "",
         "The key file '{path}' holds fewer than the 8 bytes of a key; put back the xor.dat these block "
         "files were written with."},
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

TEST_F(BlocksdirKeyTest, KeyIsJudgedByTheFirstBlockFileThatIsLeft)
{
    // The oldest block files were pruned away: blk00003.dat is the first
    // one left, and its start is the network's magic under the files' key.
    const std::string files_key{"\x11\x22\x33\x44\x55\x66\x77\x88", 8};
    struct Case
    {
        const char* name;
        std::string written_with;       //!< the key the block files were written with
        std::optional<std::string> key; //!< xor.dat's content; none for no key file
        bool refused;
        std::optional<std::string> stored; //!< xor.dat's content afterwards, hex; none for no file
    };
    const std::string zeros(8, '\0');
    const std::string other_key{"\x01\x02\x03\x04\x05\x06\x07\x08", 8};
    const Case cases[] = {
        {"their key", files_key, files_key, false, BytesToHex(std::as_bytes(std::span{files_key}))},
        {"another key", files_key, other_key, true, "0102030405060708"},
        // It reads the magic, not the record's length.
        {"a key right in its first bytes only", files_key, files_key.substr(0, 4) + std::string(4, '\x5a'),
         true, "112233445a5a5a5a"},
        // A lost key is never replaced by zeros.
        {"no key file", files_key, std::nullopt, true, std::nullopt},
        // Files written without obfuscation and no key file: zeros read them.
        {"no key file, plain files", zeros, std::nullopt, false, "0000000000000000"},
    };
    const std::string refusal{
        "The block files in '" + fs::PathToUtf8(BlocksDir()) + "' do not match their key file '" +
        fs::PathToUtf8(KeyFile()) +
        "' (it is missing or holds another key, as after copying blocks from another "
        "node); -reindex would not recover them. The file judged is 'blk00003.dat', the first block file "
        "there: if it is another node's (moved in), move it (and its undo file) out of the folder, and keep "
        "this key file; else put back the xor.dat these block files were written with, keeping a copy of the "
        "one there now."};
    for (const Case& c : cases) {
        fs::remove_all(BlocksDir());
        fs::create_directories(BlocksDir());
        WriteFile(BlocksDir() / "blk00003.dat", BlockFileStart(c.written_with));
        WriteFile(BlocksDir() / "blk00004.dat", BlockFileStart(c.written_with));
        WriteFile(BlocksDir() / "rev00003.dat", "undo");
        if (c.key) WriteFile(KeyFile(), *c.key);
        try {
            node::InitBlocksdirXorKey(MakeOptions());
            EXPECT_FALSE(c.refused) << c.name << ": the key must be refused";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
            EXPECT_EQ(std::string{e.what()}, refusal) << c.name;
        }
        EXPECT_EQ(fs::exists(KeyFile()), c.stored.has_value()) << c.name;
        if (c.stored && fs::exists(KeyFile())) {
            EXPECT_EQ(KeyHex(), *c.stored) << c.name;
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

// The blocks folder this process locked is renamed while the node starts,
// and another node's blocks folder (its own key and a block file written
// with it) is put at the old name: the key is still looked at, read and
// stored in the locked folder, where the block files are reached, and the
// other folder is left byte for byte as it was.
TEST_F(BlocksdirKeyTest, KeyStaysInTheLockedFolderWhateverIsPutAtItsName)
{
    const std::string own_key{"\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 8};
    const std::string other_key{"\x51\x52\x53\x54\x55\x56\x57\x58", 8};
    const fs::path moved{fs::path{m_dir.Path()} / "moved_blocks"};
    const fs::path other{fs::path{m_dir.Path()} / "other_blocks"};
    struct Case
    {
        const char* name;
        bool own_key_stored; //!< the locked folder holds own_key and a block file written with it
    };
    for (const Case& c : {Case{"fresh folder: a new key", false}, Case{"stored key", true}}) {
        SCOPED_TRACE(c.name);
        for (const fs::path& dir : {BlocksDir(), moved, other})
            fs::remove_all(dir);
        fs::create_directories(BlocksDir());
        ASSERT_EQ(util::LockDirectory(BlocksDir(), ".lock", /*probe_only=*/false, /*lock_folder=*/true),
                  util::LockResult::Success);
        if (c.own_key_stored) {
            WriteFile(KeyFile(), own_key);
            WriteFile(BlocksDir() / "blk00000.dat", BlockFileStart(own_key));
        }
        fs::create_directories(other);
        WriteFile(other / "xor.dat", other_key);
        WriteFile(other / "blk00000.dat", BlockFileStart(other_key));
        fs::rename(BlocksDir(), moved);
        fs::rename(other, BlocksDir());

        std::vector<std::byte> zeros(8);
        try {
            node::InitBlocksdirXorKey(MakeOptions()).Apply(zeros, 0);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        util::ReleaseDirectoryLock(BlocksDir(), ".lock");

        // The key in use is the one stored in the locked folder.
        EXPECT_EQ(ReadFileBytes(moved / "xor.dat").size(), 8U);
        EXPECT_EQ(zeros, ReadFileBytes(moved / "xor.dat"));
        if (c.own_key_stored) {
            EXPECT_EQ(BytesToHex(zeros), BytesToHex(std::as_bytes(std::span{own_key})));
        }
        // The other node's folder: its two files, unchanged, and nothing else.
        EXPECT_EQ(ReadFileText(BlocksDir() / "xor.dat"), other_key);
        EXPECT_EQ(ReadFileText(BlocksDir() / "blk00000.dat"), BlockFileStart(other_key));
        EXPECT_EQ(std::distance(fs::directory_iterator{BlocksDir()}, fs::directory_iterator{}), 2);
    }
}

} // namespace
