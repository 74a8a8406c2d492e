// The 24-byte header of every message of the plaintext (v1) peer-to-peer
// transport: the network's start bytes, the type name, the payload length
// and a checksum of the payload. The transports frame and unframe messages
// with it and decide whether a received header is acceptable.
#ifndef ZARNOCK_COMMON_NET_MESSAGE_HEADER_H
#define ZARNOCK_COMMON_NET_MESSAGE_HEADER_H

#include <common/chainparams/messagestartchars.h>
#include <consensus/serialize/serialize.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

class MessageHeader
{
public:
    static constexpr size_t MESSAGE_TYPE_SIZE = 12;
    static constexpr size_t CHECKSUM_SIZE = 4;
    static constexpr size_t HEADER_SIZE =
        std::tuple_size_v<MessageStartChars> + MESSAGE_TYPE_SIZE + sizeof(uint32_t) + CHECKSUM_SIZE;
    static_assert(HEADER_SIZE == 24);

    MessageStartChars m_message_start{};
    /** The type name in ASCII, padded with zero bytes; a 12-character name
     *  has no terminator. */
    std::array<char, MESSAGE_TYPE_SIZE> m_msg_type{};
    uint32_t m_payload_size{std::numeric_limits<uint32_t>::max()};
    std::array<uint8_t, CHECKSUM_SIZE> m_checksum{};

    /** Not filled in: zero start bytes and type, size 0xFFFFFFFF, zero checksum. */
    MessageHeader() = default;
    /** Copies the type up to its first zero or 12 characters; a longer type
     *  is a programming error (assertion). The checksum stays zero for the
     *  sender to fill in. */
    MessageHeader(const MessageStartChars& message_start, const std::string& msg_type, uint32_t payload_size);

    /** The type field up to its first zero byte, at most 12 characters. */
    std::string TypeText() const;
    /** Every byte up to the first zero lies in 0x20..0x7E and every byte
     *  after it is zero; an all-zero field is valid (the empty name). */
    bool IsTypeValid() const;

    /** The first 4 bytes of the double SHA-256 of the payload. */
    static std::array<uint8_t, CHECKSUM_SIZE> PayloadChecksum(std::span<const uint8_t> payload);

    SERIALIZE_FIELDS(MessageHeader, obj)
    {
        SER_FIELDS(obj.m_message_start, obj.m_msg_type, obj.m_payload_size, obj.m_checksum);
    }
};

#endif // ZARNOCK_COMMON_NET_MESSAGE_HEADER_H
