// The ChaCha20-Poly1305 AEAD of RFC 8439 with a plaintext in two pieces, and
// its forward-secure form for the encrypted peer transport.
#ifndef ZARNOCK_CRYPTO_CIPHER_CHACHA20POLY1305_H
#define ZARNOCK_CRYPTO_CIPHER_CHACHA20POLY1305_H

#include <crypto/cipher/chacha20.h>
#include <crypto/cipher/poly1305.h>

#include <cstddef>
#include <cstdint>
#include <span>

/** ChaCha20-Poly1305 over one key. The plaintext is given as two pieces that
 *  are encrypted as one concatenated string, followed by the 16-byte tag.
 *  A nonce must never be used twice under one key. */
class ChaCha20Poly1305Aead
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned EXPANSION = Poly1305::TAGLEN;

    /** key must be 32 bytes (asserted). */
    explicit ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept;
    void SetKey(std::span<const std::byte> key) noexcept;

    /** cipher = ChaCha20(plain1 || plain2) || tag over aad and the ciphertext.
     *  cipher must hold exactly plain1 + plain2 + EXPANSION bytes (asserted). */
    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                 std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept;

    /** Checks the tag in constant time; only when it is valid are plain1 and
     *  plain2 written (with the first and the rest of the plaintext) and true
     *  returned. On a bad tag the outputs are untouched. The sizes of plain1
     *  and plain2 must add up to cipher - EXPANSION (asserted). */
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;

    /** The keystream of nonce from block 1, the blocks that encrypt. */
    void Keystream(ChaCha20Nonce nonce, std::span<std::byte> output) noexcept;

private:
    ChaCha20Stream m_chacha20;
};

/** The forward-secure AEAD: packet k under the j-th key uses nonce (k, j);
 *  after rekey_interval packets the key is replaced by keystream of nonce
 *  (0xffffffff, j). Every Encrypt and every Decrypt, also one whose tag did
 *  not verify, counts as one packet, so both ends stay in step. */
class ForwardSecureChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN = ChaCha20Poly1305Aead::KEYLEN;
    static constexpr unsigned EXPANSION = ChaCha20Poly1305Aead::EXPANSION;

    /** rekey_interval must lie in 1 .. 0xfffffffe (asserted): larger or zero
     *  would let a packet's nonce coincide with the rekey nonce. */
    ForwardSecureChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;

    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                 std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept;
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, std::span<std::byte> plain1,
                 std::span<std::byte> plain2) noexcept;

private:
    /** Counts a packet and replaces the key when the interval is reached. */
    void NextPacket() noexcept;

    ChaCha20Poly1305Aead m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // ZARNOCK_CRYPTO_CIPHER_CHACHA20POLY1305_H
