// Fixed-width opaque hashes: uint256 (32 bytes) and uint160 (20 bytes).
//
// A blob is its bytes in storage order and nothing else. Byte 0 is the first
// byte serialized and hashed; blobs compare bytewise from byte 0 (memcmp
// order); the hex text shows the bytes from the last to the first, the
// conventional display order of hashes.
#ifndef ZARNOCK_CONSENSUS_ARITH_UINT256_H
#define ZARNOCK_CONSENSUS_ARITH_UINT256_H

#include <crypto/bytes/common.h>
#include <consensus/serialize/span.h>

#include <array>
#include <cassert>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

template<unsigned int BYTES>
class FixedBlob
{
protected:
    static constexpr unsigned int WIDTH = BYTES;
    std::array<uint8_t, WIDTH> m_data;

public:
    /** All bytes zero. */
    constexpr FixedBlob() : m_data{} {}
    /** Byte 0 is v, the others zero. */
    constexpr explicit FixedBlob(uint8_t v) : m_data{v} {}
    /** The span must hold exactly WIDTH bytes; anything else ends the process. */
    constexpr explicit FixedBlob(std::span<const uint8_t> vch)
    {
        assert(vch.size() == WIDTH);
        for (unsigned int i = 0; i < WIDTH; ++i) m_data[i] = vch[i];
    }

    constexpr bool IsNull() const
    {
        for (uint8_t b : m_data) {
            if (b != 0) return false;
        }
        return true;
    }
    constexpr void SetNull() { m_data.fill(0); }

    /** -1, 0 or 1: the sign of a bytewise unsigned comparison from byte 0 on. */
    int Compare(const FixedBlob& other) const
    {
        const int r = std::memcmp(m_data.data(), other.m_data.data(), WIDTH);
        return (r > 0) - (r < 0);
    }
    friend bool operator==(const FixedBlob& a, const FixedBlob& b) { return a.Compare(b) == 0; }
    friend std::strong_ordering operator<=>(const FixedBlob& a, const FixedBlob& b) { return a.Compare(b) <=> 0; }

    /** The bytes from the last to the first as lower-case hex digits. */
    std::string ToReversedHex() const;
    std::string HexText() const { return ToReversedHex(); }

    constexpr uint8_t* data() { return m_data.data(); }
    constexpr const uint8_t* data() const { return m_data.data(); }
    constexpr uint8_t* begin() { return m_data.data(); }
    constexpr uint8_t* end() { return m_data.data() + WIDTH; }
    constexpr const uint8_t* begin() const { return m_data.data(); }
    constexpr const uint8_t* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    /** The little-endian 64-bit word at bytes 8*pos .. 8*pos + 7. */
    uint64_t GetUint64(int pos) const { return ReadLE64(m_data.data() + pos * 8); }

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(MakeByteSpan(m_data));
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(MakeWritableByteSpan(m_data));
    }
};

/** A 160-bit hash (key and script ids). */
class uint160 : public FixedBlob<20>
{
public:
    using FixedBlob<20>::FixedBlob;
    constexpr uint160() = default;
};

/** A 256-bit hash (transaction and block ids, merkle roots, checksums). */
class uint256 : public FixedBlob<32>
{
public:
    using FixedBlob<32>::FixedBlob;
    constexpr uint256() = default;

    static const uint256 ZERO;
    static const uint256 ONE;
};

inline constexpr uint256 uint256::ZERO{};
inline constexpr uint256 uint256::ONE{1};

/** Exactly 64 hex digits (either case), the last pair becoming byte 0; any
 *  other text gives nothing. */
std::optional<uint256> HashFromHex(std::string_view text);

/** Drops one leading "0x" (lower-case x only), left-pads a shorter text
 *  with '0' to 64 digits, then parses it with HashFromHex. The empty text is
 *  the zero hash; a longer text fails unless it is exactly 64 digits. */
std::optional<uint256> HashFromPaddedHex(std::string_view text);

#endif // ZARNOCK_CONSENSUS_ARITH_UINT256_H
