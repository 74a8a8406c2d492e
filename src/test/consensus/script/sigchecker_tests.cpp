// The transaction signature checker: ECDSA and Schnorr checks against the
// input's signature hashes with real signatures, missing data, and the
// absolute and relative lock-time rules.
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <test/fixtures/script_test_helpers.h>
#include <test/fixtures/secp256k1_signer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using script_test::B;
using script_test::Bytes;
using script_test::S;

// Signs hashes of one fixed two-input transaction with test keys and asks the signature checkers
// whether they accept the result. A signature test computes the hash for chosen arguments, signs
// it, adds the hash type byte where one is needed and then changes one thing at a time, so a
// refusal can be traced to that change. The Schnorr fixture also prepares data from its
// transaction before a test signs anything. The lock-time tests run tables, with a fresh
// transaction for each row. The last two tests cover the base checker, which is expected to refuse
// every call made here, and a wrapper that passes calls to an inner checker.
test::Bytes32 ToBytes32(const uint256& h)
{
    test::Bytes32 out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

// The two inputs differ in outpoint and sequence and the two outputs in amount and script, so a
// hash made for one input does not fit the other. Version 2 lets relative lock times apply, and
// 0xfffffffe on input 0 is one below the final sequence, so that input does not switch off the
// absolute lock time.
CMutableTransaction SpendingTransaction()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<uint8_t>(32, 0x11)}), 0}, CScript{},
                        0xfffffffe);
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<uint8_t>(32, 0x22)}), 1}, CScript{},
                        5);
    tx.vout.emplace_back(1000, S("51"));
    tx.vout.emplace_back(2000, S("52"));
    return tx;
}

/** Records what reaches the verification step. */
class RecordingChecker : public MutableTransactionSignatureChecker
{
public:
    using MutableTransactionSignatureChecker::MutableTransactionSignatureChecker;
    // Mutable because the overridden method is const. Each call appends one entry to both lists,
    // so equal indexes belong to the same call.
    mutable std::vector<Bytes> m_sigs;
    mutable std::vector<uint256> m_hashes;

protected:
    // Records the arguments and then runs the real verification, so the checker's result is
    // unchanged. The signature arrives here with its hash type byte already split off.
    bool VerifyEcdsaSignature(const Bytes& sig, const CPubKey& pubkey, const uint256& hash) const override
    {
        m_sigs.push_back(sig);
        m_hashes.push_back(hash);
        return MutableTransactionSignatureChecker::VerifyEcdsaSignature(sig, pubkey, hash);
    }
};

TEST(EcdsaCheckTest, RealSignatures)
{
    const CMutableTransaction tx = SpendingTransaction();
    const test::TestSigner signer{1};
    const CScript code = S("76a9ac");
    for (const SigVersion sigversion : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
        // 0x00 and 0x04 have no named meaning, yet the ECDSA checker is expected to hash with them
        // as given and accept the signature.
        for (const int hash_type : {0x01, 0x02, 0x03, 0x81, 0x82, 0x83, 0x00, 0x04}) {
            for (const bool compressed : {true, false}) {
                // Input 1 and amount 5000 must match the checker built below, or even the good
                // signature would fail.
                const uint256 hash = ComputeSignatureHash(code, tx, 1, hash_type, 5000, sigversion);
                Bytes sig = signer.SignEcdsa(ToBytes32(hash));
                // The type byte is added after signing; the checker takes the last byte as the
                // hash type and the rest as the signature.
                sig.push_back(static_cast<unsigned char>(hash_type));
                const MutableTransactionSignatureChecker checker{&tx, 1, 5000, MissingDataBehavior::ABORT};
                const Bytes key = signer.PubKey(compressed);
                EXPECT_TRUE(checker.CheckEcdsaSignature(sig, key, code, sigversion));
                // The hash type byte is part of what is signed.
                Bytes other = sig;
                // Flipping this bit gives a different type each time, for example 0x01 becomes
                // 0x03 and 0x02 becomes 0x00. The signature bytes stay the same, so only the
                // changed hash can make the check fail.
                other.back() = static_cast<unsigned char>(hash_type ^ 0x02);
                EXPECT_FALSE(checker.CheckEcdsaSignature(other, key, code, sigversion));
                // Another input, another script code, another amount (v0) or key: no.
                const MutableTransactionSignatureChecker input0{&tx, 0, 5000, MissingDataBehavior::ABORT};
                EXPECT_FALSE(input0.CheckEcdsaSignature(sig, key, code, sigversion));
                EXPECT_FALSE(checker.CheckEcdsaSignature(sig, key, S("76a9"), sigversion));
                EXPECT_FALSE(checker.CheckEcdsaSignature(sig, test::TestSigner{2}.PubKey(compressed), code,
                                                         sigversion));
                const MutableTransactionSignatureChecker other_amount{&tx, 1, 5001,
                                                                      MissingDataBehavior::ABORT};
                // The legacy hash leaves the amount out, so 5001 instead of 5000 still passes for
                // BASE and fails for WITNESS_V0.
                EXPECT_EQ(other_amount.CheckEcdsaSignature(sig, key, code, sigversion),
                          sigversion == SigVersion::BASE);
            }
        }
    }
}

