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

// Widths and precisions of five digits and more are left out: until the
// formatter bounds them, the stream builds such padding on the stack and
// runs out of it, which would hide everything else this target can find.
bool HasHugeNumber(const std::string& text)
{
    int run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 5) return true;
    }
    return false;
}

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
    if (HasHugeNumber(fmt)) return 0;

    // Up to six arguments; each kind has its own store so that the borrowed
    // references stay valid for the call.
    std::vector<int> ints;
    std::vector<unsigned long long> wides;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<char> chars;
    ints.reserve(6), wides.reserve(6), doubles.reserve(6), texts.reserve(6), chars.reserve(6);
    std::vector<tinyformat::ArgumentRef> args;
    // A '*' takes its width from an argument: keep those below the bound too.
    const bool star = fmt.find('*') != std::string::npos;
    const int count = in.Range(0, 6);
    for (int i = 0; i < count; ++i) {
        switch (in.Range(0, 5)) {
        case 0:
            args.push_back(tinyformat::MakeArgumentRef(ints.emplace_back(in.Range(-1000, 1000))));
            break;
        case 1: {
            const int n = star ? in.Range(-9999, 9999) : in.Integral<int>();
            args.push_back(tinyformat::MakeArgumentRef(ints.emplace_back(n)));
            break;
        }
        case 2: {
            const uint64_t n = star ? in.Range<uint64_t>(0, 9999) : in.Integral<uint64_t>();
            args.push_back(tinyformat::MakeArgumentRef(wides.emplace_back(n)));
            break;
        }
        case 3: {
            const uint64_t bits = in.Integral<uint64_t>();
            double d;
            std::memcpy(&d, &bits, sizeof(d));
            if (star) d = in.Range(-9999, 9999) / 4.0;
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
