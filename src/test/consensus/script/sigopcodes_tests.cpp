// The signature opcodes and their encoding rules: strict DER, low S, hash
// types, key forms, removal of signatures from a legacy script code, null
// dummy and null fail, multisig matching, and the tapscript checks with
// their budget. A scripted checker stands in for the cryptography.
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <test/fixtures/script_test_helpers.h>
#include <test/fixtures/secp256k1_signer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace script_test;

constexpr SigVersion BASE = SigVersion::BASE;
constexpr SigVersion V0 = SigVersion::WITNESS_V0;
constexpr SigVersion TAP = SigVersion::TAPSCRIPT;

// Valid strict DER signatures with the hash type 01 appended.
const std::string DER_A = "3006020101020101"
                          "01";
// DER_A, DER_B and DER_C differ only in the values of R and S (1, 2 and 3), so a lookup in the
// checker can tell them apart. Each is nine bytes long, hash type included, and passes both the
// DER and the low S rules.
const std::string DER_B = "3006020102020102"
                          "01";
const std::string DER_C = "3006020103020103"
                          "01";
// Compressed form: a header of 02 or 03 and 32 bytes, 33 in all. The body is mere filler, because
// the encoding rules look at header and length and the scripted checker looks up whole keys.
const std::string KEY_1 = "02" + std::string(64, '1');
const std::string KEY_2 = "03" + std::string(64, '2');
const std::string KEY_3 = "02" + std::string(64, '3');
// Uncompressed form: header 04 and 64 bytes, 65 in all. Legacy scripts accept it under STRICTENC,
// while witness v0 refuses it under WITNESS_PUBKEYTYPE.
const std::string KEY_UNCOMPRESSED = "04" + std::string(128, '4');

// What one run leaves behind. A true ok means only that the script ran to its end without an
// error; a failed signature check can still be on the stack as an empty element, so tests look at
// both.
struct Outcome
{
    bool ok;
    ScriptError_t error;
    Stack stack;
};

// Runs one script on a prepared stack whose last listed element is the top. Pass execdata when the
// test needs a signature budget or wants to read what is left of it; otherwise a fresh one is used
// and thrown away.
Outcome Eval(const std::vector<std::string>& stack_in, const std::string& script, script_verify_flags flags,
             const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecData* execdata = nullptr)
{
    // SERR_UNKNOWN is a marker no test expects, so a run that forgets to write its error code is
    // noticed.
    Outcome r{false, SERR_UNKNOWN, StackOf(stack_in)};
    ScriptExecData local;
    r.ok = EvaluateScript(r.stack, S(script), flags, checker, sigversion, execdata ? *execdata : local,
                          &r.error);
    return r;
}

// ---------------------------------------------------------------------------
// Encoding rules
// ---------------------------------------------------------------------------

TEST(StrictDerTest, Table)
{
    struct Case
    {
        std::string hex;
        bool ok;
    };
    // One complete integer element of 34 bytes: tag 02, length 20 hex (32), then 32 bytes. Two of
    // them make 68 = 44 hex, the length byte of the first long row; header and hash type bring
    // that signature to 71 bytes.
    const std::string r32 = "0220" + std::string(64, '1');
    for (const Case& c : {
             // The second byte must equal the full size less three, for the two header bytes and
             // the hash type. Here nine bytes give 06. The next row claims 07 for the same nine
             // bytes, and the one after keeps 06 for ten bytes, so both fail.
             Case{"300602010102010101", true},
             Case{"300702010102010101", false},   // wrong total length
             Case{"30060201010201010101", false}, // total length disagrees
             Case{"310602010102010101", false},   // not a sequence
             Case{"300603010102010101", false},   // R not an integer
             Case{"300602010103010101", false},   // S not an integer
             Case{"30070202000102010101", false}, // R 00 01: leading zero not needed
             Case{"30070202008002010101", true},  // R 00 80: leading zero needed
             Case{"300602018002010101", false},   // R 80: negative
             Case{"300602010102018001", false},   // S 80: negative
             Case{"30070201010202000101", false}, // S 00 01
             Case{"30070201010202008001", true},  // S 00 80
             Case{"300602000202010101", false},   // zero-length R
             Case{"300602020101020001", false},   // zero-length S
             Case{"30060201010201", false},       // too short
             Case{"3006020101020101"
                  "0101",
                  false},                                                      // extra byte
             Case{"3044" + r32 + r32 + "01", true},                            // 71 bytes
             Case{"3046" + r32 + "0222" + std::string(68, '1') + "01", true},  // 73 bytes
             Case{"3047" + r32 + "0223" + std::string(70, '1') + "01", false}, // 74 bytes
         }) {
        EXPECT_EQ(IsStrictDerSignature(B(c.hex)), c.ok) << c.hex;
    }
}

