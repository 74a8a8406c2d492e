// The routine both PSBT updating commands run: spent outputs from the node,
// then what a signing provider reveals (and signs) per input and output.
#ifndef ZARNOCK_NODE_RPC_PSBT_FILL_H
#define ZARNOCK_NODE_RPC_PSBT_FILL_H

#include <common/script/psbt_transaction.h>
#include <common/script/signingprovider.h>
#include <consensus/script/script.h>

#include <any>
#include <optional>
#include <string>

/** The script is a witness program, or a pay-to-script-hash whose redeem
 *  script the provider knows and which is one. */
bool IsSegwitOutputScript(const SigningProvider& provider, const CScript& script);

/**
 * Decodes `psbt_text` (-22 "TX decode failed %s"), waits for a running
 * transaction index to reach the tip, gives each input without one its
 * previous transaction from the index or the mempool or else, for segwit
 * outputs, its witness UTXO from the UTXO set seen through the mempool
 * (one batched lookup), then signs every input without final data with
 * `provider` and fills every output. Throws -32603 without a node context,
 * -25 "The transaction cannot be valid" when no transaction can be built,
 * and -22 for the first input whose stored hash type differs from the one
 * to use. Takes cs_main and the mempool lock only inside the lookups.
 */
PartiallySignedTransaction FillAndSignPSBT(const std::string& psbt_text, const std::any& context,
                                           const HidingSigningProvider& provider,
                                           std::optional<int> sighash_type, bool finalize);

#endif // ZARNOCK_NODE_RPC_PSBT_FILL_H
