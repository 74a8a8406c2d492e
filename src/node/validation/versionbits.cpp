/*
 * Computes the state of each deployment period by period and answers version, warning and status
 * queries from it. ComputeState walks back over period boundaries to a cached or defined state,
 * then replays forward, asking a checker which blocks signal. One checker follows a known
 * deployment; the other watches a bit for signals this node would not give, and so depends on the
 * states of the known deployments. VersionBitsStateCache locks its mutex before it touches the
 * caches, and the functions that receive them take no lock.
 */
#include <node/validation/versionbits.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/deploymentinfo.h>
#include <consensus/chain/chain.h>
#include <util/base/check.h>
#include <util/threads/sync.h>

#include <limits>

namespace {

using DeploymentCaches = std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS>;

// The top three bits must be exactly 001: 0x20000004 passes, 0x60000000 does not.
bool HasTopBits(const CBlockIndex& block)
{
    return (static_cast<uint32_t>(block.nVersion) & VERSIONBITS_TOP_MASK) == uint32_t{VERSIONBITS_TOP_BITS};
}

/** The version this node gives a block on top of `pindex_prev`; the caller
 *  holds the mutex that guards `caches`. */
int32_t ComputeBlockVersion(const CBlockIndex* pindex_prev, const Consensus::Params& params,
                            DeploymentCaches& caches)
{
    uint32_t version{VERSIONBITS_TOP_BITS};
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const VersionBitsConditionChecker checker{params.deployments[static_cast<size_t>(i)]};
        const DeploymentState state{checker.ComputeState(pindex_prev, caches[static_cast<size_t>(i)])};
        // Signalling goes on through LOCKED_IN and stops once ACTIVE. A started deployment on bit
        // 2 alone gives 0x20000004.
        if (state == DeploymentState::STARTED || state == DeploymentState::LOCKED_IN)
            version |= checker.Mask();
    }
    return static_cast<int32_t>(version);
}

/** Watches one version bit for signals of a deployment this node does not
 *  know: a block counts when it sets the bit and this node would not have. */
class WarningBitsConditionChecker final : public AbstractThresholdConditionChecker
{
public:
    WarningBitsConditionChecker(const CChainParams& chainparams, DeploymentCaches& caches, int bit)
        : m_chainparams{chainparams}, m_caches{caches}, m_bit{bit}
    {
        const Consensus::Params& params{chainparams.GetConsensus()};
        if (chainparams.GetChainType() == ChainType::Main) {
            m_period = 2016;
            m_threshold = 1815;
        } else {
            m_period = static_cast<int>(params.RetargetInterval());
            // Three quarters, rounded down: a period of 144 asks for 108 blocks.
            m_threshold = m_period * 3 / 4;
        }
    }

    bool BlockSignals(const CBlockIndex* pindex) const override
    {
        const Consensus::Params& params{m_chainparams.GetConsensus()};
        const uint32_t mask{uint32_t{1} << m_bit};
        // The cheap tests come first, as computing the expected version may walk the chain for
        // each deployment. If this node would send 0x20000000 on that parent, 0x20000002 counts
        // for bit 1; while a known deployment signals on bit 1, it does not.
        return pindex->nHeight >= params.min_vip9_warning_height && HasTopBits(*pindex) &&
               (static_cast<uint32_t>(pindex->nVersion) & mask) != 0 &&
               (static_cast<uint32_t>(ComputeBlockVersion(pindex->pprev, params, m_caches)) & mask) == 0;
    }
    int64_t StartTime() const override { return 0; }
    // No median time reaches this, so a watched bit does not time out.
    int64_t TimeoutTime() const override { return std::numeric_limits<int64_t>::max(); }
    int EarliestActivationHeight() const override { return 0; }
    int PeriodLength() const override { return m_period; }
    int ThresholdCount() const override { return m_threshold; }

private:
    const CChainParams& m_chainparams;
    DeploymentCaches& m_caches;
    int m_bit;
    int m_period;
    int m_threshold;
};

//! The last block of the period before the one that `pindex_prev`'s child
//! starts or continues: a block's state is that of its period's first block.
const CBlockIndex* PeriodBoundary(const CBlockIndex* pindex_prev, int period)
{
    if (pindex_prev == nullptr) return nullptr;
    // With a period of 144, height 143 is its own boundary and height 200 also gives 143. Height
    // 100 asks for -1; the callers rely on that giving null, the key of the first period.
    return pindex_prev->GetAncestor(pindex_prev->nHeight - ((pindex_prev->nHeight + 1) % period));
}

} // namespace

std::string DeploymentStateName(DeploymentState state)
{
    switch (state) {
    case DeploymentState::DEFINED:
        return "defined";
    case DeploymentState::STARTED:
        return "started";
    case DeploymentState::LOCKED_IN:
        return "locked_in";
    case DeploymentState::ACTIVE:
        return "active";
    case DeploymentState::FAILED:
        return "failed";
    }
    return "invalid";
}

