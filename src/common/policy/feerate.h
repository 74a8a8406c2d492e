// Fee rates: a fee paid over a size in virtual bytes, held exactly as the
// pair and compared by cross products, never rounded to an amount per 1000
// virtual bytes.
#ifndef ZARNOCK_COMMON_POLICY_FEERATE_H
#define ZARNOCK_COMMON_POLICY_FEERATE_H

#include <consensus/amount/amount.h>
#include <util/names/shared_texts.h>

#include <concepts>
#include <cstdint>
#include <string>

/** The text forms of a fee rate. */
enum class FeeRateText {
    PER_KVB = 0, //!< whole KZQ per 1000 virtual bytes, 8 decimals
    PER_VB = 1,  //!< pellions per virtual byte, 3 decimals
};

/**
 * A fee rate as the pair (fee, size). The size is at least 1, except in the
 * empty rate (0, 0), which the default constructor and a non-positive size
 * give. The pair is not reduced: (1, 1000) and (2, 2000) are distinct pairs
 * that compare equal. A plain value; any thread may use it.
 */
class CFeeRate
{
    CAmount m_fee{0};
    int32_t m_size{0};

public:
    /** The empty rate. */
    constexpr CFeeRate() = default;

    /** An amount per 1000 virtual bytes: the pair (amount, 1000). */
    template<std::integral I>
    explicit constexpr CFeeRate(const I amount_per_kvb) : m_fee{static_cast<CAmount>(amount_per_kvb)}, m_size{1000}
    {
    }

    /** The pair (fee, size) when size > 0, else the empty rate (the fee is
     *  dropped). */
    CFeeRate(CAmount fee, int32_t size);

    /** The fee this rate asks for `size` virtual bytes (size >= 0), rounded
     *  up. A negative rate never yields 0 for a non-zero size. The empty rate
     *  gives 0. */
    CAmount FeeForSize(int32_t size) const;

    /** The fee for 1000 virtual bytes, rounded down and clamped to the
     *  CAmount range. The empty rate gives 0 (it has no size to divide by). */
    CAmount FeePerKvb() const;

    /** "%s%d.%0*d %s/%s" of FeePerKvb: "0.00001234 KZQ/kvB" or
     *  "1.234 pel/vB". Another form value ends the process. */
    std::string FormatText(FeeRateText form = FeeRateText::PER_KVB) const;

    CAmount GetFee() const { return m_fee; }
    int32_t GetSize() const { return m_size; }

    /** The sign of a.fee * b.size - b.fee * a.size, in 128 bits: a rate is
     *  higher the more it pays per virtual byte. The empty rate compares
     *  equal to every rate. */
    friend int Compare(const CFeeRate& a, const CFeeRate& b);

    friend bool operator==(const CFeeRate& a, const CFeeRate& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const CFeeRate& a, const CFeeRate& b) { return Compare(a, b) != 0; }
    friend bool operator<(const CFeeRate& a, const CFeeRate& b) { return Compare(a, b) < 0; }
    friend bool operator<=(const CFeeRate& a, const CFeeRate& b) { return Compare(a, b) <= 0; }
    friend bool operator>(const CFeeRate& a, const CFeeRate& b) { return Compare(a, b) > 0; }
    friend bool operator>=(const CFeeRate& a, const CFeeRate& b) { return Compare(a, b) >= 0; }
};

#endif // ZARNOCK_COMMON_POLICY_FEERATE_H
