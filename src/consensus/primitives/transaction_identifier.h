// Typed transaction ids: Txid (over the form without witness data) and
// Wtxid (over the form with it). Each wraps one uint256 and compares, hashes,
// serializes and prints exactly like it; the two are distinct types and meet
// uint256 only through explicit conversions, so one is never taken for the
// other by accident.
#ifndef ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_IDENTIFIER_H

#include <consensus/arith/uint256.h>

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

template<bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    explicit constexpr transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    /** The all-zero id. */
    constexpr transaction_identifier() = default;

    static constexpr transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }
    constexpr const uint256& ToUint256() const { return m_wrapped; }

    constexpr bool IsNull() const { return m_wrapped.IsNull(); }
    constexpr void SetNull() { m_wrapped.SetNull(); }
    int Compare(const transaction_identifier& other) const { return m_wrapped.Compare(other.m_wrapped); }
    friend bool operator==(const transaction_identifier&, const transaction_identifier&) = default;
    friend std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.m_wrapped <=> b.m_wrapped;
    }

    /** The byte-reversed hex text of the id. */
    std::string ToReversedHex() const { return m_wrapped.ToReversedHex(); }
    std::string HexText() const { return m_wrapped.HexText(); }

    constexpr const uint8_t* data() const { return m_wrapped.data(); }
    constexpr const uint8_t* begin() const { return m_wrapped.begin(); }
    constexpr const uint8_t* end() const { return m_wrapped.end(); }
    static constexpr unsigned int size() { return uint256::size(); }
    uint64_t GetUint64(int pos) const { return m_wrapped.GetUint64(pos); }

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        m_wrapped.Serialize(s);
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        m_wrapped.Unserialize(s);
    }
};

/** The id of a transaction without its witness data. */
using Txid = transaction_identifier<false>;
/** The id of a transaction with its witness data. */
using Wtxid = transaction_identifier<true>;

/** Either a Txid or a Wtxid, with the kind kept: announcements and requests
 *  of the peer-to-peer layer name transactions by either. */
class GenTxid
{
    std::variant<Txid, Wtxid> m_id;

public:
    GenTxid(const Txid& txid) : m_id{txid} {}
    GenTxid(const Wtxid& wtxid) : m_id{wtxid} {}

    bool IsWtxid() const { return std::holds_alternative<Wtxid>(m_id); }
    /** The id's bytes, whichever its kind. */
    const uint256& ToUint256() const
    {
        return std::visit([](const auto& id) -> const uint256& { return id.ToUint256(); }, m_id);
    }

    friend bool operator==(const GenTxid&, const GenTxid&) = default;
    /** Every Txid before every Wtxid; within a kind, by the id's bytes. */
    friend std::strong_ordering operator<=>(const GenTxid& a, const GenTxid& b)
    {
        if (a.IsWtxid() != b.IsWtxid()) return a.IsWtxid() ? std::strong_ordering::greater : std::strong_ordering::less;
        return a.ToUint256() <=> b.ToUint256();
    }
};

#endif // ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_IDENTIFIER_H
