/*
 * Checks the daemon's command-line options against a hand-written table of names, categories and
 * flags, and checks the help text built from them. Tests register the options in a fresh
 * TestArgsManager, then read the registry directly, build the help or parse sample words. Small
 * helpers flatten the registry by key and search the help line by line. Later tests pin the
 * default values shown in the help and compare them with network parameters and with
 * default-constructed option structs. Adding, removing or reflagging an option means changing the
 * table in step with the registration.
 */
#include <node/init/daemon_options.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/startup/logging_init.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/notifications.h>
#include <node/net/connman.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Cat = OptionsCategory;
// Short names keep a table row on one line. The tests compare the whole flag word, so a row must
// name every bit the registration sets.
constexpr unsigned int ANY{ArgsManager::ANY_VALUE};
// DEBUG_HELP keeps an option out of the plain "-help" text; it is listed once "-help-debug" is
// given.
constexpr unsigned int DBG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP};
// Options with this flag are also expected in m_network_section_only, which a test below compares
// with a fixed set of six names.
constexpr unsigned int NET{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY};
// The values of these options must be masked when the arguments are logged.
constexpr unsigned int SENS{ArgsManager::ANY_VALUE | ArgsManager::SENSITIVE_VALUE};

// One expected registration. The name holds key and value syntax together, as the help prints
// them; KeyOf and the remainder after it split the two where a test needs them apart.
struct Row
{
    std::string name; // as registered, value syntax included
    Cat category;
    unsigned int flags;
};

