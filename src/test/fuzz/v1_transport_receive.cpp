// The v1 transport's receive side on untrusted bytes: the first byte picks
// the piece size the bytes are fed in; every piece size must give the same
// messages as feeding everything at once, and every message must respect
// the framing limits.
#include <node/p2p/transport.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

const MessageStartChars MAGIC{0xc3, 0x5e, 0x91, 0x0a};

struct Outcome {
    std::vector<std::string> types;
    std::vector<std::vector<std::byte>> payloads;
    std::vector<bool> rejects;
    bool failed{false};
    bool operator==(const Outcome&) const = default;
};

Outcome Run(std::span<const uint8_t> data, size_t step)
{
    V1Transport transport{0, MAGIC};
    Outcome out;
    while (!data.empty() && !out.failed) {
        std::span<const uint8_t> piece = data.first(std::min(step, data.size()));
        data = data.subspan(piece.size());
        while (!piece.empty()) {
            const size_t before = piece.size();
            if (!transport.ProcessReceivedBytes(piece)) {
                out.failed = true;
                break;
            }
            const bool complete = transport.HasCompleteMessage();
            // Progress: bytes are taken unless a message waits to be taken.
            assert(piece.size() < before || complete);
            if (complete) {
                bool reject = false;
                CNetMessage msg = transport.GetReceivedMessage({}, reject);
                assert(msg.payload_size <= MAX_PROTOCOL_MESSAGE_LENGTH);
                assert(msg.payload.size() == msg.payload_size);
                assert(msg.wire_size == msg.payload_size + V1Header::SIZE);
                assert(msg.msg_type.size() <= V1Header::TYPE_SIZE);
                out.types.push_back(msg.msg_type);
                out.payloads.emplace_back(msg.payload.begin(), msg.payload.end());
                out.rejects.push_back(reject);
            }
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const std::span<const uint8_t> bytes{data + 1, size - 1};
    const Outcome whole = Run(bytes, bytes.size() + 1);
    const Outcome pieces = Run(bytes, step);
    assert(whole == pieces);
    return 0;
}
