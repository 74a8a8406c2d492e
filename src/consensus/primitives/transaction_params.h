// The serialization parameter of transactions and blocks: whether the
// extended form with witness data is written and recognised.
//
// Every transaction is written and read through a parameter stream that
// carries one of the two instances below:
//     stream << TX_FORM_WITNESS(tx);        stream >> TX_FORM_LEGACY(tx);
// and its rule reads the choice with
//     s.template GetParams<TxFormatParams>().allow_witness
#ifndef ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_PARAMS_H
#define ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_PARAMS_H

#include <consensus/serialize/serialize.h>

struct TxFormatParams {
    const bool allow_witness;
    SER_PARAMS_OPFUNC
};

/** The extended form: witness data is written when present and recognised on read. */
inline constexpr TxFormatParams TX_FORM_WITNESS{.allow_witness = true};
/** The legacy form: no witness data, the extended form is never recognised. */
inline constexpr TxFormatParams TX_FORM_LEGACY{.allow_witness = false};

#endif // ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_PARAMS_H