// The daemon's own rows, category by category.
const std::vector<Row> DAEMON_ROWS{
    {"-version", Cat::OPTIONS, ANY},
    {"-alertnotify=<cmd>", Cat::OPTIONS, ANY},
    {"-assumevalid=<hex>", Cat::OPTIONS, ANY},
    {"-blocksdir=<dir>", Cat::OPTIONS, ANY},
    {"-blocksxor", Cat::OPTIONS, ANY},
    {"-blocknotify=<cmd>", Cat::OPTIONS, ANY},
    {"-blockreconstructionextratxn=<n>", Cat::OPTIONS, ANY},
    {"-blocksonly", Cat::OPTIONS, ANY},
    {"-coinstatsindex", Cat::OPTIONS, ANY},
    {"-conf=<file>", Cat::OPTIONS, ANY},
    {"-datadir=<dir>", Cat::OPTIONS, ANY | ArgsManager::NO_NEGATION},
    {"-dbbatchsize", Cat::OPTIONS, DBG},
    {"-dbcache=<n>", Cat::OPTIONS, ANY},
    {"-includeconf=<file>", Cat::OPTIONS, ANY},
    {"-allowignoredconf", Cat::OPTIONS, ANY},
    {"-loadblock=<file>", Cat::OPTIONS, ANY},
    {"-maxmempool=<n>", Cat::OPTIONS, ANY},
    {"-mempoolexpiry=<n>", Cat::OPTIONS, ANY},
    {"-minimumchainwork=<hex>", Cat::OPTIONS, DBG},
    {"-par=<n>", Cat::OPTIONS, ANY},
    {"-prevoutfetchthreads=<n>", Cat::OPTIONS, ANY},
    {"-persistmempool", Cat::OPTIONS, ANY},
    {"-persistmempoolv1", Cat::OPTIONS, ANY},
    {"-pid=<file>", Cat::OPTIONS, ANY},
    {"-recyclecheckinterval=<seconds>", Cat::OPTIONS, ANY},
    {"-recyclemode=<mode>", Cat::OPTIONS, ANY},
    {"-prune=<n>", Cat::OPTIONS, ANY},
    {"-reindex", Cat::OPTIONS, ANY},
    {"-reindex-chainstate", Cat::OPTIONS, ANY},
    {"-settings=<file>", Cat::OPTIONS, ANY},
    {"-startupnotify=<cmd>", Cat::OPTIONS, ANY},
    {"-shutdownnotify=<cmd>", Cat::OPTIONS, ANY},
    {"-txindex", Cat::OPTIONS, ANY},
    {"-txospenderindex", Cat::OPTIONS, ANY},
    {"-blockfilterindex=<type>", Cat::OPTIONS, ANY},

    {"-addnode=<ip>", Cat::CONNECTION, NET},
    {"-asmap=<file>", Cat::CONNECTION, ANY},
    {"-bantime=<n>", Cat::CONNECTION, ANY},
    {"-bind=<addr>[:<port>][=onion]", Cat::CONNECTION, NET},
    {"-cjdnsreachable", Cat::CONNECTION, ANY},
    {"-connect=<ip>", Cat::CONNECTION, NET},
    {"-discover", Cat::CONNECTION, ANY},
    {"-dns", Cat::CONNECTION, ANY},
    {"-dnsseed", Cat::CONNECTION, ANY},
    {"-externalip=<ip>", Cat::CONNECTION, ANY},
    {"-fixedseeds", Cat::CONNECTION, ANY},
    {"-forcednsseed", Cat::CONNECTION, ANY},
    {"-listen", Cat::CONNECTION, ANY},
    {"-listenonion", Cat::CONNECTION, ANY},
    {"-maxconnections=<n>", Cat::CONNECTION, ANY},
    {"-inboundrelaypercent=<n>", Cat::CONNECTION, ANY},
    {"-maxreceivebuffer=<n>", Cat::CONNECTION, ANY},
    {"-maxsendbuffer=<n>", Cat::CONNECTION, ANY},
    {"-maxuploadtarget=<n>", Cat::CONNECTION, ANY},
    {"-onion=<ip:port>", Cat::CONNECTION, ANY},
    {"-i2psam=<ip:port>", Cat::CONNECTION, ANY},
    {"-i2pacceptincoming", Cat::CONNECTION, ANY},
    {"-onlynet=<net>", Cat::CONNECTION, ANY},
    {"-v2transport", Cat::CONNECTION, ANY},
    {"-peerbloomfilters", Cat::CONNECTION, ANY},
    {"-peerblockfilters", Cat::CONNECTION, ANY},
    {"-txreconciliation", Cat::CONNECTION, DBG},
    {"-port=<port>", Cat::CONNECTION, NET},
    {"-proxy=<ip>[:<port>][=<network>]", Cat::CONNECTION, ANY | ArgsManager::VALUE_REQUIRED},
    {"-proxyrandomize", Cat::CONNECTION, ANY},
    {"-seednode=<ip>", Cat::CONNECTION, ANY},
    {"-networkactive", Cat::CONNECTION, ANY},
    {"-timeout=<n>", Cat::CONNECTION, ANY},
    {"-peertimeout=<n>", Cat::CONNECTION, DBG},
    {"-torcontrol=<ip>:<port>", Cat::CONNECTION, ANY},
    {"-torpassword=<pass>", Cat::CONNECTION, SENS},
    {"-natpmp", Cat::CONNECTION, ANY},
    {"-whitebind=<[permissions@]addr>", Cat::CONNECTION, ANY},
    {"-whitelist=<[permissions@]IP address or network>", Cat::CONNECTION, ANY},

    {"-zmqpubhashblock=<address>", Cat::ZMQ, ANY},
    {"-zmqpubhashtx=<address>", Cat::ZMQ, ANY},
    {"-zmqpubrawblock=<address>", Cat::ZMQ, ANY},
    {"-zmqpubrawtx=<address>", Cat::ZMQ, ANY},
    {"-zmqpubsequence=<address>", Cat::ZMQ, ANY},
    {"-zmqpubhashblockhwm=<n>", Cat::ZMQ, ANY},
    {"-zmqpubhashtxhwm=<n>", Cat::ZMQ, ANY},
    {"-zmqpubrawblockhwm=<n>", Cat::ZMQ, ANY},
    {"-zmqpubrawtxhwm=<n>", Cat::ZMQ, ANY},
    {"-zmqpubsequencehwm=<n>", Cat::ZMQ, ANY},

    {"-help-debug", Cat::DEBUG_TEST, ANY},
    {"-fastprune", Cat::DEBUG_TEST, DBG},
    {"-checkblocks=<n>", Cat::DEBUG_TEST, DBG},
    {"-checklevel=<n>", Cat::DEBUG_TEST, DBG},
    {"-checkblockindex", Cat::DEBUG_TEST, DBG},
    {"-checkaddrman=<n>", Cat::DEBUG_TEST, DBG},
    {"-checkmempool=<n>", Cat::DEBUG_TEST, DBG},
    {"-deprecatedrpc=<method>", Cat::DEBUG_TEST, DBG},
    {"-stopafterblockimport", Cat::DEBUG_TEST, DBG},
    {"-stopatheight", Cat::DEBUG_TEST, DBG},
    {"-limitancestorcount=<n>", Cat::DEBUG_TEST, DBG},
    {"-limitdescendantcount=<n>", Cat::DEBUG_TEST, DBG},
    {"-test=<option>", Cat::DEBUG_TEST, DBG},
    {"-limitclustercount=<n>", Cat::DEBUG_TEST, DBG},
    {"-limitclustersize=<n>", Cat::DEBUG_TEST, DBG},
    {"-capturemessages", Cat::DEBUG_TEST, DBG},
    {"-mocktime=<n>", Cat::DEBUG_TEST, DBG},
    {"-maxsigcachesize=<n>", Cat::DEBUG_TEST, DBG},
    {"-maxtipage=<n>", Cat::DEBUG_TEST, DBG},
    {"-printpriority", Cat::DEBUG_TEST, DBG},
    {"-uacomment=<cmt>", Cat::DEBUG_TEST, ANY},
    {"-acceptstalefeeestimates", Cat::DEBUG_TEST, DBG},

    {"-acceptnonstdtxn", Cat::NODE_RELAY, DBG},
    {"-incrementalrelayfee=<amt>", Cat::NODE_RELAY, DBG},
    {"-dustrelayfee=<amt>", Cat::NODE_RELAY, DBG},
    {"-bytespersigop", Cat::NODE_RELAY, ANY},
    {"-datacarrier", Cat::NODE_RELAY, ANY},
    {"-datacarriersize", Cat::NODE_RELAY, ANY},
    {"-permitbaremultisig", Cat::NODE_RELAY, ANY},
    {"-minrelaytxfee=<amt>", Cat::NODE_RELAY, ANY},
    {"-txsendrate=<n>", Cat::NODE_RELAY, DBG},
    {"-privatebroadcast", Cat::NODE_RELAY, ANY},
    {"-whitelistforcerelay", Cat::NODE_RELAY, ANY},
    {"-whitelistrelay", Cat::NODE_RELAY, ANY},

    {"-blockmaxweight=<n>", Cat::BLOCK_CREATION, DBG},
    {"-blockreservedweight=<n>", Cat::BLOCK_CREATION, ANY},
    {"-blockmintxfee=<amt>", Cat::BLOCK_CREATION, ANY},
    {"-blockversion=<n>", Cat::BLOCK_CREATION, DBG},

    {"-rest", Cat::RPC_SERVER, ANY},
    {"-rpcallowip=<ip>", Cat::RPC_SERVER, ANY},
    {"-rpcauth=<userpw>", Cat::RPC_SERVER, SENS},
    {"-rpcbind=<addr>[:port]", Cat::RPC_SERVER, NET},
    {"-rpcdoccheck", Cat::RPC_SERVER, DBG},
    {"-rpccookiefile=<loc>", Cat::RPC_SERVER, ANY},
    {"-rpccookieperms=<readable-by>", Cat::RPC_SERVER, ANY},
    {"-rpcmaxconnections=<n>", Cat::RPC_SERVER, ANY},
    {"-rpcpassword=<pw>", Cat::RPC_SERVER, SENS},
    {"-rpcport=<port>", Cat::RPC_SERVER, NET},
    {"-rpcservertimeout=<n>", Cat::RPC_SERVER, DBG},
    {"-rpcthreads=<n>", Cat::RPC_SERVER, ANY},
    {"-rpcuser=<user>", Cat::RPC_SERVER, SENS},
    {"-rpcwhitelist=<whitelist>", Cat::RPC_SERVER, ANY},
    {"-rpcwhitelistdefault", Cat::RPC_SERVER, ANY},
    {"-rpcworkqueue=<n>", Cat::RPC_SERVER, DBG},
    {"-server", Cat::RPC_SERVER, ANY},

    // Removed options: hidden, with no help.
    {"-checkpoints", Cat::HIDDEN, ANY},
    {"-limitancestorsize", Cat::HIDDEN, ANY},
    {"-limitdescendantsize", Cat::HIDDEN, ANY},
    // Accepted, never listed.
    {"-dbcrashratio", Cat::HIDDEN, ANY},
    {"-forcecompactdb", Cat::HIDDEN, ANY},
    {"-choosedatadir", Cat::HIDDEN, ANY},
    {"-lang=<lang>", Cat::HIDDEN, ANY},
    {"-min", Cat::HIDDEN, ANY},
    {"-resetguisettings", Cat::HIDDEN, ANY},
    {"-splash", Cat::HIDDEN, ANY},
    {"-uiplatform", Cat::HIDDEN, ANY},
    // Read by the signer command; the wallet registers it with its help.
    {"-signer", Cat::HIDDEN, ANY},
    {"-daemon", Cat::HIDDEN, ANY},
    {"-daemonwait", Cat::HIDDEN, ANY},
};

