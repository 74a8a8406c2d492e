/*
 * Keeps extended public keys in three maps, filed by key-expression index and, for derived keys,
 * by position too. Single stores overwrite silently, whereas a merge refuses to replace a key with
 * a different one. The merge takes two passes over the three maps: the first compares only, the
 * second inserts what is new and collects the same entries into the cache it returns.
 */
#include <common/script/descriptor_cache.h>

#include <stdexcept>
#include <string>

namespace {

// Leaves xpub untouched on a miss, so callers must go by the result.
bool Lookup(const ExtPubKeyMap& map, uint32_t index, ExtPubKey& xpub)
{
    const auto it = map.find(index);
    if (it == map.end()) return false;
    xpub = it->second;
    return true;
}

// Throws when some entry of theirs differs from ours at the same index.
void CheckNoConflict(const ExtPubKeyMap& ours, const ExtPubKeyMap& theirs, const char* what)
{
    for (const auto& [index, xpub] : theirs) {
        const auto it = ours.find(index);
        // Equal entries pass, and an index held on one side only is never a conflict.
        if (it != ours.end() && !(it->second == xpub)) {
            throw std::runtime_error(std::string{"MergeAndDiff"} + ": New cached " + what +
                                     " xpub does not match already cached " + what + " xpub");
        }
    }
}

// Adds their entries missing from ours, to ours and to diff.
void AddNew(ExtPubKeyMap& ours, const ExtPubKeyMap& theirs, ExtPubKeyMap& diff)
{
    for (const auto& [index, xpub] : theirs) {
        // emplace does nothing when the index is taken, and its flag then keeps the entry out of
        // diff.
        if (ours.emplace(index, xpub).second) diff.emplace(index, xpub);
    }
}

} // namespace

void DescriptorCache::CacheParentXpub(uint32_t key_exp_pos, const ExtPubKey& xpub)
{
    m_parent_xpubs[key_exp_pos] = xpub;
}

void DescriptorCache::CacheDerivedXpub(uint32_t key_exp_pos, uint32_t der_index, const ExtPubKey& xpub)
{
    m_derived_xpubs[key_exp_pos][der_index] = xpub;
}

void DescriptorCache::CacheLastHardenedXpub(uint32_t key_exp_pos, const ExtPubKey& xpub)
{
    m_last_hardened_xpubs[key_exp_pos] = xpub;
}

bool DescriptorCache::GetCachedParentXpub(uint32_t key_exp_pos, ExtPubKey& xpub) const
{
    return Lookup(m_parent_xpubs, key_exp_pos, xpub);
}

bool DescriptorCache::GetCachedDerivedXpub(uint32_t key_exp_pos, uint32_t der_index, ExtPubKey& xpub) const
{
    const auto it = m_derived_xpubs.find(key_exp_pos);
    // The end test has to come first, since Lookup dereferences the iterator.
    return it != m_derived_xpubs.end() && Lookup(it->second, der_index, xpub);
}

bool DescriptorCache::GetCachedLastHardenedXpub(uint32_t key_exp_pos, ExtPubKey& xpub) const
{
    return Lookup(m_last_hardened_xpubs, key_exp_pos, xpub);
}

ExtPubKeyMap DescriptorCache::GetParentXpubs() const { return m_parent_xpubs; }

std::unordered_map<uint32_t, ExtPubKeyMap> DescriptorCache::GetDerivedXpubs() const
{
    return m_derived_xpubs;
}

ExtPubKeyMap DescriptorCache::GetLastHardenedXpubs() const { return m_last_hardened_xpubs; }

DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    // Copies, so that merging a cache into itself (or into a cache that
    // shares nothing with it) walks a stable snapshot.
    const ExtPubKeyMap parents = other.GetParentXpubs();
    const auto derived = other.GetDerivedXpubs();
    const ExtPubKeyMap last_hardened = other.GetLastHardenedXpubs();

    CheckNoConflict(m_parent_xpubs, parents, "parent");
    for (const auto& [index, by_position] : derived) {
        const auto it = m_derived_xpubs.find(index);
        // Uses find because operator[] would add an empty inner map to this cache before the
        // checks are over.
        if (it != m_derived_xpubs.end()) CheckNoConflict(it->second, by_position, "derived");
    }
    CheckNoConflict(m_last_hardened_xpubs, last_hardened, "last hardened");

    DescriptorCache diff;
    AddNew(m_parent_xpubs, parents, diff.m_parent_xpubs);
    for (const auto& [index, by_position] : derived) {
        // Without this skip, operator[] below would leave an empty inner map here for an index
        // that brings no keys.
        if (by_position.empty()) continue;
        ExtPubKeyMap added;
        AddNew(m_derived_xpubs[index], by_position, added);
        // Merging {0: {5: A, 6: B}} into {0: {5: A}} puts {0: {6: B}} in the difference; an index
        // with nothing new gets no entry.
        if (!added.empty()) diff.m_derived_xpubs.emplace(index, std::move(added));
    }
    AddNew(m_last_hardened_xpubs, last_hardened, diff.m_last_hardened_xpubs);
    return diff;
}
