/*
 * Tests cover the signature cache from its sizing up to script verification. A 32-byte entry is a
 * salted hash of a signature hash, key bytes and signature bytes; the cache stores such entries,
 * and a caching checker looks one up before verifying, adding it after a success if its store flag
 * is set. Entries can be looked up only in the cache that computed them, so the tests build each
 * entry with the same cache object they query. The checker tests share a fixture holding one key,
 * its signatures and a fresh cache. The last tests check the reader and writer rules of the
 * sharded lock on its own.
 */
#include <consensus/script/sigcache.h>

#include <consensus/amount/amount.h>
#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/secp256k1_signer.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The same byte fills all 32 positions, so different fill values give different hashes and byte
// order cannot matter.
uint256 Hash(uint8_t fill)
{
    uint256 h;
    for (auto& b : h) b = fill;
    return h;
}

// Values count up from start and wrap after 255. The result has the length of a signature but is
// not a valid one; tests that only compute entries need nothing more.
Bytes Patterned(size_t n, uint8_t start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

TEST(SignatureCache, RequestedSlots)
{
    // One slot takes 32 bytes and a partial slot is not counted, so 31 bytes ask for 0 slots and
    // 32 bytes for 1.
    EXPECT_EQ(SignatureCacheRequestedSlots(0), 0U);
    EXPECT_EQ(SignatureCacheRequestedSlots(31), 0U);
    EXPECT_EQ(SignatureCacheRequestedSlots(32), 1U);
    EXPECT_EQ(SignatureCacheRequestedSlots(32 << 20), 1U << 20);
    // 2^37 - 64 bytes divide into 2^32 - 2 slots, the last value tested below the cap.
    EXPECT_EQ(SignatureCacheRequestedSlots((size_t{1} << 37) - 64), 0xffffffffU - 1);
    EXPECT_EQ(SignatureCacheRequestedSlots((size_t{1} << 37) - 1), 0xffffffffU);
    // 2^37 / 32 is 2^32, which no longer fits in 32 bits. The count must stop at the maximum here;
    // a plain narrowing would wrap it to 0.
    EXPECT_EQ(SignatureCacheRequestedSlots(size_t{1} << 37), 0xffffffffU);
    EXPECT_EQ(SignatureCacheRequestedSlots(size_t{1} << 45), 0xffffffffU);
}

TEST(SignatureCache, LogsTheSizeItGot)
{
    struct Case {
        size_t bytes;
        const char* line;
    };
    // Zero bytes and 32 bytes ask for 0 and 1 slots, yet both report 2 elements, the smallest
    // table. In the last case 3 MiB give 98304 slots and the extra 100 bytes add 3 more with 4
    // bytes unused, while the MiB figures round down to 3.
    const Case cases[] = {
        {0, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements"},
        {32, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements"},
        {32 << 20, "Using 32 MiB out of 32 MiB requested for signature cache, able to store 1048576 elements"},
        {(3 << 20) + 100, "Using 3 MiB out of 3 MiB requested for signature cache, able to store 98307 elements"},
    };
    for (const Case& c : cases) {
        // The capture has to exist before the cache does, because the line is logged during
        // construction. Comparing the whole vector also proves that nothing else was logged.
        LogCapture capture;
        const SignatureCache cache{c.bytes};
        const auto lines = capture.Lines();
        // An info line carries no level prefix.
        EXPECT_EQ(lines, std::vector<std::string>{std::string{c.line} + "\n"});
    }
}

TEST(SignatureCache, EcdsaEntriesHashTheKeyBytesItsHeaderGives)
{
    const SignatureCache cache{1 << 16};
    const Bytes sig = Patterned(71, 0x30);
    const Bytes long_key = test::TestSigner{1}.PubKey(false);
    ASSERT_EQ(long_key.size(), 65U);
    const CPubKey full{long_key};
    // A key object accepts bytes only if their count fits the header byte. Header 04 announces 65
    // bytes, so the 33 given here leave the key invalid.
    const CPubKey truncated{Bytes(long_key.begin(), long_key.begin() + 33)};
    ASSERT_TRUE(full.IsValid());
    ASSERT_FALSE(truncated.IsValid()) << "header 04 with 33 bytes";

    uint256 a, b, again;
    cache.EcdsaEntry(a, Hash(1), sig, full);
    cache.EcdsaEntry(again, Hash(1), sig, full);
    cache.EcdsaEntry(b, Hash(1), sig, truncated);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);

    // An invalid key adds no bytes and nothing frames the parts: the key's
    // bytes moved to the front of the signature give the same entry.
    Bytes key_then_sig = long_key;
    // The entry for the full key hashes key bytes first, then signature bytes. Putting the key in
    // front of the signature and passing an empty key therefore feeds the hash the same sequence.
    key_then_sig.insert(key_then_sig.end(), sig.begin(), sig.end());
    uint256 shifted;
    cache.EcdsaEntry(shifted, Hash(1), key_then_sig, CPubKey{});
    EXPECT_EQ(shifted, a);

    // Every input counts.
    uint256 other;
    cache.EcdsaEntry(other, Hash(2), sig, full);
    EXPECT_NE(other, a);
    cache.EcdsaEntry(other, Hash(1), Patterned(71, 0x31), full);
    EXPECT_NE(other, a);
    // This is the same key in its 33-byte form. Entries depend on the serialized bytes, so one key
    // in two encodings gives two different entries.
    cache.EcdsaEntry(other, Hash(1), sig, CPubKey{test::TestSigner{1}.PubKey(true)});
    EXPECT_NE(other, a);
}

TEST(SignatureCache, SchnorrAndEcdsaEntriesAreSaltedApart)
{
    const SignatureCache cache{1 << 16};
    const auto xonly_bytes = test::TestSigner{2}.XOnlyPubKey();
    const XOnlyPubKey xonly{xonly_bytes};
    const Bytes sig = Patterned(64, 0x80);

    // The same appended bytes under the two salts.
    Bytes same_bytes(xonly_bytes.begin(), xonly_bytes.end());
    // The x-only key and signature make 32 + 64 = 96 bytes. Passed as an ECDSA signature with an
    // empty key, they match what the Schnorr entry appends, which leaves the salt as the sole
    // difference.
    same_bytes.insert(same_bytes.end(), sig.begin(), sig.end());
    uint256 schnorr, ecdsa;
    cache.SchnorrEntry(schnorr, Hash(3), sig, xonly);
    cache.EcdsaEntry(ecdsa, Hash(3), same_bytes, CPubKey{});
    EXPECT_NE(schnorr, ecdsa);

    uint256 again, other;
    cache.SchnorrEntry(again, Hash(3), sig, xonly);
    EXPECT_EQ(again, schnorr);
    cache.SchnorrEntry(other, Hash(4), sig, xonly);
    EXPECT_NE(other, schnorr);
}

TEST(SignatureCache, EachCacheHasItsOwnSalt)
{
    const SignatureCache first{1 << 16};
    const SignatureCache second{1 << 16};
    const CPubKey key{test::TestSigner{3}.PubKey()};
    uint256 a, b;
    // All inputs are equal, so a difference can come only from the salt of each cache object. An
    // entry computed by one cache is thus useless for a lookup in another.
    first.EcdsaEntry(a, Hash(5), Patterned(70, 1), key);
    second.EcdsaEntry(b, Hash(5), Patterned(70, 1), key);
    EXPECT_NE(a, b);
}

TEST(SignatureCache, AddLookupAndErase)
{
    SignatureCache cache{1 << 16};
    uint256 entry;
    cache.EcdsaEntry(entry, Hash(6), Patterned(70, 2), CPubKey{test::TestSigner{4}.PubKey()});
    EXPECT_FALSE(cache.Lookup(entry, false));
    // An erasing lookup of an absent entry just reports a miss, and the entry can still be added
    // afterwards.
    EXPECT_FALSE(cache.Lookup(entry, true));
    cache.Add(entry);
    EXPECT_TRUE(cache.Lookup(entry, false));
    EXPECT_TRUE(cache.Lookup(entry, true));
    EXPECT_TRUE(cache.Lookup(entry, false)) << "an erased entry stays until overwritten";
    cache.Add(entry);
    EXPECT_TRUE(cache.Lookup(entry, false));
}

TEST(SignatureCache, ConcurrentLookupsAndInserts)
{
    // Readers look up while writers insert. The table is far larger than
    // what is inserted, and nothing is overwritten until two epochs have
    // passed, so every entry cached before the start must stay findable;
    // erasing lookups go to a second set of entries that nobody checks.
    SignatureCache cache{1 << 20}; // 32768 slots
    // The index seeds the generator, so any thread can rebuild the same entry from its number
    // without sharing a list.
    const auto entry_of = [](uint32_t i) {
        uint256 e;
        std::mt19937_64 rng{i};
        for (auto& b : e) b = static_cast<uint8_t>(rng());
        return e;
    };
    constexpr uint32_t CHECKED{2000};
    constexpr uint32_t ERASED_FIRST{CHECKED};
    constexpr uint32_t ERASED_END{2 * CHECKED};
    constexpr uint32_t WRITTEN{2000};
    // Indices 0 to 1999 are the checked set and 2000 to 3999 the set that gets erased. With the
    // 4000 entries written later the total is 8000, below one epoch of 14745 slots (45% of 32768),
    // so no entry ages out during the test.
    for (uint32_t i = 0; i < ERASED_END; ++i) cache.Add(entry_of(i));

    std::atomic<bool> go{false};
    std::atomic<uint32_t> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the
        // rest is shared by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 10; ++round) {
                for (uint32_t i = 0; i < CHECKED; ++i) {
                    if (!cache.Lookup(entry_of(i), false)) ++misses;
                    // Only readers 1 and 3 erase, so plain and erasing lookups run side by side.
                    // The offset keeps the erased indices clear of the checked ones.
                    if (t % 2 == 1) cache.Lookup(entry_of(ERASED_FIRST + i), true);
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // The writers use 100000 to 101999 and 200000 to 201999, which overlap neither each
            // other nor the 4000 entries added up front.
            for (uint32_t i = 0; i < WRITTEN; ++i) cache.Add(entry_of(100000 * (t + 1) + i));
        });
    }
    // The threads spin until this point, so that lookups and inserts overlap instead of running in
    // the order the threads were created.
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(misses.load(), 0U);
    for (int t = 0; t < 2; ++t) {
        for (uint32_t i = 0; i < WRITTEN; ++i) EXPECT_TRUE(cache.Lookup(entry_of(100000 * (t + 1) + i), false));
    }
}

