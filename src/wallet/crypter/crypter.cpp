/*
 * Turns a passphrase or a ready key into AES-256-CBC encryption of wallet secrets. A KeyCrypter
 * must first be given key and IV, by derivation or by direct loading; until then Encrypt and
 * Decrypt refuse to run. The free functions build a KeyCrypter for one call, load the master key
 * and an IV cut from a 256-bit value, and pass the data on. Private keys take that value from
 * their public key, so no IV has to be stored beside them.
 */
#include <wallet/crypter/crypter.h>

#include <consensus/serialize/hash.h>
#include <crypto/cipher/aes.h>
#include <crypto/hash/sha512.h>
#include <crypto/memory/cleanse.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace wallet {

// Both buffers get their full size here, because the derivation and SetKeyAndIV write into them
// without resizing.
KeyCrypter::KeyCrypter() : m_key(CRYPTER_KEY_SIZE, 0), m_iv(CRYPTER_IV_SIZE, 0) {}

KeyCrypter::~KeyCrypter()
{
    SecureWipe(m_key.data(), m_key.size());
    SecureWipe(m_iv.data(), m_iv.size());
    m_key_set = false;
}

int KeyCrypter::PassphraseToKeyAndIV(const SecureString& passphrase, std::span<const unsigned char> salt,
                                     uint32_t count, unsigned char* key, unsigned char* iv) const
{
    if (key == nullptr || iv == nullptr || count == 0) return 0;

    // The digest is key material: it stays in locked memory.
    CKeyingMaterial digest(CSHA512::OUTPUT_SIZE);
    CSHA512 hasher;
    // The passphrase is hashed by its length, never as a C string, so a zero
    // byte inside it is part of the secret.
    hasher.Append(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size());
    hasher.Append(salt.data(), salt.size());
    hasher.Digest(digest.data());
    // The first hash above counts as round one, so a count of 25000 runs this loop 24999 times and
    // a count of 1 skips it.
    for (uint32_t i = 1; i < count; ++i) {
        // Append takes in the old digest before Digest overwrites it, so one buffer serves as both
        // input and output.
        hasher.Restart().Append(digest.data(), digest.size()).Digest(digest.data());
    }
    // Of the 64 digest bytes, 0 to 31 become the key and 32 to 47 the IV; the last 16 are not
    // used.
    std::memcpy(key, digest.data(), CRYPTER_KEY_SIZE);
    std::memcpy(iv, digest.data() + CRYPTER_KEY_SIZE, CRYPTER_IV_SIZE);
    // The hasher's own state holds the last block it hashed.
    SecureWipe(&hasher, sizeof(hasher));
    SecureWipe(digest.data(), digest.size());
    return CRYPTER_KEY_SIZE;
}

bool KeyCrypter::DeriveKeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt,
                                         uint32_t rounds, uint32_t derivation_method)
{
    if (rounds == 0 || salt.size() != CRYPTER_SALT_SIZE) return false;

    // Stays 0 for an unknown derivation method, which then takes the same failure branch as a
    // refused derivation.
    int produced = 0;
    if (derivation_method == DERIVATION_METHOD_SHA512) {
        produced = PassphraseToKeyAndIV(passphrase, salt, rounds, m_key.data(), m_iv.data());
    }
    if (produced != static_cast<int>(CRYPTER_KEY_SIZE)) {
        SecureWipe(m_key.data(), m_key.size());
        SecureWipe(m_iv.data(), m_iv.size());
        return false;
    }
    m_key_set = true;
    return true;
}

bool KeyCrypter::SetKeyAndIV(const CKeyingMaterial& key, std::span<const unsigned char> iv)
{
    // The sizes are checked before either copy, so a refused call changes neither the key nor the
    // IV.
    if (key.size() != CRYPTER_KEY_SIZE || iv.size() != CRYPTER_IV_SIZE) return false;
    std::copy(key.begin(), key.end(), m_key.begin());
    std::copy(iv.begin(), iv.end(), m_iv.begin());
    m_key_set = true;
    return true;
}

