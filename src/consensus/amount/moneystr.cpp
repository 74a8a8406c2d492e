#include <consensus/amount/moneystr.h>

#include <util/format/tinyformat.h>
#include <util/strings/string.h>

#include <cstdint>

std::string FormatAmount(CAmount n)
{
    // Divide before taking the sign away, so that the most negative value
    // needs no negation of its own.
    int64_t whole{n / COIN};
    int64_t fraction{n % COIN};
    if (n < 0) {
        whole = -whole;
        fraction = -fraction;
    }
    std::string text{tinyformat::FormatToString("%d.%08d", whole, fraction)};

    // Keep at least two decimals: drop a trailing zero only while the
    // character two places before the last one is still a digit.
    size_t end{text.size()};
    while (end >= 3 && text[end - 1] == '0' && text[end - 3] >= '0' && text[end - 3] <= '9') --end;
    text.resize(end);
    if (n < 0) text.insert(0, 1, '-');
    return text;
}

namespace {

constexpr size_t MAX_WHOLE_DIGITS{10};
constexpr size_t MAX_DECIMALS{8};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<CAmount> ParseAmount(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string_view trimmed{TrimView(text)};
    if (trimmed.empty()) return std::nullopt;

    int64_t whole{0};
    size_t whole_digits{0};
    int64_t fraction{0};
    size_t pos{0};
    for (; pos < trimmed.size() && IsDigit(trimmed[pos]); ++pos) {
        if (++whole_digits > MAX_WHOLE_DIGITS) return std::nullopt;
        whole = whole * 10 + (trimmed[pos] - '0');
    }
    if (pos < trimmed.size()) {
        if (trimmed[pos] != '.') return std::nullopt;
        ++pos;
        int64_t unit{COIN / 10};
        for (size_t decimals{0}; pos < trimmed.size(); ++pos, ++decimals) {
            if (!IsDigit(trimmed[pos]) || decimals == MAX_DECIMALS) return std::nullopt;
            fraction += unit * (trimmed[pos] - '0');
            unit /= 10;
        }
    }
    // Ten digits stay far below the 64-bit range, so this cannot overflow.
    const CAmount amount{whole * COIN + fraction};
    if (!MoneyRange(amount)) return std::nullopt;
    return amount;
}