// Bytes are copied in storage order, without the reversal used when a hash is printed, so the
// signer signs the same bytes the checker verifies.
test::Bytes32 Bytes32Of(const uint256& h)
{
    test::Bytes32 out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

/** A one-input transaction and its precomputed data for the checkers. */
struct CachingCheckerTest : public testing::Test {
    // Members are initialized in the order they are declared: the signer must come before the keys
    // and signatures made from it, and the transaction before its precomputed data.
    const test::TestSigner signer{77};
    const CPubKey pubkey{signer.PubKey()};
    const XOnlyPubKey xonly{signer.XOnlyPubKey()};
    const uint256 hash{Hash(0x42)};
    // The signatures cover a fixed hash, not a hash of the transaction. The tests pass that hash
    // to the verify calls directly, so the transaction's contents do not affect the result.
    const std::vector<unsigned char> ecdsa_sig{signer.SignEcdsa(Bytes32Of(Hash(0x42)))};
    const std::vector<unsigned char> schnorr_sig{signer.SignSchnorr(Bytes32Of(Hash(0x42)))};
    const CTransaction tx{MakeTx()};
    const PrecomputedTransactionData txdata{tx};
    // googletest builds a new fixture object for each test, so every test starts with an empty
    // cache and its own salt.
    SignatureCache cache{1 << 16};

    static CMutableTransaction MakeTx()
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Txid::FromUint256(Hash(0x07)), 0);
        mtx.vout.emplace_back(COIN, CScript{} << OP_1);
        return mtx;
    }

    // Each call builds a new checker, so a result can carry over from one verification to the next
    // only through the shared cache.
    CachingTransactionSignatureChecker Checker(bool store)
    {
        return CachingTransactionSignatureChecker{&tx, 0, COIN, store, cache, txdata};
    }
    // Rebuilds the entry the checker uses for this signature under the fixture's hash and key. It
    // has to go through the fixture's cache, whose salt is part of the entry.
    uint256 EcdsaEntry(const std::vector<unsigned char>& sig) const
    {
        uint256 entry;
        cache.EcdsaEntry(entry, hash, sig, pubkey);
        return entry;
    }
    uint256 SchnorrEntry(const std::vector<unsigned char>& sig) const
    {
        uint256 entry;
        cache.SchnorrEntry(entry, hash, sig, xonly);
        return entry;
    }
};

