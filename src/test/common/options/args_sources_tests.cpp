// The refusal of a value read from the settings file names the file and the
// member; a value from the command line or a configuration file gets no
// such note, whatever the settings file holds besides.
#include <common/options/args.h>

#include <common/chainparams/chainparamsbase.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Every option here is registered with these plain flags, so negation stays allowed; the row that
// passes -nodebug depends on that.
constexpr unsigned int ANY{ArgsManager::ANY_VALUE};

// One row of the table: what each source holds, the refusal to look up, and the members expected
// in its note. Rows are positional aggregates, so moving or inserting a field shifts the meaning
// of every row below.
struct SourceCase
{
    // Shown when a check fails. The test's own name comes from the row's index, so this text may
    // hold spaces and commas.
    const char* what;
    //! The settings file's text.
    std::string settings;
    // Words placed after the -datadir word that the test adds itself.
    std::vector<std::string> command_line;
    // When empty, no configuration text is read at all.
    std::string config;
    //! The refusal and the options its check reads.
    std::string text;
    // Dashed names of options that may also be recognised by their bare name in the text. With
    // "-prune" listed, "Prune configured below" counts as naming it, whatever the case of the
    // letters, but "Pruned blocks" does not. An option listed here but absent from the text, such
    // as -blocksdir in one row, gets no note.
    std::vector<std::string> options;
    //! The members whose notes follow, in order.
    std::vector<std::string> noted;
};

// GoogleTest builds a new fixture for each row, so the folder, the registered options and the
// parsed values do not carry over from one row to the next.
class SettingsSourceTest : public ::testing::TestWithParam<SourceCase>
{
protected:
    // Registers the options for all rows at once. A row that passes a further option on the
    // command line needs it added here, since Parse refuses an unknown one.
    void SetUp() override
    {
        // The option is stored under the part before "=", so "-prune=<n>" is later found as
        // "-prune"; the rest serves the help text.
        for (const char* name :
             {"-datadir=<dir>", "-settings=<file>", "-maxmempool=<n>", "-prune=<n>", "-debug=<category>",
              "-uacomment=<cmt>", "-assumevalid=<hex>", "-blocksdir=<dir>", "-walletdir=<dir>"}) {
            args.AddArg(name, "", ANY, OptionsCategory::OPTIONS);
        }
        // On the main network the settings file is expected directly in the data directory, which
        // is where the test writes it and what Note() spells out.
        SelectBaseChainParams(ChainType::Main);
    }

    //! The note that names `member` of the settings file in the test's folder.
    std::string Note(const std::string& member) const
    {
        // The leading space lets the note be appended to a refusal, and lets several notes be
        // joined without a separator. The member is written as in the file, without a dash.
        return " (the member \"" + member + "\" of the settings file " +
               (dir.Path() / "settings.json").string() + "; change or remove that member)";
    }

    // Declared before args, so it is destroyed after it: the folder outlasts the object that was
    // pointed at it.
    TempLogDir dir;
    TestArgsManager args;
};

// Loads the row's sources, then asks for the notes three times: for the plain refusal, for the
// refusal with its notes already attached, and for the refusal behind the settings file's path.
// The last two must give nothing, so a text that passes through the function twice does not grow.
TEST_P(SettingsSourceTest, NotesNameTheSettingsFileMembersOnly)
{
    const SourceCase& c{GetParam()};
    WriteTextFile(dir.Path(), "settings.json", c.settings);
    // Points the arguments at the temporary folder; the path in the expected note is built from
    // the same folder, so the two can match.
    std::vector<std::string> words{"-datadir=" + dir.Path().string()};
    words.insert(words.end(), c.command_line.begin(), c.command_line.end());
    std::string error;
    // A failed load ends the row here, because comparing notes over half-loaded sources would say
    // nothing about the notes.
    ASSERT_TRUE(args.Parse(words, error)) << error;
    if (!c.config.empty()) {
        // The text is handed over without a file path. That is why a configuration value gets no
        // note in these rows, while the test further down, which passes a path to
        // ReadConfigStream, expects the line and the file.
        ASSERT_TRUE(args.ReadConfigText(c.config));
    }
    std::vector<std::string> errors;
    ASSERT_TRUE(args.ReadSettingsFile(&errors)) << testing::PrintToString(errors);

    std::string expected;
    // The order matters. In the row naming two options the settings file lists prune first, yet
    // the note for maxmempool must come first, and its second mention in the text adds no second
    // note.
    for (const std::string& member : c.noted)
        expected += Note(member);
    EXPECT_EQ(args.ValueSourceNotes(c.text, c.options), expected) << c.what;
    // A refusal that already carries a note gets it once; one that names
    // the settings file by its path (a member of a kind its option cannot
    // take) names the place already.
    EXPECT_EQ(args.ValueSourceNotes(c.text + expected, c.options), "") << c.what;
    EXPECT_EQ(args.ValueSourceNotes(
                  "Settings file " + (dir.Path() / "settings.json").string() + ": " + c.text, c.options),
              "")
        << c.what;
}