// Checks which flag switches on which rule, and that the function reports the same verdict through
// its return value and its error code.
TEST(SignatureEncodingTest, Rules)
{
    struct Case
    {
        std::string sig;
        script_verify_flags flags;
        ScriptError_t error;
    };
    // The high S rows need signatures from a real key, since the rule compares S with half the
    // group order. The same hash is signed in both forms, and the hash type 01 is appended by
    // hand.
    const test::TestSigner signer{4};
    test::Bytes32 hash{};
    hash[0] = 1;
    const std::string high_s = Hex(signer.SignEcdsa(hash, true)) + "01";
    const std::string low_s = Hex(signer.SignEcdsa(hash, false)) + "01";
    // An empty signature passes under every flag. Any one of the three flags demands DER, but only
    // STRICTENC looks at the hash type: 81 and 83 are a known type with the 80 bit set, whereas 80
    // leaves type 0 and 84 leaves type 4, which are refused. High S passes under DERSIG alone.
    for (const Case& c : {
             Case{"", SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC, SERR_NONE},
             Case{"00", SCRIPT_VERIFY_NONE, SERR_NONE},
             Case{"0102030405", SCRIPT_VERIFY_NONE, SERR_NONE},
             Case{"0102030405", SCRIPT_VERIFY_DERSIG, SERR_BAD_DER},
             Case{"0102030405", SCRIPT_VERIFY_LOW_S, SERR_BAD_DER},
             Case{"0102030405", SCRIPT_VERIFY_STRICTENC, SERR_BAD_DER},
             Case{"300602010102010184", SCRIPT_VERIFY_STRICTENC, SERR_BAD_HASH_TYPE},
             Case{"300602010102010100", SCRIPT_VERIFY_STRICTENC, SERR_BAD_HASH_TYPE},
             Case{"300602010102010180", SCRIPT_VERIFY_STRICTENC, SERR_BAD_HASH_TYPE},
             Case{"300602010102010181", SCRIPT_VERIFY_STRICTENC, SERR_NONE},
             Case{"300602010102010183", SCRIPT_VERIFY_STRICTENC, SERR_NONE},
             Case{"300602010102010184", SCRIPT_VERIFY_DERSIG, SERR_NONE},
             Case{high_s, SCRIPT_VERIFY_DERSIG, SERR_NONE},
             Case{high_s, SCRIPT_VERIFY_LOW_S, SERR_HIGH_S},
             Case{low_s, SCRIPT_VERIFY_LOW_S, SERR_NONE},
         }) {
        // Starting from SERR_UNKNOWN proves that success writes SERR_NONE instead of leaving the
        // variable as it was.
        ScriptError_t error = SERR_UNKNOWN;
        EXPECT_EQ(ValidateSignatureEncoding(B(c.sig), c.flags, &error), c.error == SERR_NONE) << c.sig;
        EXPECT_EQ(error, c.error) << c.sig;
    }
}

TEST(PubKeyEncodingTest, Rules)
{
    struct Case
    {
        std::string key;
        script_verify_flags flags;
        SigVersion sigversion;
        ScriptError_t error;
    };
    const script_verify_flags strict = SCRIPT_VERIFY_STRICTENC;
    const script_verify_flags witness = SCRIPT_VERIFY_WITNESS_PUBKEYTYPE;
    // STRICTENC ties the header to the length: 02 or 03 with 33 bytes, 04 with 65. The witness
    // flag acts in V0 only and refuses whatever is not compressed, so even the single byte 05
    // yields the uncompressed-key error there, while the same key passes in BASE.
    for (const Case& c : {
             Case{KEY_1, strict, BASE, SERR_NONE},
             Case{KEY_2, strict | witness, V0, SERR_NONE},
             Case{KEY_UNCOMPRESSED, strict, BASE, SERR_NONE},
             Case{KEY_UNCOMPRESSED, strict | witness, V0, SERR_UNCOMPRESSED_WITNESS_KEY},
             Case{KEY_UNCOMPRESSED, witness, BASE, SERR_NONE},
             Case{KEY_UNCOMPRESSED, witness, V0, SERR_UNCOMPRESSED_WITNESS_KEY},
             Case{"05" + std::string(64, '1'), strict, BASE, SERR_BAD_KEY_TYPE},
             Case{"06" + std::string(128, '1'), strict, BASE, SERR_BAD_KEY_TYPE},
             Case{"07" + std::string(128, '1'), strict, BASE, SERR_BAD_KEY_TYPE},
             Case{"04" + std::string(64, '1'), strict, BASE, SERR_BAD_KEY_TYPE}, // 33 bytes, header 04
             Case{"", strict, BASE, SERR_BAD_KEY_TYPE},
             Case{"", SCRIPT_VERIFY_NONE, BASE, SERR_NONE},
             Case{"05", witness, BASE, SERR_NONE},
             Case{"05", witness, V0, SERR_UNCOMPRESSED_WITNESS_KEY},
         }) {
        ScriptError_t error = SERR_UNKNOWN;
        EXPECT_EQ(ValidatePubKeyEncoding(B(c.key), c.flags, c.sigversion, &error), c.error == SERR_NONE)
            << c.key;
        EXPECT_EQ(error, c.error) << c.key;
    }
}

