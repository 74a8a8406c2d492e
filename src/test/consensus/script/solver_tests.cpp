/*
 * Checks how output scripts are sorted into types, how the data inside them is pulled out, and how
 * the script builders and the parsers for counts and key lists behave. Most inputs are hex text,
 * turned into a CScript by the small helpers at the top and passed to the function under test.
 * Classification results come back in two parts, a type and a list of byte strings, and both are
 * compared. The builder tests feed their own output back into ClassifyScript, so building and
 * classifying must agree. The later tests cover single count operands and then whole key lists
 * closed by OP_NUMEQUAL.
 */
#include <crypto/bytes/hex_base.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/solver.h>
#include <test/fixtures/secp256k1_signer.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

std::vector<unsigned char> Bytes(std::string_view hex) { return HexToBytes(hex); }
CScript Script(std::string_view hex) { return CScript(Bytes(hex)); }
std::string Hex(const CScript& s) { return BytesToHex(std::span<const uint8_t>{s.data(), s.size()}); }
std::string Hex(std::span<const unsigned char> b) { return BytesToHex(b); }

// Gives hex text, not bytes: a two-digit header and 64 fill digits make 33 bytes. The fill has to
// be a hex digit because the text later goes through HexToBytes.
std::string Key33(char fill = 'a', const char* header = "02") { return header + std::string(64, fill); }
std::string Key65(char fill = 'b', const char* header = "04") { return header + std::string(128, fill); }

// One row of the classification table. The name becomes part of the test name, so it must be
// unique and use only letters, digits and underscores. The solutions are hex text in the order
// ClassifyScript returns them.
struct ClassifyCase {
    std::string name;
    std::string script;
    OutputScriptType type;
    std::vector<std::string> solutions;
};

class ClassifyScriptTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyScriptTest, KindAndSolutions)
{
    const ClassifyCase& c = GetParam();
    // Starting with two junk entries makes leftovers visible: a row that expects no solutions
    // would fail if the old entries stayed.
    Solutions solutions{{0x01}, {0x02}};  // cleared by the call
    EXPECT_EQ(ClassifyScript(Script(c.script), solutions), c.type);
    std::vector<std::string> got;
    for (const auto& s : solutions) got.push_back(Hex(s));
    EXPECT_EQ(got, c.solutions);
}

// 40 digits are 20 bytes, matching the push byte 14 in the scripts below, and 64 digits are 32
// bytes, matching 20. Changing a length here means changing those push bytes too.
const std::string H20(40, '1'), H32(64, '2');

