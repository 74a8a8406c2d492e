/*
 * Feeds command lines, configuration text and stored settings to AppInitParameterInteraction and
 * checks the verdict, the reported messages and the global values it leaves behind. The fixture's
 * Run registers options, parses the words, reads any configuration, selects the chain and then
 * calls the checks. Messages arrive through a slot on the process-wide message box signal, which
 * sorts them into errors and warnings by their style bits. Options and reports pile up between
 * runs of one test, so tests that loop clear them as needed. The globals outlive a test, so the
 * fixture gives several of them a known start.
 */
#include <node/init/parameter_validation.h>

#include <common/chainparams/selection.h>
#include <node/init/daemon_options.h>
#include <node/kernel/ui_interface.h>
#include <node/net/connect.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// One message from the message box signal. The defaulted comparison lets a test compare the whole
// list, as the defaults test does when it demands that nothing at all was reported.
struct Report
{
    std::string text;
    bool error;
    bool operator==(const Report&) const = default;
};

// Runs the checks on a fresh registry holding the daemon's options, with a
// temporary data directory, and collects what they report.
class ParameterValidation : public ::testing::Test
{
protected:
    // The checks write to process globals, so a value left by an earlier test could satisfy or
    // spoil an expectation here. The constructor therefore sets a baseline before the first Run.
    ParameterValidation()
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("zarnock_paramcheck_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short skips the destructor, so a folder of the same name may still be
        // there with old content.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        // The untranslated text is kept so that expectations do not depend on a language. A
        // message without the error bit counts as a warning, whatever other style it carries.
        m_connection = g_ui_signals.ThreadSafeMessageBox.attach_slot(
            [this](const bilingual_str& message, unsigned style) {
                m_reports.push_back({message.untranslated, (style & UserInterfaceSignals::ICON_ERROR) != 0});
            });
        g_local_services = NodeServices(NODE_NETWORK_LIMITED | NODE_WITNESS);
        // A marker rather than a real choice: a run that selects no filter must empty the set, and
        // with this value inside, a run that never touched the set would be noticed.
        g_enabled_filter_types = {BlockFilterType::Invalid};
        g_max_connections = 0;
        g_available_fds = 0;
    }
    ~ParameterValidation() override
    {
        // The slot holds this and appends to m_reports, so it has to leave the process-wide signal
        // before the fixture's members go away.
        m_connection.disconnect();
        std::filesystem::remove_all(m_dir);
    }

    //! Parses `words` (plus the data directory and, unless another network
    //! is named, -regtest) and runs the checks. With `ignore_unknown`, an
    //! unknown name in `config` is skipped as the node's own reading of its
    //! configuration file skips it.
    bool Run(std::vector<std::string> words, const std::string& config = {}, bool ignore_unknown = false)
    {
        // Registration happens on each Run, so a second Run in one test is preceded by
        // ClearOptions, which gives it fresh options.
        RegisterDaemonOptions(m_args, /*can_listen_ipc=*/false);
        words.push_back("-datadir=" + m_dir.string());
        // Only these spellings count as naming a network. A word such as -testnet4=1 would not
        // match, and -regtest would be added beside it; a network named in the configuration text
        // is not looked at either.
        const bool names_chain{std::any_of(words.begin(), words.end(), [](const std::string& w) {
            return w.rfind("-chain=", 0) == 0 || w == "-testnet4" || w == "-regtest";
        })};
        if (!names_chain) words.push_back("-regtest");
        std::string error;
        // A parse failure is recorded but does not end the run, so the checks below still execute
        // on whatever was parsed.
        EXPECT_TRUE(m_args.Parse(words, error)) << error;
        if (!config.empty()) {
            std::istringstream stream{config};
            EXPECT_TRUE(m_args.ReadConfigStream(stream, "zarnock.conf", error, ignore_unknown)) << error;
        }
        // The order matters: the chain is known only after the words and the configuration are
        // read, and the network section can be chosen only once the chain is known. The checks
        // come last because they depend on all of it.
        const ChainType chain{m_args.GetChainTypeOrThrow()};
        SelectChainParams(chain);
        m_args.SelectNetworkSection(ChainTypeName(chain));
        return AppInitParameterInteraction(m_args);
    }

