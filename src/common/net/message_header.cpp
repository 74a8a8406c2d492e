/*
 * Builds the outgoing header and judges the type field of a received one. The constructor stops
 * short of the checksum, which the sender takes from PayloadChecksum and stores itself. TypeText
 * cuts at the first zero byte without judging what follows, so IsTypeValid is the test that
 * refuses a badly padded field.
 */
#include <common/net/message_header.h>

#include <crypto/hash/sha256.h>
#include <util/base/check.h>

#include <algorithm>

MessageHeader::MessageHeader(const MessageStartChars& message_start, const std::string& msg_type,
                             uint32_t payload_size)
    : m_message_start{message_start}, m_payload_size{payload_size}
{
    size_t i = 0;
    // "ping" stops at i = 4 and leaves the other 8 bytes zero from the member initialiser; a
    // 13-character type stops at i = 12 on a non-zero character, which trips the assertion below.
    for (; i < MESSAGE_TYPE_SIZE && msg_type[i] != 0; ++i)
        m_msg_type[i] = msg_type[i];
    // The string's own terminator stands after its last character.
    Assert(msg_type[i] == 0);
}

std::string MessageHeader::TypeText() const
{
    const auto end = std::find(m_msg_type.begin(), m_msg_type.end(), '\0');
    return {m_msg_type.begin(), end};
}

bool MessageHeader::IsTypeValid() const
{
    const auto end = std::find(m_msg_type.begin(), m_msg_type.end(), '\0');
    const bool printable = std::all_of(m_msg_type.begin(), end, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E;
    });
    // The bytes "tx", 0, "a" pass the first test and fail here. A 12-character name leaves this
    // range empty, which counts as valid.
    return printable && std::all_of(end, m_msg_type.end(), [](char c) { return c == 0; });
}

std::array<uint8_t, MessageHeader::CHECKSUM_SIZE>
MessageHeader::PayloadChecksum(std::span<const uint8_t> payload)
{
    uint8_t digest[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher{}.Append(payload.data(), payload.size()).Digest(digest);
    Sha256Hasher{}.Append(digest, sizeof(digest)).Digest(digest);
    std::array<uint8_t, CHECKSUM_SIZE> checksum;
    std::copy_n(digest, CHECKSUM_SIZE, checksum.begin());
    return checksum;
}
