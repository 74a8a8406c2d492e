/*
 * Derives the session keys of the encrypted transport from an ElligatorSwift key exchange and then
 * seals and opens its packets. Initialize has to run first, as it fills the four ciphers: a length
 * cipher and a packet cipher for each direction. A receiver first decrypts the length, uses it to
 * collect the rest of the packet, and then authenticates and decrypts that rest. The ciphers
 * advance with use, so both sides must process packets in the same order.
 */
#include <node/net/v2_cipher.h>

#include <common/chainparams/selection.h>
#include <crypto/hash/hkdf_sha256_32.h>
#include <crypto/memory/cleanse.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

std::span<const unsigned char> Label(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

} // namespace

// The encoded public key is kept because the shared secret depends on the exact encoding the peer
// was sent, not just on the curve point.
V2TransportCipher::V2TransportCipher(const CKey& key, std::span<const std::byte> entropy)
    : m_key{key}, m_our_pubkey{key.CreateEllSwiftPubKey(entropy)}
{}

void V2TransportCipher::Initialize(const EllSwiftPubKey& their_pubkey, bool initiator, bool self_decrypt,
                                   const MessageStartChars* message_start)
{
    const MessageStartChars& magic = message_start ? *message_start : GetChainParams().MessageStart();
    // The minus one drops the literal's terminating null. Adding the network's message start gives
    // peers on different networks different keys.
    std::vector<unsigned char> salt(V2_SALT_PREFIX, V2_SALT_PREFIX + sizeof(V2_SALT_PREFIX) - 1);
    salt.insert(salt.end(), magic.begin(), magic.end());

    ECDHSecret ecdh_secret = m_key.ComputeEllSwiftEcdhSecret(their_pubkey, m_our_pubkey, initiator);
    HkdfSha256_32 hkdf(reinterpret_cast<const unsigned char*>(ecdh_secret.data()), ecdh_secret.size(), salt);

    unsigned char okm[HkdfSha256_32::OUTPUT_SIZE];
    const auto key_span = [&] { return std::as_bytes(std::span{okm}); };
    // True when this side sends with the initiator keys. An initiator with self_decrypt gets
    // false, so its receiving ciphers take the initiator keys and can open what an ordinary
    // initiator sealed.
    const bool side = initiator != self_decrypt;
    // Each Expand overwrites okm, so a cipher must be set up from it before the next label is
    // expanded.
    hkdf.Expand(Label("initiator_L"), okm);
    (side ? m_send_l_cipher : m_recv_l_cipher).emplace(key_span(), REKEY_INTERVAL);
    hkdf.Expand(Label("initiator_P"), okm);
    (side ? m_send_p_cipher : m_recv_p_cipher).emplace(key_span(), REKEY_INTERVAL);
    hkdf.Expand(Label("responder_L"), okm);
    (side ? m_recv_l_cipher : m_send_l_cipher).emplace(key_span(), REKEY_INTERVAL);
    hkdf.Expand(Label("responder_P"), okm);
    (side ? m_recv_p_cipher : m_send_p_cipher).emplace(key_span(), REKEY_INTERVAL);

    // The initiator sends the first half and expects the second; the roles,
    // not the self-decrypt swap, decide.
    hkdf.Expand(Label("garbage_terminators"), okm);
    const auto* first = reinterpret_cast<const std::byte*>(okm);
    const auto* second = first + GARBAGE_TERMINATOR_LEN;
    std::copy_n(initiator ? first : second, GARBAGE_TERMINATOR_LEN, m_send_garbage_terminator.begin());
    std::copy_n(initiator ? second : first, GARBAGE_TERMINATOR_LEN, m_recv_garbage_terminator.begin());

    hkdf.Expand(Label("session_id"), okm);
    std::memcpy(m_session_id.data(), okm, SESSION_ID_LEN);

    // The secret, the last output and the HKDF state could each reveal session keys, so all are
    // wiped. The private key is dropped too, which makes Initialize a one-time step.
    SecureWipe(ecdh_secret.data(), ecdh_secret.size());
    SecureWipe(okm, sizeof(okm));
    SecureWipe(&hkdf, sizeof(hkdf));
    m_key = CKey();
}

void V2TransportCipher::EncryptPacket(std::span<std::byte> output, std::span<const std::byte> contents,
                                      std::span<const std::byte> aad, bool ignore)
{
    assert(output.size() == contents.size() + EXPANSION);
    // The length covers contents alone, without header or tag, in three little-endian bytes: 70000
    // (0x011170) becomes 70 11 01. Contents must therefore stay below 16777216 bytes.
    const uint32_t len = static_cast<uint32_t>(contents.size());
    const std::byte len_bytes[LENGTH_LEN] = {std::byte(len & 0xff), std::byte((len >> 8) & 0xff),
                                             std::byte((len >> 16) & 0xff)};
    m_send_l_cipher->Crypt(len_bytes, output.first(LENGTH_LEN));
    const std::byte header[HEADER_LEN] = {ignore ? IGNORE_BIT : std::byte{0}};
    m_send_p_cipher->Encrypt(header, contents, aad, output.subspan(LENGTH_LEN));
}

// Call once per packet, because each call advances the length cipher. The result is not
// authenticated yet; only DecryptPacket verifies the packet.
uint32_t V2TransportCipher::DecryptPacketLength(std::span<const std::byte> input)
{
    assert(input.size() == LENGTH_LEN);
    std::byte buf[LENGTH_LEN];
    m_recv_l_cipher->Crypt(input, buf);
    return std::to_integer<uint32_t>(buf[0]) | (std::to_integer<uint32_t>(buf[1]) << 8) |
           (std::to_integer<uint32_t>(buf[2]) << 16);
}

bool V2TransportCipher::DecryptPacket(std::span<const std::byte> input, std::span<std::byte> contents,
                                      std::span<const std::byte> aad, bool& ignore)
{
    // Here input starts after the encrypted length, whereas EXPANSION includes it, hence
    // LENGTH_LEN on the left.
    assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::byte header[HEADER_LEN];
    // On failure ignore is left unset and contents must not be used.
    if (!m_recv_p_cipher->Decrypt(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    return true;
}