    //! Runs each case on fresh options: the checks must refuse it with
    //! exactly its one error.
    void ExpectEachRefused(const std::vector<std::pair<std::vector<std::string>, std::string>>& cases)
    {
        for (const auto& [words, error] : cases) {
            // Without both clears, the options and messages of the previous case would mix into
            // this one. The global service flags are not put back here, so a test that looks at
            // them has to do so itself.
            m_args.ClearOptions();
            m_reports.clear();
            SCOPED_TRACE(error);
            EXPECT_FALSE(Run(words));
            // Comparing the whole list also catches a second error. Warnings are not compared, so
            // a case may warn as well.
            EXPECT_EQ(Errors(), std::vector<std::string>{error});
        }
    }

    std::vector<std::string> Errors() const { return Collect(true); }
    std::vector<std::string> Warnings() const { return Collect(false); }

    // Keeps the order in which the messages were reported, so an expectation with several texts
    // also fixes the order of the checks.
    std::vector<std::string> Collect(bool errors) const
    {
        std::vector<std::string> out;
        for (const Report& r : m_reports)
            if (r.error == errors) out.push_back(r.text);
        return out;
    }

    std::filesystem::path m_dir;
    TestArgsManager m_args;
    // Grows with each Run until a test clears it; some tests rely on that and look at the errors
    // once, after several runs.
    std::vector<Report> m_reports;
    kzqsignals::connection m_connection;
};

using Texts = std::vector<std::string>;

// The default of 200 connections lies below the 996 that the descriptor budget allows, so nothing
// is reduced and nothing is reported.
TEST_F(ParameterValidation, DefaultsPassWithTheFullConnectionBudget)
{
    EXPECT_TRUE(Run({"-server"}));
    EXPECT_EQ(m_reports, std::vector<Report>{});
    EXPECT_EQ(g_available_fds, 1024);
    EXPECT_EQ(g_max_connections, 200);
    EXPECT_EQ(g_peer_connect_timeout, std::chrono::seconds{60});
    // The fixture's baseline holds neither of these two flags, so the first was added by the
    // checks, while bloom filters stay off unless asked for.
    EXPECT_TRUE(g_local_services & NODE_P2P_V2);
    EXPECT_FALSE(g_local_services & NODE_BLOOM);
}

TEST_F(ParameterValidation, ConnectionLimitShrinksToTheDescriptorBudget)
{
    EXPECT_TRUE(Run({"-server", "-maxconnections=2000"}));
    // 1024 descriptors, less the 16 default RPC connections and 12 others, leave 996. The 12 shows
    // in the descriptor error below, where 5000 RPC connections require 5012.
    EXPECT_EQ(g_max_connections, 996);
    EXPECT_EQ(Warnings(), Texts{"Reducing -maxconnections from 2000 to 996, because of system limitations."});
}

// The first reduction brings 5000 to the fixed maximum of 2000, the second brings that to the
// descriptor budget. The second message says 2000, not 5000, because it starts from the value
// already reduced.
TEST_F(ParameterValidation, ConnectionLimitAboveTheMaximumIsReducedTwice)
{
    EXPECT_TRUE(Run({"-server", "-maxconnections=5000"}));
    EXPECT_EQ(Warnings(),
              (Texts{"Reducing -maxconnections from 5000 to 2000.",
                     "Reducing -maxconnections from 2000 to 996, because of system limitations."}));
}

