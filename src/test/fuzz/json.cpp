// The JSON reader on any text: what it accepts pairs its surrogate escapes
// only where the halves stand side by side, the writer turns into text that
// reads back to the same value, compact and indented alike, and every number
// and string in it reads through the typed getters; what it refuses leaves a
// null value.
#include <test/fuzz/util/fuzz.h>

#include <util/json/univalue.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Every typed getter on every value of the tree either answers or throws
// the documented error; lookups by each member name find a value of it.
void Walk(const UniValue& value, int depth)
{
    if (value.is_number()) {
        try {
            (void)value.read_double();
        } catch (const std::runtime_error&) {
        }
        try {
            const int64_t n = value.read_int<int64_t>();
            FUZZ_CHECK(UniValue{n}.text() == value.text() || value.text().starts_with("-0"));
        } catch (const std::runtime_error&) {
        }
        try {
            (void)value.read_int<uint64_t>();
        } catch (const std::runtime_error&) {
        }
        UniValue copy;
        copy.assign_number_text(value.text());
        FUZZ_CHECK(copy.text() == value.text());
    }
    if (value.is_string()) {
        UniValue text{value.get_str()};
        UniValue again;
        FUZZ_CHECK(again.parse_json(text.to_json()) && again.get_str() == value.get_str());
    }
    if (value.is_object()) {
        const auto& names = value.member_names();
        FUZZ_CHECK(names.size() == value.size());
        for (const auto& name : names) {
            size_t index = names.size();
            FUZZ_CHECK(value.find_key_index(name, index) && index < names.size() && names[index] == name);
        }
    }
    if (depth > 64) return;
    for (size_t i = 0; i < value.size(); ++i)
        Walk(value[i], depth + 1);
}

// The value of the four hexadecimal digits at the start of `digits`, or
// -1 when there are not four.
int HexQuad(std::string_view digits)
{
    if (digits.size() < 4) return -1;
    int value = 0;
    for (const char c : digits.substr(0, 4)) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + v;
    }
    return value;
}

// In an accepted text every \u escape of a high surrogate is followed at
// once by the \u escape of a low one, and no low one stands alone: the
// halves of a pair are never joined across anything between them. The text
// is valid JSON, so a plain walk over its literals finds every escape.
bool SurrogateEscapesPairUp(std::string_view text)
{
    bool in_literal = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_literal) {
            in_literal = c == '"';
            continue;
        }
        if (c == '"') {
            in_literal = false;
            continue;
        }
        if (c != '\\') continue;
        if (++i == text.size()) return false;
        if (text[i] != 'u') continue;
        const int unit = HexQuad(text.substr(i + 1));
        if (unit < 0) return false;
        i += 4;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text.substr(i + 1, 2) != "\\u") return false;
            const int low = HexQuad(text.substr(i + 3));
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i += 6;
        }
    }
    return !in_literal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UniValue value;
    if (!value.parse_json(fuzz::AsText(data, size))) {
        FUZZ_CHECK(value.is_null());
        return 0;
    }
    FUZZ_CHECK(SurrogateEscapesPairUp(fuzz::AsText(data, size)));
    Walk(value, 0);
    const std::string compact = value.to_json();
    UniValue again;
    FUZZ_CHECK(again.parse_json(compact));
    FUZZ_CHECK(again.kind() == value.kind());
    FUZZ_CHECK(again.to_json() == compact);

    const std::string pretty = value.to_json(2);
    UniValue from_pretty;
    FUZZ_CHECK(from_pretty.parse_json(pretty));
    FUZZ_CHECK(from_pretty.to_json() == compact);

    // A copy writes the same text; a moved-from value keeps its kind.
    UniValue copy = value;
    FUZZ_CHECK(copy.to_json() == compact);
    UniValue moved = std::move(copy);
    FUZZ_CHECK(moved.to_json() == compact);
    FUZZ_CHECK(copy.kind() == value.kind());
    return 0;
}
