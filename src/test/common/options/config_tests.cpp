#include <common/options/config.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

struct SyntaxCase {
    const char* label;
    std::string text;
    bool ok;
    std::string error;
    //! The pairs as "name=value" lines, one per pair.
    std::vector<std::string> pairs;
    //! The records as "name@line".
    std::vector<std::string> records;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.label; }

class ConfigSyntaxTest : public ::testing::TestWithParam<SyntaxCase>
{
};

TEST_P(ConfigSyntaxTest, Parse)
{
    const SyntaxCase& c{GetParam()};
    std::istringstream stream{c.text};
    std::string error;
    std::vector<std::pair<std::string, std::string>> options;
    std::list<ConfigSectionRecord> sections;
    EXPECT_EQ(ParseConfigOptions(stream, "file.conf", error, options, sections), c.ok);
    EXPECT_EQ(error, c.error);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : options) pairs.push_back(name + "=" + value);
    EXPECT_EQ(pairs, c.pairs);
    std::vector<std::string> records;
    for (const auto& record : sections) {
        EXPECT_EQ(record.file, "file.conf");
        records.push_back(record.name + "@" + std::to_string(record.line));
    }
    EXPECT_EQ(records, c.records);
}

const std::string DASH{", options in configuration file must be specified without leading -"};
const std::string HINT{", if you intended to specify a negated option, use "};
const std::string HASH{", using # in rpcpassword can be ambiguous and should be avoided"};
const std::string OTHER_BREAK{
    ": (a line holding a line break other than LF, CR or CR LF: VT, FF, NEL, U+2028 or "
    "U+2029; end each line with LF, CR or CR LF)"};
const std::string NOT_TEXT{": (a line that is not text; is the file a configuration file?)"};

/** ASCII `text` in a wide encoding of `width` bytes a character, in big- or
 *  little-endian order, led by the byte order mark when `mark` is set. */
std::string Wide(std::string_view text, size_t width, bool big, bool mark)
{
    std::string out;
    const auto put{[&](char32_t c) {
        for (size_t i = 0; i < width; ++i) {
            const size_t shift{8 * (big ? width - 1 - i : i)};
            out += static_cast<char>((c >> shift) & 0xff);
        }
    }};
    if (mark) put(0xfeff);
    for (const char c : text)
        put(static_cast<unsigned char>(c));
    return out;
}

const std::string WIDE_TEXT{"rpcuser=u\nrpcpassword=p\n"};
const std::string SAVE_AS{" text, which a configuration file cannot be; save it as UTF-8"};

