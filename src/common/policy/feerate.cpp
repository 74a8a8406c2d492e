#include <common/policy/feerate.h>

#include <util/format/tinyformat.h>
#include <util/base/check.h>

#include <algorithm>
#include <limits>

namespace {

/** Fees from 0 up to this bound multiply with any size below 2^31 (and with
 *  1000) inside 64 unsigned bits. */
constexpr CAmount FAST_PATH_FEE_LIMIT = CAmount{1} << 33;

bool OnFastPath(CAmount fee) { return fee >= 0 && fee < FAST_PATH_FEE_LIMIT; }

} // namespace

CFeeRate::CFeeRate(CAmount fee, int32_t size)
{
    if (size > 0) {
        m_fee = fee;
        m_size = size;
    }
}

CAmount CFeeRate::FeeForSize(int32_t size) const
{
    if (m_size == 0) return 0;
    if (OnFastPath(m_fee)) {
        const uint64_t product = static_cast<uint64_t>(m_fee) * static_cast<uint64_t>(size);
        const uint64_t div = static_cast<uint64_t>(m_size);
        return static_cast<CAmount>(product / div + (product % div != 0 ? 1 : 0));
    }
    const __int128 product = static_cast<__int128>(m_fee) * size;
    __int128 result = product / m_size;
    if (product % m_size > 0) ++result;
    // A negative rate must not round a real size to a free transaction.
    if (result == 0 && size != 0 && m_fee < 0) result = -1;
    return static_cast<CAmount>(result);
}

CAmount CFeeRate::FeePerKvb() const
{
    if (m_size == 0) return 0;
    if (OnFastPath(m_fee)) {
        return static_cast<CAmount>(static_cast<uint64_t>(m_fee) * 1000 / static_cast<uint64_t>(m_size));
    }
    const __int128 product = static_cast<__int128>(m_fee) * 1000;
    __int128 result = product / m_size;
    if (product % m_size < 0) --result;
    // A huge fee over a small size (a modified fee raised to the limit) has
    // no per-1000 value in range: clamp it rather than wrap its sign.
    return static_cast<CAmount>(std::clamp<__int128>(result, std::numeric_limits<CAmount>::min(),
                                                     std::numeric_limits<CAmount>::max()));
}

std::string CFeeRate::FormatText(FeeRateText form) const
{
    const CAmount per_kvb = FeePerKvb();
    const char* sign = per_kvb < 0 ? "-" : "";
    // Parts are taken as magnitudes so the sign is written once, in front.
    // The magnitude of a CAmount is kept unsigned: -INT64_MIN does not fit.
    const auto magnitude = [](CAmount v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
    switch (form) {
    case FeeRateText::PER_KVB:
        return tinyformat::FormatToString("%s%d.%0*d %s/%s", sign, magnitude(per_kvb / COIN), 8,
                                          magnitude(per_kvb % COIN), CURRENCY_UNIT, "kvB");
    case FeeRateText::PER_VB:
        return tinyformat::FormatToString("%s%d.%0*d %s/%s", sign, magnitude(per_kvb / 1000), 3,
                                          magnitude(per_kvb % 1000), CURRENCY_ATOM, "vB");
    }
    Assert(false);
    return {};
}

int Compare(const CFeeRate& a, const CFeeRate& b)
{
    const __int128 lhs = static_cast<__int128>(a.m_fee) * b.m_size;
    const __int128 rhs = static_cast<__int128>(b.m_fee) * a.m_size;
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}
