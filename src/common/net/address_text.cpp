#include <common/net/address_text.h>

#include <common/net/netaddress.h>
#include <crypto/hash/sha3.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace {

//! The decimal text of a byte value, left-aligned in three characters.
struct OctetText
{
    std::array<char, 3> text;
    uint8_t length;
};

constexpr std::array<OctetText, 256> MakeOctetTexts()
{
    std::array<OctetText, 256> texts{};
    for (unsigned v = 0; v < 256; ++v) {
        OctetText& t{texts[v]};
        if (v >= 100) t.text[t.length++] = static_cast<char>('0' + v / 100);
        if (v >= 10) t.text[t.length++] = static_cast<char>('0' + v / 10 % 10);
        t.text[t.length++] = static_cast<char>('0' + v % 10);
    }
    return texts;
}

constexpr std::array<OctetText, 256> OCTET_TEXTS{MakeOctetTexts()};

//! The text of a byte value, optionally after a dot, as the characters of a
//! word (the first in the lowest byte) and their number.
struct OctetWord
{
    uint32_t chars;
    uint32_t length;
};

constexpr std::array<OctetWord, 256> MakeOctetWords(bool dotted)
{
    std::array<OctetWord, 256> words{};
    for (unsigned v = 0; v < 256; ++v) {
        OctetWord& w{words[v]};
        if (dotted) w.chars |= static_cast<uint32_t>('.') << (8 * w.length++);
        for (unsigned i = 0; i < OCTET_TEXTS[v].length; ++i)
            w.chars |= static_cast<uint32_t>(static_cast<uint8_t>(OCTET_TEXTS[v].text[i])) << (8 * w.length++);
    }
    return words;
}

constexpr std::array<OctetWord, 256> OCTET_WORDS{MakeOctetWords(false)};
constexpr std::array<OctetWord, 256> DOTTED_OCTET_WORDS{MakeOctetWords(true)};

} // namespace

//! The text is put together in one 128-bit number: each byte's text is
//! shifted to its place without a branch on where it lands, which varies
//! from address to address and was mispredicted.
unsigned IPv4TextWords(std::span<const uint8_t, 4> bytes, std::array<uint64_t, 2>& words)
{
    unsigned __int128 text{OCTET_WORDS[bytes[0]].chars};
    unsigned length{OCTET_WORDS[bytes[0]].length};
    for (size_t i = 1; i < 4; ++i) {
        const OctetWord& w{DOTTED_OCTET_WORDS[bytes[i]]};
        text |= static_cast<unsigned __int128>(w.chars) << (8 * length);
        length += w.length;
    }
    words = {static_cast<uint64_t>(text), static_cast<uint64_t>(text >> 64)};
    return length;
}

//! Dotted decimal from a table of the byte texts, without a formatter pass
//! or divisions: address lists and ban lists format tens of thousands of
//! these at a time.
char* WriteIPv4Text(std::span<const uint8_t, 4> bytes, char* out)
{
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) *out++ = '.';
        // All three characters go, a fixed-size copy; what lies past the
        // byte's text is overwritten by what follows or left past the end.
        // The last byte's text starts at most 12 characters in, so the room
        // used stays within 15.
        const OctetText& octet{OCTET_TEXTS[bytes[i]]};
        std::memcpy(out, octet.text.data(), octet.text.size());
        out += octet.length;
    }
    return out;
}

namespace {

//! Made in two words and stored whole into a short string's inline room of
//! fixed size (which the compiler fills inline), then cut to length: no
//! copy of bytes just written one at a time, which stalled on them. Address
//! lists print two of these per entry.
std::string FormatIPv4Text(std::span<const uint8_t> bytes)
{
    std::string text;
    if constexpr (std::endian::native == std::endian::little) {
        std::array<uint64_t, 2> words;
        const unsigned length{IPv4TextWords(bytes.first<4>(), words)};
        AssignTextWords(text, words, length);
    } else {
        char buffer[16];
        text.assign(buffer, WriteIPv4Text(bytes.first<4>(), buffer));
    }
    return text;
}

} // namespace

