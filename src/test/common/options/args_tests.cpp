/*
 * Checks how options are registered, how command-line words and configuration text become stored
 * values, and how password arguments are blanked in place. Most tests register options first,
 * since Parse refuses an unknown one unless fallback flags are set, then compare the stored values
 * as JSON along with the error text. A new Parse drops the command-line values of the previous one
 * but keeps the registrations, so one object can serve several parses in a test. Several tests
 * read the manager's own containers directly and so depend on their layout as well as on results.
 * Misuse that stops the program is checked in death tests.
 */
#include <common/options/args.h>

#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Flags without a restriction. Tests add one with |, and lookups are compared with the exact
// combination, so an extra bit would show.
constexpr unsigned int ANY{ArgsManager::ANY_VALUE};

// Registry.

TEST(ArgsRegistryTest, NameAndHelpParameter)
{
    TestArgsManager args;
    args.AddArg("-datadir=<dir>", "Data directory", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-server", "Server", ANY | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::RPC_SERVER);
    const auto& options{args.m_registered.at(OptionsCategory::OPTIONS)};
    // Asserted first, because at() below would throw on a missing name and hide the reason for the
    // failure.
    ASSERT_TRUE(options.contains("-datadir"));
    // Registration splits the text at "=": the name keeps its dash and the help parameter keeps
    // the "=".
    EXPECT_EQ(options.at("-datadir").help_param, "=<dir>");
    EXPECT_EQ(options.at("-datadir").help_text, "Data directory");
    EXPECT_EQ(args.m_registered.at(OptionsCategory::RPC_SERVER).at("-server").help_param, "");
    // The flag is also mirrored in a set of names, which has to stay in step with the registered
    // options.
    EXPECT_EQ(args.m_network_section_only, (std::set<std::string>{"-server"}));
    EXPECT_EQ(args.LookupOptionFlags("-datadir"), ANY);
}

// The check of each value read: it sees the value as written, its option's
// name and flags and where it was read, and its refusal stops the reading
// with its text before the value is stored.
TEST(ArgsRegistryTest, OptionValueCheckSeesEveryValueAndRefusesBeforeStoring)
{
    TestArgsManager args;
    args.AddArg("-host", "", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-secret", "", ANY | ArgsManager::SENSITIVE_VALUE, OptionsCategory::OPTIONS);
    std::vector<std::string> seen;
    // Records each call as "name|flags|value|place" and refuses the value "bad". The name arrives
    // without its dash, in lower case and without a "no" prefix, so both -host=a and -nohost=c are
    // recorded under host.
    args.SetOptionValueCheck([&seen](const std::string& name, unsigned int flags, std::string_view value,
                                     bool in_config_file) -> std::optional<std::string> {
        seen.push_back(name + "|" + std::to_string(flags) + "|" + std::string{value} + "|" +
                       (in_config_file ? "file" : "line"));
        if (value == "bad") return "refused " + name;
        return std::nullopt;
    });
    std::string error;
    // Four words give three records. For -nohost=c the check gets "c" itself, before the negation
    // turns the value into a boolean.
    ASSERT_TRUE(args.Parse({"-host=a", "-SECRET=b", "-nohost=c", "-host"}, error)) << error;
    const std::string any{std::to_string(ANY)};
    const std::string sensitive{std::to_string(ANY | ArgsManager::SENSITIVE_VALUE)};
    // A word without "=" holds no value to check.
    EXPECT_EQ(seen, (std::vector<std::string>{"host|" + any + "|a|line", "secret|" + sensitive + "|b|line",
                                              "host|" + any + "|c|line"}));

    // Reading stops at the second word: the value before it stays stored, and "z" is not reached.
    // A failed Parse can therefore leave some values behind.
    EXPECT_FALSE(args.Parse({"-host=a", "-host=bad", "-host=z"}, error));
    EXPECT_EQ(error, "refused host");
    EXPECT_EQ(args.CommandLineJson(), R"({"host":["a"]})");
    EXPECT_FALSE(args.Parse({"-nohost=bad"}, error));
    EXPECT_EQ(error, "refused host");
    // The "a" left by the parse before is gone, so old values are dropped even when the new parse
    // fails.
    EXPECT_EQ(args.CommandLineJson(), "{}");

    seen.clear();
    std::istringstream text{"host=x\n[regtest]\nhost=bad\nhost=y\n"};
    // Ignoring invalid keys does not soften a refused value: reading still fails at host=bad, and
    // host=y is not seen.
    EXPECT_FALSE(args.ReadConfigStream(text, "zarnock.conf", error, /*ignore_invalid_keys=*/true));
    EXPECT_EQ(error, "refused host");
    EXPECT_EQ(seen, (std::vector<std::string>{"host|" + any + "|x|file", "host|" + any + "|bad|file"}));
    {
        // The store is reached directly here, so its lock is taken by hand.
        LockGuard lock{args.m_args_lock};
        // The refused value was the first in [regtest], and nothing was stored before the check,
        // so not even an empty section remains.
        EXPECT_FALSE(args.m_store.config_sections.contains("regtest"));
    }

    // Without a check every value is stored.
    args.SetOptionValueCheck({});
    ASSERT_TRUE(args.Parse({"-host=bad"}, error)) << error;
    EXPECT_EQ(args.CommandLineJson(), R"({"host":["bad"]})");
}

TEST(ArgsRegistryTest, HiddenBesideVisible)
{
    TestArgsManager args;
    args.AddArg("-help", "Help", ANY, OptionsCategory::OPTIONS);
    // Registers names alone; their help text is empty.
    args.RegisterHiddenArgs({"-h", "-?"});
    args.AddArg("-c", "", ANY | ArgsManager::DEBUG_HELP, OptionsCategory::CONNECTION);
    // One name may stand in the hidden category beside a visible one, and the lookup then answers
    // with the visible option's flags. Two visible categories may not share a name, as the death
    // tests below show.
    args.AddArg("-c", "", ANY, OptionsCategory::HIDDEN);
    EXPECT_EQ(args.LookupOptionFlags("-c"), ANY | ArgsManager::DEBUG_HELP);
    EXPECT_EQ(args.LookupOptionFlags("-h"), ANY);
    EXPECT_EQ(args.m_registered.at(OptionsCategory::HIDDEN).at("-?").help_text, "");
}

TEST(ArgsRegistryTest, FallbackFlags)
{
    TestArgsManager args;
    EXPECT_EQ(args.LookupOptionFlags("-unknown"), std::nullopt);
    // From here on an unregistered name gets these flags instead of none, so Parse accepts
    // -unknown=5 and its value reads back like a registered option's.
    args.SetFallbackFlags(0x01);
    EXPECT_EQ(args.LookupOptionFlags("-unknown"), 0x01U);
    std::string error;
    EXPECT_TRUE(args.Parse({"-unknown=5"}, error)) << error;
    EXPECT_EQ(args.GetStringOption("-unknown", ""), "5");
    // Passing no value restores the strict behaviour.
    args.SetFallbackFlags(std::nullopt);
    EXPECT_EQ(args.LookupOptionFlags("-unknown"), std::nullopt);
}

TEST(ArgsRegistryTest, Commands)
{
    TestArgsManager args;
    args.AddArg("-a", "", ANY, OptionsCategory::COMMAND_OPTIONS);
    args.AddArg("-b", "", ANY, OptionsCategory::COMMAND_OPTIONS);
    // Until a command is registered, the first word that is no option may be anything. The first
    // AddCommand ends that, and registering command options alone does not.
    EXPECT_TRUE(args.m_any_command);
    // The options a command accepts have to be registered before it, or AddCommand stops the
    // program.
    args.AddCommand("run", "Run it", {"-a"});
    args.AddCommand("bare", "No options");
    EXPECT_FALSE(args.m_any_command);
    // Commands are looked up by their plain name, without a dash, and are told from options by
    // this flag.
    EXPECT_EQ(args.LookupOptionFlags("run"), static_cast<unsigned int>(ArgsManager::COMMAND));
    EXPECT_EQ(args.m_registered.at(OptionsCategory::COMMANDS).at("run").help_param, "");
    EXPECT_TRUE(args.m_command_options.contains("run"));
    // A command without options of its own gets no entry. A missing entry means that it accepts no
    // command option, which the check on "bare" below relies on.
    EXPECT_FALSE(args.m_command_options.contains("bare"));

    std::string error;
    // Parse accepts -b although "run" does not take it; matching options to the command is left to
    // CheckCommandOptions, which has to be called separately.
    ASSERT_TRUE(args.Parse({"-a=1", "-b=2", "run"}, error)) << error;
    std::vector<std::string> errors;
    EXPECT_FALSE(args.CheckCommandOptions("run", &errors));
    EXPECT_EQ(errors, (std::vector<std::string>{"The -b option cannot be used with the 'run' command."}));
    errors.clear();
    // With no entry to consult, both options that were given are reported.
    EXPECT_FALSE(args.CheckCommandOptions("bare", &errors));
    EXPECT_EQ(errors, (std::vector<std::string>{"The -a option cannot be used with the 'bare' command.",
                                                 "The -b option cannot be used with the 'bare' command."}));
    // The error list may be left out when just the verdict is wanted.
    EXPECT_FALSE(args.CheckCommandOptions("bare"));

    ASSERT_TRUE(args.Parse({"-a=1", "run"}, error)) << error;
    EXPECT_TRUE(args.CheckCommandOptions("run", &errors));

    TestArgsManager none;
    // With no command options registered there is nothing to misuse, so even an unknown command
    // passes.
    EXPECT_TRUE(none.CheckCommandOptions("anything"));
}

TEST(ArgsRegistryTest, SingleCliCommand)
{
    TestArgsManager args;
    // Passes while no such command is registered at all.
    args.CheckSingleCliCommand();
    args.AddArg("-getinfo", "", ANY, OptionsCategory::CLI_COMMANDS);
    args.AddArg("-netinfo", "", ANY, OptionsCategory::CLI_COMMANDS);
    args.AddArg("-generate", "", ANY, OptionsCategory::CLI_COMMANDS);
    std::string error;
    ASSERT_TRUE(args.Parse({"-netinfo"}, error));
    args.CheckSingleCliCommand();
    // Three are given, and the negated -nogenerate counts among them. The message lists them
    // alphabetically, neither as typed nor as registered.
    ASSERT_TRUE(args.Parse({"-netinfo", "-getinfo", "-nogenerate"}, error));
    // Caught by hand so that the message can be compared as well as the type.
    try {
        args.CheckSingleCliCommand();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only one of -generate, -getinfo, -netinfo may be specified.");
    }
}

TEST(ArgsRegistryTest, ClearOptions)
{
    TestArgsManager args;
    args.AddArg("-a", "", ANY | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::OPTIONS);
    args.AddCommand("run", "");
    std::string error;
    // The option must come before the command: after "run" each word is kept as a command word,
    // which is how "x" gets there.
    ASSERT_TRUE(args.Parse({"-a=1", "run", "x"}, error));
    // Fills a second part of the store, to show that clearing reaches forced values too.
    args.ForceSetOption("-f", "1");
    args.ClearOptions();
    EXPECT_TRUE(args.m_registered.empty());
    EXPECT_TRUE(args.m_network_section_only.empty());
    EXPECT_TRUE(args.m_store.command_line_values.empty());
    EXPECT_TRUE(args.m_store.forced_values.empty());
    // Command words and the command switch stay.
    EXPECT_EQ(args.m_command_words, (std::vector<std::string>{"run", "x"}));
    // The switch stays off although the command that turned it off is no longer registered.
    EXPECT_FALSE(args.m_any_command);
}

// Each statement runs in a child process, so it builds its own manager and leaves the test's
// process alone. The second argument is a regular expression matched against the error output,
// hence the escaped parentheses. It quotes the asserted expression, so rewording an assertion in
// the code means changing it here too.
TEST(ArgsRegistryDeathTest, Assertions)
{
    // The COMMAND flag is kept for AddCommand; an option may not carry it.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-x", "", ArgsManager::COMMAND, OptionsCategory::OPTIONS);
        },
        "\\(flags & ArgsManager::COMMAND\\) == 0");
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-x", "", ANY, OptionsCategory::OPTIONS);
            args.AddArg("-x", "", ANY, OptionsCategory::CONNECTION);
        },
        "!arg_map.second.contains\\(arg_name\\)");
    // Hiding an option does not excuse a repeat within the hidden category: the insertion finds
    // the name taken and reports that in ret.second.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-x", "", ANY, OptionsCategory::HIDDEN);
            args.AddArg("-x", "", ANY, OptionsCategory::HIDDEN);
        },
        "ret.second");
    // A word is cut at "=" before it is matched with a command, so a name containing one could not
    // be found.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddCommand("a=b", "");
        },
        "cmd.find\\('='\\) == std::string::npos");
    // A word with a leading dash is read as an option and would not reach the command.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddCommand("-a", "");
        },
        "cmd.at\\(0\\) != '-'");
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddCommand("run", "", {"-missing"});
        },
        "command_has_all_options_defined");
    // -a is registered first so that the assertion on missing options passes and the one on a
    // repeated command is the one that fires.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-a", "", ANY, OptionsCategory::COMMAND_OPTIONS);
            args.AddCommand("run", "", {"-a"});
            args.AddCommand("run", "", {"-a"});
        },
        "ret.second");
    ArgsManager args;
    // An empty name is no assertion failure: it has no "=", and then at(0) throws. The exception
    // can be caught in this process, so no child is needed.
    EXPECT_THROW(args.AddCommand("", ""), std::out_of_range);
}