// Two rules run through the rows. An option with a single value gets a note when the settings
// file's value is the one in force: it loses to the command line but beats the configuration
// file's 300. A list option gets one when the file supplies all its values, so ["../x"] together
// with -uacomment=ok gives none, and neither does a list that -nodebug has cancelled.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SettingsSourceTest,
    ::testing::Values(
        SourceCase{"a number below the least",
                   R"({"maxmempool": 1})",
                   {},
                   "",
                   "-maxmempool must be at least 5 MB",
                   {},
                   {"maxmempool"}},
        SourceCase{"the command line outranks the file",
                   R"({"maxmempool": 1})",
                   {"-maxmempool=1"},
                   "",
                   "-maxmempool must be at least 5 MB",
                   {},
                   {}},
        SourceCase{"a configuration file's value",
                   "{}",
                   {},
                   "maxmempool=1\n",
                   "-maxmempool must be at least 5 MB",
                   {},
                   {}},
        SourceCase{"the file outranks the configuration file",
                   R"({"maxmempool": 1})",
                   {},
                   "maxmempool=300\n",
                   "-maxmempool must be at least 5 MB",
                   {},
                   {"maxmempool"}},
        SourceCase{"a list value named with its value",
                   R"({"debug": "abc"})",
                   {},
                   "",
                   "Unsupported logging category -debug=abc.",
                   {},
                   {"debug"}},
        SourceCase{"a list the file gives every value to",
                   R"({"uacomment": ["ok", "../x"]})",
                   {},
                   "",
                   "A -uacomment contains unsafe characters.",
                   {},
                   {"uacomment"}},
        // The refused value may be the command line's: no member is named.
        SourceCase{"a list the file and the command line give values to",
                   R"({"uacomment": ["../x"]})",
                   {"-uacomment=ok"},
                   "",
                   "A -uacomment contains unsafe characters.",
                   {},
                   {}},
        SourceCase{"a list negated on the command line",
                   R"({"debug": ["abc"]})",
                   {"-nodebug"},
                   "",
                   "Unsupported logging category -debug=abc.",
                   {},
                   {}},
        SourceCase{"a path in quotes",
                   R"({"walletdir": "abc"})",
                   {},
                   "",
                   "Specified -walletdir \"abc\" does not exist",
                   {},
                   {"walletdir"}},
        SourceCase{"named by its bare name, which the check reads",
                   R"({"prune": "12"})",
                   {},
                   "",
                   "Prune configured below the minimum of 550 MiB.  Please use a higher number.",
                   {"-prune"},
                   {"prune"}},
        SourceCase{"a bare word names no option the check does not read",
                   R"({"prune": "12"})",
                   {},
                   "",
                   "Prune configured below the minimum of 550 MiB.  Please use a higher number.",
                   {},
                   {}},
        SourceCase{"a bare name inside a word is none",
                   R"({"prune": "12"})",
                   {},
                   "",
                   "Pruned blocks are missing.",
                   {"-prune"},
                   {}},
        SourceCase{
            "bare name, negative number",
            R"({"assumevalid": -1})",
            {},
            "",
            "Invalid assumevalid block hash specified (-1), must be up to 64 hex digits (or 0 to disable)",
            {"-assumevalid"},
            {"assumevalid"}},
        SourceCase{"two options named, each once",
                   R"({"prune": 1, "maxmempool": 1, "blocksdir": "abc"})",
                   {},
                   "",
                   "-maxmempool and -prune (-maxmempool)",
                   {"-blocksdir"},
                   {"maxmempool", "prune"}},
        SourceCase{"a value from the file is never shown",
                   R"({"maxmempool": "S3cretPaste"})",
                   {},
                   "",
                   "-maxmempool must be at least 5 MB",
                   {},
                   {"maxmempool"}},
        SourceCase{"an unregistered or longer name is no option",
                   R"({"maxmempool": 1})",
                   {},
                   "",
                   "-maxmempoolx and non-maxmempool",
                   {},
                   {}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return "Case" + std::to_string(info.index); });

// One row for values read from a configuration file with a known path. At most one of lines and
// member is filled; with both empty no note is expected.
struct ConfigCase
{
    const char* what;
    std::string config;
    std::vector<std::string> command_line;
    // The file is written for every row, so a row without settings gives "{}" rather than an empty
    // text.
    std::string settings;
    //! The refusal, then the lines its note names (none: no note).
    std::string text;
    // One entry selects the singular wording of the note, two or more the plural one.
    std::vector<int> lines;
    //! The settings file's member the note names instead.
    std::string member;
};