// Cuts at the first '=', so "-bind=<addr>[:<port>][=onion]" gives "-bind" although another '='
// follows. Without one, find returns npos and substr keeps the whole name, as for "-txindex".
std::string KeyOf(const std::string& name) { return name.substr(0, name.find('=')); }

// Holds its own copy of the option's info, so the result of Flatten can be used after the registry
// lock is released.
struct Registered
{
    Cat category;
    TestArgsManager::OptionInfo info;
};

//! Every registration as key -> (category, info).
std::map<std::string, Registered> Flatten(TestArgsManager& args)
{
    std::map<std::string, Registered> out;
    // The lock covers the walk over m_registered and is released on return. Callers do not take it
    // before calling.
    LockGuard lock{args.m_args_lock};
    for (const auto& [category, options] : args.m_registered) {
        for (const auto& [key, info] : options) {
            // The registry groups its keys by category, so the same key in two categories shows up
            // only when they are merged here. emplace then keeps the first entry and reports
            // false, and the walk goes on.
            EXPECT_TRUE(out.emplace(key, Registered{category, info}).second) << key << " registered twice";
        }
    }
    return out;
}

// Looks up a key without its value syntax, such as "-proxy". An unknown key records a failure and
// gives an empty text, so the test continues instead of dereferencing the end iterator.
std::string HelpTextOf(TestArgsManager& args, const std::string& key)
{
    const auto all{Flatten(args)};
    const auto it{all.find(key)};
    if (it == all.end()) {
        ADD_FAILURE() << key << " is not registered";
        return {};
    }
    return it->second.info.help_text;
}

