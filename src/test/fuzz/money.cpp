// Money text both ways: an accepted text is in the money range and its
// formatted form reads back to the same amount; every amount formats, and
// in range reads back.
#include <test/fuzz/util/fuzz.h>

#include <consensus/amount/amount.h>
#include <consensus/amount/moneystr.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    if (const auto amount = ParseAmount(text)) {
        FUZZ_CHECK(MoneyRange(*amount));
        FUZZ_CHECK(ParseAmount(FormatAmount(*amount)) == amount);
        FUZZ_CHECK(text.find('\0') == std::string::npos);
    }

    fuzz::Input in{data, size};
    const auto n = in.Integral<CAmount>();
    const std::string formatted = FormatAmount(n);
    FUZZ_CHECK(formatted.find('.') != std::string::npos);
    const auto back = ParseAmount(formatted);
    if (MoneyRange(n)) {
        FUZZ_CHECK(back == n);
    } else {
        FUZZ_CHECK(!back.has_value());
    }
    return 0;
}
