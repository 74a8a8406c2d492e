/*
 * Checks AES in three layers: key expansion, single and multiple blocks, and AES-256 in CBC mode
 * with and without padding. Known answers come from FIPS 197 and SP 800-38A, while the S-box is
 * recomputed here from its definition, so it does not depend on the tested code. The key expansion
 * tests read the bit-sliced round keys back into ordinary bytes, which ties them to the slice
 * layout. The padding tests build ciphertexts whose decrypted tail is chosen freely, then look at
 * the length that Decrypt returns, where 0 also stands for rejection.
 */
#include <crypto/cipher/aes.h>

#include <test/fixtures/crypto_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

using test_vectors::FromHex;
using test_vectors::ToHex;

namespace {

/** Reads a sliced round key back as 16 bytes, from the documented layout
 *  (byte k is row k % 4, column k / 4, at bit 4 * row + column). */
std::string SlicedToHex(const AesSlicedState& s)
{
    // Slice b holds bit b of all 16 bytes, so each byte is collected from eight slices at one
    // position. Byte 6 is row 2, column 1, and so sits at bit 4 * 2 + 1 = 9 of each slice.
    unsigned char bytes[16];
    for (int k = 0; k < 16; ++k) {
        const int pos = 4 * (k % 4) + k / 4;
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((s.slice[b] >> pos) & 1u) << b;
        bytes[k] = static_cast<unsigned char>(v);
    }
    return ToHex(bytes, 16);
}

// Joins all round keys in order into one string. Comparing that string with a full list of words
// also catches a schedule with too many or too few round keys.
template <typename Schedule>
std::string ScheduleHex(const Schedule& sched)
{
    std::string out;
    for (const auto& rk : sched.rk) out += SlicedToHex(rk);
    return out;
}

// Strips the separators that keep the expected words readable. The parameter is taken by value
// because it is edited in place and returned.
std::string Compact(std::string words)
{
    std::erase(words, ' ');
    std::erase(words, '\n');
    return words;
}

// FIPS 197 appendix A: the expanded keys, all words w[0] .. w[4(Nr+1)-1].
TEST(AesKeyExpansionTest, Fips197AppendixA1Aes128)
{
    Aes128Schedule sched;
    // The temporary that FromHex returns lives until the end of this statement, so the pointer
    // from data() stays valid for the call but must not be kept in a variable for later.
    Aes128SetKey(sched, FromHex("2b7e151628aed2a6abf7158809cf4f3c").data());
    // 44 words, which is 11 round keys of four words each.
    EXPECT_EQ(ScheduleHex(sched), Compact("2b7e1516 28aed2a6 abf71588 09cf4f3c a0fafe17 88542cb1 23a33939 2a6c7605 "
                                          "f2c295f2 7a96b943 5935807a 7359f67f 3d80477d 4716fe3e 1e237e44 6d7a883b "
                                          "ef44a541 a8525b7f b671253b db0bad00 d4d1c6f8 7c839d87 caf2b8bc 11f915bc "
                                          "6d88a37a 110b3efd dbf98641 ca0093fd 4e54f70e 5f5fc9f3 84a64fb2 4ea6dc4f "
                                          "ead27321 b58dbad2 312bf560 7f8d292f ac7766f3 19fadc21 28d12941 575c006e "
                                          "d014f9a8 c9ee2589 e13f0cc8 b6630ca6"));
}

TEST(AesKeyExpansionTest, Fips197AppendixA2Aes192)
{
    Aes192Schedule sched;
    Aes192SetKey(sched, FromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b").data());
    // 52 words, or 13 round keys. The key has six words, so it fills the first round key and half
    // of the second; the first derived word, fe0c91f7, lands in the middle of a round key.
    EXPECT_EQ(ScheduleHex(sched), Compact("8e73b0f7 da0e6452 c810f32b 809079e5 62f8ead2 522c6b7b fe0c91f7 2402f5a5 "
                                          "ec12068e 6c827f6b 0e7a95b9 5c56fec2 4db7b4bd 69b54118 85a74796 e92538fd "
                                          "e75fad44 bb095386 485af057 21efb14f a448f6d9 4d6dce24 aa326360 113b30e6 "
                                          "a25e7ed5 83b1cf9a 27f93943 6a94f767 c0a69407 d19da4e1 ec1786eb 6fa64971 "
                                          "485f7032 22cb8755 e26d1352 33f0b7b3 40beeb28 2f18a259 6747d26b 458c553e "
                                          "a7e1466c 9411f1df 821f750a ad07d753 ca400538 8fcc5006 282d166a bc3ce7b5 "
                                          "e98ba06f 448c773c 8ecc7204 01002202"));
}

TEST(AesKeyExpansionTest, Fips197AppendixA3Aes256)
{
    Aes256Schedule sched;
    Aes256SetKey(sched, FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4").data());
    // 60 words, or 15 round keys, of which the first two are the key itself.
    EXPECT_EQ(ScheduleHex(sched), Compact("603deb10 15ca71be 2b73aef0 857d7781 1f352c07 3b6108d7 2d9810a3 0914dff4 "
                                          "9ba35411 8e6925af a51a8b5f 2067fcde a8b09c1a 93d194cd be49846e b75d5b9a "
                                          "d59aecb8 5bf3c917 fee94248 de8ebe96 b5a9328a 2678a647 98312229 2f6c79b3 "
                                          "812c81ad dadf48ba 24360af2 fab8b464 98c5bfc9 bebd198e 268c3ba7 09e04214 "
                                          "68007bac b2df3316 96e939e4 6c518d80 c814e204 76a9fb8a 5025c02d 59c58239 "
                                          "de136967 6ccc5a71 fa256395 9674ee15 5886ca5d 2e2f31d7 7e0af1fa 27cf73c3 "
                                          "749c47ab 18501dda e2757e4f 7401905a cafaaae3 e4d59b34 9adf6ace bd10190d "
                                          "fe4890d1 e6188d0b 046df344 706c631e"));
}

/** The S-box from its definition: the inverse in GF(2^8) modulo
 *  x^8 + x^4 + x^3 + x + 1, then the affine map with the constant 0x63. */
unsigned char ReferenceSbox(unsigned x)
{
    // Shift-and-add multiplication in the field. Whenever a has its top bit set, the shift
    // produces bit 8 and the XOR with 0x11b clears it again, so a stays below 256: 0x80 becomes
    // 0x100 ^ 0x11b = 0x1b.
    auto mul = [](unsigned a, unsigned b) {
        unsigned r = 0;
        for (; b; b >>= 1, a = (a << 1) ^ ((a & 0x80) ? 0x11b : 0)) {
            if (b & 1) r ^= a;
        }
        return r;
    };
    // Zero has no inverse and the S-box maps it as if the inverse were 0. The loop is skipped for
    // x == 0, which leaves inv at 0 and gives S(0) = 0x63.
    unsigned inv = 0;
    // A plain search is enough for 256 values. Exactly one c matches for each nonzero x, so going
    // on after the match changes nothing.
    for (unsigned c = 1; c < 256 && x != 0; ++c) {
        if (mul(x, c) == 1) inv = c;
    }
    // The mask drops the bits that the left shift moves above bit 7.
    auto rotl8 = [](unsigned v, int n) { return ((v << n) | (v >> (8 - n))) & 0xff; };
    // For x = 1 the inverse is 1, the XOR with its four rotations gives 0x1f, and 0x1f ^ 0x63 =
    // 0x7c.
    return static_cast<unsigned char>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

TEST(AesKeyExpansionTest, SubWordAppliesTheSboxToAllByteValues)
{
    // With w0 = 0 and w3 = (b0, b1, b2, b3), w4 = SubWord(RotWord(w3)) ^ Rcon
    // = (S(b1) ^ 1, S(b2), S(b3), S(b0)): four S-box values per key.
    for (unsigned k = 0; k < 64; ++k) {
        unsigned char key[16] = {0};
        // Key k puts the values 4k to 4k + 3 into the last word, so the 64 keys together send
        // every byte value through the S-box once.
        for (unsigned i = 0; i < 4; ++i) key[12 + i] = static_cast<unsigned char>(4 * k + i);
        Aes128Schedule sched;
        Aes128SetKey(sched, key);
        // Eight hex digits are the first four bytes of round key 1, which is w4.
        const auto w4 = FromHex(SlicedToHex(sched.rk[1]).substr(0, 8));
        // The round constant touches only the first byte. For k = 0 the word is S(1) ^ 1 = 0x7d,
        // then S(2), S(3) and S(0).
        EXPECT_EQ(w4[0], ReferenceSbox(4 * k + 1) ^ 1) << k;
        EXPECT_EQ(w4[1], ReferenceSbox(4 * k + 2)) << k;
        EXPECT_EQ(w4[2], ReferenceSbox(4 * k + 3)) << k;
        EXPECT_EQ(w4[3], ReferenceSbox(4 * k + 0)) << k;
    }
}

// FIPS 197 appendix C: one block with each key size, both directions.
const auto PLAIN = FromHex("00112233445566778899aabbccddeeff");

TEST(AesBlockTest, Fips197AppendixC1Aes128)
{
    Aes128Schedule sched;
    Aes128SetKey(sched, FromHex("000102030405060708090a0b0c0d0e0f").data());
    unsigned char ct[16], pt[16];
    // The count is in blocks of 16 bytes, and the output pointer comes before the input pointer.
    // Both are byte pointers, so the compiler does not report a swapped count and length or most
    // mix-ups of buffers.
    Aes128EncryptBlocks(sched, 1, ct, PLAIN.data());
    EXPECT_EQ(ToHex(ct, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    Aes128DecryptBlocks(sched, 1, pt, ct);
    EXPECT_EQ(ToHex(pt, 16), ToHex(PLAIN));
}

TEST(AesBlockTest, Fips197AppendixC2Aes192)
{
    Aes192Schedule sched;
    Aes192SetKey(sched, FromHex("000102030405060708090a0b0c0d0e0f1011121314151617").data());
    unsigned char ct[16], pt[16];
    Aes192EncryptBlocks(sched, 1, ct, PLAIN.data());
    EXPECT_EQ(ToHex(ct, 16), "dda97ca4864cdfe06eaf70a0ec0d7191");
    Aes192DecryptBlocks(sched, 1, pt, ct);
    EXPECT_EQ(ToHex(pt, 16), ToHex(PLAIN));
}

TEST(AesBlockTest, Fips197AppendixC3Aes256)
{
    Aes256Schedule sched;
    Aes256SetKey(sched, FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").data());
    unsigned char ct[16], pt[16];
    Aes256EncryptBlocks(sched, 1, ct, PLAIN.data());
    EXPECT_EQ(ToHex(ct, 16), "8ea2b7ca516745bfeafc49904b496089");
    Aes256DecryptBlocks(sched, 1, pt, ct);
    EXPECT_EQ(ToHex(pt, 16), ToHex(PLAIN));
}

TEST(AesBlockTest, BlocksAreIndependentAndDecryptionInvertsEncryption)
{
    // A fixed seed makes the data the same on every run, so a failing block number can be
    // reproduced.
    std::mt19937_64 rng(5);
    unsigned char key[32];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    Aes256Schedule sched;
    Aes256SetKey(sched, key);
    std::vector<unsigned char> plain(16 * 64);
    for (auto& b : plain) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> cipher(plain.size()), back(plain.size());
    Aes256EncryptBlocks(sched, 64, cipher.data(), plain.data());
    // Encrypts each block alone and compares it with its place in the batch of 64. A block that
    // influenced a neighbour, or came out in the wrong position, would differ here.
    for (size_t i = 0; i < 64; ++i) {
        unsigned char one[16];
        Aes256EncryptBlocks(sched, 1, one, plain.data() + 16 * i);
        ASSERT_EQ(ToHex(one, 16), ToHex(cipher.data() + 16 * i, 16)) << "block " << i;
    }
    Aes256DecryptBlocks(sched, 64, back.data(), cipher.data());
    EXPECT_EQ(back, plain);
    // In place.
    Aes256EncryptBlocks(sched, 64, back.data(), back.data());
    EXPECT_EQ(back, cipher);
}

const auto SP_KEY = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto SP_IV = FromHex("000102030405060708090a0b0c0d0e0f");
// The literals contain spaces between blocks, so FromHex has to skip them for the four blocks to
// come to the 64 bytes that the tests pass as length.
const auto SP_PLAIN = FromHex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
                              "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const auto SP_CIPHER = FromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d "
                               "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b");

TEST(Aes256ClassTest, BlockClassesGiveFips197AppendixC3)
{
    const auto key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // These classes take the raw 32-byte key and the caller handles no schedule. Encryption and
    // decryption are separate types, each built from the same key.
    const Aes256BlockEncryptor enc(key.data());
    const Aes256BlockDecryptor dec(key.data());
    unsigned char ct[16], pt[16];
    enc.Encrypt(ct, PLAIN.data());
    EXPECT_EQ(ToHex(ct, 16), "8ea2b7ca516745bfeafc49904b496089");
    dec.Decrypt(pt, ct);
    EXPECT_EQ(ToHex(pt, 16), ToHex(PLAIN));
}

TEST(Aes256CbcTest, Sp80038aF25Encrypt)
{
    const Aes256CbcEncryptor enc(SP_KEY.data(), SP_IV.data(), false);
    std::vector<unsigned char> out(64);
    // The last argument of the constructor turns padding off, so 64 bytes in give exactly 64 bytes
    // out.
    ASSERT_EQ(enc.Encrypt(SP_PLAIN.data(), 64, out.data()), 64);
    EXPECT_EQ(ToHex(out), ToHex(SP_CIPHER));
    // The chain restarts from the stored IV on every call.
    std::vector<unsigned char> again(64);
    ASSERT_EQ(enc.Encrypt(SP_PLAIN.data(), 64, again.data()), 64);
    EXPECT_EQ(again, out);
}

TEST(Aes256CbcTest, Sp80038aF26Decrypt)
{
    const Aes256CbcDecryptor dec(SP_KEY.data(), SP_IV.data(), false);
    std::vector<unsigned char> out(64);
    ASSERT_EQ(dec.Decrypt(SP_CIPHER.data(), 64, out.data()), 64);
    EXPECT_EQ(ToHex(out), ToHex(SP_PLAIN));
}

// One plaintext length with what padding must make of it. Padding adds 1 to 16 bytes, each holding
// the number added: 17 bytes grow to 32 with fifteen bytes of 15, and 16 bytes grow to 32 with a
// whole block of 16s.
struct PaddedCase {
    int plain_size;
    int cipher_size;
    unsigned char last_pad_byte;
};

class Aes256CbcPaddingTest : public testing::TestWithParam<PaddedCase>
{
};

TEST_P(Aes256CbcPaddingTest, PaddedRoundTrip)
{
    const auto [plain_size, cipher_size, pad_byte] = GetParam();
    std::vector<unsigned char> plain(plain_size);
    for (int i = 0; i < plain_size; ++i) plain[i] = static_cast<unsigned char>(i * 3 + 1);
    const Aes256CbcEncryptor enc(SP_KEY.data(), SP_IV.data(), true);
    const Aes256CbcDecryptor dec(SP_KEY.data(), SP_IV.data(), true);
    // Same key and IV with padding off, so that it returns the padding as ordinary data and every
    // pad byte can be checked, not just the last.
    const Aes256CbcDecryptor raw(SP_KEY.data(), SP_IV.data(), false);

    // Padding never adds more than 16 bytes, so this is room enough for every case.
    std::vector<unsigned char> cipher(plain_size + 16);
    ASSERT_EQ(enc.Encrypt(plain.data(), plain_size, cipher.data()), cipher_size);
    // Sized for the whole ciphertext and not for the plaintext, because Decrypt writes the padding
    // bytes here as well.
    std::vector<unsigned char> back(cipher_size);
    ASSERT_EQ(dec.Decrypt(cipher.data(), cipher_size, back.data()), plain_size);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    // The padding stays in the output buffer.
    EXPECT_EQ(back[cipher_size - 1], pad_byte);
    ASSERT_EQ(raw.Decrypt(cipher.data(), cipher_size, back.data()), cipher_size);
    for (int i = plain_size; i < cipher_size; ++i) EXPECT_EQ(back[i], pad_byte) << i;
}

// The sizes sit on both sides of the block boundaries, where the pad length jumps from 1 to 16.
INSTANTIATE_TEST_SUITE_P(Sizes, Aes256CbcPaddingTest,
                         testing::Values(PaddedCase{1, 16, 15}, PaddedCase{15, 16, 1}, PaddedCase{16, 32, 16},
                                         PaddedCase{17, 32, 15}, PaddedCase{31, 32, 1}, PaddedCase{64, 80, 16}),
                         test_vectors::IndexName());

/** Decrypts, with padding on, two blocks whose plaintext is chosen freely:
 *  they are made with a padding-free encryptor. */
int DecryptChosenTail(const std::vector<unsigned char>& plain)
{
    const Aes256CbcEncryptor enc(SP_KEY.data(), SP_IV.data(), false);
    const Aes256CbcDecryptor dec(SP_KEY.data(), SP_IV.data(), true);
    std::vector<unsigned char> cipher(plain.size()), out(plain.size());
    // The plaintext length must be a multiple of 16, since this encryptor does not pad. The check
    // is non-fatal because GoogleTest's fatal ones work only in functions that return void.
    EXPECT_EQ(enc.Encrypt(plain.data(), int(plain.size()), cipher.data()), int(plain.size()));
    return dec.Decrypt(cipher.data(), int(cipher.size()), out.data());
}

TEST(Aes256CbcTest, EveryLastByteValue)
{
    for (unsigned last = 0; last < 256; ++last) {
        // All 32 bytes have the same value, so every claimed pad length from 1 to 16 is backed by
        // matching bytes. Only the range decides: 16 leaves 16 bytes, while 17 is rejected
        // although 17 matching bytes are there.
        std::vector<unsigned char> plain(32, static_cast<unsigned char>(last));
        const int expected = last >= 1 && last <= 16 ? 32 - int(last) : 0;
        EXPECT_EQ(DecryptChosenTail(plain), expected) << last;
    }
}

TEST(Aes256CbcTest, BadPaddingBytesBeforeTheLast)
{
    std::vector<unsigned char> plain(32, 0x41);
    // Three bytes of 3 form valid padding and leave 32 - 3 = 29 bytes. Changing byte 29 or 30
    // while the last still says 3 must make the whole result 0.
    plain[31] = plain[30] = plain[29] = 3;
    EXPECT_EQ(DecryptChosenTail(plain), 29);
    for (int wrong : {29, 30}) {
        auto damaged = plain;
        damaged[wrong] = 4;
        EXPECT_EQ(DecryptChosenTail(damaged), 0) << wrong;
    }
    // A 16-byte padding that is off in its first byte.
    std::vector<unsigned char> full(32, 16);
    // Byte 16 is the farthest one that a pad length of 16 covers, so a check that stops one byte
    // early would miss it.
    full[16] = 15;
    EXPECT_EQ(DecryptChosenTail(full), 0);
    full[16] = 16;
    EXPECT_EQ(DecryptChosenTail(full), 16);
}

TEST(Aes256CbcTest, OnlyPaddingDecryptsToZero)
{
    const Aes256CbcEncryptor enc(SP_KEY.data(), SP_IV.data(), true);
    const Aes256CbcDecryptor dec(SP_KEY.data(), SP_IV.data(), true);
    const unsigned char byte = 7;
    unsigned char cipher[32], out[32];
    // Sixteen bytes of plaintext give a whole padding block at the end; its
    // last block alone (chained from the block before) is all padding.
    unsigned char plain[16] = {0};
    ASSERT_EQ(enc.Encrypt(plain, 16, cipher), 32);
    // In CBC the preceding ciphertext block plays the part of the IV, so the second block can be
    // decrypted alone with the first one given as IV.
    const Aes256CbcDecryptor chained(SP_KEY.data(), cipher, true);
    EXPECT_EQ(chained.Decrypt(cipher + 16, 16, out), 0);
    // A length of 0 is also what a rejected input returns. The 16 in the buffer shows that the
    // block really was decrypted to padding.
    EXPECT_EQ(out[0], 16);
    ASSERT_EQ(enc.Encrypt(&byte, 1, cipher), 16);
    EXPECT_EQ(dec.Decrypt(cipher, 16, out), 1);
}

TEST(Aes256CbcTest, RejectedInputs)
{
    const Aes256CbcEncryptor enc_pad(SP_KEY.data(), SP_IV.data(), true), enc_raw(SP_KEY.data(), SP_IV.data(), false);
    const Aes256CbcDecryptor dec(SP_KEY.data(), SP_IV.data(), true);
    std::vector<unsigned char> buf(64, 0xab), out(64, 0xcd);
    // An empty message gives 0 even with padding on, not a block of padding.
    EXPECT_EQ(enc_pad.Encrypt(buf.data(), 0, out.data()), 0);
    EXPECT_EQ(enc_raw.Encrypt(buf.data(), 17, out.data()), 0);
    EXPECT_EQ(enc_pad.Encrypt(nullptr, 16, out.data()), 0);
    EXPECT_EQ(enc_pad.Encrypt(buf.data(), 16, nullptr), 0);
    // -16 is a multiple of 16, so a check of the remainder alone would let it through.
    EXPECT_EQ(enc_pad.Encrypt(buf.data(), -16, out.data()), 0);
    // The padded length of this size would not fit the int result.
    EXPECT_EQ(enc_pad.Encrypt(buf.data(), std::numeric_limits<int>::max(), out.data()), 0);
    EXPECT_EQ(dec.Decrypt(buf.data(), 17, out.data()), 0);
    EXPECT_EQ(dec.Decrypt(buf.data(), 0, out.data()), 0);
    EXPECT_EQ(dec.Decrypt(nullptr, 16, out.data()), 0);
    EXPECT_EQ(dec.Decrypt(buf.data(), -32, out.data()), 0);
    EXPECT_EQ(out, std::vector<unsigned char>(64, 0xcd)); // nothing written
}

} // namespace
