// Descriptor text, miniscript included. A parse never aborts and leaves no
// error text when it succeeds; every descriptor it yields prints to
// text that parses back to the same text, and its canonical text parses
// back to a descriptor of the same id; expansion at positions 0 and
// 2^31 - 1 never aborts, a single-typed expansion has the stated script
// size, and every expanded script infers back to a descriptor.
#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/script/descriptor.h>
#include <common/script/signingprovider.h>

#include <climits>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    SelectChainParams(ChainType::Main);
    return 0;
}

namespace {

void CheckExpansion(const Descriptor& desc, const FlatSigningProvider& keys, int pos)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache cache;
    if (!desc.Expand(pos, keys, scripts, out, &cache)) return;
    if (desc.IsSingleType() && desc.ProducesScripts() && scripts.size() == 1 && desc.ScriptSize()) {
        FUZZ_CHECK(*desc.ScriptSize() == static_cast<int64_t>(scripts[0].size()));
    }
    if (!desc.ProducesScripts()) FUZZ_CHECK(scripts.empty());
    for (const CScript& script : scripts) {
        const auto inferred = InferDescriptorFromScript(script, out);
        FUZZ_CHECK(inferred != nullptr);
        (void)inferred->ToString();
    }
    std::vector<CScript> cached;
    FlatSigningProvider cached_out;
    if (desc.ExpandFromCache(pos, cache, cached, cached_out)) FUZZ_CHECK(cached == scripts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::string text = in.RestText();
    if (text.size() > 10000) return 0;
    FlatSigningProvider keys;
    std::string error;
    const auto descs = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    if (!descs.empty()) FUZZ_CHECK(error.empty());
    for (const auto& desc : descs) {
        const std::string printed = desc->ToString();
        FlatSigningProvider again_keys;
        std::string again_error;
        const auto again = ParseDescriptorString(printed, again_keys, again_error, /*require_checksum=*/true);
        FUZZ_CHECK(again.size() == 1);
        FUZZ_CHECK(again[0]->ToString() == printed);
        FUZZ_CHECK(again[0]->ToCanonicalString() == desc->ToCanonicalString());
        // The canonical text writes every hardened step as "h": parsed back,
        // it is the same descriptor, with the same id however it was written.
        FlatSigningProvider canonical_keys;
        std::string canonical_error;
        const auto canonical = ParseDescriptorString(desc->ToCanonicalString(), canonical_keys, canonical_error,
                                                     /*require_checksum=*/true);
        FUZZ_CHECK(canonical.size() == 1);
        FUZZ_CHECK(ComputeDescriptorId(*canonical[0]) == ComputeDescriptorId(*desc));
        std::string priv;
        desc->ToPrivateString(keys, priv);
        std::string normalized;
        desc->ToNormalizedString(keys, normalized);
        CheckExpansion(*desc, keys, 0);
        CheckExpansion(*desc, keys, INT_MAX);
        (void)desc->MaxSatisfactionWeight(true);
        (void)desc->MaxSatisfactionElems();
        (void)desc->CollectWarnings();
    }
    return 0;
}