const SyntaxCase SYNTAX_CASES[] = {
    // A file saved in a wide encoding, in either byte order, is refused
    // whole, before its lines drop out as names that are not text.
    {"UTF-16BE with mark", Wide(WIDE_TEXT, 2, true, true), false, "the file is UTF-16BE" + SAVE_AS, {}, {}},
    {"UTF-16BE", Wide(WIDE_TEXT, 2, true, false), false, "the file is UTF-16BE" + SAVE_AS, {}, {}},
    {"UTF-16LE with mark", Wide(WIDE_TEXT, 2, false, true), false, "the file is UTF-16LE" + SAVE_AS, {}, {}},
    {"UTF-16LE", Wide(WIDE_TEXT, 2, false, false), false, "the file is UTF-16LE" + SAVE_AS, {}, {}},
    {"UTF-32BE with mark", Wide(WIDE_TEXT, 4, true, true), false, "the file is UTF-32BE" + SAVE_AS, {}, {}},
    {"UTF-32BE", Wide(WIDE_TEXT, 4, true, false), false, "the file is UTF-32BE" + SAVE_AS, {}, {}},
    {"UTF-32LE with mark", Wide(WIDE_TEXT, 4, false, true), false, "the file is UTF-32LE" + SAVE_AS, {}, {}},
    {"UTF-32LE", Wide(WIDE_TEXT, 4, false, false), false, "the file is UTF-32LE" + SAVE_AS, {}, {}},
    {"UTF-16BE comment first",
     Wide("# x\nserver=1\n", 2, true, false),
     false,
     "the file is UTF-16BE" + SAVE_AS,
     {},
     {}},
    // Without a mark the NUL bytes over the whole file tell the encoding,
    // whatever its first character: a space, a tab, a line end or a letter
    // beyond ASCII leads a file as well as a name does.
    {"UTF-16BE space first",
     Wide(" " + WIDE_TEXT, 2, true, false),
     false,
     "the file is UTF-16BE" + SAVE_AS,
     {},
     {}},
    {"UTF-16BE tab first",
     Wide("\t" + WIDE_TEXT, 2, true, false),
     false,
     "the file is UTF-16BE" + SAVE_AS,
     {},
     {}},
    {"UTF-16BE line end first",
     Wide("\n" + WIDE_TEXT, 2, true, false),
     false,
     "the file is UTF-16BE" + SAVE_AS,
     {},
     {}},
    {"UTF-16BE letter beyond ASCII first",
     Wide("\xe9=1\n" + WIDE_TEXT, 2, true, false),
     false,
     "the file is UTF-16BE" + SAVE_AS,
     {},
     {}},
    {"UTF-32BE space first",
     Wide(" " + WIDE_TEXT, 4, true, false),
     false,
     "the file is UTF-32BE" + SAVE_AS,
     {},
     {}},
    {"UTF-32BE letter beyond ASCII first",
     Wide("\xe9=1\n" + WIDE_TEXT, 4, true, false),
     false,
     "the file is UTF-32BE" + SAVE_AS,
     {},
     {}},
    {"UTF-16LE space first",
     Wide(" " + WIDE_TEXT, 2, false, false),
     false,
     "the file is UTF-16LE" + SAVE_AS,
     {},
     {}},
    {"UTF-16LE line end first",
     Wide("\n" + WIDE_TEXT, 2, false, false),
     false,
     "the file is UTF-16LE" + SAVE_AS,
     {},
     {}},
    {"UTF-32LE line end first",
     Wide("\n" + WIDE_TEXT, 4, false, false),
     false,
     "the file is UTF-32LE" + SAVE_AS,
     {},
     {}},
    // A NUL byte in UTF-8 text is no character a user writes: the file is
    // refused at its line, in a value or a comment, not named as UTF-16.
    {"NUL in a value", "a=1\nb=x\0y\n"s, false, "parse error on line 2" + NOT_TEXT, {"a=1"}, {}},
    {"NUL in a comment", "a=1 # x\0\n"s, false, "parse error on line 1" + NOT_TEXT, {}, {}},
    {"NUL after the first letter", "r\0pcuser=u\n"s, false, "parse error on line 1" + NOT_TEXT, {}, {}},
    // A byte order mark inside a line an error shows is invisible: it is
    // shown escaped, not as the name it looks like.
    {"mark inside a dashed name",
     "-fo\xEF\xBB\xBFo=1\n",
     false,
     "parse error on line 1: -fo<U+FEFF>o=<1 character>" + DASH,
     {},
     {}},
    {"empty", "", true, "", {}, {}},
    {"blank and comments", "\n   \n# server=1\n\t# rpcpassword=x\n", true, "", {}, {}},
    {"simple", "server=1\n", true, "", {"server=1"}, {}},
    {"last line without feed", "a=1\nb=2", true, "", {"a=1", "b=2"}, {}},
    {"spaces and comment", "  dbcache = 450 # more cache\n", true, "", {"dbcache=450"}, {}},
    {"crlf", "a=1\r\nb=2\r\n", true, "", {"a=1", "b=2"}, {}},
    {"section header", "x=0\n[test]\nrpcport=5\n", true, "", {"x=0", "test.rpcport=5"}, {"test@2"}},
    {"header with spaces", "[ main ]\na=1\n", true, "", {" main .a=1"}, {" main @1"}},
    {"empty header", "[]\nname=1\n", true, "", {".name=1"}, {"@1"}},
    {"dotted name in default section",
     "main.rpcport=1\na.b.c=1\n",
     true,
     "",
     {"main.rpcport=1", "a.b.c=1"},
     {"main@1", "a.b@2"}},
    {"dotted name under header",
     "[main]\nx.y=1\nrpcport=2\n",
     true,
     "",
     {"main.x.y=1", "main.rpcport=2"},
     {"main@1", "main.x@2"}},
    {"empty name", "=5\n[s]\n=6\n", true, "", {"=5", "s.=6"}, {"s@2"}},
    {"empty value", "x=\n", true, "", {"x="}, {}},
    {"inner spaces", "a b = c d\n", true, "", {"a b=c d"}, {}},
    {"later equals", "a=b=c\n", true, "", {"a=b=c"}, {}},
    {"other control characters stay", "\x01a=1\x02\n", true, "", {"\x01a=1\x02"}, {}},
    {"rpcpassword without hash", "rpcpassword=secret\n", true, "", {"rpcpassword=secret"}, {}},
    // A file saved by an editor that starts it with a byte order mark: the
    // mark is invisible, and a name after it would read as unknown.
    {"byte order mark dropped",
     "\xEF\xBB\xBFrpcpassword=x\nserver=1\n",
     true,
     "",
     {"rpcpassword=x", "server=1"},
     {}},
    // A value pasted from a marked file, blanks around the mark: the value
    // is trimmed after the mark as before it.
    {"byte order mark between blanks after the equals sign dropped",
     "rpcpassword=\t \xEF\xBB\xBF\t x\nlue=\t\t\xEF\xBB\xBF\t\t\xEF\xBB\xBF\tv\n",
     true,
     "",
     {"rpcpassword=x", "lue=v"},
     {}},
    // Files joined (cat a b): the second file's mark starts a later line.
    {"byte order mark on a later line dropped",
     "a=1\n\xEF\xBB\xBFserver=1\n",
     true,
     "",
     {"a=1", "server=1"},
     {}},
    // Every line end an editor writes ends a line: with CR-only ends read as
    // one line, the first value would run on into the password.
    {"cr only",
     "rpcconnect=localhost\rrpcpassword=Horse7Battery9Staple\rrpcport=5\r",
     true,
     "",
     {"rpcconnect=localhost", "rpcpassword=Horse7Battery9Staple", "rpcport=5"},
     {}},
    {"cr only under a header", "[test]\rrpcport=5\r", true, "", {"test.rpcport=5"}, {"test@1"}},
    {"cr numbers the lines",
     "a=1\r\r-b=2\r",
     false,
     "parse error on line 3: -b=<1 character>" + DASH,
     {"a=1"},
     {}},
    {"cr cr lf is one end",
     "a=1\r\r\n-b=2\r\r\n",
     false,
     "parse error on line 2: -b=<1 character>" + DASH,
     {"a=1"},
     {}},
    {"mixed ends", "a=1\nb=2\r\nc=3\rd=4", true, "", {"a=1", "b=2", "c=3", "d=4"}, {}},
    // Other line breaks are refused, naming the line by its number only.
    {"vertical tab", "a=1\n\va=1\n", false, "parse error on line 2" + OTHER_BREAK, {"a=1"}, {}},
    {"form feed", "a=1\f\n", false, "parse error on line 1" + OTHER_BREAK, {}, {}},
    {"next line",
     "rpcconnect=localhost\xC2\x85rpcpassword=Horse7Battery9Staple\n",
     false,
     "parse error on line 1" + OTHER_BREAK,
     {},
     {}},
    {"line separator",
     "rpcconnect=localhost\xE2\x80\xA8rpcpassword=x\n",
     false,
     "parse error on line 1" + OTHER_BREAK,
     {},
     {}},
    {"paragraph separator", "x=1\xE2\x80\xA9y=2\n", false, "parse error on line 1" + OTHER_BREAK, {}, {}},
    {"line separator in a comment",
     "# note\xE2\x80\xA8rpcpassword=x\n",
     false,
     "parse error on line 1" + OTHER_BREAK,
     {},
     {}},
    // The name as written, the value by its length only: "-rpcpassword=..."
    // holds a password.
    {"leading dash", "\n\n-server=1\n", false, "parse error on line 3: -server=<1 character>" + DASH, {}, {}},
    {"leading dash of a password",
     "-rpcpassword=hunter2\n",
     false,
     "parse error on line 1: -rpcpassword=<7 characters>" + DASH,
     {},
     {}},
    {"negation hint",
     "a=1\n\nnoconnect\n",
     false,
     "parse error on line 3: <9 characters>" + HINT + "<9 characters>=1 instead",
     {"a=1"},
     {}},
    // Without the registry no line names an option: each is shown by its
    // length, as it may be a password written on a line of its own.
    {"no alone",
     "no\n",
     false,
     "parse error on line 1: <2 characters>" + HINT + "<2 characters>=1 instead",
     {},
     {}},
    {"n alone", "n\n", false, "parse error on line 1: <1 character>", {}, {}},
    {"unclosed header", "[main\n", false, "parse error on line 1: [main", {}, {}},
    {"error line is trimmed and cut",
     "  bad # comment=1\n",
     false,
     "parse error on line 1: <3 characters>",
     {},
     {}},
    {"unclosed header of no network", "[hunter2\n", false, "parse error on line 1: <8 characters>", {}, {}},
    {"hash in password", "rpcpassword=ab#cd\n", false, "parse error on line 1" + HASH, {}, {}},
    {"trailing comment on password",
     "rpcpassword=abcd # note\n",
     false,
     "parse error on line 1" + HASH,
     {},
     {}},
    {"password under header",
     "[main]\nrpcpassword=a#b\n",
     false,
     "parse error on line 2" + HASH,
     {},
     {"main@1"}},
    {"prefixed password", "main.rpcpassword=a#\n", false, "parse error on line 1" + HASH, {}, {}},
    {"name containing rpcpassword", "xrpcpasswordy=1 #\n", false, "parse error on line 1" + HASH, {}, {}},
    {"stops at first bad line",
     "[s]\na=1\nbad\nb=2\n",
     false,
     "parse error on line 3: <3 characters>",
     {"s.a=1"},
     {"s@1"}},
    // A line that is not text, as a binary file copied over a configuration
    // file has them, is never shown: its bytes could be a wallet's keys.
    {"binary first line",
     "SQLite format 3\0\x10\0\x01\x01\0@  \0\0\0\x01\n"s,
     false,
     "parse error on line 1" + NOT_TEXT,
     {},
     {}},
    {"invalid UTF-8", "a=1\nkey\xff\xfe\n", false, "parse error on line 2" + NOT_TEXT, {"a=1"}, {}},
    {"control character", "key\x1b[2J\n", false, "parse error on line 1" + NOT_TEXT, {}, {}},
    {"C1 control character",
     "key\xc2\x9b"
     "2J\n",
     false,
     "parse error on line 1" + NOT_TEXT,
     {},
     {}},
    {"leading dash, not text", "-\x01=1\n", false, "parse error on line 1" + NOT_TEXT, {}, {}},
    {"negation hint, not text", "no\x7f\n", false, "parse error on line 1" + NOT_TEXT, {}, {}},
    // Text beyond ASCII, and tabs, are shown as they stand.
    {"text beyond ASCII", "caf\xc3\xa9\tbar\n", false, "parse error on line 1: <9 characters>", {}, {}},
    {"negation hint beyond ASCII",
     "no\xc3\xa9\n",
     false,
     "parse error on line 1: <4 characters>" + HINT + "<4 characters>=1 instead",
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Lines, ConfigSyntaxTest, ::testing::ValuesIn(SYNTAX_CASES));

TEST(ConfigSyntaxTest, AppendsToExistingOutputs)
{
    std::istringstream stream{"[n]\na=1\n"};
    std::string error;
    std::vector<std::pair<std::string, std::string>> options{{"old", "v"}};
    std::list<ConfigSectionRecord> sections{{"old", "other", 9}};
    ASSERT_TRUE(ParseConfigOptions(stream, "f", error, options, sections));
    EXPECT_EQ(options.size(), 2U);
    EXPECT_EQ(options.front().first, "old");
    ASSERT_EQ(sections.size(), 2U);
    EXPECT_EQ(sections.back().name, "n");
    EXPECT_EQ(sections.back().file, "f");
    EXPECT_EQ(sections.back().line, 1);
}

} // namespace