// For a valid ECDSA pair (r, s), the pair (r, n - s) is valid too, where n is the group order. The
// checker accepts the high form, so it does not itself enforce a low-s rule.
TEST(EcdsaCheckTest, HighSVerifiesInTheChecker)
{
    const CMutableTransaction tx = SpendingTransaction();
    const test::TestSigner signer{3};
    const uint256 hash = ComputeSignatureHash(S("ac"), tx, 0, 1, 0, SigVersion::BASE);
    Bytes sig = signer.SignEcdsa(ToBytes32(hash), /*high_s=*/true);
    sig.push_back(1);
    const MutableTransactionSignatureChecker checker{&tx, 0, 0, MissingDataBehavior::ABORT};
    EXPECT_TRUE(checker.CheckEcdsaSignature(sig, signer.PubKey(), S("ac"), SigVersion::BASE));
}

TEST(EcdsaCheckTest, RejectedBeforeHashing)
{
    const CMutableTransaction tx = SpendingTransaction();
    const RecordingChecker checker{&tx, 0, 0, MissingDataBehavior::ABORT};
    const Bytes key = test::TestSigner{1}.PubKey();
    // The key keeps its 33 bytes, but header 0x04 announces a 65-byte key, so length and header
    // disagree.
    Bytes bad_header = key;
    bad_header[0] = 0x04; // 33 bytes but an uncompressed header
    EXPECT_FALSE(checker.CheckEcdsaSignature(B("300602010102010101"), bad_header, S("ac"), SigVersion::BASE));
    EXPECT_FALSE(checker.CheckEcdsaSignature(B("300602010102010101"), {}, S("ac"), SigVersion::BASE));
    EXPECT_FALSE(checker.CheckEcdsaSignature({}, key, S("ac"), SigVersion::BASE));
    // An empty record shows that the three calls above returned before the verification step.
    EXPECT_TRUE(checker.m_sigs.empty());

    // A lone hash-type byte: hashed with that type, verified as an empty signature.
    EXPECT_FALSE(checker.CheckEcdsaSignature(B("83"), key, S("ac"), SigVersion::BASE));
    // Exactly one record also confirms that the earlier calls added none. ASSERT is needed because
    // the next lines read element 0.
    ASSERT_EQ(checker.m_sigs.size(), 1u);
    EXPECT_TRUE(checker.m_sigs[0].empty());
    EXPECT_EQ(checker.m_hashes[0], ComputeSignatureHash(S("ac"), tx, 0, 0x83, 0, SigVersion::BASE));
}

TEST(EcdsaCheckTest, UnknownAmountInWitnessV0)
{
    const CMutableTransaction tx = SpendingTransaction();
    const test::TestSigner signer{1};
    // The signature covers the hash computed with amount -1, so it would fit if the checker hashed
    // -1 as well. The refusal below therefore comes from the missing amount and not from a bad
    // signature.
    const uint256 hash = ComputeSignatureHash(S("ac"), tx, 0, 1, -1, SigVersion::WITNESS_V0);
    Bytes sig = signer.SignEcdsa(ToBytes32(hash));
    sig.push_back(1);
    const MutableTransactionSignatureChecker soft{&tx, 0, -1, MissingDataBehavior::FAIL};
    EXPECT_FALSE(soft.CheckEcdsaSignature(sig, signer.PubKey(), S("ac"), SigVersion::WITNESS_V0));
    // BASE never reads the amount.
    const uint256 base_hash = ComputeSignatureHash(S("ac"), tx, 0, 1, -1, SigVersion::BASE);
    Bytes base_sig = signer.SignEcdsa(ToBytes32(base_hash));
    base_sig.push_back(1);
    EXPECT_TRUE(soft.CheckEcdsaSignature(base_sig, signer.PubKey(), S("ac"), SigVersion::BASE));
    // The same call with ABORT ends the process. EXPECT_DEATH runs it in a child process, so the
    // test itself goes on.
    const MutableTransactionSignatureChecker hard{&tx, 0, -1, MissingDataBehavior::ABORT};
    EXPECT_DEATH(hard.CheckEcdsaSignature(sig, signer.PubKey(), S("ac"), SigVersion::WITNESS_V0),
                 "Missing data");
}

