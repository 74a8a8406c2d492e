// The text encodings of bytes and numbers that RPC parameters, options and
// stored texts use. Hex, Base64 and Base32: what decodes encodes back to the
// same text (in canonical case and without blanks), and any bytes round-trip.
// Integers: an exact reading agrees with the saturating one and with the
// decimal text of its value.
#include <test/fuzz/util/fuzz.h>

#include <crypto/bytes/hex_base.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Lower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string WithoutBlanks(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

template<typename T> void CheckInteger(const std::string& text)
{
    const auto exact = ParseIntegerExact<T>(text);
    if (!exact) return;
    FUZZ_CHECK(ParseDecimalSaturating<T>(text) == *exact);
    FUZZ_CHECK(ParseIntegerExact<T>(std::to_string(*exact)) == exact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    const std::vector<unsigned char> bytes(data, data + size);

    if (const auto hex = ParseHexOptional(text)) {
        FUZZ_CHECK(BytesToHex(*hex) == Lower(WithoutBlanks(text)));
        FUZZ_CHECK(HexToBytes(text) == *hex);
    }
    if (IsHexString(text)) FUZZ_CHECK(HexToBytes(text).size() == text.size() / 2);
    FUZZ_CHECK(ParseHexOptional(BytesToHex(bytes)) == bytes);

    if (const auto b64 = Base64Decode(text)) FUZZ_CHECK(Base64Encode(*b64) == text);
    FUZZ_CHECK(Base64Decode(Base64Encode(bytes)) == bytes);

    if (const auto b32 = Base32Decode(text)) FUZZ_CHECK(Base32Encode(*b32) == Lower(text));
    FUZZ_CHECK(Base32Decode(Base32Encode(bytes)) == bytes);
    FUZZ_CHECK(Base32Encode(bytes, false) == Base32Encode(bytes).substr(0, Base32Encode(bytes).find('=')));

    CheckInteger<uint8_t>(text);
    CheckInteger<uint16_t>(text);
    CheckInteger<int32_t>(text);
    CheckInteger<uint32_t>(text);
    CheckInteger<int64_t>(text);

    int64_t scaled = 0;
    if (ParseScaledDecimal(text, 8, &scaled)) {
        FUZZ_CHECK(scaled > -1'000'000'000'000'000'000LL && scaled < 1'000'000'000'000'000'000LL);
    }
    (void)ParseByteSize(text, 1024);
    return 0;
}
