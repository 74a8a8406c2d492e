// A private key pasted as the value of an option, as an unknown option's or
// section's name, on a configuration line or into settings.json: the
// registry's, the configuration parser's, the settings reader's and the
// shared option messages' errors and warnings name it by its length and keep
// the rest of their words. These texts reach the screen, RPC replies and
// debug.log.
#include <common/chainparams/chainparams.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/net/net_permissions.h>
#include <common/options/args.h>
#include <common/options/settings.h>
#include <common/startup/logging_init.h>
#include <common/texts/messages.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/option_error_texts.h>
#include <test/fixtures/private_key_texts.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

//! What follows a duplicate member's text: the way out, for a file the user edits.
const std::string DUPLICATE_WAY_OUT{
    ". Correct or remove one of those members, or remove the file, which will "
    "reset settings to default values."};

using Outcomes = std::vector<std::pair<std::string, std::string>>;

// The one option this file registers on its own is -settings, with this flag; the others come from
// the shared registration that the helpers below forward to.
constexpr unsigned int ANY{ArgsManager::ANY_VALUE};

// The helpers from here to DeploymentError pin with_password to false, so the registry under test
// holds no password option. Expected texts depend on that: the listing test gives a member
// "rpcpasword" and expects "<10 characters>", because there is no registered name it could be a
// slip of. Keep the flag the same in all of them, or the cases stop describing one set of options.
void RegisterOptions(ArgsManager& args)
{
    option_error_texts::RegisterOptions(args, /*with_password=*/false);
}

// Gives back the refusal as text, or "no error" when the words are accepted. The double-negative
// test relies on that second answer.
std::string CommandLineError(const std::vector<std::string>& words)
{
    return option_error_texts::CommandLineError(words, /*with_password=*/false);
}

// With ignore_invalid_keys true, an unknown name yields the logged warning, which ends in a line
// break; with false it yields the error that stops the read, "Invalid configuration value ...",
// without one. The expected strings below differ in the same way.
std::string ConfigOutcome(const std::string& text, bool ignore_invalid_keys)
{
    return option_error_texts::ConfigOutcome(text, ignore_invalid_keys, /*with_password=*/false);
}

using option_error_texts::ErrorOf;

// Each settings pair is a member's name and its value as JSON text, not as a plain string. So
// {"uacomment", "1"} stands for the number 1, and a string value has to arrive with its quotes,
// which is why callers pass it through to_json() first.
std::string Listing(const std::vector<std::string>& words, const std::string& config = "",
                    const std::vector<std::pair<std::string, std::string>>& settings = {})
{
    return option_error_texts::StartupListing(words, config, settings, /*with_password=*/false);
}

// Takes one whole word, such as -vbparams=... or -testactivationheight=..., and gives back the
// text with which its value is refused.
std::string DeploymentError(const std::string& word)
{
    return option_error_texts::DeploymentError(word, /*with_password=*/false);
}

//! The line without the blanks the configuration parser trims.
std::string Trimmed(const std::string& text) { return text.substr(text.find_first_not_of(' ')); }

