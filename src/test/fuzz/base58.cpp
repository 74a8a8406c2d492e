// Base58 and Base58Check text: what decodes encodes back to text that decodes
// to the same bytes (the digits themselves, without surrounding blanks), and
// any bytes encode to text that decodes back to them.
#include <test/fuzz/util/fuzz.h>

#include <common/keys/base58.h>
#include <util/strings/string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    const int limit = 100;

    std::vector<unsigned char> decoded{0xee};
    if (Base58Decode(text, decoded, limit)) {
        FUZZ_CHECK(decoded.size() <= static_cast<size_t>(limit));
        const std::string encoded = Base58Encode(decoded);
        FUZZ_CHECK(std::string{TrimView(text)} == encoded);
        std::vector<unsigned char> again;
        FUZZ_CHECK(Base58Decode(encoded, again, limit) && again == decoded);
    } else {
        FUZZ_CHECK(decoded == std::vector<unsigned char>{0xee});
    }

    std::vector<unsigned char> payload;
    if (Base58CheckDecode(text, payload, limit)) {
        FUZZ_CHECK(payload.size() <= static_cast<size_t>(limit));
        const std::string encoded = Base58CheckEncode(payload);
        std::vector<unsigned char> again;
        FUZZ_CHECK(Base58CheckDecode(encoded, again, limit) && again == payload);
    }

    // Any bytes, both ways.
    const std::vector<unsigned char> bytes(data, data + std::min<size_t>(size, 64));
    std::vector<unsigned char> back;
    FUZZ_CHECK(Base58Decode(Base58Encode(bytes), back, 64) && back == bytes);
    FUZZ_CHECK(Base58CheckDecode(Base58CheckEncode(bytes), back, 64) && back == bytes);
    return 0;
}
