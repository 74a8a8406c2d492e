// The cryptographic session of one encrypted (v2) peer connection: our
// ephemeral key pair, the ElligatorSwift key exchange, the derived session
// keys, garbage terminators and session id, and the encryption and
// decryption of packets with the forward-secure ciphers. It knows nothing of
// sockets, buffers or framing; the v2 transport drives it.
#ifndef ZARNOCK_NODE_NET_V2_CIPHER_H
#define ZARNOCK_NODE_NET_V2_CIPHER_H

#include <common/chainparams/messagestartchars.h>
#include <common/keys/key.h>
#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>
#include <crypto/cipher/chacha20.h>
#include <crypto/cipher/chacha20poly1305.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

/** The text in front of the message-start bytes in the key derivation's salt. */
inline constexpr char V2_SALT_PREFIX[] = "zarnock_v2_shared_secret";

/**
 * Packets are: the contents length as 3 little-endian bytes under the length
 * cipher, then a header byte (0x80 marks a packet to ignore) and the contents
 * under the packet cipher, then the 16-byte tag. Each direction's calls move
 * its ciphers one step per packet, on success and failure alike, so the
 * receiver must call DecryptPacketLength and DecryptPacket exactly once per
 * packet, in order. No internal locking: one thread may send while another
 * receives, but two calls of one direction must not overlap.
 */
class V2TransportCipher
{
public:
    static constexpr unsigned LENGTH_LEN = 3;
    static constexpr unsigned HEADER_LEN = 1;
    static constexpr unsigned EXPANSION = LENGTH_LEN + HEADER_LEN + ForwardSecureChaCha20Poly1305::EXPANSION;
    static constexpr std::byte IGNORE_BIT{0x80};
    static constexpr uint32_t REKEY_INTERVAL = 224;
    static constexpr unsigned GARBAGE_TERMINATOR_LEN = 16;
    static constexpr unsigned SESSION_ID_LEN = 32;

    /** key must be valid and entropy exactly 32 bytes. Computes our public
     *  key at once. */
    V2TransportCipher(const CKey& key, std::span<const std::byte> entropy);

    /** Derives the ciphers, the terminators and the session id from the
     *  peer's public key; called once. self_decrypt swaps the send and
     *  receive keys so that the object can decrypt its own packets. Without
     *  message_start the selected network's bytes go into the salt. The
     *  private key is erased afterwards. */
    void Initialize(const EllSwiftPubKey& their_pubkey, bool initiator, bool self_decrypt = false,
                    const MessageStartChars* message_start = nullptr);

    /** output must be exactly contents.size() + EXPANSION bytes (asserted). */
    void EncryptPacket(std::span<std::byte> output, std::span<const std::byte> contents,
                       std::span<const std::byte> aad, bool ignore);
    /** input must be exactly LENGTH_LEN bytes (asserted). */
    uint32_t DecryptPacketLength(std::span<const std::byte> input);
    /** input is the packet without its length (header, contents, tag) and
     *  must be contents.size() + EXPANSION - LENGTH_LEN bytes (asserted).
     *  False when the tag does not verify (ignore is then untouched). */
    bool DecryptPacket(std::span<const std::byte> input, std::span<std::byte> contents,
                       std::span<const std::byte> aad, bool& ignore);

    const EllSwiftPubKey& GetOurPubKey() const noexcept { return m_our_pubkey; }
    /** Valid after Initialize. */
    const uint256& GetSessionID() const noexcept { return m_session_id; }
    std::span<const std::byte> GetSendGarbageTerminator() const noexcept { return m_send_garbage_terminator; }
    std::span<const std::byte> GetReceiveGarbageTerminator() const noexcept
    {
        return m_recv_garbage_terminator;
    }

private:
    std::optional<ForwardSecureChaCha20> m_send_l_cipher;
    std::optional<ForwardSecureChaCha20> m_recv_l_cipher;
    std::optional<ForwardSecureChaCha20Poly1305> m_send_p_cipher;
    std::optional<ForwardSecureChaCha20Poly1305> m_recv_p_cipher;
    CKey m_key;
    EllSwiftPubKey m_our_pubkey;
    uint256 m_session_id;
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_garbage_terminator{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_garbage_terminator{};
};

#endif // ZARNOCK_NODE_NET_V2_CIPHER_H