TEST_F(CachingCheckerTest, StoresVerifiedSignaturesOnlyWithTheStoreFlag)
{
    // The runs without the store flag come first; once an entry has been stored, the misses
    // expected here could no longer show that nothing was added.
    EXPECT_TRUE(Checker(false).VerifyEcdsaSignature(ecdsa_sig, pubkey, hash));
    EXPECT_FALSE(cache.Lookup(EcdsaEntry(ecdsa_sig), false)) << "verified, not stored";
    EXPECT_TRUE(Checker(false).VerifySchnorrSignature(schnorr_sig, xonly, hash));
    EXPECT_FALSE(cache.Lookup(SchnorrEntry(schnorr_sig), false));

    EXPECT_TRUE(Checker(true).VerifyEcdsaSignature(ecdsa_sig, pubkey, hash));
    EXPECT_TRUE(cache.Lookup(EcdsaEntry(ecdsa_sig), false)) << "verified and stored";
    EXPECT_TRUE(Checker(true).VerifySchnorrSignature(schnorr_sig, xonly, hash));
    EXPECT_TRUE(cache.Lookup(SchnorrEntry(schnorr_sig), false));
    // A hit without the store flag still answers valid.
    EXPECT_TRUE(Checker(false).VerifyEcdsaSignature(ecdsa_sig, pubkey, hash));
    EXPECT_TRUE(Checker(false).VerifySchnorrSignature(schnorr_sig, xonly, hash));
}

