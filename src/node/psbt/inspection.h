// How far a partially signed transaction is from a finished one, worked out
// from the PSBT alone: no chain, mempool, UTXO set or keys are consulted.
#ifndef ZARNOCK_NODE_PSBT_INSPECTION_H
#define ZARNOCK_NODE_PSBT_INSPECTION_H

#include <common/policy/feerate.h>
#include <common/script/psbt_transaction.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/** What one input still needs, and who acts on it next. */
struct PSBTInputInspection
{
    bool has_utxo{false};
    bool is_final{false};
    PSBTRole next{PSBTRole::CREATOR};
    //! Keys whose derivation path is missing.
    std::vector<CKeyID> missing_pubkeys;
    //! Keys whose signature is missing.
    std::vector<CKeyID> missing_signatures;
    //! hash160 of the missing redeem script; all zero when none is missing.
    uint160 missing_redeem_script;
    //! SHA256 of the missing witness script; all zero when none is missing.
    uint256 missing_witness_script;
};

/** The state of a whole PSBT. A non-empty `error` always comes with no
 *  inputs, no estimates and the role "creator". */
struct PSBTInspection
{
    std::optional<uint64_t> estimated_vsize;
    std::optional<CFeeRate> estimated_feerate;
    std::optional<CAmount> fee;
    std::vector<PSBTInputInspection> inputs;
    PSBTRole next{PSBTRole::CREATOR};
    std::string error;

    /** Forgets everything found so far and keeps only the message. */
    void MarkInvalid(const std::string& message);
};

/** Inspects the PSBT; it is taken by value so the signing passes finalise
 *  the routine's own copy, never the caller's. A given interruption_point
 *  runs before each input of both signing passes (a PSBT may have a
 *  hundred thousand); what it throws ends the inspection. */
PSBTInspection InspectPSBT(PartiallySignedTransaction psbt, const std::function<void()>& interruption_point = {});

#endif // ZARNOCK_NODE_PSBT_INSPECTION_H
