// Bech32 and Bech32m text: what decodes encodes back to its lower-case text
// and the error locator finds nothing in it; what does not decode gets a
// reason with in-range positions; any prefix and data round-trip.
#include <test/fuzz/util/fuzz.h>

#include <common/keys/bech32.h>
#include <util/strings/strencodings.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    const auto decoded = bech32::Bech32Decode(text);
    const auto [message, positions] = bech32::Bech32LocateErrors(text);
    if (decoded.encoding != bech32::Encoding::INVALID) {
        FUZZ_CHECK(bech32::Bech32Encode(decoded.encoding, decoded.hrp, decoded.data) == ToLowerAscii(text));
        FUZZ_CHECK(message.empty() && positions.empty());
        for (uint8_t v : decoded.data)
            FUZZ_CHECK(v < 32);
    } else {
        FUZZ_CHECK(decoded.hrp.empty() && decoded.data.empty());
        FUZZ_CHECK(!message.empty());
        int last = -1;
        for (int p : positions) {
            FUZZ_CHECK(p > last && static_cast<size_t>(p) < text.size());
            last = p;
        }
    }

    // A prefix of printable non-upper-case characters and 5-bit values.
    fuzz::Input in{data, size};
    std::string hrp;
    const size_t hrp_len = in.Range<size_t>(1, 20);
    for (size_t i = 0; i < hrp_len; ++i) {
        char c = static_cast<char>(in.Range(33, 126));
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hrp += c;
    }
    std::vector<uint8_t> values;
    while (!in.Empty() && hrp.size() + 7 + values.size() < bech32::CHARLIMIT)
        values.push_back(in.Range(0, 31));
    for (const auto encoding : {bech32::Encoding::BECH32, bech32::Encoding::BECH32M}) {
        const std::string encoded = bech32::Bech32Encode(encoding, hrp, values);
        const auto back = bech32::Bech32Decode(encoded);
        FUZZ_CHECK(back.encoding == encoding && back.hrp == hrp && back.data == values);
    }
    return 0;
}
