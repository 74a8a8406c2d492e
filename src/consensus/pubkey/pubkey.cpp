#include <consensus/pubkey/pubkey.h>

#include <consensus/pubkey/pubkey_tweak.h>
#include <consensus/serialize/hash.h>
#include <util/base/check.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

namespace {

/** The elliptic-curve library checks itself once per process, while the
 *  static data is initialised before main; a failure ends the process
 *  through the library's error callback ("self test failed"). */
[[maybe_unused]] const bool SECP256K1_SELF_TESTED{[] {
    secp256k1_selftest();
    return true;
}()};

/** The "TapTweak" tagged hasher, primed once and copied for every tweak.
 *  Built on first use, so no other static initialiser can see it unbuilt. */
const HashWriter& TapTweakHasher()
{
    static const HashWriter hasher{MakeTaggedHasher("TapTweak")};
    return hasher;
}

const unsigned char ZERO_COMPACT_SIG[64] = {};

void SetZeroSignature(secp256k1_ecdsa_signature& sig)
{
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, ZERO_COMPACT_SIG);
}

/** Reads an integer's tag and length at pos; on true, start and length of
 *  its content, which lies wholly inside the input. */
bool ReadDerInteger(std::span<const unsigned char> in, size_t& pos, size_t& start, size_t& length)
{
    const size_t len = in.size();
    if (pos == len || in[pos] != 0x02) return false;
    ++pos;
    if (pos == len) return false;
    size_t l = in[pos++];
    if (l & 0x80) {
        size_t k = l - 0x80;
        if (k > len - pos) return false;
        while (k > 0 && in[pos] == 0) {
            ++pos;
            --k;
        }
        if (k >= 4) return false;
        l = 0;
        while (k > 0) {
            l = (l << 8) | in[pos++];
            --k;
        }
    }
    if (l > len - pos) return false;
    start = pos;
    length = l;
    pos += l;
    return true;
}

/** Drops leading zeros of the integer and copies it right-aligned into
 *  out32; false when more than 32 bytes remain. */
bool CopyDerInteger(std::span<const unsigned char> in, size_t start, size_t length, unsigned char* out32)
{
    while (length > 0 && in[start] == 0) {
        ++start;
        --length;
    }
    if (length > 32) return false;
    std::memcpy(out32 + 32 - length, in.data() + start, length);
    return true;
}

/** Parses the key's size() bytes; false for an invalid header or a
 *  non-point. */
bool ParsePubKey(const CPubKey& key, secp256k1_pubkey& out)
{
    if (!key.IsValid()) return false;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &out, key.data(), key.size()) == 1;
}

} // namespace

bool ParseDerSignatureLax(secp256k1_ecdsa_signature& sig, std::span<const unsigned char> input)
{
    SetZeroSignature(sig);
    const size_t len = input.size();
    size_t pos = 0;

    // Sequence tag and length; the length itself is never used.
    if (pos == len || input[pos] != 0x30) return false;
    ++pos;
    if (pos == len) return false;
    const size_t seq_len = input[pos++];
    if (seq_len & 0x80) {
        const size_t k = seq_len - 0x80;
        if (k > len - pos) return false;
        pos += k;
    }

    size_t r_start = 0, r_len = 0, s_start = 0, s_len = 0;
    if (!ReadDerInteger(input, pos, r_start, r_len)) return false;
    if (!ReadDerInteger(input, pos, s_start, s_len)) return false;

    unsigned char compact[64] = {};
    bool overflow = !CopyDerInteger(input, r_start, r_len, compact);
    overflow = overflow || !CopyDerInteger(input, s_start, s_len, compact + 32);
    if (!overflow) {
        overflow = secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, compact) != 1;
    }
    if (overflow) SetZeroSignature(sig);
    return true;
}

bool CPubKey::IsValidPoint() const
{
    secp256k1_pubkey pubkey;
    return ParsePubKey(*this, pubkey);
}

CKeyID CPubKey::ComputeKeyID() const
{
    return CKeyID{Hash160(std::span<const unsigned char>{m_data.data(), size()})};
}

bool CPubKey::VerifyEcdsa(const uint256& hash, std::span<const unsigned char> sig) const
{
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(*this, pubkey)) return false;
    secp256k1_ecdsa_signature parsed;
    if (!ParseDerSignatureLax(parsed, sig)) return false;
    // The library verifies low S only; consensus accepts both.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &parsed, &parsed);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &parsed, hash.data(), &pubkey) == 1;
}

bool CPubKey::IsLowS(std::span<const unsigned char> sig)
{
    secp256k1_ecdsa_signature parsed;
    if (!ParseDerSignatureLax(parsed, sig)) return false;
    return secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &parsed) == 0;
}

