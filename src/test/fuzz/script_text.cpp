// Script text both ways. Any bytes, as a script, have a parsable text that
// reads back to the same bytes, an assembly text in both modes and a kind,
// and when they pay an address, that address pays to the same bytes; any text
// either reads as a script (whose parsable text reads back to it) or is
// refused with "script parse error".
#include <test/fuzz/util/fuzz.h>

#include <common/keys/addresstype.h>
#include <common/textforms/core_io.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

void CheckScript(const CScript& script)
{
    FUZZ_CHECK(ParseScriptText(ScriptToParsableText(script)) == script);
    (void)ScriptToAsmText(script, false);
    (void)ScriptToAsmText(script, true);

    // An output script with an address is the one its address pays to.
    std::vector<std::vector<unsigned char>> solutions;
    (void)OutputScriptTypeName(ClassifyScript(script, solutions));
    CTxDestination dest;
    if (DestinationFromScript(script, dest)) FUZZ_CHECK(ScriptForDestination(dest) == script);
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
