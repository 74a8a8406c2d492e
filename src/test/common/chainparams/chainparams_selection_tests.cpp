/*
 * Checks how command-line options become chain parameters. The helpers build a private option
 * registry from a list of words, run one of the option readers on it and return the text of the
 * error it throws, so that accepted values and exact messages can be listed in tables. Several
 * tests then pass the same registry to MakeChainParams to see the parsed values arrive in the
 * consensus parameters. The last tests work on process-wide state, gArgs and the selected
 * parameters, so there the order of clearing, registering, parsing and selecting matters.
 */
#include <common/chainparams/selection.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

//! The chain options plus the node options the readers consult.
void RegisterAll(ArgsManager& args)
{
    // RegisterChainOptions does not cover -fastprune and -test, so they are added here for the
    // tests that pass them.
    RegisterChainOptions(args);
    args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
}

//! An option registry holding the chain options and `words`.
std::unique_ptr<TestArgsManager> Args(const std::vector<std::string>& words)
{
    auto args{std::make_unique<TestArgsManager>()};
    RegisterAll(*args);
    std::string error;
    // A parse error is reported as a test failure, but the registry is still returned and the
    // calling test goes on.
    EXPECT_TRUE(args->Parse(words, error)) << error;
    return args;
}

//! The text of the runtime error that `fn` throws, or "<none>".
template<typename Fn> std::string ErrorOf(Fn fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<none>";
}

std::string DeploymentError(const std::vector<std::string>& words)
{
    // The parsed options are dropped; the error tables need only the message.
    const auto args{Args(words)};
    CChainParams::DeploymentOptions opts;
    return ErrorOf([&] { HandleDeploymentArgs(*args, opts); });
}

TEST(RegisterChainOptions, NineOptionsWithTheirFlags)
{
    TestArgsManager args;
    RegisterChainOptions(args);
    struct
    {
        const char* name;
        const char* param;
        unsigned int flags;
        OptionsCategory category;
    } const expected[] = {
        {"-chain", "=<chain>", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION},
        {"-regtest", "", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION},
        {"-testactivationheight", "=name@height.", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP,
         OptionsCategory::DEBUG_TEST},
        {"-testnet", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION},
        {"-testnet4", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION},
        {"-vbparams", "=deployment:start:end[:min_activation_height]",
         ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION},
        {"-signet", "", ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION},
        {"-signetchallenge", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION,
         OptionsCategory::CHAIN_SELECTION},
        {"-signetseednode", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION,
         OptionsCategory::CHAIN_SELECTION},
    };
    // Counting the options in every category catches an extra one, while the loop further down
    // catches missing or changed ones.
    size_t total{0};
    for (const auto& [category, options] : args.m_registered)
        total += options.size();
    EXPECT_EQ(total, std::size(expected));
    for (const auto& e : expected) {
        const auto& options{args.m_registered[e.category]};
        const auto it{options.find(e.name)};
        // Has to be an ASSERT: the iterator is dereferenced right after, which would be invalid
        // for an option that was not found.
        ASSERT_NE(it, options.end()) << e.name;
        EXPECT_EQ(it->second.help_param, e.param) << e.name;
        EXPECT_EQ(it->second.flags, e.flags) << e.name;
    }
    EXPECT_EQ(args.m_registered[OptionsCategory::CHAIN_SELECTION]["-chain"].help_text,
              "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest");
    EXPECT_EQ(
        args.m_registered[OptionsCategory::CHAIN_SELECTION]["-signetseednode"].help_text,
        "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
        "seed-a.signet.vornalith.invalid:38333 (may be used multiple times to specify multiple seed nodes; "
        "defaults to the global default signet test network seed node(s))");
}