// Keys and values.

TEST(KeyInfoTest, Split)
{
    struct Case {
        std::string key, name, section;
        bool negated;
    };
    // The section ends at the first dot, so "a.b.c" gives section "a" and name "b.c". A "no"
    // prefix is then taken off the remainder: "test.nofoo" is foo negated in section test. The
    // prefix is cut without regard to words, so "node" becomes "de" negated, and "no" alone leaves
    // an empty name.
    const Case cases[] = {
        {"foo", "foo", "", false},      {"nofoo", "foo", "", true},  {"main.foo", "foo", "main", false},
        {"test.nofoo", "foo", "test", true}, {"a.b.c", "b.c", "a", false}, {"no", "", "", true},
        {"n", "n", "", false},          {"", "", "", false},         {"node", "de", "", true},
        {".x", "x", "", false},
    };
    for (const auto& c : cases) {
        const KeyInfo key{MakeKeyInfo(c.key)};
        EXPECT_EQ(key.name, c.name) << c.key;
        EXPECT_EQ(key.section, c.section) << c.key;
        EXPECT_EQ(key.negated, c.negated) << c.key;
    }
}

TEST(InterpretValueTest, Table)
{
    // A missing value and an empty one are different inputs: no value stands for "-foo", an empty
    // string for "-foo=".
    struct Case {
        std::string key;
        std::optional<std::string> value;
        unsigned int flags;
        std::string result; // JSON, or "" for no result
        std::string error;
        bool warns;
    };
    const std::string forbidden{"Negating of -foo is meaningless and therefore forbidden"};
    const std::string required{"Can not set -foo with no value. Please specify value with -foo=value."};
    // The flags are tested first, so a forbidden negation fails with or without a value. Otherwise
    // a negated key flips its value: "0", "00" and "abc" read as false and give true with a
    // warning, while "1", an empty value and no value give false. A key that is not negated keeps
    // its text unchanged, and VALUE_REQUIRED accepts an empty value but not a missing one.
    const Case cases[] = {
        {"nofoo", std::nullopt, ArgsManager::NO_NEGATION, "", forbidden, false},
        {"nofoo", "1", ArgsManager::NO_NEGATION, "", forbidden, false},
        {"nofoo", "0", ANY, "true", "", true},
        {"nofoo", "00", ANY, "true", "", true},
        {"nofoo", "abc", ANY, "true", "", true},
        {"nofoo", "1", ANY, "false", "", false},
        {"nofoo", "", ANY, "false", "", false},
        {"nofoo", std::nullopt, ANY, "false", "", false},
        {"foo", std::nullopt, ArgsManager::VALUE_REQUIRED, "", required, false},
        {"foo", std::nullopt, ANY, R"("")", "", false},
        {"foo", "", ArgsManager::VALUE_REQUIRED, R"("")", "", false},
        {"foo", "Mixed Case", ANY, R"("Mixed Case")", "", false},
    };
    for (const auto& c : cases) {
        // Created anew for each row, so a warning from one row is not counted in the next.
        LogCapture log;
        std::string error;
        // A null pointer tells the function that the key came without "=".
        const auto result{InterpretValue(MakeKeyInfo(c.key), c.value ? &*c.value : nullptr, c.flags, error)};
        // No result is compared as an empty text. It cannot be confused with an empty string
        // value, whose JSON form is two quotation marks.
        EXPECT_EQ(result ? result->to_json() : "", c.result) << c.key << "=" << c.value.value_or("<none>");
        EXPECT_EQ(error, c.error);
        if (c.warns) {
            // Rows that expect a warning hold a value, so it can be dereferenced here. The warning
            // names the option without its "no".
            EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                       "[warning] Parsed potentially confusing double-negative -foo=" + *c.value + "\n"}));
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

