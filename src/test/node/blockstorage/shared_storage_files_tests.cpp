// Block, undo and filter files with more than one name (hard links): the
// start's judgement of a folder's files, and the sequences' refusal to write
// a shared file the process has not taken as its own, while files it took
// keep being written when they gain names.
#include <node/blockstorage/flatfile.h>
#include <node/blockstorage/own_storage_files.h>
#include <node/blockstorage/shared_storage_files.h>

#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::string ContentOf(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void Put(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream{path, std::ios::binary} << text;
}

//! Writes `text` at the start of the file of `pos`; false when the open for
//! writing is refused or fails, `failure` then telling why.
bool WriteAt(const FlatFileSeq& seq, const FlatFilePos& pos, const std::string& text, std::string& failure)
{
    std::FILE* file{seq.Open(pos, /*read_only=*/false, &failure)};
    if (!file) return false;
    const bool written{std::fwrite(text.data(), 1, text.size(), file) == text.size()};
    return std::fclose(file) == 0 && written;
}

std::string SharedCause(const std::filesystem::path& file, unsigned names)
{
    return "cannot write " + fs::PathToUtf8(file) + ": it has " + std::to_string(names) +
           " names (hard links): another node, or a copy of the folder made with its files linked (as cp -al "
           "makes), shares it, and what this node writes would change that one's file too; nothing was "
           "written to it. Copy the folder again without linking (cp -a), or remove the linked copy";
}

class SharedStorageFilesTest : public ::testing::TestWithParam<bool>
{
protected:
    TempLogDir m_dir;
    std::filesystem::path Dir() const { return m_dir.Path() / "blocks"; }
    std::filesystem::path Other() const { return m_dir.Path() / "other"; }
    void SetUp() override
    {
        std::filesystem::create_directories(Dir());
        std::filesystem::create_directories(Other());
        ASSERT_EQ(util::LockDirectory(Dir(), ".lock"), util::LockResult::Success);
    }
    void TearDown() override { util::ReleaseDirectoryLock(Dir(), ".lock"); }
    //! Removes the files of the blocks folder, its lock file kept, as the
    //! node removes its own (given up first, as a pruned file is).
    void ClearFiles() const
    {
        for (const auto& entry : std::filesystem::directory_iterator{Dir()}) {
            if (entry.path().filename() == ".lock") continue;
            const auto facts{node::StorageFileFactsOf(AT_FDCWD, entry.path().native())};
            if (facts && facts->regular) node::GiveUpOwnStorageFile(*facts);
            std::filesystem::remove(entry.path());
        }
    }
    //! The sequence with the folder held (the node's way) or by paths, as
    //! the row says.
    std::unique_ptr<FlatFileSeq> Seq(const char* prefix) const
    {
        return std::make_unique<FlatFileSeq>(Dir(), prefix, 4096,
                                             GetParam() ? util::HeldLockedFolder(Dir()) : nullptr);
    }
};

// A second name of another node's file put at a name the sequence opens for
// the first time is never written, nor grown or cut: the open is refused with
// the file, its count of names and the way out, and so are the growth and
// the flush. It is still read.
TEST_P(SharedStorageFilesTest, AnotherNodesFileLinkedInIsNotWritten)
{
    LogCapture log;
    const std::filesystem::path theirs{Other() / "rev00000.dat"};
    Put(theirs, "another node's undo data");
    std::filesystem::create_hard_link(theirs, Dir() / "rev00003.dat");
    const auto seq{Seq("rev")};

    std::string failure;
    EXPECT_FALSE(WriteAt(*seq, {3, 0}, "mine", failure));
    EXPECT_EQ(failure, SharedCause(Dir() / "rev00003.dat", 2));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Unable to open file " +
                                                   fs::PathToUtf8(Dir() / "rev00003.dat") +
                                                   ": it has 2 names (hard links)"));
    bool out_of_space{true};
    EXPECT_EQ(seq->Allocate({3, 24}, 5000, out_of_space), 0U);
    failure.clear();
    EXPECT_FALSE(seq->Flush({3, 4}, /*finalize=*/true, &failure));
    EXPECT_EQ(failure, SharedCause(Dir() / "rev00003.dat", 2));
    EXPECT_EQ(ContentOf(theirs), "another node's undo data");

    std::FILE* in{seq->Open({3, 0}, /*read_only=*/true)};
    ASSERT_NE(in, nullptr) << "a shared file is still read";
    EXPECT_EQ(std::fclose(in), 0);
}

