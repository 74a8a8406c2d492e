#include <crypto/cipher/chacha20poly1305.h>

#include <crypto/bytes/common.h>
#include <crypto/memory/cleanse.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

/** Appends zero bytes up to the next multiple of 16 after len bytes. */
void PadTo16(Poly1305& poly, size_t len)
{
    static const std::byte zeros[16] = {};
    poly.Append(std::span(zeros).first((16 - len % 16) % 16));
}

/** Blocks 0 to 3 of a nonce, made in one four-block pass: block 0 holds the
 *  one-time Poly1305 key, blocks 1 to 3 encrypt the first 192 bytes. Short
 *  packets thus need one pass, and the rest of a longer one starts on a block
 *  boundary. */
constexpr size_t FIRST_BLOCKS = 4 * ChaCha20Stream::BLOCKLEN;
constexpr size_t HEAD = FIRST_BLOCKS - ChaCha20Stream::BLOCKLEN;

/** The RFC 8439 tag under the one-time key. */
void ComputeAeadTag(std::span<const std::byte> poly_key, std::span<const std::byte> aad,
                    std::span<const std::byte> cipher, std::span<std::byte> tag)
{
    Poly1305 poly{poly_key.first(Poly1305::KEYLEN)};
    poly.Append(aad);
    PadTo16(poly, aad.size());
    poly.Append(cipher);
    PadTo16(poly, cipher.size());
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, cipher.size());
    poly.Append(std::as_bytes(std::span(lengths)));
    poly.Digest(tag);
}

void XorInto(std::span<const std::byte> a, const std::byte* key, std::span<std::byte> out)
{
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ key[i];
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
    const std::span<std::byte> body = cipher.first(cipher.size() - EXPANSION);
    // One contiguous plaintext, encrypted in place (either piece may already
    // sit at its place in the output).
    if (!plain2.empty()) std::memmove(body.data() + plain1.size(), plain2.data(), plain2.size());
    if (!plain1.empty()) std::memmove(body.data(), plain1.data(), plain1.size());

    std::byte first[FIRST_BLOCKS];
    m_chacha20.Seek(nonce, 0);
    m_chacha20.Keystream(first);
    const size_t head = std::min(body.size(), HEAD);
    XorInto(body.first(head), first + ChaCha20Stream::BLOCKLEN, body.first(head));
    if (body.size() > head) m_chacha20.Crypt(body.subspan(head), body.subspan(head));
    ComputeAeadTag(first, aad, body, cipher.last(EXPANSION));
    SecureWipe(first, sizeof(first));
}

bool ChaCha20Poly1305Aead::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                   ChaCha20Nonce nonce, std::span<std::byte> plain1,
                                   std::span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const std::span<const std::byte> body = cipher.first(cipher.size() - EXPANSION);
    std::byte first[FIRST_BLOCKS];
    m_chacha20.Seek(nonce, 0);
    m_chacha20.Keystream(first);
    std::byte expected[EXPANSION];
    ComputeAeadTag(first, aad, body, expected);
    if (!TagsEqual(expected, cipher.last(EXPANSION))) {
        SecureWipe(first, sizeof(first));
        return false;
    }
    // The head from the first blocks, split between the two outputs; then
    // the stream, which stands at block 4, for the rest.
    const std::byte* key = first + ChaCha20Stream::BLOCKLEN;
    const size_t head = std::min(body.size(), HEAD);
    const size_t head1 = std::min(head, plain1.size());
    XorInto(body.first(head1), key, plain1);
    XorInto(body.subspan(head1, head - head1), key + head1, plain2);
    if (plain1.size() > head) m_chacha20.Crypt(body.subspan(head, plain1.size() - head), plain1.subspan(head));
    const size_t done2 = head - head1; // bytes of plain2 already written
    if (plain2.size() > done2) {
        m_chacha20.Crypt(body.subspan(plain1.size() + done2), plain2.subspan(done2));
    }
    SecureWipe(first, sizeof(first));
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
