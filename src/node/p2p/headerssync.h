// Pre-synchronisation of a peer's low-work header chain.
//
// A peer may offer headers that build on a known block while the chain's
// total work is still below the minimum the node asks for. Storing such
// headers would let a peer fill memory with a cheap chain, so the chain is
// downloaded twice instead: first (presync) only checked and summed, keeping
// one salted hash bit every commitment_period headers; then, once the work
// is shown, downloaded again from the same start (redownload), checked
// against the kept bits and released oldest first in batches that header
// acceptance may take.
//
// One object serves one peer and is called from one thread at a time; it
// takes no locks. The chain start and the consensus parameters must outlive
// it.
#ifndef ZARNOCK_NODE_P2P_HEADERSSYNC_H
#define ZARNOCK_NODE_P2P_HEADERSSYNC_H

#include <common/chainparams/chainparams.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/primitives/block.h>
#include <consensus/rules/params.h>
#include <node/net/transport.h>
#include <node/p2p/packed_bit_queue.h>
#include <util/random/hasher.h>

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <vector>

/** A redownloaded header without its previous-block hash, which is the hash
 *  of the header released before it. */
struct RedownloadedHeader
{
    int32_t nVersion;
    uint256 hashMerkleRoot;
    uint32_t nTime;
    uint32_t nBits;
    uint32_t nNonce;

    explicit RedownloadedHeader(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime},
          nBits{header.nBits}, nNonce{header.nNonce}
    {}

    /** The full header, given its predecessor's hash. */
    CBlockHeader GetFullHeader(const uint256& prev_hash) const;
};

class HeadersSyncState
{
public:
    enum class Phase { Presync = 0, Redownload = 1, Done = 2 };

    struct ProcessingResult
    {
        //! Checked headers, in chain order, for header acceptance.
        std::vector<CBlockHeader> ready_headers;
        //! The headers of the message were good.
        bool success{false};
        //! The peer is to be asked for the next headers.
        bool request_more{false};
    };

    /** The node clock is so far behind the chain start that no chain could
     *  be valid yet. */
    class SystemClockError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    /**
     * Starts a sync in phase Presync from `chain_start`, which must have its
     * hash and ancestors set. `params.commitment_period` must be above 0
     * (assertion). Throws SystemClockError when the node clock is more than
     * two hours behind the chain start's median time past.
     */
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                     const CBlockIndex& chain_start, const arith_uint256& minimum_required_work);

    /**
     * Feeds the headers of one headers message of the peer.
     * `full_headers_message` tells whether it held as many headers as one
     * message may. An empty message, or any call in phase Done, returns the
     * default result and changes nothing. A failed check returns success
     * false with no headers, and the sync is Done.
     */
    ProcessingResult ProcessNextHeaders(std::span<const CBlockHeader> received_headers,
                                        bool full_headers_message);

    /** The locator of the next request to the peer; empty when Done. */
    CBlockLocator NextRequestLocator() const;

    Phase GetState() const { return m_phase; }
    int64_t GetPresyncHeight() const { return m_presync_height; }
    uint32_t GetPresyncTime() const { return m_last_presync_header.nTime; }
    arith_uint256 GetPresyncWork() const { return m_presync_work; }

    /** Commitment bits kept, and the most the chain may need (for memory
     *  bounds). */
    size_t CommitmentCount() const { return m_commitments.size(); }
    uint64_t MaxCommitments() const { return m_max_commitments; }
    /** Redownloaded headers held back. */
    size_t RedownloadBufferSize() const { return m_redownload_buffer.size(); }

private:
    bool ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> ReleaseReadyHeaders();
    /** Whether a header with bits `next_bits` may follow one at `height` with
     *  time `time` and bits `bits`. */
    bool DifficultyAllowed(int64_t height, uint32_t time, uint32_t bits, uint32_t next_bits) const;
    bool CommitmentBit(const uint256& hash) const { return m_commitment_hasher(hash) & 1; }
    void FinishSync();

    const uint64_t m_commitment_offset;
    const NodeId m_peer_id;
    const Consensus::Params& m_consensus;
    const HeadersSyncParams m_sync_params;
    const CBlockIndex* const m_chain_start;
    const CBlockIndex* m_asert_anchor{nullptr};
    const arith_uint256 m_min_work;
    arith_uint256 m_presync_work;
    const SaltedSipHasherState m_commitment_hasher;
    PackedBitQueue m_commitments;
    uint64_t m_max_commitments{0};
    CBlockHeader m_last_presync_header;
    int64_t m_presync_height{0};
    std::deque<RedownloadedHeader> m_redownload_buffer;
    int64_t m_redownload_last_height{0};
    uint32_t m_redownload_last_time{0};
    uint256 m_redownload_last_hash;
    uint256 m_redownload_first_prev_hash;
    arith_uint256 m_redownload_work;
    bool m_release_all{false};
    Phase m_phase{Phase::Presync};
};

#endif // ZARNOCK_NODE_P2P_HEADERSSYNC_H
