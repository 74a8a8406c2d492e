/*
 * Checks the wallet's passphrase crypter, then the record and the private-key functions that go
 * with it. The derived key and IV are not read directly here. A derivation test encrypts one fixed
 * probe after deriving, encrypts it again after loading the expected key and IV by hand, and takes
 * equal ciphertexts to mean equal key and IV. A crypter has to be loaded, by derivation or by
 * setting key and IV, before it will encrypt or decrypt. The last test follows secrets through
 * encryption under a master key, with an IV taken from the public key, and back into key objects
 * checked against that public key.
 */
#include <wallet/crypter/crypter.h>

#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/cipher/aes.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/signing_context.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;

namespace {

// The bytes are copied over by iterator because HexToBytes hands back a plain vector, while the
// crypter calls take their keys and plaintexts as CKeyingMaterial.
CKeyingMaterial Material(const std::string& hex)
{
    const std::vector<unsigned char> raw = HexToBytes(hex);
    return CKeyingMaterial(raw.begin(), raw.end());
}
std::vector<unsigned char> Raw(const std::string& hex) { return HexToBytes(hex); }
// Accepts vectors, CKeyingMaterial and spans alike. The cast treats size() as a byte count, so the
// element type must be one byte wide. Comparing hex strings also makes a failed EXPECT_EQ
// readable.
template<typename C> std::string Hex(const C& c)
{
    return BytesToHex(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(c.data()), c.size()});
}
// The length comes from the string object, so zero bytes inside it survive. A caller with a zero
// inside a literal has to give std::string the length itself.
SecureString Secure(const std::string& s) { return SecureString(s.begin(), s.end()); }

