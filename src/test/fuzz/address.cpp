// Address text on every network: an accepted text formats back to itself
// (Bech32 in lower case, Base58 without surrounding blanks) and its output script leads back to the same
// destination; a refused text always has a reason.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/networks.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <consensus/script/script.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <string>
#include <variant>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    for (const AddressPrefixes& prefixes : fuzz::AllNetworkPrefixes()) {
        std::string error;
        std::vector<int> positions;
        const CTxDestination dest = ParseDestination(text, prefixes, error, &positions);
        FUZZ_CHECK(IsValidDestinationText(text, prefixes) == IsValidDestination(dest));
        for (int p : positions)
            FUZZ_CHECK(p >= 0 && static_cast<size_t>(p) < text.size());
        if (!IsValidDestination(dest)) {
            FUZZ_CHECK(!error.empty());
            continue;
        }
        FUZZ_CHECK(error.empty());
        const std::string formatted = FormatDestination(dest, prefixes);
        // Base58 text may carry blanks around it.
        const std::string trimmed{TrimView(text)};
        FUZZ_CHECK(formatted == trimmed || formatted == ToLowerAscii(trimmed));
        FUZZ_CHECK(ParseDestination(formatted, prefixes) == dest);

        const CScript script = ScriptForDestination(dest);
        FUZZ_CHECK(!script.empty());
        CTxDestination from_script;
        FUZZ_CHECK(DestinationFromScript(script, from_script));
        FUZZ_CHECK(from_script == dest);
    }
    return 0;
}