// Command line.

struct CommandLineCase {
    const char* label;
    std::vector<std::string> words;
    bool ok;
    std::string error;
    std::string values;                  // JSON object of the stored lists
    std::vector<std::string> command;    // m_command_words afterwards
};

// GoogleTest finds this function through the type's namespace and uses it to print a row by its
// label. It has to stay beside the struct to be found.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.label; }

// Carries just the parameter type; the rows share no state.
class CommandLineTest : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLineTest, Parse)
{
    const CommandLineCase& c{GetParam()};
    TestArgsManager args;
    // These options are what the rows draw on: -strict cannot be negated, -needs demands a value,
    // and the others are unrestricted.
    args.AddArg("-foo", "", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-datadir=<dir>", "", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-strict", "", ANY | ArgsManager::NO_NEGATION, OptionsCategory::OPTIONS);
    args.AddArg("-needs", "", ANY | ArgsManager::VALUE_REQUIRED, OptionsCategory::OPTIONS);
    args.AddArg("-includeconf=<file>", "", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-b", "", ANY, OptionsCategory::OPTIONS);
    std::string error;
    EXPECT_EQ(args.Parse(c.words, error), c.ok);
    EXPECT_EQ(error, c.error);
    // Compared for refused rows too: words read before the refused one stay stored, as the row
    // with -regtest.foo shows by keeping foo at "2".
    EXPECT_EQ(args.CommandLineJson(), c.values);
    EXPECT_EQ(args.m_command_words, c.command);
}

// Options end at the first word without a dash or slash; that word is lower-cased and cut at "=",
// so "Run=2" becomes "run", while the words after it stay as typed. For -includeconf the last
// value decides: "a" then a negation passes, a negation then "b" fails, and -noincludeconf=0 fails
// because it stands for true. Its values are stored even when the line is refused.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"empty", {}, true, "", "{}", {}},
    {"case of key folded, value kept", {"-DataDir=/X/Y"}, true, "", R"({"datadir":["/X/Y"]})", {}},
    {"slash and double dash", {"/datadir=x", "--datadir=y"}, true, "", R"({"datadir":["x","y"]})", {}},
    {"bare and empty", {"-foo", "-foo="}, true, "", R"({"foo":["",""]})", {}},
    {"negation", {"-nofoo"}, true, "", R"({"foo":[false]})", {}},
    {"double negative", {"-nofoo=0"}, true, "", R"({"foo":[true]})", {}},
    {"negation with one", {"-nofoo=1"}, true, "", R"({"foo":[false]})", {}},
    {"value then negation", {"-foo=1", "-nofoo"}, true, "", R"({"foo":["1",false]})", {}},
    {"value keeps later equals", {"-foo=a=b"}, true, "", R"({"foo":["a=b"]})", {}},
    // A refused word's value is named by its length only: it may be a
    // password given to a mistyped or prefixed -rpcpassword.
    {"network prefix", {"-main.foo=1"}, false, "Invalid parameter -main.foo=<1 character>", "{}", {}},
    {"regtest prefix",
     {"-foo=2", "-regtest.foo=1"},
     false,
     "Invalid parameter -regtest.foo=<1 character>",
     R"({"foo":["2"]})",
     {}},
    {"unknown", {"-bar"}, false, "Invalid parameter -bar", "{}", {}},
    {"unknown named as typed", {"--BAR=X"}, false, "Invalid parameter --BAR=<1 character>", "{}", {}},
    {"no alone", {"-no"}, false, "Invalid parameter -no", "{}", {}},
    {"forbidden negation",
     {"-nostrict"},
     false,
     "Negating of -strict is meaningless and therefore forbidden",
     "{}",
     {}},
    {"value required",
     {"-needs"},
     false,
     "Can not set -needs with no value. Please specify value with -needs=value.",
     "{}",
     {}},
    // A lone "-" names no option, as "--" does not: ending the options
    // there would drop those after it unseen.
    {"lone dash refused",
     {"-foo=1", "-", "-foo=2", "cmd"},
     false,
     "Invalid parameter -",
     R"({"foo":["1"]})",
     {}},
    {"lone double dash refused", {"--", "-foo=2"}, false, "Invalid parameter --", "{}", {}},
    {"any command takes the rest", {"a", "-b", "c"}, true, "", "{}", {"a", "-b", "c"}},
    {"command word lower-cased without value",
     {"-b", "Run=2", "X=1"},
     true,
     "",
     R"({"b":[""]})",
     {"run", "X=1"}},
    {"include then negation passes",
     {"-includeconf=a", "-noincludeconf"},
     true,
     "",
     R"({"includeconf":["a",false]})",
     {}},
    {"negation then include fails",
     {"-noincludeconf", "-includeconf=b"},
     false,
     R"(-includeconf cannot be used from commandline; -includeconf="b")",
     R"({"includeconf":[false,"b"]})",
     {}},
    {"bare include fails",
     {"-includeconf"},
     false,
     R"(-includeconf cannot be used from commandline; -includeconf="")",
     R"({"includeconf":[""]})",
     {}},
    {"double negative include fails",
     {"-noincludeconf=0"},
     false,
     "-includeconf cannot be used from commandline; -includeconf=true",
     R"({"includeconf":[true]})",
     {}},
};

