// A wallet transaction: every known witness variant of one transaction, its
// position relative to the block chain, the user's annotations, its order
// data and the caches of the amounts derived from it.
#ifndef ZARNOCK_WALLET_TRANSACTION_TRANSACTION_H
#define ZARNOCK_WALLET_TRANSACTION_TRANSACTION_H

#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/serialize.h>
#include <util/base/check.h>
#include <wallet/transaction/tx_variants.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class BlockAnswers;
class CWalletTx;
class WalletBatch;

//! In a block of the active chain.
struct TxStateConfirmed
{
    uint256 confirmed_block_hash;
    int32_t confirmed_block_height{-1};
    int32_t position_in_block{0};
};

//! In the node's mempool.
struct TxStateInMempool
{
};

//! Conflicts with a transaction in the named block.
struct TxStateBlockConflicted
{
    uint256 conflicting_block_hash;
    int32_t conflicting_block_height{-1};
};

//! Neither confirmed nor in the mempool; abandoned by the user when set.
struct TxStateInactive
{
    bool abandoned{false};
};

//! A stored (block hash, index) pair that no other kind explains; kept so
//! that it is written back unchanged.
struct TxStateUnrecognized
{
    uint256 block_hash;
    int32_t index{0};
};

/** The chain state of a wallet transaction. The variant index is the stored
 *  kind tag, so the order of the alternatives is fixed. A height of -1 has
 *  not been looked up yet. */
using TxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive,
                             TxStateUnrecognized>;

//! The stored index of a state.
int32_t TxStateSerializedIndex(const TxState& state);
//! The stored block hash of a state.
uint256 TxStateSerializedBlockHash(const TxState& state);
//! The state of a stored (block hash, index) pair; heights come back -1.
TxState TxStateFromSerialized(const uint256& block_hash, int32_t index);
//! A one-line description for logs.
std::string TxStateText(const TxState& state);

/** What a refresh of a transaction's block state against the chain found. */
enum class BlockStateRefresh {
    //! No block in the state, or its block is in the active chain.
    Kept,
    /** The block lies outside the active chain, which holds another block at
     *  its height: the state became inactive. */
    LeftActiveChain,
    /** The chain does not know the block, or knows it only above its tip: the
     *  state became inactive, but the block may still join the active chain
     *  (a node that restarts behind the wallet catches up later). */
    NotReached,
};

/** Where the output spent by one input was confirmed. */
struct RecycleInputOrigin
{
    int32_t height{0};
    uint256 block_hash;

    friend bool operator==(const RecycleInputOrigin&, const RecycleInputOrigin&) = default;
};

/** One cached amount, for the avoid-reuse view and for all outputs. */
struct CachableAmount
{
    std::optional<CAmount> m_avoid_reuse_value;
    std::optional<CAmount> m_all_value;

    void Reset()
    {
        m_avoid_reuse_value.reset();
        m_all_value.reset();
    }
    void Set(bool avoid_reuse, CAmount value) { (avoid_reuse ? m_avoid_reuse_value : m_all_value) = value; }
    bool IsCached(bool avoid_reuse) const
    {
        return (avoid_reuse ? m_avoid_reuse_value : m_all_value).has_value();
    }
    CAmount Get(bool avoid_reuse) const
    {
        if (avoid_reuse) {
            Assert(m_avoid_reuse_value.has_value());
            return *m_avoid_reuse_value;
        }
        Assert(m_all_value.has_value());
        return *m_all_value;
    }
};

//! Marks the constructor that reads a stored wallet transaction.
struct deserialize_type
{
};
inline constexpr deserialize_type deserialize{};

namespace detail {
class StoredValueMap;
} // namespace detail

/**
 * The members of a wallet transaction that nearly every transaction leaves
 * empty: the user's annotations, the replacement links, the order-form
 * entries, the origins of the spent outputs, the mempool conflicts and the
 * child of a version-3 transaction. A wallet transaction holds them apart,
 * made when the first of them is set, so that the rest of it stays small.
 */
