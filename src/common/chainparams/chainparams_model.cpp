// The parts of the parameter model that are the same for every network:
// test overrides, derived queries and the lookup by message start.
#include <common/chainparams/chainparams.h>

#include <util/base/check.h>

#include <algorithm>

void ApplyDeploymentOverrides(Consensus::Params& consensus, const CChainParams::DeploymentOptions& opts)
{
    for (const auto& [dep, height] : opts.buried_heights) {
        switch (dep) {
        case Consensus::Vip34:
            consensus.vip34_height = height;
            break;
        case Consensus::Vip65:
            consensus.vip65_height = height;
            break;
        case Consensus::Vip66:
            consensus.vip66_height = height;
            break;
        case Consensus::Csv:
            consensus.csv_height = height;
            break;
        case Consensus::Segwit:
            consensus.segwit_height = height;
            break;
        default:
            Assert(false);
        }
    }
    for (const auto& [dep, vb] : opts.version_bits_overrides) {
        Assert(Consensus::ValidDeployment(dep));
        auto& deployment = consensus.deployments[dep];
        deployment.nStartTime = vb.start_time;
        deployment.nTimeout = vb.timeout;
        deployment.min_activation_height = vb.min_activation_height;
    }
}

const std::vector<unsigned char>& CChainParams::Base58VersionBytes(Base58Kind kind) const
{
    Assert(static_cast<size_t>(kind) < BASE58_KIND_COUNT);
    return address_prefixes.Base58VersionBytes(kind);
}

std::string CChainParams::GetChainTypeName() const { return ChainTypeName(chain_type); }

std::optional<AssumeutxoEntry> CChainParams::SnapshotEntryForHeight(int height) const
{
    const auto it{std::ranges::find(assumeutxo_entries, height, &AssumeutxoEntry::height)};
    if (it == assumeutxo_entries.end()) return std::nullopt;
    return *it;
}

std::optional<AssumeutxoEntry> CChainParams::SnapshotEntryForBlock(const uint256& blockhash) const
{
    const auto it{std::ranges::find(assumeutxo_entries, blockhash, &AssumeutxoEntry::blockhash)};
    if (it == assumeutxo_entries.end()) return std::nullopt;
    return *it;
}

std::vector<int> CChainParams::SnapshotHeights() const
{
    std::vector<int> heights;
    heights.reserve(assumeutxo_entries.size());
    for (const auto& entry : assumeutxo_entries)
        heights.push_back(entry.height);
    return heights;
}

std::optional<ChainType> ChainTypeFromMessageStart(const MessageStartChars& message)
{
    const CChainParams::DeploymentOptions none;
    const auto matches = [&](const std::unique_ptr<const CChainParams>& params) {
        return params->MessageStart() == message;
    };
    if (matches(CChainParams::MakeMain(none))) return ChainType::Main;
    if (matches(CChainParams::MakeTestNet(none))) return ChainType::Testnet;
    if (matches(CChainParams::MakeTestNet4(none))) return ChainType::Testnet4;
    if (matches(CChainParams::MakeRegTest({}))) return ChainType::Regtest;
    if (matches(CChainParams::MakeSigNet({}))) return ChainType::Signet;
    return std::nullopt;
}
