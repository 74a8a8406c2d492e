#include <common/options/path_values.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

//! The refusal of a value for the option, as the start shows it.
std::string Refusal(const std::string& option, const std::string& shown)
{
    return "The path given with " + option + ", '" + shown +
           "', is not UTF-8 text and cannot be used; give the path as UTF-8 text with " + option +
           " (rename a folder or file whose name is not).";
}

class PathValuesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (std::string_view option : common::NODE_PATH_OPTIONS) {
            args.AddArg(std::string{option} + "=<path>", "", ArgsManager::ANY_VALUE,
                        OptionsCategory::OPTIONS);
        }
        args.AddArg("-regtest", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        args.AddArg("-uacomment=<c>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        SelectBaseChainParams(ChainType::Main);
    }

    std::optional<std::string> Find(const std::vector<std::string>& words)
    {
        std::string error;
        EXPECT_TRUE(args.Parse(words, error)) << error;
        return common::FindNonTextPathValue(args, common::NODE_PATH_OPTIONS);
    }

    TempLogDir dir;
    TestArgsManager args;
};

TEST(PathValueRefusalTest, NamesTheOptionAndEscapesTheStrayBytes)
{
    EXPECT_EQ(common::NonTextPathRefusal("-pid", "/x/p\xe9"), Refusal("-pid", "/x/p\\xe9"));
    // Text beyond ASCII stands as it is beside the stray byte; a NUL is
    // escaped too.
    EXPECT_EQ(common::NonTextPathRefusal("-conf", "/caf\xc3\xa9/\xff" + std::string{"\0a", 2}),
              Refusal("-conf", "/caf\xc3\xa9/\\xff\\x00a"));
}

// Each path option of the node, from the command line.
TEST_F(PathValuesTest, EachPathOptionFromTheCommandLine)
{
    for (std::string_view name : common::NODE_PATH_OPTIONS) {
        const std::string option{name};
        // The command line takes no -includeconf; its lines are read below.
        if (option == "-includeconf") continue;
        SCOPED_TRACE(option);
        const std::string value{(dir.Path() / "d\xe9" / "f\xe9").string()};
        EXPECT_EQ(Find({option + "=" + value}), Refusal(option, (dir.Path() / "d\\xe9" / "f\\xe9").string()));
        // A UTF-8 path with letters beyond ASCII is a path as any other.
        EXPECT_EQ(Find({option + "=" + (dir.Path() / "caf\xc3\xa9").string()}), std::nullopt);
    }
}

// A later -wallet or -loadblock value is found as well as the first.
TEST_F(PathValuesTest, EveryValueOfAListOption)
{
    EXPECT_EQ(Find({"-wallet=w1", "-wallet=w\xe9"}), Refusal("-wallet", "w\\xe9"));
    EXPECT_EQ(Find({"-loadblock=/a", "-loadblock=/b\xe9"}), Refusal("-loadblock", "/b\\xe9"));
    EXPECT_EQ(Find({"-wallet=w1", "-nowallet"}), std::nullopt);
    // Text that no path option takes is none of this check's.
    EXPECT_EQ(Find({"-uacomment=\xe9"}), std::nullopt);
}

// Values from the configuration file, also in the chosen network's section.
TEST_F(PathValuesTest, ValuesFromTheConfigurationFile)
{
    const std::filesystem::path conf{
        WriteTextFile(dir.Path(), "zarnock.conf", "regtest=1\n[regtest]\nwalletdir=/w\xe9\n")};
    std::string error;
    ASSERT_TRUE(args.Parse({"-datadir=" + dir.Path().string(), "-conf=" + conf.string()}, error)) << error;
    ASSERT_TRUE(args.ReadConfigFiles(error)) << error;
    args.SelectNetworkSection(ChainTypeName(args.GetChainTypeOrThrow()));
    EXPECT_EQ(common::FindNonTextPathValue(args, common::NODE_PATH_OPTIONS),
              Refusal("-walletdir", "/w\\xe9"));
}

// The configuration file's includeconf= line and datadir= line are refused
// as they are read, before the conversion would stop without a name or the
// data directory would read as missing.
TEST_F(PathValuesTest, IncludeAndDataDirectoryLinesAreRefusedByTheRead)
{
    WriteTextFile(dir.Path(), "inc\xe9.conf", "uacomment=x\n");
    const std::string include{(dir.Path() / "inc\xe9.conf").string()};
    const std::filesystem::path conf{WriteTextFile(dir.Path(), "a.conf", "includeconf=" + include + "\n")};
    std::string error;
    ASSERT_TRUE(args.Parse({"-datadir=" + dir.Path().string(), "-conf=" + conf.string()}, error)) << error;
    EXPECT_FALSE(args.ReadConfigFiles(error));
    EXPECT_EQ(error, Refusal("-includeconf", (dir.Path() / "inc\\xe9.conf").string()));

    std::filesystem::create_directories(dir.Path() / "dd\xe9");
    const std::filesystem::path other{
        WriteTextFile(dir.Path(), "b.conf", "datadir=" + (dir.Path() / "dd\xe9").string() + "\n")};
    ASSERT_TRUE(args.Parse({"-datadir=" + dir.Path().string(), "-conf=" + other.string()}, error)) << error;
    EXPECT_FALSE(args.ReadConfigFiles(error));
    EXPECT_EQ(error, Refusal("-datadir", (dir.Path() / "dd\\xe9").string()));
}

} // namespace