DeploymentState AbstractThresholdConditionChecker::ComputeState(const CBlockIndex* pindex_prev,
                                                                ThresholdConditionCache& cache) const
{
    const int period{PeriodLength()};
    const int threshold{ThresholdCount()};
    const int min_activation_height{EarliestActivationHeight()};
    const int64_t start{StartTime()};
    const int64_t timeout{TimeoutTime()};

    // These two markers settle the state without signals or cache, so they are tested before the
    // start is compared with any median time.
    if (start == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE) return DeploymentState::ACTIVE;
    if (start == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return DeploymentState::FAILED;

    pindex_prev = PeriodBoundary(pindex_prev, period);

    // Walk back to a boundary whose state is known (or provably defined).
    std::vector<const CBlockIndex*> to_compute;
    while (!cache.contains(pindex_prev)) {
        if (pindex_prev == nullptr || pindex_prev->MedianTimeOfLast11() < start) {
            // Before the start time every earlier period is defined too.
            cache[pindex_prev] = DeploymentState::DEFINED;
            break;
        }
        to_compute.push_back(pindex_prev);
        pindex_prev = pindex_prev->GetAncestor(pindex_prev->nHeight - period);
    }
    Assert(cache.contains(pindex_prev));
    DeploymentState state{cache[pindex_prev]};

    // Forward again, lowest boundary first.
    while (!to_compute.empty()) {
        const CBlockIndex* boundary{to_compute.back()};
        to_compute.pop_back();
        // Each boundary allows one move at most, so a deployment spends at least a whole period in
        // STARTED before it can lock in, even if earlier blocks already set the bit.
        switch (state) {
        case DeploymentState::DEFINED:
            if (boundary->MedianTimeOfLast11() >= start) state = DeploymentState::STARTED;
            break;
        case DeploymentState::STARTED: {
            int count{0};
            // Counts exactly the period that ends at this boundary: from 287 with a period of 144,
            // blocks 287 down to 144.
            const CBlockIndex* walk{boundary};
            for (int i = 0; i < period; ++i) {
                if (BlockSignals(walk)) ++count;
                walk = walk->pprev;
            }
            // The threshold comes first: reaching it locks in even past the timeout.
            if (count >= threshold) {
                state = DeploymentState::LOCKED_IN;
            } else if (boundary->MedianTimeOfLast11() >= timeout) {
                state = DeploymentState::FAILED;
            }
            break;
        }
        case DeploymentState::LOCKED_IN:
            // The sum is the first height of the new period. With a period of 144 and a minimum of
            // 300, boundary 287 gives 288 and stays locked in, while 431 gives 432 and activates.
            if (boundary->nHeight + 1 >= min_activation_height) state = DeploymentState::ACTIVE;
            break;
        case DeploymentState::ACTIVE:
        case DeploymentState::FAILED:
            break;
        }
        // Stored for every boundary replayed, so a later call on the same chain replays only newer
        // periods.
        cache[boundary] = state;
    }
    return state;
}

int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindex_prev,
                                                              ThresholdConditionCache& cache) const
{
    const int64_t start{StartTime()};
    if (start == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE ||
        start == Consensus::VersionBitsDeployment::NEVER_ACTIVE) {
        return 0;
    }
    const DeploymentState initial{ComputeState(pindex_prev, cache)};
    // Genesis is defined by definition; a null parent always gives DEFINED.
    if (initial == DeploymentState::DEFINED) return 0;

    const int period{PeriodLength()};
    // The boundary cannot be null here, as the null key is DEFINED and that state has already
    // returned.
    pindex_prev = Assert(PeriodBoundary(pindex_prev, period));
    const CBlockIndex* previous{pindex_prev->GetAncestor(pindex_prev->nHeight - period)};
    // Steps back whole periods, so each block passed in is itself a boundary. The walk ends where
    // the state differs: ACTIVE at 431 and LOCKED_IN at 287 gives 432.
    while (previous != nullptr && ComputeState(previous, cache) == initial) {
        pindex_prev = previous;
        previous = pindex_prev->GetAncestor(pindex_prev->nHeight - period);
    }
    return pindex_prev->nHeight + 1;
}

SignalStatistics AbstractThresholdConditionChecker::PeriodStatistics(const CBlockIndex* pindex,
                                                                     std::vector<bool>* signals) const
{
    SignalStatistics stats;
    stats.period = PeriodLength();
    stats.threshold = ThresholdCount();
    if (pindex == nullptr) return stats;

    // Height 200 with a period of 144 is block 57 of the period that starts at 144.
    stats.elapsed = pindex->nHeight % stats.period + 1;
    if (signals) signals->assign(static_cast<size_t>(stats.elapsed), false);
    const CBlockIndex* walk{pindex};
    // Walks from the newest block down while the index falls with it, so entry 0 is the period's
    // first block.
    for (int position = stats.elapsed - 1; position >= 0; --position) {
        if (BlockSignals(walk)) {
            if (signals) (*signals)[static_cast<size_t>(position)] = true;
            ++stats.count;
        }
        walk = walk->pprev;
    }
    // Compares the misses so far with those the period can spare. A threshold of 108 in 144 spares
    // 36, so 57 elapsed blocks with 21 signals still can reach it and with 20 cannot.
    stats.possible = (stats.period - stats.threshold) >= (stats.elapsed - stats.count);
    return stats;
}

