/*
 * Drives HeadersSyncState through its two passes over a peer's headers. Presync adds up the work
 * and keeps one commitment bit per period; once the work suffices, the same chain is fetched again
 * from the start, compared with those bits and released through a buffer. The tests feed made-up
 * chains to ProcessNextHeaders and check the result, the phase, the next locator and, for
 * refusals, the log line. The mock clock has to be set before a sync is constructed, because the
 * limit on commitments is computed from it there.
 */
#include <node/p2p/headerssync.h>

#include <common/chainparams/chainparams.h>
#include <common/pow/asert.h>
#include <common/pow/pow.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Phase = HeadersSyncState::Phase;

// A commitment every 5 headers and a redownload buffer of 20, small enough for short chains to
// cross both limits.
constexpr HeadersSyncParams SMALL_PARAMS{5, 20};

/** Headers on top of `prev`, each with the bits of `prev`; `salt` tells
 *  chains apart. */
std::vector<CBlockHeader> MakeHeaders(const CBlockHeader& prev, size_t count, uint32_t salt)
{
    std::vector<CBlockHeader> out;
    uint256 prev_hash{prev.GetHash()};
    uint32_t time{prev.nTime};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h;
        h.nVersion = 4;
        h.hashPrevBlock = prev_hash;
        h.nTime = ++time;
        h.nBits = prev.nBits;
        // The nonce is set and not searched for, so these headers need not meet their own target.
        // The salt moves the whole range: salt 1 starts at 1000003 and salt 2 at 2000006, so
        // chains shorter than that step share no nonce.
        h.nNonce = salt * 1000003u + static_cast<uint32_t>(i);
        // Taken last, because the hash covers each field set above and the next header has to link
        // to it.
        prev_hash = h.GetHash();
        out.push_back(h);
    }
    return out;
}

// Supplies a chain start at the regtest genesis block and a private copy of the consensus rules
// that the tests may change.
class HeadersSyncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_params = CChainParams::MakeRegTest(CChainParams::RegTestOptions{});
        m_consensus = m_params->GetConsensus();
        // Fixed bits between retargets, so that a bits change is refused,
        // and no retarget height within the chains of these tests.
        m_consensus.allow_min_difficulty_blocks = false;
        // The retarget interval is timespan divided by spacing, here 1,000,000 blocks, far above
        // the longest chain fed below.
        m_consensus.target_timespan = m_consensus.target_spacing * 1'000'000;
        const CBlock& genesis{m_params->GenesisBlock()};
        m_genesis_hash = genesis.GetHash();
        m_start = CBlockIndex{genesis.GetBlockHeader()};
        // The index only points to its hash, so the hash is kept in a member that lives as long as
        // m_start.
        m_start.phashBlock = &m_genesis_hash;
        m_start.nChainWork = GetBlockWorkFromBits(genesis.nBits);
        m_header_work = GetBlockWorkFromBits(genesis.nBits);
        // A day after the chain start: ample room for commitments.
        SetMockTime(std::chrono::seconds{m_start.nTime + 86400});
    }
    // The mock clock is global to the process. Zero returns to the real time, and this runs even
    // when a test body stopped at a failed ASSERT.
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }

    /** Work of the chain start plus `headers` more headers. */
    arith_uint256 WorkAfter(uint64_t headers) const { return m_start.nChainWork + m_header_work * headers; }

    // Throws SystemClockError if the clock is too far behind the chain start.
    std::unique_ptr<HeadersSyncState> MakeSync(const arith_uint256& min_work,
                                               const HeadersSyncParams& params = SMALL_PARAMS)
    {
        return std::make_unique<HeadersSyncState>(0, m_consensus, params, m_start, min_work);
    }

    std::unique_ptr<const CChainParams> m_params;
    Consensus::Params m_consensus;
    uint256 m_genesis_hash;
    CBlockIndex m_start;
    arith_uint256 m_header_work;
};

// Returns a view, so the vector has to outlive it. A count past the end is cut short, but `begin`
// must not exceed the size, or the subtraction would wrap.
std::span<const CBlockHeader> Slice(const std::vector<CBlockHeader>& v, size_t begin, size_t count)
{
    return std::span<const CBlockHeader>{v}.subspan(begin, std::min(count, v.size() - begin));
}

