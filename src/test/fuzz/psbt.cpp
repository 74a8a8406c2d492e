// Partially signed transactions from outside bytes. Whatever decodes is
// written back to bytes that decode to the same bytes again (a fixed point
// after one round), merging a PSBT with itself changes nothing, and
// finalising and extracting never throw.
#include <test/fuzz/util/fuzz.h>

#include <common/keys/key.h>
#include <common/script/psbt_combine.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <consensus/serialize/streams.h>

#include <span>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    return 0;
}

namespace {

std::vector<std::byte> Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return {s.data(), s.data() + s.size()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto decoded{DecodePSBTFromBytes(std::as_bytes(std::span{data, size}))};
    if (!decoded) return 0;
    PartiallySignedTransaction psbt{std::move(*decoded)};

    // Writing drops what the format does not keep (signing data of final
    // inputs, null witness UTXOs, a version record of 0); after that one
    // round the bytes stay as they are.
    std::vector<std::byte> once;
    try {
        once = Encode(psbt);
    } catch (const std::ios_base::failure&) {
        // Only a stored key with an invalid header refuses to be written, and
        // the reader never stores one.
        FUZZ_CHECK(false);
    }
    auto again{DecodePSBTFromBytes(once)};
    FUZZ_CHECK(again);
    FUZZ_CHECK(Encode(*again) == once);

    PartiallySignedTransaction merged{*again};
    if (merged.Merge(*again)) FUZZ_CHECK(Encode(merged) == once);

    CMutableTransaction extracted;
    PartiallySignedTransaction finalised{psbt};
    (void)FinalizeAndExtractPSBT(finalised, extracted);
    (void)psbt.GetUniqueId();
    return 0;
}
