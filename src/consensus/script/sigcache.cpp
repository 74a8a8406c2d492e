/*
 * Remembers which signature checks have succeeded, so that a repeat is answered by a table lookup.
 * A checker hashes signature hash, key and signature into a salted entry and looks it up under a
 * shared lock. On a miss it runs the base class verification with no lock held, and stores a
 * success under the exclusive lock if asked to. The constructor must finish salting both hashers
 * before an entry is made, since entries are built from copies of them.
 */
#include <consensus/script/sigcache.h>

#include <util/logging/logging.h>
#include <util/random/random.h>
#include <crypto/memory/cleanse.h>
#include <consensus/serialize/span.h>

#include <array>
#include <atomic>
#include <mutex>

namespace {

/** From this size up the slot count is the largest 32-bit value. */
constexpr size_t LARGEST_EXACT_REQUEST{size_t{1} << 37};

constexpr size_t ENTRY_BYTES{32};

/** The salt block: 32 secret bytes, then a tag byte and 31 zero bytes, so
 *  the salt fills exactly one SHA-256 block and every entry starts from a
 *  compressed midstate. */
void AbsorbSalt(HashWriter& hasher, const std::array<unsigned char, 32>& salt, unsigned char tag)
{
    std::array<unsigned char, 32> padding{};
    // The tag keeps the two kinds of entry apart although both hashers absorb the same salt.
    padding[0] = tag;
    hasher.write(std::as_bytes(std::span{salt}));
    hasher.write(std::as_bytes(std::span{padding}));
}

} // namespace

size_t ShardedSharedMutex::ThreadShard()
{
    static std::atomic<size_t> next_shard{0};
    // Fixed once per thread, so unlock_shared reaches the mutex that lock_shared took. With 16
    // shards the 17th thread shares shard 0 with the first.
    thread_local const size_t shard{next_shard.fetch_add(1, std::memory_order_relaxed) % SHARDS};
    return shard;
}

uint32_t SignatureCacheRequestedSlots(size_t max_size_bytes)
{
    // 2^37 / 32 is 2^32, which would wrap to 0 in 32 bits; one byte less still divides to
    // 4294967295.
    if (max_size_bytes >= LARGEST_EXACT_REQUEST) return 0xffffffff;
    return static_cast<uint32_t>(max_size_bytes / ENTRY_BYTES);
}

SignatureCache::SignatureCache(size_t max_size_bytes)
{
    std::array<unsigned char, 32> salt;
    FillRandomBytes(salt);
    AbsorbSalt(m_salted_hasher_ecdsa, salt, 'E');
    AbsorbSalt(m_salted_hasher_schnorr, salt, 'S');
    SecureWipe(salt.data(), salt.size());

    // Setup may return more than was requested: a size of 0 still gets 2 slots.
    const size_t slots = m_entries.Setup(SignatureCacheRequestedSlots(max_size_bytes));
    LogAtInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements",
              (slots * ENTRY_BYTES) >> 20, max_size_bytes >> 20, slots);
}

void SignatureCache::EcdsaEntry(uint256& entry, const uint256& sighash, const std::vector<unsigned char>& signature,
                                const CPubKey& pubkey) const
{
    // Work on a copy, so the member stays at its salted state for the next entry.
    HashWriter hasher = m_salted_hasher_ecdsa;
    hasher.write(std::as_bytes(std::span{sighash.begin(), sighash.end()}));
    hasher.write(std::as_bytes(std::span{pubkey.begin(), pubkey.size()}));
    hasher.write(std::as_bytes(std::span{signature}));
    entry = hasher.GetSingleSha256();
}

void SignatureCache::SchnorrEntry(uint256& entry, const uint256& sighash, std::span<const unsigned char> signature,
                                  const XOnlyPubKey& pubkey) const
{
    HashWriter hasher = m_salted_hasher_schnorr;
    hasher.write(std::as_bytes(std::span{sighash.begin(), sighash.end()}));
    hasher.write(std::as_bytes(std::span{pubkey.begin(), pubkey.size()}));
    hasher.write(std::as_bytes(signature));
    entry = hasher.GetSingleSha256();
}

bool SignatureCache::Lookup(const uint256& entry, bool erase) const
{
    // Sharing is enough even with erase, which only sets an atomic flag bit; Insert rewrites slots
    // and needs exclusion.
    std::shared_lock lock{m_mutex};
    return m_entries.Contains(entry, erase);
}

void SignatureCache::Add(const uint256& entry)
{
    std::unique_lock lock{m_mutex};
    m_entries.Insert(entry);
}

namespace {

/** Answers from the cache, else verifies and (with `store`) caches a valid
 *  result. A hit without `store` marks the entry overwritable. */
template<typename Verify>
bool VerifyThroughCache(SignatureCache& cache, const uint256& entry, bool store, Verify verify)
{
    if (cache.Lookup(entry, !store)) return true;
    if (!verify()) return false;
    // Failures are not stored. Two threads may both miss and add the same entry; the second insert
    // only refreshes its flags.
    if (store) cache.Add(entry);
    return true;
}

} // namespace

bool CachingTransactionSignatureChecker::VerifyEcdsaSignature(const std::vector<unsigned char>& sig,
                                                              const CPubKey& pubkey, const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.EcdsaEntry(entry, sighash, sig, pubkey);
    return VerifyThroughCache(m_signature_cache, entry, m_store, [&] {
        // The qualified call bypasses virtual dispatch, which would otherwise re-enter this
        // override.
        return GenericTransactionSignatureChecker::VerifyEcdsaSignature(sig, pubkey, sighash);
    });
}

bool CachingTransactionSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                const XOnlyPubKey& pubkey,
                                                                const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.SchnorrEntry(entry, sighash, sig, pubkey);
    return VerifyThroughCache(m_signature_cache, entry, m_store, [&] {
        return GenericTransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash);
    });
}
