// The extended public keys that expanding a descriptor produced, filed by
// key-expression index: the key at the end of each path (from which
// unhardened positions are derived), the key at the last hardened step (for
// the normalised text) and, for hardened-ranged keys, the key of each derived
// position. Later expansions and the normalised text work from these alone,
// without private keys. The wallet persists every entry.
//
// A plain value type without locking; the owner serialises access.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_CACHE_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_CACHE_H

#include <common/keys/key_ext.h>

#include <cstdint>
#include <unordered_map>

using ExtPubKeyMap = std::unordered_map<uint32_t, ExtPubKey>;

class DescriptorCache
{
public:
    /** Store operations replace any entry at the same index. */
    void CacheParentXpub(uint32_t key_exp_pos, const ExtPubKey& xpub);
    void CacheDerivedXpub(uint32_t key_exp_pos, uint32_t der_index, const ExtPubKey& xpub);
    void CacheLastHardenedXpub(uint32_t key_exp_pos, const ExtPubKey& xpub);

    /** True and xpub filled when the entry exists. */
    bool GetCachedParentXpub(uint32_t key_exp_pos, ExtPubKey& xpub) const;
    bool GetCachedDerivedXpub(uint32_t key_exp_pos, uint32_t der_index, ExtPubKey& xpub) const;
    bool GetCachedLastHardenedXpub(uint32_t key_exp_pos, ExtPubKey& xpub) const;

    ExtPubKeyMap GetParentXpubs() const;
    std::unordered_map<uint32_t, ExtPubKeyMap> GetDerivedXpubs() const;
    ExtPubKeyMap GetLastHardenedXpubs() const;

    /**
     * Adds the entries of other that this cache lacks and returns exactly
     * those. An entry of other that differs from the one held at the same
     * index throws std::runtime_error; every entry is checked before any is
     * added, so a conflict leaves this cache as it was (the caller writes the
     * returned difference to disk and must never see memory run ahead of it).
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

private:
    ExtPubKeyMap m_parent_xpubs;
    std::unordered_map<uint32_t, ExtPubKeyMap> m_derived_xpubs;
    ExtPubKeyMap m_last_hardened_xpubs;
};

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_CACHE_H