// The prefix makes this suite Arguments/CommandLineTest, which keeps it apart from the plain tests
// named CommandLineTest below; those do not use the fixture class.
INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(COMMAND_LINE_CASES));

TEST(CommandLineTest, RegisteredCommands)
{
    TestArgsManager args;
    args.AddArg("-foo", "", ANY, OptionsCategory::OPTIONS);
    args.AddCommand("run", "");
    std::string error;
    // -y is not registered, yet it passes, because everything after the command belongs to the
    // command.
    ASSERT_TRUE(args.Parse({"-foo", "run", "x=1", "-y"}, error)) << error;
    const auto command{args.ReadCommand()};
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, "run");
    EXPECT_EQ(command->args, (std::vector<std::string>{"x=1", "-y"}));

    TestArgsManager other;
    other.AddCommand("run", "");
    // Before any parse there are no command words, so no command is returned.
    EXPECT_FALSE(other.ReadCommand());
    EXPECT_FALSE(other.Parse({"Walk=1"}, error));
    // Once a command is registered, other words are refused, and the message quotes the word as
    // typed, with its case and its "=1".
    EXPECT_EQ(error, "Invalid command 'Walk=1'");
    // An option name is no command.
    other.AddArg("-foo", "", ANY, OptionsCategory::OPTIONS);
    EXPECT_FALSE(other.Parse({"foo"}, error));
    EXPECT_EQ(error, "Invalid command 'foo'");
    // Command names match whatever the case typed and are returned in lower case.
    ASSERT_TRUE(other.Parse({"RUN"}, error));
    EXPECT_EQ(other.ReadCommand()->command, "run");
}

