// The v2 transport's receive side as a responder. Mode byte 0: the input is
// the peer's raw byte stream (v1 detection, key, garbage scan). Mode 1: a
// peer played with the packet cipher completes a real handshake, and the
// input becomes its packets (contents, decoy flags, garbage length), with
// an optional flipped bit, so that packet decryption and type decoding are
// reached. Feeding in pieces must give what feeding at once gives.
#include <test/fuzz/util/fuzz.h>

#include <common/keys/key.h>
#include <node/net/v2_cipher.h>
#include <node/net/v2_transport.h>
#include <test/fixtures/transport_feed.h>
#include <test/fixtures/transport_helpers.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

const std::array<std::byte, 32> ENTROPY{};

V2Transport MakeResponder()
{
    return V2Transport{0, false, test::KeyFromByte(0x21), ENTROPY, {1, 2, 3}, test::TEST_MAGIC};
}

/** The stream of a peer that completes the handshake with the responder,
 *  then sends the packets the input describes. */
std::vector<uint8_t> ScriptedStream(std::span<const uint8_t> input)
{
    V2Transport responder = MakeResponder();
    V2TransportCipher peer{test::KeyFromByte(0x42), ENTROPY};
    const size_t garbage_len = input.empty() ? 0 : input[0] % 64;
    std::vector<uint8_t> stream(peer.GetOurPubKey().data(), peer.GetOurPubKey().data() + 64);
    stream.insert(stream.end(), garbage_len, 0x55);
    // The responder's key comes out once it has seen our first byte.
    std::span<const uint8_t> first{stream.data(), 1};
    responder.ProcessReceivedBytes(first);
    const auto sent = responder.PeekBytesToSend(false).bytes;
    peer.Initialize(EllSwiftPubKey{std::span<const unsigned char>{sent.data(), 64}}, true, false,
                    &test::TEST_MAGIC);
    const auto term = peer.GetSendGarbageTerminator();
    const auto* t = reinterpret_cast<const uint8_t*>(term.data());
    stream.insert(stream.end(), t, t + term.size());
    const std::vector<uint8_t> garbage(stream.begin() + 64, stream.end() - term.size());

    const auto add_packet = [&](std::span<const uint8_t> contents, bool ignore,
                                std::span<const uint8_t> aad) {
        const size_t start = stream.size();
        stream.resize(start + contents.size() + V2TransportCipher::EXPANSION);
        peer.EncryptPacket(std::as_writable_bytes(std::span{stream}.subspan(start)), std::as_bytes(contents),
                           std::as_bytes(aad), ignore);
    };
    add_packet({}, false, garbage); // the version packet
    if (!input.empty()) input = input.subspan(1);
    // Each packet: a control byte (bit 7: decoy, low 6 bits: length), then contents.
    while (!input.empty()) {
        const uint8_t control = input[0];
        input = input.subspan(1);
        const size_t len = std::min<size_t>(control & 0x3f, input.size());
        add_packet(input.first(len), (control & 0x80) != 0, {});
        input = input.subspan(len);
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const size_t step = 1 + data[1] % 97;
    std::span<const uint8_t> input{data + 3, size - 3};
    std::vector<uint8_t> stream;
    if (data[0] % 2 == 0) {
        stream.assign(input.begin(), input.end());
    } else {
        stream = ScriptedStream(input);
        // data[2]: a bit to flip (0 flips none).
        if (data[2] != 0 && !stream.empty()) stream[data[2] % stream.size()] ^= 1 << (data[2] % 8);
    }
    V2Transport whole = MakeResponder(), pieces = MakeResponder();
    const test::FeedOutcome a = test::FeedTransport(whole, stream, stream.size() + 1);
    const test::FeedOutcome b = test::FeedTransport(pieces, stream, step);
    FUZZ_CHECK(a == b);
    return 0;
}