// Reading configuration files.

namespace {

//! The system's reason for a file that is not there.
const std::string MISSING{"No such file or directory (2)"};

class ConfigFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"-conf=<file>", "-datadir=<dir>", "-includeconf=<file>", "-regtest", "-testnet",
                                 "-chain=<chain>", "-foo", "-bar", "-baz", "-reindex", "-settings=<file>"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        args.AddArg("-net", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::OPTIONS);
        SelectBaseChainParams(ChainType::Main);
    }

    //! Parses `words` after -datadir=<the temporary directory> and reads the
    //! configuration files.
    bool Read(std::vector<std::string> words, std::string& error, bool ignore_invalid_keys = true)
    {
        words.insert(words.begin(), "-datadir=" + dir.Path().string());
        EXPECT_TRUE(args.Parse(words, error)) << error;
        args.ResetDataDirCache();
        return args.ReadConfigFiles(error, ignore_invalid_keys);
    }

    //! Selects the chosen network as start-up does.
    void SelectNetwork()
    {
        const ChainType chain{args.GetChainTypeOrThrow()};
        SelectBaseChainParams(chain);
        args.SelectNetworkSection(ChainTypeName(chain));
        args.ResetDataDirCache();
    }

    std::string Path(const std::string& name) const { return (dir.Path() / name).string(); }

    TempLogDir dir;
    TestArgsManager args;
};

