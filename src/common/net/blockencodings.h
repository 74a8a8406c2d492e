// The compact block records of the peer protocol and their byte forms: the
// "cmpctblock" body (CBlockHeaderAndShortTxIDs) with its short transaction
// ids, the "getblocktxn" body (BlockTransactionsRequest) and the "blocktxn"
// body (BlockTransactions).
//
// Both arrive from peers. Counts are read with the framework's range check
// and storage grows in bounded steps as entries are read; a transaction
// index above 65535 is refused while reading.
#ifndef ZARNOCK_COMMON_NET_BLOCKENCODINGS_H
#define ZARNOCK_COMMON_NET_BLOCKENCODINGS_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction_identifier.h>
#include <crypto/hash/siphash.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <limits>
#include <optional>
#include <vector>

/**
 * Strictly increasing indexes as differences: each is written as a
 * CompactSize of (index - next), where next starts at 0 and becomes index + 1,
 * so 3, 4, 10 is written 3, 0, 5. Writing an index below next, or reading one
 * whose value does not fit the target type, fails with "differential value
 * overflow". One instance serves one whole vector (ElementVectorFormatter).
 */
class DifferentialIndexFormatter
{
    uint64_t m_next{0};

public:
    template<typename Stream, std::unsigned_integral I>
    void Write(Stream& s, I v)
    {
        if (v < m_next) throw std::ios_base::failure("differential value overflow");
        PutCompactSize(s, v - m_next);
        m_next = uint64_t{v} + 1;
    }

    template<typename Stream, std::unsigned_integral I>
    void Read(Stream& s, I& v)
    {
        const uint64_t delta = ReadCompactSize(s);
        const uint64_t value = m_next + delta;
        if (value < delta || value > std::numeric_limits<I>::max()) {
            throw std::ios_base::failure("differential value overflow");
        }
        v = static_cast<I>(value);
        m_next = value + 1;
    }
};

/** A transaction sent in full inside a compact block. `index` is stored as
 *  the compact block builder keeps it: the number of positions skipped since
 *  the previous prefilled transaction. */
struct PrefilledTransaction {
    uint16_t index{0};
    CTransactionRef tx;

    /** CompactSize index (a value above 65535 fails with "CompactSize exceeds
     *  limit of type"), then the transaction with its witness data. */
    SERIALIZE_FIELDS(PrefilledTransaction, obj) { SER_FIELDS(AsCompactSize(obj.index), TX_FORM_WITNESS(obj.tx)); }
};

/** The width of a short transaction id on the wire. */
static constexpr int SHORTTXIDS_LENGTH = 6;

/** A compact block (VIP152): the header, the sender's nonce, 48-bit short
 *  ids of the transactions not sent, and the prefilled transactions. */
class CBlockHeaderAndShortTxIDs
{
    /** SipHash-2-4 keyed from the header and the nonce; set by
     *  InitShortIdHasher, so always after a read or the block constructor. */
    std::optional<SipHashPrekeyed> m_hasher;

public:
    uint64_t nonce{0};
    /** Each below 2^48, in block order. */
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTransaction> prefilled_txs;
    CBlockHeader header;

    /** An empty compact block (null header, no hasher), to read into. */
    CBlockHeaderAndShortTxIDs() = default;
    /** The compact form of `block`, which holds at least its coinbase
     *  (assertion): the coinbase prefilled at position 0, the short ids of
     *  the witness hashes of all others in block order. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    /** Keys the short-id hasher: k0 and k1 are the first two little-endian
     *  words of the single SHA-256 of the 80-byte header and the 8-byte
     *  nonce. */
    void InitShortIdHasher();

    /** The low 48 bits of the SipHash-2-4 of `wtxid`. The hasher must be set
     *  (a non-fatal check naming m_hasher fails otherwise). */
    uint64_t GetShortID(const Wtxid& wtxid) const;

    /** Short ids plus prefilled transactions. */
    size_t TotalTxCount() const { return short_ids.size() + prefilled_txs.size(); }

    /**
     * The 80-byte header, the nonce (uint64), a CompactSize count and 6 bytes
     * (little-endian) per short id, a CompactSize count and the prefilled
     * transactions. Writing a short id of 2^48 or more fails with
     * "CustomUintFormatter value out of range"; reading more than 65535
     * transactions in all fails with "indexes overflowed 16 bits".
     */
    SERIALIZE_FIELDS(CBlockHeaderAndShortTxIDs, obj)
    {
        SER_FIELDS(obj.header, obj.nonce,
                   WithFormatter<ElementVectorFormatter<CustomUintFormatter<SHORTTXIDS_LENGTH>>>(obj.short_ids),
                   obj.prefilled_txs);
        SER_READ(if (obj.TotalTxCount() > std::numeric_limits<uint16_t>::max()) {
            throw std::ios_base::failure("indexes overflowed 16 bits");
        });
        SER_READ(obj.InitShortIdHasher());
    }
};

/** A request for some transactions of a block, by ascending position. */
struct BlockTransactionsRequest {
    uint256 block_hash;
    std::vector<uint16_t> tx_indexes;

    /** The 32-byte hash, a CompactSize count, then the indexes with
     *  DifferentialIndexFormatter. */
    SERIALIZE_FIELDS(BlockTransactionsRequest, obj)
    {
        SER_FIELDS(obj.block_hash, WithFormatter<ElementVectorFormatter<DifferentialIndexFormatter>>(obj.tx_indexes));
    }
};

/** Transactions of a block sent in answer to a BlockTransactionsRequest, in
 *  the order requested. */
struct BlockTransactions {
    uint256 block_hash;
    std::vector<CTransactionRef> txs;

    BlockTransactions() = default;
    /** An answer to `req` with room for each requested transaction. */
    explicit BlockTransactions(const BlockTransactionsRequest& req)
        : block_hash{req.block_hash}, txs(req.tx_indexes.size())
    {
    }

    /** The 32-byte hash, a CompactSize count, then each transaction with its
     *  witness data. */
    SERIALIZE_FIELDS(BlockTransactions, obj) { SER_FIELDS(obj.block_hash, TX_FORM_WITNESS(obj.txs)); }
};

#endif // ZARNOCK_COMMON_NET_BLOCKENCODINGS_H
