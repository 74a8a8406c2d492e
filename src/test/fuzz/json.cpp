// The JSON reader on any text: what it accepts, the writer turns into text
// that reads back to the same value, compact and indented alike, and every
// number and string in it reads through the typed getters; what it refuses
// leaves a null value.
#include <test/fuzz/util/fuzz.h>

#include <util/json/univalue.h>

#include <cstdint>
#include <stdexcept>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UniValue value;
    if (!value.parse_json(fuzz::AsText(data, size))) {
        FUZZ_CHECK(value.is_null());
        return 0;
    }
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
