// The "tx" and "wtxvariant" records of a wallet file gathered in one walk
// of the table, in key order and grouped by txid, and the quick decoding of
// a well-formed "tx" record with its variants.
#ifndef ZARNOCK_WALLET_WALLETDB_TXRECORDS_H
#define ZARNOCK_WALLET_WALLETDB_TXRECORDS_H

#include <consensus/arith/uint256.h>
#include <wallet/db/db.h>
#include <wallet/transaction/transaction.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wallet {

class HeldTxDecoding;

/** One held record: its key after the type string, and its value. */
struct HeldRow
{
    std::span<const std::byte> key;
    std::span<const std::byte> value;
};

/**
 * The transaction records of one database, read in a single walk over the
 * whole table. Two walks over key ranges look each row up through the key
 * index, which costs several times a plain walk of the table on a large
 * wallet. The bytes are copied into a few large blocks rather than one
 * buffer per row; only these two record types are kept, so no key material
 * is held.
 */
class HeldTxRecords
{
public:
    /** A "tx" record and the variants filed under its txid. A txid's
     *  variants go to the first of its "tx" records in key order; a record
     *  whose key is too short for a txid gets none. */
    struct Tx
    {
        HeldRow row;
        std::span<const HeldRow> variants;
    };

    HeldTxRecords();
    //! Stops and joins the decoding workers before the bytes they read go.
    ~HeldTxRecords();
    HeldTxRecords(const HeldTxRecords&) = delete;
    HeldTxRecords& operator=(const HeldTxRecords&) = delete;

    /** Walks the table; false, with nothing to rely on, when the walk fails.
     *  Afterwards the transactions stand in key order, as a walk of their
     *  range visits them, and so do the variants of each. Meanwhile worker
     *  threads may decode the walked transactions (see DecodedAhead). */
    bool Read(DatabaseBatch& batch);

    const std::vector<Tx>& Transactions() const { return m_txs; }

    /** The wallet transaction that DecodeHeldTx made on a worker for
     *  Transactions()[i] from the very bytes and variants given there,
     *  waiting for it (or decoding its batch here when no worker took it
     *  yet); empty where DecodeHeldTx declined. The caller may move it out.
     *  nullptr when the record was not decoded ahead: the walk started no
     *  worker, or the variants were paired after the walk. */
    std::optional<CWalletTx>* DecodedAhead(size_t i);
    //! Whether DecodedAhead gives the records' wallet transactions.
    bool DecodesAhead() const { return m_decoding != nullptr; }
    /** Asks for one level of the memory of DecodedAhead(i) when it is
     *  ready: `depth` 0 the wallet transaction, 1 its transaction, 2 that
     *  transaction's inputs and outputs. Each level is found through the
     *  one before, so a caller asks for them a few records apart, the
     *  shallower first. */
    void PrefetchDecodedAhead(size_t i, int depth) const;

private:
    std::span<const std::byte> Keep(std::span<const std::byte> bytes);
    /** Keeps `bytes` like Keep; when the bytes kept last are their leading
     *  bytes, those are shared and only the rest is copied. */
    std::span<const std::byte> KeepAfterLast(std::span<const std::byte> bytes);
    //! Gives the variants walked since the last "tx" row to this one.
    void ClaimVariants(std::span<const std::byte> tx_key);
    //! Whether every variant walked went to the "tx" row after it.
    bool EveryVariantClaimed() const;
    void Sort();
    //! Pairs the rows by a merge of both lists in key order.
    void PairInKeyOrder();

    static constexpr size_t BLOCK_SIZE{1 << 20};
    std::vector<std::unique_ptr<std::byte[]>> m_blocks;
    size_t m_block_used{0};
    size_t m_block_size{0};
    //! What Keep or KeepAfterLast kept last; it ends the current block.
    std::span<const std::byte> m_last_kept;

