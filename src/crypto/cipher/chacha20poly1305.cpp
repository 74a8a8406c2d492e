#include <crypto/cipher/chacha20poly1305.h>

#include <crypto/bytes/common.h>
#include <crypto/memory/cleanse.h>

#include <cassert>

namespace {

/** Appends zero bytes up to the next multiple of 16 after len bytes. */
void PadTo16(Poly1305& poly, size_t len)
{
    static const std::byte zeros[16] = {};
    poly.Append(std::span(zeros).first((16 - len % 16) % 16));
}

/** The RFC 8439 tag. The stream must stand at block 0 of the nonce; its
 *  first 32 bytes are the one-time Poly1305 key, and the stream is left at
 *  block 1. */
void ComputeAeadTag(ChaCha20Stream& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                    std::span<std::byte> tag)
{
    std::byte first_block[ChaCha20Stream::BLOCKLEN];
    chacha20.Keystream(first_block);
    Poly1305 poly{std::span(first_block).first(Poly1305::KEYLEN)};
    poly.Append(aad);
    PadTo16(poly, aad.size());
    poly.Append(cipher);
    PadTo16(poly, cipher.size());
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, cipher.size());
    poly.Append(std::as_bytes(std::span(lengths)));
    poly.Digest(tag);
    SecureWipe(first_block, sizeof(first_block));
}

/** True when the 16 bytes agree; looks at every byte whatever it finds. */
bool TagsEqual(std::span<const std::byte> a, std::span<const std::byte> b)
{
    unsigned diff = 0;
    for (size_t i = 0; i < Poly1305::TAGLEN; ++i) diff |= std::to_integer<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

ChaCha20Poly1305Aead::ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept : m_chacha20(key) {}

void ChaCha20Poly1305Aead::SetKey(std::span<const std::byte> key) noexcept { m_chacha20.SetKey(key); }

void ChaCha20Poly1305Aead::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                   std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                   std::span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()));
    m_chacha20.Seek(nonce, 0);
    ComputeAeadTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), cipher.last(EXPANSION));
}

bool ChaCha20Poly1305Aead::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                   ChaCha20Nonce nonce, std::span<std::byte> plain1,
                                   std::span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.Seek(nonce, 0);
    std::byte expected[EXPANSION];
    ComputeAeadTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected);
    if (!TagsEqual(expected, cipher.last(EXPANSION))) return false;
    // The tag computation left the stream at block 1.
    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void ChaCha20Poly1305Aead::Keystream(ChaCha20Nonce nonce, std::span<std::byte> output) noexcept
{
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Keystream(output);
}

ForwardSecureChaCha20Poly1305::ForwardSecureChaCha20Poly1305(std::span<const std::byte> key,
                                                             uint32_t rekey_interval) noexcept
    : m_aead(key), m_rekey_interval(rekey_interval)
{
    assert(rekey_interval > 0 && rekey_interval < 0xffffffff);
}

void ForwardSecureChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                            std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
{
    m_aead.Encrypt(plain1, plain2, aad, {m_packet_counter, m_rekey_counter}, cipher);
    NextPacket();
}

bool ForwardSecureChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                            std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    const bool ok = m_aead.Decrypt(cipher, aad, {m_packet_counter, m_rekey_counter}, plain1, plain2);
    NextPacket();
    return ok;
}

void ForwardSecureChaCha20Poly1305::NextPacket() noexcept
{
    if (++m_packet_counter != m_rekey_interval) return;
    std::byte next_key[ChaCha20Stream::BLOCKLEN];
    m_aead.Keystream({0xffffffff, m_rekey_counter}, next_key);
    m_aead.SetKey(std::span(next_key).first(KEYLEN));
    SecureWipe(next_key, sizeof(next_key));
    ++m_rekey_counter;
    m_packet_counter = 0;
}
