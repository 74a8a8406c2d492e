// Streams that feed SHA-256: HashWriter hashes what is written to it,
// HashVerifier hashes what is read through it from a source, HashedWriter
// hashes what is written through it to a destination. Also the salt of the
// hashed containers of network services and the small hashing routines
// shared across the node: Hash160, tagged hashers, the single SHA-256 of a
// 32-byte value, the VIP32 child hash and MurmurHash3.
#ifndef ZARNOCK_CONSENSUS_SERIALIZE_HASH_H
#define ZARNOCK_CONSENSUS_SERIALIZE_HASH_H

#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha256.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/span.h>
#include <consensus/arith/uint256.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/** An output stream that hashes the bytes written to it (they are not kept).
 *  Finish it once, with GetHash or GetSingleSha256, after the last write. */
class HashWriter
{
    Sha256Hasher m_hasher;

public:
    void write(std::span<const std::byte> src) { m_hasher.Append(UCharCast(src.data()), src.size()); }

    /** Double SHA-256 of the bytes written: ids of transactions and blocks,
     *  file checksums. */
    uint256 GetHash()
    {
        uint256 result;
        m_hasher.Digest(result.data());
        m_hasher.Restart().Append(result.data(), result.size()).Digest(result.data());
        return result;
    }

    /** Single SHA-256 of the bytes written (tagged hashes). */
    uint256 GetSingleSha256()
    {
        uint256 result;
        m_hasher.Digest(result.data());
        return result;
    }

    template<typename T>
    HashWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

/** Reads from a source stream and hashes every byte read or skipped. The
 *  caller keeps the source alive; a failed read leaves its bytes unhashed. */
template<typename Source>
class HashVerifier
{
    HashWriter m_hash;
    Source& m_source;

public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    /** Hashes bytes that are not read from the source (a context the
     *  stored bytes are checked under, such as a parent hash). */
    void HashPrefix(std::span<const std::byte> bytes) { m_hash.write(bytes); }

    void read(std::span<std::byte> dst)
    {
        m_source.read(dst);
        m_hash.write(dst);
    }

    /** Reads and hashes the skipped bytes, in pieces of at most 1024. */
    void ignore(size_t n)
    {
        std::byte buf[1024];
        while (n > 0) {
            const size_t now = std::min<size_t>(n, sizeof(buf));
            read(std::span{buf, now});
            n -= now;
        }
    }

    template<typename T>
    HashVerifier& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    uint256 GetHash() { return m_hash.GetHash(); }
};

/** Writes to a destination stream and hashes every byte written; a write
 *  that fails throws before its bytes are hashed. The caller keeps the
 *  destination alive. */
template<typename Dest>
class HashedWriter
{
    HashWriter m_hash;
    Dest& m_dest;

public:
    explicit HashedWriter(Dest& dest) : m_dest{dest} {}

    /** Hashes bytes that are not written to the destination. */
    void HashPrefix(std::span<const std::byte> bytes) { m_hash.write(bytes); }

    void write(std::span<const std::byte> src)
    {
        m_dest.write(src);
        m_hash.write(src);
    }

    template<typename T>
    HashedWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    uint256 GetHash() { return m_hash.GetHash(); }
};

/** The two random 64-bit keys of the hashed containers of network services
 *  (the address manager's table of addresses); the network layer hashes a
 *  service under them. */
class ServiceHasher
{
    uint64_t m_k0;
    uint64_t m_k1;

public:
    /** Key 0 is the first 64-bit value of a fresh, system-seeded
     *  FastRandomContext, key 1 that of a second one. */
    ServiceHasher();

    uint64_t K0() const { return m_k0; }
    uint64_t K1() const { return m_k1; }
};

/** RIPEMD-160 of the SHA-256 of the bytes: the 20-byte ids of keys and
 *  scripts. */
inline uint160 Hash160(std::span<const unsigned char> data)
{
    unsigned char sha[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher{}.Append(data.data(), data.size()).Digest(sha);
    uint160 result;
    Ripemd160Hasher{}.Append(sha, sizeof(sha)).Digest(result.data());
    return result;
}

/** A writer primed for the tagged hash of tag: SHA-256(tag) written twice.
 *  Users keep one per tag, copy it for each message and finish the copy
 *  with GetSingleSha256. */
inline HashWriter MakeTaggedHasher(std::string_view tag)
{
    uint256 tag_hash;
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Digest(tag_hash.data());
    HashWriter writer;
    writer << tag_hash << tag_hash;
    return writer;
}

/** Single SHA-256 of the 32 bytes of input (turns a single-SHA-256 value
 *  into the double one). */
uint256 Sha256Of32Bytes(const uint256& input);

/** HMAC-SHA512 keyed with chain_code over the 37 bytes header, data[0..31]
 *  and child_index big-endian, written to output[0..63]. Per VIP32 the first
 *  half is the key tweak and the second the child chain code. Callers pass
 *  header 0 and the private key for hardened derivation, or the first byte
 *  of the compressed public key and its other 32 bytes. */
void Vip32ChildHash(const uint256& chain_code, uint32_t child_index, unsigned char header, const unsigned char data[32],
                    unsigned char output[64]);

/** MurmurHash3, x86 32-bit form, of data with the given seed (the bloom
 *  filters' key hash). */
uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data);

#endif // ZARNOCK_CONSENSUS_SERIALIZE_HASH_H
