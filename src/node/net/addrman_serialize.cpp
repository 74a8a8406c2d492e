// The body of the peers file: the key, the new and tried entries, which new
// entries each new bucket references, and the asmap version. The tables
// themselves are rebuilt on load; the new table is restored from the stored
// references only while the bucketing inputs are unchanged.
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>

#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/net/netgroup.h>
#include <util/base/check.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

namespace {

/** The format written, and the lowest format a reader must know to read it. */
constexpr uint8_t FILE_FORMAT{4};
// Added to the lowest compatible format to make one byte, so format 4 is stored as 36; the reader
// takes 32 off again.
constexpr uint8_t INCOMPATIBILITY_BASE{32};
/** Formats from which on sources and addresses may use VIP155. */
constexpr uint8_t FORMAT_VIP155{3};
constexpr uint8_t FORMAT_ASMAP{2};
// XORed into the stored bucket count by format 1 and later, so 1024 is written as 1073742848 and
// the same XOR restores it.
constexpr int32_t BUCKET_COUNT_MARK{1 << 30};
constexpr int MAX_NEW_ENTRIES{ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};
constexpr int MAX_TRIED_ENTRIES{ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};

} // namespace

// Takes the lock itself, unlike most methods here, which expect the caller to hold it. The order
// of the writes is the file layout, and Unserialize must read in the same order.
template<typename Stream>
void AddrManImpl::Serialize(Stream& s_) const
{
    LockGuard lock{m_mutex};
    WithParamsStream s{s_, CAddress::VIP155_DISK};

    s << FILE_FORMAT << static_cast<uint8_t>(INCOMPATIBILITY_BASE + FILE_FORMAT);
    s << m_key;
    s << int32_t{m_new} << int32_t{m_tried} << int32_t{ADDRMAN_NEW_BUCKET_COUNT ^ BUCKET_COUNT_MARK};

    // Ids have gaps after deletions, so the file numbers new entries by the order they are
    // written: ids 7 and 12 become 0 and 1. Tried entries get a number here too, but no slot of
    // the new table looks it up.
    std::unordered_map<nid_type, int32_t> index_of;
    int32_t ids{0};
    for (const auto& [id, info] : m_info) {
        index_of[id] = ids;
        if (info.nRefCount > 0) {
            // The count is already in the stream, so one entry beyond it would be read back as the
            // first tried entry.
            Assert(ids != m_new);
            s << info;
            ++ids;
        }
    }
    ids = 0;
    for (const auto& [id, info] : m_info) {
        if (info.fInTried) {
            Assert(ids != m_tried);
            s << info;
            ++ids;
        }
    }
    // Each bucket is written as its number of used slots and then their entry indexes. Positions
    // are left out because the reader derives them again from the key.
    for (const auto& bucket : m_new_table) {
        int32_t used{0};
        for (const nid_type id : bucket) used += id != -1 ? 1 : 0;
        s << used;
        for (const nid_type id : bucket) {
            if (id != -1) s << index_of.at(id);
        }
    }
    s << m_netgroupman.AsmapVersionHash();
}