// Holds one transaction, its signer and the data precomputed from it. All helpers work on input 0
// as a key path spend. A test that changed m_tx after SetUp would leave m_data describing the old
// transaction.
class SchnorrCheckTest : public testing::Test
{
protected:
    CMutableTransaction m_tx{SpendingTransaction()};
    test::TestSigner m_signer{9};
    PrecomputedTransactionData m_data;

    void SetUp() override
    {
        const auto x = m_signer.XOnlyPubKey();
        // Input 0 spends 700 to a taproot output: 51, 20 and the 32-byte x-only key. The second
        // output only feeds the hashes over all spent amounts and scripts. The transaction has no
        // witness, so the last argument has to force the precomputation.
        m_data.Prepare(m_tx, {CTxOut{700, S("5120" + script_test::Hex(x))}, CTxOut{800, S("51")}}, true);
    }

    ScriptExecData KeyPath() const
    {
        ScriptExecData e;
        // The taproot hash asserts that the annex has been looked at, so this flag must be set
        // even when there is none.
        e.m_annex_init = true;
        return e;
    }

    // Returns 64 bytes for the default type and 65 for the others, since the default type is
    // implied by the missing byte.
    Bytes SignFor(uint8_t hash_type)
    {
        ScriptExecData e = KeyPath();
        uint256 hash;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions.
        EXPECT_TRUE(ComputeTaprootSignatureHash(hash, e, m_tx, 0, hash_type, SigVersion::TAPROOT, m_data,
                                                MissingDataBehavior::FAIL));
        Bytes sig = m_signer.SignSchnorr(ToBytes32(hash));
        if (hash_type != SIGHASH_DEFAULT) sig.push_back(hash_type);
        return sig;
    }

    // Uses fresh execution data for each call, so an output hash cached by one check cannot reach
    // the next. A null data pointer is passed on as it is.
    bool Check(const Bytes& sig, ScriptError_t& error, const PrecomputedTransactionData* data,
               MissingDataBehavior mdb = MissingDataBehavior::FAIL)
    {
        const MutableTransactionSignatureChecker checker{&m_tx, 0, 700, data, mdb};
        ScriptExecData e = KeyPath();
        const auto key = m_signer.XOnlyPubKey();
        return checker.CheckSchnorrSignature(sig, key, SigVersion::TAPROOT, e, &error);
    }
};