struct WalletTxExtras
{
    std::optional<std::string> m_from;
    std::optional<std::string> m_message;
    std::optional<std::string> m_comment;
    std::optional<std::string> m_to;
    std::optional<Txid> m_replaces_txid;
    std::optional<Txid> m_replaced_by_txid;
    std::vector<std::string> m_messages;
    std::vector<std::string> m_payment_requests;
    std::map<COutPoint, RecycleInputOrigin> m_recycle_input_origins;
    std::set<Txid> m_mempool_conflicts;
    std::optional<Txid> m_truc_child;
};

/**
 * A transaction that concerns the wallet. Owned by the wallet's transaction
 * map; every member is guarded by the wallet lock, and the caches are filled
 * by read-only operations under that lock.
 *
 * The members are laid out to leave little padding: a wallet holds one of
 * these for each of its transactions, and a load makes them all at once.
 */
class CWalletTx
{
public:
    //! The index of a cached amount in m_cached_amounts.
    enum AmountKind { Debit = 0, Credit = 1 };
    //! The wallet's transactions by order position.
    using OrderMap = std::multimap<int64_t, CWalletTx*>;

private:
    // First and beside the state, so that a walk over the wallet's outputs
    // reads one part of the object for what it asks of every transaction.
    //! The variant of m_txs that is canonical; its wtxid is the canonical
    //! wtxid.
    CTransactionRef m_canonical_tx;

public:
    TxState m_state;
    mutable std::optional<bool> m_spends_own_outputs;

private:
    //! Whether the transaction is a coinbase: the same for every variant.
    bool m_is_coinbase{false};

public:
    mutable bool m_cache_empty{true};
    //! Every known witness variant, in byte order of the wtxid; never empty.
    TxVariants m_txs;
    uint32_t m_time_received{0};
    //! 0 = not set.
    uint32_t m_time_smart{0};
    //! -1 = not assigned.
    int64_t m_order_pos{-1};
    //! This transaction's entry in the wallet's order map, set and cleared
    //! by the wallet.
    std::optional<OrderMap::iterator> m_order_entry;
    mutable std::array<CachableAmount, 2> m_cached_amounts;
    mutable CAmount m_change_amount{0};

private:
    /** Owns the rarely set members; a copy copies them. */
    class ExtrasBox
    {
    public:
        ExtrasBox() = default;
        ExtrasBox(const ExtrasBox& other) : m_extras{Copy(other)} {}
        ExtrasBox& operator=(const ExtrasBox& other)
        {
            if (this != &other) m_extras = Copy(other);
            return *this;
        }
        ExtrasBox(ExtrasBox&&) noexcept = default;
        ExtrasBox& operator=(ExtrasBox&&) noexcept = default;
        ~ExtrasBox() = default;

        std::unique_ptr<WalletTxExtras> m_extras;

    private:
        static std::unique_ptr<WalletTxExtras> Copy(const ExtrasBox& other)
        {
            return other.m_extras ? std::make_unique<WalletTxExtras>(*other.m_extras) : nullptr;
        }
    };
    ExtrasBox m_extras;

public:
    mutable bool m_change_cached{false};

    /** A wallet transaction of one variant in the given state; `tx` must not
     *  be null. */
    CWalletTx(CTransactionRef tx, const TxState& state);

    /** Reads a stored "tx" record value, then merges the given variants,
     *  which must all carry the txid of the variant just read (else
     *  std::runtime_error "variant txid does not match wallet txid", nothing
     *  merged). The canonical variant is not recomputed here. The variants
     *  are a map from wtxid to variant or another transaction's m_txs; an
     *  empty brace list is read as an empty map. */
    template<typename Stream, typename Variants = std::map<Wtxid, CTransactionRef>>
    CWalletTx(deserialize_type, Stream& s, const Variants& variants) : m_state{TxStateInactive{}}
    {
        Unserialize(s);
        MergeStoredVariants(variants);
    }