bool CPubKey::RecoverFromCompact(const uint256& hash, std::span<const unsigned char> sig)
{
    if (sig.size() != COMPACT_SIGNATURE_SIZE) return false;
    // Every header byte gives some id and flag: 27..30 uncompressed ids
    // 0..3, 31..34 compressed ids 0..3, and so on modulo 8.
    const int code = static_cast<int>(sig[0]) - 27;
    const int recid = code & 3;
    const bool compressed = (code & 4) != 0;
    secp256k1_ecdsa_recoverable_signature rsig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &rsig, sig.data() + 1, recid)) {
        return false;
    }
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &rsig, hash.data())) return false;
    unsigned char out[SIZE];
    size_t out_len = sizeof(out);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &out_len, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Set(std::span<const unsigned char>{out, out_len});
    return true;
}

bool CPubKey::Expand()
{
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(*this, pubkey)) return false;
    unsigned char out[SIZE];
    size_t out_len = sizeof(out);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &out_len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(std::span<const unsigned char>{out, out_len});
    return true;
}

XOnlyPubKey::XOnlyPubKey(std::span<const unsigned char> bytes)
{
    Assert(bytes.size() == SIZE);
    std::copy(bytes.begin(), bytes.end(), m_keydata.begin());
}

bool XOnlyPubKey::IsFullyValid() const
{
    secp256k1_pubkey derived;
    if (RecallEvenPoint(m_keydata.data(), derived)) return true;
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data()) == 1;
}

bool XOnlyPubKey::VerifySchnorrSig(const uint256& msg, std::span<const unsigned char> sigbytes) const
{
    Assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sigbytes.data(), msg.data(), msg.size(), &pubkey) == 1;
}

uint256 XOnlyPubKey::TapTweakHash(const uint256* merkle_root) const
{
    HashWriter hasher{TapTweakHasher()};
    hasher << m_keydata;
    if (merkle_root) hasher << *merkle_root;
    return hasher.GetSingleSha256();
}

bool XOnlyPubKey::MatchesTapTweak(const XOnlyPubKey& internal, const uint256* merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal_key, internal.data())) return false;
    const uint256 tweak = internal.TapTweakHash(merkle_root);
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.data(), parity ? 1 : 0,
                                                  &internal_key, tweak.data()) == 1;
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::TweakForTaproot(const uint256* merkle_root) const
{
    // The x-only key stands for the point of even y: the kept point of a key
    // just derived on this thread, or what 02 || x parses to. Adding tweak·G
    // to it gives what the library's x-only tweak-add gives, through the
    // faster generator multiplication.
    secp256k1_pubkey output;
    if (!RecallEvenPoint(m_keydata.data(), output)) {
        unsigned char even[CPubKey::COMPRESSED_SIZE];
        even[0] = 0x02;
        std::copy(m_keydata.begin(), m_keydata.end(), even + 1);
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &output, even, sizeof(even))) return std::nullopt;
    }
    const uint256 tweak = TapTweakHash(merkle_root);
    if (!AddTweakTimesGenerator(output, tweak.data())) return std::nullopt;
    secp256k1_xonly_pubkey output_xonly;
    int parity = -1;
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &output_xonly, &parity, &output)) {
        return std::nullopt;
    }
    Assert(parity == 0 || parity == 1);
    XOnlyPubKey result;
    if (!secp256k1_xonly_pubkey_serialize(secp256k1_context_static, result.m_keydata.data(), &output_xonly)) {
        return std::nullopt;
    }
    return std::make_pair(result, parity == 1);
}

CPubKey XOnlyPubKey::ToEvenCompressedKey() const
{
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    full[0] = 0x02;
    std::copy(m_keydata.begin(), m_keydata.end(), full + 1);
    return CPubKey{full};
}

std::vector<CPubKey> XOnlyPubKey::CandidatePubKeys() const
{
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    std::copy(m_keydata.begin(), m_keydata.end(), full + 1);
    std::vector<CPubKey> out;
    full[0] = 0x02;
    out.emplace_back(full);
    full[0] = 0x03;
    out.emplace_back(full);
    return out;
}

std::vector<CKeyID> XOnlyPubKey::CandidateKeyIDs() const
{
    std::vector<CKeyID> out;
    for (const CPubKey& key : CandidatePubKeys()) out.push_back(key.ComputeKeyID());
    return out;
}

EllSwiftPubKey::EllSwiftPubKey(std::span<const unsigned char> ellswift)
{
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

CPubKey EllSwiftPubKey::ToPubKey() const
{
    secp256k1_pubkey pubkey;
    secp256k1_ellswift_decode(secp256k1_context_static, &pubkey, m_pubkey.data());
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> vch_bytes;
    size_t sz = vch_bytes.size();
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, vch_bytes.data(), &sz, &pubkey, SECP256K1_EC_COMPRESSED);
    Assert(sz == vch_bytes.size());
    return CPubKey{vch_bytes};
}