// Six arguments leave five entries, because the second cltv value, 6, replaces the first. On the
// command line cltv stands for Vip65 and dersig for Vip66. 2147483646 is the largest height
// accepted; the error table has 2147483647 refused.
TEST(HandleDeploymentArgs, ActivationHeights)
{
    const auto args{Args({"-testactivationheight=segwit@0", "-testactivationheight=csv@2147483646",
                          "-testactivationheight=cltv@5", "-testactivationheight=cltv@6",
                          "-testactivationheight=dersig@7", "-testactivationheight=vip34@8"})};
    CChainParams::DeploymentOptions opts;
    HandleDeploymentArgs(*args, opts);
    EXPECT_EQ(opts.buried_heights.size(), 5U);
    EXPECT_EQ(opts.buried_heights.at(Consensus::Segwit), 0);
    EXPECT_EQ(opts.buried_heights.at(Consensus::Csv), 2147483646);
    EXPECT_EQ(opts.buried_heights.at(Consensus::Vip65), 6);
    EXPECT_EQ(opts.buried_heights.at(Consensus::Vip66), 7);
    EXPECT_EQ(opts.buried_heights.at(Consensus::Vip34), 8);
    EXPECT_TRUE(opts.version_bits_overrides.empty());

    // The overrides reach the consensus parameters on main too, not just on regtest.
    const auto params{MakeChainParams(*args, ChainType::Main)};
    EXPECT_EQ(params->GetConsensus().segwit_height, 0);
    EXPECT_EQ(params->GetConsensus().csv_height, 2147483646);
}

// The text after the equals sign and the exact message it must produce. Shared by the activation
// height table and the version bits table.
struct ErrorCase
{
    std::string value;
    std::string error;
};

class ActivationHeightErrors : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(ActivationHeightErrors, Text)
{
    EXPECT_EQ(DeploymentError({"-testactivationheight=" + GetParam().value}), GetParam().error);
}

// This and the next two helpers build the three messages, for a value without '@', with a bad
// height or with an unknown name. Each quotes the value it was given.
std::string Format(const std::string& value)
{
    return "Invalid format (" + value + ") for -testactivationheight=name@height.";
}
std::string Height(const std::string& value)
{
    return "Invalid height value (" + value + ") for -testactivationheight=name@height.";
}
std::string Name(const std::string& value)
{
    return "Invalid name (" + value + ") for -testactivationheight=name@height.";
}

// The rows also fix the order of the checks: foo@abc has a bad name and a bad height, and the
// height is reported. a@b@5 is split at its first '@', which leaves "b@5" as the height, so this
// is a height error and not a name error. Signs, spaces, hex and trailing letters are refused. A
// height of 33 characters is replaced by its length in the message, while the name in front of it
// stays. Names are case-sensitive, and vip65 is not accepted in place of cltv.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivationHeightErrors,
    testing::Values(ErrorCase{"segwit@2147483647", Height("segwit@2147483647")},
                    ErrorCase{"segwit@-1", Height("segwit@-1")}, ErrorCase{"segwit@+5", Height("segwit@+5")},
                    ErrorCase{"segwit@ 5", Height("segwit@ 5")}, ErrorCase{"segwit@", Height("segwit@")},
                    ErrorCase{"segwit@5x", Height("segwit@5x")},
                    ErrorCase{"segwit@0x10", Height("segwit@0x10")},
                    ErrorCase{"segwit@99999999999", Height("segwit@99999999999")},
                    ErrorCase{"segwit@" + std::string(33, '9'), Height("segwit@<33 characters>")},
                    ErrorCase{"segwit", Format("segwit")}, ErrorCase{"", Format("")},
                    ErrorCase{"foo@abc", Height("foo@abc")}, ErrorCase{"foo@10", Name("foo@10")},
                    ErrorCase{"a@b@5", Height("a@b@5")}, ErrorCase{"Segwit@1", Name("Segwit@1")},
                    ErrorCase{"vip65@1", Name("vip65@1")}));

