/*
 * Checks the text forms of network addresses in both directions, from bytes to text and, for
 * onion, I2P and internal names, from text into an address. Expected texts are built with the
 * standard library or held as literals, so a mistake shared by a writer and its parser would still
 * show. The low-level writers are called directly first, then the same forms are reached through
 * FormatAddress and FormatAddressPort. The refusal tests begin with an address that already holds
 * a value, because a rejected name must leave its target as it was.
 */
#include <common/net/address_text.h>

#include <common/net/netaddress.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/address_builders.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using test_addr::FromBytes;
using test_addr::IPv4;
using test_addr::IPv6;

/** Exposes the scope id, which only socket structures set. */
struct ScopedIPv6 : CNetAddr
{
    // The base part is assigned first and the scope afterwards, so the scope given here is the one
    // that remains.
    ScopedIPv6(const std::string& hex, uint32_t scope)
    {
        static_cast<CNetAddr&>(*this) = IPv6(hex);
        m_scope_id = scope;
    }
    uint32_t Scope() const { return m_scope_id; }
};

// Takes exactly 64 hex digits, which fill the 32 bytes. The size check is an EXPECT because the
// fatal ASSERT macros can only be used in functions that return void.
std::array<uint8_t, 32> Key(const std::string& hex)
{
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    std::array<uint8_t, 32> key{};
    EXPECT_EQ(bytes.size(), key.size());
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// A published v3 onion name and its key; the key bytes were decoded from the
// name independently of this code.
const std::string PUBLISHED_ONION = "duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad.onion";
const std::string PUBLISHED_KEY = "1d04a1d04a338c6e6ae970bfabee49049d6702250984ca950c01673f4ec034ad";
// Bytes 00 01 .. 1f, with its name computed by an independent SHA3-256 and
// base32 implementation from the v3 rules.
const std::string COUNTING_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string COUNTING_ONION = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion";

TEST(AddressText, DottedDecimalOfEveryByteValue)
{
    // Each byte value in each position, beside neighbours of one, two and
    // three digits, against text built by the standard library; the writer
    // may use its 15 characters of room but never more.
    for (unsigned v = 0; v < 256; ++v) {
        const std::array<std::array<uint8_t, 4>, 4> cases{{
            {static_cast<uint8_t>(v), 0, 255, 7},
            {9, static_cast<uint8_t>(v), 10, 99},
            {255, 100, static_cast<uint8_t>(v), 0},
            {1, 23, 200, static_cast<uint8_t>(v)},
        }};
        for (const std::array<uint8_t, 4>& bytes : cases) {
            std::string expected;
            for (size_t i = 0; i < bytes.size(); ++i)
                expected += (i ? "." : "") + std::to_string(bytes[i]);
            std::array<char, 24> room;
            room.fill('#');
            // The text is delimited by the returned end pointer, not by a terminating zero, so the
            // string is built from the two pointers.
            char* const end{WriteIPv4Text(bytes, room.data())};
            EXPECT_EQ(std::string(room.data(), end), expected);
            for (size_t i = 15; i < room.size(); ++i)
                EXPECT_EQ(room[i], '#') << expected << " at " << i;
            // The same text in two words, zero past its end.
            std::array<uint64_t, 2> words{~uint64_t{0}, ~uint64_t{0}};
            // Both words start with all bits set, so zeros found past the text must have been
            // stored by this call and cannot be left over from the initial value.
            const unsigned length{IPv4TextWords(bytes, words)};
            std::string from_words;
            for (unsigned i = 0; i < 16; ++i) {
                // Characters are packed from the low byte upwards, eight to a word. Character 9,
                // for example, is bits 8 to 15 of words[1]. Shifting keeps the check independent
                // of the byte order of the machine.
                const char c{static_cast<char>(words[i / 8] >> (8 * (i % 8)))};
                if (i < length) {
                    from_words += c;
                } else {
                    EXPECT_EQ(c, '\0') << expected << " at " << i;
                }
            }
            EXPECT_EQ(from_words, expected);
            // And the address's own text, made from the words.
            EXPECT_EQ(IPv4(bytes[0], bytes[1], bytes[2], bytes[3]).FormatAddress(), expected);
        }
    }
    EXPECT_EQ(IPv4(255, 255, 255, 255).FormatAddress(), "255.255.255.255");
    EXPECT_EQ(IPv4(0, 0, 0, 0).FormatAddress(), "0.0.0.0");
}

TEST(AddressText, IPv6Compression)
{
    // Groups lose their leading zeros, so 0042 becomes 42, and one run of at least two zero groups
    // becomes "::". In 1:0:0:1::1 the run of three wins over the earlier run of two. An
    // IPv4-mapped address keeps hex groups here: 01020304 ends as 102:304, not as 1.2.3.4.
    const struct
    {
        std::string hex;
        std::string text;
    } cases[] = {
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000000000000001", "::1"},
        {"00010000000000000000000000000000", "1::"},
        {"00010000000000010000000000000001", "1:0:0:1::1"},
        // Equal runs: the first is compressed.
        {"00010000000000010000000000010001", "1::1:0:0:1:1"},
        // A lone zero group stays.
        {"00010000000100010001000100010001", "1:0:1:1:1:1:1:1"},
        {"20010db80000000000000000ff000042", "2001:db8::ff00:42"},
        {"20010db8000000000000ff0000428329", "2001:db8::ff00:42:8329"},
        {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"00000000000000000000ffff01020304", "::ffff:102:304"},
        {"fe800000000000000000000000000001", "fe80::1"},
    };
    for (const auto& c : cases) {
        // Scope 0 means no scope, so no "%" suffix is written.
        EXPECT_EQ(FormatIPv6Text(HexToBytes(c.hex), 0), c.text) << c.hex;
    }
    // A nonzero scope id follows the address in decimal after a percent sign.
    EXPECT_EQ(FormatIPv6Text(HexToBytes("fe800000000000000000000000000001"), 3), "fe80::1%3");
}

// The call runs in a child process that has to abort. The pattern matches the text of the asserted
// expression, so rewording that assertion also means changing this test. The DeathTest suffix
// makes GoogleTest run the suite ahead of ordinary ones, before other tests may have started
// threads.
TEST(AddressTextDeathTest, IPv6TextNeedsSixteenBytes)
{
    EXPECT_DEATH(FormatIPv6Text(std::vector<uint8_t>(4, 1), 0),
                 "Assertion `bytes.size\\(\\) == ADDR_IPV6_SIZE' failed");
}

TEST(AddressText, OnionNames)
{
    EXPECT_EQ(FormatOnionAddress(Key(PUBLISHED_KEY)), PUBLISHED_ONION);
    EXPECT_EQ(FormatOnionAddress(Key(COUNTING_KEY)), COUNTING_ONION);
    // A payload of 32 key bytes, 2 checksum bytes and 1 version byte is 35 bytes or 280 bits,
    // which is exactly 56 base32 characters. With the 6 characters of the suffix that gives 62.
    EXPECT_EQ(COUNTING_ONION.size(), 62u);

    for (const auto& [name, key] :
         {std::pair{PUBLISHED_ONION, PUBLISHED_KEY}, std::pair{COUNTING_ONION, COUNTING_KEY}}) {
        CNetAddr addr;
        // Fatal on failure, since the checks after it only make sense once the name has been
        // taken.
        ASSERT_TRUE(addr.SetSpecialName(name)) << name;
        EXPECT_TRUE(addr.IsOnion());
        // Comparing with an address built straight from the key bytes checks the parser without
        // going through the writer. The next line then closes the circle back to the name.
        EXPECT_EQ(addr, FromBytes(CNetAddr::TORV3, key));
        EXPECT_EQ(addr.FormatAddress(), name);
    }
}

TEST(AddressText, OnionNamesRefused)
{
    std::string wrong_char = COUNTING_ONION;
    // The character at index 10 is 'd' and becomes 'a'. That is still valid base32, so decoding
    // works and the refusal has to come from the checksum, which no longer fits the changed key.
    // The conditional guarantees a change even if the constant were to hold an 'a' there.
    wrong_char[10] = wrong_char[10] == 'a' ? 'b' : 'a';
    // Payload with a valid checksum but version 4.
    const std::vector<uint8_t> key = HexToBytes(COUNTING_KEY);
    std::vector<uint8_t> payload = key;
    const auto checksum = OnionChecksum(std::span<const uint8_t, 32>{key.data(), 32});
    payload.insert(payload.end(), checksum.begin(), checksum.end());
    // The version is the last byte of the payload, after the key and the checksum, where a valid
    // name has 3.
    payload.push_back(4);
    const std::string version_4 = Base32Encode(payload, false) + ".onion";
    std::string upper_suffix = COUNTING_ONION;
    // Positions 56 to 61 hold the suffix, so the base32 part stays intact and only the case of the
    // suffix is tested.
    upper_suffix.replace(56, 6, ".ONION");
    std::string with_nul = COUNTING_ONION;
    // The count and character form of insert puts a real zero byte into the string, which then has
    // 63 characters. Code that stopped at the first zero would see only the five characters before
    // it.
    with_nul.insert(5, 1, '\0');

    // The shorter names probe the length rules. Dropping 8 characters leaves 48, which decode
    // evenly to 30 bytes, so that name is well-formed base32 with too little payload. The appended
    // "x" means the text no longer ends in the suffix.
    for (const std::string& name :
         {wrong_char, version_4, upper_suffix, with_nul, std::string{".onion"}, std::string{"abc.onion"},
          COUNTING_ONION.substr(8), COUNTING_ONION + "x"}) {
        // A fresh address with a known value for each name, so that a parser which clears or
        // partly fills its target before refusing is caught.
        CNetAddr addr = IPv4(1, 2, 3, 4);
        EXPECT_FALSE(addr.SetSpecialName(name)) << name;
        EXPECT_EQ(addr, IPv4(1, 2, 3, 4)) << "unchanged after " << name;
    }

    // The base32 part in upper case, the suffix in lower case, is taken.
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecialName(ToUpperAscii(COUNTING_ONION.substr(0, 56)) + ".onion"));
    EXPECT_EQ(addr.FormatAddress(), COUNTING_ONION);
}