TEST(PastedOptionValues, TheCommandLineNamesThemByTheirLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        // The expected name is computed from the exact text that was typed, so forms of a key with
        // different lengths need no table of expected strings.
        const std::string n{test::NamedByLength(t)};
        // Each pair holds the text the program produced, then the text it should have produced.
        // Dashes, the slash, a known section and a known option stay as typed and are not counted;
        // the unknown part and the value are named separately. So "--" + t + "=1" keeps its two
        // dashes, names t by its length and turns the value 1 into "<1 character>".
        const Outcomes outcomes{
            {CommandLineError({"-unknown=" + t}), "Invalid parameter -unknown=" + n},
            {CommandLineError({"-" + t}), "Invalid parameter -" + n},
            {CommandLineError({"--" + t + "=1"}), "Invalid parameter --" + n + "=<1 character>"},
            {CommandLineError({"/" + t}), "Invalid parameter /" + n},
            // A known name refused for its section reads as typed.
            {CommandLineError({"-main.dbcache=" + t}), "Invalid parameter -main.dbcache=" + n},
            {CommandLineError({"-" + t + ".dbcache=4"}),
             "Invalid parameter -" + n + ".dbcache=<1 character>"},
            {CommandLineError({"-main." + t + "=4"}), "Invalid parameter -main." + n + "=<1 character>"},
            {ErrorOf([&] {
                 // Parsing accepts any word for -chain; the name is refused only when the chain
                 // type is asked for. That call throws, and ErrorOf turns the exception into text
                 // that can be compared like the other outcomes.
                 TestArgsManager args;
                 RegisterOptions(args);
                 ParseCommandLineWords(args, {"-chain=" + t});
                 args.GetChainTypeOrThrow();
             }),
             "Unknown chain " + n + "."},
        };
        // UnexpectedOutcomes gives an empty string when there is nothing to report, so a failure
        // prints the offending outcomes themselves, and pasted.name tells which form of the key
        // was in use.
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

TEST(PastedOptionValues, ADoubleNegativeWarningNamesTheValueByItsLength)
{
    // The warning comes only for a value that reads as the number 0: "0x"
    // before the key makes every form read so.
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        // The capture has to exist before the words are parsed, since the warning is logged during
        // parsing. A new one for each key keeps the previous key's line out of the comparison.
        LogCapture log;
        // The double negative is accepted and only warned about, so the parse itself must report
        // no error.
        EXPECT_EQ(CommandLineError({"-nolisten=0x" + pasted.text}), "no error");
        std::string logged;
        // All captured lines are joined and compared as one string, so a second, unexpected line
        // fails the test as surely as a wrong one.
        for (const std::string& line : log.Lines())
            logged += line;
        // The warning shows the option without its "no", as -listen, and the counted value
        // includes the "0x" prefix: a key text of 64 characters is named as 66.
        EXPECT_EQ(test::UnexpectedOutcomes(
                      {{logged, "[warning] Parsed potentially confusing double-negative -listen=" +
                                    test::NamedByLength("0x" + pasted.text) + "\n"}},
                      pasted.key),
                  "")
            << pasted.name;
    }
}