TEST(HandleDeploymentArgs, VersionBits)
{
    // Created before the options are read, so that the log line they cause is captured.
    LogCapture log;
    const auto args{Args({"-vbparams=testdummy:1:2"})};
    CChainParams::DeploymentOptions opts;
    HandleDeploymentArgs(*args, opts);
    ASSERT_EQ(opts.version_bits_overrides.size(), 1U);
    const VersionBitsOverride& vb{opts.version_bits_overrides.at(Consensus::TestDummy)};
    EXPECT_EQ(vb.start_time, 1);
    EXPECT_EQ(vb.timeout, 2);
    // The fourth item was left out, so the minimum height is 0.
    EXPECT_EQ(vb.min_activation_height, 0);
    int lines{0};
    // Counts matching lines instead of stopping at the first, so a message logged twice fails as
    // well.
    for (const std::string& line : log.Lines()) {
        lines += line.find("Setting version bits activation parameters for testdummy to start=1, timeout=2, "
                           "min_activation_height=0") != std::string::npos;
    }
    EXPECT_EQ(lines, 1);

    // A later value replaces an earlier one; the fourth item keeps its low
    // 32 bits.
    const auto later{
        Args({"-vbparams=testdummy:1:2:3", "-vbparams=testdummy:-1:9223372036854775807:4294967296",
              "-vbparams=testdummy:5:6:4294967297"})};
    CChainParams::DeploymentOptions opts2;
    HandleDeploymentArgs(*later, opts2);
    EXPECT_EQ(opts2.version_bits_overrides.at(Consensus::TestDummy).start_time, 5);
    // 4294967297 is 2^32 + 1, and its low 32 bits are 1. The last of the three values wins as a
    // whole, start time included.
    EXPECT_EQ(opts2.version_bits_overrides.at(Consensus::TestDummy).min_activation_height, 1);
    // 4294967296 is 2^32, whose low 32 bits are 0. The start time may be negative, and the timeout
    // may be the largest signed 64-bit number.
    const auto zero{Args({"-vbparams=testdummy:-1:9223372036854775807:4294967296"})};
    CChainParams::DeploymentOptions opts3;
    HandleDeploymentArgs(*zero, opts3);
    EXPECT_EQ(opts3.version_bits_overrides.at(Consensus::TestDummy).min_activation_height, 0);
    EXPECT_EQ(opts3.version_bits_overrides.at(Consensus::TestDummy).timeout, 9223372036854775807);

    // The overrides apply on every network, main included.
    const auto main{MakeChainParams(*args, ChainType::Main)};
    EXPECT_EQ(main->GetConsensus().deployments[Consensus::TestDummy].nStartTime, 1);
    EXPECT_EQ(main->GetConsensus().deployments[Consensus::TestDummy].nTimeout, 2);
}

class VersionBitsErrors : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(VersionBitsErrors, Text)
{
    EXPECT_EQ(DeploymentError({"-vbparams=" + GetParam().value}), GetParam().error);
}

// The message for a wrong number of items. It is also expected when the same option error comes
// out of MakeChainParams.
const std::string MALFORMED{
    "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]"};

// The number of items is checked first: two or five are malformed, three or four are fine. Empty
// items count, so testdummy::2 has three and fails on its empty start time, and the trailing colon
// in testdummy:1:2: makes an empty fourth item. The name is checked after the numbers:
// taproot:abc:1 reports the start time, and only taproot:1:2 reports the deployment. Names are
// case-sensitive, and one of 33 characters is shown by its length.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionBitsErrors,
    testing::Values(ErrorCase{"testdummy:1:2:3:4", MALFORMED}, ErrorCase{"testdummy:1", MALFORMED},
                    ErrorCase{"", MALFORMED}, ErrorCase{"testdummy::2", "Invalid nStartTime ()"},
                    ErrorCase{"testdummy:1:x", "Invalid nTimeout (x)"},
                    ErrorCase{"testdummy:1:2:", "Invalid min_activation_height ()"},
                    ErrorCase{"testdummy:1:2:1.5", "Invalid min_activation_height (1.5)"},
                    ErrorCase{"taproot:1:2", "Invalid deployment (taproot)"},
                    ErrorCase{"taproot:abc:1", "Invalid nStartTime (abc)"},
                    ErrorCase{"TestDummy:1:2", "Invalid deployment (TestDummy)"},
                    ErrorCase{std::string(33, 'd') + ":1:2", "Invalid deployment (<33 characters>)"}));

