/*
 * Answers what miniscript asks while an input is signed: which key some bytes or a key hash stand
 * for, whether a time lock holds, whether a preimage is known, and what signature a key gives.
 * Time locks go to the creator's checker, preimages come from the maps in SignatureData, and key
 * lookups and signing use the provider along with that record. The record is held by reference, so
 * const methods can still add to it. The two derived contexts differ in key form and in the
 * signing call they make.
 */
#include <common/script/sign_satisfier.h>

#include <consensus/serialize/hash.h>

#include <cassert>

namespace {
// On a miss, preimage is left as it was.
miniscript::Availability Lookup(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& table,
                                const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage)
{
    const auto it = table.find(hash);
    if (it == table.end()) return miniscript::Availability::NO;
    preimage = it->second;
    return miniscript::Availability::YES;
}

std::vector<unsigned char> Hash160Bytes(std::span<const unsigned char> data)
{
    const uint160 h = Hash160(data);
    return {h.begin(), h.end()};
}
} // namespace

bool SatisfierBase::CheckAfter(uint32_t value) const
{
    // Widening to 64 bits keeps large values positive: 0x80000000 stays 2147483648, where a signed
    // 32-bit number would turn negative.
    return m_creator.Checker().CheckLockTime(ScriptNum{static_cast<int64_t>(value)});
}

bool SatisfierBase::CheckOlder(uint32_t value) const
{
    return m_creator.Checker().CheckSequence(ScriptNum{static_cast<int64_t>(value)});
}

miniscript::Availability SatisfierBase::LookupSha256Preimage(const Bytes& hash, Bytes& preimage) const
{
    return Lookup(m_sigdata.m_sha256_preimages, hash, preimage);
}
miniscript::Availability SatisfierBase::LookupHash256Preimage(const Bytes& hash, Bytes& preimage) const
{
    return Lookup(m_sigdata.m_hash256_preimages, hash, preimage);
}
miniscript::Availability SatisfierBase::LookupRipemd160Preimage(const Bytes& hash, Bytes& preimage) const
{
    return Lookup(m_sigdata.m_ripemd160_preimages, hash, preimage);
}
miniscript::Availability SatisfierBase::LookupHash160Preimage(const Bytes& hash, Bytes& preimage) const
{
    return Lookup(m_sigdata.m_hash160_preimages, hash, preimage);
}

std::optional<CPubKey> SatisfierBase::PubKeyFromKeyHash(std::span<const unsigned char> hash) const
{
    assert(hash.size() == 20);
    const CKeyID keyid{uint160{hash}};
    CPubKey pubkey;
    if (LookupSigningPubKey(m_provider, m_sigdata, keyid, pubkey)) return pubkey;
    // Noting the miss tells the caller which key is still needed.
    m_sigdata.m_missing_pubkeys.push_back(keyid);
    return std::nullopt;
}

std::optional<CPubKey> WshSatisfier::KeyFromBytes(std::span<const unsigned char> bytes)
{
    // Must come before bytes[0], which an empty span does not have.
    if (bytes.empty()) return std::nullopt;
    const unsigned char first = bytes[0];
    const bool compressed = first == 0x02 || first == 0x03;
    const bool full = first == 0x04 || first == 0x06 || first == 0x07;
    if ((compressed && bytes.size() == 33) || (full && bytes.size() == 65)) return CPubKey{bytes};
    return std::nullopt;
}

std::optional<CPubKey> WshSatisfier::KeyFromKeyHash(std::span<const unsigned char> hash) const
{
    return PubKeyFromKeyHash(hash);
}

std::vector<unsigned char> WshSatisfier::KeyHash(const CPubKey& key) const
{
    return Hash160Bytes(std::span{key.begin(), key.size()});
}

miniscript::Availability WshSatisfier::Sign(const CPubKey& key, std::vector<unsigned char>& sig) const
{
    return SignWithKey(m_creator, m_sigdata, m_provider, sig, key, m_script, SigVersion::WITNESS_V0)
               ? miniscript::Availability::YES
               : miniscript::Availability::NO;
}

std::optional<XOnlyPubKey> TapSatisfier::KeyFromBytes(std::span<const unsigned char> bytes)
{
    // X-only keys carry no prefix byte, so length is the only test made here.
    if (bytes.size() != 32) return std::nullopt;
    return XOnlyPubKey{bytes};
}

std::optional<XOnlyPubKey> TapSatisfier::KeyFromKeyHash(std::span<const unsigned char> hash) const
{
    const std::optional<CPubKey> pubkey = PubKeyFromKeyHash(hash);
    if (!pubkey) return std::nullopt;
    // Skips the prefix byte and takes the 32-byte X coordinate, which directly follows it in both
    // the 33-byte and the 65-byte form.
    return XOnlyPubKey{std::span{pubkey->begin() + 1, 32}};
}

std::vector<unsigned char> TapSatisfier::KeyHash(const XOnlyPubKey& key) const
{
    // The hash covers the 32 x-only bytes, without a prefix.
    return Hash160Bytes(std::span{key.begin(), key.size()});
}

miniscript::Availability TapSatisfier::Sign(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const
{
    // The leaf hash goes into the call because a tapscript signature commits to the leaf it is
    // made for.
    return MakeTapscriptSignature(m_creator, m_sigdata, m_provider, sig, key, m_leaf_hash)
               ? miniscript::Availability::YES
               : miniscript::Availability::NO;
}
