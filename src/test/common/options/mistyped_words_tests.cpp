// A word the user meant to pick from a known set, or a number written as
// text, mistyped where an option, its value, a section, a configuration or
// settings name, a logging category, a deployment or a sighash name goes:
// the error or warning shows it as written while it has at most 32
// characters, and names it by its length when a private key (every form of
// which is longer) stands in its place. The value of an unknown option is
// never shown, as it may be a mistyped password's.
#include <common/chainparams/chainparams.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/net/net_permissions.h>
#include <common/options/args.h>
#include <common/options/settings.h>
#include <common/script/quoted_input.h>
#include <common/startup/logging_init.h>
#include <common/textforms/core_io.h>
#include <common/texts/messages.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/option_error_texts.h>
#include <test/fixtures/private_key_texts.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>
#include <util/strings/string.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

void RegisterOptions(ArgsManager& args) { option_error_texts::RegisterOptions(args, /*with_password=*/true); }

std::string CommandLineError(const std::vector<std::string>& words)
{
    return option_error_texts::CommandLineError(words, /*with_password=*/true);
}

std::string ConfigOutcome(const std::string& text, bool ignore_invalid_keys)
{
    return option_error_texts::ConfigOutcome(text, ignore_invalid_keys, /*with_password=*/true);
}

using option_error_texts::ErrorOf;

std::string Listing(const std::vector<std::string>& words, const std::string& config = "",
                    const std::vector<std::pair<std::string, std::string>>& settings = {})
{
    return option_error_texts::StartupListing(words, config, settings, /*with_password=*/true);
}

std::string DeploymentError(const std::string& word)
{
    return option_error_texts::DeploymentError(word, /*with_password=*/true);
}

std::string LoggingError(const std::string& word, bool levels)
{
    TestArgsManager args;
    RegisterOptions(args);
    ParseCommandLineWords(args, {word});
    const auto result{levels ? init::ApplyLoggingLevels(args) : init::SetLoggingCategories(args)};
    GetGlobalLogger().DisableCategory(KzLog::ALL);
    return result ? std::string{"no error"} : util::ResultErrorMessage(result).untranslated;
}

std::string PermissionError(const std::string& text)
{
    WhitelistPermissions whitelist;
    WhitelistDirection direction;
    bilingual_str error;
    ParseWhitelistOption(text + "@127.0.0.1", whitelist, direction, error);
    return error.untranslated;
}

//! The text without the blanks around it, which the configuration parser
//! trims.
std::string Trimmed(const std::string& text)
{
    const size_t first{text.find_first_not_of(' ')};
    return first == std::string::npos ? std::string{} : text.substr(first);
}

using TextFn = std::function<std::string(const std::string&)>;

std::string Same(const std::string& text) { return text; }

//! One place a word goes: `outcome` of the text put there, `expected` for
//! the part the error names (`part` of the text) as the error shows it;
//! `word` is the mistyped word, and a key stands after `key_prefix` (digits
//! that keep a number one).
struct Row
{
    std::string name;
    std::string word;
    TextFn outcome;
    TextFn expected;
    //! The quotes of a word shown as written.
    std::string quote{};
    std::string key_prefix{};
    TextFn part{[](const std::string& text) { return text; }};
    //! The text whose length decides whether the part is shown: the whole
    //! field the part is a piece of (empty: the part itself).
    TextFn whole{};
};

//! The text of `row` whose length decides whether its part of `text` is shown.
std::string Judged(const Row& row, const std::string& text) { return row.whole ? row.whole(text) : row.part(text); }

//! An unknown configuration name as its warning shows it, from `shown`,
//! the name as the rows show a word: as written only while it is a slip of
//! the known "fallbackfee" (a longer word may be a pasted password), else
//! by its length with the line `line` of the file.
std::string ConfigShown(const std::string& shown, int line)
{
    const std::string place{" on line " + std::to_string(line) + " of \"zarnock.conf\""};
    if (shown.starts_with("<")) return shown + place;
    if (EditDistance(shown, "fallbackfee") <= 2) return shown + place;
    return test::NamedByLength(shown) + place;
}

