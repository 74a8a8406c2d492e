// Extended keys and key paths from text. An accepted extended key formats
// back to its text (without surrounding blanks), its public form parses
// back, and a non-hardened child derived privately matches the one derived
// from the public form. A key path formats to text that parses back to the
// same steps.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/networks.h>

#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <util/strings/keypath.h>
#include <util/strings/string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    return 0;
}

namespace {

void CheckKeyPath(const std::string& text)
{
    std::vector<uint32_t> path;
    if (!ParseKeyPath(text, path)) return;
    for (bool apostrophe : {false, true}) {
        std::vector<uint32_t> again;
        FUZZ_CHECK(ParseKeyPath(FormatKeyPathWithRoot(path, apostrophe), again) && again == path);
        FUZZ_CHECK(FormatKeyPathWithRoot(path, apostrophe) == "m" + FormatKeyPath(path, apostrophe));
    }
    bool hardened = false;
    for (uint32_t step : path)
        hardened |= (step & HARDENED_BIT) != 0;
    FUZZ_CHECK(KeyPathHasHardenedStep(path) == hardened);
}

void CheckPublic(const ExtPubKey& pub, const AddressPrefixes& prefixes, uint32_t child)
{
    const std::string text = FormatExtPubKey(pub, prefixes);
    FUZZ_CHECK(ParseExtPubKey(text, prefixes) == pub);
    unsigned char body[VIP32_EXTKEY_SIZE];
    pub.EncodeBody(body);
    ExtPubKey decoded;
    decoded.DecodeBody(body);
    FUZZ_CHECK(decoded == pub);
    ExtPubKey next;
    if (pub.DeriveChild(next, child & ~HARDENED_BIT)) {
        FUZZ_CHECK(next.pubkey.IsValidPoint() && next.depth == pub.depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint32_t child = in.Integral<uint32_t>();
    const std::string text = in.RestText();
    CheckKeyPath(text);
    // Base58 text may carry blanks around it.
    const std::string trimmed{TrimView(text)};

    for (const AddressPrefixes& prefixes : fuzz::AllNetworkPrefixes()) {
        const CExtKey key = ParseExtKey(text, prefixes);
        if (key.key.IsValid()) {
            FUZZ_CHECK(FormatExtKey(key, prefixes) == trimmed);
            const ExtPubKey pub = key.ToExtPubKey();
            CheckPublic(pub, prefixes, child);
            CExtKey priv_child;
            ExtPubKey pub_child;
            const uint32_t n = child & ~HARDENED_BIT;
            const bool priv_ok = key.DeriveChild(priv_child, n);
            FUZZ_CHECK(priv_ok == pub.DeriveChild(pub_child, n));
            if (priv_ok) FUZZ_CHECK(priv_child.ToExtPubKey() == pub_child);
            CExtKey hardened_child;
            if (key.DeriveChild(hardened_child, child | HARDENED_BIT))
                FUZZ_CHECK(hardened_child.key.IsValid());
        }
        const ExtPubKey pub = ParseExtPubKey(text, prefixes);
        if (pub.pubkey.IsValid()) {
            FUZZ_CHECK(FormatExtPubKey(pub, prefixes) == trimmed);
            CheckPublic(pub, prefixes, child);
        }
    }
    return 0;
}