TEST(ReadSigNetOptions, Challenge)
{
    // An absent option leaves the challenge unset, while an empty value sets it to an empty
    // script; the optional keeps the two apart. Spaces between hex bytes are accepted, but an odd
    // number of digits is not. Giving the option twice is an error even when both values are the
    // same.
    struct
    {
        std::vector<std::string> words;
        std::optional<Bytes> challenge;
        std::string error;
    } const cases[] = {
        {{}, std::nullopt, "<none>"},
        {{"-signetchallenge=51"}, Bytes{0x51}, "<none>"},
        {{"-signetchallenge=51 52"}, Bytes{0x51, 0x52}, "<none>"},
        {{"-signetchallenge="}, Bytes{}, "<none>"},
        {{"-signetchallenge=51", "-signetchallenge=51"},
         std::nullopt,
         "-signetchallenge cannot be multiple values."},
        {{"-signetchallenge=5"}, std::nullopt, "-signetchallenge must be hex, not '5'."},
        {{"-signetchallenge=zz"}, std::nullopt, "-signetchallenge must be hex, not 'zz'."},
    };
    for (const auto& c : cases) {
        const auto args{Args(c.words)};
        CChainParams::SigNetOptions opts;
        EXPECT_EQ(ErrorOf([&] { ReadSigNetOptions(*args, opts); }), c.error);
        // The challenge is compared only on success; after an error its content is not checked.
        if (c.error == "<none>") {
            EXPECT_EQ(opts.challenge, c.challenge);
        }
    }
}

TEST(ReadSigNetOptions, SeedsAndDeployments)
{
    const auto args{Args({"-signetseednode=a.example.invalid", "-signetseednode=b.example.invalid:1",
                          "-vbparams=testdummy:3:4", "-signetchallenge=51"})};
    CChainParams::SigNetOptions opts;
    ReadSigNetOptions(*args, opts);
    ASSERT_TRUE(opts.seeds);
    // Seeds keep their command-line order, and a port stays part of the string.
    EXPECT_EQ(*opts.seeds, (std::vector<std::string>{"a.example.invalid", "b.example.invalid:1"}));
    // The signet reader handles the deployment options as well, so one call fills both.
    EXPECT_EQ(opts.deployment_options.version_bits_overrides.at(Consensus::TestDummy).start_time, 3);

    const auto params{MakeChainParams(*args, ChainType::Signet)};
    EXPECT_EQ(params->SeedHostNames(), *opts.seeds);
    EXPECT_EQ(params->GetConsensus().signet_challenge, Bytes{0x51});
    // On signet the message start is derived from the challenge script, so this value belongs to
    // the one-byte challenge 51 and changes with it.
    EXPECT_EQ(BytesToHex(params->MessageStart()), "54d26fbd");

    CChainParams::SigNetOptions none;
    // The temporary registry lives until the end of the full expression, so it outlasts the call
    // that reads it.
    ReadSigNetOptions(*Args({}), none);
    // Without any -signetseednode the seeds stay unset, which differs from an empty list.
    EXPECT_FALSE(none.seeds);
    EXPECT_FALSE(none.challenge);
}