TEST_F(ParameterValidation, DescriptorErrors)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string error;
    };
    // With the default of 16 RPC connections, -maxconnections=2000 is merely reduced; with 17 the
    // same request is refused. The value 9223372036854775807 is the largest signed 64-bit number,
    // so adding anything to it would overflow: it must get its own error instead of a wrapped sum
    // that looks small.
    const std::vector<Case> cases{
        {{"-server", "-rpcmaxconnections=17", "-maxconnections=2000"},
         "Not enough file descriptors available. Try reducing -rpcmaxconnections or using the default value "
         "of 16"},
        {{"-server", "-rpcmaxconnections=0"},
         "-rpcmaxconnections must be greater than zero. Use -server=0 to disable HTTP."},
        {{"-server", "-rpcmaxconnections=5000"},
         "Not enough file descriptors available. 1024 available, 5012 required."},
        {{"-server", "-rpcmaxconnections=9223372036854775807"},
         "Too many file descriptors requested. Try lower values for -rpcmaxconnections or -maxconnections, "
         "or "
         "fewer settings of -rpcbind, -bind and -whitebind"},
        {{"-maxconnections=-1"}, "-maxconnections must be greater or equal than zero"},
    };
    for (const Case& c : cases) {
        m_args.ClearOptions();
        m_reports.clear();
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(Run(c.words));
        EXPECT_EQ(Errors(), Texts{c.error});
    }
}

// 100000 RPC connections would far exceed the 1024 descriptors, so this passes only because
// -server=0 keeps them out of the sum. The peer limit stays at its default for the same reason.
TEST_F(ParameterValidation, WithoutServerTheRpcConnectionsDoNotCount)
{
    EXPECT_TRUE(Run({"-server=0", "-rpcmaxconnections=100000", "-privatebroadcast"}));
    EXPECT_EQ(g_max_connections, 200);
    EXPECT_EQ(Errors(), Texts{});
}

// A bare, a negated and a valued option all count as given, and the negated one is reported under
// its plain name. None of them stops the start.
TEST_F(ParameterValidation, RemovedOptionsWarnOnly)
{
    EXPECT_TRUE(Run({"-checkpoints", "-nolimitancestorsize", "-limitdescendantsize=5"}));
    EXPECT_EQ(
        Warnings(),
        (Texts{
            "Option '-checkpoints' is set but checkpoints were removed. This option has no effect.",
            "Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster "
            "size limits (see -limitclustersize). This option has no effect.",
            "Option '-limitdescendantsize' is given but descendant size limits have been replaced with "
            "cluster size limits (see -limitclustersize). This option has no effect."}));
}

TEST_F(ParameterValidation, ConflictingOptionsFail)
{
    // The prune cases fix the order of the checks: the first conflicts in three ways but reports
    // only -txindex, and dropping one option at a time brings out the next error. The -bind case
    // turns -listenonion off, since -listen=0 alone is already refused on its account. 4294967296
    // is 2^32, which would become 0 if cut to 32 bits. 9223372036 is the largest whole number of
    // seconds whose nanoseconds fit a signed 64-bit integer.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-prune=600", "-txindex", "-txospenderindex", "-reindex-chainstate"},
         "Prune mode is incompatible with -txindex."},
        {{"-prune=600", "-txospenderindex", "-reindex-chainstate"},
         "Prune mode is incompatible with -txospenderindex."},
        {{"-blockfilterindex=basic", "-blockfilterindex=extended"},
         "Unknown -blockfilterindex value extended."},
        {{"-blockfilterindex=Basic"}, "Unknown -blockfilterindex value Basic."},
        {{"-prune=600", "-reindex-chainstate"},
         "Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."},
        {{"-forcednsseed", "-dnsseed=0"}, "Cannot set -forcednsseed to true when setting -dnsseed to false."},
        {{"-bind=127.0.0.1", "-listen=0", "-listenonion=0"},
         "Cannot set -bind or -whitebind together with -listen=0"},
        {{"-listen=0"}, "Cannot set -listen=0 together with -listenonion=1"},
        {{"-peertimeout=0"}, "peertimeout must be a positive integer."},
        {{"-test=recycle", "-chain=testnet4"}, "-test=<option> can only be used with regtest"},
        {{"-vbparams=x:1:2", "-chain=main"}, "The -vbparams option may not be used on mainnet."},
        {{"-timeout=4294967296"}, "-timeout=4294967296 is too large (at most 2147483647 milliseconds)"},
        {{"-bytespersigop=-1"}, "-bytespersigop=-1 is out of range (0 to 4294967295)"},
        {{"-mocktime=-5"}, "-mocktime=-5 must not be negative"},
        // Past what the clock holds: refused, never the clock's fatal check.
        {{"-mocktime=9223372037"}, "-mocktime=9223372037 is out of range (0 to 9223372036)"},
        {{"-torpassword=secret\r\nSIGNAL HALT"},
         "-torpassword must not contain a carriage return, a line feed or a NUL character"},
        {{"-torpassword=line\nend"},
         "-torpassword must not contain a carriage return, a line feed or a NUL character"},
    };
    ExpectEachRefused(cases);
}

