// The signer, finaliser and extractor of a partially signed transaction on
// top of the signing machinery, and the updater step that completes output
// records: data moves between the PSBT records and SignatureData.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_SIGN_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_SIGN_H

#include <common/script/psbt_transaction.h>
#include <common/script/signingprovider.h>
#include <common/texts/types.h>
#include <consensus/script/interpreter.h>
#include <util/base/expected.h>

#include <optional>

struct SignatureData;

namespace common {
/** How a PSBT is filled. */
struct PSBTFillOptions
{
    //! Private keys may be used (read by the wallet).
    bool sign{true};
    //! The hash type asked for; absent lets the input or the script decide.
    std::optional<int> sighash_type;
    //! A complete input gets its final script and witness.
    bool finalize{true};
    //! Key origins may be revealed (read by the wallet).
    bool vip32_derivs{true};
};
} // namespace common

/** The input's final data spends its output under the standard flags. The
 *  index must be valid (assertion). */
bool CheckPSBTInputFinalAndValid(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                 const PrecomputedTransactionData* txdata);

/** Signature-hash data of the rebuilt transaction, with every spent output
 *  when all are known; none when no transaction can be built. */
std::optional<PrecomputedTransactionData>
PrecomputePSBTTransactionData(const PartiallySignedTransaction& psbt);

/**
 * Signs one input with the provider (a placeholder signer without `txdata`)
 * and writes what was gathered back into the record. Failures:
 * TX_CANNOT_BE_VALID, INPUTS_MISSING and SIGHASH_MISMATCH change nothing
 * (but a hash type recorded before a failing signature check);
 * NEEDS_MORE_DATA when the input stays incomplete. An index out of range
 * throws std::out_of_range.
 */
util::Expected<void, common::PSBTError> SignPartiallySignedInput(const SigningProvider& provider,
                                                                 PartiallySignedTransaction& psbt, int index,
                                                                 const PrecomputedTransactionData* txdata,
                                                                 const common::PSBTFillOptions& options,
                                                                 SignatureData* out_sigdata = nullptr);

/** Finalises every input it can with the data present; true when all are
 *  final. */
bool FinalizeAllPSBTInputs(PartiallySignedTransaction& psbt);

/** Finalises every input and, when all are final, sets `result` to the
 *  transaction with the final scripts and witnesses. */
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result);

/** Fills the output record with what a would-be spend of the output reveals
 *  from the provider. An index out of range throws std::out_of_range. */
void FillPSBTOutputData(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index);

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_SIGN_H