TEST(ReadRegTestOptions, TestValuesAndFastPrune)
{
    CChainParams::RegTestOptions plain;
    ReadRegTestOptions(*Args({}), plain);
    EXPECT_FALSE(plain.fastprune);
    EXPECT_FALSE(plain.enforce_vip94);
    EXPECT_FALSE(plain.recycle);

    // -test can be given several times, and each value switches on its own feature.
    const auto args{Args({"-test=recycle", "-test=vip94", "-fastprune", "-testactivationheight=segwit@9"})};
    CChainParams::RegTestOptions opts;
    ReadRegTestOptions(*args, opts);
    EXPECT_TRUE(opts.fastprune);
    EXPECT_TRUE(opts.enforce_vip94);
    EXPECT_TRUE(opts.recycle);
    EXPECT_EQ(opts.deployment_options.buried_heights.at(Consensus::Segwit), 9);

    const auto params{MakeChainParams(*args, ChainType::Regtest)};
    // The same words, now followed through to the result: recycle turns recycling on with an
    // expiry of 200 blocks, and fastprune gives a prune start height of 100.
    EXPECT_TRUE(params->GetConsensus().recycling_enabled);
    EXPECT_EQ(params->GetConsensus().expiry_blocks, 200);
    EXPECT_TRUE(params->GetConsensus().enforce_vip94);
    EXPECT_EQ(params->PruneStartHeight(), 100U);
    EXPECT_EQ(params->GetConsensus().segwit_height, 9);

    // Only exact -test values count; -nofastprune keeps it off.
    CChainParams::RegTestOptions other;
    // Recycle differs in case and vip94x has one letter too many, so neither has an effect, and
    // neither raises an error.
    ReadRegTestOptions(*Args({"-test=Recycle", "-test=vip94x", "-nofastprune"}), other);
    EXPECT_FALSE(other.recycle);
    EXPECT_FALSE(other.enforce_vip94);
    EXPECT_FALSE(other.fastprune);
}

TEST(MakeChainParams, EveryNetwork)
{
    const auto args{Args({})};
    for (const ChainType type :
         {ChainType::Main, ChainType::Testnet, ChainType::Testnet4, ChainType::Signet, ChainType::Regtest}) {
        // With no options set, every network must build and report its own type.
        const auto params{MakeChainParams(*args, type)};
        EXPECT_EQ(params->GetChainType(), type);
    }
    // Option errors surface from the build.
    EXPECT_EQ(ErrorOf([&] { MakeChainParams(*Args({"-vbparams=x"}), ChainType::Testnet4); }), MALFORMED);
}

TEST(SelectChainParamsDeathTest, NothingSelected)
{
    // A fresh process, in which no test has selected a network yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child process starts the test program again and runs only this
    // test, so selections made by other tests in the parent do not count. The second argument is a
    // pattern looked for in the child's error output.
    EXPECT_DEATH(GetChainParams(), "globalChainParams");
}

TEST(SelectChainParams, SelectsBaseAndFullParameters)
{
    // SelectChainParams takes no registry and reads the global gArgs, so this test clears it and
    // registers the options afresh before parsing.
    gArgs.ClearOptions();
    RegisterAll(gArgs);
    // The first word is the program name, as in a real argv; the options start after it.
    std::vector<const char*> argv{"zarnockd", "-test=recycle"};
    std::string error;
    ASSERT_TRUE(gArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;

    // One call must set both the full parameters and the base ones, which hold the RPC port and
    // data directory.
    SelectChainParams(ChainType::Regtest);
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Regtest);
    EXPECT_TRUE(GetChainParams().GetConsensus().recycling_enabled);
    EXPECT_EQ(GetBaseChainParams().rpc_port, 18443);

    // A second selection replaces the first in both places.
    SelectChainParams(ChainType::Testnet);
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Testnet);
    EXPECT_EQ(GetBaseChainParams().data_dir, "testnet3");

    // An option error leaves the full parameters selected before.
    gArgs.ClearOptions();
    RegisterAll(gArgs);
    std::vector<const char*> bad{"zarnockd", "-signetchallenge=zz"};
    ASSERT_TRUE(gArgs.ParseCommandLine(static_cast<int>(bad.size()), bad.data(), error)) << error;
    // The bad challenge throws while the signet parameters are being built, before the selected
    // ones are replaced. Only the full parameters are checked afterwards, not the base ones.
    EXPECT_EQ(ErrorOf([] { SelectChainParams(ChainType::Signet); }),
              "-signetchallenge must be hex, not 'zz'.");
    EXPECT_EQ(GetChainParams().GetChainType(), ChainType::Testnet);
    // Leaves no registered options behind for later tests in this process. The testnet selection
    // itself stays in place.
    gArgs.ClearOptions();
}

} // namespace
