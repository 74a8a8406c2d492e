// Poly1305, the one-time authenticator of the ChaCha20-Poly1305 AEAD.
#ifndef ZARNOCK_CRYPTO_CIPHER_POLY1305_H
#define ZARNOCK_CRYPTO_CIPHER_POLY1305_H

#include <cstddef>
#include <cstdint>
#include <span>

/** Poly1305 over a 32-byte one-time key: the first half is r (clamped), the
 *  second s. Append the message in pieces of any size, then Digest once;
 *  Digest zeroes the key-dependent state and the object is not used again.
 *  A key must authenticate one message only. */
class Poly1305
{
public:
    static constexpr size_t KEYLEN = 32;
    static constexpr size_t TAGLEN = 16;

    /** key must hold KEYLEN bytes (asserted). */
    explicit Poly1305(std::span<const std::byte> key);
    /** Absorbs the message bytes (any number, 0 allowed). */
    Poly1305& Append(std::span<const std::byte> data);
    /** Writes the 16-byte tag; out must hold TAGLEN bytes (asserted). */
    void Digest(std::span<std::byte> out);

private:
    /** Absorbs len bytes, a multiple of 16, as whole blocks. */
    void ProcessBlocks(const unsigned char* data, size_t len);
    /** Zeroes r, s1, h and pad once the tag is out. */
    void WipeKeyState();

    // r in two 64-bit words (clamped), s1 = 5 * r1 / 4, the accumulator h in
    // two words and the bits above 2^128, the pad s.
    uint64_t m_r[2];
    uint64_t m_s1;
    uint64_t m_h[3];
    uint64_t m_pad[2];
    size_t m_leftover{0};
    unsigned char m_buffer[16];
    unsigned char m_final{0};
};

#endif // ZARNOCK_CRYPTO_CIPHER_POLY1305_H
