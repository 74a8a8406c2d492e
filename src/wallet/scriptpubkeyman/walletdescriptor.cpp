/*
 * Builds, identifies, updates and decodes the record of one descriptor, and judges whether a
 * stored range can be loaded. The identity is hashed from the canonical text on first use and
 * decides whether one record may update another. Decoding replaces the descriptor and so drops the
 * remembered identity.
 */
#include <wallet/scriptpubkeyman/walletdescriptor.h>

#include <consensus/serialize/hash.h>
#include <crypto/hash/sha256.h>
#include <util/base/check.h>

#include <vector>

namespace wallet {

// For example, a ranged record with start 0 and end 9 passes with next from 0 to 10 and fails with
// 11.
bool IsSoundRecordRange(const RecordRange& range)
{
    if (!range.ranged) return range.next >= 0;
    // In 64 bits: the end may be the largest index.
    return range.start >= 0 && range.start <= range.end && range.next >= range.start &&
           int64_t{range.next} <= int64_t{range.end} + 1;
}

WalletDescriptor::WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation_time)
    : descriptor(std::move(desc)), created_at(creation_time)
{
    // Reads the member because the parameter has been moved from; the descriptor must not be null.
    m_range_end = descriptor->IsRange() ? 0 : 1;
}

WalletDescriptor::WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation_time,
                                   int32_t range_start, int32_t range_end, int32_t next_index)
    : m_range_start(range_start), m_next_index(next_index), descriptor(std::move(desc)),
      created_at(creation_time), m_range_end(range_end)
{}

uint256 WalletDescriptor::GetId()
{
    if (!m_id_known) {
        m_id_known = true;
        m_id.SetNull();
        const std::string text = descriptor->ToCanonicalString();
        Sha256Hasher()
            .Append(reinterpret_cast<const unsigned char*>(text.data()), text.size())
            .Digest(m_id.data());
    }
    return m_id;
}

void WalletDescriptor::UpdateFrom(WalletDescriptor& other)
{
    // Comparing may compute and store the identity in both records, which is why `other` is not
    // const.
    if (!HasSameId(other)) return;
    m_range_start = other.m_range_start;
    m_next_index = other.m_next_index;
    m_range_end = other.m_range_end;
    created_at = other.created_at;
    key_cache = other.key_cache;
}

void WalletDescriptor::SetEnd(int32_t end)
{
    // A failed check throws before the assignment, so the old end stays.
    if (!descriptor->IsRange()) CHECK_NONFATAL(end == 1);
    m_range_end = end;
}

void WalletDescriptor::DecodeDescriptor(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed = ParseDescriptorString(text, keys, error, true);
    if (parsed.empty()) throw std::ios_base::failure("Invalid descriptor: " + error);
    if (parsed.size() > 1) throw std::ios_base::failure("Can't load a multipath descriptor from databases");
    descriptor = std::move(parsed.front());
    // The remembered hash belongs to the replaced descriptor; without this reset GetId would keep
    // returning it.
    m_id_known = false;
}

} // namespace wallet
