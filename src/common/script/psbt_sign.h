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
 *  index must be valid (assertion). `unsigned_tx`, when given, must be the
 *  PSBT's BuildUnsignedTx(): callers that walk every input build it once
 *  instead of once per input. */
bool CheckPSBTInputFinalAndValid(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                 const PrecomputedTransactionData* txdata,
                                 const CMutableTransaction* unsigned_tx = nullptr);

/** Signature-hash data of the rebuilt transaction, with every spent output
 *  when all are known; none when no transaction can be built. */
std::optional<PrecomputedTransactionData>
PrecomputePSBTTransactionData(const PartiallySignedTransaction& psbt);

/** The signature-hash data of a PSBT's transaction, worked out the first
 *  time a signature or a script check asks for it: a pass over inputs the
 *  provider cannot sign hashes nothing. The PSBT is borrowed; until the
 *  first Get() it may change only in ways that keep its unsigned
 *  transaction and spent outputs (as signing its inputs does). One thread
 *  at a time. */
class DeferredPSBTTransactionData
{
public:
    explicit DeferredPSBTTransactionData(const PartiallySignedTransaction& psbt) : m_psbt{psbt} {}
    DeferredPSBTTransactionData(const DeferredPSBTTransactionData&) = delete;
    DeferredPSBTTransactionData& operator=(const DeferredPSBTTransactionData&) = delete;

    /** PrecomputePSBTTransactionData of the PSBT, computed once; null when
     *  no transaction can be built. */
    const PrecomputedTransactionData* Get() const;

private:
    const PartiallySignedTransaction& m_psbt;
    mutable bool m_computed{false};
    mutable std::optional<PrecomputedTransactionData> m_data;
};

/**
 * Signs one input with the provider (a placeholder signer without `txdata`)
 * and writes what was gathered back into the record. Failures:
 * TX_CANNOT_BE_VALID, INPUTS_MISSING and SIGHASH_MISMATCH change nothing
 * (but a hash type recorded before a failing signature check);
 * NEEDS_MORE_DATA when the input stays incomplete. An index out of range
 * throws std::out_of_range. `unsigned_tx` as for CheckPSBTInputFinalAndValid
 * (signing an input leaves the unsigned transaction as it is).
 */
util::Expected<void, common::PSBTError> SignPartiallySignedInput(const SigningProvider& provider,
                                                                 PartiallySignedTransaction& psbt, int index,
                                                                 const PrecomputedTransactionData* txdata,
                                                                 const common::PSBTFillOptions& options,
                                                                 SignatureData* out_sigdata = nullptr,
                                                                 const CMutableTransaction* unsigned_tx = nullptr);

/** SignPartiallySignedInput with signature-hash data computed only if the
 *  input's final check or a signature needs it; the results are the same
 *  as with the data computed beforehand. */
util::Expected<void, common::PSBTError> SignPartiallySignedInput(const SigningProvider& provider,
                                                                 PartiallySignedTransaction& psbt, int index,
                                                                 const DeferredPSBTTransactionData& txdata,
                                                                 const common::PSBTFillOptions& options,
                                                                 SignatureData* out_sigdata = nullptr,
                                                                 const CMutableTransaction* unsigned_tx = nullptr);

/** Finalises every input it can with the data present; true when all are
 *  final. Each input counts as a record for the thread's PSBTRecordCheck. */
bool FinalizeAllPSBTInputs(PartiallySignedTransaction& psbt);

/** Finalises every input and, when all are final, sets `result` to the
 *  transaction with the final scripts and witnesses. */
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result);

/** Fills the output record with what a would-be spend of the output reveals
 *  from the provider. An index out of range throws std::out_of_range.
 *  `unsigned_tx`, when given, must be the PSBT's BuildUnsignedTx() (filling
 *  an output leaves it as it is): callers that walk every output build it
 *  once instead of once per output. */
void FillPSBTOutputData(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                        const CMutableTransaction* unsigned_tx = nullptr);

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_SIGN_H