// Walks the normal course from start to end. The required work equals that of the whole chain, so
// both passes finish exactly on the last header.
TEST_F(HeadersSyncTest, SufficientWorkIsPresyncedThenReleasedInCheckedOrder)
{
    const size_t total{300};
    const auto chain{MakeHeaders(m_start.ToBlockHeader(), total, 1)};
    auto sync{MakeSync(WorkAfter(total))};
    ASSERT_EQ(sync->GetState(), Phase::Presync);
    EXPECT_EQ(sync->NextRequestLocator().vHave.front(), m_genesis_hash);

    // Presync in full messages of 50: nothing released, always more asked.
    const size_t msg{50};
    for (size_t i = 0; i < total; i += msg) {
        const auto res{sync->ProcessNextHeaders(Slice(chain, i, msg), true)};
        EXPECT_TRUE(res.success);
        EXPECT_TRUE(res.request_more);
        EXPECT_TRUE(res.ready_headers.empty());
        // The last message switches the phase, so these checks hold only for the ones before it.
        if (i + msg < total) {
            EXPECT_EQ(sync->GetState(), Phase::Presync);
            EXPECT_EQ(sync->GetPresyncHeight(), static_cast<int64_t>(i + msg));
            EXPECT_EQ(sync->NextRequestLocator().vHave.front(), chain[i + msg - 1].GetHash());
        }
    }
    ASSERT_EQ(sync->GetState(), Phase::Redownload);
    EXPECT_EQ(sync->GetPresyncWork(), WorkAfter(total));
    EXPECT_EQ(sync->GetPresyncTime(), chain.back().nTime);
    // 300 headers with one bit per 5 give 60, wherever in the period the first bit falls.
    EXPECT_EQ(sync->CommitmentCount(), total / SMALL_PARAMS.commitment_period);
    // The redownload starts again from the chain start.
    const auto locator{sync->NextRequestLocator().vHave};
    // The first entry is the header to go on from and the second comes from the chain start. At
    // the beginning of the redownload both are the genesis block.
    ASSERT_EQ(locator.size(), 2u);
    EXPECT_EQ(locator[0], m_genesis_hash);
    EXPECT_EQ(locator[1], m_genesis_hash);

    // Redownload: a batch leaves only while more than the buffer limit sit
    // behind it, until the last header reaches the work.
    std::vector<CBlockHeader> released;
    for (size_t i = 0; i < total; i += msg) {
        const auto res{sync->ProcessNextHeaders(Slice(chain, i, msg), true)};
        ASSERT_TRUE(res.success);
        released.insert(released.end(), res.ready_headers.begin(), res.ready_headers.end());
        if (i + msg < total) {
            EXPECT_TRUE(res.request_more);
            // After the first message 50 - 20 = 30 headers are out, after the second 80. The last
            // one releases its own 50 and the 20 still held.
            EXPECT_EQ(released.size(), i + msg - SMALL_PARAMS.redownload_buffer);
            EXPECT_EQ(sync->RedownloadBufferSize(), SMALL_PARAMS.redownload_buffer);
            EXPECT_EQ(sync->NextRequestLocator().vHave.front(), chain[i + msg - 1].GetHash());
        } else {
            EXPECT_FALSE(res.request_more);
        }
    }
    EXPECT_EQ(sync->GetState(), Phase::Done);
    ASSERT_EQ(released.size(), total);
    for (size_t i = 0; i < total; ++i) {
        EXPECT_EQ(released[i].GetHash(), chain[i].GetHash()) << i;
    }
    EXPECT_EQ(released.front().hashPrevBlock, m_genesis_hash);
    // A finished sync has nothing to ask for, which shows as a null locator.
    EXPECT_TRUE(sync->NextRequestLocator().IsNull());
}

// Ends a sync whose peer runs out of headers before the work is reached. The second argument says
// whether the message was full; false means that the peer has no more.
TEST_F(HeadersSyncTest, LowWorkChainEndsOnAShortMessage)
{
    const auto chain{MakeHeaders(m_start.ToBlockHeader(), 120, 2)};
    auto sync{MakeSync(WorkAfter(1000))};
    auto res{sync->ProcessNextHeaders(Slice(chain, 0, 100), true)};
    EXPECT_TRUE(res.success);
    EXPECT_TRUE(res.request_more);
    EXPECT_EQ(sync->GetState(), Phase::Presync);
    // The peer has no more: its chain lacks work and nothing is kept.
    res = sync->ProcessNextHeaders(Slice(chain, 100, 20), false);
    // Too little work is not an error of the peer: the headers were in order, so the call succeeds
    // and merely asks for nothing further.
    EXPECT_TRUE(res.success);
    EXPECT_FALSE(res.request_more);
    EXPECT_TRUE(res.ready_headers.empty());
    EXPECT_EQ(sync->GetState(), Phase::Done);
    EXPECT_EQ(sync->CommitmentCount(), 0u);
    EXPECT_EQ(sync->GetPresyncHeight(), 0);
}

