/*
 * Checks the 24-byte header in front of a peer-to-peer message: 4 start bytes, 12 type bytes
 * padded with zeros, a 4-byte payload size and a 4-byte checksum. The tests compare hex, where a
 * byte takes two digits, so the type begins at digit 8 and the size at digit 32. Whether the type
 * bytes are acceptable is a separate question, which IsTypeValid answers on a filled header.
 */
#include <common/net/message_header.h>

#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/stream_checks.h>
#include <util/names/message_types.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using test_stream::ExpectStreamFailure;
using test_stream::HexOf;

const MessageStartChars START{0xf9, 0xbe, 0xb4, 0xd9};

// Fills the type field directly, past the constructor, so that malformed bytes can be tested. The
// hex must spell exactly 12 bytes, because they are copied over the whole field.
MessageHeader WithTypeBytes(const std::string& hex)
{
    MessageHeader header;
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    EXPECT_EQ(bytes.size(), MessageHeader::MESSAGE_TYPE_SIZE);
    std::memcpy(header.m_msg_type.data(), bytes.data(), bytes.size());
    return header;
}

TEST(MessageHeader, DefaultIsNotFilledIn)
{
    const MessageHeader header;
    // The size starts as ffffffff, so an unfilled header differs from one with an empty payload,
    // whose size is 0.
    EXPECT_EQ(HexOf(header), std::string(32, '0') + "ffffffff" + "00000000");
}

TEST(MessageHeader, VerackWithEmptyPayload)
{
    MessageHeader header{START, "verack", 0};
    // The constructor is not given the payload, so the checksum has to be set separately; for an
    // empty payload it is 5df6e0e2, not zero.
    header.m_checksum = MessageHeader::PayloadChecksum({});
    const std::string hex = HexOf(header);
    EXPECT_EQ(hex, "f9beb4d9"
                   "76657261636b000000000000"
                   "00000000"
                   "5df6e0e2");
    EXPECT_EQ(hex.size(), 2 * MessageHeader::HEADER_SIZE);

    const std::vector<uint8_t> bytes = HexToBytes(hex);
    SpanReader reader{std::span<const uint8_t>{bytes}};
    MessageHeader back;
    reader >> back;
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(back.TypeText(), "verack");
    EXPECT_EQ(back.m_message_start, START);
    EXPECT_EQ(back.m_payload_size, 0u);
    EXPECT_EQ(back.m_checksum, header.m_checksum);

    // Reading needs all 24 bytes.
    ExpectStreamFailure(
        [&] {
            SpanReader short_reader{std::span<const uint8_t>{bytes}.first(23)};
            MessageHeader h;
            short_reader >> h;
        },
        "SpanReader::read(): end of data");
}

TEST(MessageHeader, ChecksumIsDoubleSha256Prefix)
{
    // SHA-256(SHA-256("hello")) = 9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50.
    const std::string hello = "hello";
    const auto checksum = MessageHeader::PayloadChecksum(
        std::span{reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    EXPECT_EQ(BytesToHex(checksum), "9595c9df");
}

TEST(MessageHeader, PayloadSizeIsLittleEndian)
{
    const MessageHeader header{START, "block", 0x01020304};
    EXPECT_EQ(HexOf(header).substr(32, 8), "04030201");
}

TEST(MessageHeader, TwelveCharacterTypeHasNoTerminator)
{
    const MessageHeader header{START, "abcdefghijkl", 1};
    EXPECT_EQ(header.TypeText(), "abcdefghijkl");
    EXPECT_TRUE(header.IsTypeValid());
    EXPECT_EQ(HexOf(header).substr(8, 24), "6162636465666768696a6b6c");
    // Every name in the list has to fit in 12 printable characters, or the constructor would abort
    // or the validity check fail.
    for (const std::string& type : NetMessageTypeList) {
        const MessageHeader known{START, type, 0};
        EXPECT_EQ(known.TypeText(), type);
        EXPECT_TRUE(known.IsTypeValid()) << type;
    }
}

TEST(MessageHeaderDeathTest, OverlongTypeAborts)
{
    // The thirteenth character stands where the constructor accepts only a terminating zero.
    EXPECT_DEATH(MessageHeader(START, "abcdefghijklm", 0), "Assertion `msg_type\\[i\\] == 0' failed");
}

TEST(MessageHeader, TypeValidity)
{
    // The rule behind the table: bytes from 0x20 to 0x7E, and after the first zero nothing but
    // zeros.
    const struct
    {
        std::string hex;
        bool valid;
    } cases[] = {
        {"000000000000000000000000", true},  // the empty name
        {"76657261636b000000000000", true},  // "verack"
        {"7665720061636b0000000000", false}, // "ver" 00 "ack"
        {"76657200000000000000006b", false}, // a byte after the padding
        {"76657f000000000000000000", false}, // 0x7F
        {"76651f000000000000000000", false}, // 0x1F
        {"766580000000000000000000", false}, // 0x80 and above
        {"207e00000000000000000000", true},  // the printable bounds
        {"7e7e7e7e7e7e7e7e7e7e7e7e", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithTypeBytes(c.hex).IsTypeValid(), c.valid) << c.hex;
    // The text stops at the first zero byte, so an invalid field can read like an ordinary name;
    // IsTypeValid is needed to notice the rest.
    EXPECT_EQ(WithTypeBytes("7665720061636b0000000000").TypeText(), "ver");
}

} // namespace
