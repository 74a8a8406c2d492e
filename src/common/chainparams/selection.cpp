#include <common/chainparams/selection.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/deploymentinfo.h>
#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::unique_ptr<const CChainParams> globalChainParams;

//! A -testactivationheight value as its errors show it. The value may be
//! anything pasted there, a private key with a stray "@" in its middle too,
//! so it goes through QuoteWord whole; only a name of a deployment reads as
//! written, with the height after the "@" at `at` through QuoteWord.
std::string ShownActivationHeight(std::string_view arg, size_t at)
{
    if (!LookupBuriedDeployment(arg.substr(0, at))) return QuoteWord(arg, InputQuotes::Bare);
    return std::string{arg.substr(0, at + 1)} + QuoteWord(arg.substr(at + 1), InputQuotes::Bare);
}

void ReadActivationHeights(const ArgsManager& args, CChainParams::DeploymentOptions& options)
{
    for (const std::string& arg : args.GetStringOptionList("-testactivationheight")) {
        const auto at{arg.find('@')};
        if (arg.empty() || at == std::string::npos) {
            throw std::runtime_error(
                tinyformat::FormatToString("Invalid format (%s) for -testactivationheight=name@height.",
                                           QuoteWord(arg, InputQuotes::Bare)));
        }
        // The height is judged before the name.
        const auto height{ParseIntegerExact<int32_t>(std::string_view{arg}.substr(at + 1))};
        if (!height || *height < 0 || *height == std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error(
                tinyformat::FormatToString("Invalid height value (%s) for -testactivationheight=name@height.",
                                           ShownActivationHeight(arg, at)));
        }
        const auto dep{LookupBuriedDeployment(std::string_view{arg}.substr(0, at))};
        if (!dep) {
            throw std::runtime_error(tinyformat::FormatToString(
                "Invalid name (%s) for -testactivationheight=name@height.", ShownActivationHeight(arg, at)));
        }
        options.buried_heights[*dep] = *height;
    }
}

void ReadVersionBitsParameters(const ArgsManager& args, CChainParams::DeploymentOptions& options)
{
    for (const std::string& arg : args.GetStringOptionList("-vbparams")) {
        const std::vector<std::string> items{SplitText<std::string>(arg, ":")};
        if (items.size() < 3 || items.size() > 4) {
            throw std::runtime_error(
                "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]");
        }
        // The numbers are checked before the name is looked up. An item an
        // error names is a piece of the value, which may be a key with a
        // stray ":" in its middle: it is judged by the whole value's length.
        const auto start{ParseIntegerExact<int64_t>(items[1])};
        if (!start)
            throw std::runtime_error(tinyformat::FormatToString("Invalid nStartTime (%s)",
                                                                QuoteWordPiece(items[1], arg, InputQuotes::Bare)));
        const auto timeout{ParseIntegerExact<int64_t>(items[2])};
        if (!timeout)
            throw std::runtime_error(
                tinyformat::FormatToString("Invalid nTimeout (%s)", QuoteWordPiece(items[2], arg, InputQuotes::Bare)));
        int min_activation_height{0};
        if (items.size() == 4) {
            const auto height{ParseIntegerExact<int64_t>(items[3])};
            if (!height) {
                throw std::runtime_error(tinyformat::FormatToString("Invalid min_activation_height (%s)",
                                                                    QuoteWordPiece(items[3], arg, InputQuotes::Bare)));
            }
            // The field holds 32 bits; the low 32 bits of the value are kept.
            min_activation_height =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*height)));
        }

        bool found{false};
        for (int j = 0; j < int{Consensus::MAX_VERSION_BITS_DEPLOYMENTS}; ++j) {
            if (items[0] != VersionBitsDeploymentNames[j].name) continue;
            options.version_bits_overrides[Consensus::VersionBitsDeploymentId(j)] =
                VersionBitsOverride{*start, *timeout, min_activation_height};
            found = true;
            LogAtInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, "
                      "min_activation_height=%d",
                      items[0], *start, *timeout, min_activation_height);
            break;
        }
        if (!found)
            throw std::runtime_error(tinyformat::FormatToString("Invalid deployment (%s)",
                                                                QuoteWordPiece(items[0], arg, InputQuotes::Bare)));
    }
}

} // namespace

