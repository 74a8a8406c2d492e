// Script text both ways. Any bytes, as a script, have a parsable text that
// reads back to the same bytes and an assembly text in both modes; any text
// either reads as a script (whose parsable text reads back to it) or is
// refused with "script parse error".
#include <test/fuzz/util/fuzz.h>

#include <common/textforms/core_io.h>
#include <consensus/script/script.h>

#include <stdexcept>
#include <string>

namespace {

void CheckScript(const CScript& script)
{
    FUZZ_CHECK(ParseScriptText(ScriptToParsableText(script)) == script);
    (void)ScriptToAsmText(script, false);
    (void)ScriptToAsmText(script, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckScript(CScript(data, data + size));

    CScript parsed;
    try {
        parsed = ParseScriptText(std::string{fuzz::AsText(data, size)});
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::string{e.what()}.starts_with("script parse error"));
        return 0;
    }
    CheckScript(parsed);
    return 0;
}