TEST_F(HeadersSyncTest, EndlessChainIsStoppedAtTheCommitmentBound)
{
    // 100 seconds of room: at most 6 * 100 / 5 = 120 commitment bits.
    SetMockTime(std::chrono::seconds{m_start.nTime - 7200 + 100});
    // The room is the clock minus the median time of the start plus 7200 seconds: -7200 + 100 +
    // 7200 = 100. The median of a single block is its own time. The factor of 6 allows six headers
    // per second, and the period of 5 divides the result.
    auto sync{MakeSync(WorkAfter(1'000'000'000))};
    ASSERT_EQ(sync->MaxCommitments(), 120u);

    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    CBlockHeader tip{m_start.ToBlockHeader()};
    size_t fed{0};
    bool failed{false};
    // The required work is out of reach, so the commitment bound has to end the loop; the cap
    // keeps the test finite if it does not.
    while (fed < 10'000) {
        const auto batch{MakeHeaders(tip, 50, 3)};
        const auto res{sync->ProcessNextHeaders(batch, true)};
        ASSERT_LE(sync->CommitmentCount(), sync->MaxCommitments());
        // The refused batch is counted too. Height 605 lies in the batch from 601 to 650, which is
        // where the limit of 650 below comes from.
        fed += batch.size();
        tip = batch.back();
        if (!res.success) {
            failed = true;
            break;
        }
    }
    GetGlobalLogger().DisableCategory(KzLog::NET);
    ASSERT_TRUE(failed);
    EXPECT_EQ(sync->GetState(), Phase::Done);
    // 121 bits are needed by height 605 at the latest.
    EXPECT_LE(fed, 650u);
    const auto lines{log.Lines()};
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("exceeded max commitments") != std::string::npos;
    }));
}

// Tests both sides of the allowed lag. At exactly 7200 seconds the sync is built with no room for
// commitments; one second more and the constructor throws.
TEST_F(HeadersSyncTest, ClockBehindTheChainStart)
{
    const int64_t mtp{m_start.MedianTimeOfLast11()};
    SetMockTime(std::chrono::seconds{mtp - 7200});
    auto sync{MakeSync(WorkAfter(10))};
    EXPECT_EQ(sync->MaxCommitments(), 0u);

    SetMockTime(std::chrono::seconds{mtp - 7201});
    try {
        MakeSync(WorkAfter(10));
        FAIL() << "no exception";
    } catch (const HeadersSyncState::SystemClockError& e) {
        EXPECT_EQ(std::string{e.what()}, "System clock is more than 120 minutes behind chain start MTP (" +
                                             FormatUtcTimestamp(mtp - 7201) + " vs " +
                                             FormatUtcTimestamp(mtp) + ").");
    }
}

// A peer must not show one chain in presync and deliver another afterwards.
TEST_F(HeadersSyncTest, RedownloadOfAnotherChainIsRefused)
{
    const size_t total{400};
    const auto chain{MakeHeaders(m_start.ToBlockHeader(), total, 4)};
    // This chain is continuous and has the same bits and work as the first, so the commitment bits
    // are all that can tell them apart.
    const auto other{MakeHeaders(m_start.ToBlockHeader(), total, 5)};
    auto sync{MakeSync(WorkAfter(total))};
    // The pass stores 400 / 5 = 80 bits. One of them can fall on the last header, the one that
    // reaches the work, which leaves at least 79 to compare before anything is released.
    ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).success);
    ASSERT_EQ(sync->GetState(), Phase::Redownload);

    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::NET);
    // 79 bits are compared before the work is reached; a different chain
    // matches them all with probability 2^-79.
    const auto res{sync->ProcessNextHeaders(other, true)};
    // Switched off before the assertions, since a failed ASSERT leaves the test and would keep the
    // category on for the tests after it.
    GetGlobalLogger().DisableCategory(KzLog::NET);
    EXPECT_FALSE(res.success);
    EXPECT_TRUE(res.ready_headers.empty());
    EXPECT_EQ(sync->GetState(), Phase::Done);
    const auto lines{log.Lines()};
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("commitment mismatch"), std::string::npos) << lines.back();
}

