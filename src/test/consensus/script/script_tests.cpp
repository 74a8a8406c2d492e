#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(std::string_view hex) { return HexToBytes(hex); }
CScript Script(std::string_view hex) { return CScript(Bytes(hex)); }
std::string Hex(const CScript& s) { return BytesToHex(std::span<const uint8_t>{s.data(), s.size()}); }
std::string Hex(std::span<const unsigned char> b) { return BytesToHex(b); }

struct ReadCase {
    const char* script;
    bool ok;
    Opcode opcode;
    const char* data;
};

class ReadScriptOpTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadScriptOpTest, ReadsOneOperation)
{
    const ReadCase& c = GetParam();
    const CScript script = Script(c.script);
    const unsigned char* pc = script.begin();
    Opcode opcode = OP_NOP;
    std::vector<unsigned char> data{0x99};
    EXPECT_EQ(ReadScriptOp(pc, script.end(), opcode, &data), c.ok);
    EXPECT_EQ(opcode, c.opcode);
    EXPECT_EQ(Hex(data), c.data);
    if (c.ok) {
        // Without a data output the same operation reads and ends at the same place.
        const unsigned char* pc2 = script.begin();
        Opcode opcode2;
        EXPECT_TRUE(ReadScriptOp(pc2, script.end(), opcode2));
        EXPECT_EQ(pc2, pc);
        EXPECT_EQ(opcode2, c.opcode);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadScriptOpTest,
                         testing::Values(ReadCase{"", false, OP_INVALIDOPCODE, ""},
                                         ReadCase{"4c", false, OP_INVALIDOPCODE, ""},
                                         ReadCase{"4d01", false, OP_INVALIDOPCODE, ""},
                                         ReadCase{"4e000000", false, OP_INVALIDOPCODE, ""},
                                         ReadCase{"02aa", false, OP_INVALIDOPCODE, ""},
                                         ReadCase{"4c02aa", false, OP_INVALIDOPCODE, ""},
                                         ReadCase{"00", true, OP_0, ""},
                                         ReadCase{"4c00", true, OP_PUSHDATA1, ""},
                                         ReadCase{"02aabb76", true, static_cast<Opcode>(2), "aabb"},
                                         ReadCase{"4c02aabb", true, OP_PUSHDATA1, "aabb"},
                                         ReadCase{"4d0200aabb", true, OP_PUSHDATA2, "aabb"},
                                         ReadCase{"4e02000000aabb", true, OP_PUSHDATA4, "aabb"},
                                         ReadCase{"51", true, OP_1, ""},
                                         ReadCase{"4f", true, OP_1NEGATE, ""},
                                         ReadCase{"ac00", true, OP_CHECKSIG, ""},
                                         ReadCase{"ff", true, OP_INVALIDOPCODE, ""}));

TEST(ReadScriptOpTest, WalksAScriptToItsEnd)
{
    // OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG
    const CScript script = Script("76a914" + std::string(40, '1') + "88ac");
    std::vector<Opcode> seen;
    const unsigned char* pc = script.begin();
    Opcode opcode;
    while (ReadScriptOp(pc, script.end(), opcode)) seen.push_back(opcode);
    EXPECT_EQ(pc, script.end());
    EXPECT_EQ(seen, (std::vector<Opcode>{OP_DUP, OP_HASH160, static_cast<Opcode>(20), OP_EQUALVERIFY, OP_CHECKSIG}));
}

TEST(ReadScriptOpTest, PushLengthIsLittleEndian)
{
    // PUSHDATA2 announcing 0x0100 = 256 bytes.
    CScript script = Script("4d0001");
    script.insert(script.end(), 256, 0xab);
    const unsigned char* pc = script.begin();
    Opcode opcode;
    std::vector<unsigned char> data;
    ASSERT_TRUE(ReadScriptOp(pc, script.end(), opcode, &data));
    EXPECT_EQ(data.size(), 256u);
    script.pop_back();
    pc = script.begin();
    EXPECT_FALSE(ReadScriptOp(pc, script.end(), opcode, &data));
    EXPECT_TRUE(data.empty());
}

TEST(IsMinimalPushTest, Rules)
{
    EXPECT_TRUE(IsMinimalPush({}, OP_0));
    EXPECT_FALSE(IsMinimalPush({}, OP_PUSHDATA1));
    EXPECT_TRUE(IsMinimalPush(Bytes("00"), static_cast<Opcode>(1)));
    for (unsigned char v = 1; v <= 16; ++v) {
        const std::vector<unsigned char> one{v};
        for (Opcode op : {static_cast<Opcode>(1), OP_PUSHDATA1, OP_PUSHDATA2, OP_PUSHDATA4}) {
            EXPECT_FALSE(IsMinimalPush(one, op)) << int{v};
        }
    }
    EXPECT_TRUE(IsMinimalPush(Bytes("11"), static_cast<Opcode>(1)));
    EXPECT_FALSE(IsMinimalPush(Bytes("81"), static_cast<Opcode>(1)));
    EXPECT_TRUE(IsMinimalPush(Bytes("82"), static_cast<Opcode>(1)));
    EXPECT_TRUE(IsMinimalPush(std::vector<unsigned char>(75, 1), static_cast<Opcode>(75)));
    EXPECT_FALSE(IsMinimalPush(std::vector<unsigned char>(75, 1), OP_PUSHDATA1));
    EXPECT_FALSE(IsMinimalPush(std::vector<unsigned char>(2, 1), static_cast<Opcode>(3)));
    EXPECT_TRUE(IsMinimalPush(std::vector<unsigned char>(76, 1), OP_PUSHDATA1));
    EXPECT_FALSE(IsMinimalPush(std::vector<unsigned char>(76, 1), OP_PUSHDATA2));
    EXPECT_TRUE(IsMinimalPush(std::vector<unsigned char>(255, 1), OP_PUSHDATA1));
    EXPECT_TRUE(IsMinimalPush(std::vector<unsigned char>(256, 1), OP_PUSHDATA2));
    EXPECT_FALSE(IsMinimalPush(std::vector<unsigned char>(256, 1), OP_PUSHDATA4));
    EXPECT_TRUE(IsMinimalPush(std::vector<unsigned char>(65535, 1), OP_PUSHDATA2));
    EXPECT_FALSE(IsMinimalPush(std::vector<unsigned char>(65535, 1), OP_PUSHDATA4));
    for (Opcode op : {static_cast<Opcode>(1), OP_PUSHDATA1, OP_PUSHDATA2, OP_PUSHDATA4}) {
        EXPECT_TRUE(IsMinimalPush(std::vector<unsigned char>(70000, 1), op));
    }
}

TEST(IsMinimalPushDeathTest, NonPushOpcodeStops)
{
    EXPECT_DEATH(IsMinimalPush({}, OP_1NEGATE), "0 <= opcode && opcode <= OP_PUSHDATA4");
}

TEST(OpcodeNameTest, Table)
{
    EXPECT_EQ(OpcodeName(OP_0), "0");
    EXPECT_EQ(OpcodeName(OP_1NEGATE), "-1");
    EXPECT_EQ(OpcodeName(OP_1), "1");
    EXPECT_EQ(OpcodeName(OP_16), "16");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(0x14)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(0x01)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(0x4b)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(0x100)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(-1)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(OP_PUSHDATA1), "OP_PUSHDATA1");
    EXPECT_EQ(OpcodeName(OP_PUSHDATA4), "OP_PUSHDATA4");
    EXPECT_EQ(OpcodeName(OP_RESERVED), "OP_RESERVED");
    EXPECT_EQ(OpcodeName(OP_NOP1), "OP_NOP1");
    EXPECT_EQ(OpcodeName(OP_CHECKLOCKTIMEVERIFY), "OP_CHECKLOCKTIMEVERIFY");
    EXPECT_EQ(OpcodeName(OP_CHECKSEQUENCEVERIFY), "OP_CHECKSEQUENCEVERIFY");
    EXPECT_EQ(OpcodeName(OP_NOP10), "OP_NOP10");
    EXPECT_EQ(OpcodeName(OP_CHECKSIGADD), "OP_CHECKSIGADD");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(0xbb)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(0xfe)), "OP_UNKNOWN");
    EXPECT_EQ(OpcodeName(OP_INVALIDOPCODE), "OP_INVALIDOPCODE");

    // Every named opcode from 0x61 to 0xba is "OP_" and a distinct name.
    std::vector<std::string> names;
    for (int v = 0x61; v <= 0xba; ++v) {
        const std::string name = OpcodeName(static_cast<Opcode>(v));
        EXPECT_EQ(name.rfind("OP_", 0), 0u) << v;
        EXPECT_NE(name, "OP_UNKNOWN") << v;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(IsSuccessOpcodeTest, ExactSet)
{
    std::vector<int> expected{0x50, 0x62, 0x7e, 0x7f, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86,
                              0x89, 0x8a, 0x8d, 0x8e, 0x95, 0x96, 0x97, 0x98, 0x99};
    for (int v = 0xbb; v <= 0xfe; ++v) expected.push_back(v);
    std::vector<int> found;
    for (int v = 0; v <= 0xff; ++v) {
        if (IsSuccessOpcode(static_cast<Opcode>(v))) found.push_back(v);
    }
    EXPECT_EQ(found, expected);
}

TEST(CScriptBuildTest, OpcodeOperator)
{
    CScript s;
    s << OP_DUP << OP_HASH160 << OP_INVALIDOPCODE << OP_0;
    EXPECT_EQ(Hex(s), "76a9ff00");
    EXPECT_THROW(s << static_cast<Opcode>(0x100), std::runtime_error);
    try {
        s << static_cast<Opcode>(-1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
    }
    EXPECT_EQ(Hex(s), "76a9ff00");
}

struct PrefixCase {
    size_t n;
    const char* hex;
};

class PushPrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(PushPrefixTest, ShortestPrefix)
{
    CScript s;
    s.PushPrefix(GetParam().n);
    EXPECT_EQ(Hex(s), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushPrefixTest,
                         testing::Values(PrefixCase{0, "00"}, PrefixCase{1, "01"}, PrefixCase{75, "4b"},
                                         PrefixCase{76, "4c4c"}, PrefixCase{255, "4cff"}, PrefixCase{256, "4d0001"},
                                         PrefixCase{65535, "4dffff"}, PrefixCase{65536, "4e00000100"},
                                         PrefixCase{0x12345678, "4e78563412"}));

TEST(CScriptBuildTest, DataPushUsesShortestPrefixButNoNumberOpcode)
{
    CScript s;
    s << Bytes("05");
    EXPECT_EQ(Hex(s), "0105");
    s.clear();
    s << std::vector<unsigned char>{};
    EXPECT_EQ(Hex(s), "00");

    const std::vector<unsigned char> big(300, 0x42);
    s.clear();
    s << big;
    ASSERT_EQ(s.size(), 303u);
    EXPECT_EQ(Hex(CScript(s.begin(), s.begin() + 3)), "4d2c01");
    EXPECT_TRUE(std::equal(big.begin(), big.end(), s.begin() + 3));

    // Every push the builder writes reads back as the same bytes and is minimal.
    for (size_t n : {0u, 1u, 2u, 75u, 76u, 255u, 256u, 520u}) {
        CScript t;
        const std::vector<unsigned char> data(n, 0x33);
        t << data;
        const unsigned char* pc = t.begin();
        Opcode opcode;
        std::vector<unsigned char> back;
        ASSERT_TRUE(ReadScriptOp(pc, t.end(), opcode, &back)) << n;
        EXPECT_EQ(pc, t.end());
        EXPECT_EQ(back, data);
        EXPECT_TRUE(IsMinimalPush(back, opcode)) << n;
    }
}

TEST(CScriptBuildTest, PushingTheScriptOntoItself)
{
    CScript s = Script("aabbcc");
    s << std::span<const unsigned char>{s.data(), s.size()};
    EXPECT_EQ(Hex(s), "aabbcc03aabbcc");
}

struct NumberCase {
    int64_t n;
    const char* hex;
};

class PushNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(PushNumberTest, Encoding)
{
    CScript s;
    s.PushNumber(GetParam().n);
    EXPECT_EQ(Hex(s), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushNumberTest,
                         testing::Values(NumberCase{-1, "4f"}, NumberCase{0, "00"}, NumberCase{1, "51"},
                                         NumberCase{16, "60"}, NumberCase{17, "0111"}, NumberCase{-2, "0182"},
                                         NumberCase{127, "017f"}, NumberCase{128, "028000"},
                                         NumberCase{-128, "028080"}, NumberCase{255, "02ff00"},
                                         NumberCase{256, "020001"}, NumberCase{-255, "02ff80"},
                                         NumberCase{500000000, "040065cd1d"},
                                         NumberCase{2147483648, "050000008000"}));

TEST(CScriptPatternTest, FixedOutputs)
{
    const std::string h20(40, 'c'), h32(64, 'd');
    const CScript p2sh = Script("a914" + h20 + "87");
    EXPECT_TRUE(p2sh.IsScriptHashOutput());
    EXPECT_FALSE(Script("a914" + h20 + "88").IsScriptHashOutput());
    EXPECT_FALSE(Script("a913" + h20.substr(2) + "87").IsScriptHashOutput());
    EXPECT_FALSE(Script("a914" + h20 + "8700").IsScriptHashOutput());

    EXPECT_TRUE(Script("0020" + h32).IsWitnessV0ScriptHashOutput());
    EXPECT_FALSE(Script("5120" + h32).IsWitnessV0ScriptHashOutput());
    EXPECT_FALSE(Script("0014" + h20).IsWitnessV0ScriptHashOutput());
    EXPECT_TRUE(Script("5120" + h32).IsTaprootOutput());
    EXPECT_FALSE(Script("5220" + h32).IsTaprootOutput());
    EXPECT_FALSE(Script("5120" + h32 + "00").IsTaprootOutput());

    EXPECT_TRUE(Script("51024e73").IsAnchorOutput());
    EXPECT_FALSE(Script("52024e73").IsAnchorOutput());
    EXPECT_FALSE(Script("51024e7300").IsAnchorOutput());
    EXPECT_TRUE(IsAnchorProgram(1, Bytes("4e73")));
    EXPECT_FALSE(IsAnchorProgram(0, Bytes("4e73")));
    EXPECT_FALSE(IsAnchorProgram(1, Bytes("4e7300")));
    EXPECT_FALSE(IsAnchorProgram(1, Bytes("4e74")));
}

TEST(CScriptPatternTest, PatternsHoldOnHeapStorage)
{
    // A 23-byte pattern fits inline; build the same bytes after the script
    // has moved to the heap and shrunk back in size.
    CScript s;
    s.insert(s.end(), 100, 0x00);
    s.clear();
    const std::vector<unsigned char> bytes = Bytes("a914" + std::string(40, 'e') + "87");
    s.insert(s.end(), bytes.begin(), bytes.end());
    ASSERT_GT(s.capacity(), 36u);
    EXPECT_TRUE(s.IsScriptHashOutput());
}

struct WitnessProgramCase {
    std::string script;
    bool ok;
    int version;
    std::string program;
};

class ExtractWitnessProgramTest : public testing::TestWithParam<WitnessProgramCase> {};

TEST_P(ExtractWitnessProgramTest, Shape)
{
    const WitnessProgramCase& c = GetParam();
    int version = -5;
    std::vector<unsigned char> program;
    EXPECT_EQ(Script(c.script).ExtractWitnessProgram(version, program), c.ok);
    if (c.ok) {
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(Hex(program), c.program);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractWitnessProgramTest,
    testing::Values(WitnessProgramCase{"0002aabb", true, 0, "aabb"},
                    WitnessProgramCase{"5120" + std::string(64, '7'), true, 1, std::string(64, '7')},
                    WitnessProgramCase{"6028" + std::string(80, '1'), true, 16, std::string(80, '1')},
                    WitnessProgramCase{"4f02aabb", false, 0, ""}, WitnessProgramCase{"5002aabb", false, 0, ""},
                    WitnessProgramCase{"6102aabb", false, 0, ""}, WitnessProgramCase{"0003aabb", false, 0, ""},
                    WitnessProgramCase{"0001aa", false, 0, ""},
                    WitnessProgramCase{"0029" + std::string(82, '1'), false, 0, ""},
                    WitnessProgramCase{"00" + std::string(84, '1'), false, 0, ""}, WitnessProgramCase{"", false, 0, ""}));

TEST(CScriptPatternTest, HasOnlyPushes)
{
    EXPECT_TRUE(CScript().HasOnlyPushes());
    EXPECT_TRUE(Script("50").HasOnlyPushes());
    EXPECT_FALSE(Script("61").HasOnlyPushes());
    EXPECT_TRUE(Script("004f5160" "02aabb" "4c01cc").HasOnlyPushes());
    EXPECT_FALSE(Script("02aa").HasOnlyPushes());
    EXPECT_FALSE(Script("0076").HasOnlyPushes());

    // From a position: the null-data remainder after OP_RETURN.
    const CScript nulldata = Script("6a02aabb");
    EXPECT_FALSE(nulldata.HasOnlyPushes());
    EXPECT_TRUE(nulldata.HasOnlyPushes(nulldata.begin() + 1));
    EXPECT_TRUE(nulldata.HasOnlyPushes(nulldata.end()));
}

TEST(CScriptPatternTest, HasOnlyKnownOps)
{
    EXPECT_TRUE(CScript().HasOnlyKnownOps());
    EXPECT_TRUE(Script("76a988acb9").HasOnlyKnownOps());
    EXPECT_FALSE(Script("51ba").HasOnlyKnownOps());
    EXPECT_FALSE(Script("51ff").HasOnlyKnownOps());
    EXPECT_FALSE(Script("4c05aa").HasOnlyKnownOps());

    CScript push520;
    push520 << std::vector<unsigned char>(520, 1);
    EXPECT_TRUE(push520.HasOnlyKnownOps());
    CScript push521;
    push521 << std::vector<unsigned char>(521, 1);
    EXPECT_FALSE(push521.HasOnlyKnownOps());

    // The push limit for every form of the length, each followed by a
    // known and an unknown operation.
    struct Case
    {
        std::string head;
        size_t length;
        bool known;
    };
    const std::vector<Case> cases{
        {"00", 0, true},         {"01", 1, true},         {"4b", 75, true},        {"4c4b", 75, true},
        {"4cff", 255, true},     {"4d0802", 520, true},   {"4d0902", 521, false},  {"4e08020000", 520, true},
        {"4e09020000", 521, false}, {"4d0000", 0, true},  {"4e00000000", 0, true},
    };
    for (const Case& c : cases) {
        const std::string pushed{c.head + std::string(2 * c.length, 'a')};
        EXPECT_EQ(Script(pushed).HasOnlyKnownOps(), c.known) << c.head;
        EXPECT_EQ(Script(pushed + "76").HasOnlyKnownOps(), c.known) << c.head;
        EXPECT_FALSE(Script(pushed + "ba").HasOnlyKnownOps()) << c.head;
        // One byte short of the pushed length does not read.
        if (c.length > 0) {
            EXPECT_FALSE(Script(pushed.substr(0, pushed.size() - 2)).HasOnlyKnownOps()) << c.head;
        }
    }
}

TEST(ScriptIdTest, IsHash160OfTheBytes)
{
    // RIPEMD-160(SHA-256("")) and of the one-byte script OP_1.
    EXPECT_EQ(Hex(std::span<const unsigned char>{ScriptIdFromScript(CScript()).data(), 20}),
              "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    const CScript s = Script("51");
    const ScriptId id = ScriptIdFromScript(s);
    EXPECT_EQ(static_cast<const uint160&>(id), Hash160(Bytes("51")));
    EXPECT_EQ(Hex(std::span<const unsigned char>{id.data(), 20}), "da1745e9b549bd0bfa1a569971c77eba30cd5a4b");
}

TEST(CScriptWitnessTest, ToStringAndNull)
{
    CScriptWitness w;
    EXPECT_TRUE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness()");
    w.stack = {Bytes("00ff"), {}, Bytes("ab")};
    EXPECT_FALSE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness(00ff, , ab)");
    w.SetNull();
    EXPECT_TRUE(w.IsNull());
}

TEST(CScriptSerializeTest, ByteFormIsUnchanged)
{
    CScript s;
    s << OP_DUP << Bytes("aabb");
    DataStream ds;
    ds << s;
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{ds.data(), ds.size()}), "0476" "02aabb");
    CScript back;
    ds >> back;
    EXPECT_EQ(back, s);
}

} // namespace