bool KeyCrypter::Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!m_key_set) return false;
    // The cipher takes int lengths; leaving one block spare keeps the padded size within int as
    // well.
    if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - AES_BLOCKSIZE) return false;

    // Padding adds 1 to 16 bytes, so this is the upper bound: a 32-byte secret gets 48 bytes and
    // fills them, while 40 bytes get 56 and are trimmed to 48 below.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    const Aes256CbcEncryptor enc(m_key.data(), m_iv.data(), /*pad=*/true);
    const int written = enc.Encrypt(plaintext.data(), static_cast<int>(plaintext.size()), ciphertext.data());
    if (written < static_cast<int>(plaintext.size())) return false;
    ciphertext.resize(written);
    return true;
}

bool KeyCrypter::Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const
{
    // Every failure leaves the buffer wiped and empty: a failed decryption
    // must not leave the bytes it produced behind for the caller.
    auto fail = [&plaintext] {
        SecureWipe(plaintext.data(), plaintext.size());
        plaintext.clear();
        return false;
    };
    if (!m_key_set) return fail();
    if (ciphertext.empty() || ciphertext.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return fail();
    }

    // Wiped before the resize, since a vector that shrinks would keep the old bytes past its new
    // end.
    SecureWipe(plaintext.data(), plaintext.size());
    plaintext.resize(ciphertext.size());
    const Aes256CbcDecryptor dec(m_key.data(), m_iv.data(), /*pad=*/true);
    const int len = dec.Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data());
    // Zero counts as failure too, so a ciphertext holding nothing but padding is refused.
    if (len <= 0) return fail();
    plaintext.resize(len);
    return true;
}

namespace {
// Returns a view, not a copy: iv_source must outlive its use, which ends when SetKeyAndIV has
// copied the bytes.
std::span<const unsigned char> IvOf(const uint256& iv_source)
{
    return std::span<const unsigned char>{iv_source.data(), CRYPTER_IV_SIZE};
}
} // namespace

bool EncryptWithMasterKey(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                          const uint256& iv_source, std::vector<unsigned char>& ciphertext)
{
    KeyCrypter crypter;
    if (!crypter.SetKeyAndIV(master_key, IvOf(iv_source))) return false;
    return crypter.Encrypt(plaintext, ciphertext);
}

bool DecryptWithMasterKey(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                          const uint256& iv_source, CKeyingMaterial& plaintext)
{
    KeyCrypter crypter;
    if (!crypter.SetKeyAndIV(master_key, IvOf(iv_source))) return false;
    return crypter.Decrypt(ciphertext, plaintext);
}

uint256 PrivateKeyIvSource(const CPubKey& pubkey)
{
    // The bytes are hashed as serialized, so the compressed and uncompressed forms of one public
    // key give different IVs.
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{pubkey.data(), pubkey.size()}));
    return hasher.GetHash();
}

bool DecryptPrivateKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                       const CPubKey& pubkey, CKey& key)
{
    const uint256 iv_source = PrivateKeyIvSource(pubkey);
    CKeyingMaterial secret;
    if (!DecryptWithMasterKey(master_key, crypted_secret, iv_source, secret)) return false;
    if (secret.size() != CRYPTER_KEY_SIZE) return false;
    // A first byte of 0x02 or 0x03 marks a compressed public key; the size test keeps an empty one
    // from being read.
    const bool compressed = pubkey.size() > 0 && (pubkey.data()[0] == 0x02 || pubkey.data()[0] == 0x03);
    // Set keeps a valid secret in the key's locked storage and releases the
    // storage of an invalid one.
    key.Set(std::span<const unsigned char>{secret.data(), secret.size()}, compressed);
    // Good padding alone does not prove the right key or IV: in CBC a wrong IV garbles just the
    // first 16 bytes and leaves the padding intact. The comparison with the public key catches
    // that.
    return key.CheckMatchesPubKey(pubkey);
}

} // namespace wallet
