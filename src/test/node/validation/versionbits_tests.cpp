#include <node/validation/versionbits.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <test/fixtures/block_index_chain.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

constexpr int64_t TIME0{1'700'000'000};
constexpr int64_t SPACING{600};

//! A chain whose block h has time TIME0 + h * SPACING (so its median time
//! past is the time of block h - 5 from height 10 on, of block h / 2 below) and a version chosen per
//! height.
test::BlockIndexChain MakeChain(int blocks, const std::function<int32_t(int)>& version_of)
{
    test::BlockIndexChain chain;
    for (int h = 0; h < blocks; ++h)
        chain.Append(static_cast<uint32_t>(TIME0 + h * SPACING)).nVersion = version_of(h);
    return chain;
}

bool Signals(int32_t version, int bit)
{
    return (static_cast<uint32_t>(version) & VERSIONBITS_TOP_MASK) == uint32_t{VERSIONBITS_TOP_BITS} &&
           (static_cast<uint32_t>(version) >> bit & 1) != 0;
}

//! The state of every period, found by running the state machine forward
//! period by period over the whole chain with no cache: entry k is the state
//! of the blocks of period k (heights k * P to (k + 1) * P - 1).
std::vector<DeploymentState> ExpectedStates(test::BlockIndexChain& chain,
                                            const Consensus::VersionBitsDeployment& d)
{
    const int period{static_cast<int>(d.period)};
    std::vector<DeploymentState> states{DeploymentState::DEFINED};
    for (int k = 1; k * period - 1 <= chain.Height(); ++k) {
        const CBlockIndex& boundary{chain[k * period - 1]};
        const int64_t mtp{boundary.MedianTimeOfLast11()};
        DeploymentState state{states.back()};
        switch (state) {
        case DeploymentState::DEFINED:
            if (mtp >= d.nStartTime) state = DeploymentState::STARTED;
            break;
        case DeploymentState::STARTED: {
            int count{0};
            for (int h = (k - 1) * period; h < k * period; ++h)
                count += Signals(chain[h].nVersion, d.bit) ? 1 : 0;
            if (count >= static_cast<int>(d.threshold)) {
                state = DeploymentState::LOCKED_IN;
            } else if (mtp >= d.nTimeout) {
                state = DeploymentState::FAILED;
            }
            break;
        }
        case DeploymentState::LOCKED_IN:
            if (k * period >= d.min_activation_height) state = DeploymentState::ACTIVE;
            break;
        default:
            break;
        }
        states.push_back(state);
    }
    return states;
}

Consensus::VersionBitsDeployment Deployment(int64_t start, int64_t timeout, int min_height, uint32_t period,
                                            uint32_t threshold, int bit = 5)
{
    Consensus::VersionBitsDeployment d;
    d.bit = bit;
    d.nStartTime = start;
    d.nTimeout = timeout;
    d.min_activation_height = min_height;
    d.period = period;
    d.threshold = threshold;
    return d;
}

//! The median time past of block `height` of such a chain.
int64_t MtpOf(int height) { return TIME0 + (height >= 10 ? height - 5 : height / 2) * SPACING; }

TEST(VersionBits, StatesFollowTheForwardTableInEveryScenario)
{
    struct Scenario
    {
        Consensus::VersionBitsDeployment deployment;
        double signal_rate;
    };
    const std::vector<Scenario> scenarios{
        {Deployment(MtpOf(19), MtpOf(99), 0, 10, 8), 0.9},  // starts, locks in, activates
        {Deployment(MtpOf(19), MtpOf(59), 0, 10, 8), 0.5},  // times out
        {Deployment(MtpOf(0), MtpOf(300), 75, 10, 7), 0.8}, // held back by the activation height
        {Deployment(MtpOf(35), MtpOf(49), 0, 10, 6), 0.6},  // start inside a period
        {Deployment(MtpOf(9), Consensus::VersionBitsDeployment::NO_TIMEOUT, 0, 7, 7), 0.97},
        {Deployment(MtpOf(19), MtpOf(19), 0, 10, 5), 0.7}, // timeout at the first started boundary
    };
    std::mt19937 rng{20261227};
    for (size_t s = 0; s < scenarios.size(); ++s) {
        const Scenario& scenario{scenarios[s]};
        const int bit{scenario.deployment.bit};
        std::bernoulli_distribution signal{scenario.signal_rate};
        std::uniform_int_distribution<int> noise{0, 3};
        auto chain{MakeChain(120, [&](int) {
            int32_t version{VERSIONBITS_TOP_BITS};
            if (signal(rng)) version |= int32_t{1} << bit;
            // Sometimes the bit without the top bits: never counts.
            if (noise(rng) == 0) version = (int32_t{1} << bit) | 0x40000000;
            return version;
        })};
        const auto expected{ExpectedStates(chain, scenario.deployment)};
        const VersionBitsConditionChecker checker{scenario.deployment};
        const int period{static_cast<int>(scenario.deployment.period)};

        // Two caches: one filled lowest first, one highest first.
        ThresholdConditionCache up, down;
        for (int h = 0; h <= chain.Height(); ++h) {
            const CBlockIndex* parent{h == 0 ? nullptr : &chain[h - 1]};
            EXPECT_EQ(checker.ComputeState(parent, up), expected[static_cast<size_t>(h / period)])
                << "scenario " << s << " height " << h;
        }
        for (int h = chain.Height(); h >= 0; --h) {
            const CBlockIndex* parent{h == 0 ? nullptr : &chain[h - 1]};
            EXPECT_EQ(checker.ComputeState(parent, down), expected[static_cast<size_t>(h / period)])
                << "scenario " << s << " height " << h;
            // Since: the first period of the run of equal states.
            size_t k{static_cast<size_t>(h / period)};
            while (k > 0 && expected[k - 1] == expected[k])
                --k;
            const int since{expected[static_cast<size_t>(h / period)] == DeploymentState::DEFINED
                                ? 0
                                : static_cast<int>(k) * period};
            EXPECT_EQ(checker.GetStateSinceHeightFor(parent, down), since)
                << "scenario " << s << " height " << h;
        }
        // Only period boundaries and the null key are stored.
        for (const auto& [key, state] : up)
            EXPECT_TRUE(key == nullptr || (key->nHeight + 1) % period == 0);
    }
}

TEST(VersionBits, AlwaysAndNeverActiveAreFixed)
{
    auto chain{MakeChain(30, [](int) { return VERSIONBITS_TOP_BITS; })};
    const auto always{Deployment(Consensus::VersionBitsDeployment::ALWAYS_ACTIVE, 0, 0, 10, 8)};
    const auto never{Deployment(Consensus::VersionBitsDeployment::NEVER_ACTIVE, 0, 0, 10, 8)};
    ThresholdConditionCache cache;
    for (const CBlockIndex* parent : std::vector<const CBlockIndex*>{nullptr, &chain[0], &chain[29]}) {
        EXPECT_EQ(VersionBitsConditionChecker{always}.ComputeState(parent, cache), DeploymentState::ACTIVE);
        EXPECT_EQ(VersionBitsConditionChecker{never}.ComputeState(parent, cache), DeploymentState::FAILED);
        EXPECT_EQ(VersionBitsConditionChecker{always}.GetStateSinceHeightFor(parent, cache), 0);
        EXPECT_EQ(VersionBitsConditionChecker{never}.GetStateSinceHeightFor(parent, cache), 0);
    }
    EXPECT_TRUE(cache.empty());
    // Genesis is defined whatever the start.
    const auto started{Deployment(0, MtpOf(100), 0, 10, 8)};
    EXPECT_EQ(VersionBitsConditionChecker{started}.ComputeState(nullptr, cache), DeploymentState::DEFINED);
}

TEST(VersionBits, ExactThresholdLocksInAndOneLessTimesOut)
{
    // Period 10 from height 10 on is started; period 1 (heights 10..19)
    // signals in `signalling` blocks.
    for (const auto& [signalling, expected] : std::vector<std::pair<int, DeploymentState>>{
             {8, DeploymentState::LOCKED_IN}, {7, DeploymentState::FAILED}}) {
        auto chain{MakeChain(30, [&](int h) {
            return h >= 10 && h < 10 + signalling ? VERSIONBITS_TOP_BITS | (1 << 5) : VERSIONBITS_TOP_BITS;
        })};
        // Timeout at the median time past of block 19: reached at the check.
        const auto d{Deployment(MtpOf(9), MtpOf(19), 0, 10, 8)};
        ThresholdConditionCache cache;
        EXPECT_EQ(VersionBitsConditionChecker{d}.ComputeState(&chain[19], cache), expected) << signalling;
        // Locked in past the timeout activates in the next period.
        if (expected == DeploymentState::LOCKED_IN) {
            EXPECT_EQ(VersionBitsConditionChecker{d}.ComputeState(&chain[29], cache),
                      DeploymentState::ACTIVE);
        }
    }
}

TEST(VersionBits, PeriodStatisticsCountTheCurrentPeriod)
{
    auto chain{MakeChain(
        20, [](int h) { return h % 3 == 0 ? VERSIONBITS_TOP_BITS | (1 << 5) : VERSIONBITS_TOP_BITS; })};
    const auto deployment{Deployment(0, MtpOf(100), 0, 10, 4)};
    const VersionBitsConditionChecker checker{deployment};
    std::vector<bool> flags;
    const SignalStatistics last{checker.PeriodStatistics(&chain[19], &flags)};
    EXPECT_EQ(last.elapsed, 10); // 2P - 1
    EXPECT_EQ(last.count, 3);    // 12, 15, 18
    EXPECT_EQ(flags, (std::vector<bool>{false, false, true, false, false, true, false, false, true, false}));
    EXPECT_FALSE(last.possible); // 7 misses > 10 - 4
    const SignalStatistics early{checker.PeriodStatistics(&chain[13], &flags)};
    EXPECT_EQ(early.elapsed, 4);
    EXPECT_EQ(early.count, 1); // 12
    EXPECT_TRUE(early.possible);
    EXPECT_EQ(flags.size(), 4u);
    const SignalStatistics none{checker.PeriodStatistics(nullptr)};
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_EQ(none.period, 10);
    EXPECT_EQ(none.threshold, 4);
}

TEST(VersionBits, StateNames)
{
    EXPECT_EQ(DeploymentStateName(DeploymentState::DEFINED), "defined");
    EXPECT_EQ(DeploymentStateName(DeploymentState::STARTED), "started");
    EXPECT_EQ(DeploymentStateName(DeploymentState::LOCKED_IN), "locked_in");
    EXPECT_EQ(DeploymentStateName(DeploymentState::ACTIVE), "active");
    EXPECT_EQ(DeploymentStateName(DeploymentState::FAILED), "failed");
    EXPECT_EQ(DeploymentStateName(static_cast<DeploymentState>(9)), "invalid");
}

//! A regtest network whose test deployment signals on bit 28 with period
//! 144 and threshold 108 from the given start.
std::unique_ptr<const CChainParams> RegTest(int64_t start, int64_t timeout, int min_height)
{
    CChainParams::RegTestOptions options;
    options.deployment_options.version_bits_overrides[Consensus::TestDummy] = {start, timeout, min_height};
    return CChainParams::MakeRegTest(options);
}

TEST(VersionBitsStateCache, BlockVersionInfoAndTemplateFollowTheDeployment)
{
    const auto params{RegTest(0, Consensus::VersionBitsDeployment::NO_TIMEOUT, 0)};
    const Consensus::Params& consensus{params->GetConsensus()};
    const int bit{consensus.deployments[Consensus::TestDummy].bit};
    auto chain{MakeChain(3 * 144, [&](int h) { return h >= 144 ? VERSIONBITS_TOP_BITS | (1 << bit) : 4; })};
    VersionBitsStateCache cache;

    // Period 0 defined, period 1 started (all signal), 2 locked in, 3 active.
    EXPECT_EQ(cache.BlockVersionFor(&chain[142], consensus), VERSIONBITS_TOP_BITS);
    EXPECT_EQ(cache.BlockVersionFor(&chain[143], consensus), VERSIONBITS_TOP_BITS | (1 << bit));
    EXPECT_EQ(cache.BlockVersionFor(&chain[287], consensus), VERSIONBITS_TOP_BITS | (1 << bit));
    EXPECT_EQ(cache.BlockVersionFor(&chain[431], consensus), VERSIONBITS_TOP_BITS);

    const DeploymentInfoRecord started{cache.DeploymentInfo(chain[150], consensus, Consensus::TestDummy)};
    EXPECT_EQ(started.state_name, "started");
    EXPECT_EQ(started.next_state_name, "started");
    EXPECT_EQ(started.since, 144);
    ASSERT_TRUE(started.stats.has_value());
    EXPECT_EQ(started.stats->elapsed, 7);
    EXPECT_EQ(started.stats->count, 7);
    EXPECT_EQ(started.signal_flags, std::vector<bool>(7, true));
    EXPECT_FALSE(started.activation_height.has_value());

    const DeploymentInfoRecord locking{cache.DeploymentInfo(chain[300], consensus, Consensus::TestDummy)};
    EXPECT_EQ(locking.state_name, "locked_in");
    EXPECT_EQ(locking.next_state_name, "locked_in");
    EXPECT_EQ(locking.stats->threshold, 0);
    EXPECT_FALSE(locking.stats->possible);

    const DeploymentInfoRecord turning{cache.DeploymentInfo(chain[431], consensus, Consensus::TestDummy)};
    EXPECT_EQ(turning.state_name, "locked_in");
    EXPECT_EQ(turning.next_state_name, "active");
    EXPECT_EQ(turning.activation_height, 432);

    const auto signalling{cache.TemplateDeploymentStatus(chain[200], consensus)};
    ASSERT_EQ(signalling.signalling.count("testdummy"), 1u);
    EXPECT_EQ(signalling.signalling.at("testdummy").mask, uint32_t{1} << bit);
    EXPECT_TRUE(signalling.signalling.at("testdummy").optional_rule);
    EXPECT_TRUE(signalling.locked_in.empty());
    EXPECT_EQ(cache.TemplateDeploymentStatus(chain[287], consensus).locked_in.size(), 1u);
    EXPECT_EQ(cache.TemplateDeploymentStatus(chain[431], consensus).active.size(), 1u);
    EXPECT_TRUE(cache.TemplateDeploymentStatus(chain[10], consensus).signalling.empty());
    cache.ClearDeploymentCaches();
    EXPECT_EQ(cache.BlockVersionFor(&chain[287], consensus), VERSIONBITS_TOP_BITS | (1 << bit));
}

TEST(VersionBitsStateCache, UnknownBitsAreReportedOnceLockedInAndActive)
{
    // The test deployment signals on bit 28 only; bit 2 is unknown. Bit 28
    // itself is never reported (it is not watched), and bit 1 is set below
    // the top bits and so ignored.
    const auto params{RegTest(0, Consensus::VersionBitsDeployment::NO_TIMEOUT, 0)};
    const int bit{params->GetConsensus().deployments[Consensus::TestDummy].bit};
    auto chain{MakeChain(3 * 144, [&](int h) {
        if (h < 144) return VERSIONBITS_TOP_BITS;
        if (h % 2 == 0) return int32_t{0x40000000 | (1 << 1)};
        return VERSIONBITS_TOP_BITS | (1 << 2) | (1 << bit);
    })};
    // Half the blocks of period 1 set bit 2: 72 < 108, nothing reported.
    VersionBitsStateCache cache;
    EXPECT_TRUE(cache.UnknownBitActivations(&chain[287], *params).empty());

    // Every block of period 1 signalling bit 2 locks it in; one period
    // later it is active.
    auto strong{MakeChain(3 * 144, [&](int h) {
        return h < 144 ? VERSIONBITS_TOP_BITS : VERSIONBITS_TOP_BITS | (1 << 2) | (1 << 1);
    })};
    VersionBitsStateCache fresh;
    EXPECT_TRUE(fresh.UnknownBitActivations(&strong[286], *params).empty());
    EXPECT_EQ(fresh.UnknownBitActivations(&strong[287], *params),
              (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));
    EXPECT_EQ(fresh.UnknownBitActivations(&strong[431], *params),
              (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
}

TEST(VersionBitsStateCache, ABitThisNodeSetsItselfIsNoUnknownSignal)
{
    // Move the test deployment onto bit 3 while it is started: blocks that
    // set bit 3 then match what this node would produce.
    CChainParams::RegTestOptions options;
    options.deployment_options.version_bits_overrides[Consensus::TestDummy] = {
        0, Consensus::VersionBitsDeployment::NO_TIMEOUT, 0};
    auto params{CChainParams::MakeRegTest(options)};
    // The network object itself is not const; no option moves a deployment's bit.
    auto& mutable_params{const_cast<Consensus::Params&>(params->GetConsensus())};
    mutable_params.deployments[Consensus::TestDummy].bit = 3;
    // Below threshold for the deployment itself (it stays started), but all
    // blocks of periods 1 and 2 set bit 3 and bit 4.
    auto chain{MakeChain(3 * 144, [](int h) {
        return h < 144 ? VERSIONBITS_TOP_BITS : VERSIONBITS_TOP_BITS | (1 << 3) | (1 << 4);
    })};
    mutable_params.deployments[Consensus::TestDummy].threshold = 145; // never reached
    VersionBitsStateCache cache;
    EXPECT_EQ(cache.UnknownBitActivations(&chain[431], *params),
              (std::vector<std::pair<int, bool>>{{4, true}}));
}

TEST(VersionBitsStateCache, WarningPeriodOfTestNetworks)
{
    // Test networks use the retarget interval: 1209600 / 600 = 2016 blocks
    // with 1512 to lock in. 1512 signalling blocks of period 1 lock bit 0 in.
    auto params{CChainParams::MakeTestNet({})};
    ASSERT_EQ(params->GetConsensus().RetargetInterval(), 2016);
    const int min_height{params->GetConsensus().min_vip9_warning_height};
    for (const auto& [signalling, reported] :
         std::vector<std::pair<int, bool>>{{1512, true}, {1511, false}}) {
        auto chain{MakeChain(2 * 2016, [&](int h) {
            return h >= 2016 && h < 2016 + signalling ? VERSIONBITS_TOP_BITS | 1 : VERSIONBITS_TOP_BITS;
        })};
        VersionBitsStateCache cache;
        const auto bits{cache.UnknownBitActivations(&chain[2 * 2016 - 1], *params)};
        EXPECT_EQ(!bits.empty(), reported && min_height <= 2016) << signalling;
    }
}

} // namespace
