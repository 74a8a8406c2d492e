// The signature cache: which (signature, public key, signature hash) triples
// have already verified in this process. Most transactions are verified
// twice, on entry into the mempool and again when their block is connected;
// with the cache the second check costs one SHA-256 compression and a table
// lookup instead of an elliptic-curve verification.
//
// Entries are salted with a secret drawn at construction, so nobody outside
// the process can predict where an entry lands or forge a colliding one.
// Lookups share a reader-writer lock, inserts take it alone.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_SIGCACHE_H
#define ZARNOCK_CONSENSUS_SCRIPT_SIGCACHE_H

#include <consensus/amount/amount.h>
#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/sigcache_cuckoo.h>
#include <consensus/arith/uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

/** A reader-writer lock for many concurrent readers and rare writers. One
 *  reader-writer lock per cache line: each thread takes a shared lock on
 *  the shard it was given on first use, so readers on different threads do
 *  not contend for one lock word; a writer takes every shard in order. A
 *  shared lock must be released by the thread that took it (as the standard
 *  lock guards do). */
class ShardedSharedMutex
{
public:
    static constexpr size_t SHARDS{16};

    void lock()
    {
        for (Shard& shard : m_shards) shard.mutex.lock();
    }
    void unlock()
    {
        for (Shard& shard : m_shards) shard.mutex.unlock();
    }
    void lock_shared() { m_shards[ThreadShard()].mutex.lock_shared(); }
    void unlock_shared() { m_shards[ThreadShard()].mutex.unlock_shared(); }

private:
    struct alignas(64) Shard {
        std::shared_mutex mutex;
    };
    /** The calling thread's shard: threads are dealt shards in turn. */
    static size_t ThreadShard();

    std::array<Shard, SHARDS> m_shards;
};

/** The slot count a signature cache of `max_size_bytes` asks for: one per 32
 *  bytes, or 4294967295 from 2^37 bytes up. */
uint32_t SignatureCacheRequestedSlots(size_t max_size_bytes);

class SignatureCache
{
public:
    /** Draws the salt, sizes the entry set from `max_size_bytes` and logs the
     *  size it got. */
    explicit SignatureCache(size_t max_size_bytes);
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    /** The salted entry of an ECDSA check: the signature hash, the key's bytes
     *  (as many as its header gives, none for an invalid key) and the DER
     *  signature without its hash-type byte. */
    void EcdsaEntry(uint256& entry, const uint256& sighash, const std::vector<unsigned char>& signature,
                    const CPubKey& pubkey) const;
    /** The salted entry of a Schnorr check: the signature hash, the 32-byte
     *  key and the 64-byte signature. */
    void SchnorrEntry(uint256& entry, const uint256& sighash, std::span<const unsigned char> signature,
                      const XOnlyPubKey& pubkey) const;

    /** Under the shared lock: whether the entry is cached; with `erase` a
     *  found entry becomes overwritable. */
    bool Lookup(const uint256& entry, bool erase) const;
    /** Under the exclusive lock: caches the entry. */
    void Add(const uint256& entry);

private:
    /** SHA-256 states that have absorbed the one 64-byte salt block. */
    HashWriter m_salted_hasher_ecdsa;
    HashWriter m_salted_hasher_schnorr;
    CuckooCache m_entries;
    mutable ShardedSharedMutex m_mutex;
};

/** The checker of one transaction input that answers from the signature cache
 *  before it verifies. A verified signature is cached only when `store` is
 *  set (mempool acceptance); without it (block connection) a hit makes the
 *  entry overwritable, since it will not be needed again. Missing data aborts.
 *  The transaction, the cache and the precomputed data must outlive it. */
class CachingTransactionSignatureChecker : public GenericTransactionSignatureChecker<CTransaction>
{
public:
    CachingTransactionSignatureChecker(const CTransaction* tx, unsigned int in_index, const CAmount& amount,
                                       bool store, SignatureCache& signature_cache,
                                       const PrecomputedTransactionData& txdata)
        : GenericTransactionSignatureChecker<CTransaction>{tx, in_index, amount, &txdata,
                                                           MissingDataBehavior::ABORT},
          m_store{store}, m_signature_cache{signature_cache}
    {}

    bool VerifyEcdsaSignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                              const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                const uint256& sighash) const override;

private:
    bool m_store;
    SignatureCache& m_signature_cache;
};

#endif // ZARNOCK_CONSENSUS_SCRIPT_SIGCACHE_H