void RegisterChainOptions(ArgsManager& args)
{
    using Flags = ArgsManager::Flags;
    args.AddArg(
        "-chain=<chain>",
        "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest",
        Flags::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg(
        "-regtest",
        "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
        "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
        Flags::ANY_VALUE | Flags::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-testactivationheight=name@height.",
                "Set the activation height of 'name' (segwit, vip34, dersig, cltv, csv). (test-only)",
                Flags::ANY_VALUE | Flags::DEBUG_HELP, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-testnet",
        "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
        "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
        Flags::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", Flags::ANY_VALUE,
                OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                "Use given start/end times and min_activation_height for specified version bits deployment "
                "(test-only)",
                Flags::ANY_VALUE | Flags::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signet",
                "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                "-signetchallenge parameter",
                Flags::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg(
        "-signetchallenge",
        "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to "
        "the global default signet test network challenge)",
        Flags::ANY_VALUE | Flags::NO_NEGATION, OptionsCategory::CHAIN_SELECTION);
    args.AddArg(
        "-signetseednode",
        "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
        "seed-a.signet.vornalith.invalid:38333 (may be used multiple times to specify multiple seed nodes; "
        "defaults to the global default signet test network seed node(s))",
        Flags::ANY_VALUE | Flags::NO_NEGATION, OptionsCategory::CHAIN_SELECTION);
}

void HandleDeploymentArgs(const ArgsManager& args, CChainParams::DeploymentOptions& options)
{
    ReadActivationHeights(args, options);
    ReadVersionBitsParameters(args, options);
}

void ReadSigNetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    const std::vector<std::string> seeds{args.GetStringOptionList("-signetseednode")};
    if (!seeds.empty()) options.seeds = seeds;
    const std::vector<std::string> challenges{args.GetStringOptionList("-signetchallenge")};
    if (!challenges.empty()) {
        if (challenges.size() > 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        const auto challenge{ParseHexOptional(challenges[0])};
        if (!challenge) {
            throw std::runtime_error(
                tinyformat::FormatToString("-signetchallenge must be hex, not '%s'.", challenges[0]));
        }
        options.challenge = *challenge;
    }
    HandleDeploymentArgs(args, options.deployment_options);
}

void ReadRegTestOptions(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    if (const auto fastprune{args.GetBoolOptionIfSet("-fastprune")}) options.fastprune = *fastprune;
    if (args.IsTestOptionEnabled("vip94")) options.enforce_vip94 = true;
    if (args.IsTestOptionEnabled("recycle")) options.recycle = true;
    HandleDeploymentArgs(args, options.deployment_options);
}

std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, ChainType chain)
{
    switch (chain) {
    case ChainType::Main: {
        CChainParams::DeploymentOptions opts;
        HandleDeploymentArgs(args, opts);
        return CChainParams::MakeMain(opts);
    }
    case ChainType::Testnet: {
        CChainParams::DeploymentOptions opts;
        HandleDeploymentArgs(args, opts);
        return CChainParams::MakeTestNet(opts);
    }
    case ChainType::Testnet4: {
        CChainParams::DeploymentOptions opts;
        HandleDeploymentArgs(args, opts);
        return CChainParams::MakeTestNet4(opts);
    }
    case ChainType::Signet: {
        CChainParams::SigNetOptions opts;
        ReadSigNetOptions(args, opts);
        return CChainParams::MakeSigNet(opts);
    }
    case ChainType::Regtest: {
        CChainParams::RegTestOptions opts;
        ReadRegTestOptions(args, opts);
        return CChainParams::MakeRegTest(opts);
    }
    }
    Assert(false);
    return nullptr;
}

void SelectChainParams(ChainType chain)
{
    SelectBaseChainParams(chain);
    // Built first, so that an option error leaves the earlier selection.
    std::unique_ptr<const CChainParams> params{MakeChainParams(gArgs, chain)};
    globalChainParams = std::move(params);
}

const CChainParams& GetChainParams() { return *Assert(globalChainParams); }