// A value read from a configuration file names its line and file: the
// file may be any of several the options include.
TEST(ValueSourceNote, AConfigurationFilesValueNamesItsLine)
{
    const std::vector<ConfigCase> cases{
        {"a value", "maxmempool=1\n", {}, "{}", "-maxmempool must be at least 5 MB", {1}, ""},
        {"in the network's section",
         "maxmempool=300\n[main]\nmaxmempool=1\n",
         {},
         "{}",
         "-maxmempool must be at least 5 MB",
         {3},
         ""},
        {"the first of a section counts",
         "maxmempool=1\nmaxmempool=300\n",
         {},
         "{}",
         "-maxmempool must be at least 5 MB",
         {1},
         ""},
        {"after a negation",
         "maxmempool=300\nnomaxmempool=1\nmaxmempool=1\n",
         {},
         "{}",
         "-maxmempool must be at least 5 MB",
         {3},
         ""},
        {"the command line outranks it",
         "maxmempool=1\n",
         {"-maxmempool=1"},
         "{}",
         "-maxmempool must be at least 5 MB",
         {},
         ""},
        {"the settings file outranks it",
         "maxmempool=300\n",
         {},
         R"({"maxmempool": 1})",
         "-maxmempool must be at least 5 MB",
         {},
         "maxmempool"},
        {"a list's every line",
         "debug=net\ndebug=abc\n",
         {},
         "{}",
         "Unsupported logging category -debug=abc.",
         {1, 2},
         ""},
        {"a list with a command line value",
         "debug=abc\n",
         {"-debug=net"},
         "{}",
         "Unsupported logging category -debug=abc.",
         {},
         ""},
        {"a list with the settings file's values",
         "debug=abc\n",
         {},
         R"({"debug": ["net"]})",
         "Unsupported logging category -debug=abc.",
         {},
         ""},
    };
    // A plain loop gives no fresh fixture, so the folder and the arguments are created inside it;
    // otherwise values of one row would reach the next.
    for (const ConfigCase& c : cases) {
        TempLogDir dir;
        TestArgsManager args;
        for (const char* name :
             {"-datadir=<dir>", "-settings=<file>", "-maxmempool=<n>", "-debug=<category>"})
            args.AddArg(name, "", ANY, OptionsCategory::OPTIONS);
        SelectBaseChainParams(ChainType::Main);
        // Makes [main] the section that applies, so that its value can outrank the one above the
        // header in the second row.
        args.SelectNetworkSection("main");
        const std::filesystem::path conf{WriteTextFile(dir.Path(), "zarnock.conf", c.config)};
        WriteTextFile(dir.Path(), "settings.json", c.settings);
        std::vector<std::string> words{"-datadir=" + dir.Path().string()};
        words.insert(words.end(), c.command_line.begin(), c.command_line.end());
        std::string error;
        ASSERT_TRUE(args.Parse(words, error)) << error;
        // The text is read from this stream; the path of the copy on disk is passed beside it as
        // the name, and the note must quote that name.
        std::istringstream stream{c.config};
        ASSERT_TRUE(args.ReadConfigStream(stream, conf.string(), error)) << error;
        // Rank does not follow the order of reading: the command line is parsed first and still
        // outranks both files.
        ASSERT_TRUE(args.ReadSettingsFile());
        std::string expected;
        if (!c.member.empty()) {
            expected = " (the member \"" + c.member + "\" of the settings file " +
                       (dir.Path() / "settings.json").string() + "; change or remove that member)";
        } else if (c.lines.size() == 1) {
            expected = " (the value on line " + std::to_string(c.lines[0]) + " of \"" + conf.string() +
                       "\"; change or remove that line)";
        } else if (!c.lines.empty()) {
            expected = " (the values";
            for (size_t i{0}; i < c.lines.size(); ++i) {
                expected += std::string{i == 0 ? "" : (i + 1 == c.lines.size() ? " and" : ",")} +
                            " on line " + std::to_string(c.lines[i]) + " of \"" + conf.string() + "\"";
            }
            expected += "; change or remove the line at fault)";
        }
        EXPECT_EQ(args.ValueSourceNotes(c.text), expected) << c.what;
        // A refusal that names the file already tells the place.
        if (c.member.empty()) {
            // Rows whose note names the settings file are left out, since the path put in front
            // here is the configuration file's.
            EXPECT_EQ(args.ValueSourceNotes("\"" + conf.string() + "\": " + c.text), "") << c.what;
        }
    }
}

// Being held among the settings file's values is not enough for a note: the file must also be in
// use.
TEST(SettingsSourceNote, NoneWithoutASettingsFile)
{
    TempLogDir dir;
    TestArgsManager args;
    args.AddArg("-datadir=<dir>", "", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-settings=<file>", "", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-maxmempool=<n>", "", ANY, OptionsCategory::OPTIONS);
    SelectBaseChainParams(ChainType::Main);
    std::string error;
    // ReadSettingsFile is not called, so the value can enter the store only through LockSettings
    // below.
    ASSERT_TRUE(args.Parse({"-datadir=" + dir.Path().string(), "-nosettings"}, error)) << error;
    // A value stored by the program while the file is disabled is in no file.
    args.LockSettings([](common::SettingsStore& store) { store.rw_settings["maxmempool"] = UniValue{1}; });
    // This call takes an option's name, where ValueSourceNotes searches the text of a refusal.
    EXPECT_EQ(args.ValueSourceNote("-maxmempool"), "");
}

} // namespace
