// The JSON reader on any text: what it accepts, the writer turns into text
// that reads back to the same value, compact and indented alike; what it
// refuses leaves a null value.
#include <test/fuzz/util/fuzz.h>

#include <util/json/univalue.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UniValue value;
    if (!value.parse_json(fuzz::AsText(data, size))) {
        FUZZ_CHECK(value.is_null());
        return 0;
    }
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