// A file the sequence made (or found with one name when it started) stays
// its own: names it gains later, as a linked copy of the running node's
// folder gives it, do not stop the writes and flushes of the data it holds.
TEST_P(SharedStorageFilesTest, OwnFileKeepsBeingWrittenAfterItGainsAName)
{
    Put(Dir() / "blk00001.dat", "made before, first written now");
    const auto seq{Seq("blk")};
    std::string failure;
    ASSERT_TRUE(WriteAt(*seq, {0, 0}, "first", failure)) << failure;
    ASSERT_TRUE(WriteAt(*seq, {1, 0}, "MADE", failure)) << failure;

    std::filesystem::create_hard_link(Dir() / "blk00000.dat", Other() / "blk00000.dat");
    std::filesystem::create_hard_link(Dir() / "blk00001.dat", Other() / "blk00001.dat");
    EXPECT_TRUE(WriteAt(*seq, {0, 0}, "again", failure)) << failure;
    EXPECT_TRUE(WriteAt(*seq, {1, 0}, "made", failure)) << failure;
    EXPECT_TRUE(seq->Flush({0, 5}, /*finalize=*/true, &failure)) << failure;
    EXPECT_EQ(ContentOf(Dir() / "blk00000.dat"), "again");
    EXPECT_EQ(ContentOf(Dir() / "blk00001.dat"), "made before, first written now");
}

std::string SecondNameCause(const std::filesystem::path& file, const std::filesystem::path& own)
{
    return "cannot write " + fs::PathToUtf8(file) + ": it is this node's " + fs::PathToUtf8(own) +
           " under a second name (a link made to it); nothing was written to it. Remove the name '" +
           fs::PathToUtf8(file) + "'";
}

std::string NotMadeCause(const std::filesystem::path& file, const std::string& kind)
{
    return "cannot write " + fs::PathToUtf8(file) + ": a file the node did not make is at that name (" +
           kind + "); nothing was written to it. Move it away";
}

