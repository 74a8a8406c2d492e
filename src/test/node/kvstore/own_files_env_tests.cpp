#include <node/kvstore/dbwrapper.h>

#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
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
    const auto named{std::count_if(planted.begin(), planted.end(), [&](const std::string& name) {
        return error.find("'" + name + "'") != std::string::npos;
    })};
    EXPECT_EQ(named, 1) << error;
    if (plant.symbolic) {
        EXPECT_NE(error.find("is a link (to '" + user_file.string() + "')"), std::string::npos) << error;
    } else {
        const std::string names{std::to_string(PLANTED_NUMBERS + 1) + " names (hard links)"};
        EXPECT_NE(error.find("has " + names), std::string::npos) << error;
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

} // namespace
