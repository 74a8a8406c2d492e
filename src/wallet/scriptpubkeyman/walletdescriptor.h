// The record a descriptor manager keeps for its descriptor: range, next
// index, creation time and key cache, its identity hash and stored form.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_WALLETDESCRIPTOR_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_WALLETDESCRIPTOR_H

#include <common/script/descriptor.h>
#include <common/script/descriptor_cache.h>
#include <consensus/arith/uint256.h>
#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

namespace wallet {

/** The fields of a descriptor record that say how many positions a load of
 *  it derives: whether it is ranged, its range start and end and its next
 *  index. */
struct RecordRange
{
    bool ranged{false};
    int32_t start{0};
    int32_t end{0};
    int32_t next{0};
};

/** Whether `range` (a record's, after the load settles an unranged
 *  descriptor to its one position) is one the load can take. A ranged
 *  descriptor's must be one the wallet's own writes leave: it starts at 0
 *  or later, ends no earlier than it starts, and has its next index from its
 *  start up to one past its end (a top-up carries the end to the next index
 *  or beyond before each address is handed out, so the index passes the end
 *  by one at most, with a key pool target of 0). An unranged descriptor's
 *  stored range does not count and its next index is kept as stored (the
 *  wallet writes 0, or 1 once its position was used), but never negative.
 *  Any other record is damaged or was edited: loaded, it would break the
 *  managers' arithmetic on indexes (a start at -2^31 trips the top-up's
 *  check of its end, a next index below the start has a payment walk every
 *  index in between). */
bool IsSoundRecordRange(const RecordRange& range);

class WalletDescriptor
{
public:
    int32_t m_range_start{0};
    int32_t m_next_index{0};

    std::shared_ptr<Descriptor> descriptor;
    int64_t created_at{0};
    DescriptorCache key_cache;

    WalletDescriptor() = default;
    /** A new record: start and next index 0, end 0 for a ranged descriptor
     *  and 1 for one that is not, empty cache. */
    WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation_time);
    WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation_time, int32_t range_start,
                     int32_t range_end, int32_t next_index);

    /** SHA-256 of the canonical text; computed on first use and kept. */
    uint256 GetId();
    bool HasSameId(WalletDescriptor& other) { return GetId() == other.GetId(); }
    /** Takes range, next index, creation time and cache from a record of the
     *  same descriptor; a record of another one changes nothing. */
    void UpdateFrom(WalletDescriptor& other);

    int32_t GetEnd() const { return m_range_end; }
    RecordRange Range() const { return {descriptor->IsRange(), m_range_start, m_range_end, m_next_index}; }
    /** A non-ranged descriptor accepts only 1 (NonFatalCheckError otherwise). */
    void SetEnd(int32_t end);

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, descriptor->ToString());
        ::Serialize(s, created_at);
        ::Serialize(s, m_next_index);
        ::Serialize(s, m_range_start);
        ::Serialize(s, m_range_end);
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        std::string text;
        ::Unserialize(s, text);
        DecodeDescriptor(text);
        ::Unserialize(s, created_at);
        ::Unserialize(s, m_next_index);
        ::Unserialize(s, m_range_start);
        ::Unserialize(s, m_range_end);
    }

private:
    /** Parses the stored text (checksum required); throws
     *  std::ios_base::failure for a text that gives no single descriptor. */
    void DecodeDescriptor(const std::string& text);

    int32_t m_range_end{0};
    uint256 m_id;
    bool m_id_known{false};
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_WALLETDESCRIPTOR_H