void Exchange(const std::filesystem::path& one, const std::filesystem::path& other)
{
    ASSERT_EQ(::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
}

// A file of the node's own is its own only at the name it knows it by: the
// same file at another name (a link made to it at the next file's name, in
// the same or the other sequence, or two of its files exchanged) is never
// written there, so that one file's data is not written over another's.
TEST_P(SharedStorageFilesTest, OwnFileAtAnotherNameIsNotWritten)
{
    struct Row
    {
        const char* what;
        bool exchange;
        const char* linked;
        const char* prefix;
        FlatFilePos pos;
    };
    const std::vector<Row> rows{
        {"block file at the next block file's name", false, "blk00001.dat", "blk", {1, 0}},
        {"block file at the next undo file's name", false, "rev00001.dat", "rev", {1, 0}},
        {"block and undo files exchanged", true, "rev00000.dat", "rev", {0, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClearFiles();
        const auto blk{Seq("blk")};
        const auto rev{Seq("rev")};
        std::string failure;
        ASSERT_TRUE(WriteAt(*blk, {0, 0}, "BLOCKS", failure)) << failure;
        ASSERT_TRUE(WriteAt(*rev, {0, 0}, "UNDO", failure)) << failure;
        if (row.exchange) {
            Exchange(Dir() / "blk00000.dat", Dir() / "rev00000.dat");
        } else {
            std::filesystem::create_hard_link(Dir() / "blk00000.dat", Dir() / row.linked);
        }
        const FlatFileSeq& seq{std::string_view{row.prefix} == "blk" ? *blk : *rev};
        EXPECT_FALSE(WriteAt(seq, row.pos, "over", failure));
        EXPECT_EQ(failure, SecondNameCause(Dir() / row.linked, Dir() / "blk00000.dat"));
        failure.clear();
        EXPECT_FALSE(seq.Flush(row.pos, /*finalize=*/true, &failure));
        EXPECT_EQ(failure, SecondNameCause(Dir() / row.linked, Dir() / "blk00000.dat"));
        EXPECT_EQ(ContentOf(Dir() / row.linked), "BLOCKS") << "nothing was written over the block file";
    }
}

// What is put at a name of the sequence while it runs, a file it did not
// make with one name or a named pipe, is never written: at the next file's
// name (which the sequence makes exclusively) and at the current one (a
// user's file exchanged in). The open names the file and the kind, without
// waiting on the pipe.
TEST_P(SharedStorageFilesTest, FileTheNodeDidNotMakeIsNotWritten)
{
    struct Row
    {
        const char* what;
        const char* name;
        FlatFilePos pos;
        const char* kind;
    };
    const std::vector<Row> rows{
        {"a file at the next name", "blk00001.dat", {1, 0}, "a regular file"},
        {"a named pipe at the next name", "blk00001.dat", {1, 0}, "a named pipe"},
        {"a file exchanged in at the current name", "blk00000.dat", {0, 6}, "a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClearFiles();
        const auto seq{Seq("blk")};
        std::string failure;
        ASSERT_TRUE(WriteAt(*seq, {0, 0}, "BLOCKS", failure)) << failure;
        const std::filesystem::path notes{m_dir.Path() / "notes.txt"};
        if (std::string_view{row.kind} == "a named pipe") {
            ASSERT_EQ(::mkfifo((Dir() / row.name).c_str(), 0600), 0) << std::strerror(errno);
        } else if (row.pos.nFile == 0) {
            Put(notes, "my notes");
            Exchange(notes, Dir() / row.name);
        } else {
            Put(Dir() / row.name, "my notes");
        }
        EXPECT_FALSE(WriteAt(*seq, row.pos, "over", failure));
        EXPECT_EQ(failure, NotMadeCause(Dir() / row.name, row.kind));
        bool out_of_space{true};
        EXPECT_EQ(seq->Allocate(row.pos, 5000, out_of_space), 0U);
        if (std::string_view{row.kind} == "a regular file") {
            EXPECT_EQ(ContentOf(Dir() / row.name), "my notes");
        }
        if (row.pos.nFile == 0) {
            EXPECT_EQ(ContentOf(notes), "BLOCKS") << "the node's file is kept aside";
        }
    }
}

// The node's own file moved away (or removed) while it runs is never made
// anew at its name: a new file would hold only the blocks written now, past
// a hole, and the blocks of the lost one would be gone for good. A write past
// the start, a growth and a flush are refused with the file, what it held
// and the way out, and nothing is made; so is a write at the start of a name
// the node knows. A copy put at the name is another file and is refused too;
// the file moved back is written again. The way out keeps every block when
// followed: -reindex reads every block back only while none was pruned; after
// a prune (and for an index's file) the file is put back and the node started
// plainly.
TEST_P(SharedStorageFilesTest, OwnFileGoneFromItsNameIsNotMadeAnew)
{
    struct Row
    {
        const char* what;
        const char* prefix;
        FlatFilePos pos;
        const char* contents;
        bool pruned;
        const char* way_out;
    };
    const std::string reindex{
        "' and start the node again with -reindex (without the file the node could not record its newest "
        "blocks in its block index; -reindex reads every block back from the files)"};
    const std::string plain{
        "' and start the node again without -reindex: the node then has its blocks as of its last flush to "
        "disk, and the blocks after that come again from its peers. This node has pruned blocks: -reindex "
        "would remove all its block files and download the whole chain again from peers"};
    const std::string index{"' and start the node again: the index goes on from the last block it recorded"};
    const std::vector<Row> rows{
        {"a block write past the start",
         "blk",
         {0, 6},
         "6 bytes of this node's blocks",
         false,
         reindex.c_str()},
        {"an undo write past the start",
         "rev",
         {0, 6},
         "6 bytes of this node's undo data",
         false,
         reindex.c_str()},
        {"a write at the start of a known name",
         "blk",
         {0, 0},
         "a file of this node's blocks",
         false,
         reindex.c_str()},
        {"a block write after a prune", "blk", {0, 6}, "6 bytes of this node's blocks", true, plain.c_str()},
        {"an undo write after a prune",
         "rev",
         {0, 6},
         "6 bytes of this node's undo data",
         true,
         plain.c_str()},
        {"a filter write", "fltr", {0, 6}, "6 bytes of this node's block filters", false, index.c_str()},
        {"a filter write after a prune",
         "fltr",
         {0, 6},
         "6 bytes of this node's block filters",
         true,
         index.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClearFiles();
        const auto seq{Seq(row.prefix)};
        if (row.pruned) seq->NoteBlocksPruned();
        const std::filesystem::path file{Dir() / (std::string{row.prefix} + "00000.dat")};
        const std::filesystem::path moved{Other() / "moved.dat"};
        std::string failure;
        ASSERT_TRUE(WriteAt(*seq, {0, 0}, "BLOCKS", failure)) << failure;
        std::filesystem::rename(file, moved);
        const std::string expected{
            "cannot write " + fs::PathToUtf8(file) + ": it was removed or moved away while the node ran (" +
            (row.pos.nPos > 0 ? "it held " : "it was ") + row.contents +
            "); nothing was written. Put it back at '" + fs::PathToUtf8(file) + row.way_out};
        EXPECT_FALSE(WriteAt(*seq, row.pos, "NEW", failure));
        EXPECT_EQ(failure, expected);
        bool out_of_space{true};
        EXPECT_EQ(seq->Allocate(row.pos, 5000, out_of_space), 0U);
        std::string refusal;
        EXPECT_FALSE(seq->Flush(row.pos, /*finalize=*/true, &refusal));
        EXPECT_EQ(refusal, expected);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << "nothing is made";

        std::filesystem::copy_file(moved, file);
        EXPECT_FALSE(WriteAt(*seq, row.pos, "NEW", failure));
        EXPECT_EQ(failure, NotMadeCause(file, "a regular file")) << "a copy is another file";
        EXPECT_EQ(ContentOf(file), "BLOCKS");

        std::filesystem::remove(file);
        std::filesystem::rename(moved, file);
        EXPECT_TRUE(WriteAt(*seq, {0, 6}, "MORE", failure)) << failure;
        EXPECT_EQ(ContentOf(file), "BLOCKSMORE") << "the file put back is the node's own";
    }
}

INSTANTIATE_TEST_SUITE_P(HeldAndByPath, SharedStorageFilesTest, ::testing::Bool());

class FirstSharedStorageFileTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    std::filesystem::path Dir() const { return m_dir.Path() / "blocks"; }
    std::filesystem::path Other() const { return m_dir.Path() / "other"; }
    void SetUp() override
    {
        std::filesystem::create_directories(Dir());
        std::filesystem::create_directories(Other());
    }
    void Link(const std::string& name) const
    {
        std::filesystem::create_hard_link(Dir() / name, Other() / name);
    }
};

// The first file (by name) of the asked prefixes with more than one name is
// found with its count of names; other files, links and names that are no
// file of a sequence are left out.
TEST_F(FirstSharedStorageFileTest, FindsTheFirstSharedFileOfThePrefixes)
{
    struct Row
    {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> linked;
        std::vector<std::string> prefixes;
        std::optional<std::string> first;
        uint64_t names;
    };
    const std::vector<Row> rows{
        {"none shared", {"blk00000.dat", "rev00000.dat"}, {}, {"blk", "rev"}, std::nullopt, 0},
        {"an undo file",
         {"blk00000.dat", "rev00000.dat", "rev00001.dat"},
         {"rev00001.dat"},
         {"blk", "rev"},
         "rev00001.dat",
         2},
        {"the first of two",
         {"blk00000.dat", "blk00002.dat", "rev00000.dat"},
         {"rev00000.dat", "blk00002.dat"},
         {"blk", "rev"},
         "blk00002.dat",
         2},
        {"a filter file", {"fltr00000.dat"}, {"fltr00000.dat"}, {"fltr"}, "fltr00000.dat", 2},
        {"another prefix's file",
         {"fltr00000.dat", "blk00000.dat"},
         {"fltr00000.dat"},
         {"blk", "rev"},
         std::nullopt,
         0},
        {"no file of a sequence",
         {"blk0000x.dat", "blk.dat", "rev00000.dat.old", "xblk00000.dat"},
         {"blk0000x.dat", "blk.dat", "rev00000.dat.old", "xblk00000.dat"},
         {"blk", "rev"},
         std::nullopt,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(Dir());
        std::filesystem::remove_all(Other());
        SetUp();
        for (const std::string& name : row.files)
            Put(Dir() / name, name);
        for (const std::string& name : row.linked)
            Link(name);
        const std::optional<node::SharedStorageFile> found{node::FirstSharedStorageFile(Dir(), row.prefixes)};
        ASSERT_EQ(found.has_value(), row.first.has_value());
        if (!found) continue;
        EXPECT_EQ(found->path, Dir() / *row.first);
        EXPECT_EQ(found->names, row.names);
    }
    // Three names are counted as three.
    Put(Dir() / "rev00007.dat", "x");
    Link("rev00007.dat");
    std::filesystem::create_hard_link(Dir() / "rev00007.dat", m_dir.Path() / "third");
    const auto three{node::FirstSharedStorageFile(Dir(), {"rev"})};
    ASSERT_TRUE(three);
    EXPECT_EQ(three->names, 3U);
    EXPECT_FALSE(node::FirstSharedStorageFile(m_dir.Path() / "missing", {"blk"})) << "no folder, no file";
}

// A file with two names in the folder itself is found at its later name,
// with the earlier one as the node's own: a link can only have been made at
// a name not in use, and the node makes its files in the order of their
// numbers. Two names of the same number leave it untold.
TEST_F(FirstSharedStorageFileTest, TwoNamesInTheFolderTellWhichIsTheLink)
{
    struct Row
    {
        const char* what;
        const char* file;
        const char* link;
        std::optional<std::string> own;
        const char* found;
    };
    const std::vector<Row> rows{
        {"a block file at the next block file's name", "blk00000.dat", "blk00001.dat", "blk00000.dat",
         "blk00001.dat"},
        {"a block file at the next undo file's name", "blk00000.dat", "rev00001.dat", "blk00000.dat",
         "rev00001.dat"},
        {"an undo file at the next block file's name", "rev00000.dat", "blk00001.dat", "rev00000.dat",
         "blk00001.dat"},
        {"two names of one number", "rev00000.dat", "blk00000.dat", std::nullopt, "blk00000.dat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(Dir());
        SetUp();
        Put(Dir() / row.file, "data");
        std::filesystem::create_hard_link(Dir() / row.file, Dir() / row.link);
        const std::optional<node::SharedStorageFile> found{
            node::FirstSharedStorageFile(Dir(), {"blk", "rev"})};
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, Dir() / row.found);
        EXPECT_EQ(found->names, 2U);
        ASSERT_EQ(found->own.has_value(), row.own.has_value());
        if (row.own) {
            EXPECT_EQ(*found->own, Dir() / *row.own);
        }
    }
}

// The files judged with one name are the node's own from then on: a linked
// copy of the folder made after the judgement (the node running) does not
// stop their writes, while a file the judgement did not see is refused.
TEST_F(FirstSharedStorageFileTest, FilesJudgedWithOneNameAreTakenAsOwn)
{
    Put(Dir() / "blk00000.dat", "blocks");
    Put(Dir() / "rev00000.dat", "undo");
    ASSERT_FALSE(node::FirstSharedStorageFile(Dir(), {"blk", "rev"}));
    Put(Dir() / "rev00001.dat", "made after the judgement");
    for (const char* name : {"blk00000.dat", "rev00000.dat", "rev00001.dat"})
        Link(name);

    const FlatFileSeq blk{Dir(), "blk", 4096};
    const FlatFileSeq rev{Dir(), "rev", 4096};
    std::string failure;
    EXPECT_TRUE(WriteAt(blk, {0, 0}, "BLOCKS", failure)) << failure;
    EXPECT_TRUE(WriteAt(rev, {0, 0}, "UNDO", failure)) << failure;
    EXPECT_FALSE(WriteAt(rev, {1, 0}, "mine", failure));
    EXPECT_EQ(failure, SharedCause(Dir() / "rev00001.dat", 2));
    EXPECT_EQ(ContentOf(Other() / "rev00001.dat"), "made after the judgement");
}

// The held folder removed while the node runs: a file it would make there is
// named under the folder's own name, with the cause, not the system's
// "(deleted)" path.
TEST(SharedStorageFiles, FolderRemovedWhileRunningIsNamed)
{
    TempLogDir dir;
    const std::filesystem::path blocks{dir.Path() / "blocks"};
    std::filesystem::create_directories(blocks);
    ASSERT_EQ(util::LockDirectory(blocks, ".lock"), util::LockResult::Success);
    const FlatFileSeq seq{blocks, "blk", 4096, util::HeldLockedFolder(blocks)};
    util::ReleaseDirectoryLock(blocks, ".lock");
    std::filesystem::remove_all(blocks);

    LogCapture log;
    std::string failure;
    EXPECT_EQ(seq.Open({0, 0}, /*read_only=*/false, &failure), nullptr);
    const std::string file{fs::PathToUtf8(blocks / "blk00000.dat")};
    const std::string cause{"its folder '" + fs::PathToUtf8(blocks) +
                            "' was removed while the node was running"};
    EXPECT_EQ(failure, "cannot write " + file + ": " + cause);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Unable to open file " + file + ": " + cause));
    EXPECT_FALSE(std::filesystem::exists(blocks)) << "nothing is made at the folder's name";
}

// The held blocks folder moved out of the locked data folder while the node
// runs, a copy put back at its name or not (a backup made while it runs): the
// next new file and the next flush are refused with a text naming both
// places and the way out, and nothing is made in the folder moved away nor at
// its name. Moved back, the folder gets new files and flushes again.
TEST(SharedStorageFiles, FolderThatLeftItsPathGetsNoNewFileNorFlush)
{
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "moved away and a copy put back" : "moved away");
        TempLogDir dir;
        const std::filesystem::path base{std::filesystem::canonical(dir.Path())};
        const std::filesystem::path data{base / "data"};
        const std::filesystem::path blocks{data / "blocks"};
        const std::filesystem::path moved{base / "moved"};
        std::filesystem::create_directories(blocks);
        ASSERT_EQ(util::LockDirectory(data, ".lock"), util::LockResult::Success);
        ASSERT_EQ(util::LockDirectory(blocks, ".lock"), util::LockResult::Success);
        const FlatFileSeq seq{blocks, "blk", 4096, util::HeldLockedFolder(blocks)};
        std::string failure;
        ASSERT_TRUE(WriteAt(seq, {0, 0}, "BLOCKS", failure)) << failure;
        std::filesystem::rename(blocks, moved);
        if (copy) std::filesystem::copy(moved, blocks, std::filesystem::copy_options::recursive);

        const std::string was{fs::PathToUtf8(blocks)};
        // The block index there could not record what was stored since its
        // last flush: only a rebuild from the files has every block (the
        // first block file is there: nothing was pruned).
        const std::string reindex{" with -reindex (the block index in that folder could not record the "
                                  "newest blocks: -reindex reads "
                                  "every block back from the files)"};
        const std::string now{fs::PathToUtf8(moved)};
        const std::string cause{
            copy ? "the folder '" + was + "' was replaced while the node ran: this node's folder is at '" +
                       now +
                       "' now and holds its data up to now, and the node writes nothing more there. Stop the "
                       "node, move what is at '" +
                       was + "' out of the way (a copy put there is not what the node wrote), move '" + now +
                       "' back to '" + was + "' and start it again" + reindex
                 : "the folder '" + was + "' was moved away while the node ran: it is at '" + now +
                       "' now and holds this node's data up to now, and the node writes nothing more there. "
                       "Stop "
                       "the node, move '" +
                       now + "' back to '" + was + "' and start it again" + reindex};
        LogCapture log;
        EXPECT_FALSE(WriteAt(seq, {1, 0}, "NEW", failure));
        EXPECT_EQ(failure, "cannot write " + fs::PathToUtf8(moved / "blk00001.dat") + ": " + cause);
        bool out_of_space{true};
        EXPECT_EQ(seq.Allocate({1, 0}, 5000, out_of_space), 0U);
        std::string refusal;
        EXPECT_FALSE(seq.Flush({0, 6}, /*finalize=*/true, &refusal));
        EXPECT_EQ(refusal, "cannot write " + fs::PathToUtf8(moved / "blk00000.dat") + ": " + cause);
        EXPECT_TRUE(HasLineContaining(log.Lines(), cause));
        EXPECT_FALSE(std::filesystem::exists(moved / "blk00001.dat"))
            << "nothing is made in the moved folder";
        EXPECT_FALSE(std::filesystem::exists(blocks / "blk00001.dat")) << "nothing is made at its name";

        if (copy) std::filesystem::remove_all(blocks);
        std::filesystem::rename(moved, blocks);
        EXPECT_TRUE(WriteAt(seq, {1, 0}, "NEW", failure)) << failure;
        EXPECT_TRUE(seq.Flush({0, 6}, /*finalize=*/true, &refusal)) << refusal;
        EXPECT_EQ(ContentOf(blocks / "blk00000.dat"), "BLOCKS");
        EXPECT_EQ(ContentOf(blocks / "blk00001.dat"), "NEW");
        util::ReleaseDirectoryLock(blocks, ".lock");
        util::ReleaseDirectoryLock(data, ".lock");
    }
}

} // namespace
