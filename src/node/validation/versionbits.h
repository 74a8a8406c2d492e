// The version-bits threshold state machine: a deployment that miners signal
// through a bit of the block version moves from defined through started and
// locked in to active (or to failed), evaluated once per period of blocks.
// States are cached at period boundaries. VersionBitsStateCache holds those
// caches for the deployments and for the bits this node watches for
// unknown signals, and answers block assembly, the tip update and the
// deployment queries.
#ifndef ZARNOCK_NODE_VALIDATION_VERSIONBITS_H
#define ZARNOCK_NODE_VALIDATION_VERSIONBITS_H

#include <consensus/rules/deployments.h>
#include <consensus/rules/params.h>
#include <util/threads/sync.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CChainParams;

/** The top three bits of a version that signals through version bits. */
inline constexpr int32_t VERSIONBITS_TOP_BITS{0x20000000};
inline constexpr uint32_t VERSIONBITS_TOP_MASK{0xE0000000};
/** The bits watched for signals of deployments this node does not know. */
inline constexpr int VERSIONBITS_WARNING_BITS{5};

enum class DeploymentState {
    DEFINED = 0,
    STARTED = 1,
    LOCKED_IN = 2,
    ACTIVE = 3,
    FAILED = 4,
};

/** "defined", "started", "locked_in", "active", "failed"; "invalid" for any
 *  other value. */
std::string DeploymentStateName(DeploymentState state);

/** States by the last block of the period before (null for the period that
 *  starts at genesis); only those keys are stored. */
using ThresholdConditionCache = std::map<const CBlockIndex*, DeploymentState>;

/** One period's signalling. */
struct SignalStatistics
{
    int period{0};
    int threshold{0};
    //! Blocks of the period seen so far.
    int elapsed{0};
    //! Signalling blocks among them.
    int count{0};
    //! Whether the threshold can still be reached in this period.
    bool possible{false};
};

class AbstractThresholdConditionChecker
{
public:
    virtual bool BlockSignals(const CBlockIndex* pindex) const = 0;
    virtual int64_t StartTime() const = 0;
    virtual int64_t TimeoutTime() const = 0;
    virtual int EarliestActivationHeight() const = 0;
    virtual int PeriodLength() const = 0;
    virtual int ThresholdCount() const = 0;
    virtual ~AbstractThresholdConditionChecker() = default;

    /** The state of the block whose parent is `pindex_prev`, using and
     *  filling `cache`. */
    DeploymentState ComputeState(const CBlockIndex* pindex_prev, ThresholdConditionCache& cache) const;
    /** The first height of the run of periods that share the state of the
     *  block after `pindex_prev`. */
    int GetStateSinceHeightFor(const CBlockIndex* pindex_prev, ThresholdConditionCache& cache) const;
    /** The signalling of the period that contains `pindex` up to it; fills
     *  `signals` (one entry per block of the period so far) when given. */
    SignalStatistics PeriodStatistics(const CBlockIndex* pindex, std::vector<bool>* signals = nullptr) const;
};

/** A checker over one deployment of the network parameters. */
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
public:
    explicit VersionBitsConditionChecker(const Consensus::VersionBitsDeployment& deployment)
        : m_deployment{&deployment}
    {}
    //! The record must outlive the checker.
    explicit VersionBitsConditionChecker(Consensus::VersionBitsDeployment&&) = delete;
    bool BlockSignals(const CBlockIndex* pindex) const override;
    int64_t StartTime() const override { return m_deployment->nStartTime; }
    int64_t TimeoutTime() const override { return m_deployment->nTimeout; }
    int EarliestActivationHeight() const override { return m_deployment->min_activation_height; }
    int PeriodLength() const override { return static_cast<int>(m_deployment->period); }
    int ThresholdCount() const override { return static_cast<int>(m_deployment->threshold); }
    uint32_t Mask() const { return uint32_t{1} << m_deployment->bit; }

private:
    const Consensus::VersionBitsDeployment* m_deployment;
};

struct DeploymentInfoRecord
{
    //! Height at which the current state began.
    int since{0};
    std::string state_name;
    //! The state of the block's child.
    std::string next_state_name;
    std::optional<SignalStatistics> stats;
    //! One entry per block of the current period, its first block first.
    std::vector<bool> signal_flags;
    std::optional<int> activation_height;
};

struct TemplateDeploymentEntry
{
    int bit{0};
    uint32_t mask{0};
    //! A block-template client may ignore the rule.
    bool optional_rule{false};
};

struct TemplateDeploymentMaps
{
    std::map<std::string, TemplateDeploymentEntry> signalling;
    std::map<std::string, TemplateDeploymentEntry> locked_in;
    std::map<std::string, TemplateDeploymentEntry> active;
};

/** Every cache of version-bits states, behind one mutex. */
class VersionBitsStateCache
{
public:
    /** The version of a new block on top of `pindex_prev`. */
    int32_t BlockVersionFor(const CBlockIndex* pindex_prev, const Consensus::Params& params);

    /** The watched bits locked in or active for the block after `pindex`,
     *  in bit order, each with true when it is active. */
    std::vector<std::pair<int, bool>> UnknownBitActivations(const CBlockIndex* pindex,
                                                            const CChainParams& chainparams);

    DeploymentInfoRecord DeploymentInfo(const CBlockIndex& block, const Consensus::Params& params,
                                        Consensus::VersionBitsDeploymentId id);

    /** The deployments for a block built on top of `block`. */
    TemplateDeploymentMaps TemplateDeploymentStatus(const CBlockIndex& block,
                                                    const Consensus::Params& params);

    /** Empties the deployment caches (not the warning caches). */
    void ClearDeploymentCaches();

private:
    Mutex m_mutex;
    std::array<ThresholdConditionCache, VERSIONBITS_WARNING_BITS> m_warning_caches GUARDED_BY(m_mutex);
    std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches GUARDED_BY(m_mutex);
};

#endif // ZARNOCK_NODE_VALIDATION_VERSIONBITS_H