// Each script is spelled out byte by byte. In v16_40, 60 is OP_16 and 28 pushes 40 bytes, so the
// solutions are the version as one byte, 10 in hex, and the program. A known witness type returns
// the program without its version. For multisig the order is required count, keys, key count: 51,
// two keys, 52, ae gives 01, both keys, 02. Many rejected rows differ from a valid script in one
// detail, such as a wrong header, a count that does not match or a trailing opcode.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyScriptTest,
    testing::Values(
        ClassifyCase{"p2sh", "a914" + H20 + "87", OutputScriptType::SCRIPTHASH, {H20}},
        ClassifyCase{"p2wpkh", "0014" + H20, OutputScriptType::WITNESS_V0_KEYHASH, {H20}},
        ClassifyCase{"p2wsh", "0020" + H32, OutputScriptType::WITNESS_V0_SCRIPTHASH, {H32}},
        ClassifyCase{"p2tr", "5120" + H32, OutputScriptType::WITNESS_V1_TAPROOT, {H32}},
        ClassifyCase{"anchor", "51024e73", OutputScriptType::ANCHOR, {}},
        ClassifyCase{"v2_anchor_bytes", "52024e73", OutputScriptType::WITNESS_UNKNOWN, {"02", "4e73"}},
        ClassifyCase{"v1_short", "5102aabb", OutputScriptType::WITNESS_UNKNOWN, {"01", "aabb"}},
        ClassifyCase{"v16_40", "6028" + std::string(80, '3'), OutputScriptType::WITNESS_UNKNOWN,
                     {"10", std::string(80, '3')}},
        ClassifyCase{"v0_wrong_length", "0019" + std::string(50, '4'), OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"nulldata_empty", "6a", OutputScriptType::NULLDATA, {}},
        ClassifyCase{"nulldata_pushes", "6a04deadbeef0051", OutputScriptType::NULLDATA, {}},
        ClassifyCase{"nulldata_nop", "6a61", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"nulldata_truncated", "6a02aa", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"p2pk_compressed", "21" + Key33() + "ac", OutputScriptType::PUBKEY, {Key33()}},
        ClassifyCase{"p2pk_03", "21" + Key33('c', "03") + "ac", OutputScriptType::PUBKEY, {Key33('c', "03")}},
        ClassifyCase{"p2pk_uncompressed", "41" + Key65() + "ac", OutputScriptType::PUBKEY, {Key65()}},
        ClassifyCase{"p2pk_hybrid", "41" + Key65('b', "06") + "ac", OutputScriptType::PUBKEY, {Key65('b', "06")}},
        ClassifyCase{"p2pk_33_with_04", "21" + Key33('a', "04") + "ac", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"p2pk_65_with_02", "41" + Key65('b', "02") + "ac", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"p2pkh", "76a914" + H20 + "88ac", OutputScriptType::PUBKEYHASH, {H20}},
        ClassifyCase{"p2pkh_wrong_op", "76a914" + H20 + "87ac", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_1of2", "5121" + Key33() + "21" + Key33('c', "03") + "52ae", OutputScriptType::MULTISIG,
                     {"01", Key33(), Key33('c', "03"), "02"}},
        ClassifyCase{"multisig_mixed", "5221" + Key33() + "41" + Key65() + "52ae", OutputScriptType::MULTISIG,
                     {"02", Key33(), Key65(), "02"}},
        ClassifyCase{"multisig_nonminimal_counts", "010121" + Key33() + "21" + Key33() + "0102ae",
                     OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_required_zero", "0021" + Key33() + "51ae", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_required_above_count", "5221" + Key33() + "51ae", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_count_mismatch", "5121" + Key33() + "52ae", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_trailing", "5121" + Key33() + "51ae00", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_extra_op", "5121" + Key33() + "5175ae", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_bad_key", "5121" + Key33('a', "05") + "51ae", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"multisig_no_keys", "51ae", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"empty", "", OutputScriptType::NONSTANDARD, {}},
        ClassifyCase{"op_true", "51", OutputScriptType::NONSTANDARD, {}}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return info.param.name; });

// Builds a bare multisig script without checking the counts, so that limits can be crossed on
// purpose. The fill runs from 'a' to 'f' and starts over, which keeps it a hex digit; from the
// seventh key on, keys repeat, and the classifier is expected to accept such duplicates.
CScript MultisigOf(int required, int count)
{
    CScript s;
    s.PushNumber(required);
    for (int i = 0; i < count; ++i) s << Bytes(Key33(static_cast<char>('a' + i % 6)));
    s.PushNumber(count);
    s << OP_CHECKMULTISIG;
    return s;
}

