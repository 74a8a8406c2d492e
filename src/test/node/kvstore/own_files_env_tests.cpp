#include <node/kvstore/dbwrapper.h>

#include <test/fixtures/log_capture.h>
#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string USER_TEXT{"my thesis, chapter 2\nmy thesis, chapter 2\nmy thesis, chapter 2\n"};
//! How many of the next file numbers get a planted name.
constexpr int PLANTED_NUMBERS{6};

std::string ReadWhole(const std::filesystem::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

//! A user's file beside a closed store at `store` that holds one entry.
void WriteStoreBesideUserFile(const fs::path& store, const std::filesystem::path& user_file)
{
    std::ofstream{user_file, std::ios::binary} << USER_TEXT;
    CDBWrapper db{DBParams{.path = store, .cache_size = 1 << 20}};
    db.Write(uint8_t{'k'}, std::string(1000, 'v'), /*fSync=*/true);
}

//! The highest file number among the store's files in `folder`.
int HighestFileNumber(const std::filesystem::path& folder)
{
    int highest{0};
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        std::string name{entry.path().filename().string()};
        if (name.starts_with("MANIFEST-")) name.erase(0, 9);
        if (name.size() < 6 || !std::all_of(name.begin(), name.begin() + 6, ::isdigit)) continue;
        highest = std::max(highest, std::stoi(name.substr(0, 6)));
    }
    return highest;
}

struct PlantCase
{
    const char* label;
    const char* suffix;
    bool symbolic;
    //! Planted while the store runs; otherwise between two openings.
    bool while_open;
};

/** Puts `user_file` (by a hard link, or a symbolic one) at each of the next
 *  file names of one kind after the highest in `folder`; returns them. */
std::vector<std::string> PlantAtNextNames(const std::filesystem::path& folder,
                                          const std::filesystem::path& user_file, const PlantCase& plant)
{
    std::vector<std::string> planted;
    const int highest{HighestFileNumber(folder)};
    for (int n{highest + 1}; n <= highest + PLANTED_NUMBERS; ++n) {
        std::string name{std::to_string(n)};
        name.insert(0, 6 - name.size(), '0');
        name = plant.suffix == std::string{"MANIFEST"} ? "MANIFEST-" + name : name + plant.suffix;
        const std::filesystem::path at{folder / name};
        if (plant.symbolic) {
            std::filesystem::create_symlink(user_file, at);
        } else {
            std::filesystem::create_hard_link(user_file, at);
        }
        planted.push_back(at.string());
    }
    return planted;
}

class OwnFilesEnvTest : public ::testing::TestWithParam<PlantCase>
{
};

/** A user's file put at each of the store's next file names of one kind
 *  (while it runs, or while it is closed): the store's next file of that
 *  kind (made while it runs, or at its next opening) is refused with an
 *  error naming the planted name, and the user's file keeps its content. */
