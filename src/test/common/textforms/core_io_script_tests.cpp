/*
 * Checks the text forms of scripts and signature-hash types against fixed tables, edge cases and
 * random input. Hex strings become raw script bytes, go through ScriptToAsmText,
 * ScriptToParsableText or ParseScriptText, and are compared as exact text or as hex again.
 * Assembly text is tested in one direction, because it drops how a push was encoded, while
 * parsable text has to lead back to the same bytes. The sighash tests go between names and
 * integers in the same way and also pin the wording of errors. The tests share nothing but
 * constant strings and small builders, so they can run in any order.
 */
#include <common/textforms/core_io.h>
#include <consensus/script/script.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/private_key_texts.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

CScript FromHex(const std::string& hex)
{
    // The bytes become the script as they stand, with no push opcode added. That lets the tables
    // hold broken scripts such as 514c, whose last opcode lacks its length byte.
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    return CScript{bytes.begin(), bytes.end()};
}

std::string ToHex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

const std::string HASH20 = "1234567890abcdef1234567890abcdef12345678";
// 25 bytes: 76 a9, a push of 0x14 = 20 bytes, the hash, then 88 ac. The string is built from
// HASH20 at start-up, and such objects are initialized in the order of their definition, so HASH20
// has to stay above it.
const std::string P2PKH = "76a914" + HASH20 + "88ac";
const std::string KEY33 = "02" + std::string(64, 'a');

/** A strict DER signature (R and S of 32 bytes, top bits clear) and its
 *  hash-type byte. */
std::string Signature(const std::string& hash_type)
{
    // 0x44 = 68 counts what follows it: two integers of 2 + 32 bytes each. With the hash type the
    // whole is 2 + 68 + 1 = 71 bytes, so Push puts 47 in front. R is filled with 0x11 and S with
    // 0x22, both below 0x80, so neither needs a leading zero byte.
    return "3044" "0220" + std::string(64, '1') + "0220" + std::string(64, '2') + hash_type;
}
// What remains as hex when a signature is decoded; its hash-type byte then appears as a name in
// brackets.
std::string SignatureBody() { return Signature(""); }

/** A direct push of hex. */
std::string Push(const std::string& hex) { return BytesToHex(std::vector<unsigned char>{static_cast<unsigned char>(hex.size() / 2)}) + hex; }

// decode is handed on as the second argument of ScriptToAsmText. The same script can stand in two
// rows with different texts, as the signature with hash type 01 does.
struct AsmCase {
    std::string script_hex;
    bool decode;
    std::string asm_text;
};

class AsmTextTest : public testing::TestWithParam<AsmCase> {};

TEST_P(AsmTextTest, Text)
{
    EXPECT_EQ(ScriptToAsmText(FromHex(GetParam().script_hex), GetParam().decode), GetParam().asm_text);
}

// In the number rows the top bit of the last byte is the sign: 81 is magnitude 1 with the sign
// set, so -1, and 80 is a negative zero, shown as 0. ffffffff therefore gives -2147483647, not -1.
// Five bytes exceed the number limit and stay hex. 4c0107 prints just 7, so the push form is lost.
// In 514c the 1 that was read before the broken push is kept in front of [error].
INSTANTIATE_TEST_SUITE_P(
    Table, AsmTextTest,
    testing::Values(
        AsmCase{"", true, ""},
        AsmCase{P2PKH, false, "OP_DUP OP_HASH160 " + HASH20 + " OP_EQUALVERIFY OP_CHECKSIG"},
        // Signatures with a named hash type, with and without decoding.
        AsmCase{Push(Signature("01")) + Push(KEY33), true, SignatureBody() + "[ALL] " + KEY33},
        AsmCase{Push(Signature("01")) + Push(KEY33), false, Signature("01") + " " + KEY33},
        AsmCase{Push(Signature("81")), true, SignatureBody() + "[ALL|ANYONECANPAY]"},
        AsmCase{Push(Signature("83")), true, SignatureBody() + "[SINGLE|ANYONECANPAY]"},
        // An undefined hash type, and a push that is not DER, stay hex.
        AsmCase{Push(Signature("04")), true, Signature("04")},
        AsmCase{Push("30440220aabbccdd01"), true, "30440220aabbccdd01"},
        // Nothing in an OP_RETURN script is a signature.
        AsmCase{"6a" + Push(Signature("01")), true, "OP_RETURN " + Signature("01")},
        // Unreadable pushes.
        AsmCase{"514c", false, "1 [error]"},
        AsmCase{"4d01", false, "[error]"},
        AsmCase{"05010203", false, "[error]"},
        // Small pushes as script numbers, limited to 32 bits.
        AsmCase{"0180", false, "0"},
        AsmCase{"0181", false, "-1"},
        AsmCase{"04ffffff7f", false, "2147483647"},
        AsmCase{"04ffffffff", false, "-2147483647"},
        AsmCase{"4c0107", false, "7"},
        AsmCase{"050102030405", false, "0102030405"},
        AsmCase{"00", false, "0"},
        // Non-push opcodes by name.
        AsmCase{"4f50515f60", false, "-1 OP_RESERVED 1 15 16"},
        AsmCase{"b0b1b2b9babbff", false, "OP_NOP1 OP_CHECKLOCKTIMEVERIFY OP_CHECKSEQUENCEVERIFY OP_NOP10 OP_CHECKSIGADD OP_UNKNOWN OP_INVALIDOPCODE"}));