std::vector<Row> Rows()
{
    const std::string dash{", options in configuration file must be specified without leading -"};
    return {
        {"unknown option", "fallbackfeee", [](auto& t) { return CommandLineError({"-" + t + "=0.0002"}); },
         [](auto& s) { return "Invalid parameter -" + s + "=<6 characters>"; }},
        {"unknown option, no value", "rpcconect", [](auto& t) { return CommandLineError({"-" + t}); },
         [](auto& s) { return "Invalid parameter -" + s; }},
        {"unknown section of a known option", "regtestnet",
         [](auto& t) { return CommandLineError({"-" + t + ".dbcache=4"}); },
         [](auto& s) { return "Invalid parameter -" + s + ".dbcache=<1 character>"; }},
        {"unknown name in a known section", "dbcachesize",
         [](auto& t) { return CommandLineError({"-main." + t + "=4"}); },
         [](auto& s) { return "Invalid parameter -main." + s + "=<1 character>"; }},
        {"-chain", "regtestnet",
         [](auto& t) {
             return ErrorOf([&] {
                 TestArgsManager args;
                 RegisterOptions(args);
                 ParseCommandLineWords(args, {"-chain=" + t});
                 args.GetChainTypeOrThrow();
             });
         },
         [](auto& s) { return "Unknown chain " + s + "."; }},
        {"configuration name", "fallbackfeee", [](auto& t) { return ConfigOutcome(t + "=1\n", false); },
         [](auto& s) { return "Invalid configuration value " + ConfigShown(s, 1); }, "", "", Trimmed},
        {"configuration name, ignored", "fallbackfeee",
         [](auto& t) { return ConfigOutcome(t + "=1\n", true); },
         [](auto& s) { return "[warning] Ignoring unknown configuration value " + ConfigShown(s, 1) + "\n"; },
         "", "", Trimmed},
        {"configuration name in a section", "fallbackfeee",
         [](auto& t) { return ConfigOutcome("[regtest]\n" + t + "=1\n", true); },
         [](auto& s) {
             return "[warning] Ignoring unknown configuration value regtest." + ConfigShown(s, 2) + "\n";
         },
         "", "", Trimmed},
        {"configuration name with a dash", "fallbackfeee",
         [](auto& t) { return ConfigOutcome("-" + t + "=1\n", true); },
         [dash](auto& s) { return "parse error on line 1: " + s + "=<1 character>" + dash; }, "", "",
         [](const std::string& t) { return "-" + t; }},
        {"settings name", "fallbackfeee", [](auto& t) { return common::QuoteSettingName(t); },
         [](auto& s) { return s; }},
        {"settings name in a section", "fallbackfeee",
         [](auto& t) { return common::QuoteSettingName("main." + t); }, [](auto& s) { return "main." + s; }},
        {"-debug", "mempoolxx", [](auto& t) { return LoggingError("-debug=" + t, false); },
         [](auto& s) { return "Unsupported logging category -debug=" + s + "."; }},
        {"-debugexclude", "mempoolxx", [](auto& t) { return LoggingError("-debugexclude=" + t, false); },
         [](auto& s) { return "Unsupported logging category -debugexclude=" + s + "."; }},
        {"-loglevel", "debuggingx", [](auto& t) { return LoggingError("-loglevel=" + t, true); },
         [](auto& s) {
             return "Unsupported global logging level -loglevel=" + s +
                    ". Valid values: " + KzLog::Logger::LogLevelsText() + ".";
         }},
        {"-vbparams deployment", "TestDummy",
         [](auto& t) { return DeploymentError("-vbparams=" + t + ":1:2"); },
         [](auto& s) { return "Invalid deployment (" + s + ")"; }, "", "", Same,
         [](const std::string& t) { return t + ":1:2"; }},
        {"-vbparams start", "16000000000x",
         [](auto& t) { return DeploymentError("-vbparams=testdummy:" + t + ":1"); },
         [](auto& s) { return "Invalid nStartTime (" + s + ")"; }, "", "", Same,
         [](const std::string& t) { return "testdummy:" + t + ":1"; }},
        {"-vbparams timeout", "16000000000x",
         [](auto& t) { return DeploymentError("-vbparams=testdummy:1:" + t); },
         [](auto& s) { return "Invalid nTimeout (" + s + ")"; }, "", "", Same,
         [](const std::string& t) { return "testdummy:1:" + t; }},
        {"-testactivationheight height", "2147483647",
         [](auto& t) { return DeploymentError("-testactivationheight=segwit@" + t); },
         [](auto& s) {
             return "Invalid height value (segwit@" + s + ") for -testactivationheight=name@height.";
         }},
        {"-testactivationheight height of an unknown name", "2147483647",
         [](auto& t) { return DeploymentError("-testactivationheight=nope@" + t); },
         [](auto& s) { return "Invalid height value (" + s + ") for -testactivationheight=name@height."; },
         "", "", [](const std::string& t) { return "nope@" + t; }},
        {"-testactivationheight name", "segwittaproot",
         [](auto& t) { return DeploymentError("-testactivationheight=" + t + "@9"); },
         [](auto& s) { return "Invalid name (" + s + ") for -testactivationheight=name@height."; }, "", "",
         [](const std::string& t) { return t + "@9"; }},
        {"-testactivationheight format", "segwit2147",
         [](auto& t) { return DeploymentError("-testactivationheight=" + t); },
         [](auto& s) { return "Invalid format (" + s + ") for -testactivationheight=name@height."; }},
        {"port", "abcdefghij", [](auto& t) { return InvalidPortErrorMessage("-port", t).untranslated; },
         [](auto& s) { return "Invalid port specified in -port: " + s; }, "'"},
        {"port of a host", "abcdefghij",
         [](auto& t) { return InvalidHostPortErrorMessage("-bind", "127.0.0.1:" + t).untranslated; },
         [](auto& s) { return "Invalid port specified in -bind: '127.0.0.1:" + s + "'"; }, "", "", Same,
         [](const std::string& t) { return "127.0.0.1:" + t; }},
        {"P2P permission in a list", "bloomfilterx", [](auto& t) { return PermissionError("noban," + t); },
         [](auto& s) { return "Invalid P2P permission: " + s; }, "'", "", Same,
         [](const std::string& t) { return "noban," + t + "@127.0.0.1"; }},
        {"amount", "0.00001000x",
         [](auto& t) { return InvalidAmountErrorMessage("minrelaytxfee", t).untranslated; },
         [](auto& s) { return "Invalid amount for -minrelaytxfee=<amount>: " + s; }, "'"},
        {"P2P permission", "bloomfilterx", [](auto& t) { return PermissionError(t); },
         [](auto& s) { return "Invalid P2P permission: " + s; }, "'", "", Same,
         [](const std::string& t) { return t + "@127.0.0.1"; }},
        // The start-up listing of the options' values in debug.log.
        {"listing: section name", "regtestnetx",
         [](auto& t) { return Listing({}, "[" + t + "]\nuacomment=x\n"); },
         [](auto& s) { return "Config file arg: [" + s + "] uacomment=\"x\"\n"; }},
        {"listing: word value", "mempoolxx", [](auto& t) { return Listing({"-debug=" + t}); },
         [](auto& s) { return "Command-line arg: debug=" + s + "\n"; }, "\""},
        {"listing: number value", "450000000000", [](auto& t) { return Listing({"-dbcache=" + t}); },
         [](auto& s) { return "Command-line arg: dbcache=" + s + "\n"; }, "\"", "450"},
        {"listing: settings word value", "mempoolxx",
         [](auto& t) {
             return Listing({}, "", {{"debug", "[" + UniValue{t}.to_json() + "]"}});
         },
         [](auto& s) { return "Setting file arg: debug = [" + s + "]\n"; }, "\""},
        {"sighash name", "SINGLE|anyonecanpay",
         [](auto& t) { return util::ResultErrorMessage(SighashFromName(t)).untranslated; },
         [](auto& s) { return s + " is not a valid sighash parameter."; }, "'"},
    };
}