bool VersionBitsConditionChecker::BlockSignals(const CBlockIndex* pindex) const
{
    return HasTopBits(*pindex) && (static_cast<uint32_t>(pindex->nVersion) & Mask()) != 0;
}

int32_t VersionBitsStateCache::BlockVersionFor(const CBlockIndex* pindex_prev,
                                               const Consensus::Params& params)
{
    LockGuard lock{m_mutex};
    return ComputeBlockVersion(pindex_prev, params, m_caches);
}

std::vector<std::pair<int, bool>>
VersionBitsStateCache::UnknownBitActivations(const CBlockIndex* pindex, const CChainParams& chainparams)
{
    LockGuard lock{m_mutex};
    std::vector<std::pair<int, bool>> result;
    for (int bit = 0; bit < VERSIONBITS_WARNING_BITS; ++bit) {
        // The checker reads and fills the deployment caches through this reference, while the
        // bit's own states go to m_warning_caches; the one lock covers both.
        const WarningBitsConditionChecker checker{chainparams, m_caches, bit};
        const DeploymentState state{checker.ComputeState(pindex, m_warning_caches[static_cast<size_t>(bit)])};
        if (state == DeploymentState::LOCKED_IN || state == DeploymentState::ACTIVE) {
            result.emplace_back(bit, state == DeploymentState::ACTIVE);
        }
    }
    return result;
}

DeploymentInfoRecord VersionBitsStateCache::DeploymentInfo(const CBlockIndex& block,
                                                           const Consensus::Params& params,
                                                           Consensus::VersionBitsDeploymentId id)
{
    const VersionBitsConditionChecker checker{params.deployments[static_cast<size_t>(id)]};
    DeploymentInfoRecord info;
    DeploymentState current, next;
    {
        // Held for the cached states alone; the statistics below read only the chain.
        LockGuard lock{m_mutex};
        ThresholdConditionCache& cache{m_caches[static_cast<size_t>(id)]};
        // A state is looked up by parent: block.pprev gives this block's own, the block itself its
        // child's. They can differ only when the block ends its period, as 287 does with a period
        // of 144.
        current = checker.ComputeState(block.pprev, cache);
        next = checker.ComputeState(&block, cache);
        info.since = checker.GetStateSinceHeightFor(block.pprev, cache);
    }
    info.state_name = DeploymentStateName(current);
    info.next_state_name = DeploymentStateName(next);
    if (current == DeploymentState::STARTED || current == DeploymentState::LOCKED_IN) {
        info.stats = checker.PeriodStatistics(&block, &info.signal_flags);
        if (current == DeploymentState::LOCKED_IN) {
            // Once locked in, the count decides nothing more, so the record carries no threshold
            // to reach.
            info.stats->threshold = 0;
            info.stats->possible = false;
        }
    }
    // The height stays empty until activation is certain: already active, or active from the next
    // block, as when block 431 ends its period and 432 is given.
    if (current == DeploymentState::ACTIVE) {
        info.activation_height = info.since;
    } else if (next == DeploymentState::ACTIVE) {
        info.activation_height = block.nHeight + 1;
    }
    return info;
}

TemplateDeploymentMaps VersionBitsStateCache::TemplateDeploymentStatus(const CBlockIndex& block,
                                                                       const Consensus::Params& params)
{
    LockGuard lock{m_mutex};
    TemplateDeploymentMaps maps;
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto& deployment{params.deployments[static_cast<size_t>(i)]};
        const VersionBitsConditionChecker checker{deployment};
        const VBDeploymentInfo& names{VersionBitsDeploymentNames[static_cast<size_t>(i)]};
        const TemplateDeploymentEntry entry{deployment.bit, checker.Mask(), names.gbt_optional_rule};
        switch (checker.ComputeState(&block, m_caches[static_cast<size_t>(i)])) {
        case DeploymentState::STARTED:
            maps.signalling.emplace(names.name, entry);
            break;
        case DeploymentState::LOCKED_IN:
            maps.locked_in.emplace(names.name, entry);
            break;
        case DeploymentState::ACTIVE:
            maps.active.emplace(names.name, entry);
            break;
        // Neither state has a bit to set or a rule in force, so these deployments appear in no
        // map.
        case DeploymentState::DEFINED:
        case DeploymentState::FAILED:
            break;
        }
    }
    return maps;
}

void VersionBitsStateCache::ClearDeploymentCaches()
{
    LockGuard lock{m_mutex};
    // Costs time, not results: the next query walks back to a defined period and replays from
    // there.
    for (auto& cache : m_caches)
        cache.clear();
}