// Can share its suite name with the table tests, because those are registered under the prefix
// Table/.
TEST(AsmTextTest, OverlongScriptShowsNoSignatureNames)
{
    // A signature push, then OP_NOP (0x61) up to one byte past the limit.
    const std::string sig_push = Push(Signature("01"));
    std::string filler;
    // sig_push is hex, so half its length is its byte count: 1 + 71 = 72. The loop then adds 9929
    // opcodes to reach 10001 bytes.
    for (size_t i = sig_push.size() / 2; i < 10001; ++i) filler += "61";
    CScript script = FromHex(sig_push + filler);
    ASSERT_EQ(script.size(), 10001u);
    EXPECT_TRUE(ScriptToAsmText(script, true).starts_with(Signature("01") + " OP_NOP"));
    // Dropping one OP_NOP leaves 10000 bytes. The same signature is now decoded, which places the
    // limit between these two sizes and shows that 10000 itself is still allowed.
    script.pop_back();
    EXPECT_TRUE(ScriptToAsmText(script, true).starts_with(SignatureBody() + "[ALL] OP_NOP"));
}

// Both fields are exact: script_hex has to come back byte for byte from text, so a row needs the
// one spelling that the writer produces.
struct ParsableCase {
    std::string script_hex;
    std::string text;
};

class ParsableTextTest : public testing::TestWithParam<ParsableCase> {};

TEST_P(ParsableTextTest, TextAndBack)
{
    const CScript script = FromHex(GetParam().script_hex);
    EXPECT_EQ(ScriptToParsableText(script), GetParam().text);
    // Parses the expected text from the table, not the writer's output, so a matching mistake in
    // both directions can't cancel out.
    EXPECT_EQ(ToHex(ParseScriptText(GetParam().text)), GetParam().script_hex);
}

// A push is written as its opcode and length in one hex word and its data in the next: 4d020001ff
// becomes 0x4d0200 0x01ff. With no data the second word is absent, as in 4c00. A push cut short is
// kept as raw hex, as in 4d0100, which promises one byte and has none. 50 and ba are written as
// hex, although the parser does accept RESERVED for 50.
INSTANTIATE_TEST_SUITE_P(Table, ParsableTextTest,
                         testing::Values(ParsableCase{"", ""},
                                         ParsableCase{P2PKH, "DUP HASH160 0x14 0x" + HASH20 + " EQUALVERIFY CHECKSIG"},
                                         ParsableCase{"514c", "1 0x4c"},
                                         ParsableCase{"4d0100", "0x4d0100"},
                                         ParsableCase{"00", "0"},
                                         ParsableCase{"4f5160", "-1 1 16"},
                                         ParsableCase{"50", "0x50"},
                                         ParsableCase{"61b0b9", "NOP NOP1 NOP10"},
                                         ParsableCase{"babbff", "0xba 0xbb 0xff"},
                                         ParsableCase{"4c00", "0x4c00"},
                                         ParsableCase{"4c0107", "0x4c01 0x07"},
                                         ParsableCase{"4d020001ff", "0x4d0200 0x01ff"}));