std::string Help(const std::vector<std::string>& words)
{
    TestArgsManager args;
    // IPC listening is off, so "-ipcbind" is not registered and cannot appear in the texts this
    // helper returns.
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    std::string error;
    // Parsing comes before building the text, because the parsed words decide whether debug-only
    // options are listed.
    EXPECT_TRUE(args.Parse(words, error)) << error;
    return args.BuildHelpText();
}

//! The lines of a help text that are headings (no indentation).
std::vector<std::string> Headings(const std::string& help)
{
    std::vector<std::string> out;
    size_t pos{0};
    while (pos < help.size()) {
        const size_t end{help.find('\n', pos)};
        // Without a further newline, end is npos and the length becomes very large. substr limits
        // it to what is left, so an unterminated last line is still read.
        const std::string line{help.substr(pos, end - pos)};
        if (!line.empty() && line[0] != ' ') out.push_back(line);
        // Must come before the step forward: npos + 1 wraps to 0 and the loop would start again
        // from the beginning.
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

//! Where the help lists `key` (followed by its value syntax or the end of
//! the line), or npos.
size_t PositionOf(const std::string& help, const std::string& key)
{
    // The newline and two spaces tie the match to the start of an entry, so a key mentioned inside
    // another option's description is not found. The returned position is that of this newline.
    const std::string start{"\n  " + key};
    // Goes on after a rejected match, since one key can be the beginning of another. A search for
    // "-reindex" that meets "-reindex-chainstate" sees '-' as the next character and moves on.
    for (size_t pos{help.find(start)}; pos != std::string::npos; pos = help.find(start, pos + 1)) {
        // If the match ends the text, this index equals the string's size and reads the null
        // terminator, which none of the accepted characters match.
        const char next{help[pos + start.size()]};
        if (next == '\n' || next == '=' || next == '[') return pos;
    }
    return std::string::npos;
}

TEST(DaemonOptionsTest, OwnRowsHaveTheirCategoriesFlagsAndValueSyntax)
{
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    const auto all{Flatten(args)};
    for (const Row& row : DAEMON_ROWS) {
        SCOPED_TRACE(row.name);
        const auto it{all.find(KeyOf(row.name))};
        // Must be an ASSERT, since the next lines dereference the iterator.
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->second.category, row.category);
        EXPECT_EQ(it->second.info.flags, row.flags);
        EXPECT_EQ(it->second.info.help_param, row.name.substr(KeyOf(row.name).size()));
        // Works in both directions: a hidden option must have no help text, and a listed option
        // must have some.
        EXPECT_EQ(it->second.info.help_text.empty(), row.category == Cat::HIDDEN);
    }
}

TEST(DaemonOptionsTest, RegistersNothingBeyondTheTableAndTheCalledRegistrars)
{
    // What the help, logging and chain registrars contribute on their own.
    TestArgsManager others;
    // These options are registered by other functions and have no rows in the table, so their keys
    // are collected from a separate manager and added to the expected set.
    RegisterHelpOptions(others);
    init::RegisterLoggingOptions(others);
    RegisterChainOptions(others);
    std::set<std::string> expected;
    for (const auto& [key, reg] : Flatten(others))
        expected.insert(key);
    // insert reports false for a key that is already present, which catches a row listed twice as
    // well as a row that repeats an option of the three registrars.
    for (const Row& row : DAEMON_ROWS)
        EXPECT_TRUE(expected.insert(KeyOf(row.name)).second) << row.name;

    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    std::set<std::string> registered;
    for (const auto& [key, reg] : Flatten(args))
        registered.insert(key);
    // Comparing whole sets catches both an option registered without a row and an expected option
    // that is no longer registered.
    EXPECT_EQ(registered, expected);

    // The chosen networks' network-only set is exactly the six options.
    LockGuard lock{args.m_args_lock};
    // These are the keys of the rows flagged NET. The member is read directly here, so the lock is
    // taken by the test itself, after its last call to Flatten.
    EXPECT_EQ(args.m_network_section_only,
              (std::set<std::string>{"-addnode", "-bind", "-connect", "-port", "-rpcbind", "-rpcport"}));
}

TEST(DaemonOptionsTest, IpcBindOnlyWhenListeningIsPossible)
{
    TestArgsManager without;
    RegisterDaemonOptions(without, /*can_listen_ipc=*/false);
    EXPECT_FALSE(Flatten(without).contains("-ipcbind"));

    TestArgsManager with;
    RegisterDaemonOptions(with, /*can_listen_ipc=*/true);
    const auto all{Flatten(with)};
    // Stops the test if the key is missing, because at() below would throw.
    ASSERT_TRUE(all.contains("-ipcbind"));
    EXPECT_EQ(all.at("-ipcbind").category, Cat::IPC);
    EXPECT_EQ(all.at("-ipcbind").info.help_param, "=<address>");
}

TEST(DaemonOptionsTest, HelpListsTheCategoriesInOrder)
{
    // Seven of these headings match categories used in the table. The chain selection heading has
    // no row there and comes from another registrar. Hidden options get no heading.
    const std::vector<std::string> expected{"Options:",
                                            "Connection options:",
                                            "ZeroMQ notification options:",
                                            "Debugging/Testing options:",
                                            "Chain selection options:",
                                            "Node relay options:",
                                            "Block creation options:",
                                            "RPC server options:"};
    const std::string plain{Help({"-help"})};
    EXPECT_EQ(Headings(plain), expected);
    // The debug help adds entries but no headings, so each category must already have at least one
    // option in the plain help.
    EXPECT_EQ(Headings(Help({"-help-debug"})), expected);
}

TEST(DaemonOptionsTest, DebugOnlyOptionsNeedHelpDebug)
{
    const std::string plain{Help({"-help"})};
    const std::string debug{Help({"-help-debug"})};
    // An explicit 0 switches the debug listing off, so the result must equal the plain help
    // exactly.
    EXPECT_EQ(Help({"-help", "-help-debug=0"}), plain);
    EXPECT_NE(debug, plain);
    for (const Row& row : DAEMON_ROWS) {
        // Hidden rows appear in neither text; a sample of them is checked after the loop.
        if (row.category == Cat::HIDDEN) continue;
        SCOPED_TRACE(row.name);
        const bool debug_only{(row.flags & ArgsManager::DEBUG_HELP) != 0};
        // The line breaks on both sides demand the complete entry line, value syntax included. The
        // comparison works both ways: "-dbbatchsize" must be missing from the plain help, and
        // "-dbcache=<n>" must be there.
        EXPECT_EQ(plain.find("\n  " + row.name + "\n") != std::string::npos, !debug_only);
        EXPECT_NE(debug.find("\n  " + row.name + "\n"), std::string::npos);
    }
    // Checked against the debug help, the fuller of the two. "-ipcbind" is in the list because
    // Help registers without IPC listening.
    for (const char* key : {"-checkpoints", "-limitancestorsize", "-lang", "-splash", "-daemon",
                            "-daemonwait", "-dbcrashratio", "-ipcbind", "-signer", "-h", "-?"}) {
        // PositionOf is needed here rather than a plain search: "-h" also begins "-help", which is
        // listed, and the character after the match tells them apart.
        EXPECT_EQ(PositionOf(debug, key), std::string::npos) << key;
    }
}

TEST(DaemonOptionsTest, HelpOrdersByKeyWithinACategory)
{
    const std::string help{Help({"-help"})};
    // A missing key makes the result false, so a vanished option fails the test instead of passing
    // through a comparison with npos.
    const auto before = [&](const std::string& a, const std::string& b) {
        const size_t pa{PositionOf(help, a)};
        const size_t pb{PositionOf(help, b)};
        return pa != std::string::npos && pb != std::string::npos && pa < pb;
    };
    EXPECT_TRUE(before("-addnode", "-asmap"));
    // The two keys share "-max" and are ordered by the next letter, 'c' before 'r'.
    EXPECT_TRUE(before("-maxconnections", "-maxreceivebuffer"));
    EXPECT_TRUE(before("-listenonion", "-maxconnections"));
    // "-fastprune" was registered among the general options but is listed in
    // its own category.
    const std::string debug{Help({"-help-debug"})};
    // A missing entry would give npos, which passes this comparison but fails the next one. The
    // pair together places the entry between the two headings.
    EXPECT_GT(PositionOf(debug, "-fastprune"), debug.find("Debugging/Testing options:"));
    EXPECT_LT(PositionOf(debug, "-fastprune"), debug.find("Chain selection options:"));
}

TEST(DaemonOptionsTest, HelpEntryLayout)
{
    const std::string help{Help({"-help"})};
    // Pins the layout: two spaces before the name, seven before each description line, and an
    // empty line after the entry. The text also has to wrap after "net-specific".
    const std::string entry{"  -pid=<file>\n"
                            "       Specify pid file. Relative paths will be prefixed by a net-specific\n"
                            "       datadir location. (default: zarnockd.pid)\n\n"};
    EXPECT_NE(help.find(entry), std::string::npos);
    // rfind with start position 0 can only match at the very beginning, so this tests that the
    // help starts with this heading.
    EXPECT_EQ(help.rfind("Options:\n\n", 0), 0U);
}

TEST(DaemonOptionsTest, ParserHonoursTheTable)
{
    // Each call registers into a new manager, so one set of words cannot affect the next. The
    // error text is dropped because these checks concern only whether the words are accepted.
    const auto parses = [](const std::vector<std::string>& words) {
        TestArgsManager args;
        RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
        std::string error;
        return args.Parse(words, error);
    };
    // Hidden options are left out of the help but must still parse, or existing command lines that
    // use them would stop the daemon.
    EXPECT_TRUE(parses({"-lang=de", "-splash", "-checkpoints", "-daemon"}));
    EXPECT_TRUE(parses({"-noproxy"}));
    // "-proxy" carries VALUE_REQUIRED, so the bare word is refused, while the negated form above
    // remains allowed.
    EXPECT_FALSE(parses({"-proxy"}));
    // "-datadir" carries NO_NEGATION in the table, unlike "-proxy".
    EXPECT_FALSE(parses({"-nodatadir"}));
    // Refused because the lambda registers without IPC listening; the option is then unknown,
    // whatever its value.
    EXPECT_FALSE(parses({"-ipcbind=unix"}));
    // No registrar called here provides this wallet option, so the parser must reject it as
    // unknown.
    EXPECT_FALSE(parses({"-walletnotify=x"}));
}

TEST(DaemonOptionsTest, SensitiveValuesAreMaskedInTheArgumentLog)
{
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    std::string error;
    // Two options flagged sensitive and one ordinary option, so masking and plain output are
    // tested in the same log.
    ASSERT_TRUE(args.Parse({"-rpcpassword=hunter2", "-torpassword=opensesame", "-maxmempool=77"}, error))
        << error;
    LogCapture log;
    args.LogArgs();
    std::string all;
    // The lines are joined so that a single search covers the whole log, wherever a value might
    // have been printed.
    for (const std::string& line : log.Lines())
        all += line;
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    EXPECT_EQ(all.find("opensesame"), std::string::npos);
    // Finding the masked form shows that the option was logged at all; the missing password alone
    // would also be true of an empty log. Keys are written without their leading dash.
    EXPECT_NE(all.find(" rpcpassword=****"), std::string::npos);
    EXPECT_NE(all.find(" torpassword=****"), std::string::npos);
    EXPECT_NE(all.find("77"), std::string::npos);
}

TEST(DaemonOptionsTest, DbCacheDefaultFollowsMemorySize)
{
    constexpr size_t GIB{size_t{1} << 30};
    const auto shows = [](std::optional<size_t> memory) {
        const std::string text{DbCacheHelpText(memory)};
        // Keeps the text up to and including the first ')'. If there were none, npos + 1 would
        // wrap to 0 and the empty result would fail the comparisons.
        return text.substr(0, text.find(')') + 1);
    };
    EXPECT_EQ(shows(8 * GIB), "Maximum database cache size <n> MiB (minimum 4, default: 1024)");
    EXPECT_EQ(shows(4 * GIB), "Maximum database cache size <n> MiB (minimum 4, default: 1024)");
    // The limit is inclusive: exactly 4 GiB gives 1024, and one byte less gives 450.
    EXPECT_EQ(shows(4 * GIB - 1), "Maximum database cache size <n> MiB (minimum 4, default: 450)");
    EXPECT_EQ(shows(2 * GIB), "Maximum database cache size <n> MiB (minimum 4, default: 450)");
    // An unknown memory size must fall back to the smaller default.
    EXPECT_EQ(shows(std::nullopt), "Maximum database cache size <n> MiB (minimum 4, default: 450)");
}

TEST(DaemonOptionsTest, TextsBuiltFromLists)
{
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    // This list is shorter than the one for "-onlynet" below: i2p is absent here, so the two texts
    // cannot share one list of network names.
    EXPECT_EQ(
        HelpTextOf(args, "-proxy"),
        "Connect through SOCKS5 proxy, set -noproxy to disable. Could end in =network to set the proxy only "
        "for that network. The network can be any of ipv4, ipv6, onion, cjdns. (default: disabled)");
    EXPECT_EQ(
        HelpTextOf(args, "-onlynet"),
        "Make automatic outbound connections only to network <net> (ipv4, ipv6, onion, i2p, cjdns). Inbound "
        "and manual connections are not affected by this option. It can be specified multiple times to "
        "allow multiple networks.");
    EXPECT_EQ(
        HelpTextOf(args, "-checklevel"),
        "How thorough the block verification of -checkblocks is: level 0 reads the blocks from disk, level "
        "1 verifies block validity, level 2 verifies undo data, level 3 checks disconnection of tip blocks, "
        "level 4 tries to reconnect the blocks, each level includes the checks of the previous levels "
        "(0-4, default: 3)");
    const std::string recycle{HelpTextOf(args, "-recyclecheckinterval")};
    // The whole text is compared, including the bare percent sign at its end, which a second pass
    // through a formatter would treat as the start of a conversion.
    EXPECT_EQ(
        recycle,
        "Minimum interval between automatic recycle index checks (default: 3600). Slow scans increase the "
        "interval to limit scan duty cycle to 0.1%.");
    EXPECT_EQ(HelpTextOf(args, "-mocktime"), "Replace actual time with UNIX epoch time (default: 0)");
    EXPECT_EQ(
        HelpTextOf(args, "-acceptstalefeeestimates"),
        "Read fee estimates even if they are stale (regtest only; default: 0) fee estimates are considered "
        "stale if they are 60 hours old");
    const std::string whitebind{HelpTextOf(args, "-whitebind")};
    // Long texts are checked by fragments, here the start of the permission list and, further
    // down, its default set. Wording between the fragments can change without failing the test.
    EXPECT_NE(whitebind.find("Allowed permissions: bloomfilter (allow requesting VIP37 filtered blocks and "
                             "transactions), noban (do not ban"),
              std::string::npos);
    EXPECT_NE(
        whitebind.find("most up-to-date info). Specify multiple permissions separated by commas (default: "
                       "download,noban,mempool,relay). Can be specified multiple times."),
        std::string::npos);
    EXPECT_NE(HelpTextOf(args, "-test").find("Options include : recycle (enable UTXO recycling"),
              std::string::npos);
    EXPECT_EQ(HelpTextOf(args, "-blockfilterindex"),
              "Maintain an index of compact filters by block (default: 0, values: basic). If <type> is not "
              "supplied or if <type> = 1, indexes for all known types are enabled.");
    // The recycle text is printed as it stands, not as a format string.
    EXPECT_NE(Help({"-help"}).find("0.1%.\n\n"), std::string::npos);
}

TEST(DaemonOptionsTest, DefaultsShownInTheHelp)
{
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    // Pairs of key and expected fragment. A vector allows a key to repeat, as "-maxconnections"
    // does for its separate limits. The closing parenthesis in a fragment matters: "(default:
    // 100)" does not match a text that says 1000. Amounts are shown without trailing zeros, such
    // as 0.00003.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-blocksxor", "(default: 1)"},
        {"-blockreconstructionextratxn", "(default: 100)"},
        {"-conf", "(default: zarnock.conf)"},
        {"-allowignoredconf", "an unused zarnock.conf file"},
        {"-dbbatchsize", "(default: 33554432)"},
        {"-maxmempool", "(default: 300)"},
        {"-mempoolexpiry", "(default: 336)"},
        {"-par", "up to 15, <0 = leave that many cores free, default: 0)"},
        {"-prevoutfetchthreads", "(0 disables, up to 16, default: 8)"},
        {"-persistmempool", "(default: 1)"},
        {"-persistmempoolv1", "(default: 0)"},
        {"-prune", ">=550 = automatically prune"},
        {"-settings", "use zarnock.conf instead for custom settings"},
        {"-settings", "(default: settings.json)"},
        {"-addnode", "limited to 8 at a time"},
        {"-bantime", "(default: 86400)"},
        {"-maxconnections", "(default: 200, maximum: 2000). 11 slots"},
        {"-maxconnections", "separate limit of 8. It does"},
        {"-maxconnections", "separate limit of 64."},
        {"-inboundrelaypercent", "(0 to 100, default: 50)."},
        {"-maxreceivebuffer", "(default: 5000)"},
        {"-maxsendbuffer", "(default: 1000)"},
        {"-maxuploadtarget", "(default: 0M)"},
        {"-timeout", "(minimum: 1, default: 5000)"},
        {"-peertimeout", "(minimum: 1, default: 60)"},
        {"-torcontrol", "(default: 127.0.0.1:9051). If no port is specified, the default port of 9051"},
        {"-zmqpubrawtxhwm", "(default: 1000)"},
        {"-checkblocks", "(default: 6, 0 = all)"},
        {"-limitancestorcount", "(default: 25)"},
        {"-limitdescendantcount", "(default: 25)"},
        {"-limitclustercount", "(default: 64, maximum: 64)"},
        {"-limitclustersize", "(default: 101)"},
        {"-maxsigcachesize", "(default: 32)"},
        {"-maxtipage", "(default: 86400)"},
        {"-printpriority", "in KZQ/kvB when mining blocks (default: 0)"},
        {"-incrementalrelayfee", "(in KZQ/kvB)"},
        {"-incrementalrelayfee", "(default: 0.000001)"},
        {"-dustrelayfee", "(default: 0.00003)"},
        {"-minrelaytxfee", "(default: 0.000001)"},
        {"-blockmintxfee", "(default: 0.00000001)"},
        {"-bytespersigop", "(default: 20)"},
        {"-datacarriersize", "(default: 100000)"},
        {"-txsendrate", "(default: 14 tx/s)"},
        {"-privatebroadcast", "(default: 0)"},
        {"-whitelistrelay", "(default: 1)"},
        {"-blockmaxweight", "(default: 4000000)"},
        {"-blockreservedweight", "(default: 8000)."},
        {"-rpcmaxconnections", "(default: 16)"},
        {"-rpcservertimeout", "(default: 30)"},
        {"-rpcthreads", "(default: 16)"},
        {"-rpcworkqueue", "(default: 64)"},
    };
    for (const auto& [key, fragment] : cases) {
        // The failure output includes the complete help text, so a changed default can be read
        // directly from the test log.
        EXPECT_NE(HelpTextOf(args, key).find(fragment), std::string::npos)
            << key << ": " << HelpTextOf(args, key);
    }
}