TEST(CommandLineTest, AnyCommandReadsAsArguments)
{
    TestArgsManager args;
    args.AddArg("-b", "", ANY, OptionsCategory::OPTIONS);
    std::string error;
    ASSERT_TRUE(args.Parse({"a", "-b", "c"}, error));
    const auto command{args.ReadCommand()};
    ASSERT_TRUE(command);
    // With no command registered the first word has no special role: the command comes back empty
    // and all the words are its arguments. -b is among them although it is a registered option,
    // since it follows "a".
    EXPECT_EQ(command->command, "");
    EXPECT_EQ(command->args, (std::vector<std::string>{"a", "-b", "c"}));
}

TEST(CommandLineTest, ParsingAgainReplacesValues)
{
    TestArgsManager args;
    args.AddArg("-foo", "", ANY, OptionsCategory::OPTIONS);
    std::string error;
    ASSERT_TRUE(args.Parse({"-foo=1"}, error));
    ASSERT_TRUE(args.Parse({"-foo=2"}, error));
    // A second parse starts afresh; had it added to the first, the list would hold both "1" and
    // "2".
    EXPECT_EQ(args.CommandLineJson(), R"({"foo":["2"]})");
}

} // namespace

// The function overwrites the characters of argv itself, so the test hands it real writable
// buffers and then looks at those.
TEST(BlankPasswordArgumentsTest, Table)
{
    using namespace std::string_literals;
    struct Case
    {
        // The words after the program's name, as typed.
        std::vector<std::string> words;
        // The same words with each password character turned into a zero character, so the lengths
        // are unchanged. These literals need the s suffix: without it the string would end at the
        // first zero and the comparison would miss the blanked part.
        std::vector<std::string> blanked;
    };
    // Every form the parser reads a password option in loses its value and
    // keeps its name; other options, a password option without a value, and
    // everything from the first word that is no option on are left as they
    // are. A lone "-" is refused as an option's word, and what follows it
    // is still read.
    const std::vector<Case> cases{
        {{"-rpcpassword=secret"}, {"-rpcpassword=\0\0\0\0\0\0"s}},
        {{"--rpcpassword=secret"}, {"--rpcpassword=\0\0\0\0\0\0"s}},
        {{"/rpcpassword=secret"}, {"/rpcpassword=\0\0\0\0\0\0"s}},
        {{"-RpcPassword=secret"}, {"-RpcPassword=\0\0\0\0\0\0"s}},
        {{"-torpassword=x=y"}, {"-torpassword=\0\0\0"s}},
        // A negated password option's value is refused, yet is the
        // password typed.
        {{"-norpcpassword=secret"}, {"-norpcpassword=\0\0\0\0\0\0"s}},
        {{"--NoRpcPassword=secret"}, {"--NoRpcPassword=\0\0\0\0\0\0"s}},
        {{"-notorpassword=pw"}, {"-notorpassword=\0\0"s}},
        {{"-rpcpassword="}, {"-rpcpassword="}},
        {{"-rpcpassword"}, {"-rpcpassword"}},
        {{"-rpcauth=u:salt$hash", "-rpcuser=u", "-rpcpasswordx=a"},
         {"-rpcauth=u:salt$hash", "-rpcuser=u", "-rpcpasswordx=a"}},
        {{"-regtest", "-rpcpassword=pw", "getinfo", "-rpcpassword=word"},
         {"-regtest", "-rpcpassword=\0\0"s, "getinfo", "-rpcpassword=word"}},
        {{"-", "-rpcpassword=pw"}, {"-", "-rpcpassword=\0\0"s}},
    };
    for (const Case& c : cases) {
        // The program's name takes the first place, as in a real argv, and must come through
        // unchanged.
        std::vector<std::string> buffers{"program"};
        buffers.insert(buffers.end(), c.words.begin(), c.words.end());
        // Holds pointers into the strings of buffers, so buffers must not grow or be reassigned
        // once this is filled.
        std::vector<char*> argv;
        for (std::string& word : buffers)
            argv.push_back(word.data());
        BlankPasswordArguments(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> expected{"program"};
        for (const std::string& word : c.blanked)
            expected.push_back(word);
        // Whole strings are compared, zeros included. For "-torpassword=x=y" the value starts
        // after the first "=", so three characters are blanked, the second "=" among them.
        EXPECT_EQ(buffers, expected) << c.words.front();
    }
}