TEST_P(OwnFilesEnvTest, UsersFileAtNextNameIsRefusedAndKept)
{
    const PlantCase& plant{GetParam()};
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    const std::filesystem::path user_file{dir.Path() / "thesis.txt"};
    {
        std::ofstream{user_file, std::ios::binary} << USER_TEXT;
    }
    std::vector<std::string> planted;
    std::string error;
    try {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
        db.Write(uint8_t{'k'}, std::string(1000, 'v'), /*fSync=*/true);
        if (plant.while_open) planted = PlantAtNextNames(path, user_file, plant);
        // More than the store keeps in memory: it moves to a new log and
        // writes a table, and the compaction writes tables.
        for (int i{0}; i < 64; ++i) {
            db.Write(std::make_pair(uint8_t{'l'}, i), std::string(16 << 10, 'w'), /*fSync=*/true);
        }
        db.CompactFull();
        db.Write(uint8_t{'m'}, std::string(1000, 'x'), /*fSync=*/true);
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    if (!plant.while_open) planted = PlantAtNextNames(path, user_file, plant);
    // An opening writes a new manifest and log.
    if (error.empty()) {
        try {
            CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
            db.Write(uint8_t{'n'}, std::string(1000, 'y'), /*fSync=*/true);
        } catch (const dbwrapper_error& e) {
            error = e.what();
        }
    }

    const std::string kept{ReadWhole(user_file)};
    EXPECT_TRUE(kept == USER_TEXT) << "the user's file now holds " << kept.size() << " other bytes";
    // A link is told by its own name; a file with more names by every name
    // it has in the folder, so that one removal of them is enough.
    const auto told = [&](const std::string& name) {
        return error.find("'" + (plant.symbolic ? name : std::filesystem::path{name}.filename().string()) +
                          "'") != std::string::npos;
    };
    const auto named{std::count_if(planted.begin(), planted.end(), told)};
    EXPECT_EQ(named, plant.symbolic ? 1 : PLANTED_NUMBERS) << error;
    // The names the error tells the user to remove are still there.
    for (const std::string& name : planted) {
        if (!told(name)) continue;
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(name, ec))) << name << " is gone";
    }
    if (plant.symbolic) {
        EXPECT_NE(error.find("is a link (to '" + user_file.string() + "')"), std::string::npos) << error;
    } else {
        const std::string names{std::to_string(PLANTED_NUMBERS + 1) + " names (hard links)"};
        EXPECT_NE(error.find("has " + names), std::string::npos) << error;
        EXPECT_NE(error.find(") and start again; the file keeps its 1 other name, outside this folder."),
                  std::string::npos)
            << error;
        // The way out, followed once: the store opens and writes again.
        for (const std::string& name : planted) {
            if (told(name)) std::filesystem::remove(name);
        }
        try {
            CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
            db.Write(uint8_t{'o'}, std::string(1000, 'z'), /*fSync=*/true);
        } catch (const dbwrapper_error& e) {
            ADD_FAILURE() << "after the names told were removed: " << e.what();
        }
        EXPECT_EQ(ReadWhole(user_file), USER_TEXT);
        EXPECT_EQ(std::filesystem::hard_link_count(user_file), 1u);
    }
    EXPECT_TRUE(error.starts_with("Fatal LevelDB error: ")) << error;
}

INSTANTIATE_TEST_SUITE_P(Plants, OwnFilesEnvTest,
                         ::testing::Values(PlantCase{"HardLinkAtLog", ".log", false, true},
                                           PlantCase{"SymlinkAtLog", ".log", true, true},
                                           PlantCase{"HardLinkAtTable", ".ldb", false, true},
                                           PlantCase{"SymlinkAtTable", ".ldb", true, true},
                                           PlantCase{"HardLinkAtManifest", "MANIFEST", false, false},
                                           PlantCase{"SymlinkAtManifest", "MANIFEST", true, false}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.label; });

/** A name that is not text (a Latin-1 name) among the names of a file
 *  planted at the store's next manifest: the refusal lists it with its
 *  stray byte as \xNN, never the raw byte, and the opening is refused as
 *  for any other name. */
TEST(OwnFilesEnvNames, ANameThatIsNotTextIsListedEscaped)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    const std::filesystem::path user_file{dir.Path() / "thesis.txt"};
    WriteStoreBesideUserFile(path, user_file);
    PlantAtNextNames(path, user_file, PlantCase{"HardLinkAtManifest", "MANIFEST", false, false});
    std::filesystem::create_hard_link(user_file, std::filesystem::path{path} / std::string{"caf\xe9.txt"});
    std::string error;
    try {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("'caf\\xe9.txt'"), std::string::npos) << error;
    EXPECT_EQ(error.find("caf\xe9"), std::string::npos) << error;
    EXPECT_EQ(ReadWhole(user_file), USER_TEXT);
}

/** Named pipes at the names the store opens next (its next log and
 *  manifest at an opening) and at a name it reads (CURRENT): the opening is
 *  refused at once, naming the pipe, instead of waiting for good for a
 *  program at the pipe's other end. Should an open wait all the same, a
 *  thread ends the test program after minutes with a failure, as a waiting
 *  open cannot be made to return from outside. */
