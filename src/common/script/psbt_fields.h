// The length-prefixed fields of a partially signed transaction's maps: every
// key and every value is written as a CompactSize of its length followed by
// its bytes, and key origins and key-path maps have their own value forms.
//
// Lengths are counted in advance by the framework's SizeCounter, so nothing
// is written twice. Writers append to any output stream; readers take any
// input stream and fail with std::ios_base::failure.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_FIELDS_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_FIELDS_H

#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>
#include <consensus/serialize/serialize.h>

#include <cstdint>
#include <ios>
#include <map>
#include <span>

/** A CompactSize written as a field of its own: the key type at the start of
 *  a key, a count inside a value. */
struct CompactSizeWriter {
    uint64_t n;

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        PutCompactSize(s, n);
    }
};

/** One CompactSize holding the total length of the values' byte forms, then
 *  the values by their own rules. */
template<typename Stream, typename... T>
void PutSizedValues(Stream& s, const T&... values)
{
    SizeCounter counter;
    (Serialize(counter, values), ...);
    PutCompactSize(s, counter.size());
    (Serialize(s, values), ...);
}

/** A CompactSize value with its length before it (the key of a record that
 *  is its type alone). */
template<typename Stream>
void PutCompactSizeAsValue(Stream& s, uint64_t n)
{
    PutSizedValues(s, CompactSizeWriter{n});
}

/** The public key's bytes at the length its header gives. */
inline std::span<const unsigned char> KeyBytes(const CPubKey& key) { return {key.begin(), key.end()}; }

/** A key origin value: CompactSize (path length + 1) * 4, the 4 fingerprint
 *  bytes, then each path element as 4 bytes little-endian. */
template<typename Stream>
void PutKeyOriginValue(Stream& s, const KeyOrigin& origin)
{
    PutCompactSize(s, (origin.path.size() + 1) * sizeof(uint32_t));
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (const uint32_t step : origin.path) Serialize(s, step);
}

/**
 * One record per entry, in key order: the key field (the type, then the
 * public key's bytes) and the key origin value. A key whose header byte is
 * not 0x02, 0x03, 0x04, 0x06 or 0x07 throws "Invalid CPubKey being
 * serialized"; the entries before it are already written.
 */
template<typename Stream>
void PutKeyPathMap(Stream& s, const std::map<CPubKey, KeyOrigin>& paths, uint64_t type)
{
    for (const auto& [key, origin] : paths) {
        if (!key.IsValid()) throw std::ios_base::failure("Invalid CPubKey being serialized");
        PutSizedValues(s, CompactSizeWriter{type}, KeyBytes(key));
        PutKeyOriginValue(s, origin);
    }
}

/**
 * A key origin of exactly `length` bytes: the fingerprint, then
 * (length - 4) / 4 path elements, read one by one so a claimed length
 * reserves nothing. A length of 0 or one that is not a multiple of 4 throws
 * "Invalid length for HD key path".
 */
template<typename Stream>
KeyOrigin DeserializeHDKeypath(Stream& s, uint64_t length)
{
    if (length == 0 || length % 4 != 0) throw std::ios_base::failure("Invalid length for HD key path");
    KeyOrigin origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    for (uint64_t i = 4; i < length; i += 4) {
        uint32_t step;
        Unserialize(s, step);
        origin.path.push_back(step);
    }
    return origin;
}

/** A key origin value: its CompactSize length (range-checked), then the
 *  origin; replaces `origin` once the whole value is read. */
template<typename Stream>
void ReadKeyOriginValue(Stream& s, KeyOrigin& origin)
{
    const uint64_t length = ReadCompactSize(s);
    origin = DeserializeHDKeypath(s, length);
}

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_FIELDS_H