// Pins down how the removal walks the script: it goes opcode by opcode and compares the pattern
// only where an opcode starts, so equal bytes inside push data survive.
TEST(EraseSignaturePushesTest, Table)
{
    struct Case
    {
        std::string script, pattern, result;
        int count;
    };
    // In the first row 00510000 loses the zero push at the front, keeps 51, then loses the two at
    // the end: 51 remains and the count is 3. An empty pattern must remove nothing, or the walk
    // would match at every position.
    for (const Case& c : {
             Case{"00510000", "00", "51", 3}, Case{"0151", "51", "0151", 0}, // inside push data
             Case{"51", "", "51", 0},                                        // empty pattern
             Case{"", "00", "", 0},
             Case{"0201510151", "0151", "020151", 1}, // the copy at byte 1 is inside a push
             Case{"01510151", "0151", "", 2},         // back to back
             Case{"76015176", "0151", "7676", 1}, Case{"0151ab0151", "0151", "ab", 2},
             Case{"00020000", "00", "020000", 1}, // 02 0000 is one push of two zero bytes
             Case{"00"
                  "4c",
                  "00", "4c", 1}, // unreadable rest stays
             Case{"76"
                  "05aa00",
                  "00", "7605aa00", 0}, // the walk stops at the truncated push
         }) {
        CScript script = S(c.script);
        // The script is edited in place and the number of removed copies is returned, so the count
        // and the remaining bytes are checked separately.
        EXPECT_EQ(EraseSignaturePushes(script, S(c.pattern)), c.count) << c.script;
        EXPECT_EQ(Hex(script), c.result) << c.script;
    }
}

// ---------------------------------------------------------------------------
// OP_CHECKSIG and OP_CHECKSIGVERIFY outside tapscript
// ---------------------------------------------------------------------------

class CheckSigTest : public testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so the call counter and the recorded script
    // codes start afresh and can be compared with exact numbers.
    ScriptedChecker m_checker;
    // Only this pair verifies. The entry includes the hash type byte, and any other pairing, such
    // as DER_B with KEY_1, is a failed check.
    void SetUp() override { m_checker.m_good_ecdsa.insert({B(DER_A), B(KEY_1)}); }
};

// Covers ac (OP_CHECKSIG) and ad (OP_CHECKSIGVERIFY) in both versions. The signature lies below
// the key, so the key is on top.
TEST_F(CheckSigTest, PushesTheResult)
{
    for (const SigVersion sigversion : {BASE, V0}) {
        Outcome r = Eval({DER_A, KEY_1}, "ac", SCRIPT_VERIFY_NONE, m_checker, sigversion);
        ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
        EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});

        // Without NULLFAIL a wrong signature is no script error: the run succeeds and leaves the
        // empty element, which is false.
        r = Eval({DER_B, KEY_1}, "ac", SCRIPT_VERIFY_NONE, m_checker, sigversion);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{""});

        // The verify form takes signature and key and pushes nothing, so only the unrelated
        // element aa underneath is left.
        r = Eval({"aa", DER_A, KEY_1}, "ad", SCRIPT_VERIFY_NONE, m_checker, sigversion);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"aa"});

        r = Eval({DER_B, KEY_1}, "ad", SCRIPT_VERIFY_NONE, m_checker, sigversion);
        EXPECT_EQ(r.error, SERR_CHECKSIGVERIFY_FAILED);

        r = Eval({KEY_1}, "ac", SCRIPT_VERIFY_NONE, m_checker, sigversion);
        EXPECT_EQ(r.error, SERR_STACK_UNDERFLOW);
    }
}

