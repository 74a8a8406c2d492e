// Peer bloom filters as a "filterload" message brings them, then used the way
// the node uses one: any bytes either fail to read or give a filter that
// writes back to the same bytes; within the limits, a key added is a key
// held, and matching a transaction from the rest of the input never faults
// and, once true, stays true for the same transaction.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <common/bloom/bloom.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    auto read = fuzz::ReadPrefix<PeerBloomFilter>(bytes, [](SpanReader& r, PeerBloomFilter& f) { r >> f; });
    if (!read) return 0;
    auto& [filter, used] = *read;
    DataStream again;
    again << filter;
    FUZZ_CHECK(fuzz::SameBytes(again, bytes, used));
    if (!filter.IsWithinLimits()) return 0;

    const auto rest = bytes.subspan(used);
    const std::vector<unsigned char> key(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 40));
    if (filter.ByteCount() > 0) {
        filter.AddKey(key);
        FUZZ_CHECK(filter.HasKey(key));
    }

    auto tx = fuzz::ReadPrefix<CMutableTransaction>(
        rest, [](SpanReader& r, CMutableTransaction& t) { r >> TX_FORM_WITNESS(t); });
    if (!tx) return 0;
    const CTransaction transaction{tx->first};
    if (filter.MatchAndUpdate(transaction)) FUZZ_CHECK(filter.MatchAndUpdate(transaction));
    for (uint32_t i = 0; i < transaction.vout.size() && i < 4; ++i)
        (void)filter.HasOutPoint({transaction.GetHash(), i});
    return 0;
}