TEST(ParsableTextTest, EveryByteStringRoundTrips)
{
    // The fixed seed gives the same 2000 scripts on each run, so a failure can be repeated.
    std::mt19937_64 rng{42};
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 39. Random bytes often promise a push longer than what is left, so
        // broken scripts have to survive the round trip too.
        std::vector<unsigned char> bytes(rng() % 40);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        const CScript script{bytes.begin(), bytes.end()};
        EXPECT_EQ(ParseScriptText(ScriptToParsableText(script)), script) << ToHex(script);
    }
}

// Used from text to bytes alone, since different texts may give the same script: 17 and 0017 both
// give 0111.
struct ParseCase {
    std::string text;
    std::string script_hex;
};

class ParseScriptTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseScriptTest, Bytes) { EXPECT_EQ(ToHex(ParseScriptText(GetParam().text)), GetParam().script_hex); }

// Numbers from -1 to 16 become a single opcode; others are pushed in little-endian order with a
// sign bit. 128 is 0x80, whose top bit would read as a minus, so it takes an extra byte: 8000, and
// -128 is 8080. Hex words are inserted as raw bytes with no push around them, so 0x4c 0x01 0x07
// builds one push out of three words. Quoted text is pushed as its characters.
INSTANTIATE_TEST_SUITE_P(Table, ParseScriptTest,
                         testing::Values(ParseCase{"17", "0111"},
                                         ParseCase{"128", "028000"},
                                         ParseCase{"-128", "028080"},
                                         ParseCase{"255", "02ff00"},
                                         ParseCase{"-17", "0191"},
                                         ParseCase{"4294967295", "05ffffffff00"},
                                         ParseCase{"-4294967295", "05ffffffff80"},
                                         ParseCase{"0", "00"},
                                         ParseCase{"-0", "00"},
                                         ParseCase{"-1", "4f"},
                                         ParseCase{"16", "60"},
                                         ParseCase{"0017", "0111"},
                                         ParseCase{"DUP OP_DUP", "7676"},
                                         ParseCase{"RESERVED OP_RESERVED", "5050"},
                                         ParseCase{"NOP1 CHECKLOCKTIMEVERIFY OP_CHECKSEQUENCEVERIFY", "b0b1b2"},
                                         ParseCase{"''", "00"},
                                         ParseCase{"'abc'", "03616263"},
                                         ParseCase{"0x4c 0x01 0x07", "4c0107"},
                                         ParseCase{"0xABcd", "abcd"},
                                         ParseCase{" \t\n  ", ""},
                                         ParseCase{"1\t2\n3  4", "51525354"}));

TEST(ParseScriptTest, LongQuotedTextUsesPushData)
{
    const std::string text(300, 'z');
    const CScript script = ParseScriptText("'" + text + "'");
    // 300 is 0x012c, written as 2c01 after opcode 4d, so the script is 3 + 300 bytes long.
    EXPECT_EQ(ToHex(script).substr(0, 6), "4d2c01");
    EXPECT_EQ(script.size(), 303u);
    const std::string mid(80, 'y');
    // 80 = 0x50 bytes are too many for a direct push, which ends at 75, but fit the one-byte
    // length after 4c.
    EXPECT_EQ(ToHex(ParseScriptText("'" + mid + "'")).substr(0, 4), "4c50");
}

TEST(ParseScriptTest, RejectedWords)
{
    const std::string range = "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF";
    const std::string unknown = "script parse error: unknown opcode";
    // 4294967296 is one above the largest allowed number. Numbers too big for 64 bits must give
    // the range message as well, not wrap into range. One bad word rejects the whole text, as in 1
    // 2 4294967296. Names are case-sensitive, and hex needs an even, nonzero count of digits after
    // a lowercase 0x.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"4294967296", range},     {"-4294967296", range}, {"99999999999999999999", range},
        {"-99999999999999999999", range}, {"1 2 4294967296", range},
        {"OP_0", unknown},         {"OP_1", unknown},      {"OP_1", unknown},
        {"OP_PUSHDATA1", unknown}, {"OP_CHECKSIGADD", unknown}, {"CHECKSIGADD", unknown},
        {"NOP2", unknown},         {"-", unknown},         {"+1", unknown},
        {"0x", unknown},           {"0X00", unknown},      {"0x123", unknown},
        {"dup", unknown},          {"'", unknown},         {"'a", unknown},
        {"OP_UNKNOWN", unknown},   {"1-2", unknown},
    };
    for (const auto& [text, message] : cases) {
        try {
            ParseScriptText(text);
            // Reached when nothing was thrown. It records the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << text << " parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message) << text;
        }
    }
}

