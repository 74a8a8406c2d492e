// Signed messages: proof that the holder of a key-hash address's key wrote
// a text. The signature is the Base64 of a 65-byte recoverable signature
// over the message hash.
#ifndef ZARNOCK_COMMON_KEYS_SIGNMESSAGE_H
#define ZARNOCK_COMMON_KEYS_SIGNMESSAGE_H

#include <common/keys/key.h>
#include <common/keys/key_io_prefixes.h>
#include <consensus/arith/uint256.h>

#include <string>

/** The result of checking a signed message. */
enum class MessageCheckResult {
    INVALID_ADDRESS,     //!< the address text is no valid destination
    ADDRESS_WITHOUT_KEY, //!< a valid address, but not a key-hash one
    MALFORMED_SIGNATURE, //!< the signature text is not Base64
    KEY_NOT_RECOVERED,   //!< no key recovers from the signature and hash
    NOT_SIGNED,          //!< the recovered key is not the address's
    OK,
};

/** The outcome of a signing request as the wallet reports it. */
enum class SigningOutcome {
    OK,
    NO_PRIVATE_KEY,
    SIGN_FAILED,
};

/** Double SHA-256 of the serialised magic text and the serialised message. */
uint256 ComputeMessageHash(const std::string& message);

/** Replaces signature with the Base64 signature of message; false (and
 *  signature unchanged) for an invalid key. */
bool SignMessageCompact(const CKey& privkey, const std::string& message, std::string& signature);

/** Checks a Base64 signature of message against a key-hash address of the
 *  network with the given prefixes. */
MessageCheckResult CheckSignedMessage(const std::string& address, const std::string& signature, const std::string& message,
                                      const AddressPrefixes& params);

std::string SigningOutcomeText(SigningOutcome outcome);

#endif // ZARNOCK_COMMON_KEYS_SIGNMESSAGE_H
