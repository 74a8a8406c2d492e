// The compact block bodies peers send: "cmpctblock" and "getblocktxn". Any
// bytes either fail to read or give a body that writes back to the bytes it
// was read from, within the 16-bit bounds on positions.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <common/net/blockencodings.h>
#include <consensus/serialize/streams.h>

#include <cstdint>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};

    auto block = fuzz::ReadPrefix<CBlockHeaderAndShortTxIDs>(
        bytes, [](SpanReader& r, CBlockHeaderAndShortTxIDs& b) { r >> b; });
    if (block) {
        const auto& [body, used] = *block;
        FUZZ_CHECK(body.TotalTxCount() <= std::numeric_limits<uint16_t>::max());
        for (uint64_t id : body.short_ids)
            FUZZ_CHECK(id < (uint64_t{1} << 48));
        for (const auto& prefilled : body.prefilled_txs)
            FUZZ_CHECK(prefilled.tx != nullptr);
        DataStream again;
        again << body;
        FUZZ_CHECK(fuzz::SameBytes(again, bytes, used));
    }

    auto request = fuzz::ReadPrefix<BlockTransactionsRequest>(
        bytes, [](SpanReader& r, BlockTransactionsRequest& req) { r >> req; });
    if (request) {
        const auto& [req, used] = *request;
        // The differential form only expresses strictly rising positions.
        for (size_t i = 1; i < req.tx_indexes.size(); ++i)
            FUZZ_CHECK(req.tx_indexes[i] > req.tx_indexes[i - 1]);
        DataStream again;
        again << req;
        FUZZ_CHECK(fuzz::SameBytes(again, bytes, used));
    }
    return 0;
}
