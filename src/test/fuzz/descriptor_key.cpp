// Key-expression text in every script context. A parse never aborts; every
// key expression it yields prints (public and private form) to text that
// parses back to the same key; derivation at positions 0 and 2^31 - 1, with
// and without caches, and the normalised text never abort; a negative
// position gives nothing for a ranged key.
#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/script/descriptor_cache.h>
#include <common/script/pubkey_parse.h>
#include <common/script/pubkey_provider.h>
#include <common/script/signingprovider.h>

#include <algorithm>
#include <climits>
#include <span>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    SelectChainParams(ChainType::Main);
    return 0;
}

namespace {

std::vector<std::unique_ptr<PubkeyProvider>> Parse(const std::string& text, ParseScriptContext ctx,
                                                   FlatSigningProvider& out)
{
    uint32_t counter = 0;
    std::string error;
    auto keys = ParsePubkey(counter, std::span<const char>{text.data(), text.size()}, ctx, out, error);
    FUZZ_CHECK(keys.empty() == !error.empty());
    return keys;
}

// The text parses back to one expression that yields the same key.
void CheckReparse(const std::string& text, ParseScriptContext ctx, const PubkeyProvider& key,
                  const FlatSigningProvider& keys)
{
    FlatSigningProvider out;
    const auto again = Parse(text, ctx, out);
    FUZZ_CHECK(again.size() == 1);
    // The marker may differ (canonical and compatibility texts choose one).
    FUZZ_CHECK(again[0]->ToString(PubkeyProvider::StringType::CANONICAL) ==
               key.ToString(PubkeyProvider::StringType::CANONICAL));
    FlatSigningProvider a, b;
    const auto before = key.GetPubKey(0, keys, b);
    const auto after = again[0]->GetPubKey(0, keys, a);
    FUZZ_CHECK(before.has_value() == after.has_value());
    // Under taproot a key may print x-only: only its x coordinate returns.
    if (before && ctx == ParseScriptContext::P2TR) {
        FUZZ_CHECK(std::equal(before->begin() + 1, before->end(), after->begin() + 1, after->end()));
    } else {
        FUZZ_CHECK(before == after);
    }
}

void CheckKey(const PubkeyProvider& key, ParseScriptContext ctx, const FlatSigningProvider& keys)
{
    const FlatSigningProvider nothing;
    CheckReparse(key.ToString(), ctx, key, keys);
    CheckReparse(key.ToString(PubkeyProvider::StringType::CANONICAL), ctx, key, keys);
    CheckReparse(key.ToString(PubkeyProvider::StringType::COMPAT), ctx, key, keys);
    std::string priv;
    key.ToPrivateString(keys, priv);
    FlatSigningProvider priv_keys;
    CheckReparse(priv, ctx, key, keys);

    for (const int pos : {0, INT_MAX}) {
        FlatSigningProvider out;
        DescriptorCache cache;
        const auto pub = key.GetPubKey(pos, keys, out, nullptr, &cache);
        FlatSigningProvider cached_out;
        const auto cached = key.GetPubKey(pos, nothing, cached_out, &cache, nullptr);
        // What the expansion cached gives the same key again.
        if (pub || cached) FUZZ_CHECK(cached == pub);
        key.GetPrivKey(pos, keys, priv_keys);
        std::string normalised;
        key.ToNormalizedString(keys, normalised, &cache);
    }
    if (key.IsRange()) {
        FlatSigningProvider out;
        DescriptorCache cache;
        FUZZ_CHECK(!key.GetPubKey(-1, keys, out, nullptr, &cache));
        FUZZ_CHECK(out.pubkeys.empty() && cache.GetParentXpubs().empty() && cache.GetDerivedXpubs().empty());
    }
    FUZZ_CHECK(key.Clone()->ToString() == key.ToString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const auto ctx = static_cast<ParseScriptContext>(in.Range<int>(0, 5));
    const std::string text = in.RestText();
    if (text.size() > 10000) return 0;
    FlatSigningProvider keys;
    for (const auto& key : Parse(text, ctx, keys))
        CheckKey(*key, ctx, keys);
    return 0;
}
