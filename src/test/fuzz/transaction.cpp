// Transactions from untrusted bytes, in both forms: what reads writes back to
// the very bytes it was read from, its ids are the hashes of its two forms,
// and the context-free checks run on it without fault.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/tx_check.h>
#include <consensus/rules/validation.h>
#include <consensus/serialize/hash.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace {

template<typename Tx> uint256 HashOf(const Tx& tx, const TxFormatParams& params)
{
    HashWriter hasher;
    hasher << params(tx);
    return hasher.GetHash();
}

/** A span is read in place; the stream reader on the same bytes must agree
 *  on success, on the bytes used and on every field. */
void CheckSameAsStreamRead(std::span<const uint8_t> data, const TxFormatParams& params,
                           const std::optional<std::pair<CMutableTransaction, size_t>>& read)
{
    const auto reference = fuzz::ReadPrefix<CMutableTransaction, DataStream>(
        data, [&](DataStream& s, CMutableTransaction& tx) { s >> params(tx); });
    FUZZ_CHECK(reference.has_value() == read.has_value());
    if (!reference) return;
    const auto& [mtx, used] = *read;
    const CMutableTransaction& expected = reference->first;
    FUZZ_CHECK(used == reference->second);
    FUZZ_CHECK(mtx.version == expected.version && mtx.nLockTime == expected.nLockTime);
    FUZZ_CHECK(mtx.vin == expected.vin && mtx.vout == expected.vout);
    for (size_t i = 0; i < mtx.vin.size(); ++i)
        FUZZ_CHECK(mtx.vin[i].scriptWitness.stack == expected.vin[i].scriptWitness.stack);
}

void CheckForm(std::span<const uint8_t> data, const TxFormatParams& params)
{
    auto read = fuzz::ReadPrefix<CMutableTransaction>(
        data, [&](SpanReader& r, CMutableTransaction& tx) { r >> params(tx); });
    CheckSameAsStreamRead(data, params, read);
    if (!read) return;
    const auto& [mtx, used] = *read;

    // Read into a shared transaction, the ids are hashed from the bytes.
    auto shared = fuzz::ReadPrefix<CTransactionRef>(
        data, [&](SpanReader& r, CTransactionRef& tx) { r >> params(tx); });
    FUZZ_CHECK(shared.has_value() && shared->second == used);

    DataStream again;
    again << params(mtx);
    FUZZ_CHECK(fuzz::SameBytes(again, data, used));

    const CTransaction tx{mtx};
    FUZZ_CHECK(tx.GetHash() == mtx.ComputeTxid());
    FUZZ_CHECK(tx.GetHash().ToUint256() == HashOf(tx, TX_FORM_LEGACY));
    FUZZ_CHECK(tx.GetWitnessHash().ToUint256() == HashOf(tx, TX_FORM_WITNESS));
    FUZZ_CHECK(tx.HasWitness() == mtx.HasWitness());
    FUZZ_CHECK(shared->first->GetHash() == tx.GetHash());
    FUZZ_CHECK(shared->first->GetWitnessHash() == tx.GetWitnessHash());
    FUZZ_CHECK(tx.ComputeTotalSize() == GetSerializeSize(TX_FORM_WITNESS(tx)));
    (void)tx.ToString();
    if (!params.allow_witness) FUZZ_CHECK(!tx.HasWitness());
    if (!tx.HasWitness()) FUZZ_CHECK(tx.GetHash().ToUint256() == tx.GetWitnessHash().ToUint256());

    // A copy back into the mutable form writes the same bytes.
    DataStream copy;
    copy << params(CMutableTransaction{tx});
    FUZZ_CHECK(fuzz::SameBytes(copy, data, used));

    TxValidationState state;
    if (CheckTransaction(tx, state)) {
        FUZZ_CHECK(state.IsValid());
        FUZZ_CHECK(MoneyRange(tx.GetValueOut()));
    } else {
        FUZZ_CHECK(state.IsInvalid());
        try {
            (void)tx.GetValueOut();
        } catch (const std::runtime_error&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    CheckForm(bytes, TX_FORM_WITNESS);
    CheckForm(bytes, TX_FORM_LEGACY);
    return 0;
}
