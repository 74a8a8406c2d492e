/*
 * Pins down the help text that ArgsManager builds from its registered options: layout, line
 * wrapping, headings, sorting, and which entries are held back. RegisterFixture fills a registry,
 * HELP_TEXT holds the exact output expected for it, and DebugHelpText derives the longer variant
 * by inserting entries, so a change to the fixture has to be carried into both. Each case uses a
 * new TestArgsManager and goes through registering, parsing and building in that order, because
 * the parsed words decide whether debug entries are shown. Smaller tests cover the formatting
 * helpers, the category headings and what counts as asking for help.
 */
#include <common/options/args.h>

#include <test/fixtures/args_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned int ANY{ArgsManager::ANY_VALUE};

// Long enough to wrap over several lines. In the expected text, lines after the first break
// earlier: "-addnode)." would end in column 74 yet moves down, while the first line of the nested
// -wait text runs to column 78.
const std::string CONNECT_HELP{
    "Connect only to the specified node; -noconnect disables automatic connections (the rules for this peer are the "
    "same as for -addnode). This option can be specified multiple times to connect to multiple nodes."};
const std::string WAIT_HELP{
    "Number of blocks to wait before the command gives up, counted from the moment it starts waiting for the first "
    "one"};

//! A registry with options in several categories, debug-only options,
//! hidden names and commands with their own options.
void RegisterFixture(ArgsManager& args)
{
    // Brings in the -help entry of the expected text; -h and -? are accepted by the parser too but
    // get no entry of their own.
    RegisterHelpOptions(args);
    args.AddArg("-datadir=<dir>", "Specify data directory", ANY, OptionsCategory::OPTIONS);
    // Registered before -a on purpose: the output is sorted by name, not by order of registration.
    args.AddArg("-b", "B text", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-a", "A text", ANY, OptionsCategory::OPTIONS);
    args.AddArg("-debugonly", "Debug only", ANY | ArgsManager::DEBUG_HELP, OptionsCategory::OPTIONS);
    args.AddArg("-connect=<ip>", CONNECT_HELP, ANY | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::CONNECTION);
    // Lacks the DEBUG_HELP flag, so it is listed even in the plain text. Only its category heading
    // is held back, which is why it appears there right below the connection options.
    args.AddArg("-walletdbg", "Wallet debugging", ANY, OptionsCategory::WALLET_DEBUG_TEST);
    args.AddArg("-walletdbgonly", "Wallet debugging, hidden", ANY | ArgsManager::DEBUG_HELP,
                OptionsCategory::WALLET_DEBUG_TEST);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ANY,
                OptionsCategory::DEBUG_TEST);
    args.AddArg("-wait=<n>", WAIT_HELP, ANY, OptionsCategory::COMMAND_OPTIONS);
    args.AddArg("-force", "Do it anyway", ANY, OptionsCategory::COMMAND_OPTIONS);
    args.AddArg("-trace", "Trace the command", ANY | ArgsManager::DEBUG_HELP, OptionsCategory::COMMAND_OPTIONS);
    // Options of this category are printed only beneath a command that names them, so this one
    // must not show up in either text.
    args.AddArg("-unused", "No command allows this", ANY, OptionsCategory::COMMAND_OPTIONS);
    // Commands name their options without the "=<n>" part, and the order given here is not kept:
    // the help lists -force, -trace, -wait.
    args.AddCommand("run", "Run the thing", {"-wait", "-force", "-trace"});
    args.AddCommand("stop", "Stop the thing");
    args.AddArg("-secret", "Never listed", ANY, OptionsCategory::HIDDEN);
}

const std::string HELP_TEXT{
    "Options:\n"
    "\n"
    "  -a\n"
    "       A text\n"
    "\n"
    "  -b\n"
    "       B text\n"
    "\n"
    "  -datadir=<dir>\n"
    "       Specify data directory\n"
    "\n"
    "  -help\n"
    "       Print this help message and exit (also -h or -?)\n"
    "\n"
    "Connection options:\n"
    "\n"
    "  -connect=<ip>\n"
    "       Connect only to the specified node; -noconnect disables automatic\n"
    "       connections (the rules for this peer are the same as for\n"
    "       -addnode). This option can be specified multiple times to connect\n"
    "       to multiple nodes.\n"
    "\n"
    "  -walletdbg\n"
    "       Wallet debugging\n"
    "\n"
    "Debugging/Testing options:\n"
    "\n"
    "  -help-debug\n"
    "       Print help message with debugging options and exit\n"
    "\n"
    "Commands:\n"
    "\n"
    "  run\n"
    "       Run the thing\n"
    "\n"
    "       -force\n"
    "            Do it anyway\n"
    "\n"
    "       -wait=<n>\n"
    "            Number of blocks to wait before the command gives up, counted from\n"
    "            the moment it starts waiting for the first one\n"
    "\n"
    "  stop\n"
    "       Stop the thing\n"
    "\n"};