    /** As above, for a record whose leading transaction bytes are known to
     *  be the `leading_size` bytes that read as `leading`: they are skipped
     *  instead of read again. */
    template<typename Stream>
    CWalletTx(deserialize_type, Stream& s, CTransactionRef leading, size_t leading_size,
              const std::map<Wtxid, CTransactionRef>& variants)
        : m_state{TxStateInactive{}}
    {
        s.ignore(leading_size);
        UnserializeAfterTx(s, std::move(leading));
        MergeStoredVariants(variants);
    }

    /** As above, with the variants as a list whose wtxids the caller knows
     *  to be distinct: a load builds no map of them for each record. */
    template<typename Stream>
    CWalletTx(deserialize_type, Stream& s, CTransactionRef leading, size_t leading_size,
              std::span<const CTransactionRef> distinct_variants)
        : m_state{TxStateInactive{}}
    {
        s.ignore(leading_size);
        UnserializeAfterTx(s, std::move(leading));
        MergeStoredVariants(distinct_variants);
    }

    /** As above, for the whole value `value` of a record whose leading
     *  `leading_size` bytes read as `leading`: the rest is read straight
     *  from memory when it has the shape every current record has, and
     *  through a stream over `value` otherwise: the same result, or the
     *  same exception, as the constructor that reads from that stream. */
    CWalletTx(deserialize_type, std::span<const std::byte> value, CTransactionRef leading, size_t leading_size,
              std::span<const CTransactionRef> distinct_variants);

    CWalletTx(const CWalletTx&) = default;
    CWalletTx& operator=(const CWalletTx&) = default;
    // Declared, as the copy is: a read transaction is handed to the wallet
    // by move at load, and a copy there would build its variant list and
    // every other member again for each stored transaction.
    CWalletTx(CWalletTx&&) = default;
    CWalletTx& operator=(CWalletTx&&) = default;

    const CTransactionRef& GetTx() const { return m_canonical_tx; }
    const Txid& GetHash() const { return GetTx()->GetHash(); }
    //! The canonical wtxid: that of the canonical variant.
    const Wtxid& GetWitnessHash() const { return m_canonical_tx->GetWitnessHash(); }
    bool IsCoinBase() const { return m_is_coinbase; }

    bool isConfirmed() const { return m_state.index() == 0; }
    bool InMempool() const { return m_state.index() == 1; }
    bool isBlockConflicted() const { return m_state.index() == 2; }
    bool isInactive() const { return m_state.index() == 3; }
    bool isAbandoned() const
    {
        const auto* inactive = std::get_if<TxStateInactive>(&m_state);
        return inactive && inactive->abandoned;
    }

    /** The rarely set members (WalletTxExtras); all empty in a transaction
     *  that never had one of them set. */
    const WalletTxExtras& Extras() const { return m_extras.m_extras ? *m_extras.m_extras : NoExtras(); }
    //! The same members for a change; the first call makes them.
    WalletTxExtras& EditExtras();
    //! Whether the rarely set members were ever made.
    bool HasExtras() const { return m_extras.m_extras != nullptr; }
    /** Removes `txid` from the mempool conflicts; whether it was there. Makes
     *  no side members: it is asked of every spender a removal reaches. */
    bool EraseMempoolConflict(const Txid& txid)
    {
        return HasExtras() && m_extras.m_extras->m_mempool_conflicts.erase(txid) > 0;
    }

    template<typename T> const T* state() const { return std::get_if<T>(&m_state); }
    template<typename T> T* state() { return std::get_if<T>(&m_state); }

    uint32_t GetEffectiveTime() const { return m_time_smart != 0 ? m_time_smart : m_time_received; }

    /** Chooses the canonical variant: witness data first, then the lowest
     *  weight, then the smallest wtxid. */
    void RecomputeCanonical();