TEST_F(ConfigFilesTest, NoFile)
{
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    EXPECT_TRUE(args.m_store.config_sections.empty());
    EXPECT_EQ(args.GetConfigFilePath(), dir.Path() / "zarnock.conf");
}

// Only a missing default file is skipped: one that is there but cannot be
// opened holds settings the user meant, and the start is refused with its
// path rather than run without them.
TEST_F(ConfigFilesTest, DefaultFileThatCannotBeOpenedIsRefused)
{
    const std::filesystem::path conf{dir.Path() / "zarnock.conf"};
    // A link to itself: there, and no open reaches a file.
    std::filesystem::create_symlink("zarnock.conf", conf);
    std::string error;
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "config file \"" + conf.string() +
                         "\" could not be opened: Too many levels of symbolic links (40). Make it readable "
                         "for the node, or move it away to start without it.");
    // A link to nothing is a configuration on a disk not mounted now, or
    // moved away: the start is refused naming where the link leads.
    std::filesystem::remove(conf);
    std::filesystem::create_symlink("gone.conf", conf);
    error.clear();
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "config file \"" + conf.string() + "\" is a link to '" +
                         (dir.Path() / "gone.conf").string() +
                         "', which does not exist. Put the configuration file back where the link leads, or "
                         "remove the link to start without it.");
    // Once it is removed, the start goes on without a configuration file.
    std::filesystem::remove(conf);
    error.clear();
    EXPECT_TRUE(Read({}, error)) << error;
}

TEST_F(ConfigFilesTest, MainFileErrors)
{
    struct Case {
        std::vector<std::string> words;
        std::string make_dir; // created before reading
        std::string error;
    };
    const Case cases[] = {
        // The system's reason follows the file's name.
        {{"-conf=missing.conf"},
         "",
         "specified config file \"" + Path("missing.conf") + "\" could not be opened: " + MISSING + "."},
        {{"-conf=" + Path("abs.conf")},
         "",
         "specified config file \"" + Path("abs.conf") + "\" could not be opened: " + MISSING + "."},
        {{}, "zarnock.conf", "Config file \"" + Path("zarnock.conf") + "\" is a directory."},
        {{"-conf=sub"}, "sub", "Config file \"" + Path("sub") + "\" is a directory."},
        {{"-noconf", "-datadir=" + Path("gone")},
         "",
         "specified data directory \"" + Path("gone") + "\" does not exist."},
        // A name the system cannot look up is an unopenable file, not a
        // thrown file-system error.
        {{"-conf=" + std::string(5000, 'c')},
         "",
         "specified config file \"" + Path(std::string(5000, 'c')) +
             "\" could not be opened: File name too long (36)."},
    };
    for (const auto& c : cases) {
        if (!c.make_dir.empty()) std::filesystem::create_directories(dir.Path() / c.make_dir);
        std::string error;
        EXPECT_FALSE(Read(c.words, error));
        EXPECT_EQ(error, c.error);
        if (!c.make_dir.empty()) std::filesystem::remove(dir.Path() / c.make_dir);
    }
}

TEST_F(ConfigFilesTest, NoConf)
{
    WriteTextFile(dir.Path(), "zarnock.conf", "foo=1\n");
    std::string error;
    ASSERT_TRUE(Read({"-noconf"}, error)) << error;
    EXPECT_EQ(args.GetConfigFilePath(), fs::path{});
    EXPECT_FALSE(args.IsOptionSet("-foo"));
}

TEST_F(ConfigFilesTest, RelativeConfUnderBaseDirectory)
{
    WriteTextFile(dir.Path(), "my.conf", "foo=base\n");
    WriteTextFile(dir.Path(), "regtest/my.conf", "foo=network\n");
    std::filesystem::create_directories(dir.Path() / "regtest");
    SelectBaseChainParams(ChainType::Regtest);
    std::string error;
    ASSERT_TRUE(Read({"-regtest", "-conf=my.conf"}, error)) << error;
    EXPECT_EQ(args.GetConfigFilePath(), dir.Path() / "my.conf");
    EXPECT_EQ(args.GetStringOption("-foo", ""), "base");
}

