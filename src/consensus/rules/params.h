// The consensus rules of one network: activation heights, the version-bits
// deployments, the proof-of-work values and the recycling lifetime. A
// network's parameters build one Params at construction; it never changes
// afterwards, so any thread may read it without a lock.
#ifndef ZARNOCK_CONSENSUS_RULES_PARAMS_H
#define ZARNOCK_CONSENSUS_RULES_PARAMS_H

#include <consensus/rules/deployments.h>
#include <consensus/script/interpreter.h>
#include <consensus/arith/uint256.h>
#include <util/base/check.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

/** One VIP9 version-bits deployment. */
struct VersionBitsDeployment
{
    //! nStartTime of a deployment that is active from the start.
    static constexpr int64_t ALWAYS_ACTIVE{-1};
    //! nStartTime (and default nTimeout) of a deployment that never activates.
    static constexpr int64_t NEVER_ACTIVE{-2};
    //! nTimeout of a deployment without a timeout.
    static constexpr int64_t NO_TIMEOUT{std::numeric_limits<int64_t>::max()};

    //! Version bit that signals the deployment.
    int bit{28};
    //! Median time past from which signalling counts.
    int64_t nStartTime{NEVER_ACTIVE};
    //! Median time past after which the deployment fails.
    int64_t nTimeout{NEVER_ACTIVE};
    //! The deployment activates at this height at the earliest.
    int min_activation_height{0};
    //! Blocks per signalling window.
    uint32_t period{2016};
    //! Signalling blocks needed within a window.
    uint32_t threshold{1916};
};

/** The consensus rules of one network. */
struct Params
{
    //! Hash of the genesis block, set from the built block.
    uint256 hashGenesisBlock;
    int subsidy_halving_interval{0};
    //! Blocks (by hash) verified with the given flags instead of the
    //! computed ones.
    std::map<uint256, script_verify_flags> script_flag_overrides;
    //! From this height a coinbase begins with the block height.
    int vip34_height{0};
    //! Hash of the block at vip34_height; zero when not fixed.
    uint256 vip34_hash;
    //! CHECKLOCKTIMEVERIFY.
    int vip65_height{0};
    //! Strict DER signatures.
    int vip66_height{0};
    //! Relative lock times and CHECKSEQUENCEVERIFY.
    int csv_height{0};
    //! Segregated witness.
    int segwit_height{0};
    //! From this height version bits that no deployment uses are warned about.
    int min_vip9_warning_height{0};
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> deployments{};

    //! Easiest allowed proof-of-work target.
    uint256 pow_limit;
    //! A block more than two spacings after its parent may carry the easiest
    //! target (test networks).
    bool allow_min_difficulty_blocks{false};
    //! Interval retargets start from the first block of the window; block
    //! validation checks the timewarp rule.
    bool enforce_vip94{false};
    //! The required bits never change.
    bool no_retargeting{false};
    //! Target seconds between blocks.
    int64_t target_spacing{0};
    //! Seconds per interval-retarget window.
    int64_t target_timespan{0};
    //! ASERT half-life in seconds; above 0 the next target is computed by
    //! ASERT from the genesis block.
    int64_t asert_half_life{0};

    //! Unspent outputs expire into the recycle pool.
    bool recycling_enabled{false};
    //! Output lifetime in blocks; recycling is active at heights above it.
    int expiry_blocks{5256000};

    //! Default minimum total work of a valid chain.
    uint256 nMinimumChainWork;
    //! Default block whose ancestors' scripts are not verified; zero: none.
    uint256 default_assume_valid;

    //! Blocks must carry a signet solution for signet_challenge.
    bool is_signet{false};
    std::vector<uint8_t> signet_challenge;

    /** Blocks per interval-retarget window. */
    int64_t RetargetInterval() const { return target_timespan / target_spacing; }

    /** The activation height of a buried deployment; an identifier outside
     *  the five stops the program. */
    int BuriedHeight(BuriedDeploymentId dep) const
    {
        switch (dep) {
        case Vip34:
            return vip34_height;
        case Vip65:
            return vip65_height;
        case Vip66:
            return vip66_height;
        case Csv:
            return csv_height;
        case Segwit:
            return segwit_height;
        }
        Assert(false);
        return 0;
    }
};

} // namespace Consensus

#endif // ZARNOCK_CONSENSUS_RULES_PARAMS_H