    /**
     * Merges a variant and a state and persists the result: a new variant
     * gets its "wtxvariant" record, and the "tx" record is rewritten when the
     * state kind or the canonical variant changed, or when `force_write` is
     * set. True exactly when a record was written. A transaction of another
     * txid changes nothing and gives false. A failed write throws
     * std::ios_base::failure; a variant inserted before it stays.
     */
    bool Update(const CTransactionRef& new_tx, const TxState& new_state, WalletBatch& batch,
                bool force_write);

    /** Checks a confirmed or block-conflicted state against the chain: a
     *  block unknown to it or outside the active chain makes the state
     *  inactive. Every state but confirmed recomputes the canonical variant.
     *  Says, when the state became inactive, whether the active chain went
     *  past the block or has not reached it. */
    BlockStateRefresh RefreshBlockState(interfaces::Chain& chain);
    /** The same, with the chain's answers about each block taken from (and
     *  kept in) `answers` when it is given, for a pass over many
     *  transactions. */
    BlockStateRefresh RefreshBlockState(interfaces::Chain& chain, BlockAnswers* answers);

    void InvalidateCachedAmounts();

    /** Same spent outputs, sequences, outputs, version and lock time as the
     *  other transaction's canonical variant; signatures are not compared. */
    bool MatchesIgnoringSignatures(const CWalletTx& other) const;

    //! Writes the "tx" record value.
    template<typename Stream> void Serialize(Stream& s) const;
    //! Reads a "tx" record value into this object.
    template<typename Stream> void Unserialize(Stream& s);
    //! Reads what follows the leading transaction `tx` of a "tx" record value.
    template<typename Stream> void UnserializeAfterTx(Stream& s, CTransactionRef tx);

private:
    /** Makes a stored variant canonical. The canonical variant is also kept
     *  by pointer: GetTx is on every path that visits the wallet's outputs,
     *  and a search of the variant map there costs more than the visit. */
    void SetCanonical(const Wtxid& wtxid);

    void MergeStoredVariants(const std::map<Wtxid, CTransactionRef>& variants);
    void MergeStoredVariants(const TxVariants& variants) { MergeStoredVariants(variants.Entries()); }
    void MergeStoredVariants(std::span<const CTransactionRef> variants);

    //! What Extras reads for a transaction without them.
    static const WalletTxExtras& NoExtras();

    /** The text map of the record value, built from the members. */
    std::map<std::string, std::string> MakeValueMap() const;
    /** Moves the entries of a read text map into the members; throws on an
     *  unknown key. */
    void ApplyValueMap(detail::StoredValueMap& values);
    /** The order-form entries built from the members. */
    std::vector<std::pair<std::string, std::string>> MakeOrderForm() const;
    void ApplyOrderForm(const std::vector<std::pair<std::string, std::string>>& entries);
    void ResetForRead();
};

//! The hex text of the stored input origins.
std::string EncodeRecycleInputOrigins(const std::map<COutPoint, RecycleInputOrigin>& origins);
/** The origins of a stored hex text for the transaction `tx`; empty for text
 *  that is malformed or names anything the transaction does not spend. */
std::map<COutPoint, RecycleInputOrigin> DecodeRecycleInputOrigins(std::string_view hex,
                                                                  const CTransaction& tx);

namespace detail {
/**
 * The text map of a stored record value as it is read, without building a
 * map: for each name a wallet transaction knows, the value of its first
 * entry (a map read keeps the first of equal keys), and whether any other
 * name came. The stream is read exactly as for a map of two texts.
 */
class StoredValueMap
{
public:
    //! The names whose values the wallet transaction takes.
    enum Name : uint8_t {
        FROM,
        MESSAGE,
        COMMENT,
        TO,
        REPLACES_TXID,
        REPLACED_BY_TXID,
        RECYCLE_INPUT_ORIGINS,
        ORDER_POS,
        TIME_SMART,
        NAME_COUNT
    };

