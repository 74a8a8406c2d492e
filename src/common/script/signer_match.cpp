/*
 * Matches an external signer's fingerprint against the key origins of a PSBT input, ECDSA entries
 * before taproot ones, stopping at the first hit.
 */
#include <common/script/signer_match.h>

#include <common/script/keyorigin.h>
#include <common/script/psbt.h>
#include <util/strings/strencodings.h>

#include <algorithm>

namespace {

bool SameFingerprint(std::span<const unsigned char> fingerprint, const KeyOrigin& origin)
{
    // The length test must come first, as std::equal reads as many origin bytes as the given
    // fingerprint has.
    return fingerprint.size() == sizeof(origin.fingerprint) &&
           std::equal(fingerprint.begin(), fingerprint.end(), std::begin(origin.fingerprint));
}

} // namespace

std::vector<unsigned char> SignerFingerprintBytes(const std::string& fingerprint_text)
{
    // Invalid hex becomes an empty vector, which then fails the length test and matches no input.
    return ParseHexOptional(fingerprint_text).value_or(std::vector<unsigned char>{});
}

bool InputHasSignerFingerprint(std::span<const unsigned char> fingerprint, const PSBTInput& input)
{
    for (const auto& [key, origin] : input.Details().m_vip32_keypaths) {
        if (SameFingerprint(fingerprint, origin)) return true;
    }
    for (const auto& [key, leaves_origin] : input.Details().m_taproot_vip32_keypaths) {
        // Taproot entries pair the leaf hashes with the origin, hence the second member.
        if (SameFingerprint(fingerprint, leaves_origin.second)) return true;
    }
    return false;
}