TEST_F(CachingCheckerTest, FailedVerificationsAreNotStored)
{
    std::vector<unsigned char> bad_ecdsa = ecdsa_sig;
    // Byte 10 lies inside the r value, past the DER header and length bytes, so the encoding stays
    // well formed and only the signature check fails. Byte 40 of the Schnorr signature lies in its
    // second half, s.
    bad_ecdsa[10] ^= 1;
    std::vector<unsigned char> bad_schnorr = schnorr_sig;
    bad_schnorr[40] ^= 1;
    EXPECT_FALSE(Checker(true).VerifyEcdsaSignature(bad_ecdsa, pubkey, hash));
    EXPECT_FALSE(Checker(true).VerifySchnorrSignature(bad_schnorr, xonly, hash));
    EXPECT_FALSE(cache.Lookup(EcdsaEntry(bad_ecdsa), false));
    EXPECT_FALSE(cache.Lookup(SchnorrEntry(bad_schnorr), false));
    // Nor is the valid signature under another hash.
    EXPECT_FALSE(Checker(true).VerifyEcdsaSignature(ecdsa_sig, pubkey, Hash(0x43)));
    EXPECT_FALSE(cache.Lookup(EcdsaEntry(ecdsa_sig), false));
}

TEST_F(CachingCheckerTest, AHitVerifiesNothing)
{
    // Entries for signatures that cannot verify are put into the cache by
    // hand. The checker accepts every one of them: it answered from the
    // cache each time and ran no verification (which would have failed).
    constexpr int COUNT = 50;
    std::vector<std::vector<unsigned char>> forged_ecdsa;
    std::vector<std::vector<unsigned char>> forged_schnorr;
    for (int i = 0; i < COUNT; ++i) {
        forged_ecdsa.push_back(Patterned(70, static_cast<uint8_t>(i)));
        forged_schnorr.push_back(Patterned(64, static_cast<uint8_t>(i)));
    }
    int rejected_uncached = 0;
    for (int i = 0; i < COUNT; ++i) {
        // Negating the result counts rejections: 50 ECDSA and 50 Schnorr attempts must give 100.
        // The store flag is set, so this also gives the cache a chance to keep a failed result,
        // which it must not do.
        rejected_uncached += !Checker(true).VerifyEcdsaSignature(forged_ecdsa[i], pubkey, hash);
        rejected_uncached += !Checker(true).VerifySchnorrSignature(forged_schnorr[i], xonly, hash);
    }
    EXPECT_EQ(rejected_uncached, 2 * COUNT) << "verified and rejected while not cached";

    for (int i = 0; i < COUNT; ++i) {
        cache.Add(EcdsaEntry(forged_ecdsa[i]));
        cache.Add(SchnorrEntry(forged_schnorr[i]));
    }
    int answered_from_cache = 0;
    for (const bool store : {true, false}) {
        for (int i = 0; i < COUNT; ++i) {
            answered_from_cache += Checker(store).VerifyEcdsaSignature(forged_ecdsa[i], pubkey, hash);
            answered_from_cache += Checker(store).VerifySchnorrSignature(forged_schnorr[i], xonly, hash);
        }
    }
    // Two store settings, 50 indices and two signature kinds make 200 accepted calls.
    EXPECT_EQ(answered_from_cache, 4 * COUNT);
}

