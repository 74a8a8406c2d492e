// The ChaCha20 stream cipher (RFC 8439: 20 rounds, 256-bit key, 32-bit block
// counter, 96-bit nonce) as a block function, a byte stream, and the
// forward-secure stream of the v2 transport. Every class wipes its key
// material on destruction. Sizes that do not fit are programming errors and
// stop the process through an assertion.
#ifndef ZARNOCK_CRYPTO_CIPHER_CHACHA20_H
#define ZARNOCK_CRYPTO_CIPHER_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

/** The 96-bit nonce: first as 4 little-endian bytes, then second as 8. */
using ChaCha20Nonce = std::pair<uint32_t, uint64_t>;

/** The keyed block function over whole 64-byte blocks. The block counter and
 *  nonce first act as one 64-bit block number: a counter that wraps carries
 *  into nonce first. */
class ChaCha20Block
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned BLOCKLEN = 64;

    /** key must be 32 bytes; block counter 0, nonce (0, 0). */
    explicit ChaCha20Block(std::span<const std::byte> key) noexcept;
    ~ChaCha20Block();
    ChaCha20Block(const ChaCha20Block&) = default;
    ChaCha20Block& operator=(const ChaCha20Block&) = default;

    void SetKey(std::span<const std::byte> key) noexcept;
    /** The next block produced is block_counter of nonce. */
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;
    /** Writes output.size() / 64 keystream blocks; the size must be a multiple of 64. */
    void Keystream(std::span<std::byte> output) noexcept;
    /** out_bytes = in_bytes XOR keystream; equal sizes, a multiple of 64. In
     *  place is allowed; other overlaps are not. */
    void Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept;

private:
    /** Words 4 to 15 of the RFC 8439 state: key, block counter, nonce. */
    std::array<uint32_t, 12> m_input;
};

/** ChaCha20 for byte strings of any length: consecutive calls continue one
 *  keystream, so any split of a request gives the same bytes. */
class ChaCha20Stream
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Block::KEYLEN;
    static constexpr unsigned BLOCKLEN = ChaCha20Block::BLOCKLEN;

    explicit ChaCha20Stream(std::span<const std::byte> key) noexcept : m_block(key) {}
    ~ChaCha20Stream();
    ChaCha20Stream(const ChaCha20Stream&) = default;
    ChaCha20Stream& operator=(const ChaCha20Stream&) = default;

    /** New key, block counter 0, nonce (0, 0); buffered keystream dropped and wiped. */
    void SetKey(std::span<const std::byte> key) noexcept;
    /** Positions the keystream; buffered bytes from before are dropped. */
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;
    void Keystream(std::span<std::byte> output) noexcept;
    /** output = input XOR the next keystream bytes; equal sizes, in place allowed. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20Block m_block;
    std::array<std::byte, BLOCKLEN> m_buffer{};
    unsigned m_buffered{0}; //!< unused keystream at the end of m_buffer (0 to 63)
};

/** One continuous keystream over a sequence of chunks; after every
 *  rekey_interval chunks the key is replaced by the next 32 keystream bytes
 *  and the keystream restarts at nonce (0, number of rekeys). */
class ForwardSecureChaCha20
{
public:
    static constexpr unsigned KEYLEN = 32;

    ForwardSecureChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
        : m_stream(key), m_rekey_interval(rekey_interval)
    {
    }

    /** Encrypts or decrypts one chunk (any length, empty included: every call
     *  counts towards the interval). Equal sizes, in place allowed. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20Stream m_stream;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // ZARNOCK_CRYPTO_CIPHER_CHACHA20_H