//! With -help-debug: the debug-only entries and the wallet debugging heading
//! come in.
std::string DebugHelpText()
{
    std::string text{HELP_TEXT};
    // Inserts in front of the first match. A missing anchor is reported with its text before
    // insert() throws std::out_of_range for the position npos.
    const auto insert_before = [&](const std::string& anchor, const std::string& entry) {
        const size_t at{text.find(anchor)};
        EXPECT_NE(at, std::string::npos) << anchor;
        text.insert(at, entry);
    };
    // The newline belongs to the anchor: without it the text would also fit the start of
    // "-help-debug".
    insert_before("  -help\n", "  -debugonly\n       Debug only\n\n");
    insert_before("  -walletdbg\n", "Wallet debugging/testing options:\n\n");
    // The match is case-sensitive, so the wallet heading inserted just above, with its small
    // "debugging/testing", is not mistaken for this one.
    insert_before("Debugging/Testing options:", "  -walletdbgonly\n       Wallet debugging, hidden\n\n");
    insert_before("       -wait=<n>\n", "       -trace\n            Trace the command\n\n");
    return text;
}

TEST(HelpTextTest, Layout)
{
    const std::string debug_text{DebugHelpText()};
    EXPECT_NE(debug_text, HELP_TEXT);
    struct Case {
        std::vector<std::string> words;
        // A reference is enough, as both texts outlive the table.
        const std::string& text;
    };
    const Case cases[] = {
        {{}, HELP_TEXT},
        {{"-help"}, HELP_TEXT},
        {{"-help-debug=0"}, HELP_TEXT},
        {{"-nohelp-debug"}, HELP_TEXT},
        {{"-help-debug"}, debug_text},
        {{"-help-debug=1"}, debug_text},
    };
    for (const auto& c : cases) {
        TestArgsManager args;
        RegisterFixture(args);
        std::string error;
        ASSERT_TRUE(args.Parse(c.words, error)) << error;
        EXPECT_EQ(args.BuildHelpText(), c.text) << (c.words.empty() ? "<none>" : c.words.front());
    }
}

TEST(HelpTextTest, EntryFormats)
{
    EXPECT_EQ(FormatHelpHeading("Options:"), "Options:\n\n");
    EXPECT_EQ(FormatHelpOption("-datadir", "=<dir>", "Specify data directory"),
              "  -datadir=<dir>\n       Specify data directory\n\n");
    EXPECT_EQ(FormatHelpOption("-x", "", "Text", /*nested=*/true), "       -x\n            Text\n\n");
    // An option without a description still gets its indented, otherwise empty, second line and
    // the blank line after it.
    EXPECT_EQ(FormatHelpOption("-x", "", ""), "  -x\n       \n\n");
}

TEST(HelpTextTest, Headings)
{
    // The position in this list is the numeric value of the category, so the list must follow the
    // enum's order. The two empty entries at the end are categories after IPC that have no
    // heading.
    const std::vector<std::string> headings{
        "Options:", "Connection options:", "Wallet options:", "Wallet debugging/testing options:",
        "ZeroMQ notification options:", "Debugging/Testing options:", "Chain selection options:",
        "Node relay options:", "Block creation options:", "RPC server options:", "UI Options:", "Commands:",
        "Register Commands:", "CLI Commands:", "IPC interprocess connection options:", "", ""};
    for (size_t i = 0; i < headings.size(); ++i) {
        EXPECT_EQ(OptionsCategoryHeading(static_cast<OptionsCategory>(i)), headings[i]) << i;
    }
    // Every category with a heading shows it, in numeric order.
    TestArgsManager args;
    for (size_t i = 0; i <= static_cast<size_t>(OptionsCategory::IPC); ++i) {
        // One option per category, -o100 to -o114, makes each category non-empty, so its heading
        // is due.
        args.AddArg("-o" + std::to_string(100 + i), "t", ANY, static_cast<OptionsCategory>(i));
    }
    std::string error;
    ASSERT_TRUE(args.Parse({}, error));
    const std::string text{args.BuildHelpText()};
    size_t last{0};
    for (size_t i = 0; i <= static_cast<size_t>(OptionsCategory::IPC); ++i) {
        // Without -help-debug this heading is left out, so there is nothing to find.
        if (static_cast<OptionsCategory>(i) == OptionsCategory::WALLET_DEBUG_TEST) continue;
        const size_t at{text.find(headings[i] + "\n\n  -o" + std::to_string(100 + i) + "\n")};
        ASSERT_NE(at, std::string::npos) << headings[i];
        // The positions found must not go backwards, which proves the numeric order of the
        // headings.
        EXPECT_GE(at, last);
        last = at;
    }
}

TEST(HelpTextTest, HelpRequested)
{
    struct Case {
        std::vector<std::string> words;
        bool requested;
    };
    // Being given is what counts, not the value: -nohelp and -help=0 ask for help as well, and so
    // does -help-debug.
    const Case cases[] = {
        {{}, false},         {{"-h"}, true},          {{"-?"}, true},        {{"-help"}, true},
        {{"-help-debug"}, true}, {{"-nohelp"}, true}, {{"-help=0"}, true}, {{"-a"}, false},
    };
    for (const auto& c : cases) {
        TestArgsManager args;
        RegisterFixture(args);
        std::string error;
        ASSERT_TRUE(args.Parse(c.words, error)) << error;
        EXPECT_EQ(IsHelpRequested(args), c.requested) << (c.words.empty() ? "<none>" : c.words.front());
    }
}

} // namespace
