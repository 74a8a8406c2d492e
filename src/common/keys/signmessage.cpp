/*
 * Signs texts with a private key and checks such signatures against an address alone: the check
 * recovers a public key from the signature and compares its hash with the address's. Both
 * directions share ComputeMessageHash, so changing it invalidates signatures already issued.
 */
#include <common/keys/signmessage.h>

#include <common/keys/addresstype.h>
#include <consensus/serialize/hash.h>
#include <common/keys/key_io.h>
#include <consensus/pubkey/pubkey.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <util/strings/strencodings.h>

#include <variant>
#include <vector>

uint256 ComputeMessageHash(const std::string& message)
{
    HashWriter hasher;
    // The order matters: swapping the two gives a different hash.
    hasher << MessageSigningMagic << message;
    return hasher.GetHash();
}

bool SignMessageCompact(const CKey& privkey, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> sig;
    if (!privkey.SignRecoverable(ComputeMessageHash(message), sig)) return false;
    signature = Base64Encode(sig);
    return true;
}

MessageCheckResult CheckSignedMessage(const std::string& address, const std::string& signature, const std::string& message,
                                      const AddressPrefixes& params)
{
    const CTxDestination dest = ParseDestination(address, params);
    if (!IsValidDestination(dest)) return MessageCheckResult::INVALID_ADDRESS;
    const auto* pkhash = std::get_if<PKHash>(&dest);
    // Tested before the signature is decoded, so a script address with a garbled signature yields
    // ADDRESS_WITHOUT_KEY.
    if (!pkhash) return MessageCheckResult::ADDRESS_WITHOUT_KEY;
    const auto sig = Base64Decode(signature);
    if (!sig) return MessageCheckResult::MALFORMED_SIGNATURE;
    CPubKey pubkey;
    // Recovery alone proves nothing: an altered message usually still yields some key, and only
    // the hash comparison below exposes it as NOT_SIGNED.
    if (!pubkey.RecoverFromCompact(ComputeMessageHash(message), *sig)) return MessageCheckResult::KEY_NOT_RECOVERED;
    if (PKHash{pubkey} != *pkhash) return MessageCheckResult::NOT_SIGNED;
    return MessageCheckResult::OK;
}

std::string SigningOutcomeText(SigningOutcome outcome)
{
    switch (outcome) {
    case SigningOutcome::OK: return "No error";
    case SigningOutcome::NO_PRIVATE_KEY: return "Private key not available";
    case SigningOutcome::SIGN_FAILED: return "Sign failed";
    }
    // Reached only by a value outside the enumerators.
    Assert(false);
    return {};
}