// Eight bytes is the salt length that derivation accepts; DerivationRefusals shows 7 and 9 being
// turned away.
const std::vector<unsigned char> SALT = HexToBytes("0102030405060708");
// Two full cipher blocks. Under CBC the first block depends on both key and IV, so a difference in
// either one shows in the ciphertext.
const CKeyingMaterial PROBE = Material("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// What a crypter loaded with this key and IV makes of the probe.
std::vector<unsigned char> EncryptProbeWith(const std::string& key_hex, const std::string& iv_hex)
{
    KeyCrypter crypter;
    EXPECT_TRUE(crypter.SetKeyAndIV(Material(key_hex), Raw(iv_hex)));
    std::vector<unsigned char> out;
    EXPECT_TRUE(crypter.Encrypt(PROBE, out));
    return out;
}

// The counterpart of EncryptProbeWith: salt and method are fixed, so passphrase and count are what
// vary. When both functions give the same bytes, the derivation produced the key and IV that were
// passed to the other one.
std::vector<unsigned char> EncryptProbeDerived(const SecureString& passphrase, uint32_t count)
{
    KeyCrypter crypter;
    EXPECT_TRUE(crypter.DeriveKeyFromPassphrase(passphrase, SALT, count, DERIVATION_METHOD_SHA512));
    std::vector<unsigned char> out;
    EXPECT_TRUE(crypter.Encrypt(PROBE, out));
    return out;
}

} // namespace

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt) and F.2.6 (Decrypt): the four
// published blocks, then the padding block that PKCS#7 appends to a
// 64-byte plaintext (sixteen bytes of 16, chained on the last block).
TEST(CrypterTest, NistCbcVectorsThroughSetKeyAndIV)
{
    const CKeyingMaterial key = Material("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::vector<unsigned char> iv = Raw("000102030405060708090a0b0c0d0e0f");
    const CKeyingMaterial plain =
        Material("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string published = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

    KeyCrypter crypter;
    ASSERT_TRUE(crypter.SetKeyAndIV(key, iv));
    std::vector<unsigned char> cipher;
    ASSERT_TRUE(crypter.Encrypt(plain, cipher));
    // 64 is already a multiple of 16, so the padding takes a whole extra block: 64 + 16 = 80. This
    // is an ASSERT because the slices below read up to byte 79.
    ASSERT_EQ(cipher.size(), 80u);
    EXPECT_EQ(Hex(std::span{cipher}.first(64)), published);

    // CBC XORs a plaintext block with the ciphertext block before it. Bytes 48 to 63 are the
    // fourth ciphertext block, so XORing them with 0x10 gives the cipher's input for the padding
    // block.
    unsigned char pad_block[16];
    for (int i = 0; i < 16; ++i)
        pad_block[i] = static_cast<unsigned char>(0x10 ^ cipher[48 + i]);
    unsigned char expected_last[16];
    // The output comes first and the input second. Encrypting this one block directly gives the
    // expected value without going through the crypter's own chaining and padding.
    Aes256BlockEncryptor(key.data()).Encrypt(expected_last, pad_block);
    EXPECT_EQ(Hex(std::span{cipher}.subspan(64)), Hex(std::span{expected_last}));

    CKeyingMaterial back;
    ASSERT_TRUE(crypter.Decrypt(cipher, back));
    EXPECT_EQ(Hex(back), Hex(plain));
}

// Key and IV against SHA-512 chains computed by derivation_vectors.py
// (Python's hashlib) beside this file.
TEST(CrypterTest, DerivationMatchesIndependentSha512Chains)
{
    struct Case
    {
        // Held as hex so that a row can carry an empty passphrase or one with a zero byte inside,
        // as 6162006364 does.
        std::string passphrase_hex;
        uint32_t count;
        // 64 hex digits for a 32-byte key; the iv beside it has 32 digits for 16 bytes.
        // SetKeyAndIV refuses other sizes, and EncryptProbeWith would report that as a failure.
        std::string key;
        std::string iv;
    };
    // The same passphrase with counts 1 and 2 catches a round too many or too few: a loop that ran
    // once more than asked would give the second row's key for the first row.
    const std::vector<Case> cases{
        {"636f727265637420686f727365", 1, "82039b3891c3582aa0239b85bff8fdc8335832f75382df93a23f1de9c1ab486f",
         "def84f466c7e03910f32e6363735b961"},
        {"636f727265637420686f727365", 2, "13e6114b47e4bec123ce4786cc702c8c079059e0300b930624fc647fcca9eb09",
         "4a07d75e4769a97330da914054b1a9e5"},
        {"636f727265637420686f727365", 25000,
         "947affcb4c06c59c6b16d8a75a315e5c14cdece8fee92976ab8cf9fb092c3e83",
         "3003aa25502338cfb1314d5a27faf305"},
        {"", 1, "1818cc2acd207880a07afc360fd0da87e51ccf17e7c604c4eb16be5788322724",
         "c298e1fcc66eb293926993141ef0863c"},
        {"", 25000, "281dacbbf107baad03e8ba2d10eb3e58b01574c0302a3bf231d4e14e6c401fac",
         "43e2bd1980949b1adcc37fc5c0b0140f"},
        {"6162006364", 3, "fc0d7d00144ea68b720070cc5926a27a6c1842e494edf588ffcdb109eaf1400a",
         "4d296edc96f715f42557e56b54bad732"},
    };
    for (const Case& c : cases) {
        // The helpers hold expectations of their own, whose failures point into the helper. The
        // trace adds which row was running.
        SCOPED_TRACE(c.passphrase_hex + " x" + std::to_string(c.count));
        const std::vector<unsigned char> raw = HexToBytes(c.passphrase_hex);
        const SecureString passphrase(raw.begin(), raw.end());
        EXPECT_EQ(Hex(EncryptProbeDerived(passphrase, c.count)), Hex(EncryptProbeWith(c.key, c.iv)));
    }
}

// The whole passphrase counts: a zero byte neither ends it nor is skipped.
TEST(CrypterTest, PassphraseWithZeroByteIsDerivedWhole)
{
    // Without the explicit 5, std::string would stop at the zero and hold just "ab". The size
    // check below guards against that slip.
    const SecureString with_zero = Secure(std::string("ab\0cd", 5));
    ASSERT_EQ(with_zero.size(), 5u);
    // The first comparison catches a derivation that stops at the zero, the second one that
    // ignores what follows it, and the third shows that equal input gives equal output. That the
    // zero itself is hashed is pinned by the 6162006364 row above, which has the same bytes and
    // count.
    const auto full = EncryptProbeDerived(with_zero, 3);
    EXPECT_NE(Hex(full), Hex(EncryptProbeDerived(Secure("ab"), 3)));
    EXPECT_NE(Hex(full), Hex(EncryptProbeDerived(Secure(std::string("ab\0ce", 5)), 3)));
    EXPECT_EQ(Hex(full), Hex(EncryptProbeDerived(Secure(std::string("ab\0cd", 5)), 3)));
}

TEST(CrypterTest, DerivationRefusals)
{
    struct Case
    {
        const char* name;
        size_t salt_size;
        uint32_t count;
        uint32_t method;
    };
    // Each row breaks one rule and keeps the others: a salt of 8 bytes, a count of at least 1, a
    // known method. A refusal can therefore be put down to the value the row is named after.
    const std::vector<Case> cases{
        {"salt of 7", 7, 10, DERIVATION_METHOD_SHA512},
        {"salt of 9", 9, 10, DERIVATION_METHOD_SHA512},
        {"count 0", 8, 0, DERIVATION_METHOD_SHA512},
        {"method 1", 8, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> salt(c.salt_size, 0x5a);
        // A fresh crypter for each row, so that no key from earlier use can make the calls below
        // succeed.
        KeyCrypter crypter;
        EXPECT_FALSE(crypter.DeriveKeyFromPassphrase(Secure("pass"), salt, c.count, c.method));
        // No key was loaded: the crypter refuses to work.
        std::vector<unsigned char> out;
        EXPECT_FALSE(crypter.Encrypt(PROBE, out));
        CKeyingMaterial plain;
        EXPECT_FALSE(crypter.Decrypt(Raw("00112233445566778899aabbccddeeff"), plain));
    }
}

// An unknown method after a good derivation wipes key and IV while the
// crypter stays keyed: it then encrypts under an all-zero key and IV.
TEST(CrypterTest, UnknownMethodWipesKeyAndIV)
{
    KeyCrypter crypter;
    ASSERT_TRUE(crypter.DeriveKeyFromPassphrase(Secure("pass"), SALT, 5, DERIVATION_METHOD_SHA512));
    EXPECT_FALSE(crypter.DeriveKeyFromPassphrase(Secure("pass"), SALT, 5, 1));
    std::vector<unsigned char> out;
    ASSERT_TRUE(crypter.Encrypt(PROBE, out));
    EXPECT_EQ(Hex(out), Hex(EncryptProbeWith(std::string(64, '0'), std::string(32, '0'))));
}

TEST(CrypterTest, SetKeyAndIVSizes)
{
    KeyCrypter crypter;
    // One size is wrong at a time: first the key, 31 bytes instead of 32, then the IV, 15 instead
    // of 16.
    EXPECT_FALSE(crypter.SetKeyAndIV(CKeyingMaterial(31, 1), std::vector<unsigned char>(16, 1)));
    EXPECT_FALSE(crypter.SetKeyAndIV(CKeyingMaterial(32, 1), std::vector<unsigned char>(15, 1)));
    std::vector<unsigned char> out;
    EXPECT_FALSE(crypter.Encrypt(PROBE, out));
    // The refusals above do not spoil the object: the same crypter takes a key and IV of the right
    // sizes and then works.
    EXPECT_TRUE(crypter.SetKeyAndIV(CKeyingMaterial(32, 1), std::vector<unsigned char>(16, 1)));
    EXPECT_TRUE(crypter.Encrypt(PROBE, out));
}

TEST(CrypterTest, MasterKeyRoundTripAndCiphertextFailures)
{
    KeyCrypter crypter;
    ASSERT_TRUE(crypter.DeriveKeyFromPassphrase(Secure("right"), SALT, 100, DERIVATION_METHOD_SHA512));
    const CKeyingMaterial master =
        Material("c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc");
    std::vector<unsigned char> cipher;
    ASSERT_TRUE(crypter.Encrypt(master, cipher));
    // 32 bytes of key plus a full padding block: 32 + 16 = 48.
    ASSERT_EQ(cipher.size(), 48u);
    CKeyingMaterial back;
    ASSERT_TRUE(crypter.Decrypt(cipher, back));
    EXPECT_EQ(Hex(back), Hex(master));

    // A block that decrypts to pure padding: the plaintext would be empty.
    KeyCrypter fixed;
    // Key and IV are set by hand here because the block below has to be built from known values.
    const CKeyingMaterial key(32, 7);
    const std::vector<unsigned char> iv(16, 9);
    ASSERT_TRUE(fixed.SetKeyAndIV(key, iv));
    // The first block is chained on the IV, so the IV is XORed in beforehand: 0x10 ^ 9 = 0x19 in
    // each byte. Decryption yields 0x19, the XOR with 9 turns it back into 0x10, and sixteen bytes
    // of 16 are padding with no data before them.
    unsigned char block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<unsigned char>(0x10 ^ iv[i]);
    unsigned char only_padding[16];
    Aes256BlockEncryptor(key.data()).Encrypt(only_padding, block);

    struct Case
    {
        const char* name;
        // Points at crypters declared before the table, since the rows need different ones. They
        // must outlive it.
        const KeyCrypter* crypter;
        std::vector<unsigned char> ciphertext;
    };
    KeyCrypter wrong;
    ASSERT_TRUE(wrong.DeriveKeyFromPassphrase(Secure("wrong"), SALT, 100, DERIVATION_METHOD_SHA512));
    // A wrong key gives itself away here through malformed padding, which random bytes would pass
    // about once in 256 times. The inputs are fixed, so the outcome is the same on each run, but a
    // changed passphrase, salt or count could happen on a key that passes.
    const std::vector<Case> cases{
        {"empty", &crypter, {}},
        {"47 bytes", &crypter, std::vector<unsigned char>(cipher.begin(), cipher.end() - 1)},
        {"16 bytes of padding only", &fixed, std::vector<unsigned char>(only_padding, only_padding + 16)},
        {"wrong passphrase", &wrong, cipher},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts out with five bytes so that the emptiness checked below must come from Decrypt.
        CKeyingMaterial plain(5, 0xaa);
        EXPECT_FALSE(c.crypter->Decrypt(c.ciphertext, plain));
        // Nothing of the failed decryption is left behind.
        EXPECT_TRUE(plain.empty());
    }
}

TEST(CrypterTest, MasterKeyRecordLayout)
{
    CMasterKey fresh;
    EXPECT_EQ(fresh.nDerivationMethod, 0u);
    EXPECT_EQ(fresh.nDeriveIterations, 25000u);
    EXPECT_TRUE(fresh.vchOtherDerivationParameters.empty());

    CMasterKey mk;
    mk.vchCryptedKey = Raw("aabbcc");
    mk.vchSalt = SALT;
    mk.nDerivationMethod = 0;
    // Four different bytes make the byte order visible: they come out as 04 03 02 01, least
    // significant first.
    mk.nDeriveIterations = 0x01020304;
    mk.vchOtherDerivationParameters = Raw("ee");
    DataStream ss;
    ss << mk;
    // A length byte goes before each byte vector: 03 for the encrypted key, 08 for the salt, 01
    // for the other parameters. The two integers take four bytes each, method before iterations. A
    // change of order or width would make records already written unreadable.
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{ss.data(), ss.size()}), "03aabbcc"
                                                                            "080102030405060708"
                                                                            "00000000"
                                                                            "04030201"
                                                                            "01ee");
    CMasterKey read;
    // Neither the default nor the written value, so the match below has to come from the stream.
    read.nDeriveIterations = 1;
    ss >> read;
    EXPECT_EQ(read.vchCryptedKey, mk.vchCryptedKey);
    EXPECT_EQ(read.vchSalt, mk.vchSalt);
    EXPECT_EQ(read.nDeriveIterations, mk.nDeriveIterations);
    EXPECT_EQ(read.vchOtherDerivationParameters, mk.vchOtherDerivationParameters);
}

TEST(CrypterTest, PrivateKeysUnderTheMasterKey)
{
    test::EnsureSigningContext();
    const CKeyingMaterial master =
        Material("0f0e0d0c0b0a09080706050403020100f0e1d2c3b4a5968778695a4b3c2d1e0f");
    const CKeyingMaterial secret =
        Material("4242424242424242424242424242424242424242424242424242424242424242");
    // The first two keys share one secret and differ in the compression flag alone, which changes
    // the serialized public key and with it the IV.
    CKey compressed_key, uncompressed_key, other_key;
    compressed_key.Set(std::span<const unsigned char>{secret.data(), secret.size()}, true);
    uncompressed_key.Set(std::span<const unsigned char>{secret.data(), secret.size()}, false);
    const CKeyingMaterial other =
        Material("4343434343434343434343434343434343434343434343434343434343434343");
    other_key.Set(std::span<const unsigned char>{other.data(), other.size()}, true);
    ASSERT_TRUE(compressed_key.IsValid() && uncompressed_key.IsValid() && other_key.IsValid());
    const CPubKey pub33 = compressed_key.DerivePubKey();
    const CPubKey pub65 = uncompressed_key.DerivePubKey();
    ASSERT_EQ(pub33.size(), 33u);
    ASSERT_EQ(pub65.size(), 65u);

    // The IV source is the double SHA-256 of the serialized public key.
    for (const CPubKey& pub : {pub33, pub65}) {
        uint256 once, twice;
        Sha256Hasher().Append(pub.data(), pub.size()).Digest(once.data());
        Sha256Hasher().Append(once.data(), once.size()).Digest(twice.data());
        EXPECT_EQ(PrivateKeyIvSource(pub), twice);
    }

    std::vector<unsigned char> crypted33, crypted65;
    ASSERT_TRUE(EncryptWithMasterKey(master, secret, PrivateKeyIvSource(pub33), crypted33));
    ASSERT_TRUE(EncryptWithMasterKey(master, secret, PrivateKeyIvSource(pub65), crypted65));
    // The IV follows the public key, so the same secret encrypts differently.
    EXPECT_NE(Hex(crypted33), Hex(crypted65));

    CKey out;
    // The public key serves twice: it gives the IV, and the decrypted secret must lead back to it.
    // Its form also decides whether the resulting key is compressed.
    ASSERT_TRUE(DecryptPrivateKey(master, crypted33, pub33, out));
    EXPECT_TRUE(out.IsCompressed());
    EXPECT_TRUE(out == compressed_key);
    ASSERT_TRUE(DecryptPrivateKey(master, crypted65, pub65, out));
    EXPECT_FALSE(out.IsCompressed());
    EXPECT_TRUE(out == uncompressed_key);

    // The secret of another key under the right IV decrypts but does not match.
    std::vector<unsigned char> crypted_other;
    // Master key and IV are right, so the padding comes out well and the refusal has to come from
    // comparing with pub33. The same comparison is needed for crypted65 below: under CBC a wrong
    // IV garbles the first 16 bytes and leaves the padding intact.
    ASSERT_TRUE(EncryptWithMasterKey(master, other, PrivateKeyIvSource(pub33), crypted_other));
    EXPECT_FALSE(DecryptPrivateKey(master, crypted_other, pub33, out));
    // A ciphertext made for another public key fails under this one's IV.
    EXPECT_FALSE(DecryptPrivateKey(master, crypted65, pub33, out));
    // A wrong master key, and a master key of the wrong size.
    CKeyingMaterial wrong_master = master;
    wrong_master[0] ^= 1;
    EXPECT_FALSE(DecryptPrivateKey(wrong_master, crypted33, pub33, out));
    CKeyingMaterial plain(3, 1);
    // The size of the master key is refused before the output is touched, so plain keeps its 3
    // bytes. A failed KeyCrypter::Decrypt, by contrast, leaves its output empty.
    EXPECT_FALSE(DecryptWithMasterKey(CKeyingMaterial(31, 1), crypted33, PrivateKeyIvSource(pub33), plain));
    EXPECT_EQ(plain.size(), 3u);
    // A decrypted secret of another length than 32.
    std::vector<unsigned char> short_secret;
    // Encryption takes a secret of two bytes without complaint, so the length has to be checked
    // when the private key is decrypted.
    ASSERT_TRUE(EncryptWithMasterKey(master, Material("4242"), PrivateKeyIvSource(pub33), short_secret));
    EXPECT_FALSE(DecryptPrivateKey(master, short_secret, pub33, out));
}
