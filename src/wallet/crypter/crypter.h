// The wallet's key encryption: a master key encrypted under a key derived
// from the user's passphrase, and single secrets encrypted under the master
// key with AES-256-CBC.
#ifndef ZARNOCK_WALLET_CRYPTER_CRYPTER_H
#define ZARNOCK_WALLET_CRYPTER_CRYPTER_H

#include <common/keys/key.h>
#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/serialize/serialize.h>
#include <crypto/memory/secure.h>

#include <cstdint>
#include <span>
#include <vector>

namespace wallet {

static constexpr unsigned int CRYPTER_KEY_SIZE = 32;
static constexpr unsigned int CRYPTER_IV_SIZE = 16;
static constexpr unsigned int CRYPTER_SALT_SIZE = 8;
static constexpr uint32_t DERIVATION_METHOD_SHA512 = 0;
static constexpr uint32_t MASTER_KEY_DEFAULT_ITERATIONS = 25000;

/** Plain key material: locked, wiped before release. */
using CKeyingMaterial = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** An encrypted master key: the wallet key encrypted under a passphrase-derived key. */
struct CMasterKey
{
    std::vector<unsigned char> vchCryptedKey;
    std::vector<unsigned char> vchSalt;
    uint32_t nDerivationMethod{DERIVATION_METHOD_SHA512};
    uint32_t nDeriveIterations{MASTER_KEY_DEFAULT_ITERATIONS};
    //! Not used by the SHA-512 method, but stored and read back.
    std::vector<unsigned char> vchOtherDerivationParameters;

    SERIALIZE_FIELDS(CMasterKey, obj)
    {
        SER_FIELDS(obj.vchCryptedKey, obj.vchSalt, obj.nDerivationMethod, obj.nDeriveIterations,
                   obj.vchOtherDerivationParameters);
    }
};

/**
 * AES-256-CBC (PKCS#7 padding) under a key and IV that are either derived
 * from a passphrase or loaded directly. Key and IV live in locked memory and
 * are wiped on destruction. Short-lived: one per operation.
 */
class KeyCrypter
{
public:
    KeyCrypter();
    ~KeyCrypter();
    KeyCrypter(const KeyCrypter&) = delete;
    KeyCrypter& operator=(const KeyCrypter&) = delete;

    /** Derives key and IV with iterated SHA-512 over the whole passphrase
     *  (every byte of it, zero bytes included) followed by the salt. False
     *  for a count of 0, a salt that is not 8 bytes or an unknown method. */
    bool DeriveKeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt,
                                 uint32_t rounds, uint32_t derivation_method);
    bool SetKeyAndIV(const CKeyingMaterial& key, std::span<const unsigned char> iv);
    bool Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    /** On any failure the plaintext is wiped and left empty. */
    bool Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const;

private:
    int PassphraseToKeyAndIV(const SecureString& passphrase, std::span<const unsigned char> salt,
                             uint32_t count, unsigned char* key, unsigned char* iv) const;

    CKeyingMaterial m_key;
    std::vector<unsigned char, secure_allocator<unsigned char>> m_iv;
    bool m_key_set{false};
};

/** Encrypts under the master key with the first 16 bytes of iv_source as IV. */
bool EncryptWithMasterKey(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                          const uint256& iv_source, std::vector<unsigned char>& ciphertext);
bool DecryptWithMasterKey(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                          const uint256& iv_source, CKeyingMaterial& plaintext);
/** The IV source of a private key: the double SHA-256 of its public key's
 *  serialized bytes (33 or 65 by its header). */
uint256 PrivateKeyIvSource(const CPubKey& pubkey);
/** Decrypts a private key stored under the hash of its public key; true when
 *  it decrypted to a valid secret that matches pubkey. */
bool DecryptPrivateKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                       const CPubKey& pubkey, CKey& key);

} // namespace wallet

#endif // ZARNOCK_WALLET_CRYPTER_CRYPTER_H