TEST_F(CachingCheckerTest, ScriptVerificationReachesTheCache)
{
    // A P2WPKH spend verified through the interpreter: the ECDSA check of
    // the generic checker computes the hash and calls the caching override.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(Hash(0x08)), 1);
    mtx.vout.emplace_back(COIN / 2, CScript{} << OP_1);
    const uint160 keyhash = Hash160(std::span{pubkey.begin(), pubkey.size()});
    const CScript script_pubkey = CScript{} << OP_0 << std::span<const unsigned char>{keyhash.begin(), 20};
    // For a witness key hash output the signed script is the classic pay-to-pubkey-hash script
    // around the same 20 bytes, not the output script itself.
    const CScript script_code = CScript{} << OP_DUP << OP_HASH160 << std::span<const unsigned char>{keyhash.begin(), 20}
                                          << OP_EQUALVERIFY << OP_CHECKSIG;
    // The version 0 hash commits to the amount being spent, so COIN here must match the amount
    // given to the checkers and the spent output below.
    const uint256 sighash = ComputeSignatureHash(script_code, CTransaction{mtx}, 0, SIGHASH_ALL, COIN,
                                                 SigVersion::WITNESS_V0);
    std::vector<unsigned char> sig = signer.SignEcdsa(Bytes32Of(sighash));
    // The copy is taken before the hash type byte is appended. The cache entry is made from the
    // signature without that byte, so an entry built from the longer form would never be found.
    const std::vector<unsigned char> der = sig;
    sig.push_back(SIGHASH_ALL);
    mtx.vin[0].scriptWitness.stack = {sig, std::vector<unsigned char>(pubkey.begin(), pubkey.end())};
    // The witness must be filled in before this conversion, because the transaction is a copy that
    // no longer follows changes to the mutable one. The signature stays valid, as the hash does
    // not cover the witness.
    const CTransaction spend{mtx};
    PrecomputedTransactionData data;
    data.Prepare(spend, {CTxOut{COIN, script_pubkey}});
    const script_verify_flags flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    uint256 entry;
    cache.EcdsaEntry(entry, sighash, der, pubkey);

    ScriptError_t error;
    // Both checkers share one cache. The one that does not store runs first, so the later hit must
    // come from the second run.
    const CachingTransactionSignatureChecker no_store{&spend, 0, COIN, false, cache, data};
    EXPECT_TRUE(VerifyInputScripts(CScript{}, script_pubkey, &spend.vin[0].scriptWitness, flags, no_store, &error))
        << ScriptErrorMessage(error);
    EXPECT_FALSE(cache.Lookup(entry, false));
    const CachingTransactionSignatureChecker store{&spend, 0, COIN, true, cache, data};
    EXPECT_TRUE(VerifyInputScripts(CScript{}, script_pubkey, &spend.vin[0].scriptWitness, flags, store, &error))
        << ScriptErrorMessage(error);
    EXPECT_TRUE(cache.Lookup(entry, false));
}