TEST_F(CheckSigTest, NullFail)
{
    // Under NULLFAIL a check may fail only with an empty signature. DER_B is well formed but
    // wrong, so it ends the script, while the empty one below still yields a plain false.
    Outcome r = Eval({DER_B, KEY_1}, "ac", SCRIPT_VERIFY_NULLFAIL, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_NONEMPTY_FAILED_SIG);
    r = Eval({"", KEY_1}, "ac", SCRIPT_VERIFY_NULLFAIL, m_checker, BASE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{""});
}

TEST_F(CheckSigTest, EncodingRulesComeFirst)
{
    Outcome r = Eval({"0102", KEY_1}, "ac", SCRIPT_VERIFY_DERSIG, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_DER);
    r = Eval({DER_A, "05" + std::string(64, '1')}, "ac", SCRIPT_VERIFY_STRICTENC, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_KEY_TYPE);
    r = Eval({DER_A, KEY_UNCOMPRESSED}, "ac", SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, m_checker, V0);
    EXPECT_EQ(r.error, SERR_UNCOMPRESSED_WITNESS_KEY);
    // None of the three runs above got as far as the checker. Were the signature verified before
    // its encoding was judged, this count would not be zero.
    EXPECT_EQ(m_checker.m_ecdsa_calls, 0);
    // The empty signature passes every encoding rule and simply fails.
    r = Eval({"", "05"}, "ac", SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S, m_checker, BASE);
    // The one-byte key gets through because neither of the flags given concerns keys.
    ASSERT_TRUE(r.ok);
}

TEST_F(CheckSigTest, ScriptCodeStartsAfterTheLastExecutedSeparator)
{
    // The bytes are OP_NOP, OP_CODESEPARATOR, OP_NOP, OP_CHECKSIG. What the checker receives
    // begins just after the separator: 61ac.
    Outcome r = Eval({DER_A, KEY_1}, "61ab61ac", SCRIPT_VERIFY_NONE, m_checker, V0);
    ASSERT_TRUE(r.ok);
    // The separator inside the unexecuted branch does not move the start.
    r = Eval({DER_A, KEY_1}, "ab610063ab68ac", SCRIPT_VERIFY_NONE, m_checker, V0);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    // This has to be an ASSERT, as the next lines index the vector. It also shows that each run
    // made one check.
    ASSERT_EQ(m_checker.m_script_codes.size(), 2u);
    EXPECT_EQ(Hex(m_checker.m_script_codes[0]), "61ac");
    // The separator in the skipped branch stays in the code as an ordinary byte ab; only the
    // executed one at the front has moved the start.
    EXPECT_EQ(Hex(m_checker.m_script_codes[1]), "610063ab68ac");
}

TEST_F(CheckSigTest, SignatureIsErasedFromALegacyScriptCode)
{
    // push sig, drop, push sig, push key, checksig: in BASE both copies of
    // the signature leave the script code, in WITNESS_V0 none.
    const std::string script = PushHex(B(DER_A)) + "75" + PushHex(B(DER_A)) + PushHex(B(KEY_1)) + "ac";
    Outcome r = Eval({}, script, SCRIPT_VERIFY_NONE, m_checker, BASE);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    // Both ten-byte pushes of DER_A are gone, the dropped one and the one actually used, which
    // leaves OP_DROP, the key push and OP_CHECKSIG.
    EXPECT_EQ(Hex(m_checker.m_script_codes.back()), "75" + PushHex(B(KEY_1)) + "ac");
    r = Eval({}, script, SCRIPT_VERIFY_NONE, m_checker, V0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Hex(m_checker.m_script_codes.back()), script);
    // With CONST_SCRIPTCODE, finding the signature in a legacy script code is an error in itself.
    // The V0 run below passes with the same flag because nothing is searched for or erased there.
    r = Eval({}, script, SCRIPT_VERIFY_CONST_SCRIPTCODE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_SIG_IN_SCRIPT_CODE);
    r = Eval({}, script, SCRIPT_VERIFY_CONST_SCRIPTCODE, m_checker, V0);
    EXPECT_TRUE(r.ok);
}