//! `word` in its quotes.
std::string Quoted(const std::string& word, const std::string& quote) { return quote + word + quote; }

TEST(MistypedWords, EachRowShowsTheWordAsWritten)
{
    for (const Row& row : Rows()) {
        ASSERT_GT(row.word.size(), MAX_QUOTED_INPUT_LENGTH) << row.name;
        ASSERT_LE(Judged(row, row.word).size(), MAX_QUOTED_WORD_LENGTH) << row.name;
        EXPECT_EQ(row.outcome(row.word), row.expected(Quoted(row.part(row.word), row.quote))) << row.name;
    }
}

TEST(MistypedWords, EachRowNamesAKeyInThePlaceOfTheWordByItsLength)
{
    for (const Row& row : Rows()) {
        for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
            const std::string text{row.key_prefix + pasted.text};
            EXPECT_EQ(
                test::UnexpectedOutcomes(
                    {{row.outcome(text), row.expected(test::NamedByLength(row.part(text)))}}, pasted.key),
                "")
                << row.name << ", " << pasted.name;
        }
    }
}

// Up to 32 characters a word is shown, past that it is named by its length:
// the limit of each row, on a word of each of those lengths.
TEST(MistypedWords, ThirtyTwoCharactersAreShownAndThirtyThreeAreNot)
{
    for (const Row& row : Rows()) {
        // The text whose length is judged has the length asked for.
        std::string word{row.word};
        word.resize(MAX_QUOTED_WORD_LENGTH - (Judged(row, word).size() - word.size()), 'x');
        ASSERT_EQ(Judged(row, word).size(), MAX_QUOTED_WORD_LENGTH) << row.name;
        EXPECT_EQ(row.outcome(word), row.expected(Quoted(row.part(word), row.quote))) << row.name;
        word += 'x';
        EXPECT_EQ(row.outcome(word), row.expected(test::NamedByLength(row.part(word)))) << row.name;
    }
}

