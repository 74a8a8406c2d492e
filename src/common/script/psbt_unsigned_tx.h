// The unsigned transaction of a version 0 PSBT read where it lies: its
// inputs and outputs are found in the data and the records are built
// straight from there, with no transaction built in between.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_UNSIGNED_TX_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_UNSIGNED_TX_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

/** Where the parts of an unsigned transaction lie in the data. */
struct UnsignedTxLayout
{
    //! Bytes of one input with an empty scriptSig: outpoint, script length
    //! 0 and sequence.
    static constexpr size_t INPUT_SIZE{32 + 4 + 1 + 4};

    uint32_t version{0};
    uint32_t lock_time{0};
    uint64_t input_count{0};
    uint64_t output_count{0};
    //! input_count inputs of INPUT_SIZE bytes each.
    std::span<const std::byte> inputs;
    //! output_count outputs: amount, script length, script.
    std::span<const std::byte> outputs;

    /** The outpoint and sequence of input i. */
    COutPoint PrevoutAt(size_t i) const;
    uint32_t SequenceAt(size_t i) const;
};

/**
 * Reads a framed unsigned transaction (value length, then the transaction
 * in the legacy form) in its common shape: canonical counts and lengths,
 * every scriptSig empty and the value holding exactly the transaction. The
 * general reader would take the same bytes, find no fault and build the
 * transaction these parts describe. Returns nullopt, consuming nothing,
 * for any other shape; the caller then reads it through the general path,
 * which gives the result or the message.
 */
std::optional<UnsignedTxLayout> ReadFramedUnsignedTxInPlace(SpanReader& s);

/** Walks the outputs of a layout in order. */
class UnsignedTxOutputs
{
public:
    explicit UnsignedTxOutputs(std::span<const std::byte> outputs) : m_rest{outputs} {}
    /** The next output; the layout has been checked, so it is there. */
    void Next(CAmount& amount, CScript& script);

private:
    std::span<const std::byte> m_rest;
};

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_UNSIGNED_TX_H