TEST(OwnFilesEnvPipes, PipesAtTheStoresNamesAreRefusedWithoutWaiting)
{
    for (const bool at_current : {false, true}) {
        SCOPED_TRACE(at_current ? "a pipe in place of CURRENT" : "pipes at the next log and manifest names");
        TempLogDir dir;
        const fs::path path{dir.Path() / "chainstate"};
        {
            CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
            db.Write(uint8_t{'k'}, std::string(1000, 'v'), /*fSync=*/true);
        }
        std::vector<std::string> pipes;
        if (at_current) {
            std::filesystem::remove(path / "CURRENT");
            pipes.push_back((path / "CURRENT").string());
        } else {
            const int highest{HighestFileNumber(path)};
            for (int n{highest + 1}; n <= highest + PLANTED_NUMBERS; ++n) {
                std::string number{std::to_string(n)};
                number.insert(0, 6 - number.size(), '0');
                pipes.push_back((path / (number + ".log")).string());
                pipes.push_back((path / ("MANIFEST-" + number)).string());
            }
        }
        for (const std::string& pipe : pipes)
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;

        std::mutex mutex;
        std::condition_variable done_cv;
        bool done{false};
        std::thread bound{[&] {
            std::unique_lock lock{mutex};
            if (done_cv.wait_for(lock, std::chrono::minutes{3}, [&] { return done; })) return;
            std::fprintf(stderr, "The store's opening still waits at a named pipe after 3 minutes.\n");
            std::_Exit(EXIT_FAILURE);
        }};
        std::string error;
        try {
            CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
            db.Write(uint8_t{'n'}, std::string(1000, 'y'), /*fSync=*/true);
        } catch (const dbwrapper_error& e) {
            error = e.what();
        }
        {
            std::lock_guard lock{mutex};
            done = true;
        }
        done_cv.notify_all();
        bound.join();
        const bool names_a_pipe{std::any_of(pipes.begin(), pipes.end(), [&](const std::string& pipe) {
            return error.find("'" + pipe + "' is a named pipe, not a regular file") != std::string::npos;
        })};
        EXPECT_TRUE(names_a_pipe) << error;
        for (const std::string& pipe : pipes) {
            struct stat st;
            EXPECT_TRUE(::lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << pipe << " is gone";
        }
    }
}

//! Each file of the store in `folder` (its name and its bytes).
std::map<std::string, std::string> FilesOf(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator{folder})
        files[entry.path().filename().string()] = ReadWhole(entry.path());
    return files;
}

//! The store's log with the highest number in `folder`.
std::filesystem::path LastLogOf(const std::filesystem::path& folder)
{
    std::filesystem::path last;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        if (entry.path().extension() == ".log" && (last.empty() || entry.path().filename() > last.filename()))
            last = entry.path();
    }
    return last;
}

enum class PutBy { SYMBOLIC_LINK, HARD_LINK, COPY };

//! Where the other store's log is put.
enum class PutAt {
    //! At a log number above the store's own.
    ABOVE,
    //! Over the log the store's manifest names (named at the store's last
    //! opening), where the store's newest writes were.
    OVER_LOG_NAMED_AT_OPENING,
    //! The same, the log named when the store's memory was written to a
    //! table while it ran.
    OVER_LOG_NAMED_AT_FLUSH,
};

struct ForeignLogCase
{
    const char* label;
    PutBy put_by;
    //! Whether the store holds writes of its own (a new one holds none).
    bool own_writes;
    PutAt put_at{PutAt::ABOVE};
    //! What the refusal gives as its reason.
    const char* why{nullptr};
};

class ForeignLogTest : public ::testing::TestWithParam<ForeignLogCase>
{
};

/** Another store's log put (by a link, a hard link or a copy) at a log
 *  number above the store's own: the store's opening is refused, naming
 *  the file, before anything is read from it; the store's files and the
 *  other store's log keep their bytes. Once the file is moved out, the
 *  store opens with its own writes. */