// The value of an unknown option, or of one refused for its section, is
// named by its length only, however short: a mistyped -rpcpassword holds a
// password. A secret option's double negative hides its value too.
TEST(MistypedWords, AnUnknownOptionsValueIsNeverShown)
{
    const std::string dash{", options in configuration file must be specified without leading -"};
    EXPECT_EQ(CommandLineError({"-rpcpasword=hunter2"}), "Invalid parameter -rpcpasword=<7 characters>");
    EXPECT_EQ(CommandLineError({"--rpcpasword=hunter2"}), "Invalid parameter --rpcpasword=<7 characters>");
    EXPECT_EQ(CommandLineError({"-main.rpcpassword=hunter2"}),
              "Invalid parameter -main.rpcpassword=<7 characters>");
    EXPECT_EQ(CommandLineError({"-rpcpasword="}), "Invalid parameter -rpcpasword=");
    EXPECT_EQ(ConfigOutcome("-rpcpassword=hunter2\n", true),
              "parse error on line 1: -rpcpassword=<7 characters>" + dash);
    LogCapture log;
    EXPECT_EQ(CommandLineError({"-norpcpassword=0"}), "no error");
    std::string logged;
    for (const std::string& line : log.Lines())
        logged += line;
    EXPECT_EQ(logged, "[warning] Parsed potentially confusing double-negative -rpcpassword=****\n");
    // The start-up listing names such a settings member's value by its
    // length, and still hides a secret option's.
    EXPECT_EQ(Listing({"-rpcpassword=hunter2"}, "",
                      {{"rpcpasword", "\"hunter2\""}, {"rpcpassword", "\"hunter2\""}}),
              "Setting file arg: rpcpassword = ****\nSetting file arg: rpcpasword = <7 characters>\n"
              "Command-line arg: rpcpassword=****\n");
}

// A secret option negated with a value other than 0 or 1 is a password
// typed after a slip of the name: read as a double negative it would set the
// secret to "1". It is refused, from the command line and a configuration
// file, its value named by its length only.
TEST(MistypedWords, ANegatedSecretOptionTakesNoValueButZeroOrOne)
{
    const auto refusal{[](const std::string& name) {
        return "Negating of -" + name +
               " takes no value but 0 or 1: the value given (<9 characters>) is not shown, as it may be the "
               "secret; write -" +
               name + "=<value> to set it";
    }};
    const std::vector<std::pair<std::string, std::string>> command_line{
        {"-norpcpassword=Hq7ZpassX", refusal("rpcpassword")},
        {"--norpcpassword=Hq7ZpassX", refusal("rpcpassword")},
        {"-NORPCPASSWORD=Hq7ZpassX", refusal("rpcpassword")},
        {"-norpcpassword=000000000", refusal("rpcpassword")},
        {"-norpcpassword=0", "no error"},
        {"-norpcpassword=1", "no error"},
        {"-norpcpassword=", "no error"},
        {"-norpcpassword", "no error"},
    };
    for (const auto& [typed, expected] : command_line)
        EXPECT_EQ(CommandLineError({typed}), expected) << typed;
    EXPECT_EQ(ConfigOutcome("norpcpassword=Hq7ZpassX\n", false), refusal("rpcpassword"));
    EXPECT_EQ(ConfigOutcome("[regtest]\nnorpcpassword=Hq7ZpassX\n", false), refusal("rpcpassword"));
    // Other options keep the double negative's reading.
    EXPECT_EQ(CommandLineError({"-nolisten=abcdefghi"}), "no error");
}