TEST_F(ConfigFilesTest, LineErrorsAndNotices)
{
    const std::string conf_error{
        "conf cannot be set in the configuration file; use includeconf= if you want to include additional config "
        "files"};
    struct Case {
        std::string text;
        bool ignore_invalid_keys;
        bool ok;
        std::string error;
        std::string warning;
    };
    const std::string conf{"\"" + Path("zarnock.conf") + "\""};
    const Case cases[] = {
        {"conf=x\n", true, false, conf_error, ""},
        {"noconf=1\n", true, false, conf_error, ""},
        {"main.conf=x\n", true, false, conf_error, ""},
        // A name that is no slip of a known option's may be a password a
        // paste put on a line of its own: named by its length and place.
        {"unknownname=1\n", true, true, "",
         "Ignoring unknown configuration value <11 characters> on line 1 of " + conf},
        {"[main]\nunknownname=1\n", true, true, "",
         "Ignoring unknown configuration value main.<11 characters> on line 2 of " + conf},
        {"unknownname=1\n", false, false, "Invalid configuration value <11 characters> on line 1 of " + conf,
         ""},
        {"[main]\nunknownname=1\n", false, false,
         "Invalid configuration value main.<11 characters> on line 2 of " + conf, ""},
        // A name that is not text (a binary file read as one) is not shown.
        {"key\xff\x01=1\n", true, true, "",
         "Ignoring unknown configuration value (a name that is not text) on line 1 of " + conf},
        {"key\xff\x01=1\n", false, false,
         "Invalid configuration value (a name that is not text) on line 1 of " + conf, ""},
        // A name holding a byte order mark is no slip of a known one: it is
        // named by its length, not shown as the name it looks like.
        {"fo\xEF\xBB\xBFo=1\n", true, true, "",
         "Ignoring unknown configuration value <6 characters> on line 1 of " + conf},
        {"noconnect\n", true, false,
         "parse error on line 1: <9 characters>, if you intended to specify a negated option, use <9 "
         "characters>=1 "
         "instead",
         ""},
        {"reindex=0\n", true, true, "",
         "reindex=1 is set in the configuration file, which will significantly slow down startup. Consider "
         "removing "
         "or commenting out this option for better performance, unless there is currently a condition which "
         "makes "
         "rebuilding the indexes necessary"},
    };
    for (const auto& c : cases) {
        WriteTextFile(dir.Path(), "zarnock.conf", c.text);
        LogCapture log;
        std::string error;
        EXPECT_EQ(Read({}, error, c.ignore_invalid_keys), c.ok) << c.text;
        // A bad line's error names the file it is in.
        EXPECT_EQ(error, c.ok ? "" : "\"" + Path("zarnock.conf") + "\": " + c.error) << c.text;
        if (c.warning.empty()) {
            EXPECT_TRUE(log.Lines().empty()) << c.text;
        } else {
            EXPECT_EQ(log.Lines(), std::vector<std::string>{"[warning] " + c.warning + "\n"}) << c.text;
        }
    }
    // The reindex value is stored as usual.
    EXPECT_EQ(args.GetStringOption("-reindex", ""), "0");
}

TEST_F(ConfigFilesTest, AnUnknownValueIsWarnedAboutWithItsFileAndLine)
{
    WriteTextFile(dir.Path(), "zarnock.conf", "# first\nkey\xff\x01=1\n");
    LogCapture log;
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"[warning] Ignoring unknown configuration value (a name that "
                                       "is not text) on line 2 of \"" +
                                       Path("zarnock.conf") + "\"\n"});
}

TEST_F(ConfigFilesTest, AWideEncodedFileIsRefusedNamingTheFile)
{
    // Both as the main file and as an included one.
    WriteTextFile(dir.Path(), "zarnock.conf", Wide("rpcuser=u\n", 2, true, true));
    std::string error;
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "\"" + Path("zarnock.conf") + "\": the file is UTF-16BE" + SAVE_AS);

    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=wide.conf\n");
    WriteTextFile(dir.Path(), "wide.conf", Wide("rpcuser=u\n", 4, true, false));
    error.clear();
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "\"" + Path("wide.conf") + "\": the file is UTF-32BE" + SAVE_AS);

    // Without a mark, led by a space: not its lines dropped one by one as
    // names that are not text, but the file refused.
    WriteTextFile(dir.Path(), "wide.conf", Wide(" server=1\nrpcuser=u\n", 2, true, false));
    error.clear();
    LogCapture log;
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "\"" + Path("wide.conf") + "\": the file is UTF-16BE" + SAVE_AS);
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find("(a name that is not text)"), std::string::npos) << line;
}

TEST_F(ConfigFilesTest, IncludesOneLevelDeep)
{
    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=a.conf\n[regtest]\nincludeconf=n.conf\n[test]\nincludeconf=t.conf\n");
    WriteTextFile(dir.Path(), "a.conf", "foo=a\nincludeconf=b.conf\n");
    WriteTextFile(dir.Path(), "n.conf", "foo=n\n");
    WriteTextFile(dir.Path(), "t.conf", "foo=t\n");
    WriteTextFile(dir.Path(), "b.conf", "foo=b\n");
    LogCapture log;
    ::testing::internal::CaptureStderr();
    std::string error;
    const bool ok{Read({"-regtest"}, error)};
    const std::string stderr_text{::testing::internal::GetCapturedStderr()};
    ASSERT_TRUE(ok) << error;
    // The network section's include first; the main file's values first of all.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Included configuration file n.conf\n",
                                                         "Included configuration file a.conf\n"}));
    EXPECT_EQ(stderr_text, "warning: -includeconf cannot be used from included files; ignoring -includeconf=b.conf\n");
    EXPECT_EQ(args.GetStringOptionList("-foo"), (std::vector<std::string>{"n", "a"}));
    // Records of included files carry the name as written.
    ASSERT_EQ(args.config_section_records.size(), 2U);
    EXPECT_EQ(args.config_section_records.front().file, Path("zarnock.conf"));
}

TEST_F(ConfigFilesTest, EveryFileIsReadInLinesOfAnyEndAfterAByteOrderMark)
{
    // The main file saved with a byte order mark and CR-only ends, the file
    // it includes with CR CR LF ends and a mark of its own: each line is a
    // line, and no name starts with the mark.
    WriteTextFile(dir.Path(), "zarnock.conf",
                  "\xEF\xBB\xBF"
                  "foo=main\rincludeconf=a.conf\r[regtest]\rbar=net\r");
    WriteTextFile(dir.Path(), "a.conf",
                  "\xEF\xBB\xBF"
                  "baz=a\r\r\nfoo=a\r\r\n");
    LogCapture log;
    std::string error;
    ASSERT_TRUE(Read({"-regtest"}, error)) << error;
    SelectNetwork();
    EXPECT_EQ(args.GetStringOptionList("-foo"), (std::vector<std::string>{"main", "a"}));
    EXPECT_EQ(args.GetStringOption("-bar", ""), "net");
    EXPECT_EQ(args.GetStringOption("-baz", ""), "a");
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find("Ignoring unknown"), std::string::npos) << line;
}