    template<typename Stream> void Unserialize(Stream& s)
    {
        const uint32_t count = static_cast<uint32_t>(ReadCompactSize(s));
        // Two texts reused for every entry: a short one costs no allocation.
        std::string key, value;
        for (uint32_t i = 0; i < count; ++i) {
            s >> key >> value;
            Note(key, value);
        }
    }

    /** Notes one entry whose name and value lie in memory, as a read of
     *  that entry through the stream would. */
    void NoteBytes(std::span<const std::byte> key, std::span<const std::byte> value);

    std::optional<std::string>& Value(Name name) { return m_values[name]; }
    bool HasUnknownName() const { return m_unknown; }

private:
    void Note(const std::string& key, std::string& value);
    /** Where an entry of name `name` goes: a name's slot, whether it is to
     *  be passed over (also marked unknown when it is). Null for a name to
     *  pass over. */
    std::optional<std::string>* SlotOf(std::string_view name);

    std::array<std::optional<std::string>, NAME_COUNT> m_values;
    bool m_unknown{false};
};

/** What follows the leading transaction of a "tx" record value in the
 *  shape every record written now has: both legacy lists and the order form
 *  empty. */
struct PlainRecordRest
{
    uint256 block_hash;
    int32_t index{0};
    StoredValueMap values;
    uint32_t time_received{0};
};

/** Reads `rest`, the bytes after the leading transaction of a record value,
 *  straight from memory into `out` when they have the plain shape, every
 *  field there in full and no unknown value name: the stream reader would
 *  read the same values from them. False for anything else (a non-empty
 *  legacy list or order form, a short or malformed field, a text longer
 *  than one read batch, an unknown name); the stream reader then decides. */
bool ReadPlainRecordRest(std::span<const std::byte> rest, PlainRecordRest& out);

//! A legacy entry of the stored transaction list: read and discarded.
struct LegacyTxEntry
{
    template<typename Stream> void Unserialize(Stream& s)
    {
        CTransactionRef tx;
        uint256 hash;
        std::vector<uint256> hashes;
        int32_t index;
        s >> TX_FORM_WITNESS(tx) >> hash >> hashes >> index;
    }
};
} // namespace detail

template<typename Stream> void CWalletTx::Serialize(Stream& s) const
{
    const uint8_t legacy_flag{0};
    s << TX_FORM_WITNESS(*GetTx());
    s << TxStateSerializedBlockHash(m_state);
    PutCompactSize(s, 0);
    s << TxStateSerializedIndex(m_state);
    PutCompactSize(s, 0);
    s << MakeValueMap() << MakeOrderForm();
    s << uint32_t{0} << m_time_received << legacy_flag << legacy_flag;
}

template<typename Stream> void CWalletTx::Unserialize(Stream& s)
{
    CTransactionRef tx;
    s >> TX_FORM_WITNESS(tx);
    UnserializeAfterTx(s, std::move(tx));
}

template<typename Stream> void CWalletTx::UnserializeAfterTx(Stream& s, CTransactionRef tx)
{
    ResetForRead();
    uint256 block_hash;
    std::vector<uint256> legacy_hashes;
    int32_t index;
    std::vector<detail::LegacyTxEntry> legacy_txs;
    detail::StoredValueMap values;
    std::vector<std::pair<std::string, std::string>> order_form;
    uint32_t legacy_word;
    uint8_t legacy_flag;
    s >> block_hash >> legacy_hashes >> index >> legacy_txs;
    s >> values >> order_form >> legacy_word >> m_time_received >> legacy_flag >> legacy_flag;

    const Wtxid wtxid = tx->GetWitnessHash();
    m_txs.emplace(wtxid, std::move(tx));
    SetCanonical(wtxid);
    m_state = TxStateFromSerialized(block_hash, index);
    ApplyValueMap(values);
    ApplyOrderForm(order_form);
}

} // namespace wallet

#endif // ZARNOCK_WALLET_TRANSACTION_TRANSACTION_H
