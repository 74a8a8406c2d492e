#include <common/script/psbt_unsigned_tx.h>

#include <consensus/serialize/byte_cursor.h>
#include <consensus/serialize/serialize.h>
#include <crypto/bytes/common.h>

#include <cstring>

namespace {

const unsigned char* UChars(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

/** Takes the next `n` bytes as a span; false (nothing taken) when fewer
 *  are left. */
bool TakeSpan(ByteCursor& cursor, size_t n, std::span<const std::byte>& out)
{
    const std::byte* at;
    if (!cursor.Take(n, at)) return false;
    out = {at, n};
    return true;
}

bool ReadLayout(std::span<const std::byte> value, UnsignedTxLayout& layout)
{
    // Every check the general reader makes that could fail is a false
    // result here.
    ByteCursor cursor{value};
    if (!cursor.ReadInt(layout.version)) return false;
    if (!cursor.ReadCount(layout.input_count)) return false;
    if (layout.input_count > cursor.Remaining() / UnsignedTxLayout::INPUT_SIZE) return false;
    if (!TakeSpan(cursor, static_cast<size_t>(layout.input_count) * UnsignedTxLayout::INPUT_SIZE, layout.inputs)) {
        return false;
    }
    for (size_t i{0}; i < layout.input_count; ++i) {
        // A scriptSig is left to the general path, which refuses it.
        if (layout.inputs[i * UnsignedTxLayout::INPUT_SIZE + 36] != std::byte{0}) return false;
    }
    if (!cursor.ReadCount(layout.output_count)) return false;
    const std::span<const std::byte> outputs_start{cursor.Rest()};
    for (uint64_t i{0}; i < layout.output_count; ++i) {
        const std::byte* skipped;
        uint64_t script_size;
        if (!cursor.Take(sizeof(CAmount), skipped) || !cursor.ReadCount(script_size) ||
            !cursor.Take(static_cast<size_t>(script_size), skipped)) {
            return false;
        }
    }
    layout.outputs = outputs_start.first(outputs_start.size() - cursor.Remaining());
    if (!cursor.ReadInt(layout.lock_time)) return false;
    // The value must hold exactly the transaction.
    return cursor.Remaining() == 0;
}

} // namespace

COutPoint UnsignedTxLayout::PrevoutAt(size_t i) const
{
    const std::byte* at{inputs.data() + i * INPUT_SIZE};
    uint256 hash;
    std::memcpy(hash.data(), at, uint256::size());
    return COutPoint{Txid::FromUint256(hash), ReadLE32(UChars(at + 32))};
}

uint32_t UnsignedTxLayout::SequenceAt(size_t i) const
{
    return ReadLE32(UChars(inputs.data() + i * INPUT_SIZE + 37));
}

std::optional<UnsignedTxLayout> ReadFramedUnsignedTxInPlace(SpanReader& s)
{
    ByteCursor framing{s.unread()};
    uint64_t length;
    if (!framing.ReadCount(length) || length > framing.Remaining()) return std::nullopt;
    UnsignedTxLayout layout;
    if (!ReadLayout(framing.Rest().first(static_cast<size_t>(length)), layout)) return std::nullopt;
    s.ignore(s.size() - framing.Remaining() + static_cast<size_t>(length));
    return layout;
}

void UnsignedTxOutputs::Next(CAmount& amount, CScript& script)
{
    // ReadLayout found every output whole, so each step below succeeds.
    ByteCursor cursor{m_rest};
    uint64_t script_size{0};
    const std::byte* at{nullptr};
    (void)cursor.ReadInt(amount);
    (void)cursor.ReadCount(script_size);
    (void)cursor.Take(static_cast<size_t>(script_size), at);
    script.assign(UChars(at), UChars(at) + static_cast<size_t>(script_size));
    m_rest = cursor.Rest();
}