TEST_F(HeadersSyncTest, ChecksOfEachPhase)
{
    const auto chain{MakeHeaders(m_start.ToBlockHeader(), 100, 6)};
    struct Case
    {
        const char* name;
        bool in_redownload;
        std::vector<CBlockHeader> headers;
        const char* reason;
    };
    // The second header names chain[1] as its parent, which is missing here.
    std::vector<CBlockHeader> gap{chain[0], chain[2]};
    std::vector<CBlockHeader> not_first{chain[1]};
    std::vector<CBlockHeader> bits{chain[0], chain[1]};
    // Changing the last header leaves its link to chain[0] intact, so only the difficulty check
    // can refuse it.
    bits[1].nBits = 0x207ffffe; // not the fixed bits of this network
    // The two phases report a wrong start differently: presync names the height reached so far, 0,
    // and redownload the height of the offending header, 1.
    const Case cases[]{
        {"presync wrong start", false, not_first, "non-continuous headers at height=0 (presync phase)"},
        {"presync bits", false, bits, "invalid difficulty transition at height=2 (presync phase)"},
        {"redownload gap", true, gap, "non-continuous headers at height=2 (redownload phase)"},
        {"redownload wrong start", true, not_first, "non-continuous headers at height=1 (redownload phase)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sync{MakeSync(WorkAfter(100))};
        if (c.in_redownload) {
            // The 100 headers carry exactly the required work, so this one message moves the sync
            // to redownload.
            ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).success);
        }
        LogCapture log;
        GetGlobalLogger().EnableCategory(KzLog::NET);
        const auto res{sync->ProcessNextHeaders(c.headers, true)};
        GetGlobalLogger().DisableCategory(KzLog::NET);
        EXPECT_FALSE(res.success);
        EXPECT_FALSE(res.request_more);
        EXPECT_TRUE(res.ready_headers.empty());
        EXPECT_EQ(sync->GetState(), Phase::Done);
        const auto lines{log.Lines()};
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    }
}

// An empty message is refused but leaves phase and height alone, while a finished sync stays
// finished.
TEST_F(HeadersSyncTest, EmptyMessagesAndFinishedSyncsChangeNothing)
{
    const auto chain{MakeHeaders(m_start.ToBlockHeader(), 10, 7)};
    auto sync{MakeSync(WorkAfter(100))};
    ASSERT_TRUE(sync->ProcessNextHeaders(Slice(chain, 0, 5), true).success);
    const auto res{sync->ProcessNextHeaders({}, true)};
    EXPECT_FALSE(res.success);
    EXPECT_FALSE(res.request_more);
    EXPECT_EQ(sync->GetState(), Phase::Presync);
    EXPECT_EQ(sync->GetPresyncHeight(), 5);
    // The sync goes on where it was.
    EXPECT_TRUE(sync->ProcessNextHeaders(Slice(chain, 5, 5), true).success);

    // Header 11 in a message that is not full: the work is still lacking, so the sync ends, though
    // the call itself succeeds.
    ASSERT_TRUE(sync->ProcessNextHeaders(MakeHeaders(chain.back(), 1, 8), false).success);
    ASSERT_EQ(sync->GetState(), Phase::Done);
    const auto done{sync->ProcessNextHeaders(MakeHeaders(chain.back(), 1, 8), true)};
    EXPECT_FALSE(done.success);
    EXPECT_FALSE(done.request_more);
    EXPECT_EQ(sync->GetState(), Phase::Done);
}

TEST_F(HeadersSyncTest, WorkReachedMidMessage)
{
    // Presync: the work is reached at header 30 of 40; the rest of the
    // message is still checked, and a short message still switches phase.
    auto chain{MakeHeaders(m_start.ToBlockHeader(), 40, 9)};
    {
        auto sync{MakeSync(WorkAfter(30))};
        auto bad{chain};
        // Index 35 is header 36, behind header 30 where the work is reached, so the refusal shows
        // that checking goes on to the end of the message.
        bad[35].nBits = 0x207ffffe;
        EXPECT_FALSE(sync->ProcessNextHeaders(bad, false).success);
    }
    auto sync{MakeSync(WorkAfter(30))};
    auto res{sync->ProcessNextHeaders(chain, false)};
    EXPECT_TRUE(res.success);
    // A short message normally ends a sync, but here the headers have to be fetched again from the
    // start.
    EXPECT_TRUE(res.request_more);
    EXPECT_EQ(sync->GetState(), Phase::Redownload);
    // The height covers the whole message and does not stop at 30.
    EXPECT_EQ(sync->GetPresyncHeight(), 40);

    // Redownload: the first 25 stay buffered (buffer limit 20 allows 5 out),
    // then the message that reaches the work releases everything even
    // though it is full.
    res = sync->ProcessNextHeaders(Slice(chain, 0, 25), true);
    ASSERT_TRUE(res.success);
    EXPECT_TRUE(res.request_more);
    EXPECT_EQ(res.ready_headers.size(), 5u);
    res = sync->ProcessNextHeaders(Slice(chain, 25, 15), true);
    ASSERT_TRUE(res.success);
    EXPECT_FALSE(res.request_more);
    // The 20 held back and the 15 just received. The first five are already out, so this batch
    // begins on top of chain[4].
    ASSERT_EQ(res.ready_headers.size(), 35u);
    EXPECT_EQ(res.ready_headers.front().hashPrevBlock, chain[4].GetHash());
    EXPECT_EQ(res.ready_headers.back().GetHash(), chain[39].GetHash());
    EXPECT_EQ(sync->GetState(), Phase::Done);
}