TEST(ClassifyScriptTest, MultisigKeyLimits)
{
    Solutions solutions;
    EXPECT_EQ(ClassifyScript(MultisigOf(20, 20), solutions), OutputScriptType::MULTISIG);
    // 22 entries are the required count, 20 keys and the key count.
    EXPECT_EQ(solutions.size(), 22u);
    // The braces make a vector holding the single byte 20, not a vector of 20 bytes.
    EXPECT_EQ(solutions.front(), std::vector<unsigned char>{20});
    EXPECT_EQ(solutions.back(), std::vector<unsigned char>{20});
    // 17..20 keys take a pushed count: a minimal one-byte push is accepted.
    const CScript seventeen = MultisigOf(1, 17);
    // Opcodes for small numbers end at OP_16, so 17 is written as a one-byte push, 01 11, followed
    // by ae for OP_CHECKMULTISIG.
    EXPECT_EQ(Hex(CScript(seventeen.end() - 3, seventeen.end())), "0111ae");
    EXPECT_EQ(ClassifyScript(seventeen, solutions), OutputScriptType::MULTISIG);
    // One signature of 21 is a sensible threshold, so the number of keys alone causes the
    // rejection. The list still held the 17-key result, which is why it is checked for being empty
    // afterwards.
    EXPECT_EQ(ClassifyScript(MultisigOf(1, 21), solutions), OutputScriptType::NONSTANDARD);
    EXPECT_TRUE(solutions.empty());
    EXPECT_EQ(ClassifyScript(MultisigOf(21, 21), solutions), OutputScriptType::NONSTANDARD);
}

TEST(OutputScriptTypeNameTest, Names)
{
    // The position in this list is the numeric value of the enumerator, so reordering or inserting
    // enum values means changing the list in step.
    const std::vector<std::string> names{"nonstandard",           "anchor",
                                         "pubkey",                "pubkeyhash",
                                         "scripthash",            "multisig",
                                         "nulldata",              "witness_v0_scripthash",
                                         "witness_v0_keyhash",    "witness_v1_taproot",
                                         "witness_unknown"};
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(OutputScriptTypeName(static_cast<OutputScriptType>(i)), names[i]);
}

TEST(OutputScriptTypeNameDeathTest, OutOfRangeStops)
{
    // 11 is the first value past the named ones. The call runs in a child process, which must die
    // and leave text containing "false" on its error output.
    EXPECT_DEATH(OutputScriptTypeName(static_cast<OutputScriptType>(11)), "false");
}

TEST(ScriptBuildersTest, RawPubKeyAndMultisig)
{
    const CPubKey key{test::TestSigner{5}.PubKey()};
    const CScript p2pk = ScriptForRawPubKey(key);
    // The leading 21 is a push of 33 bytes, so this also requires the test key to be in compressed
    // form.
    EXPECT_EQ(Hex(p2pk), "21" + Hex(std::span<const unsigned char>{key.begin(), key.size()}) + "ac");
    Solutions solutions;
    EXPECT_EQ(ClassifyScript(p2pk, solutions), OutputScriptType::PUBKEY);
    // A default key has no bytes, so its push is empty and comes out as 00, with ac for
    // OP_CHECKSIG behind it.
    EXPECT_EQ(Hex(ScriptForRawPubKey(CPubKey())), "00ac");

    const std::vector<CPubKey> keys{CPubKey{test::TestSigner{1}.PubKey()}, CPubKey{test::TestSigner{2}.PubKey()},
                                    CPubKey{test::TestSigner{3}.PubKey()}};
    const CScript ms = ScriptForMultisig(2, keys);
    // One byte for the threshold, three times 34 for a push byte plus a 33-byte key, one for the
    // key count and one for the final opcode: 1 + 102 + 1 + 1 = 105. That puts the key count at
    // index 103.
    EXPECT_EQ(ms.size(), 105u);
    EXPECT_EQ(ms[0], OP_2);
    EXPECT_EQ(ms[103], OP_3);
    EXPECT_EQ(ms[104], OP_CHECKMULTISIG);
    ASSERT_EQ(ClassifyScript(ms, solutions), OutputScriptType::MULTISIG);
    // Stops the test on a wrong size, because the loop below indexes into the list. Five entries
    // are two counts and three keys.
    ASSERT_EQ(solutions.size(), 5u);
    // Entry 0 is the threshold, so key i sits at i + 1. The keys must come back in the order they
    // were given to the builder.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(CPubKey(solutions[i + 1]), keys[i]);
    // No count is checked by the builder.
    EXPECT_EQ(Hex(ScriptForMultisig(0, {})), "0000ae");
}