TEST(DaemonOptionsTest, PerNetworkDefaultsComeFromTheNetworkParameters)
{
    TestArgsManager args;
    RegisterDaemonOptions(args, /*can_listen_ipc=*/false);
    // The order matters: the vectors below are filled in the same order and then read by index,
    // with 0 for main and 4 for regtest.
    const std::vector<ChainType> chains{ChainType::Main, ChainType::Testnet, ChainType::Testnet4,
                                        ChainType::Signet, ChainType::Regtest};
    std::vector<unsigned int> p2p, rpc;
    std::vector<std::string> assume_valid, work;
    std::vector<bool> checks;
    for (const ChainType chain : chains) {
        // No words have been parsed into args, so the parameters are built with their unmodified
        // defaults.
        const auto params{MakeChainParams(args, chain)};
        p2p.push_back(params->DefaultPort());
        // The RPC port comes from the base parameters, the P2P port from the full chain
        // parameters; the two are built separately.
        rpc.push_back(MakeBaseChainParams(chain)->rpc_port);
        assume_valid.push_back(params->GetConsensus().default_assume_valid.HexText());
        work.push_back(params->GetConsensus().nMinimumChainWork.HexText());
        checks.push_back(params->ConsistencyChecksByDefault());
    }
    using tinyformat::FormatToString;
    // The expected text is built from the parameters themselves, so a changed port does not need a
    // change here, while a help text with its own fixed number would fail.
    EXPECT_NE(HelpTextOf(args, "-port")
                  .find(FormatToString("(default: %u, testnet3: %u, testnet4: %u, signet: %u, "
                                       "regtest: %u). Not relevant for I2P",
                                       p2p[0], p2p[1], p2p[2], p2p[3], p2p[4])),
              std::string::npos);
    EXPECT_NE(HelpTextOf(args, "-rpcport")
                  .find(FormatToString("(default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u)",
                                       rpc[0], rpc[1], rpc[2], rpc[3], rpc[4])),
              std::string::npos);
    // The onion address uses the P2P port plus one, so the help has to follow a change of
    // DefaultPort here as well.
    EXPECT_NE(HelpTextOf(args, "-bind")
                  .find(FormatToString("(default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion",
                                       p2p[0] + 1, p2p[1] + 1)),
              std::string::npos);
    // The closing parenthesis directly after the regtest entry shows that it is the last one in
    // the list.
    EXPECT_NE(HelpTextOf(args, "-bind").find(FormatToString("regtest: 127.0.0.1:%u=onion)", p2p[4] + 1)),
              std::string::npos);
    // Four networks are listed and the parenthesis closes after signet, so regtest must not appear
    // in this text. The same holds for the minimum chain work below.
    EXPECT_NE(HelpTextOf(args, "-assumevalid")
                  .find(FormatToString("default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                                       assume_valid[0], assume_valid[1], assume_valid[2], assume_valid[3])),
              std::string::npos);
    EXPECT_NE(HelpTextOf(args, "-minimumchainwork")
                  .find(FormatToString("(default: %s, testnet3: %s, testnet4: %s, signet: %s)", work[0],
                                       work[1], work[2], work[3])),
              std::string::npos);
    // The booleans print as 0 or 1. The text names main and regtest only, and both consistency
    // options must show the same pair.
    const std::string checks_text{FormatToString("(default: %u, regtest: %u)", checks[0], checks[4])};
    EXPECT_NE(HelpTextOf(args, "-checkblockindex").find(checks_text), std::string::npos);
    EXPECT_NE(HelpTextOf(args, "-checkmempool").find(checks_text), std::string::npos);
    // Main and regtest differ, so a swapped pair would show.
    EXPECT_NE(checks[0], checks[4]);
}

TEST(DaemonOptionsTest, ConnectionManagerDefaultsAgreeWithTheHelp)
{
    // Default-constructed with nothing assigned, so the comparisons below read the struct's own
    // initial values. A default changed in one place but not the other makes them fail.
    const CConnman::Options options;
    EXPECT_EQ(options.automatic_connections, node::DEFAULT_MAX_PEER_CONNECTIONS);
    EXPECT_EQ(options.inbound_relay_percent, node::DEFAULT_INBOUND_RELAY_PERCENT);
    EXPECT_EQ(options.peer_timeout, node::DEFAULT_PEER_CONNECT_TIMEOUT);
    EXPECT_EQ(options.relay_whitelisted, node::DEFAULT_WHITELISTRELAY);
    EXPECT_EQ(options.force_relay_whitelisted, node::DEFAULT_WHITELISTFORCERELAY);
}

TEST(DaemonOptionsTest, BlockManagerDefaultsAgreeWithTheHelp)
{
    const auto params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    // Names the members it supplies and leaves xor_blocks out, so the check reads that member's
    // own default. The parameters and notifications are declared first and therefore outlive the
    // options built from them.
    const node::BlockManagerOpts opts{
        .chainparams = *params, .blocks_path = {}, .notifications = notifications, .tree_db_params = {}};
    EXPECT_EQ(opts.xor_blocks, node::DEFAULT_XOR_BLOCKS);
}

} // namespace