TEST_F(ParameterValidation, TorPasswordWithANulFromTheConfigurationFails)
{
    // A command line cannot carry a NUL; a configuration file holding one
    // is no text, and its reader refuses it before any option is checked.
    std::istringstream stream{std::string{"torpassword=nul\0byte\n", 21}};
    std::string error;
    // No option is registered at this point, yet the error speaks of the text and not of an
    // unknown name, so the content of the line is judged first.
    EXPECT_FALSE(m_args.ReadConfigStream(stream, "zarnock.conf", error, /*ignore_invalid_keys=*/false));
    EXPECT_EQ(error, "parse error on line 1: (a line that is not text; is the file a configuration file?)");
    // The settings file (JSON) can carry one: the check refuses it there.
    m_args.LockSettings([](auto& store) {
        // The explicit length of 8 covers the three letters, the NUL and the four after it. Built
        // from the literal alone, the string would end at the NUL and hold nothing to refuse. The
        // 21 above serves the same purpose.
        store.rw_settings["torpassword"] = UniValue{std::string{"nul\0byte", 8}};
    });
    // No words and no ClearOptions: the password can come only from the settings store filled
    // above.
    EXPECT_FALSE(Run({}));
    EXPECT_EQ(Errors(),
              Texts{"-torpassword must not contain a carriage return, a line feed or a NUL character"});
}

// The negated prune lifts the conflict with -reindex-chainstate that -prune=600 meets.
TEST_F(ParameterValidation, NegatedPruneAndZeroTimeoutPass)
{
    EXPECT_TRUE(
        Run({"-noprune", "-reindex-chainstate", "-timeout=0", "-peerbloomfilters", "-nov2transport"}));
    // A zero -timeout is accepted but not kept as zero: the connect timeout ends up at 5000. A
    // zero -peertimeout, by contrast, is an error.
    EXPECT_EQ(g_connect_timeout, 5000);
    EXPECT_TRUE(g_local_services & NODE_BLOOM);
    EXPECT_FALSE(g_local_services & NODE_P2P_V2);
}

// The known value draws no warning, and the unknown one does not stop the start. On another
// network the option as a whole is refused.
TEST_F(ParameterValidation, UnknownTestOptionWarnsOnRegtest)
{
    EXPECT_TRUE(Run({"-test=recycle", "-test=nonsense"}));
    EXPECT_EQ(Warnings(), Texts{"Unrecognised option \"nonsense\" provided in -test=<option>."});
}