TEST(ScriptBuildersTest, KeyHashAndScriptHashOutputs)
{
    const CPubKey key{test::TestSigner{9}.PubKey()};
    const CKeyID id = key.ComputeKeyID();
    CScript p2pkh;
    p2pkh << OP_DUP << OP_HASH160 << id << OP_EQUALVERIFY << OP_CHECKSIG;
    Solutions solutions;
    ASSERT_EQ(ClassifyScript(p2pkh, solutions), OutputScriptType::PUBKEYHASH);
    // The one expected solution is the bare 20-byte hash, without its push byte or the opcodes
    // around it.
    EXPECT_EQ(solutions, Solutions{std::vector<unsigned char>(id.begin(), id.end())});

    // The script built above now serves as the inner script. Its type does not show in the result:
    // the classifier sees just the hash and reports SCRIPTHASH.
    const ScriptId sid = ScriptIdFromScript(p2pkh);
    CScript p2sh;
    p2sh << OP_HASH160 << sid << OP_EQUAL;
    ASSERT_EQ(ClassifyScript(p2sh, solutions), OutputScriptType::SCRIPTHASH);
    EXPECT_EQ(solutions, Solutions{std::vector<unsigned char>(sid.begin(), sid.end())});

    CScript p2wpkh;
    // OP_0 and a 20-byte push give 0014 plus the hash, the same shape as the p2wpkh row in the
    // table.
    p2wpkh << OP_0 << id;
    EXPECT_EQ(ClassifyScript(p2wpkh, solutions), OutputScriptType::WITNESS_V0_KEYHASH);
}

// A script holding at most one operation, the inclusive range allowed for its value, and the
// expected number, or nullopt where the operand must be refused.
struct CountCase {
    std::string script;
    int minimum;
    int maximum;
    std::optional<int> value;
};

class ReadCountOperandTest : public testing::TestWithParam<CountCase> {};

TEST_P(ReadCountOperandTest, Value)
{
    // Kept in a named variable because the iterators used below point into it.
    const CScript s = Script(GetParam().script);
    CScript::const_iterator pc = s.begin();
    Opcode opcode;
    std::vector<unsigned char> data;
    ReadScriptOp(pc, s.end(), opcode, &data);
    EXPECT_EQ(ReadCountOperand(opcode, data, GetParam().minimum, GetParam().maximum), GetParam().value);
}

// Small numbers must use their opcode and larger ones the shortest push. 60 is OP_16, 0111 pushes
// 17, but 0101 is refused because OP_1 exists. 4c0111 uses a longer push form than needed, and
// 021100 carries a needless zero byte. Numbers are little-endian: e703 is 0x03e7, or 999. The top
// bit is the sign, so 82 is -2, while 81 is -1 and is refused as a push because it has an opcode.
// 00 and 4f are refused even where the range would allow 0 and -1.
INSTANTIATE_TEST_SUITE_P(Cases, ReadCountOperandTest,
                         testing::Values(CountCase{"51", 1, 20, 1}, CountCase{"60", 1, 20, 16},
                                         CountCase{"60", 1, 15, std::nullopt}, CountCase{"00", 0, 20, std::nullopt},
                                         CountCase{"4f", -5, 20, std::nullopt}, CountCase{"0111", 1, 20, 17},
                                         CountCase{"0101", 1, 20, std::nullopt},
                                         CountCase{"4c0111", 1, 20, std::nullopt},
                                         CountCase{"021100", 1, 20, std::nullopt},
                                         CountCase{"02e703", 1, 999, 999}, CountCase{"02e803", 1, 999, std::nullopt},
                                         CountCase{"0181", -5, 20, std::nullopt}, CountCase{"0182", -5, 20, -2},
                                         CountCase{"0500000000ff", 1, 1000000, std::nullopt},
                                         CountCase{"ac", 0, 200, std::nullopt}, CountCase{"", 0, 255, std::nullopt}));