// A mark after the blanks that begin a line (two files joined after an
// indented line, say) is dropped as one at the line's start is, so the name
// is read as written.
TEST_F(ConfigFilesTest, AMarkAfterALinesLeadingBlanksIsDropped)
{
    WriteTextFile(dir.Path(), "zarnock.conf",
                  "foo=1\n\t \xEF\xBB\xBF"
                  "bar=2\n  \xEF\xBB\xBF\xEF\xBB\xBF \tbaz=3\n");
    LogCapture log;
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    SelectNetwork();
    EXPECT_EQ(args.GetStringOption("-bar", ""), "2");
    EXPECT_EQ(args.GetStringOption("-baz", ""), "3");
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find("Ignoring unknown"), std::string::npos) << line;
}

TEST_F(ConfigFilesTest, AnIncludedLineWithAnotherLineBreakIsRefusedByItsNumber)
{
    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=a.conf\n");
    WriteTextFile(dir.Path(), "a.conf", "foo=1\rfoo=localhost\xE2\x80\xA8rpcpassword=Horse7Battery9Staple\r");
    std::string error;
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(
        error,
        "\"" + Path("a.conf") +
            "\": parse error on line 2: (a line holding a line break other than LF, CR or CR LF: VT, FF, "
            "NEL, U+2028 or U+2029; end each line with LF, CR or CR LF)");
}

// An empty includeconf= line names no file: refused naming the line and the
// file that hold it, in the default and a network's section alike.
TEST_F(ConfigFilesTest, AnEmptyIncludeIsRefusedByItsLine)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> words;
        int line;
    };
    const std::vector<Case> cases{
        {"foo=1\nincludeconf=\n", {}, 2},
        {"foo=1\n[regtest]\nincludeconf=\n", {"-regtest"}, 3},
        {"includeconf=  \n", {}, 1},
    };
    for (const Case& c : cases) {
        WriteTextFile(dir.Path(), "zarnock.conf", c.text);
        std::string error;
        EXPECT_FALSE(Read(c.words, error)) << c.text;
        EXPECT_EQ(error,
                  tinyformat::FormatToString("An empty includeconf= on line %d of \"%s\" names no file to "
                                             "include; give the file's name, or remove the line.",
                                             c.line, Path("zarnock.conf")))
            << c.text;
    }
}

TEST_F(ConfigFilesTest, IncludedFilesReadAreKept)
{
    const std::string includes{"includeconf=a.conf\nincludeconf=" + Path("abs.conf") + "\n"};
    WriteTextFile(dir.Path(), "zarnock.conf", includes + "[regtest]\nincludeconf=n.conf\n");
    WriteTextFile(dir.Path(), "a.conf", "includeconf=b.conf\n");
    WriteTextFile(dir.Path(), "abs.conf", "");
    WriteTextFile(dir.Path(), "n.conf", "");
    WriteTextFile(dir.Path(), "b.conf", "");
    ::testing::internal::CaptureStderr();
    std::string error;
    const bool ok{Read({"-regtest"}, error)};
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    // Resolved, in reading order; b.conf, named by an included file, is not read.
    EXPECT_EQ(args.IncludedConfigFilePaths(),
              (std::vector<fs::path>{dir.Path() / "n.conf", dir.Path() / "a.conf", dir.Path() / "abs.conf"}));

    // A later reading replaces the list: a -conf file elsewhere and its own.
    WriteTextFile(dir.Path(), "other/main.conf", "includeconf=other.conf\n");
    WriteTextFile(dir.Path(), "other.conf", "");
    ASSERT_TRUE(Read({"-conf=" + Path("other/main.conf")}, error)) << error;
    EXPECT_EQ(args.IncludedConfigFilePaths(), std::vector<fs::path>{dir.Path() / "other.conf"});
    ASSERT_TRUE(Read({"-noconf"}, error)) << error;
    EXPECT_TRUE(args.IncludedConfigFilePaths().empty());
}

TEST_F(ConfigFilesTest, NetworkChangedByIncludedFile)
{
    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=a.conf\n[regtest]\nincludeconf=r.conf\n");
    WriteTextFile(dir.Path(), "a.conf", "regtest=1\n");
    WriteTextFile(dir.Path(), "r.conf", "foo=r\n");
    LogCapture log;
    ::testing::internal::CaptureStderr();
    std::string error;
    const bool ok{Read({}, error)};
    const std::string stderr_text{::testing::internal::GetCapturedStderr()};
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(args.GetChainName(), "regtest");
    EXPECT_EQ(stderr_text, "warning: -includeconf cannot be used from included files; ignoring -includeconf=r.conf\n");
    SelectNetwork();
    EXPECT_FALSE(args.IsOptionSet("-foo"));
}

TEST_F(ConfigFilesTest, NegatedIncludes)
{
    WriteTextFile(dir.Path(), "a.conf", "foo=a\n");
    std::string error;

    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=a.conf\nnoincludeconf=1\n");
    ASSERT_TRUE(Read({}, error)) << error;
    EXPECT_FALSE(args.IsOptionSet("-foo"));

    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=a.conf\n");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Read({"-noincludeconf"}, error)) << error;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(args.IsOptionSet("-foo"));

    // A double negative is a boolean, not a file name.
    WriteTextFile(dir.Path(), "zarnock.conf", "noincludeconf=0\n");
    EXPECT_THROW(Read({}, error), UniValue::type_error);
}

