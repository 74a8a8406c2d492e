// The identifiers of the consensus rule changes: buried deployments, enforced
// from a fixed height, and version-bits deployments, activated by miner
// signalling. Header-only, so every layer may use it.
#ifndef ZARNOCK_CONSENSUS_RULES_DEPLOYMENTS_H
#define ZARNOCK_CONSENSUS_RULES_DEPLOYMENTS_H

#include <cstdint>
#include <limits>

namespace Consensus {

//! Buried deployments start at the lowest 16-bit value, apart from the
//! version-bits positions, which start at 0.
enum BuriedDeploymentId : int16_t {
    Vip34 = std::numeric_limits<int16_t>::min(),
    Vip65,
    Vip66,
    Csv,
    Segwit,
};
constexpr bool ValidDeployment(BuriedDeploymentId dep) { return dep <= Segwit; }

//! Positions of the version-bits deployments.
enum VersionBitsDeploymentId {
    TestDummy,
    //! The deployment count; not a deployment.
    MAX_VERSION_BITS_DEPLOYMENTS,
};
constexpr bool ValidDeployment(VersionBitsDeploymentId dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

} // namespace Consensus

#endif // ZARNOCK_CONSENSUS_RULES_DEPLOYMENTS_H