TEST_F(ParameterValidation, ZmqHighWaterMarksOutsideTheSocketOptionRangeAreRefused)
{
    struct Case
    {
        std::string word;
        std::string error; //!< empty: accepted
    };
    // 2147483647 is the largest 32-bit signed integer, and one more is refused. 4294967297 is 2^32
    // + 1, which would turn into a harmless looking 1 if it were narrowed before the comparison.
    const std::vector<Case> cases{
        {"-zmqpubrawtxhwm=0", ""},
        {"-zmqpubhashblockhwm=2147483647", ""},
        {"-zmqpubrawtxhwm=2147483648", "-zmqpubrawtxhwm=2147483648 is out of range (0 to 2147483647)"},
        {"-zmqpubhashtxhwm=4294967297", "-zmqpubhashtxhwm=4294967297 is out of range (0 to 2147483647)"},
        {"-zmqpubsequencehwm=-5", "-zmqpubsequencehwm=-5 is out of range (0 to 2147483647)"},
        {"-zmqpubrawblockhwm=-1", "-zmqpubrawblockhwm=-1 is out of range (0 to 2147483647)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        m_args.ClearOptions();
        m_reports.clear();
        // Only the raw transaction publisher has an address here, yet marks of other topics are
        // judged too: -zmqpubsequencehwm=-5 is refused although no sequence publisher is set up.
        EXPECT_EQ(Run({"-zmqpubrawtx=tcp://127.0.0.1:1", c.word}), c.error.empty());
        EXPECT_EQ(Errors(), c.error.empty() ? Texts{} : Texts{c.error});
    }
}

TEST_F(ParameterValidation, PeerBlockFiltersNeedTheBasicFilterIndex)
{
    // Without the basic index there is nothing to serve: refused, before the
    // pruning checks that come after it.
    const std::vector<std::vector<std::string>> refused{
        {"-peerblockfilters"},
        {"-peerblockfilters", "-blockfilterindex=0"},
        {"-peerblockfilters", "-noblockfilterindex"},
        {"-peerblockfilters", "-prune=600", "-txindex"},
    };
    for (const auto& words : refused) {
        m_args.ClearOptions();
        m_reports.clear();
        // The flags live in a global that outlasts a Run, so each case starts from the same two;
        // otherwise the last check could see a flag from elsewhere.
        g_local_services = NodeServices(NODE_NETWORK_LIMITED | NODE_WITNESS);
        SCOPED_TRACE(words.back());
        EXPECT_FALSE(Run(words));
        EXPECT_EQ(Errors(), Texts{"Cannot set -peerblockfilters without -blockfilterindex."});
        EXPECT_FALSE(g_local_services & NODE_COMPACT_FILTERS);
    }

    // With it the filter service is offered; the index alone offers nothing.
    const std::vector<std::pair<std::vector<std::string>, bool>> accepted{
        {{"-peerblockfilters", "-blockfilterindex=1"}, true},
        {{"-peerblockfilters", "-blockfilterindex"}, true},
        {{"-peerblockfilters", "-blockfilterindex=basic"}, true},
        {{"-blockfilterindex=basic"}, false},
        {{"-nopeerblockfilters"}, false},
    };
    for (const auto& [words, offered] : accepted) {
        m_args.ClearOptions();
        m_reports.clear();
        // Needed between cases: the third one offers the filter service and the fourth expects it
        // not offered, so a flag left standing could fail it.
        g_local_services = NodeServices(NODE_NETWORK_LIMITED | NODE_WITNESS);
        SCOPED_TRACE(words.back());
        EXPECT_TRUE(Run(words));
        EXPECT_EQ(Errors(), Texts{});
        EXPECT_EQ((g_local_services & NODE_COMPACT_FILTERS) != 0, offered);
        // The baseline flag must survive, which shows that the filter flag is added to the set and
        // does not replace it.
        EXPECT_TRUE(g_local_services & NODE_WITNESS);
    }
}

TEST_F(ParameterValidation, IndexOptionsAreAccepted)
{
    EXPECT_TRUE(Run({"-txindex", "-txospenderindex", "-coinstatsindex", "-blockfilterindex=basic"}));
    EXPECT_EQ(Errors(), Texts{});
    // The filter indexes may prune; the transaction indexes may not.
    m_args.ClearOptions();
    EXPECT_TRUE(Run({"-prune=600", "-coinstatsindex", "-blockfilterindex"}));
    // The reports were not cleared after the first run, so this covers both runs.
    EXPECT_EQ(Errors(), Texts{});
}

TEST_F(ParameterValidation, BlockFilterIndexValuesSelectTheTypes)
{
    using Types = std::set<BlockFilterType>;
    // A bare option and the value 1 mean all types, while 0, the negated form and no option at all
    // mean none. Naming a type twice gives the same set as naming it once.
    const std::vector<std::pair<std::vector<std::string>, Types>> cases{
        {{}, Types{}},
        {{"-blockfilterindex"}, AllBlockFilterTypes()},
        {{"-blockfilterindex=1"}, AllBlockFilterTypes()},
        {{"-blockfilterindex=0"}, Types{}},
        {{"-noblockfilterindex"}, Types{}},
        {{"-blockfilterindex=basic"}, Types{BlockFilterType::Basic}},
        {{"-blockfilterindex=basic", "-blockfilterindex=basic"}, Types{BlockFilterType::Basic}},
    };
    for (const auto& [words, types] : cases) {
        m_args.ClearOptions();
        // The first case has no words, and front() on an empty vector is undefined, hence the
        // placeholder.
        SCOPED_TRACE(words.empty() ? std::string{"(none)"} : words.front());
        EXPECT_TRUE(Run(words));
        EXPECT_EQ(g_enabled_filter_types, types);
    }
    EXPECT_EQ(Errors(), Texts{});
}

// The refusal names each line of the default section that gave the option,
// so that the user can find it.
TEST_F(ParameterValidation, NetworkOnlyOptionInTheDefaultSectionFails)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"port=1234\n", " on line 1 of \"zarnock.conf\""},
        {"server=1\n\nport=1234\nport=5678\n",
         " on line 3 of \"zarnock.conf\", on line 4 of \"zarnock.conf\""},
        {"port=1234\nnoport=1\nport=5678\n[testnet4]\nserver=1\n", " on line 3 of \"zarnock.conf\""},
    };
    for (const auto& [config, places] : cases) {
        m_args.ClearOptions();
        m_reports.clear();
        // Naming the network keeps Run from adding -regtest, and the expected message repeats that
        // network's name twice.
        EXPECT_FALSE(Run({"-testnet4"}, config)) << config;
        EXPECT_EQ(Errors(), Texts{"Config setting for -port" + places +
                                  " only applied on testnet4 network when in [testnet4] section.\n"})
            << config;
    }
}