TEST_F(SchnorrCheckTest, DefaultAndExplicitHashTypes)
{
    for (const uint8_t hash_type : {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
        // A known value is set first so that a write on success would be noticed.
        ScriptError_t error = SERR_UNKNOWN;
        // The braces turn the byte into an int, which prints as a number and not as a character.
        EXPECT_TRUE(Check(SignFor(hash_type), error, &m_data)) << int{hash_type};
        EXPECT_EQ(error, SERR_UNKNOWN); // success writes nothing
    }
    // A signature over the type-1 hash with the type byte dropped is checked
    // against the default hash and fails.
    Bytes sig = SignFor(0x01);
    // This leaves 64 bytes, a valid length, so the checker assumes the default type and fails only
    // at verification.
    sig.pop_back();
    ScriptError_t error;
    EXPECT_FALSE(Check(sig, error, &m_data));
    EXPECT_EQ(error, SERR_SCHNORR_INVALID);
}

TEST_F(SchnorrCheckTest, Failures)
{
    ScriptError_t error;
    Bytes sig = SignFor(0x00);
    sig.push_back(0x00); // the default type written out
    // The length of 65 is allowed, but a written zero is not, so the default type has just one
    // encoding.
    EXPECT_FALSE(Check(sig, error, &m_data));
    EXPECT_EQ(error, SERR_SCHNORR_HASH_TYPE);

    // These sizes lie around the two valid ones, 64 and 65; a wrong size is reported before the
    // content matters.
    for (const size_t size : {0u, 63u, 66u}) {
        EXPECT_FALSE(Check(Bytes(size, 1), error, &m_data));
        EXPECT_EQ(error, SERR_SCHNORR_SIZE) << size;
    }
    Bytes undefined = SignFor(0x00);
    undefined.push_back(0x04);
    EXPECT_FALSE(Check(undefined, error, &m_data));
    EXPECT_EQ(error, SERR_SCHNORR_HASH_TYPE);

    Bytes flipped = SignFor(0x00);
    // Length and type stay valid, so the damaged byte is found only by the verification itself.
    flipped[10] ^= 1;
    EXPECT_FALSE(Check(flipped, error, &m_data));
    EXPECT_EQ(error, SERR_SCHNORR_INVALID);
}

TEST_F(SchnorrCheckTest, MissingPrecomputedData)
{
    ScriptError_t error = SERR_UNKNOWN;
    EXPECT_FALSE(Check(SignFor(0x00), error, nullptr));
    EXPECT_EQ(error, SERR_UNKNOWN); // no code for missing data
    EXPECT_DEATH(Check(SignFor(0x00), error, nullptr, MissingDataBehavior::ABORT), "Missing data");
    // Precomputed data without taproot hashes fails as an undefined hash would.
    PrecomputedTransactionData v0_only;
    v0_only.Prepare(m_tx, {}, true);
    // The hash function only returns false here, without a reason, so the checker reports the same
    // error as for a bad type.
    EXPECT_FALSE(Check(SignFor(0x00), error, &v0_only));
    EXPECT_EQ(error, SERR_SCHNORR_HASH_TYPE);
}

TEST_F(SchnorrCheckTest, CallerErrorsStop)
{
    const MutableTransactionSignatureChecker checker{&m_tx, 0, 700, &m_data, MissingDataBehavior::FAIL};
    ScriptExecData e = KeyPath();
    const Bytes sig = SignFor(0x00);
    // Taproot keys are x-only, 32 bytes; a 33-byte key is a caller's mistake and trips an
    // assertion instead of returning false. The brackets are escaped because the expected text is
    // a regular expression.
    EXPECT_DEATH(checker.CheckSchnorrSignature(sig, Bytes(33, 2), SigVersion::TAPROOT, e, nullptr),
                 "pubkey_in.size\\(\\) == 32");
    EXPECT_DEATH(checker.CheckSchnorrSignature(sig, Bytes(32, 2), SigVersion::WITNESS_V0, e, nullptr),
                 "sigversion == SigVersion::TAPROOT \\|\\| sigversion == SigVersion::TAPSCRIPT");
}

// One row: the transaction's lock time, the script's number, the sequence of input 0 and the
// expected answer. The operand is 64 bits wide and signed, so 0xffffffff stays positive.
struct LockTimeCase
{
    uint32_t tx_lock_time;
    int64_t operand;
    uint32_t sequence;
    bool ok;
};

TEST(LockTimeCheckTest, Table)
{
    // A row passes when both numbers are of the same kind, the operand is not above the lock time
    // and the input is not final. Values below 500000000 are heights and the rest are times, so
    // 499999999 and 500000000 never match although they are neighbours.
    for (const LockTimeCase& c : {
             LockTimeCase{100, 100, 0, true},
             LockTimeCase{100, 99, 0, true},
             LockTimeCase{100, 0, 0, true},
             LockTimeCase{100, 101, 0, false},
             LockTimeCase{499999999, 500000000, 0, false}, // height against time
             LockTimeCase{500000000, 499999999, 0, false}, // time against height
             LockTimeCase{600000000, 600000000, 0, true},
             LockTimeCase{600000000, 600000000, 0xffffffff, false}, // final input
             LockTimeCase{600000000, 600000000, 0xfffffffe, true},
             LockTimeCase{0xffffffff, 0xffffffffLL, 1, true},
             LockTimeCase{0xfffffffe, 0xffffffffLL, 1, false},
         }) {
        CMutableTransaction tx = SpendingTransaction();
        tx.nLockTime = c.tx_lock_time;
        tx.vin[0].nSequence = c.sequence;
        const MutableTransactionSignatureChecker checker{&tx, 0, 0, MissingDataBehavior::ABORT};
        EXPECT_EQ(checker.CheckLockTime(ScriptNum{c.operand}), c.ok)
            << c.tx_lock_time << " " << c.operand << " " << c.sequence;
    }
}

// One row: the transaction version, the sequence of input 1, the script's number and the expected
// answer.
struct SequenceCase
{
    uint32_t version;
    uint32_t sequence;
    int64_t operand;
    bool ok;
};

TEST(SequenceCheckTest, Table)
{
    // A pass needs version 2 or more, bit 31 of the input clear, bit 22 equal on both sides and
    // the operand's low 16 bits not above the input's. For 0x00ff0005 against 0x00400004, bit 22
    // is set in both and 4 <= 5, so it passes; 0x00bf0005 has bit 22 clear and fails.
    for (const SequenceCase& c : {
             SequenceCase{2, 10, 10, true},
             SequenceCase{2, 10, 9, true},
             SequenceCase{2, 10, 11, false},
             SequenceCase{1, 10, 10, false},
             SequenceCase{0, 10, 10, false},
             SequenceCase{0xffffffff, 10, 10, true},         // the top bit set is still version >= 2
             SequenceCase{2, 0x80000000 | 10, 10, false},    // the input disables relative lock times
             SequenceCase{2, 0x00400010, 0x00000010, false}, // time against blocks
             SequenceCase{2, 0x00000010, 0x00400010, false}, // blocks against time
             SequenceCase{2, 0x00400010, 0x00400010, true},
             SequenceCase{2, 0x0000ffff, 0x0001ffff, true}, // bits above the mask are ignored
             SequenceCase{2, 0x0001ffff, 0x0000ffff, true},
             SequenceCase{2, 0x00ff0005, 0x00400004, true}, // only bit 22 of the upper bits counts
             SequenceCase{2, 0x00bf0005, 0x00400004, false},
         }) {
        CMutableTransaction tx = SpendingTransaction();
        tx.version = c.version;
        // The sequence goes into input 1, the index given to the checker below.
        tx.vin[1].nSequence = c.sequence;
        const MutableTransactionSignatureChecker checker{&tx, 1, 0, MissingDataBehavior::ABORT};
        EXPECT_EQ(checker.CheckSequence(ScriptNum{c.operand}), c.ok)
            << c.version << " " << c.sequence << " " << c.operand;
    }
}

TEST(BaseCheckerTest, FailsEverything)
{
    const BaseSignatureChecker checker;
    ScriptExecData e;
    ScriptError_t error = SERR_NONE;
    EXPECT_FALSE(checker.CheckEcdsaSignature(B("30"), B("02"), S(""), SigVersion::BASE));
    EXPECT_FALSE(checker.CheckSchnorrSignature(Bytes(64), Bytes(32), SigVersion::TAPROOT, e, &error));
    // Zero is the easiest operand to satisfy, and the base checker still refuses it.
    EXPECT_FALSE(checker.CheckLockTime(ScriptNum{0}));
    EXPECT_FALSE(checker.CheckSequence(ScriptNum{0}));
}

TEST(DeferringCheckerTest, ForwardsEveryCheck)
{
    script_test::ScriptedChecker inner;
    // The inner checker accepts just this signature and key pair, so both outcomes can be seen
    // through the wrapper.
    inner.m_good_ecdsa.insert({B("3001"), B("02")});
    inner.m_good_schnorr.insert(Bytes(64, 7));
    // Only the lock time is allowed and not the sequence, so a wrapper that mixed up the two calls
    // would be caught.
    inner.m_lock_time_ok = true;
    const DeferringSignatureChecker deferring{inner};
    ScriptExecData e;
    EXPECT_TRUE(deferring.CheckEcdsaSignature(B("3001"), B("02"), S(""), SigVersion::BASE));
    EXPECT_FALSE(deferring.CheckEcdsaSignature(B("3002"), B("02"), S(""), SigVersion::BASE));
    EXPECT_TRUE(deferring.CheckSchnorrSignature(Bytes(64, 7), Bytes(32), SigVersion::TAPROOT, e, nullptr));
    EXPECT_TRUE(deferring.CheckLockTime(ScriptNum{5}));
    EXPECT_FALSE(deferring.CheckSequence(ScriptNum{5}));
    // Two calls, one accepted and one refused, show that the wrapper asks the inner checker each
    // time and also passes on failures.
    EXPECT_EQ(inner.m_ecdsa_calls, 2);
    EXPECT_EQ(inner.m_schnorr_calls, 1);
    EXPECT_EQ(inner.m_lock_times, std::vector<int64_t>{5});
    EXPECT_EQ(inner.m_sequences, std::vector<int64_t>{5});
}

} // namespace