TEST(SignatureCache, ConcurrentCachingCheckers)
{
    // Several threads verify a shared set of signatures through caching
    // checkers over one cache: the first verifications store, the rest hit.
    SignatureCache cache{1 << 20};
    const test::TestSigner signer{5};
    const CPubKey pubkey{signer.PubKey()};
    std::vector<uint256> hashes;
    std::vector<std::vector<unsigned char>> sigs;
    for (int i = 0; i < 16; ++i) {
        hashes.push_back(Hash(static_cast<uint8_t>(i)));
        sigs.push_back(signer.SignEcdsa(Bytes32Of(hashes.back())));
    }
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(Hash(0x07)), 0);
    const CTransaction tx{mtx};
    const PrecomputedTransactionData txdata{tx};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0, 2 and 4 store what they verify, while 1, 3 and 5 do not. Each thread has
            // its own checker, leaving the cache as the shared mutable state under test.
            const CachingTransactionSignatureChecker checker{&tx, 0, COIN, t % 2 == 0, cache, txdata};
            for (int round = 0; round < 4; ++round) {
                for (size_t i = 0; i < hashes.size(); ++i) {
                    // The answer must be valid whether it comes from the cache or from a
                    // verification, so the 6 * 4 * 16 = 384 calls may not fail once, whatever the
                    // timing.
                    if (!checker.VerifyEcdsaSignature(sigs[i], pubkey, hashes[i])) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (size_t i = 0; i < hashes.size(); ++i) {
        uint256 entry;
        cache.EcdsaEntry(entry, hashes[i], sigs[i], pubkey);
        EXPECT_TRUE(cache.Lookup(entry, false));
    }
}

TEST(ShardedSharedMutex, ReadersOnDifferentThreadsShareIt)
{
    // Both readers hold the lock at once, or neither gets past the latch.
    ShardedSharedMutex mutex;
    std::latch both_inside{2};
    const auto reader = [&] {
        std::shared_lock lock{mutex};
        // Each reader waits here while still holding its shared lock. If the lock admitted one
        // reader at a time, the second would never arrive and the test would hang rather than
        // report a failure.
        both_inside.arrive_and_wait();
    };
    std::thread a{reader};
    std::thread b{reader};
    a.join();
    b.join();
}

TEST(ShardedSharedMutex, AWriterWaitsForEveryShard)
{
    ShardedSharedMutex mutex;
    // The count of readers varies because each runs on its own thread and may hold a different
    // shard; the writer has to wait for all of them.
    for (int readers = 1; readers <= 3; ++readers) {
        std::atomic<int> holding{0};
        std::atomic<bool> release{false};
        std::atomic<bool> written{false};
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r) {
            threads.emplace_back([&] {
                std::shared_lock lock{mutex};
                ++holding;
                while (!release.load()) std::this_thread::yield();
            });
        }
        while (holding.load() < readers) std::this_thread::yield();
        // The writer starts only after every reader has reported that it holds the lock, so it
        // cannot win simply by arriving first.
        std::thread writer{[&] {
            std::unique_lock lock{mutex};
            written = true;
        }};
        // The pause gives a faulty lock time to let the writer in. A correct lock passes however
        // the threads are scheduled, since the readers keep holding it until released.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        // A non-fatal check is needed here: returning early would destroy threads that are still
        // joinable, which terminates the program.
        EXPECT_FALSE(written.load()) << "the writer got in while " << readers << " readers held the lock";
        // This must come before the joins, because the readers spin until it is set and the writer
        // cannot finish until they let go.
        release = true;
        for (auto& t : threads) t.join();
        writer.join();
        EXPECT_TRUE(written.load());
    }
}

} // namespace
