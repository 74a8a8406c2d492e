// Private keys in their text form and signed messages, on every network.
// An accepted secret formats back to its text; a signed-message check of any
// address, signature and message texts gives one of its results without
// fault, and a message signed with the input's secret checks out as OK for
// the key's address and as not signed for any other message.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/networks.h>

#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <util/strings/string.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::string address = in.Line();
    const std::string signature = in.Line();
    const std::string message = in.RestText();
    const AddressPrefixes& main = fuzz::AllNetworkPrefixes().front();

    for (const AddressPrefixes& prefixes : fuzz::AllNetworkPrefixes()) {
        const CKey key = ParseSecret(address, prefixes);
        if (key.IsValid()) FUZZ_CHECK(FormatSecret(key, prefixes) == std::string{TrimView(address)});
    }
    (void)CheckSignedMessage(address, signature, message, main);

    if (address.size() < 32) return 0;
    CKey key;
    key.Set(std::span{reinterpret_cast<const unsigned char*>(address.data()), 32}, true);
    if (!key.IsValid()) return 0;
    std::string made;
    FUZZ_CHECK(SignMessageCompact(key, message, made));
    const std::string own = FormatDestination(PKHash{key.DerivePubKey()}, main);
    FUZZ_CHECK(CheckSignedMessage(own, made, message, main) == MessageCheckResult::OK);
    FUZZ_CHECK(CheckSignedMessage(own, made, message + "x", main) != MessageCheckResult::OK);
    return 0;
}