TEST_F(ParameterValidation, UnknownSectionWarns)
{
    EXPECT_TRUE(Run({}, "[nowhere]\nserver=1\n"));
    EXPECT_EQ(Warnings(), Texts{"zarnock.conf:1 Section [nowhere] is not recognized.\n"});
}

TEST_F(ParameterValidation, APasswordBetweenASectionsBracketsIsShownByLength)
{
    // The length is that of the whole text between the brackets. In the first name that is 12
    // characters up to and including the equals sign plus 20 after it, so the warning says 32.
    for (const std::string& name :
         {std::string{"rpcpassword=Horse7Battery9Staple"}, std::string{"rpcpassword: Horse7Battery9Staple"},
          std::string{"Horse7Battery9Staple"}, std::string{"q8Zr3VtK1mXw0PaLs9Hd2g=="}}) {
        SCOPED_TRACE(name);
        m_args.ClearOptions();
        m_reports.clear();
        EXPECT_TRUE(Run({}, "[" + name + "]\nserver=1\n"));
        EXPECT_EQ(Warnings(), Texts{"zarnock.conf:1 Section [<" + std::to_string(name.size()) +
                                    " characters>] is not recognized.\n"});
    }
}

TEST_F(ParameterValidation, AKeySplitByAStrayDotIsNotShownAsASection)
{
    // "<half>.<half>=1" reads as an option of the section <half>: the
    // warning judges the section by the whole name typed, so neither half
    // of the key comes back.
    for (const test::PastedKey& pasted : test::SplitPrivateKeys('.')) {
        SCOPED_TRACE(pasted.name);
        m_args.ClearOptions();
        m_reports.clear();
        // The reader takes what precedes the first dot as the section, so the expected name is
        // built from that half alone.
        const size_t dot{pasted.text.find('.')};
        // What follows the dot is no registered option. Skipping unknown names lets the reading
        // succeed, so that the section warning is reached.
        EXPECT_TRUE(Run({}, pasted.text + "=1\n", /*ignore_unknown=*/true));
        EXPECT_EQ(Warnings(),
                  Texts{"zarnock.conf:1 Section [" + test::NamedByLength(pasted.text.substr(0, dot)) +
                        "] is not recognized.\n"});
    }
    // A short mistyped name still shows its section as written.
    m_args.ClearOptions();
    m_reports.clear();
    EXPECT_TRUE(Run({}, "regtst.server=1\n", /*ignore_unknown=*/true));
    EXPECT_EQ(Warnings(), Texts{"zarnock.conf:1 Section [regtst] is not recognized.\n"});
}

