// The printf-style formatter on any format with arguments of every kind: it
// either writes a text or throws format_error, never anything else; a text
// without conversions, its percent signs doubled, comes out unchanged.
#include <test/fuzz/util/fuzz.h>

#include <util/format/tinyformat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    std::string fmt = in.Line();
    fmt = fmt.substr(0, fmt.find('\0'));

    FUZZ_CHECK(tinyformat::FormatToString(Escaped(fmt).c_str()) == fmt);

    // Up to six arguments; each kind has its own store so that the borrowed
    // references stay valid for the call.
    std::vector<int> ints;
    std::vector<unsigned long long> wides;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<char> chars;
    ints.reserve(6), wides.reserve(6), doubles.reserve(6), texts.reserve(6), chars.reserve(6);
    std::vector<tinyformat::ArgumentRef> args;
    const int count = in.Range(0, 6);
    for (int i = 0; i < count; ++i) {
        switch (in.Range(0, 5)) {
        case 0:
            args.push_back(tinyformat::MakeArgumentRef(ints.emplace_back(in.Range(-1000, 1000))));
            break;
        case 1:
            args.push_back(tinyformat::MakeArgumentRef(ints.emplace_back(in.Integral<int>())));
            break;
        case 2:
            args.push_back(tinyformat::MakeArgumentRef(wides.emplace_back(in.Integral<uint64_t>())));
            break;
        case 3: {
            const uint64_t bits = in.Integral<uint64_t>();
            double d;
            std::memcpy(&d, &bits, sizeof(d));
            args.push_back(tinyformat::MakeArgumentRef(doubles.emplace_back(d)));
            break;
        }
        case 4:
            args.push_back(tinyformat::MakeArgumentRef(texts.emplace_back(in.Line())));
            break;
        case 5:
            args.push_back(tinyformat::MakeArgumentRef(chars.emplace_back(in.Integral<char>())));
            break;
        }
    }
    try {
        const std::string out =
            tinyformat::detail::FormatToStringImpl(fmt.c_str(), args.data(), static_cast<int>(args.size()));
        if (fmt.find('%') == std::string::npos) FUZZ_CHECK(out == fmt);
    } catch (const tinyformat::format_error&) {
    }
    return 0;
}
