// Script numbers: the sign-magnitude stack form and its guarded arithmetic.
#include <consensus/script/script.h>

#include <util/base/check.h>

#include <limits>

scriptnum_error::~scriptnum_error() = default;

ScriptNum::ScriptNum(std::span<const unsigned char> bytes, bool require_minimal, size_t max_size)
{
    if (bytes.size() > max_size) throw scriptnum_error("script number overflow");
    if (require_minimal && !bytes.empty() && (bytes.back() & 0x7f) == 0) {
        // A last byte of 00 or 80 is only needed when the byte before it
        // uses bit 7 itself.
        if (bytes.size() < 2 || (bytes[bytes.size() - 2] & 0x80) == 0) {
            throw scriptnum_error("non-minimally encoded script number");
        }
    }
    // A caller that allows more than 8 bytes must not hand in more: the
    // value would not fit.
    Assert(bytes.size() <= 8);
    if (bytes.empty()) {
        m_value = 0;
        return;
    }
    uint64_t magnitude = 0;
    for (size_t i = 0; i < bytes.size(); ++i) magnitude |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    const uint64_t sign_bit = uint64_t{0x80} << (8 * (bytes.size() - 1));
    if (magnitude & sign_bit) {
        // With the sign cleared the magnitude is below 2^63, so it negates.
        m_value = -static_cast<int64_t>(magnitude & ~sign_bit);
    } else {
        m_value = static_cast<int64_t>(magnitude);
    }
}

std::vector<unsigned char> ScriptNum::Serialize(int64_t value)
{
    std::vector<unsigned char> result;
    if (value == 0) return result;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    while (magnitude) {
        result.push_back(static_cast<unsigned char>(magnitude & 0xff));
        magnitude >>= 8;
    }
    if (result.back() & 0x80) {
        result.push_back(negative ? 0x80 : 0x00);
    } else if (negative) {
        result.back() |= 0x80;
    }
    return result;
}

int ScriptNum::GetInt() const
{
    if (m_value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (m_value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(m_value);
}

ScriptNum ScriptNum::operator+(int64_t rhs) const
{
    ScriptNum result{*this};
    return result += rhs;
}

ScriptNum ScriptNum::operator-(int64_t rhs) const
{
    ScriptNum result{*this};
    return result -= rhs;
}

ScriptNum ScriptNum::operator-() const
{
    Assert(m_value != std::numeric_limits<int64_t>::min());
    return ScriptNum{-m_value};
}

ScriptNum& ScriptNum::operator+=(int64_t rhs)
{
    Assert(rhs == 0 || (rhs > 0 && m_value <= std::numeric_limits<int64_t>::max() - rhs) || (rhs < 0 && m_value >= std::numeric_limits<int64_t>::min() - rhs));
    m_value += rhs;
    return *this;
}

ScriptNum& ScriptNum::operator-=(int64_t rhs)
{
    Assert(rhs == 0 || (rhs > 0 && m_value >= std::numeric_limits<int64_t>::min() + rhs) || (rhs < 0 && m_value <= std::numeric_limits<int64_t>::max() + rhs));
    m_value -= rhs;
    return *this;
}