TEST(SighashNamesTest, FromName)
{
    // ANYONECANPAY adds 0x80 to the base type, so ALL|ANYONECANPAY is 1 + 128 = 129.
    const std::vector<std::pair<std::string, int>> known{
        {"DEFAULT", 0},
        {"ALL", 1},
        {"NONE", 2},
        {"SINGLE", 3},
        {"ALL|ANYONECANPAY", 129},
        {"NONE|ANYONECANPAY", 130},
        {"SINGLE|ANYONECANPAY", 131},
    };
    for (const auto& [name, value] : known) {
        const util::Result<int> r = SighashFromName(name);
        // Has to come before the dereference below, as a failed result holds no value.
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(*r, value) << name;
    }
    // The values in decimal are no names either. A text longer than 32
    // characters is named by its length: it may be a private key.
    for (const auto& [name, shown] :
         std::initializer_list<std::pair<std::string, std::string>>{{"all", "'all'"},
                                                                    {"0", "'0'"},
                                                                    {"1", "'1'"},
                                                                    {"2", "'2'"},
                                                                    {"3", "'3'"},
                                                                    {"4", "'4'"},
                                                                    {"129", "'129'"},
                                                                    {"130", "'130'"},
                                                                    {"131", "'131'"},
                                                                    {"ALL|", "'ALL|'"},
                                                                    {"ANYONECANPAY", "'ANYONECANPAY'"},
                                                                    {"", "''"},
                                                                    {" ALL", "' ALL'"},
                                                                    {"0x01", "'0x01'"},
                                                                    {"ALL|NONE", "'ALL|NONE'"},
                                                                    {"ALL|NONE|", "'ALL|NONE|'"},
                                                                    {std::string(33, 'A'), "<33 characters>"}}) {
        const util::Result<int> r = SighashFromName(name);
        ASSERT_FALSE(r) << name;
        const bilingual_str message = util::ResultErrorMessage(r);
        EXPECT_EQ(message.untranslated, shown + " is not a valid sighash parameter.");
        // The message is the same in both forms, so it is not translated.
        EXPECT_EQ(message.translated, message.untranslated);
    }
}

// A private key of any form, as is or after a stray character, where a
// signature-hash name belongs is named by its length.
TEST(SighashNamesTest, APrivateKeyInPlaceOfANameIsNamedByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::string message{util::ResultErrorMessage(SighashFromName(pasted.text)).untranslated};
        // Pins the full message, so the pasted text can't be quoted beside its length.
        EXPECT_EQ(message, test::NamedByLength(pasted.text) + " is not a valid sighash parameter.");
        // Searches for the key itself, since pasted.text may carry a stray character in front of
        // it.
        EXPECT_EQ(test::LeakedPiece(message, pasted.key), "");
    }
}

TEST(SighashNamesTest, ToName)
{
    EXPECT_EQ(SighashToName(0x01), "ALL");
    EXPECT_EQ(SighashToName(0x02), "NONE");
    EXPECT_EQ(SighashToName(0x03), "SINGLE");
    EXPECT_EQ(SighashToName(0x81), "ALL|ANYONECANPAY");
    EXPECT_EQ(SighashToName(0x82), "NONE|ANYONECANPAY");
    EXPECT_EQ(SighashToName(0x83), "SINGLE|ANYONECANPAY");
    // 0 has no name here although DEFAULT reads as 0, so the two functions are not full inverses.
    // 0x181 and -127 both end in the byte 0x81 and must still give nothing, which shows that the
    // value is compared whole and not cut to one byte.
    for (const int value : {0, 0x04, 0x80, 0xff, 256, 0x181, -1, -127}) EXPECT_EQ(SighashToName(value), "") << value;
    // Every name reads back to its value.
    for (int v = 0; v < 256; ++v) {
        const std::string name = SighashToName(v);
        // Values without a name are skipped, among them 0, so DEFAULT is not covered by this loop.
        if (name.empty()) continue;
        EXPECT_EQ(*SighashFromName(name), v);
    }
}

} // namespace