TEST_F(ConfigFilesTest, IncludeErrors)
{
    std::string error;
    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=extra.conf\n");
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "Failed to include configuration file extra.conf at \"" + Path("extra.conf") +
                         "\": " + MISSING);

    // A file named relative to the data folder by a -conf file elsewhere
    // is looked for in the data folder, not beside that file: the error
    // names the place looked at.
    std::filesystem::create_directory(dir.Path() / "elsewhere");
    WriteTextFile(dir.Path() / "elsewhere", "o.conf", "includeconf=inc.conf\n");
    WriteTextFile(dir.Path() / "elsewhere", "inc.conf", "foo=1\n");
    EXPECT_FALSE(Read({"-conf=" + Path("elsewhere/o.conf")}, error));
    EXPECT_EQ(error,
              "Failed to include configuration file inc.conf at \"" + Path("inc.conf") + "\": " + MISSING);

    std::filesystem::create_directory(dir.Path() / "extra.conf");
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "Included config file \"" + Path("extra.conf") + "\" is a directory.");

    const std::string long_name(5000, 'i');
    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=" + long_name + "\n");
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "Failed to include configuration file " + long_name + " at \"" + Path(long_name) +
                         "\": File name too long (36)");

    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=bad.conf\n");
    WriteTextFile(dir.Path(), "bad.conf", "\n-foo=1\n");
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(
        error,
        "\"" + Path("bad.conf") +
            "\": parse error on line 2: -foo=<1 character>, options in configuration file must be specified "
            "without leading -");
}

TEST_F(ConfigFilesTest, FilesThatFailToReadAreRefused)
{
    // The process's own memory at offset 0 opens and fails to read: the
    // files must not pass for empty ones.
    std::filesystem::create_symlink("/proc/self/mem", dir.Path() / "zarnock.conf");
    std::string error;
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "Config file \"" + Path("zarnock.conf") + "\" could not be read.");
    EXPECT_FALSE(Read({"-conf=zarnock.conf"}, error));
    EXPECT_EQ(error, "Config file \"" + Path("zarnock.conf") + "\" could not be read.");

    std::filesystem::remove(dir.Path() / "zarnock.conf");
    WriteTextFile(dir.Path(), "zarnock.conf", "foo=1\nincludeconf=failing.conf\n");
    std::filesystem::create_symlink("/proc/self/mem", dir.Path() / "failing.conf");
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error, "Failed to include configuration file failing.conf at \"" + Path("failing.conf") + "\"");
}

