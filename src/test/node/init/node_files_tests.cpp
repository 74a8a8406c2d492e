#include <node/init/node_files.h>

#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/startup_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

/** The node's files under the configuration that a test writes into its
 *  data directory and reads as start-up does. */
class NodeFilesTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The next test of the process-wide options reads no file of this one.
        node.SetOptions({"-noconf"});
        std::string error;
        gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true);
    }

    fs::path Dir() const { return node.m_dir.Path(); }

    //! Writes `files` (names under the data directory) and reads the
    //! configuration under `words` on regtest, as start-up does.
    void Read(const std::map<std::string, std::string>& files, const std::vector<std::string>& words)
    {
        for (const auto& [name, text] : files)
            WriteTextFile(Dir(), name, text);
        std::vector<std::string> all{"-regtest"};
        all.insert(all.end(), words.begin(), words.end());
        node.SetOptions(all);
        std::string error;
        // The warning about an include in an included file goes there.
        ::testing::internal::CaptureStderr();
        const bool read{gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)};
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(read) << error;
    }

    //! Whether the node lists `path` as one of its files (not a folder).
    static bool Listed(const fs::path& path)
    {
        const std::vector<interfaces::NodeFile> files{node::NodeFiles(gArgs)};
        return std::any_of(files.begin(), files.end(), [&](const interfaces::NodeFile& file) {
            return !file.whole_folder && file.path == path;
        });
    }

    StartupNode node;
};

TEST_F(NodeFilesTest, EveryConfigurationFileReadAtTheStartIsTheNodes)
{
    struct Case
    {
        std::string what;
        std::map<std::string, std::string> files;
        std::vector<std::string> words;
        std::vector<std::string> listed;
        std::vector<std::string> not_listed;
    };
    const std::string elsewhere{fs::PathToUtf8(Dir() / "elsewhere")};
    const Case cases[] = {
        {"the data directory's file and what its network and default sections include",
         {{"zarnock.conf", "includeconf=inc.conf\n[regtest]\nincludeconf=net.conf\n"},
          {"inc.conf", "includeconf=nested.conf\n"},
          {"net.conf", "# nothing\n"}},
         {},
         {"zarnock.conf", "inc.conf", "net.conf"},
         // Included from an included file, so never read.
         {"nested.conf"}},
        {"a -conf file elsewhere, what it includes by absolute and relative names, and the data "
         "directory's file, which does not exist",
         {{"elsewhere/node.conf", "includeconf=" + elsewhere + "/abs.conf\nincludeconf=rel.conf\n"},
          {"elsewhere/abs.conf", ""},
          {"rel.conf", ""}},
         {"-conf=" + elsewhere + "/node.conf"},
         {"elsewhere/node.conf", "elsewhere/abs.conf", "rel.conf", "zarnock.conf"},
         {"elsewhere/rel.conf"}},
        {"the data directory's file when there is none", {}, {}, {"zarnock.conf"}, {}},
        {"no include after -noincludeconf",
         {{"zarnock.conf", "includeconf=inc.conf\n"}, {"inc.conf", ""}},
         {"-noincludeconf"},
         {"zarnock.conf"},
         {"inc.conf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dir());
        std::filesystem::create_directories(Dir());
        Read(c.files, c.words);
        for (const std::string& name : c.listed)
            EXPECT_TRUE(Listed(Dir() / name)) << name;
        for (const std::string& name : c.not_listed)
            EXPECT_FALSE(Listed(Dir() / name)) << name;
    }
}

} // namespace
