// Writers of the composite keys that several databases share: the block
// tree database's named flags and the wallet's records are keyed by a
// length-prefixed name followed by a public key, a script or a hash; the
// signed-message hash feeds length-prefixed texts to its hasher.
//
// Each writes its fields by the framework's own rules, nothing between them:
// a length-prefixed field is a CompactSize length and the bytes, a script is
// its CompactSize length and bytes, a public key its CompactSize length and
// its 33 or 65 bytes, a hash its 32 raw bytes. Any stream of the framework
// will do; failures are those of the stream and of CPubKey
// ("Invalid CPubKey being serialized").
#ifndef ZARNOCK_CONSENSUS_CHAIN_RECORD_FORMS_H
#define ZARNOCK_CONSENSUS_CHAIN_RECORD_FORMS_H

#include <consensus/serialize/hash.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>
#include <consensus/arith/uint256.h>

#include <cstdint>
#include <span>
#include <string>

/** A script: CompactSize length, then its bytes. */
template<typename Stream>
void PutScript(Stream& s, const CScript& script)
{
    Serialize(s, script);
}

/** A text or byte string: CompactSize length, then the bytes. */
template<typename Stream, ByteLike B>
void PutLengthPrefixedBytes(Stream& s, std::span<const B> bytes)
{
    PutCompactSize(s, bytes.size());
    if (!bytes.empty()) s.write(std::as_bytes(bytes));
}
template<typename Stream>
void PutLengthPrefixedBytes(Stream& s, const std::string& text)
{
    PutLengthPrefixedBytes(s, std::span<const char>{text});
}

/** One tag byte, then a length-prefixed text. */
template<typename Stream>
void PutTaggedString(Stream& s, uint8_t tag, const std::string& text)
{
    Serialize(s, tag);
    PutLengthPrefixedBytes(s, text);
}

/** A length-prefixed text, then a public key. */
template<typename Stream>
void PutStringAndPubKey(Stream& s, const std::string& text, const CPubKey& key)
{
    PutLengthPrefixedBytes(s, text);
    Serialize(s, key);
}

/** A length-prefixed text, then a script. */
template<typename Stream>
void PutStringAndScript(Stream& s, const std::string& text, const CScript& script)
{
    PutLengthPrefixedBytes(s, text);
    PutScript(s, script);
}

/** A length-prefixed text, a 32-byte hash, a public key. */
template<typename Stream>
void PutStringHashAndPubKey(Stream& s, const std::string& text, const uint256& hash, const CPubKey& key)
{
    PutLengthPrefixedBytes(s, text);
    Serialize(s, hash);
    Serialize(s, key);
}

/** A length-prefixed byte string, then a 32-byte hash. */
template<typename Stream>
void PutBytesAndHash(Stream& s, std::span<const unsigned char> bytes, const uint256& hash)
{
    PutLengthPrefixedBytes(s, bytes);
    Serialize(s, hash);
}

/** A length-prefixed byte string into a hasher. */
inline void HashLengthPrefixedBytes(HashWriter& hasher, std::span<const unsigned char> bytes)
{
    PutLengthPrefixedBytes(hasher, bytes);
}
inline void HashLengthPrefixedBytes(HashWriter& hasher, const std::string& text)
{
    PutLengthPrefixedBytes(hasher, text);
}

#endif // ZARNOCK_CONSENSUS_CHAIN_RECORD_FORMS_H