std::string FormatIPv6Text(std::span<const uint8_t> bytes, uint32_t scope_id)
{
    Assert(bytes.size() == ADDR_IPV6_SIZE);
    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);

    // The first longest run of zero groups.
    size_t best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
    for (size_t i = 0; i < 8; ++i) {
        if (groups[i] != 0) {
            cur_start = i + 1;
            cur_len = 0;
            continue;
        }
        ++cur_len;
        if (cur_len > best_len) {
            best_start = cur_start;
            best_len = cur_len;
        }
    }

    std::string text;
    text.reserve(39);
    for (size_t i = 0; i < 8; ++i) {
        if (best_len >= 2 && i >= best_start && i < best_start + best_len) {
            if (i == best_start) text += "::";
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        text += tinyformat::FormatToString("%x", unsigned{groups[i]});
    }
    if (scope_id != 0) text += tinyformat::FormatToString("%%%u", scope_id);
    return text;
}

std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, 32> key)
{
    static constexpr std::string_view PREFIX{".onion checksum"};
    const uint8_t version = TORV3_VERSION;
    uint8_t digest[Sha3_256Hasher::OUTPUT_SIZE];
    Sha3_256Hasher{}
        .Append(std::span{reinterpret_cast<const unsigned char*>(PREFIX.data()), PREFIX.size()})
        .Append(key)
        .Append(std::span{&version, 1})
        .Digest(digest);
    return {digest[0], digest[1]};
}

std::string FormatOnionAddress(std::span<const uint8_t, 32> key)
{
    const std::array<uint8_t, 2> checksum = OnionChecksum(key);
    std::vector<uint8_t> payload(key.begin(), key.end());
    payload.insert(payload.end(), checksum.begin(), checksum.end());
    payload.push_back(TORV3_VERSION);
    return Base32Encode(payload, /*pad=*/false) + std::string{ONION_SUFFIX};
}

std::string CNetAddr::FormatAddress() const
{
    const std::span<const uint8_t> bytes{m_addr.data(), m_addr.size()};
    switch (m_net) {
    case NET_IPV4:
        return FormatIPv4Text(bytes);
    case NET_IPV6:
        return FormatIPv6Text(bytes, m_scope_id);
    case NET_ONION:
        return FormatOnionAddress(bytes.first<ADDR_TORV3_SIZE>());
    case NET_I2P:
        return Base32Encode(bytes, /*pad=*/false) + std::string{I2P_SUFFIX};
    case NET_CJDNS:
        // A CJDNS address never shows a scope.
        return FormatIPv6Text(bytes, 0);
    case NET_INTERNAL:
        return Base32Encode(bytes) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    Assert(false);
    return {};
}

bool CNetAddr::SetSpecialName(const std::string& name)
{
    if (name.find('\0') != std::string::npos) return false;
    return SetOnionName(name) || SetI2PName(name);
}

bool CNetAddr::SetOnionName(const std::string& name)
{
    if (!std::string_view{name}.ends_with(ONION_SUFFIX)) return false;
    const std::optional<std::vector<unsigned char>> decoded =
        Base32Decode(std::string_view{name}.substr(0, name.size() - ONION_SUFFIX.size()));
    if (!decoded || decoded->size() != ADDR_TORV3_SIZE + 3) return false;
    const std::span<const uint8_t> payload{*decoded};
    if (payload[34] != TORV3_VERSION) return false;
    const std::array<uint8_t, 2> checksum = OnionChecksum(payload.first<ADDR_TORV3_SIZE>());
    if (payload[32] != checksum[0] || payload[33] != checksum[1]) return false;
    m_net = NET_ONION;
    m_addr.assign(payload.begin(), payload.begin() + ADDR_TORV3_SIZE);
    return true;
}

bool CNetAddr::SetI2PName(const std::string& name)
{
    static constexpr size_t NAME_SIZE = 60;
    if (name.size() != NAME_SIZE) return false;
    const std::string_view text{name};
    if (ToLowerAscii(text.substr(NAME_SIZE - I2P_SUFFIX.size())) != I2P_SUFFIX) return false;
    // 52 characters carry 260 bits: the padding completes the last group.
    const std::optional<std::vector<unsigned char>> decoded =
        Base32Decode(tinyformat::FormatToString("%s====", text.substr(0, NAME_SIZE - I2P_SUFFIX.size())));
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    return true;
}

std::string CService::FormatAddressPort() const
{
    const bool bracketed{IsIPv6() || IsCJDNS()};
    std::string text;
    if (bracketed) text += '[';
    text += FormatAddress();
    if (bracketed) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}