    std::vector<HeldRow> m_tx_rows;
    std::vector<HeldRow> m_variant_rows;
    //! The leading eight bytes of each row's key, taken while the walk
    //! has the key at hand.
    std::vector<uint64_t> m_tx_words;
    std::vector<uint64_t> m_variant_words;
    /** A file's variants are written just before their transaction, so the
     *  walk mostly meets each txid's variants right before its one "tx"
     *  row: each tx row then claims the variants walked since the row
     *  before it, and only the tx rows need sorting. Per tx row, the end of
     *  its claim in m_variant_rows (its start is the end of the claim
     *  before). Any other layout clears m_claimed_all and the lists are
     *  paired by a merge in key order instead. */
    std::vector<uint32_t> m_claim_ends;
    bool m_claimed_all{true};
    std::vector<Tx> m_txs;
    //! On the claimed layout, the walk position of each of m_txs.
    std::vector<uint32_t> m_walk_order;
    //! Declared last: it reads the blocks, so it goes (joined) first.
    std::unique_ptr<HeldTxDecoding> m_decoding;
};

namespace detail {
//! Asks for every cache line of `bytes`.
[[gnu::always_inline]] inline void PrefetchBytes(std::span<const std::byte> bytes)
{
    static constexpr size_t LINE{64};
    if (bytes.empty()) return;
    const auto* const first = reinterpret_cast<const char*>(bytes.data());
    // Offsets, so that no pointer is formed past the bytes.
    for (size_t offset = 0; offset < bytes.size(); offset += LINE)
        __builtin_prefetch(first + offset);
    // The line of the last byte, when the steps passed over it.
    __builtin_prefetch(first + bytes.size() - 1);
}
} // namespace detail

/** Asks the processor to fetch the bytes of a held transaction and of its
 *  variants. The rows lie in the blocks in the order the walk met them,
 *  which is not key order: without this, reading each transaction in key
 *  order starts with a cache miss on its key, its value and each variant.
 *  Always inline: a function that only fetches has no effect the compiler
 *  must keep, and a call to it may be dropped whole. */
[[gnu::always_inline]] inline void PrefetchHeldTx(const HeldTxRecords::Tx& tx)
{
    // Read keeps a row's key and value side by side.
    detail::PrefetchBytes(tx.row.key);
    detail::PrefetchBytes(tx.row.value);
    const auto value_begin = reinterpret_cast<uintptr_t>(tx.row.value.data());
    for (const HeldRow& variant : tx.variants) {
        // A variant kept as the leading bytes of the value is fetched with it.
        if (reinterpret_cast<uintptr_t>(variant.value.data()) == value_begin) continue;
        detail::PrefetchBytes(variant.value);
    }
}

/**
 * Makes in `out` (empty before) the wallet transaction of a "tx" record
 * whose key names `txid`, with the stored variants `variants`, when the
 * record and each variant read cleanly from memory; made in place, as a
 * wallet transaction is large and a load decodes one per record. False,
 * with `out` empty, for anything else: a short or malformed value, an
 * unknown map key, a variant of another txid or a repeated one, a form the
 * in-memory reader declines. The record's stream reader then gives the
 * result and the exact error text; this one gives the same wallet
 * transaction wherever it gives one.
 */
bool DecodeHeldTx(const uint256& txid, std::span<const std::byte> value, std::span<const HeldRow> variants,
                  std::optional<CWalletTx>& out);

/** Test hook: 0 (the default) bounds the threads that decode walked
 *  transaction records (the walking one included) by the processors the
 *  process may run on; another value bounds them by that value instead (1:
 *  the loading thread alone, which decodes each record as it files it). */
void SetHeldDecodeThreadLimit(unsigned limit);
//! Test hook: the decoding workers started so far.
uint64_t HeldDecodeWorkersStarted();
/** Test hook: the walked records so far whose decoding on workers stood to
 *  be taken by their load (the claims held to the end of the walk). */
uint64_t HeldRecordsDecodedAhead();

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLETDB_TXRECORDS_H