template<typename Stream>
void AddrManImpl::Unserialize(Stream& s_)
{
    LockGuard lock{m_mutex};
    // Ids are handed out from 0 below, so entries already present would be overwritten.
    Assert(m_random.empty());

    uint8_t format;
    s_ >> format;
    // The address encoding depends on the format, so that byte is read from the bare stream first.
    const auto& params = format >= FORMAT_VIP155 ? CAddress::VIP155_DISK : CAddress::LEGACY_DISK;
    WithParamsStream s{s_, params};

    uint8_t compat;
    s >> compat;
    if (compat < INCOMPATIBILITY_BASE) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.", compat,
            INCOMPATIBILITY_BASE));
    }
    // Cannot wrap, as values below 32 were rejected above. A newer format still loads if it
    // declares itself compatible: format 5 with byte 36 is accepted, with byte 37 it throws.
    const uint8_t lowest_compatible = compat - INCOMPATIBILITY_BASE;
    if (lowest_compatible > FILE_FORMAT) {
        throw InvalidAddrManVersionError(tinyformat::FormatToString(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum "
            "supported by this version of %s is %u.",
            format, lowest_compatible, PACKAGE_NAME, FILE_FORMAT));
    }

    int32_t bucket_count{0};
    s >> m_key >> m_new >> m_tried >> bucket_count;
    if (format >= 1) bucket_count ^= BUCKET_COUNT_MARK;

    // The unsigned cast checks both ends at once: -1 becomes 4294967295, far above the limit of
    // 65536.
    if (static_cast<uint32_t>(m_new) > static_cast<uint32_t>(MAX_NEW_ENTRIES)) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", m_new, MAX_NEW_ENTRIES));
    }
    if (static_cast<uint32_t>(m_tried) > static_cast<uint32_t>(MAX_TRIED_ENTRIES)) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]", m_tried, MAX_TRIED_ENTRIES));
    }

    // A new entry's id equals its index in the file, which lets the bucket references further down
    // serve as ids directly.
    for (int n = 0; n < m_new; ++n) {
        AddrInfo& info = m_info[n];
        s >> info;
        m_id_by_service[info] = n;
        info.nRndPos = static_cast<int32_t>(m_random.size());
        m_random.push_back(n);
        ++CountsOf(info).n_new;
    }
    m_next_id = m_new;

    int lost_tried{0};
    for (int n = 0; n < m_tried; ++n) {
        AddrInfo info;
        s >> info;
        const int bucket = TriedBucket(info, m_key, m_netgroupman);
        const int pos = BucketPosition(info, m_key, false, bucket);
        // An invalid entry, or one whose slot is already taken, is dropped before it reaches any
        // map, and uses up no id.
        if (info.IsValid() && m_tried_table[bucket][pos] == -1) {
            info.fInTried = true;
            info.nRndPos = static_cast<int32_t>(m_random.size());
            m_random.push_back(m_next_id);
            ++CountsOf(info).n_tried;
            m_id_by_service[info] = m_next_id;
            m_info[m_next_id] = info;
            m_tried_table[bucket][pos] = m_next_id;
            ++m_next_id;
        } else {
            ++lost_tried;
        }
    }
    // Lowered only now because the loop above needed the stored count to read every entry.
    m_tried -= lost_tried;

    // The references are applied once the asmap version is known.
    std::vector<std::pair<int, int>> references;
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        int32_t count{0};
        s >> count;
        for (int32_t i = 0; i < count; ++i) {
            int32_t index{0};
            s >> index;
            // An index outside the new entries is skipped rather than failing the load.
            if (index >= 0 && index < m_new) references.emplace_back(bucket, index);
        }
    }

    uint256 stored_version;
    if (format >= FORMAT_ASMAP) s >> stored_version;
    // Address groups depend on the asmap, so stored buckets hold only under the same one. The
    // count test also keeps every bucket number within m_new_table when it is used as an index
    // below.
    const bool restore = bucket_count == ADDRMAN_NEW_BUCKET_COUNT &&
                         stored_version == m_netgroupman.AsmapVersionHash();
    if (!restore) {
        LogAtDebug(KzLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }

    for (const auto& [bucket, index] : references) {
        AddrInfo& info = m_info.at(index);
        if (!info.IsValid() || info.nRefCount >= ADDRMAN_NEW_BUCKETS_PER_ADDRESS) continue;
        const int pos = BucketPosition(info, m_key, true, bucket);
        if (restore && m_new_table[bucket][pos] == -1) {
            m_new_table[bucket][pos] = index;
            ++info.nRefCount;
            continue;
        }
        // Fallback to the bucket given by the entry's own source. Several references of one entry
        // lead to this same slot, so without a restore it keeps at most one.
        const int own_bucket = NewBucket(info, m_key, info.addrSource, m_netgroupman);
        const int own_pos = BucketPosition(info, m_key, true, own_bucket);
        if (m_new_table[own_bucket][own_pos] == -1) {
            m_new_table[own_bucket][own_pos] = index;
            ++info.nRefCount;
        }
    }

    int lost_new{0};
    for (auto it = m_info.begin(); it != m_info.end();) {
        const nid_type id = it->first;
        const bool orphan = !it->second.fInTried && it->second.nRefCount == 0;
        // Steps on before Delete, so that the iterator does not point at the entry being removed.
        ++it;
        if (orphan) {
            Delete(id);
            ++lost_new;
        }
    }
    if (lost_new + lost_tried > 0) {
        LogAtDebug(KzLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                   lost_new, lost_tried);
    }

    // Called directly rather than through Check, so it runs at any configured ratio and bad data
    // throws instead of stopping the program.
    if (const int err = CheckAddrman(); err != 0) {
        throw std::ios_base::failure(tinyformat::FormatToString("Corrupt data. Consistency check failed with code %s", err));
    }
}

// Goes straight to the implementation, which locks the mutex itself; holding it here would lock it
// twice.
template<typename Stream>
void AddrMan::Serialize(Stream& s) const
{
    m_impl->Serialize(s);
}

template<typename Stream>
void AddrMan::Unserialize(Stream& s)
{
    m_impl->Unserialize(s);
}

// The streams the node and its tests read and write the body through.
template void AddrMan::Serialize(DataStream&) const;
// The template bodies live in this source file, so a further stream type needs its own line here
// to link.
template void AddrMan::Serialize(HashedWriter<AutoFile>&) const;
template void AddrMan::Unserialize(DataStream&);
template void AddrMan::Unserialize(AutoFile&);
template void AddrMan::Unserialize(HashVerifier<DataStream>&);
template void AddrMan::Unserialize(HashVerifier<AutoFile>&);
template void AddrMan::Serialize(HashedWriter<DataStream>&) const;
