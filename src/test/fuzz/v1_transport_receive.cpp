// The v1 transport's receive side on untrusted bytes: the first byte picks
// the piece size the bytes are fed in; every piece size must give the same
// messages as feeding everything at once, and every message must respect
// the framing limits.
#include <test/fuzz/util/fuzz.h>

#include <common/net/message_header.h>
#include <node/net/transport.h>
#include <test/fixtures/transport_feed.h>
#include <test/fixtures/transport_helpers.h>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const std::span<const uint8_t> bytes{data + 1, size - 1};
    V1Transport whole_transport{0, test::TEST_MAGIC}, pieces_transport{0, test::TEST_MAGIC};
    const test::FeedOutcome whole = test::FeedTransport(whole_transport, bytes, bytes.size() + 1);
    const test::FeedOutcome pieces = test::FeedTransport(pieces_transport, bytes, step);
    FUZZ_CHECK(whole == pieces);
    for (size_t i = 0; i < whole.payloads.size(); ++i) {
        FUZZ_CHECK(whole.wire_sizes[i] == whole.payloads[i].size() + MessageHeader::HEADER_SIZE);
        FUZZ_CHECK(whole.types[i].size() <= MessageHeader::MESSAGE_TYPE_SIZE || whole.types[i] == "<rejected>");
    }
    return 0;
}
