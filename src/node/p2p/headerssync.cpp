/*
 * Judges a peer's header chain in two passes, with m_phase choosing the path a message takes
 * through ProcessNextHeaders. The first pass sums work and queues a salted hash bit at chosen
 * heights; once the sum suffices, the redownload fields are set to the chain start and the second
 * pass begins. There the headers are compared with the queued bits in the same order, buffered,
 * and handed out by ReleaseReadyHeaders. A failed check or a finished sync leads to FinishSync,
 * after which no other phase is entered.
 */
#include <node/p2p/headerssync.h>

#include <common/pow/asert.h>
#include <common/pow/pow.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/time/time.h>

#include <chrono>
#include <utility>

namespace {

/** How far the node clock may lag the chain start's median time past before
 *  the sync refuses to start, in seconds. */
constexpr int64_t MAX_CLOCK_LAG_SECONDS{2 * 60 * 60};
/** Bound on the blocks a chain can hold per second since its median time
 *  past (the fastest rate the timestamp rules permit). */
constexpr uint64_t MAX_BLOCKS_PER_SECOND{6};

// Drawn at random from 0 up to the period, exclusive, so the peer cannot predict which heights
// carry a commitment.
uint64_t DrawCommitmentOffset(const HeadersSyncParams& params)
{
    // This runs from the first member initialiser, so a zero period stops here, before the
    // constructor divides by it.
    Assert(params.commitment_period > 0);
    FastRandomContext rng;
    return rng.UniformBelow(params.commitment_period);
}

} // namespace

// The previous hash is part of what is hashed, so the result has the right hash only if prev_hash
// is truly the predecessor's.
CBlockHeader RedownloadedHeader::GetFullHeader(const uint256& prev_hash) const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    header.hashPrevBlock = prev_hash;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header;
}