TEST_F(CheckSigTest, EmptySignatureErasesEveryZeroPush)
{
    // OP_0 OP_0 OP_DROP <key> OP_CHECKSIG: the empty signature is the pattern 00.
    const std::string script = "0000"
                               "75" +
                               PushHex(B(KEY_1)) + "ac";
    // OP_DROP removes the second zero, so the first one serves as the signature. Its serialized
    // push is the single byte 00, which matches both zero pushes at the front of the script.
    Outcome r = Eval({}, script, SCRIPT_VERIFY_NONE, m_checker, BASE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{""});
    EXPECT_EQ(Hex(m_checker.m_script_codes.back()), "75" + PushHex(B(KEY_1)) + "ac");
    // An empty signature gets no exemption: its 00 push counts as a signature found in the script
    // code.
    r = Eval({}, script, SCRIPT_VERIFY_CONST_SCRIPTCODE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_SIG_IN_SCRIPT_CODE);
}

// ---------------------------------------------------------------------------
// OP_CHECKMULTISIG and OP_CHECKMULTISIGVERIFY
// ---------------------------------------------------------------------------

class MultisigTest : public testing::Test
{
protected:
    ScriptedChecker m_checker;
    // Pairs each signature with exactly one key (A with 1, B with 2, C with 3), so the outcome of
    // a multisig depends only on order and counts.
    void SetUp() override
    {
        m_checker.m_good_ecdsa.insert({B(DER_A), B(KEY_1)});
        m_checker.m_good_ecdsa.insert({B(DER_B), B(KEY_2)});
        m_checker.m_good_ecdsa.insert({B(DER_C), B(KEY_3)});
    }
    // Concatenates the key pushes in the order given, so the last key listed ends up nearest the
    // top and is the first to be tried.
    static std::string Keys(std::initializer_list<std::string> keys)
    {
        std::string out;
        for (const auto& k : keys)
            out += PushHex(B(k));
        return out;
    }
};

TEST_F(MultisigTest, ZeroOfZeroNeedsNoChecker)
{
    // The three zeros are, from the bottom, the dummy, the signature count and the key count. With
    // no signature required the result is true at once.
    Outcome r = Eval({}, "000000ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});
    EXPECT_EQ(m_checker.m_ecdsa_calls, 0);
}

TEST_F(MultisigTest, SignaturesMatchKeysInOrder)
{
    // A 2-of-3 script that holds only counts and keys; dummy and signatures come from the initial
    // stack.
    const std::string keys = "52" + Keys({KEY_1, KEY_2, KEY_3}) + "53ae";
    struct Case
    {
        std::vector<std::string> sigs;
        bool result;
    };
    // Matching runs from the top signature and the last key downwards, and a key that has been
    // tried is not used again. For A, C: C matches KEY_3, A misses KEY_2 and matches KEY_1. For B,
    // A: A can match only KEY_1, after which no key is left for B. A twice fails too, since KEY_1
    // serves once.
    for (const Case& c :
         {Case{{DER_A, DER_B}, true}, Case{{DER_A, DER_C}, true}, Case{{DER_B, DER_C}, true},
          Case{{DER_B, DER_A}, false}, Case{{DER_C, DER_A}, false}, Case{{DER_A, DER_A}, false}}) {
        // The empty element at the bottom is the dummy that the opcode consumes in addition to the
        // signatures.
        std::vector<std::string> stack{""};
        stack.insert(stack.end(), c.sigs.begin(), c.sigs.end());
        Outcome r = Eval(stack, keys, SCRIPT_VERIFY_NONE, m_checker, BASE);
        ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
        EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{c.result ? "01" : ""});
    }
    Outcome r = Eval({"", DER_A, DER_B}, "52" + Keys({KEY_1, KEY_2, KEY_3}) + "53af", SCRIPT_VERIFY_NONE,
                     m_checker, V0);
    ASSERT_TRUE(r.ok);
    // An empty stack shows that the verify form consumed the counts, keys, signatures and the
    // dummy, and pushed no result.
    EXPECT_TRUE(r.stack.empty());
    r = Eval({"", DER_B, DER_A}, "52" + Keys({KEY_1, KEY_2, KEY_3}) + "53af", SCRIPT_VERIFY_NONE, m_checker,
             V0);
    EXPECT_EQ(r.error, SERR_CHECKMULTISIGVERIFY_FAILED);
}

