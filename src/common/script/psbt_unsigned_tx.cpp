#include <common/script/psbt_unsigned_tx.h>

#include <consensus/serialize/serialize.h>
#include <crypto/bytes/common.h>

#include <cstring>

namespace {

const unsigned char* UChars(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

/** Reads the parts of the value without throwing: every check the general
 *  reader makes that could fail is a false result here. */
class LayoutCursor
{
public:
    explicit LayoutCursor(std::span<const std::byte> bytes) : m_rest{bytes} {}

    size_t Remaining() const { return m_rest.size(); }
    std::span<const std::byte> Rest() const { return m_rest; }

    bool Take(size_t n, std::span<const std::byte>& out)
    {
        if (m_rest.size() < n) return false;
        out = m_rest.first(n);
        m_rest = m_rest.subspan(n);
        return true;
    }

    bool ReadUint32(uint32_t& value)
    {
        std::span<const std::byte> at;
        if (!Take(4, at)) return false;
        value = ReadLE32(UChars(at.data()));
        return true;
    }

    /** A canonical compact size of at most MAX_READ_SIZE, as the general
     *  reader accepts. */
    bool ReadCount(uint64_t& value)
    {
        std::span<const std::byte> at;
        if (!Take(1, at)) return false;
        const auto marker{std::to_integer<uint8_t>(at[0])};
        if (marker < 253) {
            value = marker;
            return true;
        }
        const size_t width{marker == 253 ? 2U : marker == 254 ? 4U : 8U};
        if (!Take(width, at)) return false;
        uint64_t v{0};
        for (size_t i{0}; i < width; ++i)
            v |= uint64_t{std::to_integer<uint8_t>(at[i])} << (8 * i);
        const uint64_t smallest{marker == 253 ? 253U : marker == 254 ? 0x10000U : 0x100000000ULL};
        if (v < smallest || v > MAX_READ_SIZE) return false;
        value = v;
        return true;
    }

private:
    std::span<const std::byte> m_rest;
};

bool ReadLayout(std::span<const std::byte> value, UnsignedTxLayout& layout)
{
    LayoutCursor cursor{value};
    if (!cursor.ReadUint32(layout.version)) return false;
    if (!cursor.ReadCount(layout.input_count)) return false;
    if (layout.input_count > cursor.Remaining() / UnsignedTxLayout::INPUT_SIZE) return false;
    if (!cursor.Take(static_cast<size_t>(layout.input_count) * UnsignedTxLayout::INPUT_SIZE, layout.inputs)) {
        return false;
    }
    for (size_t i{0}; i < layout.input_count; ++i) {
        // A scriptSig is left to the general path, which refuses it.
        if (layout.inputs[i * UnsignedTxLayout::INPUT_SIZE + 36] != std::byte{0}) return false;
    }
    if (!cursor.ReadCount(layout.output_count)) return false;
    const std::span<const std::byte> outputs_start{cursor.Rest()};
    for (uint64_t i{0}; i < layout.output_count; ++i) {
        std::span<const std::byte> skipped;
        uint64_t script_size;
        if (!cursor.Take(sizeof(CAmount), skipped) || !cursor.ReadCount(script_size) ||
            !cursor.Take(static_cast<size_t>(script_size), skipped)) {
            return false;
        }
    }
    layout.outputs = outputs_start.first(outputs_start.size() - cursor.Remaining());
    if (!cursor.ReadUint32(layout.lock_time)) return false;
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
    LayoutCursor framing{s.unread()};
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
    LayoutCursor cursor{m_rest};
    std::span<const std::byte> at;
    uint64_t script_size{0};
    (void)cursor.Take(sizeof(CAmount), at);
    amount = static_cast<CAmount>(ReadLE64(UChars(at.data())));
    (void)cursor.ReadCount(script_size);
    (void)cursor.Take(static_cast<size_t>(script_size), at);
    script.assign(UChars(at.data()), UChars(at.data()) + at.size());
    m_rest = cursor.Rest();
}