// A device node with the null device's numbers (the test's own, never the
// system's) reads as an empty configuration; a huge file is refused before
// it is read, its size and the limit told.
TEST_F(ConfigFilesTest, NullDeviceIsEmptyAndLargeFilesAreRefused)
{
    std::string error;
    const fs::path null_node{dir.Path() / "null"};
    if (mknod(null_node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        ASSERT_TRUE(Read({"-conf=" + null_node.string()}, error)) << error;
        EXPECT_TRUE(args.m_store.config_sections.empty());
        WriteTextFile(dir.Path(), "zarnock.conf", "foo=1\nincludeconf=null\n");
        ASSERT_TRUE(Read({}, error)) << error;
        EXPECT_TRUE(args.IsOptionSet("-foo"));
    }
    const fs::path large{dir.Path() / "large.conf"};
    {
        const int fd{::open(large.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)};
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
        ::close(fd);
    }
    const std::string too_large{
        " is 4294967296 bytes long, more than the 67108864 bytes such a file is read at; "};
    EXPECT_FALSE(Read({"-conf=large.conf"}, error));
    EXPECT_EQ(error, "Config file " + Path("large.conf") + too_large +
                         "put the configuration file itself there, or choose another one with -conf=<file>.");
    WriteTextFile(dir.Path(), "zarnock.conf", "includeconf=large.conf\n");
    EXPECT_FALSE(Read({}, error));
    EXPECT_EQ(error,
              "Included config file " + Path("large.conf") + too_large +
                  "put the configuration file itself there, or remove the includeconf=large.conf line.");
}

TEST_F(ConfigFilesTest, DataDirFromFile)
{
    const fs::path other{dir.Path() / "other"};
    std::filesystem::create_directory(other);
    WriteTextFile(dir.Path(), "zarnock.conf", "datadir=" + other.string() + "\nincludeconf=inc.conf\n");
    // Relative includes resolve against the directory before the file was read.
    WriteTextFile(dir.Path(), "inc.conf", "foo=first\n");
    WriteTextFile(dir.Path(), "other/inc.conf", "foo=second\n");
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    EXPECT_EQ(args.GetStringOption("-foo", ""), "first");
    // The command line's -datadir outranks the file's.
    EXPECT_EQ(args.GetBaseDataDir(), dir.Path());

    // Without one, the file's datadir governs the lookups after reading...
    TestArgsManager other_args;
    other_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    other_args.AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    WriteTextFile(dir.Path(), "c.conf", "datadir=" + other.string() + "\n");
    ASSERT_TRUE(other_args.Parse({"-conf=" + Path("c.conf")}, error));
    ASSERT_TRUE(other_args.ReadConfigFiles(error)) << error;
    EXPECT_EQ(other_args.GetBaseDataDir(), other);

    // ...and a missing one fails once everything was read.
    WriteTextFile(dir.Path(), "c.conf", "datadir=" + Path("missing") + "\n");
    EXPECT_FALSE(other_args.ReadConfigFiles(error));
    EXPECT_EQ(error, "specified data directory \"" + Path("missing") + "\" does not exist.");
    // A file there is said to be no directory.
    WriteTextFile(dir.Path(), "c.conf", "datadir=" + Path("inc.conf") + "\n");
    EXPECT_FALSE(other_args.ReadConfigFiles(error));
    EXPECT_EQ(error, "specified data directory \"" + Path("inc.conf") + "\" is not a directory.");
    // A text that is not UTF-8 names no path: refused by the option's name,
    // its stray byte shown.
    WriteTextFile(dir.Path(), "c.conf", "datadir=\xff\n");
    EXPECT_FALSE(other_args.ReadConfigFiles(error));
    EXPECT_EQ(error,
              "The path given with -datadir, '\\xff', is not UTF-8 text and cannot be used; give the path "
              "as UTF-8 text with -datadir (rename a folder or file whose name is not).");
}

TEST_F(ConfigFilesTest, MergedValuesAndPrecedence)
{
    WriteTextFile(dir.Path(), "zarnock.conf", "foo=default_main\n"
                                  "net=default_net\n"
                                  "includeconf=common.conf\n"
                                  "[regtest]\n"
                                  "foo=regtest_main\n"
                                  "includeconf=regtest.conf\n"
                                  "[test]\n"
                                  "foo=test_main\n"
                                  "[foo]\n");
    WriteTextFile(dir.Path(), "common.conf", "bar=common\nfoo=common_default\n");
    WriteTextFile(dir.Path(), "regtest.conf", "bar=regtest_inc\n[regtest]\nbaz=r\n");
    std::filesystem::create_directories(dir.Path() / "regtest");
    WriteTextFile(dir.Path(), "regtest/settings.json", R"({"foo": "from_settings", "bar": "settings_bar"})");

    std::string error;
    ASSERT_TRUE(Read({"-regtest", "-foo=cmd"}, error)) << error;
    SelectNetwork();
    ASSERT_TRUE(args.ReadSettingsFile());

    // Command line, then settings file, then the network section, then the
    // default section (where the main file's value comes first).
    EXPECT_EQ(args.GetStringOption("-foo", ""), "cmd");
    EXPECT_EQ(args.GetStringOptionList("-foo"),
              (std::vector<std::string>{"cmd", "from_settings", "regtest_main", "default_main", "common_default"}));
    EXPECT_EQ(args.GetStringOption("-bar", ""), "settings_bar");
    args.m_store.rw_settings.erase("bar");
    EXPECT_EQ(args.GetStringOption("-bar", ""), "regtest_inc");
    EXPECT_EQ(args.GetStringOption("-baz", ""), "r");
    // Network-only options ignore the default section off the main network.
    EXPECT_FALSE(args.IsOptionSet("-net"));
    EXPECT_EQ(args.GetDefaultSectionOnlyOptions(), (std::set<std::string>{"-net"}));
    const auto unknown{args.GetUnknownSections()};
    ASSERT_EQ(unknown.size(), 1U);
    EXPECT_EQ(unknown.front().name, "foo");
    EXPECT_EQ(unknown.front().line, 9);

    // Without the command line the settings file wins; forced values beat all.
    std::string words_error;
    ASSERT_TRUE(args.Parse({"-regtest"}, words_error));
    EXPECT_EQ(args.GetStringOption("-foo", ""), "from_settings");
    args.m_store.rw_settings.clear();
    EXPECT_EQ(args.GetStringOption("-foo", ""), "regtest_main");
    args.ForceSetOption("-foo", "forced");
    EXPECT_EQ(args.GetStringOption("-foo", ""), "forced");

    // On the main network the default section counts, first value first.
    TestArgsManager main_args;
    for (const char* name : {"-datadir=<dir>", "-includeconf=<file>", "-regtest", "-testnet", "-chain=<chain>",
                             "-foo", "-bar", "-baz"}) {
        main_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    main_args.AddArg("-net", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::OPTIONS);
    ASSERT_TRUE(main_args.Parse({"-datadir=" + dir.Path().string()}, error));
    ASSERT_TRUE(main_args.ReadConfigFiles(error, true)) << error;
    main_args.SelectNetworkSection("main");
    EXPECT_EQ(main_args.GetStringOption("-foo", ""), "default_main");
    EXPECT_EQ(main_args.GetStringOption("-bar", ""), "common");
    EXPECT_EQ(main_args.GetStringOption("-net", ""), "default_net");
    EXPECT_FALSE(main_args.IsOptionSet("-baz"));
}

TEST_F(ConfigFilesTest, ResolveConfigPathRules)
{
    std::string error;
    ASSERT_TRUE(Read({}, error));
    SelectBaseChainParams(ChainType::Regtest);
    args.ResetDataDirCache();
    EXPECT_EQ(ResolveConfigPath(args, "/abs/file", true), fs::path{"/abs/file"});
    EXPECT_EQ(ResolveConfigPath(args, "", true), fs::path{});
    EXPECT_EQ(ResolveConfigPath(args, "rel", false), dir.Path() / "rel");
    EXPECT_EQ(ResolveConfigPath(args, "rel", true), dir.Path() / "regtest" / "rel");
}

TEST_F(ConfigFilesTest, ConfigText)
{
    EXPECT_TRUE(args.ReadConfigText("foo=1\n[regtest]\nbar=2\n"));
    EXPECT_EQ(args.GetStringOption("-foo", ""), "1");
    EXPECT_EQ(args.config_section_records.size(), 1U);
    EXPECT_FALSE(args.ReadConfigText("unknownname=1\n"));
    EXPECT_FALSE(args.IsOptionSet("-foo"));
    EXPECT_FALSE(args.m_config_path);
}

} // namespace
