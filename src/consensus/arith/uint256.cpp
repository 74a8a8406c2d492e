#include <consensus/arith/uint256.h>

#include <crypto/bytes/hex_base.h>
#include <util/strings/hex_digits.h>

#include <algorithm>

template<unsigned int BYTES>
std::string FixedBlob<BYTES>::ToReversedHex() const
{
    if constexpr (WIDTH == 32) {
        // Hashes and ids: their digits written straight into the text.
        std::string text(2 * WIDTH, '\0');
        WriteReversedHexDigits(std::span<const unsigned char, 32>{m_data}, text.data());
        return text;
    } else {
        std::array<uint8_t, WIDTH> reversed;
        std::reverse_copy(m_data.begin(), m_data.end(), reversed.begin());
        return BytesToHex(reversed);
    }
}

template class FixedBlob<20>;
template class FixedBlob<32>;

std::optional<uint256> HashFromHex(std::string_view text)
{
    if (text.size() != 2 * uint256::size()) return std::nullopt;
    uint256 result;
    for (unsigned int i = 0; i < uint256::size(); ++i) {
        // Byte i is the pair counted from the end of the text.
        const size_t pos = text.size() - 2 * (i + 1);
        const int hi = HexCharValue(text[pos]);
        const int lo = HexCharValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        result.data()[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return result;
}

std::optional<uint256> HashFromPaddedHex(std::string_view text)
{
    if (text.starts_with("0x")) text.remove_prefix(2);
    const size_t digits = 2 * uint256::size();
    if (text.size() >= digits) return HashFromHex(text);
    std::string padded(digits - text.size(), '0');
    padded += text;
    return HashFromHex(padded);
}