// Walks through the elements the opcode reads, from the top down: key count, keys, signature
// count, signatures, dummy. The error of each case tells how far the reading got.
TEST_F(MultisigTest, CountsAndDummy)
{
    const std::string one_of_one = "51" + Keys({KEY_1}) + "51ae";
    Outcome r = Eval({DER_A}, one_of_one, SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_STACK_UNDERFLOW); // the dummy is missing
    r = Eval({"01", DER_A}, one_of_one, SCRIPT_VERIFY_NULLDUMMY, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_NONZERO_DUMMY);
    // Without NULLDUMMY the dummy is still required, but its value is ignored.
    r = Eval({"01", DER_A}, one_of_one, SCRIPT_VERIFY_NONE, m_checker, BASE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});

    // The script pushes 15 hex = 21, one above the limit of 20. No keys are on the stack, so
    // getting this error and not an underflow shows that the range is tested before the keys are
    // looked for.
    r = Eval({}, "0115ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_KEY_COUNT);
    // 4f pushes -1, so a count is refused below zero as well as above the limit.
    r = Eval({}, "4fae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_KEY_COUNT);
    // Two signatures for one key: the signature count must lie between 0 and the key count.
    r = Eval({"", DER_A, DER_B}, "52" + Keys({KEY_1}) + "51ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_SIG_COUNT);
    r = Eval({"", DER_A}, "4f" + Keys({KEY_1}) + "51ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_SIG_COUNT);
    r = Eval({}, "ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_STACK_UNDERFLOW);
    r = Eval({}, Keys({KEY_1}) + "51ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_STACK_UNDERFLOW); // no signature count
    r = Eval({}, "51" + Keys({KEY_1}) + "51ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_STACK_UNDERFLOW); // the signature is missing
    // 0100 is the number 1 written in two bytes where 01 is enough, which MINIMALDATA forbids.
    r = Eval({"", DER_A, "0100"}, "ae", SCRIPT_VERIFY_MINIMALDATA, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_NUMBER_ENCODING); // key count
    r = Eval({"", DER_A, "0100", KEY_1, "01"}, "ae", SCRIPT_VERIFY_MINIMALDATA, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_NUMBER_ENCODING); // signature count
    // The same stack without the flag reads 0100 as 1 and completes a 1-of-1 check, so the failure
    // above came from the encoding alone.
    r = Eval({"", DER_A, "0100", KEY_1, "01"}, "ae", SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_TRUE(r.ok);
}

// Each key named by the key count is charged as an operation on top of the opcode itself, even
// though no signature is checked here.
TEST_F(MultisigTest, KeysCountAsOperations)
{
    std::string twenty_keys;
    // Each key is a push of the single byte aa. It need not be a well-formed key, because with a
    // signature count of zero no key is examined, and pushes themselves do not count as
    // operations.
    for (int i = 0; i < 20; ++i)
        twenty_keys += "01aa";
    const std::string tail = "00" + twenty_keys + "0114ae";
    // 180 NOPs + the multisig opcode + 20 keys = 201; one NOP more is too many.
    std::string nops180;
    for (int i = 0; i < 180; ++i)
        nops180 += "61";
    // The empty element supplied here is the dummy; the script itself provides the counts and the
    // keys.
    Outcome r = Eval({""}, nops180 + tail, SCRIPT_VERIFY_NONE, m_checker, BASE);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    r = Eval({""}, nops180 + "61" + tail, SCRIPT_VERIFY_NONE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_TOO_MANY_OPS);
}

TEST_F(MultisigTest, NullFailAppliesToEverySignature)
{
    const std::string keys = "52" + Keys({KEY_1, KEY_2}) + "52ae";
    // DER_A is on top and belongs to the first key, so the order is wrong and the multisig fails.
    // Both signatures are valid for some key, yet being non-empty in a failed check is enough for
    // the error.
    Outcome r = Eval({"", DER_B, DER_A}, keys, SCRIPT_VERIFY_NULLFAIL, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_NONEMPTY_FAILED_SIG);
    // The lowest of the three empty elements is the dummy, the other two are the signatures.
    r = Eval({"", "", ""}, keys, SCRIPT_VERIFY_NULLFAIL, m_checker, BASE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{""});
    // Non-empty keys do not trip it.
    r = Eval({"", "", ""}, keys, SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_NULLDUMMY, m_checker, BASE);
    ASSERT_TRUE(r.ok);
}

TEST_F(MultisigTest, OnlyReachedPairsAreExamined)
{
    // 1-of-2: the signature meets the last key first (KEY_1 here); the badly
    // encoded other key is never looked at.
    const std::string bad_key = "05" + std::string(64, '1');
    Outcome r =
        Eval({"", DER_A}, "51" + Keys({bad_key, KEY_1}) + "52ae", SCRIPT_VERIFY_STRICTENC, m_checker, BASE);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});
    // With the keys swapped the badly encoded one is met first. The script fails there, although
    // the good key would have matched next.
    r = Eval({"", DER_A}, "51" + Keys({KEY_1, bad_key}) + "52ae", SCRIPT_VERIFY_STRICTENC, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_BAD_KEY_TYPE);
}

TEST_F(MultisigTest, LegacyScriptCodeLosesTheSignatures)
{
    // The script pushes DER_A and drops it, so that a copy sits in the script code; the signature
    // that gets checked comes from the initial stack.
    const std::string script = PushHex(B(DER_A)) + "75" + "51" + Keys({KEY_1}) + "51ae";
    Outcome r = Eval({"", DER_A}, script, SCRIPT_VERIFY_NONE, m_checker, BASE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Hex(m_checker.m_script_codes.back()), "7551" + Keys({KEY_1}) + "51ae");
    r = Eval({"", DER_A}, script, SCRIPT_VERIFY_CONST_SCRIPTCODE, m_checker, BASE);
    EXPECT_EQ(r.error, SERR_SIG_IN_SCRIPT_CODE);
}

TEST_F(MultisigTest, NotInTapscript)
{
    Outcome r = Eval({}, "000000ae", SCRIPT_VERIFY_NONE, m_checker, TAP);
    EXPECT_EQ(r.error, SERR_TAPSCRIPT_MULTISIG);
    r = Eval({}, "000000af", SCRIPT_VERIFY_NONE, m_checker, TAP);
    EXPECT_EQ(r.error, SERR_TAPSCRIPT_MULTISIG);
    // The opcode is refused when executed, not when present: in a branch that is not taken it does
    // no harm.
    r = Eval({}, "0063ae68", SCRIPT_VERIFY_NONE, m_checker, TAP);
    EXPECT_TRUE(r.ok);
}

// ---------------------------------------------------------------------------
// Tapscript signature checks
// ---------------------------------------------------------------------------

class TapscriptSigTest : public testing::Test
{
protected:
    ScriptedChecker m_checker;
    // 64 bytes for the signature and 32 for the key, the sizes at which tapscript really verifies.
    const std::string m_good = std::string(128, '7');
    const std::string m_key = std::string(64, '8');
    // Good Schnorr signatures are registered without a key.
    void SetUp() override { m_checker.m_good_schnorr.insert(B(m_good)); }

    // Sets the amount together with its init flag. Both are needed: a check that has to be charged
    // aborts when the flag is false.
    static ScriptExecData Budget(int64_t weight)
    {
        ScriptExecData e;
        e.m_validation_weight_left_init = true;
        e.m_validation_weight_left = weight;
        return e;
    }
};

TEST_F(TapscriptSigTest, CheckSig)
{
    // The runs of this test share one budget, so each charge carries over to the next run.
    ScriptExecData e = Budget(1000);
    Outcome r = Eval({m_good, m_key}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});
    // A non-empty signature costs 50, hence 1000 - 50 = 950.
    EXPECT_EQ(e.m_validation_weight_left, 950);

    // Empty signature: false, free, never verified.
    r = Eval({"", m_key}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{""});
    EXPECT_EQ(e.m_validation_weight_left, 950);
    EXPECT_EQ(m_checker.m_schnorr_calls, 1);

    // A failing non-empty signature ends the script with the checker's code.
    r = Eval({std::string(128, '6'), m_key}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    // Unlike in the older versions this needs no NULLFAIL flag; in tapscript an empty signature is
    // the only way to get a false result.
    EXPECT_EQ(r.error, SERR_SCHNORR_INVALID);

    r = Eval({"", m_key}, "ad", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_CHECKSIGVERIFY_FAILED);
    r = Eval({m_good, m_key}, "ad", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.stack.empty());
}

TEST_F(TapscriptSigTest, KeySizes)
{
    ScriptExecData e = Budget(1000);
    // An empty key is an error whatever the signature, even an empty one that would otherwise just
    // give false.
    Outcome r = Eval({"", ""}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_TAPSCRIPT_EMPTY_KEY);
    r = Eval({m_good, ""}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_TAPSCRIPT_EMPTY_KEY);

    // Keys of other sizes pass unverified but are charged.
    e = Budget(1000);
    const std::string key33 = "02" + m_key;
    // The one-byte signature could never verify, yet the result is true: for a 33-byte key the
    // checker is not called, as the zero call count below confirms.
    r = Eval({"01", key33}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});
    EXPECT_EQ(e.m_validation_weight_left, 950);
    EXPECT_EQ(m_checker.m_schnorr_calls, 0);
    r = Eval({"01", key33}, "ac", SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_UPGRADABLE_KEY_TYPE);
    // The discouraging flag looks at the key alone, so an empty signature does not avoid it.
    r = Eval({"", key33}, "ac", SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_UPGRADABLE_KEY_TYPE);
}

TEST_F(TapscriptSigTest, Budget)
{
    // A budget of 150 pays for exactly three non-empty signatures.
    ScriptExecData e = Budget(150);
    const std::string key33 = "02" + m_key;
    // The 33-byte keys keep the cryptography out of the way, so that only the charges count: 150 -
    // 3 * 50 = 0, and a remainder of exactly zero is still accepted.
    Outcome r = Eval({"01", key33, "01", key33, "01", key33},
                     "ad"
                     "ad"
                     "ac",
                     SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    EXPECT_EQ(e.m_validation_weight_left, 0);
    e = Budget(150);
    r = Eval({"01", key33, "01", key33, "01", key33, "01", key33}, "adadadac", SCRIPT_VERIFY_NONE, m_checker,
             TAP, &e);
    EXPECT_EQ(r.error, SERR_SIG_BUDGET_EXCEEDED);
    // The charge is taken off before the test for a negative rest, so the fourth signature leaves
    // 0 - 50 = -50 behind.
    EXPECT_EQ(e.m_validation_weight_left, -50);
}

TEST_F(TapscriptSigTest, CheckSigAdd)
{
    ScriptExecData e = Budget(1000);
    // OP_CHECKSIGADD takes key, number and signature from the top and pushes the number plus one
    // on success. ffffff7f is 2147483647; adding one gives 2147483648, which needs a fifth byte 00
    // because the top bit of the fourth is the sign.
    Outcome r = Eval({m_good, "ffffff7f", m_key}, "ba", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok) << ScriptErrorMessage(r.error);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"0000008000"});
    // An empty signature adds nothing, so 5 comes back unchanged. In the next run the empty
    // element is the number 0, which becomes 1.
    r = Eval({"", "05", m_key}, "ba", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"05"});
    r = Eval({m_good, "", m_key}, "ba", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexItems(r.stack), std::vector<std::string>{"01"});

    r = Eval({"05", m_key}, "ba", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_STACK_UNDERFLOW);
    r = Eval({m_good, "0500", m_key}, "ba", SCRIPT_VERIFY_MINIMALDATA, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_NUMBER_ENCODING);
    // The five-byte sum from the first run is a legal result but not a legal operand, as numbers
    // are read from at most four bytes.
    r = Eval({m_good, "0000008000", m_key}, "ba", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_NUMBER_ENCODING);
    r = Eval({std::string(128, '6'), "05", m_key}, "ba", SCRIPT_VERIFY_NONE, m_checker, TAP, &e);
    EXPECT_EQ(r.error, SERR_SCHNORR_INVALID);
}

TEST_F(TapscriptSigTest, BudgetMustBeSet)
{
    // Left as constructed, with no budget set. The signature is valid and not empty, so a charge
    // is due, and the run must abort instead of counting from an unset amount.
    ScriptExecData e;
    // The statement runs in a child process, so the abort does not end the test program. The text
    // is matched against the error output and has to follow any renaming of the field.
    EXPECT_DEATH(Eval({m_good, m_key}, "ac", SCRIPT_VERIFY_NONE, m_checker, TAP, &e),
                 "execdata.m_validation_weight_left_init");
}

TEST_F(TapscriptSigTest, CheckTapscriptSignatureDirectly)
{
    ScriptExecData e = Budget(100);
    bool success = false;
    ScriptError_t error = SERR_UNKNOWN;
    // The function gives two answers: the return value says whether the script may go on, and
    // success says whether the signature counts as valid.
    EXPECT_TRUE(
        CheckTapscriptSignature(B(m_good), B(m_key), e, SCRIPT_VERIFY_NONE, m_checker, &error, success));
    EXPECT_TRUE(success);
    EXPECT_EQ(error, SERR_NONE);
    // The empty signature separates the two: the call returns true while success goes from true to
    // false. It costs nothing, so of the 100 only the first call's 50 are spent.
    EXPECT_TRUE(CheckTapscriptSignature({}, B(m_key), e, SCRIPT_VERIFY_NONE, m_checker, &error, success));
    EXPECT_FALSE(success);
    EXPECT_EQ(e.m_validation_weight_left, 50);
}

} // namespace