// Presync work starts at the chain start's accumulated work, so m_min_work is compared with the
// total of the chain, not just with the new headers' share.
HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params,
                                   const HeadersSyncParams& params, const CBlockIndex& chain_start,
                                   const arith_uint256& minimum_required_work)
    : m_commitment_offset{DrawCommitmentOffset(params)}, m_peer_id{id}, m_consensus{consensus_params},
      m_sync_params{params}, m_chain_start{&chain_start}, m_min_work{minimum_required_work},
      m_presync_work{chain_start.nChainWork}, m_last_presync_header{chain_start.ToBlockHeader()},
      m_presync_height{chain_start.nHeight}
{
    // With the anchor set, DifficultyAllowed demands one exact value computed from the block at
    // height 0; while it is null, the transition rule decides.
    if (m_consensus.asert_half_life >= 1 && !m_consensus.no_retargeting) {
        m_asert_anchor = chain_start.GetAncestor(0);
        Assert(chain_start.GetAncestor(0));
    }

    // A chain built on the chain start can hold at most six blocks for each
    // second between its median time past and now (plus the two hours a
    // header may run ahead), so the commitments it needs are bounded too.
    const auto now{NodeClock::now()};
    const int64_t mtp{chain_start.MedianTimeOfLast11()};
    const int64_t lag{
        std::chrono::duration_cast<std::chrono::seconds>(
            now - std::chrono::time_point<NodeClock, std::chrono::seconds>{std::chrono::seconds{mtp}})
            .count()};
    // The lag is negative when the clock is behind. A lag of -7200 gives 0 and is accepted, though
    // the first commitment then exceeds the bound; -7201 throws.
    const int64_t seconds{lag + MAX_CLOCK_LAG_SECONDS};
    if (seconds < 0) {
        const int64_t now_seconds{
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
        throw SystemClockError{tinyformat::FormatToString(
            "System clock is more than %d minutes behind chain start MTP (%s vs %s).",
            MAX_CLOCK_LAG_SECONDS / 60, FormatUtcTimestamp(now_seconds), FormatUtcTimestamp(mtp))};
    }
    // The cast cannot wrap, as negative values threw above. With a lag of 600 seconds and a period
    // of 600, 6 * 7800 / 600 allows 78 commitments.
    m_max_commitments =
        MAX_BLOCKS_PER_SECOND * static_cast<uint64_t>(seconds) / m_sync_params.commitment_period;

    LogAtDebug(KzLog::NET,
               "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
               m_peer_id, m_presync_height, m_max_commitments, m_min_work.ToHex());
}

// Swapping with an empty deque gives the buffer's memory back at once. The presync height reads 0
// from here on, while the presync work keeps its last value.
void HeadersSyncState::FinishSync()
{
    m_commitments.Clear();
    m_last_presync_header = CBlockHeader{};
    std::deque<RedownloadedHeader>{}.swap(m_redownload_buffer);
    m_redownload_last_hash.SetNull();
    m_redownload_first_prev_hash.SetNull();
    m_release_all = false;
    m_presync_height = 0;
    m_phase = Phase::Done;
}

// A short message of good headers can return success with request_more false, and the sync still
// ends; only both flags together keep it going.
HeadersSyncState::ProcessingResult
HeadersSyncState::ProcessNextHeaders(std::span<const CBlockHeader> received_headers,
                                     const bool full_headers_message)
{
    ProcessingResult ret;
    if (received_headers.empty() || m_phase == Phase::Done) return ret;

    if (m_phase == Phase::Presync) {
        ret.success = ValidateAndStoreHeadersCommitments(received_headers);
        if (ret.success) {
            // The call above may have moved the phase to Redownload. A short message is then fine,
            // because the next request starts over from the chain start.
            if (full_headers_message || m_phase == Phase::Redownload) {
                ret.request_more = true;
            } else {
                LogAtDebug(
                    KzLog::NET,
                    "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i "
                    "(presync phase)\n",
                    m_peer_id, m_presync_height);
            }
        }
    } else if (m_phase == Phase::Redownload) {
        ret.success = true;
        // Headers ahead of a bad one are already buffered, but a failure releases none of this
        // message's headers and FinishSync drops the buffer.
        for (const auto& header : received_headers) {
            if (!ValidateAndStoreRedownloadedHeader(header)) {
                ret.success = false;
                break;
            }
        }
        if (ret.success) {
            ret.ready_headers = ReleaseReadyHeaders();
            // Both conditions together mean the work target was met and the last header handed
            // out, so nothing more is requested even after a full message.
            if (m_redownload_buffer.empty() && m_release_all) {
                LogAtDebug(
                    KzLog::NET,
                    "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload "
                    "phase)\n",
                    m_peer_id, m_redownload_last_height);
            } else if (full_headers_message) {
                ret.request_more = true;
            } else {
                LogAtDebug(
                    KzLog::NET,
                    "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i "
                    "(redownload phase)\n",
                    m_peer_id, m_redownload_last_height);
            }
        }
    }

    // This comes last because the log lines read a height that FinishSync resets, and ready
    // headers must leave the buffer before it is freed.
    if (!(ret.success && ret.request_more)) FinishSync();
    return ret;
}

// Height, time and bits describe the previous header, hence height + 1 for the one being judged.
// The anchor path ignores bits.
bool HeadersSyncState::DifficultyAllowed(int64_t height, uint32_t time, uint32_t bits,
                                         uint32_t next_bits) const
{
    if (m_asert_anchor)
        return next_bits == AsertNextWorkFromAnchor(*m_asert_anchor, height, time, m_consensus);
    return IsDifficultyTransitionAllowed(m_consensus, height + 1, bits, next_bits);
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers)
{
    if (headers.empty()) return true;
    if (m_phase != Phase::Presync) return false;

    // Ties this message to the last header presync accepted, which is the chain start before the
    // first message.
    if (headers[0].hashPrevBlock != m_last_presync_header.GetHash()) {
        LogAtDebug(KzLog::NET,
                   "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync "
                   "phase)\n",
                   m_peer_id, m_presync_height);
        return false;
    }
    for (const auto& header : headers) {
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }

    // Tested only after the whole message, so headers past the point of sufficient work still add
    // work and commitments.
    if (m_presync_work >= m_min_work) {
        // Enough work shown: fetch the same chain again from the start.
        std::deque<RedownloadedHeader>{}.swap(m_redownload_buffer);
        // These fields must restart together. The two hashes begin equal and then drift apart by
        // the buffered headers: one rebuilds the next header released, the other checks the next
        // one received. Work restarts too, or the first pass would count towards the second.
        m_redownload_last_height = m_chain_start->nHeight;
        m_redownload_last_time = m_chain_start->nTime;
        m_redownload_first_prev_hash = m_chain_start->GetBlockHash();
        m_redownload_last_hash = m_chain_start->GetBlockHash();
        m_redownload_work = m_chain_start->nChainWork;
        m_phase = Phase::Redownload;
        LogAtDebug(KzLog::NET,
                   "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, "
                   "redownloading from height=%i\n",
                   m_peer_id, m_presync_height, m_redownload_last_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current)
{
    if (m_phase != Phase::Presync) return false;
    const int32_t next_height{static_cast<int32_t>(m_presync_height + 1)};

    // The members still describe the previous header here; they advance at the end, once the
    // checks have passed.
    if (!DifficultyAllowed(m_presync_height, m_last_presync_header.nTime, m_last_presync_header.nBits,
                           current.nBits)) {
        LogAtDebug(KzLog::NET,
                   "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i "
                   "(presync phase)\n",
                   m_peer_id, next_height);
        return false;
    }

    // With a period of 600 and an offset of 17, heights 17, 617 and 1217 are committed. Heights
    // are absolute, so the second pass picks the same positions.
    if (static_cast<uint64_t>(next_height) % m_sync_params.commitment_period == m_commitment_offset) {
        m_commitments.PushBack(CommitmentBit(current.GetHash()));
        if (m_commitments.size() > m_max_commitments) {
            // More headers than any chain could have by now: the peer serves
            // an impossible chain, or one without end.
            LogAtDebug(KzLog::NET,
                       "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i "
                       "(presync phase)\n",
                       m_peer_id, next_height);
            return false;
        }
    }

    m_presync_work += GetBlockWorkFromBits(current.nBits);
    m_last_presync_header = current;
    m_presync_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    if (m_phase != Phase::Redownload) return false;
    const int64_t next_height{m_redownload_last_height + 1};

    // The link has to be checked now, because the buffered form drops hashPrevBlock and release
    // fills it in from the preceding header.
    if (header.hashPrevBlock != m_redownload_last_hash) {
        LogAtDebug(
            KzLog::NET,
            "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload "
            "phase)\n",
            m_peer_id, next_height);
        return false;
    }

    // Before the first redownloaded header the predecessor is the chain start, which is not in the
    // buffer.
    const uint32_t previous_bits{m_redownload_buffer.empty() ? m_chain_start->nBits
                                                             : m_redownload_buffer.back().nBits};
    if (!DifficultyAllowed(m_redownload_last_height, m_redownload_last_time, previous_bits, header.nBits)) {
        LogAtDebug(KzLog::NET,
                   "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i "
                   "(redownload phase)\n",
                   m_peer_id, next_height);
        return false;
    }

    // The header that reaches the minimum, and those after it, skip the commitment test;
    // m_release_all stays set until FinishSync.
    m_redownload_work += GetBlockWorkFromBits(header.nBits);
    if (m_redownload_work >= m_min_work) {
        m_release_all = true;
    } else if (!m_release_all &&
               static_cast<uint64_t>(next_height) % m_sync_params.commitment_period == m_commitment_offset) {
        // An empty queue means this chain passed more committed heights than the first pass did
        // and still lacks the work, so it is a different chain.
        if (m_commitments.empty()) {
            LogAtDebug(
                KzLog::NET,
                "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload "
                "phase)\n",
                m_peer_id, next_height);
            return false;
        }
        // Bits leave in the order presync queued them. A different header still matches about half
        // the time, so one match proves little; holding headers back lets later bits be tested
        // before release.
        const bool expected{m_commitments.Front()};
        m_commitments.PopFront();
        if (CommitmentBit(header.GetHash()) != expected) {
            LogAtDebug(
                KzLog::NET,
                "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload "
                "phase)\n",
                m_peer_id, next_height);
            return false;
        }
    }

    m_redownload_buffer.emplace_back(header);
    m_redownload_last_height = next_height;
    m_redownload_last_time = header.nTime;
    m_redownload_last_hash = header.GetHash();
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::ReleaseReadyHeaders()
{
    std::vector<CBlockHeader> ret;
    if (m_phase != Phase::Redownload) return ret;
    // With a limit of 1000 and 2500 headers buffered, the oldest 1500 leave and 1000 stay. Once
    // m_release_all is set, the loop drains the buffer.
    while (m_redownload_buffer.size() > m_sync_params.redownload_buffer ||
           (!m_redownload_buffer.empty() && m_release_all)) {
        CBlockHeader header{m_redownload_buffer.front().GetFullHeader(m_redownload_first_prev_hash)};
        m_redownload_buffer.pop_front();
        // Kept in a member so that the first header of the next batch links to the last one of
        // this batch.
        m_redownload_first_prev_hash = header.GetHash();
        ret.push_back(header);
    }
    return ret;
}

CBlockLocator HeadersSyncState::NextRequestLocator() const
{
    if (m_phase == Phase::Done) return {};
    std::vector<uint256> hashes;
    // Right after the switch to Redownload this is the chain start's own hash, which makes the
    // peer send the same headers again.
    hashes.push_back(m_phase == Phase::Presync ? m_last_presync_header.GetHash() : m_redownload_last_hash);
    // The chain start's locator follows as a fallback for a peer that no longer recognises the
    // first hash, for example after switching chains.
    const std::vector<uint256> start{CollectLocatorHashes(m_chain_start)};
    hashes.insert(hashes.end(), start.begin(), start.end());
    return CBlockLocator{std::move(hashes)};
}