TEST_P(ForeignLogTest, AnotherStoresLogIsNeverRecovered)
{
    const ForeignLogCase& plant{GetParam()};
    TempLogDir dir;
    const fs::path own{dir.Path() / "own"};
    const fs::path other{dir.Path() / "other"};
    {
        CDBWrapper db{DBParams{.path = own, .cache_size = 1 << 20}};
        for (int i{0}; i < (plant.own_writes ? 10 : 0); ++i)
            db.Write(std::make_pair(uint8_t{'a'}, i), std::string(100, 'a'), true);
    }
    if (plant.put_at != PutAt::ABOVE) {
        // Opened again: ten more writes in the log named then, or after a
        // flush of the store's memory to a table, in the log named by it.
        CDBWrapper db{DBParams{.path = own, .cache_size = 1 << 20}};
        for (int i{0}; i < 10; ++i)
            db.Write(std::make_pair(uint8_t{'n'}, i), std::string(100, 'n'), true);
        if (plant.put_at == PutAt::OVER_LOG_NAMED_AT_FLUSH) {
            db.CompactFull();
            for (int i{10}; i < 20; ++i)
                db.Write(std::make_pair(uint8_t{'n'}, i), std::string(100, 'n'), true);
        }
    }
    {
        CDBWrapper db{DBParams{.path = other, .cache_size = 1 << 20}};
        for (int i{0}; i < 30; ++i)
            db.Write(std::make_pair(uint8_t{'b'}, i), std::string(100, 'b'), true);
    }
    const std::filesystem::path other_log{LastLogOf(other)};
    ASSERT_FALSE(other_log.empty());
    const std::string other_bytes{ReadWhole(other_log)};
    std::map<std::string, std::string> own_files{FilesOf(own)};
    const std::filesystem::path planted{plant.put_at == PutAt::ABOVE ? own / "000099.log" : LastLogOf(own)};
    if (plant.put_at != PutAt::ABOVE) {
        // The store's newest writes are in the log the copy goes over.
        ASSERT_NE(own_files.at(planted.filename().string()).find(std::string(100, 'n')), std::string::npos);
        own_files.erase(planted.filename().string());
        std::filesystem::remove(planted);
    }
    switch (plant.put_by) {
    case PutBy::SYMBOLIC_LINK:
        std::filesystem::create_symlink(other_log, planted);
        break;
    case PutBy::HARD_LINK:
        std::filesystem::create_hard_link(other_log, planted);
        break;
    case PutBy::COPY:
        std::filesystem::copy_file(other_log, planted);
        break;
    }

    std::string error;
    try {
        CDBWrapper db{DBParams{.path = own, .cache_size = 1 << 20}};
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    const std::string named{"Fatal LevelDB error: IO error: '" + planted.string() + "' "};
    EXPECT_TRUE(error.starts_with(named)) << error;
    switch (plant.put_by) {
    case PutBy::SYMBOLIC_LINK:
        EXPECT_NE(error.find("is a link (to '" + other_log.string() + "')"), std::string::npos) << error;
        break;
    case PutBy::HARD_LINK:
        EXPECT_NE(error.find("has 2 names (hard links)"), std::string::npos) << error;
        break;
    case PutBy::COPY:
        EXPECT_NE(
            error.find(std::string{"is not a log this database wrote (its writes are numbered from 1, "} +
                       plant.why + "); nothing was read from it. "),
            std::string::npos)
            << error;
        EXPECT_NE(
            error.find(plant.put_at == PutAt::ABOVE
                           ? "; nothing was read from it. Move it out of the folder and start again."
                           : "; nothing was read from it. It is at the name of this database's log of "
                             "its newest writes, which are lost with that log: move the file out of the "
                             "folder and start again with -reindex (or -reindex-chainstate if the "
                             "folder is the chainstate) to rebuild what is lost."),
            std::string::npos)
            << error;
        break;
    }
    std::map<std::string, std::string> after{FilesOf(own)};
    ASSERT_EQ(after.count(planted.filename().string()), 1U) << "the planted name was removed";
    after.erase(planted.filename().string());
    EXPECT_TRUE(after == own_files) << "the store's files changed";
    EXPECT_TRUE(ReadWhole(other_log) == other_bytes) << "the other store's log changed";
    EXPECT_TRUE(ReadWhole(planted) == other_bytes) << "the planted log changed";

    // Moved out, the store opens with what its tables hold, without the
    // writes of the log that was overwritten.
    std::filesystem::remove(planted);
    CDBWrapper db{DBParams{.path = own, .cache_size = 1 << 20}};
    std::string value;
    EXPECT_EQ(db.ReadOrThrow(std::make_pair(uint8_t{'a'}, 9), value), plant.own_writes);
    EXPECT_FALSE(db.KeyExists(std::make_pair(uint8_t{'b'}, 0)));
    if (plant.put_at == PutAt::OVER_LOG_NAMED_AT_FLUSH) {
        EXPECT_TRUE(db.KeyExists(std::make_pair(uint8_t{'n'}, 9)));
        EXPECT_FALSE(db.KeyExists(std::make_pair(uint8_t{'n'}, 10)));
    }
    if (plant.put_at == PutAt::OVER_LOG_NAMED_AT_OPENING) {
        EXPECT_FALSE(db.KeyExists(std::make_pair(uint8_t{'n'}, 0)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    PutBy, ForeignLogTest,
    ::testing::Values(
        ForeignLogCase{"SymbolicLink", PutBy::SYMBOLIC_LINK, true},
        ForeignLogCase{"HardLink", PutBy::HARD_LINK, true},
        ForeignLogCase{"Copy", PutBy::COPY, true, PutAt::ABOVE, "where this database's next write is 11"},
        ForeignLogCase{"CopyIntoANewStore", PutBy::COPY, false, PutAt::ABOVE,
                       "but no log of this database before it holds "
                       "writes it could go on from"},
        ForeignLogCase{"YoungerStoresLogOverTheLogNamedAtOpening", PutBy::COPY, true,
                       PutAt::OVER_LOG_NAMED_AT_OPENING, "where this database's next write is 11"},
        ForeignLogCase{"YoungerStoresLogOverTheLogNamedAtAFlush", PutBy::COPY, true,
                       PutAt::OVER_LOG_NAMED_AT_FLUSH, "where this database's writes began after 10"}),
    [](const ::testing::TestParamInfo<ForeignLogCase>& info) { return info.param.label; });

/** CURRENT replaced by a link to a user's file: the opening names the link
 *  (not the file's first line, as if it were a manifest's name) and reads
 *  nothing through it. */
TEST(OwnFilesEnvReads, LinkAtCurrentIsNamed)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    const std::filesystem::path user_file{dir.Path() / "thesis.txt"};
    WriteStoreBesideUserFile(path, user_file);
    std::filesystem::remove(path / "CURRENT");
    std::filesystem::create_symlink(user_file, path / "CURRENT");
    std::string error;
    try {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    EXPECT_TRUE(error.starts_with("Fatal LevelDB error: IO error: '" + (path / "CURRENT").string() +
                                  "' is a link (to '" + user_file.string() + "')"))
        << error;
    EXPECT_EQ(error.find("my thesis"), std::string::npos) << error;
    EXPECT_TRUE(ReadWhole(user_file) == USER_TEXT);
}

//! Where the store's folder was copied with its files linked (as cp -al
//! does), or which second name was given to one of its files.
enum class LinkedAt { BESIDE_THE_FOLDER, BESIDE_THE_DATA_FOLDER, FAR_AWAY, SECOND_NAME_IN_ITS_FOLDER };
//! The way out the refusal gives, as the user follows it.
enum class WayOut { REMOVE_THE_COPY, COPY_AGAIN_WITHOUT_LINKS, REMOVE_THE_OTHER_NAME };

struct LinkedCase
{
    const char* label;
    LinkedAt at;
    WayOut way_out;
};

class OwnFilesEnvLinkedTest : public ::testing::TestWithParam<LinkedCase>
{
};

//! Every file below `folder` with its content, by its path there.
std::map<std::string, std::string> FilesBelow(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{folder}) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = ReadWhole(entry);
    }
    return files;
}

/** The store's own files with more names, because its folder was copied
 *  with its files linked or one of them was given a second name in the
 *  folder: the refusal names the file, how many names it has and where the
 *  others are (the copy's folder when found near), and gives a way out that
 *  keeps every file of the store. Followed, the store opens with what it
 *  held, and a copy kept is as it was. */
TEST_P(OwnFilesEnvLinkedTest, TheWayOutOfLinkedOwnFilesKeepsTheStore)
{
    const LinkedCase& row{GetParam()};
    TempLogDir dir;
    const std::filesystem::path path{dir.Path() / "data" / "regtest" / "chainstate"};
    {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
        db.Write(uint8_t{'k'}, std::string(1000, 'v'), /*fSync=*/true);
    }
    std::filesystem::path copy;
    switch (row.at) {
    case LinkedAt::BESIDE_THE_FOLDER:
        copy = dir.Path() / "data" / "regtest" / "chainstate.snap";
        break;
    case LinkedAt::BESIDE_THE_DATA_FOLDER:
        copy = dir.Path() / "snap" / "chainstate";
        break;
    case LinkedAt::FAR_AWAY:
        copy = dir.Path() / "backups" / "2027" / "01" / "chainstate";
        break;
    case LinkedAt::SECOND_NAME_IN_ITS_FOLDER:
        std::filesystem::create_hard_link(path / "CURRENT", path / "CURRENT.bak");
        break;
    }
    if (!copy.empty()) {
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy(path, copy,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::create_hard_links);
    }
    const std::map<std::string, std::string> copy_files{copy.empty() ? std::map<std::string, std::string>{}
                                                                     : FilesBelow(copy)};

    std::string error;
    try {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    if (row.at == LinkedAt::SECOND_NAME_IN_ITS_FOLDER) {
        EXPECT_EQ(error,
                  "Fatal LevelDB error: IO error: '" + (path / "CURRENT").string() +
                      "' has 2 names (hard links), all in this folder ('CURRENT', 'CURRENT.bak'): a second "
                      "name was given to this database's file in its own folder, and the node does not "
                      "write its database into a file with more names. Remove its other names and start "
                      "again; keep 'CURRENT': the database uses it.");
    } else {
        const std::string where{row.at == LinkedAt::FAR_AWAY ? "" : " (in '" + copy.string() + "')"};
        EXPECT_EQ(error,
                  "Fatal LevelDB error: IO error: '" + (path / "LOCK").string() +
                      "' has 2 names (hard links), 1 of them outside this folder" + where +
                      ": this database's folder was copied with its files linked (as cp -al does), or "
                      "its file was linked from another folder, so what the node writes would change the "
                      "linked copy too; nothing was written to it. Copy the folder again without linking "
                      "(cp -a), or remove the linked copy, and start again; keep this folder's names "
                      "('LOCK'): they are this database's files.");
    }
    // Nothing told to remove is one of the store's own names.
    for (const char* own : {"'LOCK')", "'CURRENT')", "'MANIFEST-"}) {
        EXPECT_EQ(error.find(std::string{"Remove its names in this folder ("} + own), std::string::npos)
            << error;
    }

    switch (row.way_out) {
    case WayOut::REMOVE_THE_COPY:
        std::filesystem::remove_all(copy);
        break;
    case WayOut::COPY_AGAIN_WITHOUT_LINKS: {
        const std::filesystem::path again{path.string() + ".again"};
        std::filesystem::copy(path, again, std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(path);
        std::filesystem::rename(again, path);
        break;
    }
    case WayOut::REMOVE_THE_OTHER_NAME:
        std::filesystem::remove(path / "CURRENT.bak");
        break;
    }
    try {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
        std::string value;
        EXPECT_TRUE(db.ReadOrThrow(uint8_t{'k'}, value));
        EXPECT_EQ(value, std::string(1000, 'v'));
        db.Write(uint8_t{'n'}, std::string(1000, 'y'), /*fSync=*/true);
    } catch (const dbwrapper_error& e) {
        ADD_FAILURE() << "after the way out was followed: " << e.what();
    }
    if (row.way_out == WayOut::COPY_AGAIN_WITHOUT_LINKS) {
        EXPECT_TRUE(FilesBelow(copy) == copy_files);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Linked, OwnFilesEnvLinkedTest,
    ::testing::Values(
        LinkedCase{"BesideTheFolderRemoved", LinkedAt::BESIDE_THE_FOLDER, WayOut::REMOVE_THE_COPY},
        LinkedCase{"BesideTheFolderCopiedAgain", LinkedAt::BESIDE_THE_FOLDER,
                   WayOut::COPY_AGAIN_WITHOUT_LINKS},
        LinkedCase{"BesideTheDataFolderRemoved", LinkedAt::BESIDE_THE_DATA_FOLDER, WayOut::REMOVE_THE_COPY},
        LinkedCase{"FarAwayCopiedAgain", LinkedAt::FAR_AWAY, WayOut::COPY_AGAIN_WITHOUT_LINKS},
        LinkedCase{"SecondNameInItsFolder", LinkedAt::SECOND_NAME_IN_ITS_FOLDER,
                   WayOut::REMOVE_THE_OTHER_NAME}),
    [](const ::testing::TestParamInfo<LinkedCase>& info) { return info.param.label; });

enum class AtLock { DANGLING_LINK, PIPE, SOCKET, FOLDER, LINK_TO_OTHER_STORE };

struct LockCase
{
    const char* label;
    AtLock at;
    //! What the refusal says of the name, after "'<LOCK>' ".
    const char* told;
};

class OwnFilesEnvLockTest : public ::testing::TestWithParam<LockCase>
{
};

/** Something other than the store's own file at its LOCK: a link to a name
 *  in a user's folder that does not exist yet, a named pipe, a socket, a
 *  user's folder, or a link to another store's LOCK. The opening is
 *  refused with the name and what stands there, nothing is made through a
 *  link, what stands there is left, and the other store still opens. */
TEST_P(OwnFilesEnvLockTest, WhatIsNotTheStoresOwnLockIsRefused)
{
    const LockCase& row{GetParam()};
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    const fs::path other{dir.Path() / "other"};
    for (const fs::path& store : {path, other}) {
        CDBWrapper db{DBParams{.path = store, .cache_size = 1 << 20}};
        db.Write(uint8_t{'k'}, std::string(1000, 'v'), /*fSync=*/true);
    }
    const std::filesystem::path lock{path / "LOCK"};
    const std::filesystem::path user_name{dir.Path() / "documents" / "chainstate-lock"};
    std::filesystem::create_directories(user_name.parent_path());
    std::filesystem::remove(lock);
    std::string target;
    switch (row.at) {
    case AtLock::DANGLING_LINK:
        target = user_name.string();
        std::filesystem::create_symlink(user_name, lock);
        break;
    case AtLock::PIPE:
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        break;
    case AtLock::SOCKET:
        ASSERT_EQ(::mknod(lock.c_str(), S_IFSOCK | 0600, 0), 0);
        break;
    case AtLock::FOLDER:
        std::filesystem::create_directory(lock);
        std::ofstream{lock / "notes.txt"} << USER_TEXT;
        break;
    case AtLock::LINK_TO_OTHER_STORE:
        target = (other / "LOCK").string();
        std::filesystem::create_symlink(other / "LOCK", lock);
        break;
    }
    struct stat before
    {
    };
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);

    std::string error;
    std::optional<CDBWrapper> opened;
    try {
        opened.emplace(DBParams{.path = path, .cache_size = 1 << 20});
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    std::string told{row.told};
    if (const size_t at{told.find("%s")}; at != std::string::npos) told.replace(at, 2, target);
    EXPECT_TRUE(error.starts_with("Fatal LevelDB error: IO error: '" + lock.string() + "' " + told)) << error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(user_name)))
        << "a file was made through the link at LOCK";
    struct stat after
    {
    };
    EXPECT_TRUE(::lstat(lock.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                (after.st_mode & S_IFMT) == (before.st_mode & S_IFMT))
        << "what stood at LOCK is gone";
    if (row.at == AtLock::FOLDER) {
        EXPECT_TRUE(ReadWhole(lock / "notes.txt") == USER_TEXT);
    }
    // The other store is its own user's: it opens, whichever opening came first.
    std::string other_error;
    try {
        CDBWrapper db{DBParams{.path = other, .cache_size = 1 << 20}};
        std::string value;
        EXPECT_TRUE(db.ReadOrThrow(uint8_t{'k'}, value));
    } catch (const dbwrapper_error& e) {
        other_error = e.what();
    }
    EXPECT_EQ(other_error, "");
}

INSTANTIATE_TEST_SUITE_P(
    AtLock, OwnFilesEnvLockTest,
    ::testing::Values(
        LockCase{"DanglingLink", AtLock::DANGLING_LINK,
                 "is a link (to '%s'): the node writes its database files only under names of its own, never "
                 "through a link. Remove the link and start again."},
        LockCase{"Pipe", AtLock::PIPE,
                 "is a named pipe, not a regular file: the node keeps its database only in files of its own "
                 "there, and nothing was read from it or written to it. Move it out of the folder and start "
                 "again."},
        LockCase{"Socket", AtLock::SOCKET, "is a socket, not a regular file: "},
        LockCase{"Folder", AtLock::FOLDER,
                 "is a folder, not a regular file: the node keeps its database only in files of its own "
                 "there, and nothing was read from it or written to it. Move it out of the folder and start "
                 "again."},
        LockCase{"LinkToAnotherStoresLock", AtLock::LINK_TO_OTHER_STORE, "is a link (to '%s'): "}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.label; });

/** A store whose LOCK another process holds (as another node holding the
 *  same database does): the opening is refused with a text saying that
 *  another program or node has the database open, naming it and the
 *  process, not with the system's bare lock failure. */
TEST(OwnFilesEnvLock, LockHeldByAnotherProcessIsNamed)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
    }
    const std::string lock{(path / "LOCK").string()};
    int held[2], done[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child{::fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other program: it locks the file as a store does and keeps
        // the lock until told to go.
        const int fd{::open(lock.c_str(), O_RDWR)};
        struct flock record
        {
        };
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        const char ok{fd >= 0 && ::fcntl(fd, F_SETLK, &record) == 0 ? '1' : '0'};
        (void)!::write(held[1], &ok, 1);
        char go;
        (void)!::read(done[0], &go, 1);
        ::_exit(0);
    }
    char ok{'0'};
    ASSERT_EQ(::read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    std::string error;
    bool held_elsewhere{false};
    try {
        CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
    } catch (const dbwrapper_held_error& e) {
        // As such it is told apart by the node's start (another node runs there).
        held_elsewhere = true;
        error = e.what();
    } catch (const dbwrapper_error& e) {
        error = e.what();
    }
    (void)!::write(done[1], "g", 1);
    int status{0};
    ::waitpid(child, &status, 0);
    for (const int fd : {held[0], held[1], done[0], done[1]})
        ::close(fd);
    EXPECT_EQ(error, tinyformat::FormatToString(
                         "Fatal LevelDB error: IO error: the database '%s' is open in another "
                         "program or node (process %d holds its lock file '%s'); a database "
                         "is used by one program at a time. Stop that program or node, or give "
                         "this node a data folder of its own, and start again.",
                         path.string(), child, lock));
    EXPECT_TRUE(held_elsewhere);
    // Once the other program is gone, the store opens.
    CDBWrapper db{DBParams{.path = path, .cache_size = 1 << 20}};
}

/** Appends `data` to the log-format file `file` as one whole record, the
 *  way the store writes its manifest and logs: blocks of 32 KiB, each
 *  record with a masked CRC-32C of its type and data, its length and type. */
void AppendRecord(const std::filesystem::path& file, const std::string& data)
{
    constexpr size_t block{32768};
    std::string out;
    const size_t left{block - std::filesystem::file_size(file) % block};
    // Space the record does not fit in is left zero: the reader goes on at
    // the next block.
    if (left < 7 + data.size()) out.append(left, '\0');
    std::string typed{char{1}};
    typed += data;
    uint32_t crc{0xffffffffu};
    for (const char c : typed) {
        crc ^= static_cast<uint8_t>(c);
        for (int k{0}; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82f63b78u : crc >> 1;
    }
    crc ^= 0xffffffffu;
    const uint32_t masked{((crc >> 15) | (crc << 17)) + 0xa282ead8u};
    for (int i{0}; i < 4; ++i)
        out += static_cast<char>(masked >> (8 * i));
    out += static_cast<char>(data.size() & 0xff);
    out += static_cast<char>(data.size() >> 8);
    out += typed;
    std::ofstream{file, std::ios::binary | std::ios::app} << out;
}

/** A kill can leave a store whose manifest was last written (by a
 *  compaction) after the store had gone on to a new log, counting writes
 *  made to it: the manifest's last write is then one in the later log,
 *  which goes on from the log the manifest names. Such a store is the
 *  store's own: it opens with the writes of both logs. The state is made
 *  from a real store's files: another real store's later log with writes
 *  numbered on from this store's, and one more edit of the manifest that
 *  counts three of them, as a compaction writes it. */
TEST(OwnFilesEnvLogs, ManifestCountingWritesOfALaterLogOpens)
{
    TempLogDir dir;
    const fs::path own{dir.Path() / "own"};
    const fs::path later{dir.Path() / "later"};
    const auto params = [](const fs::path& path) { return DBParams{.path = path, .cache_size = 1 << 20}; };
    {
        CDBWrapper db{params(own)};
        for (int i{0}; i < 10; ++i)
            db.Write(std::make_pair(uint8_t{'a'}, i), std::string(100, 'a'), true);
    }
    // Ten writes, then (after an opening that moves them into a table) its
    // next five are in a log of their own, numbered from 11.
    {
        CDBWrapper db{params(later)};
        for (int i{0}; i < 10; ++i)
            db.Write(std::make_pair(uint8_t{'t'}, i), std::string(100, 't'), true);
    }
    {
        CDBWrapper db{params(later)};
        for (int i{0}; i < 5; ++i)
            db.Write(std::make_pair(uint8_t{'c'}, i), std::string(100, 'c'), true);
    }
    std::filesystem::copy_file(LastLogOf(later), own / "000099.log");
    // An edit holding the last write's number (field 4): 13.
    AppendRecord(own / ReadWhole(own / "CURRENT").substr(0, 15), std::string{char{4}, char{13}});

    CDBWrapper db{params(own)};
    std::string value;
    EXPECT_TRUE(db.ReadOrThrow(std::make_pair(uint8_t{'a'}, 9), value));
    EXPECT_TRUE(db.ReadOrThrow(std::make_pair(uint8_t{'c'}, 4), value));
}

} // namespace