// Each key takes 34 bytes: a push byte, 32 key bytes and an opcode. The threshold arrives as a
// script rather than a number, so callers can pass a badly encoded count or slip in an extra
// opcode.
CScript MultiA(size_t keys, const CScript& threshold)
{
    CScript s;
    for (size_t i = 0; i < keys; ++i) {
        std::vector<unsigned char> key(32, static_cast<unsigned char>(i));
        // The fill keeps just the low byte of i, so the high byte goes in front to keep keys
        // distinct. Key 0 is all zeros, while key 256 starts with 01.
        key[0] = static_cast<unsigned char>(i >> 8);
        s << key << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    }
    // Inserted as raw bytes, so the threshold's opcodes run as part of the script instead of being
    // wrapped in a push.
    s.insert(s.end(), threshold.begin(), threshold.end());
    s << OP_NUMEQUAL;
    return s;
}

CScript Number(int64_t n)
{
    CScript s;
    s.PushNumber(n);
    return s;
}

TEST(ParseMultiAScriptTest, Shapes)
{
    const CScript two_of_three = MultiA(3, Number(2));
    const auto parsed = ParseMultiAScript(two_of_three);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, 2);
    ASSERT_EQ(parsed->second.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parsed->second[i].size(), 32u);
        // The parsed keys point into the script itself, so the script must outlive the result. The
        // offset skips the first push byte and then whole 34-byte entries, giving 1, 35 and 69.
        EXPECT_EQ(parsed->second[i].data(), two_of_three.data() + 1 + 34 * i);
    }

    EXPECT_TRUE(ParseMultiAScript(MultiA(1, Number(1))));
    EXPECT_TRUE(ParseMultiAScript(MultiA(3, Number(3))));
    // The threshold has to lie between 1 and the number of keys, so with three keys 0, 4 and -1
    // all fail.
    EXPECT_FALSE(ParseMultiAScript(MultiA(3, Number(0))));
    EXPECT_FALSE(ParseMultiAScript(MultiA(3, Number(4))));
    EXPECT_FALSE(ParseMultiAScript(MultiA(3, Number(-1))));
    EXPECT_FALSE(ParseMultiAScript(MultiA(3, Script("0102"))));  // non-minimal count
    EXPECT_FALSE(ParseMultiAScript(MultiA(0, Number(1))));
    EXPECT_FALSE(ParseMultiAScript(MultiA(3, Number(2) << OP_NOP)));
    EXPECT_FALSE(ParseMultiAScript(CScript()));

    // The first key must use OP_CHECKSIG and every later one OP_CHECKSIGADD.
    CScript wrong = two_of_three;
    // Byte 0 is the push length and bytes 1 to 32 are the key, so 33 is the first key's opcode.
    // Adding 34 reaches the second one.
    wrong[33] = OP_CHECKSIGADD;
    EXPECT_FALSE(ParseMultiAScript(wrong));
    wrong = two_of_three;
    wrong[33 + 34] = OP_CHECKSIG;
    EXPECT_FALSE(ParseMultiAScript(wrong));
    wrong = two_of_three;
    // Index 34 is the second key's push byte. With 0x21 the push takes 33 bytes and swallows the
    // opcode that should follow the key.
    wrong[34] = 0x21;
    EXPECT_FALSE(ParseMultiAScript(wrong));
    wrong = two_of_three;
    wrong.back() = OP_EQUAL;
    EXPECT_FALSE(ParseMultiAScript(wrong));
}

TEST(ParseMultiAScriptTest, KeyLimit)
{
    // The script is a temporary that is gone after this statement, so the checks below read the
    // threshold and the number of keys but no key bytes.
    const auto max = ParseMultiAScript(MultiA(999, Number(999)));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->first, 999);
    EXPECT_EQ(max->second.size(), 999u);
    // A threshold of 1 would be fine for any number of keys, which leaves the count of 1000 as the
    // reason for refusal.
    EXPECT_FALSE(ParseMultiAScript(MultiA(1000, Number(1))));
}

} // namespace