// Taking an onion name replaces the network and the address bytes but not the scope id, which
// stays at 7 although the object was an IPv6 address before.
TEST(AddressText, OnionNameKeepsScopeId)
{
    ScopedIPv6 addr{"fe800000000000000000000000000001", 7};
    ASSERT_TRUE(addr.SetOnionName(COUNTING_ONION));
    EXPECT_EQ(addr.Scope(), 7u);
}

TEST(AddressText, I2PNames)
{
    const std::string name = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p";
    // 32 bytes are 256 bits, which need 52 base32 characters, and ".b32.i2p" adds 8. Unlike an
    // onion name there is no checksum or version, so the characters encode the key alone.
    ASSERT_EQ(name.size(), 60u);
    CNetAddr addr;
    ASSERT_TRUE(addr.SetSpecialName(name));
    EXPECT_TRUE(addr.IsI2P());
    EXPECT_EQ(addr, FromBytes(CNetAddr::I2P, COUNTING_KEY));
    EXPECT_EQ(addr.FormatAddress(), name);
    EXPECT_EQ(FromBytes(CNetAddr::I2P, std::string(64, '0')).FormatAddress(),
              std::string(52, 'a') + ".b32.i2p");

    // The suffix is compared in either case, and so is the base32 part.
    CNetAddr upper;
    // The whole name is raised here, suffix included, whereas an onion name with an upper case
    // suffix is refused.
    EXPECT_TRUE(upper.SetSpecialName(ToUpperAscii(name)));
    EXPECT_EQ(upper, addr);

    // In order: 51 characters, 53 characters, a wrong suffix, a nonzero spare bit, and a character
    // outside the base32 alphabet. The valid name ends in 'q', which is 16 or 10000 in binary, one
    // key bit and four zero bits. An 'r' is 10001 and sets one of those four.
    for (const std::string& bad :
         {name.substr(1), name.substr(0, 51) + "aa.b32.i2p", name.substr(0, 52) + ".b33.i2p",
          // The last character carries 4 unused bits that must be zero.
          name.substr(0, 51) + "r.b32.i2p", name.substr(0, 51) + "1.b32.i2p"}) {
        CNetAddr other = IPv4(1, 2, 3, 4);
        EXPECT_FALSE(other.SetSpecialName(bad)) << bad;
        EXPECT_EQ(other, IPv4(1, 2, 3, 4));
    }
}

