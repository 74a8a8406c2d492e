#include <common/chainparams/deploymentinfo.h>

#include <util/base/check.h>

#include <utility>

const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames{{
    {/*name=*/"testdummy", /*gbt_optional_rule=*/true},
}};

std::string BuriedDeploymentName(Consensus::BuriedDeploymentId dep)
{
    Assert(ValidDeployment(dep));
    switch (dep) {
    case Consensus::Vip34: return "vip34";
    case Consensus::Vip65: return "vip65";
    case Consensus::Vip66: return "vip66";
    case Consensus::Csv: return "csv";
    case Consensus::Segwit: return "segwit";
    }
    return {};
}

std::optional<Consensus::BuriedDeploymentId> LookupBuriedDeployment(std::string_view name)
{
    // The lookup names of two deployments differ from their display names.
    static constexpr std::pair<std::string_view, Consensus::BuriedDeploymentId> LOOKUP_NAMES[]{
        {"vip34", Consensus::Vip34}, {"cltv", Consensus::Vip65},     {"dersig", Consensus::Vip66},
        {"csv", Consensus::Csv},     {"segwit", Consensus::Segwit},
    };
    for (const auto& [lookup_name, dep] : LOOKUP_NAMES) {
        if (lookup_name == name) return dep;
    }
    return std::nullopt;
}