TEST_F(ParameterValidation, PastedKeysAreNamedByTheirLength)
{
    // Each option alone on fresh options: its one error, or its one warning.
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        const std::string n{test::NamedByLength(t)};
        // A configuration line is trimmed.
        const std::string line{t.substr(t.find_first_not_of(' '))};
        // Uses the trimmed line, not the pasted text: with leading spaces the two differ in
        // length, and the configuration reader sees only the shorter one.
        const std::string section{"zarnock.conf:1 Section [" + test::NamedByLength(line) +
                                  "] is not recognized.\n"};
        // Each case fills either error or warning. An empty error means that the run must pass and
        // that the warnings are compared instead.
        struct Case
        {
            std::vector<std::string> words;
            std::string config;
            std::string error;
            std::string warning;
        };
        std::vector<Case> cases{
            {{"-blockfilterindex=" + t}, "", "Unknown -blockfilterindex value " + n + ".", ""},
            {{"-debug=" + t}, "", "Unsupported logging category -debug=" + n + ".", ""},
            {{"-debugexclude=" + t}, "", "Unsupported logging category -debugexclude=" + n + ".", ""},
            {{"-dustrelayfee=" + t}, "", "Invalid amount for -dustrelayfee=<amount>: " + n, ""},
            {{"-minrelaytxfee=" + t}, "", "Invalid amount for -minrelaytxfee=<amount>: " + n, ""},
            {{"-incrementalrelayfee=" + t}, "", "Invalid amount for -incrementalrelayfee=<amount>: " + n, ""},
            {{"-blockmintxfee=" + t}, "", "Invalid amount for -blockmintxfee=<amount>: " + n, ""},
            {{"-test=" + t}, "", "", "Unrecognised option " + n + " provided in -test=<option>."},
            {{}, "[" + line + "]\nserver=1\n", "", section},
            {{}, line + ".dbcache=4\n", "", section},
        };
        // The secret's 64 hex digits are a hash and a number of work.
        if (pasted.text != pasted.key || pasted.name != "hex secret") {
            // Left out only when the pasted text is exactly the bare hex secret, which has the
            // form of a valid value and would not be refused. The same key in an altered text is
            // still tried.
            cases.push_back({{"-assumevalid=" + t},
                             "",
                             "Invalid assumevalid block hash specified (" + n +
                                 "), must be up to 64 hex digits (or 0 to disable)",
                             ""});
            cases.push_back({{"-minimumchainwork=" + t},
                             "",
                             "Invalid minimum work specified (" + n + "), must be up to 64 hex digits",
                             ""});
        }
        std::vector<std::pair<std::string, std::string>> outcomes;
        for (const Case& c : cases) {
            m_args.ClearOptions();
            m_reports.clear();
            const bool ok{Run(c.words, c.config)};
            const Texts reported{c.error.empty() ? Warnings() : Errors()};
            // A verdict that differs from the expected one puts a prefix on the text, so the pair
            // cannot match even if the message itself is right. The reports are then joined, so a
            // surplus one shows up as well.
            std::string text{ok == c.error.empty() ? "" : "(outcome " + std::to_string(ok) + ") "};
            for (const std::string& r : reported)
                text += r;
            outcomes.emplace_back(text, c.error.empty() ? c.warning : c.error);
        }
        // Judged once for all cases of a pasted key. The failure label is the name of the sample,
        // not its text.
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

TEST_F(ParameterValidation, MissingBlocksDirectoryFails)
{
    const std::string missing{(m_dir / "absent").string()};
    EXPECT_FALSE(Run({"-blocksdir=" + missing}));
    EXPECT_EQ(Errors(), Texts{"Specified blocks directory \"" + missing + "\" does not exist."});
}

TEST_F(ParameterValidation, BlocksDirectoryThatCannotBeCreatedIsNamedWithTheCause)
{
    // A file where the network's folder of the blocks directory belongs.
    const std::filesystem::path blocks{m_dir / "blocks_elsewhere"};
    std::filesystem::create_directories(blocks);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the checks run.
    std::ofstream{blocks / "regtest"} << "not a folder";
    // The options only judge the place; the folder is made, and its failure
    // told, once the checks of the place passed.
    EXPECT_TRUE(Run({"-blocksdir=" + blocks.string()}));
    EXPECT_EQ(Errors(), Texts{});
    // Works on the options left by the Run above and reports through the same signal, so its error
    // lands in the same list, which was still empty.
    EXPECT_FALSE(MakeBlocksDirectory(m_args));
    EXPECT_EQ(
        Errors(),
        Texts{"Cannot create the blocks directory \"" + (blocks / "regtest" / "blocks").string() +
              "\": Not a directory (20): \"" + (blocks / "regtest").string() +
              "\" is a file where a folder belongs. Move it elsewhere if it is yours, or choose a folder the "
              "node can write to with -blocksdir."});
}

TEST_F(ParameterValidation, ChainstateOptionErrorsSurfaceBeforeStart)
{
    EXPECT_FALSE(Run({"-recyclemode=sometimes"}));
    EXPECT_EQ(Errors(), Texts{"Invalid -recyclemode; use index or block"});
}

TEST_F(ParameterValidation, MempoolOptionErrorsSurfaceBeforeStart)
{
    // 64 is the largest accepted value, so 65 is the first one refused.
    EXPECT_FALSE(Run({"-limitclustercount=65"}));
    EXPECT_EQ(Errors(), Texts{"limitclustercount must be less than or equal to 64"});
}

TEST_F(ParameterValidation, BlockCreationOptionErrorsSurfaceBeforeStart)
{
    // The weights sit one step past their limits: 1999 below the minimum of 2000, and 4000001
    // above the maximum of 4000000. The last case has two values that are fine alone but
    // contradict each other.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-blockmintxfee=abc"}, "Invalid amount for -blockmintxfee=<amount>: 'abc'"},
        {{"-blockreservedweight=1999"},
         "-blockreservedweight (1999) is lower than minimum safety value of (2000)"},
        {{"-blockreservedweight=4000001"},
         "-blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)"},
        {{"-blockmaxweight=4000001"},
         "-blockmaxweight (4000001) exceeds consensus maximum block weight (4000000)"},
        {{"-blockreservedweight=5000", "-blockmaxweight=4000"},
         "-blockreservedweight (5000) exceeds -blockmaxweight (4000)"},
    };
    ExpectEachRefused(cases);
    // The helper leaves the options and the error of its last case behind, so both are cleared
    // before the accepted run. There the reserved and the maximum weight are both 4000, which
    // shows that equal values pass.
    m_args.ClearOptions();
    m_reports.clear();
    EXPECT_TRUE(Run(
        {"-blockmintxfee=0.0002", "-blockreservedweight=4000", "-blockmaxweight=4000", "-printpriority"}));
    EXPECT_EQ(Errors(), Texts{});
}

} // namespace
