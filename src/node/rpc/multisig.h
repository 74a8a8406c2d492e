// Multisig redeem scripts from RPC arguments: a requested k-of-n multisig
// checked against the limits of the system, built, recorded in a signing
// provider and turned into the destination of the requested address type.
#ifndef ZARNOCK_NODE_RPC_MULTISIG_H
#define ZARNOCK_NODE_RPC_MULTISIG_H

#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/script/signingprovider.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>

#include <vector>

//! The most public keys a multisig created through RPC may have.
inline constexpr unsigned int MAX_RPC_MULTISIG_KEYS{20};

/**
 * Builds the bare `required`-of-keys multisig script into `script_out`,
 * records it (and, for the witness types, its witness program script) in
 * `provider` and returns the destination of `type`: LEGACY, P2SH_SEGWIT or
 * BECH32 (callers refuse BECH32M first). Any uncompressed key makes the
 * type LEGACY, whose script may not exceed 520 bytes. Failures throw
 * error objects with code -8.
 */
CTxDestination BuildMultisigRedeemScript(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                         FillableSigningProvider& provider, CScript& script_out);

#endif // ZARNOCK_NODE_RPC_MULTISIG_H