// A secret option written with a blank for its "=" ("-rpcpassword hunter2x")
// leaves its value as the next word: shown by its length only, as an
// unknown option (a value that starts with "-") and as the node's stray
// token. A stray token elsewhere is shown only when it reads as an option's
// name without its "-".
TEST(MistypedWords, AWordAfterASecretOptionWithoutItsEqualsSignIsNotShown)
{
    const std::string after{" after -rpcpassword written without its \"=\" (not shown: it may be its value; "
                            "write -rpcpassword=<value>)"};
    const std::vector<std::pair<std::vector<std::string>, std::string>> command_line{
        {{"-rpcpassword", "-hunter2xLong"}, "Invalid parameter <13 characters>" + after},
        {{"--RPCPASSWORD", "-hunter2"}, "Invalid parameter <8 characters>" + after},
        {{"-rpcpassword", "-listen"}, "no error"},
        // With its "=" the next word is an option of its own, named.
        {{"-rpcpassword=pw", "-hunter2x"}, "Invalid parameter -hunter2x"},
        {{"-listen", "-hunter2x"}, "Invalid parameter -hunter2x"},
    };
    for (const auto& [words, expected] : command_line)
        EXPECT_EQ(CommandLineError(words), expected) << words.back();

    TestArgsManager args;
    RegisterOptions(args);
    const std::string secret{
        " after -rpcpassword (not shown: it may be its value; write -rpcpassword=<value>)"};
    const std::vector<std::tuple<std::string, std::string, std::string>> stray{
        {"hunter2x", "-rpcpassword", "<8 characters>" + secret},
        {"hunter2x", "-rpcpassword=correct", "<8 characters>" + secret},
        {"regtest", "--RpcPassword", "<7 characters>" + secret},
        {"hunter2x", "-listen", "<8 characters>"},
        {"pw", "-regtest", "<2 characters>"},
        // A slip of an option's name without its "-" is named.
        {"regtest", "-listen", "'regtest'"},
        {"dbcach", "-listen", "'dbcach'"},
    };
    for (const auto& [word, before, expected] : stray)
        EXPECT_EQ(args.ShownStrayWord(word, before), expected) << word << " after " << before;
}

// A configuration line without "=" is shown in its parse error only when it
// names an option (or a slip of one): otherwise it may be a password written
// on the line after its option's, or the wrapped end of one, and is named
// by its length.
TEST(MistypedWords, AConfigurationLineWithoutValueIsShownOnlyWhenItNamesAnOption)
{
    const std::string dash{", options in configuration file must be specified without leading -"};
    const std::string hint{", if you intended to specify a negated option, use "};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"rpcpassword=\n\nhunter2\n", "parse error on line 3: <7 characters>"},
        {"rpcpassword=Kwz9\nQvx\n", "parse error on line 2: <3 characters>"},
        {"[main]\nrpcpassword=Kwz9\n  Qvx  \n", "parse error on line 3: <3 characters>"},
        {"nohunter\n", "parse error on line 1: <8 characters>" + hint + "<8 characters>=1 instead"},
        {"-hunter2\n", "parse error on line 1: <8 characters>" + dash},
        {"[hunter2\n", "parse error on line 1: <8 characters>"},
        {"dbcache\n", "parse error on line 1: dbcache"},
        {"DBcach\n", "parse error on line 1: DBcach"},
        {"nolisten\n", "parse error on line 1: nolisten" + hint + "nolisten=1 instead"},
        {"-listen\n", "parse error on line 1: -listen" + dash},
        {"[regtest\n", "parse error on line 1: [regtest"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ConfigOutcome(text, false), expected) << text;
}

} // namespace
