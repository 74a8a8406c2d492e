#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/script/script_sigops.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CScript Script(std::string_view hex) { return CScript(HexToBytes(hex)); }
const std::string KEY33 = "02" + std::string(64, 'a');

struct CountCase {
    std::string script;
    unsigned int accurate;
    unsigned int inaccurate;
};

class CountSigOpsTest : public testing::TestWithParam<CountCase> {};

TEST_P(CountSigOpsTest, LegacyCount)
{
    const CScript s = Script(GetParam().script);
    EXPECT_EQ(s.CountSigOps(true), GetParam().accurate);
    EXPECT_EQ(s.CountSigOps(false), GetParam().inaccurate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountSigOpsTest,
    testing::Values(
        CountCase{"", 0, 0},
        // 2-of-2 multisig
        CountCase{"5221" + KEY33 + "21" + KEY33 + "52ae", 2, 20},
        // a lone OP_CHECKMULTISIG
        CountCase{"ae", 20, 20}, CountCase{"af", 20, 20},
        // OP_16 OP_CHECKMULTISIGVERIFY, OP_0 OP_CHECKMULTISIG
        CountCase{"60af", 16, 20}, CountCase{"00ae", 20, 20},
        // pay-to-pubkey-hash: one OP_CHECKSIG
        CountCase{"76a914" + std::string(40, '0') + "88ac", 1, 1},
        // OP_CHECKSIGVERIFY OP_CHECKSIG; OP_CHECKSIGADD is not counted
        CountCase{"adac", 2, 2}, CountCase{"ba", 0, 0},
        // a count pushed as data does not count accurately
        CountCase{"0103ae", 20, 20},
        // a truncated push ends the walk; what came before counts
        CountCase{"ac51ae4c", 2, 21}, CountCase{"ac02ac", 1, 1},
        // sig-op bytes inside a push are data
        CountCase{"02acac", 0, 0}));

TEST(CountSigOpsTest, PayToScriptHash)
{
    const CScript p2sh = Script("a914" + std::string(40, 'b') + "87");
    // The redeem script OP_1 OP_CHECKSIG pushed last.
    EXPECT_EQ(p2sh.CountSigOps(Script("00" "0251ac")), 1u);
    // A redeem script of 2-of-2 multisig counts accurately.
    CScript redeem = Script("5221" + KEY33 + "21" + KEY33 + "52ae");
    CScript sig;
    sig << OP_0;
    sig << std::span<const unsigned char>{redeem.data(), redeem.size()};
    EXPECT_EQ(p2sh.CountSigOps(sig), 2u);
    // Anything but pushes gives 0.
    EXPECT_EQ(p2sh.CountSigOps(Script("61" "0251ac")), 0u);
    EXPECT_EQ(p2sh.CountSigOps(Script("0251ac" "4c")), 0u);
    // The last operation a number: its (empty) data is the redeem script.
    EXPECT_EQ(p2sh.CountSigOps(Script("0251ac" "51")), 0u);
    EXPECT_EQ(p2sh.CountSigOps(CScript()), 0u);

    // Any other output counts itself accurately, ignoring the scriptSig.
    const CScript multisig = Script("5121" + KEY33 + "51ae");
    EXPECT_EQ(multisig.CountSigOps(Script("0251ac")), 1u);
}

TEST(WitnessProgramSigOpsTest, ByVersionAndSize)
{
    CScriptWitness empty;
    CScriptWitness witness;
    witness.stack = {{0x01}, HexToBytes("ac" "ad" "52ae")};
    const std::vector<unsigned char> p20(20, 1), p32(32, 2);
    EXPECT_EQ(WitnessProgramSigOps(0, p20, empty), 1u);
    EXPECT_EQ(WitnessProgramSigOps(0, p32, empty), 0u);
    EXPECT_EQ(WitnessProgramSigOps(0, p32, witness), 4u);
    EXPECT_EQ(WitnessProgramSigOps(1, p32, witness), 0u);
    EXPECT_EQ(WitnessProgramSigOps(0, std::vector<unsigned char>(25, 0), witness), 0u);
    EXPECT_EQ(WitnessProgramSigOps(2, p20, witness), 0u);
}

struct WitnessCountCase {
    const char* name;
    std::string script_sig;
    std::string script_pubkey;
    std::vector<std::string> witness;
    unsigned int count;
};

class CountInputWitnessSigOpsTest : public testing::TestWithParam<WitnessCountCase> {};

CScriptWitness WitnessOf(const std::vector<std::string>& items)
{
    CScriptWitness w;
    for (const std::string& item : items) w.stack.push_back(HexToBytes(item));
    return w;
}

constexpr script_verify_flags WITNESS_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS};
const std::string P2WPKH = "0014" + std::string(40, '1');
const std::string P2WSH = "0020" + std::string(64, '2');
// A 2-of-3 witness script: counts 3 accurately.
const std::string MULTISIG_2_OF_3 = "5221" + KEY33 + "21" + KEY33 + "21" + KEY33 + "53ae";

TEST_P(CountInputWitnessSigOpsTest, Count)
{
    const WitnessCountCase& c = GetParam();
    const CScriptWitness witness = WitnessOf(c.witness);
    EXPECT_EQ(CountInputWitnessSigOps(Script(c.script_sig), Script(c.script_pubkey), witness, WITNESS_FLAGS),
              c.count);
    // Without the witness flag nothing counts.
    EXPECT_EQ(CountInputWitnessSigOps(Script(c.script_sig), Script(c.script_pubkey), witness, SCRIPT_VERIFY_P2SH),
              0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountInputWitnessSigOpsTest,
    testing::Values(
        WitnessCountCase{"p2wpkh", "", P2WPKH, {"30", "02"}, 1},
        WitnessCountCase{"p2wsh", "", P2WSH, {"", "30", MULTISIG_2_OF_3}, 3},
        WitnessCountCase{"p2wsh_no_witness", "", P2WSH, {}, 0},
        WitnessCountCase{"taproot", "", "5120" + std::string(64, '3'), {"ac"}, 0},
        WitnessCountCase{"unknown_version", "", "6002abcd", {"ac"}, 0},
        // P2SH-wrapped programs: the scriptSig's last push is the program.
        WitnessCountCase{"p2sh_p2wpkh", "16" + P2WPKH, "a914" + std::string(40, '4') + "87", {"30", "02"}, 1},
        WitnessCountCase{"p2sh_p2wsh", "0022" + P2WSH, "a914" + std::string(40, '4') + "87",
                         {"", MULTISIG_2_OF_3}, 3},
        WitnessCountCase{"p2sh_not_pushonly", "61" "16" + P2WPKH, "a914" + std::string(40, '4') + "87", {"30"}, 0},
        WitnessCountCase{"p2sh_no_program", "0251ac", "a914" + std::string(40, '4') + "87", {"ac"}, 0},
        WitnessCountCase{"p2sh_empty_scriptsig", "", "a914" + std::string(40, '4') + "87", {"ac"}, 0},
        // A bare script is no witness program.
        WitnessCountCase{"bare", "", "51ac", {"ac"}, 0}),
    [](const testing::TestParamInfo<WitnessCountCase>& info) { return std::string{info.param.name}; });

TEST(CountInputWitnessSigOpsDeathTest, WitnessWithoutP2shStops)
{
    EXPECT_DEATH(CountInputWitnessSigOps(CScript(), Script(P2WPKH), CScriptWitness{}, SCRIPT_VERIFY_WITNESS),
                 "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
}

} // namespace