TEST(AddressText, FormatAddressPerNetwork)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("abc"));
    // The first 10 bytes of SHA-256("abc") in base32 (computed independently).
    EXPECT_EQ(internal.FormatAddress(), "xj4bnp4pahh6uqkb.internal");
    EXPECT_EQ(IPv4(1, 2, 3, 4).FormatAddress(), "1.2.3.4");
    EXPECT_EQ(IPv4(0, 0, 0, 0).FormatAddress(), "0.0.0.0");
    EXPECT_EQ(IPv4(255, 10, 0, 100).FormatAddress(), "255.10.0.100");
    // A default constructed address is written like the all-zero IPv6 address.
    EXPECT_EQ(CNetAddr{}.FormatAddress(), "::");
    EXPECT_EQ(FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007").FormatAddress(),
              "fc00:1:2:3:4:5:6:7");
    EXPECT_EQ(ScopedIPv6("fe800000000000000000000000000001", 3).FormatAddress(), "fe80::1%3");
}

// Address text that contains colons is put in brackets, as the port could not be told from a last
// group otherwise. IPv4 and onion texts have no colon and go without. A scope suffix belongs to
// the address and stays inside the brackets.
TEST(AddressText, FormatAddressPort)
{
    EXPECT_EQ(CService(IPv4(1, 2, 3, 4), 80).FormatAddressPort(), "1.2.3.4:80");
    EXPECT_EQ(CService(IPv6("20010db8000000000000000000000001"), 8333).FormatAddressPort(),
              "[2001:db8::1]:8333");
    EXPECT_EQ(CService(ScopedIPv6("fe800000000000000000000000000001", 3), 80).FormatAddressPort(),
              "[fe80::1%3]:80");
    EXPECT_EQ(CService(FromBytes(CNetAddr::TORV3, COUNTING_KEY), 9050).FormatAddressPort(),
              COUNTING_ONION + ":9050");
    EXPECT_EQ(CService(FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007"), 1).FormatAddressPort(),
              "[fc00:1:2:3:4:5:6:7]:1");
    EXPECT_EQ(CService{}.FormatAddressPort(), "[::]:0");
}

} // namespace