// Pins the boundary of the buffer: 20 headers are held in full, and header 21 pushes out one, the
// oldest.
TEST_F(HeadersSyncTest, BufferAtItsLimitReleasesNothing)
{
    const auto chain{MakeHeaders(m_start.ToBlockHeader(), 100, 10)};
    auto sync{MakeSync(WorkAfter(100))};
    ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).success);
    auto res{sync->ProcessNextHeaders(Slice(chain, 0, 20), true)};
    ASSERT_TRUE(res.success);
    EXPECT_TRUE(res.ready_headers.empty());
    res = sync->ProcessNextHeaders(Slice(chain, 20, 1), true);
    ASSERT_EQ(res.ready_headers.size(), 1u);
    EXPECT_EQ(res.ready_headers[0].GetHash(), chain[0].GetHash());
}

// Under ASERT the next target can be computed exactly, so the sync has to demand that value and
// not just a permitted step.
TEST(HeadersSyncAsert, OnlyTheExactAsertTargetFollows)
{
    const auto params{CChainParams::MakeMain(CChainParams::DeploymentOptions{})};
    const Consensus::Params& consensus{params->GetConsensus()};
    ASSERT_GT(consensus.asert_half_life, 0);
    const CBlock& genesis{params->GenesisBlock()};
    const uint256 hash{genesis.GetHash()};
    CBlockIndex start{genesis.GetBlockHeader()};
    start.phashBlock = &hash;
    start.nChainWork = GetBlockWorkFromBits(genesis.nBits);
    SetMockTime(std::chrono::seconds{genesis.nTime + 86400});

    CBlockHeader next;
    next.hashPrevBlock = hash;
    next.nTime = genesis.nTime + 3000; // late: the target eases
    next.nBits = AsertNextWorkFromAnchor(start, 0, genesis.nTime, consensus);
    CBlockHeader off{next};
    // One less in the compact form is a slightly smaller target, so the header claims marginally
    // more difficulty than the rule gives.
    off.nBits = next.nBits - 1;
    // The general transition check lets this value through. Without that, the refusal below would
    // not show that the exact comparison took place.
    ASSERT_TRUE(IsDifficultyTransitionAllowed(consensus, 1, genesis.nBits, off.nBits));

    // Far more work than one header adds, so both syncs are still in presync when they judge it.
    const arith_uint256 min_work{start.nChainWork * 1000};
    HeadersSyncState good{1, consensus, params->HeadersSync(), start, min_work};
    const auto ok{good.ProcessNextHeaders(std::span{&next, 1}, true)};
    EXPECT_TRUE(ok.success);
    // A new sync is needed because the first has already moved on to height 1.
    HeadersSyncState bad{2, consensus, params->HeadersSync(), start, min_work};
    EXPECT_FALSE(bad.ProcessNextHeaders(std::span{&off, 1}, true).success);
    // There is no fixture to reset the clock here.
    SetMockTime(std::chrono::seconds{0});
}

// The period divides the commitment bound, so zero has to stop the constructor. EXPECT_DEATH runs
// the statement in a child process and looks for the failed condition in its error output.
TEST(HeadersSyncDeath, ZeroCommitmentPeriodStops)
{
    const auto params{CChainParams::MakeRegTest(CChainParams::RegTestOptions{})};
    const CBlock& genesis{params->GenesisBlock()};
    const uint256 hash{genesis.GetHash()};
    CBlockIndex start{genesis.GetBlockHeader()};
    start.phashBlock = &hash;
    EXPECT_DEATH(
        HeadersSyncState(0, params->GetConsensus(), HeadersSyncParams{0, 10}, start, arith_uint256{1}),
        "params.commitment_period > 0");
}

} // namespace