TEST(PastedOptionValues, TheConfigurationParserNamesThemByTheirLength)
{
    const std::string dash{", options in configuration file must be specified without leading -"};
    const std::string hint{", if you intended to specify a negated option, use "};
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        // Lengths must be taken after trimming, because the parser counts what is left of the
        // line. Trimmed drops leading spaces only, and needs at least one other character: for a
        // blank text find_first_not_of returns npos and substr throws.
        const std::string t{Trimmed(pasted.text)};
        const std::string n{test::NamedByLength(t)};
        // A line without "=" that starts with "no" is read as an attempted negation, and the
        // prefix is part of the name that gets counted. For a trimmed text of 64 characters this
        // is the name for 66, and it appears twice in the message, once as the line and once in
        // the hint.
        const std::string no{test::NamedByLength("no" + t)};
        const Outcomes outcomes{
            {ConfigOutcome(t + "\n", true), "parse error on line 1: " + n},
            {ConfigOutcome("-" + t + "\n", true),
             "parse error on line 1: " + test::NamedByLength("-" + t) + dash},
            {ConfigOutcome("-" + t + "=1\n", true),
             "parse error on line 1: " + test::NamedByLength("-" + t) + "=<1 character>" + dash},
            {ConfigOutcome("-dbcache=" + t + "\n", true), "parse error on line 1: -dbcache=" + n + dash},
            {ConfigOutcome("no" + t + "\n", true), "parse error on line 1: " + no + hint + no + "=1 instead"},
            {ConfigOutcome(t + "=1\n", true),
             "[warning] Ignoring unknown configuration value " + n + " on line 1 of \"zarnock.conf\"\n"},
            {ConfigOutcome("[regtest]\n" + t + "=1\n", true),
             "[warning] Ignoring unknown configuration value regtest." + n +
                 " on line 2 of \"zarnock.conf\"\n"},
            {ConfigOutcome(t + "=1\n", false),
             "Invalid configuration value " + n + " on line 1 of \"zarnock.conf\""},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

TEST(PastedOptionValues, TheSettingsReaderNamesThemByTheirLength)
{
    TempLogDir dir;
    // Writes the text as settings.json, reads it back and returns the errors joined together, or
    // an empty string if there were none. Each call overwrites the same file but starts with empty
    // values and errors, so no case sees what an earlier one left.
    const auto read = [&](const std::string& json) {
        const std::filesystem::path path{WriteTextFile(dir.Path(), "settings.json", json)};
        std::map<std::string, UniValue> values;
        std::vector<std::string> errors;
        common::ReadSettingsJson(path, values, errors);
        std::string outcome;
        for (const std::string& error : errors)
            outcome += error;
        return outcome;
    };
    // The messages quote the file's full path, so the expected texts need the same directory and
    // file name that the lambda writes to.
    const std::string path{(dir.Path() / "settings.json").string()};
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        // The quotes are added by hand and nothing is escaped. This works as long as the key text
        // holds no quote, backslash or control character; such a text would have to go through a
        // JSON writer.
        const std::string member{"\"" + t + "\""};
        // The array case expects a message that describes the kind of JSON found and repeats
        // nothing of its content. In the duplicate cases a known section survives: "main." + t is
        // reported as "main." followed by the length of t alone, not of the whole member name.
        const Outcomes outcomes{
            {read("[" + member + "]"),
             "Settings file " + path +
                 " is not a settings file (it holds a JSON array, not a JSON object) "
                 "and is left as it is; choose another path with -settings=<file>."},
            {read("{" + member + ": 1, " + member + ": 2}"), "Found duplicate key " + test::NamedByLength(t) +
                                                                 " in settings file " + path +
                                                                 DUPLICATE_WAY_OUT},
            {read("{\"main." + t + "\": 1, \"main." + t + "\": 2}"),
             "Found duplicate key main." + test::NamedByLength(t) + " in settings file " + path +
                 DUPLICATE_WAY_OUT},
            {common::QuoteSettingName(t), test::NamedByLength(t)},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

TEST(PastedOptionValues, AnUnknownSettingsNameIsNamedByItsLength)
{
    TempLogDir dir;
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        TestArgsManager args;
        RegisterOptions(args);
        // Added on top of the shared set for this test. No word below gives it a value, so the
        // read falls back to settings.json in the chain's own directory.
        args.AddArg("-settings=<file>", "", ANY, OptionsCategory::OPTIONS);
        SelectBaseChainParams(ChainType::Regtest);
        ParseCommandLineWords(args, {"-datadir=" + dir.Path().string(), "-regtest"});
        // The settings file belongs to the selected chain, so it goes into the regtest folder
        // under -datadir, and the folder must exist before the file is written. The directory is
        // shared by all rounds of the loop; create_directories accepts a folder that is already
        // there.
        std::filesystem::create_directories(dir.Path() / "regtest");
        WriteTextFile(dir.Path() / "regtest", "settings.json", "{\"" + pasted.text + "\": 1}");
        // Capturing starts after the options are parsed and the file is written, so that only what
        // the read itself logs is compared.
        LogCapture log;
        // An unknown member is not an error: the read succeeds and the name shows up only in the
        // log. If the read did fail, ASSERT_TRUE leaves the test at once instead of comparing a
        // meaningless log.
        ASSERT_TRUE(args.ReadSettingsFile());
        std::string logged;
        for (const std::string& line : log.Lines())
            logged += line;
        EXPECT_EQ(test::UnexpectedOutcomes({{logged, "[warning] Ignoring unknown rw_settings value " +
                                                         test::NamedByLength(pasted.text) + "\n"}},
                                           pasted.key),
                  "")
            << pasted.name;
    }
}

// The listing of every option's value that start-up writes to debug.log:
// a key given as the value of an option that takes free text, a word or a
// number, as a section's or a settings member's name, or as the value of a
// settings member that names no option, is named by its length there.
TEST(PastedOptionValues, TheStartUpListingNamesThemByTheirLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        const std::string n{test::NamedByLength(t)};
        // The configuration parser trims the blanks around a value.
        const std::string c{Trimmed(t)};
        // Two lengths are kept apart: n for the text as given on the command line or in the
        // settings, cn for what remains of it after the configuration parser has trimmed it.
        const std::string cn{test::NamedByLength(c)};
        const std::string json{UniValue{t}.to_json()};
        // For a registered option, a JSON string is counted without its quotes, and an array is
        // judged item by item, so "x" stays readable beside the key. Under an unknown name the
        // whole JSON text is counted: if t has 64 characters and needs no escaping, its JSON form
        // has 66 and {"x":...} around it makes 72. The name "dbcach" is shown because it is close
        // to the registered dbcache, yet its value is still named by length.
        const Outcomes outcomes{
            {Listing({"-uacomment=" + t}), "Command-line arg: uacomment=" + n + "\n"},
            {Listing({"-blocknotify=echo " + t}),
             "Command-line arg: blocknotify=" + test::NamedByLength("echo " + t) + "\n"},
            {Listing({"-dbcache=" + t}), "Command-line arg: dbcache=" + n + "\n"},
            {Listing({"-debug=" + t}), "Command-line arg: debug=" + n + "\n"},
            {Listing({}, "uacomment=" + c + "\n"), "Config file arg: uacomment=" + cn + "\n"},
            {Listing({}, "[" + c + "]\nuacomment=x\n"), "Config file arg: [" + cn + "] uacomment=\"x\"\n"},
            {Listing({}, "", {{"uacomment", json}}), "Setting file arg: uacomment = " + n + "\n"},
            {Listing({}, "", {{"uacomment", "[\"x\"," + json + "]"}}),
             "Setting file arg: uacomment = [\"x\"," + n + "]\n"},
            {Listing({}, "", {{"dbcache", json}}), "Setting file arg: dbcache = " + n + "\n"},
            // No slip of an option's name here (no password option is
            // registered): named by its length, as its warning names it.
            {Listing({}, "", {{"rpcpasword", json}}), "Setting file arg: <10 characters> = " + n + "\n"},
            {Listing({}, "", {{"rpcpasword", "{\"x\":" + json + "}"}}),
             "Setting file arg: <10 characters> = " + test::NamedByLength("{\"x\":" + json + "}") + "\n"},
            {Listing({}, "", {{"dbcach", json}}), "Setting file arg: dbcach = " + n + "\n"},
            {Listing({}, "", {{t, "1"}}), "Setting file arg: " + n + " = <1 character>\n"},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

//! The error of the whitelist option `text` (permissions@address).
std::string PermissionError(const std::string& text)
{
    // The permissions and the direction are only there because the parser needs somewhere to write
    // them. Neither they nor the returned result is looked at; the error text is the whole
    // outcome, and it stays empty if the parser sets none.
    WhitelistPermissions whitelist;
    WhitelistDirection direction;
    bilingual_str error;
    ParseWhitelistOption(text, whitelist, direction, error);
    return error.untranslated;
}

TEST(PastedOptionValues, TheSharedMessagesAndCommonOptionsNameThemByTheirLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        const std::string n{test::NamedByLength(t)};
        // In host and port texts the host stays readable, and the quotes around the whole remain
        // even when parts inside are named by length; a lone port or amount loses its quotes once
        // it is replaced by a length. For -testactivationheight, a bad height keeps the known name
        // "segwit@", while a bad name is counted together with its height: t + "@1" is two
        // characters longer than t. The amount message takes its option without the dash and adds
        // it itself.
        const Outcomes outcomes{
            {InvalidPortErrorMessage("-port", t).untranslated, "Invalid port specified in -port: " + n},
            {InvalidHostPortErrorMessage("-bind", "127.0.0.1:" + t).untranslated,
             "Invalid port specified in -bind: '127.0.0.1:" + n + "'"},
            {InvalidHostPortErrorMessage("-whitebind", t + "@127.0.0.1:" + t).untranslated,
             "Invalid port specified in -whitebind: '" + n + "@127.0.0.1:" + n + "'"},
            {InvalidAmountErrorMessage("minrelaytxfee", t).untranslated,
             "Invalid amount for -minrelaytxfee=<amount>: " + n},
            {PermissionError(t + "@127.0.0.1"), "Invalid P2P permission: " + n},
            {DeploymentError("-vbparams=testdummy:" + t + ":1"), "Invalid nStartTime (" + n + ")"},
            {DeploymentError("-vbparams=testdummy:1:" + t), "Invalid nTimeout (" + n + ")"},
            {DeploymentError("-vbparams=" + t + ":0:1"), "Invalid deployment (" + n + ")"},
            {DeploymentError("-testactivationheight=segwit@" + t),
             "Invalid height value (segwit@" + n + ") for -testactivationheight=name@height."},
            {DeploymentError("-testactivationheight=" + t + "@1"),
             "Invalid name (" + test::NamedByLength(t + "@1") + ") for -testactivationheight=name@height."},
            {DeploymentError("-testactivationheight=" + t),
             "Invalid format (" + n + ") for -testactivationheight=name@height."},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

// A key with one stray separator in its middle, where the program splits
// the text into a section and a name, a name and a height, or the items of a
// list: each piece is short enough to pass as a word, so the whole text is
// judged and named by its length.
TEST(PastedOptionValues, AKeySplitByAStraySeparatorIsNamedByItsLength)
{
    TempLogDir dir;
    const std::string path{(dir.Path() / "settings.json").string()};
    for (const char separator : {'.', '@', ':', ','}) {
        for (const test::PastedKey& pasted : test::SplitPrivateKeys(separator)) {
            const std::string& t{pasted.text};
            const std::string n{test::NamedByLength(t)};
            // The same member is written twice to provoke the duplicate error, the one message of
            // the settings reader that repeats a member's name.
            const std::filesystem::path file{
                WriteTextFile(dir.Path(), "settings.json", "{\"" + t + "\": 1, \"" + t + "\": 2}")};
            std::map<std::string, UniValue> values;
            std::vector<std::string> errors;
            common::ReadSettingsJson(file, values, errors);
            // Not const, since cases that fit only some separators are appended further down. The
            // check for an empty error list matters: front() on an empty vector is undefined,
            // whereas an empty text simply fails the comparison. Where the separator is one that
            // the option itself splits on, the expected text changes. With ":" the third field of
            // -vbparams ends at the stray colon, and with "," or "@" the first permission ends
            // there, so only the piece before it is counted. With "@" the height of t + "@1" is
            // refused before its name is looked at.
            Outcomes outcomes{
                {CommandLineError({"-" + t + "=1"}), "Invalid parameter -" + n + "=<1 character>"},
                {CommandLineError({"-" + t}), "Invalid parameter -" + n},
                {ConfigOutcome(t + "=1\n", true),
                 "[warning] Ignoring unknown configuration value " + n + " on line 1 of \"zarnock.conf\"\n"},
                {ConfigOutcome("[regtest]\n" + t + "=1\n", true),
                 "[warning] Ignoring unknown configuration value regtest." + n +
                     " on line 2 of \"zarnock.conf\"\n"},
                {ConfigOutcome(t + "=1\n", false),
                 "Invalid configuration value " + n + " on line 1 of \"zarnock.conf\""},
                {errors.empty() ? "" : errors.front(),
                 "Found duplicate key " + n + " in settings file " + path + DUPLICATE_WAY_OUT},
                {common::QuoteSettingName(t), n},
                {Listing({}, "", {{t, "1"}}), "Setting file arg: " + n + " = <1 character>\n"},
                {DeploymentError("-testactivationheight=" + t),
                 separator == '@' ? "Invalid height value (" + n + ") for -testactivationheight=name@height."
                                  : "Invalid format (" + n + ") for -testactivationheight=name@height."},
                {DeploymentError("-testactivationheight=" + t + "@1"),
                 (separator == '@' ? "Invalid height value (" : "Invalid name (") +
                     test::NamedByLength(t + "@1") + ") for -testactivationheight=name@height."},
                {DeploymentError("-vbparams=testdummy:1:" + t),
                 "Invalid nTimeout (" +
                     (separator == ':' ? test::NamedByLength(t.substr(0, t.find(':'))) : n) + ")"},
                {PermissionError(t + "@127.0.0.1"),
                 "Invalid P2P permission: " + (separator == ',' || separator == '@'
                                                   ? test::NamedByLength(t.substr(0, t.find(separator)))
                                                   : n)},
            };
            // A host reads as given, so a stray ":" (which ends the host) is
            // left out here.
            if (separator != ':') {
                outcomes.push_back({InvalidHostPortErrorMessage("-bind", "127.0.0.1:" + t).untranslated,
                                    "Invalid port specified in -bind: '127.0.0.1:" + n + "'"});
            }
            // A stray colon shifts the fields of -vbparams. For t = "aa:bb", the value "aa:bb:1"
            // has aa as its deployment and bb as its start time, while "testdummy:aa:bb" has aa as
            // its start time. Both are refused for the start time, which also shows that the times
            // are checked before the deployment's name.
            if (separator == ':') {
                const std::string d{t.substr(0, t.find(':'))};
                const std::string s{t.substr(t.find(':') + 1)};
                outcomes.push_back(
                    {DeploymentError("-vbparams=" + t + ":1"), "Invalid nStartTime (" + test::NamedByLength(s) + ")"});
                outcomes.push_back(
                    {DeploymentError("-vbparams=testdummy:" + t), "Invalid nStartTime (" + test::NamedByLength(d) + ")"});
            }
            EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
        }
    }
}

TEST(PastedOptionValues, TheLoggingOptionsNameThemByTheirLength)
{
    // The lists of levels and categories are taken from the logger itself, so the expected
    // messages keep up when a category or level is added.
    const std::string levels{KzLog::Logger::LogLevelsText()};
    const std::string categories{GetGlobalLogger().LogCategoriesText()};
    // Parses one word into a fresh registry and applies only the step that handles it: levels_too
    // selects the -loglevel step, otherwise the step for -debug and -debugexclude runs. Passing
    // the wrong flag would leave the word unexamined.
    const auto outcome = [](const std::string& word, bool levels_too) {
        TestArgsManager args;
        RegisterOptions(args);
        ParseCommandLineWords(args, {word});
        const auto result{levels_too ? init::ApplyLoggingLevels(args) : init::SetLoggingCategories(args)};
        return result ? std::string{"no error"} : util::ResultErrorMessage(result).untranslated;
    };
    // The category and level are counted as one value, colon included, even when one half is
    // valid: "net:" adds four characters to the key's length and ":debug" adds six.
    const auto category_level = [&](const std::string& value) {
        return "Unsupported category-specific logging level -loglevel=" + test::NamedByLength(value) +
               ". Expected -loglevel=<category>:<loglevel>. Valid categories: " + categories +
               ". Valid loglevels: " + levels + ".";
    };
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        const std::string n{test::NamedByLength(t)};
        const Outcomes outcomes{
            {outcome("-debug=" + t, false), "Unsupported logging category -debug=" + n + "."},
            {outcome("-debugexclude=" + t, false), "Unsupported logging category -debugexclude=" + n + "."},
            {outcome("-loglevel=" + t, true),
             "Unsupported global logging level -loglevel=" + n + ". Valid values: " + levels + "."},
            {outcome("-loglevel=net:" + t, true), category_level("net:" + t)},
            {outcome("-loglevel=" + t + ":debug", true), category_level(t + ":debug")},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
    // The logger is shared by the whole process, so categories that the calls above may have
    // switched on are turned off before other tests run. A failed EXPECT_EQ does not leave the
    // function, so this line is reached in that case too.
    GetGlobalLogger().DisableCategory(KzLog::ALL);
}

TEST(PastedOptionValues, ShortValuesReadAsWritten)
{
    // A free-text value of eight characters and fewer is shown as before,
    // nine are not; a word up to 32 characters is shown; an unknown
    // option's value is never shown.
    const Outcomes outcomes{
        {CommandLineError({"-bogus=12345678"}), "Invalid parameter -bogus=<8 characters>"},
        {CommandLineError({"-bogus=123456789"}), "Invalid parameter -bogus=<9 characters>"},
        {CommandLineError({"-rpcallowx"}), "Invalid parameter -rpcallowx"},
        {ConfigOutcome("nolisten\n", true), "parse error on line 1: nolisten, if you intended to specify a "
                                            "negated option, use nolisten=1 instead"},
        {InvalidPortErrorMessage("-port", "12ab").untranslated, "Invalid port specified in -port: '12ab'"},
        {InvalidHostPortErrorMessage("-bind", "node.example:x").untranslated,
         "Invalid port specified in -bind: 'node.example:x'"},
        {InvalidAmountErrorMessage("dustrelayfee", "abc").untranslated,
         "Invalid amount for -dustrelayfee=<amount>: 'abc'"},
        {Listing({"-uacomment=12345678"}), "Command-line arg: uacomment=\"12345678\"\n"},
        {Listing({"-uacomment=123456789"}), "Command-line arg: uacomment=<9 characters>\n"},
        // Paths stay whole, however long.
        {Listing({"-datadir=/home/someone/a/long/path/to/the/node/data"}),
         "Command-line arg: datadir=\"/home/someone/a/long/path/to/the/node/data\"\n"},
    };
    // No private key is involved in these cases, so the key argument is empty and only the texts
    // matter.
    EXPECT_EQ(test::UnexpectedOutcomes(outcomes, ""), "");
}

} // namespace
