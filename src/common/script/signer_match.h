// Whether a PSBT input names an external signer among its key origins. The
// sign operation of the external signer runs this test over every input
// before it hands the PSBT to the signer program, and refuses when no input
// passes.
#ifndef ZARNOCK_COMMON_SCRIPT_SIGNER_MATCH_H
#define ZARNOCK_COMMON_SCRIPT_SIGNER_MATCH_H

#include <span>
#include <string>
#include <vector>

struct PSBTInput;

/** The bytes of a signer's fingerprint text (hex in either case); empty for
 *  text that is not valid hex. */
std::vector<unsigned char> SignerFingerprintBytes(const std::string& fingerprint_text);

/**
 * True when one of the input's VIP32 derivation entries, first those of
 * ECDSA keys and then the taproot ones, each in key order, has a key origin
 * whose 4-byte fingerprint equals `fingerprint`. Fingerprint bytes of any
 * length other than 4 match nothing; derivation paths are not compared.
 * This is the input test of ExternalSigner::InputHasSignerFingerprint.
 */
bool InputHasSignerFingerprint(std::span<const unsigned char> fingerprint, const PSBTInput& input);

#endif // ZARNOCK_COMMON_SCRIPT_SIGNER_MATCH_H
