// The names of the consensus deployments and their lookup by name.
#ifndef ZARNOCK_COMMON_CHAINPARAMS_DEPLOYMENTINFO_H
#define ZARNOCK_COMMON_CHAINPARAMS_DEPLOYMENTINFO_H

#include <consensus/rules/deployments.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

//! One version-bits deployment as clients see it.
struct VBDeploymentInfo {
    const char* name;
    //! Block-template clients may ignore the rule.
    bool gbt_optional_rule;
};

//! One row per version-bits position.
extern const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames;

//! The display name of a buried deployment; an invalid identifier stops the
//! program.
std::string BuriedDeploymentName(Consensus::BuriedDeploymentId dep);

//! The buried deployment of an exact, case-sensitive lookup name ("vip34",
//! "cltv", "dersig", "csv", "segwit"); empty for any other text.
std::optional<Consensus::BuriedDeploymentId> LookupBuriedDeployment(std::string_view name);

#endif // ZARNOCK_COMMON_CHAINPARAMS_DEPLOYMENTINFO_H
