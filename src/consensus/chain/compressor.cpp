/*
 * Stores common output scripts and amounts in fewer bytes and rebuilds them. EncodeCompactScript
 * matches a script against fixed byte templates and keeps a kind byte plus the hash or x
 * coordinate; DecompressScript puts the opcodes back around that payload. Uncompressed keys lose
 * their y coordinate, so both directions need secp256k1 for them. The amount pair is plain integer
 * arithmetic.
 */
#include <consensus/chain/compressor.h>

#include <util/base/check.h>

#include <secp256k1.h>

#include <array>
#include <cstring>

namespace {

// Push bytes of the special forms; the opcodes come from the script code.
constexpr unsigned char PUSH_20 = 0x14;
constexpr unsigned char PUSH_33 = 0x21;
constexpr unsigned char PUSH_65 = 0x41;

// The two key operations of the compact form. They stand on the library's
// static context, which needs no set-up and is safe from any thread.

/** True when the 65 bytes are an uncompressed key (header 0x04) on the curve. */
bool IsValidUncompressedPoint(std::span<const unsigned char, 65> key)
{
    secp256k1_pubkey point;
    // The header is tested because the parser also accepts the 65-byte hybrid forms 0x06 and 0x07,
    // which would be rebuilt as 0x04.
    return key[0] == 0x04 && secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key.data(), key.size());
}

/** The 65-byte uncompressed form of a 33-byte compressed key; false when the
 *  key does not parse. */
bool ToUncompressedForm(std::span<const unsigned char, 33> compressed, std::array<unsigned char, 65>& out)
{
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, compressed.data(), compressed.size())) {
        return false;
    }
    size_t len = out.size();
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED);
    Assert(len == 65);
    return true;
}

bool IsKeyHashScript(const CScript& s)
{
    return s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == PUSH_20 && s[23] == OP_EQUALVERIFY &&
           s[24] == OP_CHECKSIG;
}

bool IsScriptHashScript(const CScript& s)
{
    return s.size() == 23 && s[0] == OP_HASH160 && s[1] == PUSH_20 && s[22] == OP_EQUAL;
}

bool IsCompressedKeyScript(const CScript& s)
{
    // No curve check is needed: the key's header becomes the kind and x the payload, so the bytes
    // come back verbatim.
    return s.size() == 35 && s[0] == PUSH_33 && s[34] == OP_CHECKSIG && (s[1] == 0x02 || s[1] == 0x03);
}

bool IsUncompressedKeyScript(const CScript& s)
{
    return s.size() == 67 && s[0] == PUSH_65 && s[66] == OP_CHECKSIG && s[1] == 0x04 &&
           IsValidUncompressedPoint(std::span<const unsigned char, 65>{s.data() + 1, 65});
}

void SetCompact(CompactScriptBytes& out, unsigned char kind, const unsigned char* payload, size_t len)
{
    out.resize(static_cast<CompactScriptBytes::size_type>(1 + len));
    out[0] = kind;
    std::memcpy(out.data() + 1, payload, len);
}

} // namespace

unsigned int SpecialScriptSize(unsigned int kind)
{
    if (kind == 0 || kind == 1) return 20;
    if (kind >= 2 && kind <= 5) return 32;
    return 0;
}

bool EncodeCompactScript(const CScript& script, CompactScriptBytes& out)
{
    if (IsKeyHashScript(script)) {
        SetCompact(out, 0x00, script.data() + 3, 20);
        return true;
    }
    if (IsScriptHashScript(script)) {
        SetCompact(out, 0x01, script.data() + 2, 20);
        return true;
    }
    if (IsCompressedKeyScript(script)) {
        SetCompact(out, script[1], script.data() + 2, 32);
        return true;
    }
    if (IsUncompressedKeyScript(script)) {
        // script[65] is the last byte of y, so an odd y gives kind 0x05 and an even one 0x04.
        SetCompact(out, static_cast<unsigned char>(0x04 | (script[65] & 0x01)), script.data() + 2, 32);
        return true;
    }
    return false;
}

bool DecompressScript(CScript& script, unsigned int kind, const CompactScriptBytes& payload)
{
    if (SpecialScriptSize(kind) == 0) return false;
    Assert(payload.size() >= SpecialScriptSize(kind));
    switch (kind) {
    case 0x00:
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = PUSH_20;
        std::memcpy(script.data() + 3, payload.data(), 20);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = PUSH_20;
        std::memcpy(script.data() + 2, payload.data(), 20);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = PUSH_33;
        script[1] = static_cast<unsigned char>(kind);
        std::memcpy(script.data() + 2, payload.data(), 32);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        std::array<unsigned char, 33> compressed;
        // Kinds 4 and 5 become the compressed headers 0x02 and 0x03, which select the y to
        // recompute.
        compressed[0] = static_cast<unsigned char>(kind - 2);
        std::memcpy(compressed.data() + 1, payload.data(), 32);
        std::array<unsigned char, 65> pubkey;
        // Runs before the resize so that a failure leaves the script as it was.
        if (!ToUncompressedForm(compressed, pubkey)) return false;
        script.resize(67);
        script[0] = PUSH_65;
        std::memcpy(script.data() + 1, pubkey.data(), 65);
        script[66] = OP_CHECKSIG;
        return true;
    }
    }
    return false;
}

uint64_t EncodeCompactAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e = 0;
    // The cap of nine keeps e within one decimal digit.
    while ((n % 10) == 0 && e < 9) {
        n /= 10;
        ++e;
    }
    if (e < 9) {
        // The loop stopped on a non-zero digit, so d is 1 to 9 and d - 1 fits a base-9 place. For
        // 1230, e is 1, d is 3 and n becomes 12: 1 + (12 * 9 + 2) * 10 + 1 = 1102.
        const uint64_t d = n % 10;
        n /= 10;
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    // Here the last digit may still be zero, so n is kept whole: 5000000000 leaves n = 5 and gives
    // 50.
    return 1 + (n - 1) * 10 + 9;
}

uint64_t DecodeCompactAmount(uint64_t x)
{
    if (x == 0) return 0;
    // Undoes the offset that reserves 0 for a zero amount. 1102 becomes 1101, so e is 1, x is 110,
    // d is 3 and n is 123, then 1230.
    --x;
    int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n;
    if (e < 9) {
        const uint64_t d = (x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    while (e-- > 0) n *= 10;
    return n;
}
