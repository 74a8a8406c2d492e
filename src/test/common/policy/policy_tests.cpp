/*
 * Tests the transaction policy rules: size and weight arithmetic, dust thresholds, output script
 * kinds, and the standardness of whole transactions, their inputs and their witnesses. The first
 * half builds variations of StandardTx and passes them through Reason, which turns the verdict
 * into a short string to compare. The second half uses SpendingTx, which records a spent output
 * for each input it adds and hands the checks a lookup into that record. Limits are mostly tested
 * in pairs, the largest accepted value and the next one up. A last test runs the same input checks
 * through a coins view instead of a lookup function.
 */
#include <common/policy/policy.h>

#include <consensus/amount/amount.h>
#include <consensus/rules/validation.h>
#include <consensus/serialize/hash.h>
#include <common/policy/feerate.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>
#include <consensus/serialize/serialize.h>
#include <test/fixtures/secp256k1_signer.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The thresholds in the dust tables, such as 546 and 294, hold at this rate alone; changing it
// means recomputing them.
const CFeeRate DUST_FEE{3000}; // 3000 pellions per 1000 virtual bytes

// These builders supply the template shape that classification looks at; the filler bytes are not
// real hashes or keys. Their lengths matter to the dust sums: 25 bytes for P2PKH, 23 for P2SH, 22
// for P2WPKH, 34 for P2WSH and P2TR, 4 for the anchor.
CScript P2pkh() { return CScript{} << OP_DUP << OP_HASH160 << Bytes(20, 0x11) << OP_EQUALVERIFY << OP_CHECKSIG; }
CScript P2sh() { return CScript{} << OP_HASH160 << Bytes(20, 0x22) << OP_EQUAL; }
CScript P2wpkh() { return CScript{} << OP_0 << Bytes(20, 0x33); }
CScript P2wsh() { return CScript{} << OP_0 << Bytes(32, 0x44); }
CScript P2tr() { return CScript{} << OP_1 << Bytes(32, 0x55); }
CScript Anchor() { return CScript{} << OP_1 << Bytes{0x4e, 0x73}; }

/** OP_RETURN with one push of `data_bytes` bytes. */
CScript NullData(size_t data_bytes) { return CScript{} << OP_RETURN << Bytes(data_bytes, 0x6a); }

// Keys come from the signer numbers 100, 101 and so on, so the script is the same in every run.
CScript Multisig(int required, int keys)
{
    std::vector<CPubKey> pubkeys;
    for (int i = 0; i < keys; ++i) pubkeys.emplace_back(test::TestSigner{static_cast<uint64_t>(100 + i)}.PubKey());
    return ScriptForMultisig(required, pubkeys);
}

/** A pushes-only scriptSig of exactly `size` bytes (259 to 65538): one
 *  PUSHDATA2 push. */
CScript PushOnlyScriptSig(size_t size)
{
    CScript script;
    // PushPrefix writes just the opcode and the length, so the data has to be appended by hand.
    // For 1650 bytes that is a 3-byte prefix and 1647 bytes of data; data of 255 bytes or less
    // would get a shorter prefix and miss the requested size.
    script.PushPrefix(size - 3);
    script.insert(script.end(), size - 3, 0x01);
    return script;
}

/** A standard version 2 transaction: one input, one P2WPKH output well
 *  above dust. */
CMutableTransaction StandardTx()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(Txid::FromUint256(uint256{std::span<const unsigned char>{Bytes(32, 0x01)}}), 0);
    // Shaped like a signature and a public key: 1 + 72 + 1 + 33 = 107 bytes of pure pushes.
    // Nothing here verifies the signature.
    tx.vin[0].scriptSig = CScript{} << Bytes(72, 0x30) << Bytes(33, 0x02);
    tx.vout.emplace_back(COIN, P2wpkh());
    return tx;
}

// Returns the reject reason, or "untouched" if the transaction is standard. The default budget of
// 83 bytes is exactly the script length of NullData(80).
std::string Reason(const CMutableTransaction& mtx, std::optional<unsigned int> datacarrier = 83,
                   bool permit_bare_multisig = true)
{
    // The marker makes a write to `reason` visible: success must leave it alone and failure must
    // replace it, which the EXPECT_EQ below ties to the return value for every caller.
    std::string reason = "untouched";
    const bool ok = IsStandardTransaction(CTransaction{mtx}, datacarrier, permit_bare_multisig, DUST_FEE, reason);
    EXPECT_EQ(ok, reason == "untouched") << reason;
    return reason;
}

TEST(PolicySizes, SerializeSizeAgreesWithTheWireForm)
{
    std::mt19937_64 rng{42};
    for (int i = 0; i < 500; ++i) {
        const CTransaction tx{test_tx::RandomTransaction(rng, i % 2 == 0)};
        EXPECT_EQ(TransactionSerializeSize(tx, true), GetSerializeSize(TX_FORM_WITNESS(tx)));
        EXPECT_EQ(TransactionSerializeSize(tx, false), GetSerializeSize(TX_FORM_LEGACY(tx)));
        // Weight is three times the size without witness plus the size with it, so a non-witness
        // byte counts 4 and a witness byte 1.
        EXPECT_EQ(TransactionWeight(tx), static_cast<int64_t>(3 * GetSerializeSize(TX_FORM_LEGACY(tx)) +
                                                              GetSerializeSize(TX_FORM_WITNESS(tx))));
    }
}

TEST(PolicySizes, SerializeSizeAcrossCompactSizeWidths)
{
    // Lengths at the 1-, 3- and 5-byte CompactSize boundaries.
    for (const size_t len : {size_t{252}, size_t{253}, size_t{0xffff}, size_t{0x10000}}) {
        // The same length goes into a scriptSig, a scriptPubKey and a witness item, so each place
        // that writes a length prefix crosses the width boundary. The empty second witness item
        // still costs its one length byte.
        CMutableTransaction mtx = StandardTx();
        mtx.vin[0].scriptSig = CScript(Bytes(len, 0x51));
        mtx.vout[0].scriptPubKey = CScript(Bytes(len, 0x52));
        mtx.vin[0].scriptWitness.stack = {Bytes(len, 0x53), Bytes{}};
        const CTransaction tx{mtx};
        EXPECT_EQ(TransactionSerializeSize(tx, true), GetSerializeSize(TX_FORM_WITNESS(tx))) << len;
        EXPECT_EQ(TransactionSerializeSize(tx, false), GetSerializeSize(TX_FORM_LEGACY(tx))) << len;
    }
    // An empty witness on every input is no witness: no marker, no flag.
    const CTransaction bare{StandardTx()};
    EXPECT_EQ(TransactionSerializeSize(bare, true), TransactionSerializeSize(bare, false));
    EXPECT_EQ(TransactionWeight(bare), 4 * static_cast<int64_t>(TransactionSerializeSize(bare, false)));
}

// `adjusted` is the larger of the weight and sigop_cost * bytes_per_sigop, and `vsize` is a
// quarter of that, rounded up.
struct VsizeCase {
    int64_t weight;
    int64_t sigop_cost;
    uint32_t bytes_per_sigop;
    int64_t adjusted;
    int64_t vsize;
};

class VirtualSizeTest : public testing::TestWithParam<VsizeCase>
{
};

TEST_P(VirtualSizeTest, SigopsDominateOrWeightRoundsUp)
{
    const VsizeCase& c = GetParam();
    EXPECT_EQ(SigOpsAdjustedWeight(c.weight, c.sigop_cost, c.bytes_per_sigop), c.adjusted);
    EXPECT_EQ(VirtualSizeFromWeight(c.weight, c.sigop_cost, c.bytes_per_sigop), c.vsize);
}

// {400, 100, 20} is ruled by sigops: 100 * 20 = 2000, so 500 vB. For weight 80 the break-even lies
// at cost 4, where both sides are 80; cost 5 lifts it to 100 and 25 vB. Weights 401 and 403 both
// round up to 101.
INSTANTIATE_TEST_SUITE_P(Table, VirtualSizeTest,
                         testing::Values(VsizeCase{400, 100, 20, 2000, 500}, VsizeCase{401, 0, 20, 401, 101},
                                         VsizeCase{400, 0, 20, 400, 100}, VsizeCase{0, 0, 20, 0, 0},
                                         VsizeCase{1, 0, 20, 1, 1}, VsizeCase{403, 0, 20, 403, 101},
                                         VsizeCase{404, 0, 20, 404, 101}, VsizeCase{80, 4, 20, 80, 20},
                                         VsizeCase{80, 5, 20, 100, 25}));

TEST(PolicySizes, TransactionAndInputVirtualSize)
{
    const CTransaction tx{StandardTx()};
    const int64_t weight = TransactionWeight(tx);
    EXPECT_EQ(TransactionVirtualSize(tx, 0, 20), (weight + 3) / 4);
    // 1000 sigops at 20 bytes each make 20000, far above the weight of this small transaction, and
    // 20000 / 4 is 5000.
    EXPECT_EQ(TransactionVirtualSize(tx, 1000, 20), 5000);

    CTxIn input;
    input.scriptSig = CScript(Bytes(107, 0x01));
    // 4 x (36 + 1 + 107 + 4) + 1 (an empty witness stack still has its count)
    EXPECT_EQ(InputVirtualSize(input, 0, 20), 149);
    // The input weighs 593, but 40 sigops at 20 make 800, so the sigops decide and give 200.
    EXPECT_EQ(InputVirtualSize(input, 40, 20), 200);
    input.scriptSig.clear();
    input.scriptWitness.stack = {Bytes(72, 0x30), Bytes(33, 0x02)};
    // 4 x 41 + (1 + 73 + 34) = 272
    EXPECT_EQ(InputVirtualSize(input, 0, 20), 68);
}

// `name` becomes part of the generated test name, so it must be unique and hold nothing but
// letters, digits and underscores. A `threshold` of 0 marks a script that cannot be spent and so
// is never dust.
struct DustCase {
    const char* name;
    CScript script;
    CAmount threshold;
};

class DustThresholdTest : public testing::TestWithParam<DustCase>
{
};

TEST_P(DustThresholdTest, FeeOfOutputAndSpend)
{
    const DustCase& c = GetParam();
    EXPECT_EQ(DustThreshold(CTxOut{1, c.script}, DUST_FEE), c.threshold);
    // The threshold itself is not dust, one below it is: for P2PKH 545 is dust and 546 is not.
    // Rows with threshold 0 are excused here, because the value tried would be -1.
    EXPECT_TRUE(IsDustOutput(CTxOut{c.threshold - 1, c.script}, DUST_FEE) || c.threshold == 0);
    EXPECT_FALSE(IsDustOutput(CTxOut{c.threshold, c.script}, DUST_FEE));
}

// The threshold is the fee for the serialized output plus the input that would later spend it, at
// 3 per vB: P2PKH gives 182 * 3 = 546. Witness programs assume a 67 vB input instead of 148 vB, as
// the 107 bytes of signature data are counted at a quarter, 26. One byte past 10000 makes a script
// unspendable, which drops the threshold from 30477 to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DustThresholdTest,
    testing::Values(DustCase{"p2pkh", P2pkh(), 546},  // 34 + 148 = 182 vB
                    DustCase{"p2sh", P2sh(), 540},    // 32 + 148
                    DustCase{"p2wpkh", P2wpkh(), 294}, // 31 + 67 = 98 vB
                    DustCase{"p2wsh", P2wsh(), 330},  // 43 + 67
                    DustCase{"p2tr", P2tr(), 330},    // 43 + 67 = 110 vB
                    DustCase{"anchor", Anchor(), 240}, // 13 + 67 = 80 vB
                    DustCase{"nulldata", NullData(40), 0}, DustCase{"bare_return", CScript{} << OP_RETURN, 0},
                    // a 10000-byte script is spendable: 8 + 3 + 10000 + 148
                    DustCase{"largest_spendable", CScript(Bytes(10000, 0x51)), 30477},
                    DustCase{"too_long", CScript(Bytes(10001, 0x51)), 0}),
    [](const testing::TestParamInfo<DustCase>& info) { return std::string{info.param.name}; });

TEST(Dust, ZeroRateHasNoDustAndIndicesAreInOrder)
{
    // At a zero rate the threshold is 0, so even an output of value 0 is not below it.
    EXPECT_EQ(DustThreshold(CTxOut{0, P2pkh()}, CFeeRate{0}), 0);
    EXPECT_FALSE(IsDustOutput(CTxOut{0, P2pkh()}, CFeeRate{0}));

    CMutableTransaction mtx = StandardTx();
    // 545 is one below the P2PKH threshold and 293 one below that of P2WPKH, so indices 1 and 3
    // are reported. The data carrier at index 2 is skipped despite its value of 0.
    mtx.vout = {CTxOut{1000, P2pkh()}, CTxOut{545, P2pkh()}, CTxOut{0, NullData(10)}, CTxOut{293, P2wpkh()},
                CTxOut{294, P2wpkh()}};
    EXPECT_EQ(DustOutputIndices(CTransaction{mtx}, DUST_FEE), (std::vector<uint32_t>{1, 3}));
}

TEST(IsStandardOutputScript, KindsAndMultisigLimits)
{
    // `type` is the kind that must be reported even when the script is refused: a 1-of-4 multisig
    // is not standard, yet is still classified as MULTISIG.
    struct Case {
        CScript script;
        bool standard;
        OutputScriptType type;
    };
    const Case cases[] = {
        {P2pkh(), true, OutputScriptType::PUBKEYHASH},
        {P2sh(), true, OutputScriptType::SCRIPTHASH},
        {P2wpkh(), true, OutputScriptType::WITNESS_V0_KEYHASH},
        {P2tr(), true, OutputScriptType::WITNESS_V1_TAPROOT},
        {Anchor(), true, OutputScriptType::ANCHOR},
        {NullData(80), true, OutputScriptType::NULLDATA},
        {CScript{} << OP_2 << Bytes(2, 0x00), true, OutputScriptType::WITNESS_UNKNOWN},
        {Multisig(2, 3), true, OutputScriptType::MULTISIG},
        {Multisig(1, 1), true, OutputScriptType::MULTISIG},
        {Multisig(3, 3), true, OutputScriptType::MULTISIG},
        {Multisig(1, 4), false, OutputScriptType::MULTISIG},
        {CScript{} << OP_1, false, OutputScriptType::NONSTANDARD},
        {CScript{}, false, OutputScriptType::NONSTANDARD},
    };
    for (const Case& c : cases) {
        OutputScriptType type = OutputScriptType::NONSTANDARD;
        EXPECT_EQ(IsStandardOutputScript(c.script, type), c.standard) << OutputScriptTypeName(c.type);
        EXPECT_EQ(type, c.type);
    }
}

TEST(IsStandardTransaction, StandardPassesAndLeavesTheReason)
{
    EXPECT_EQ(Reason(StandardTx()), "untouched");
    for (const uint32_t version : {1U, 2U, 3U}) {
        CMutableTransaction mtx = StandardTx();
        mtx.version = version;
        EXPECT_EQ(Reason(mtx), "untouched") << version;
    }
}

TEST(IsStandardTransaction, Version)
{
    // The last two values have the top bit set. They would be negative if read as signed numbers,
    // so the version must be compared as unsigned for them to count as too high.
    for (const uint32_t version : {0U, 4U, 0x80000002U, 0xffffffffU}) {
        CMutableTransaction mtx = StandardTx();
        mtx.version = version;
        EXPECT_EQ(Reason(mtx), "version") << version;
    }
}

/** StandardTx with one witness item sized so the weight is exactly
 *  `weight` (at least about 70000). */
CMutableTransaction TxOfWeight(int64_t weight)
{
    // Past 65535 bytes the item's CompactSize prefix stays 5 bytes wide, so
    // every further byte of the item adds one weight unit.
    constexpr size_t BASE_LEN{70000};
    CMutableTransaction mtx = StandardTx();
    mtx.vin[0].scriptSig.clear();
    mtx.vin[0].scriptWitness.stack = {Bytes(BASE_LEN, 0x07)};
    // The weight is measured with a 70000-byte item first, then the item grows by the difference.
    // For 400000 the base weight is 70336, so the item gains 329664 bytes and ends at 399664.
    const int64_t base_weight = TransactionWeight(CTransaction{mtx});
    // A target below the base weight would make the difference negative, and the cast to size_t in
    // the resize would turn it into a huge length.
    EXPECT_GE(weight, base_weight);
    mtx.vin[0].scriptWitness.stack[0].resize(BASE_LEN + static_cast<size_t>(weight - base_weight), 0x07);
    return mtx;
}

TEST(IsStandardTransaction, WeightLimit)
{
    // The limit is inclusive: 400000 passes and 400001 fails.
    const CMutableTransaction at_limit = TxOfWeight(MAX_STANDARD_TX_WEIGHT);
    ASSERT_EQ(TransactionWeight(CTransaction{at_limit}), 400000);
    EXPECT_EQ(Reason(at_limit), "untouched");
    const CMutableTransaction over = TxOfWeight(MAX_STANDARD_TX_WEIGHT + 1);
    ASSERT_EQ(TransactionWeight(CTransaction{over}), 400001);
    EXPECT_EQ(Reason(over), "tx-size");

    // Without witness, weight is 4 x size: many outputs push it over.
    CMutableTransaction legacy = StandardTx();
    // 3300 outputs of 31 bytes are 102300 bytes, which alone weigh 409200.
    legacy.vout.assign(3300, CTxOut{COIN, P2wpkh()}); // 31 bytes each
    ASSERT_GT(TransactionWeight(CTransaction{legacy}), 400000);
    EXPECT_EQ(Reason(legacy), "tx-size");
}

TEST(IsStandardTransaction, ScriptSigSizeAndShape)
{
    CMutableTransaction mtx = StandardTx();
    // 1650 bytes is the largest accepted scriptSig. The assertions confirm that the script
    // consists of pushes, so a failure at 1651 can come from the size rule alone.
    mtx.vin[0].scriptSig = PushOnlyScriptSig(1650);
    ASSERT_EQ(mtx.vin[0].scriptSig.size(), 1650U);
    ASSERT_TRUE(mtx.vin[0].scriptSig.HasOnlyPushes());
    EXPECT_EQ(Reason(mtx), "untouched");

    mtx.vin[0].scriptSig = PushOnlyScriptSig(1651);
    ASSERT_TRUE(mtx.vin[0].scriptSig.HasOnlyPushes());
    EXPECT_EQ(Reason(mtx), "scriptsig-size");

    // The size rule of an input comes before the shape rule of the next.
    mtx.vin.emplace_back(Txid{}, 1, CScript{} << OP_NOP);
    EXPECT_EQ(Reason(mtx), "scriptsig-size");

    // The first input now passes, OP_RESERVED included, since it counts as a push here. That
    // leaves the second input as the cause of the next failure.
    mtx.vin[0].scriptSig = CScript{} << OP_1 << OP_16 << OP_RESERVED << OP_0 << Bytes(80, 1);
    EXPECT_EQ(Reason(mtx), "scriptsig-not-pushonly"); // the second input's OP_NOP
    mtx.vin[1].scriptSig = CScript{} << OP_1;
    EXPECT_EQ(Reason(mtx), "untouched");
    // A truncated push is no push.
    mtx.vin[1].scriptSig = CScript(Bytes{0x05, 0x01});
    // The byte 0x05 announces five bytes of data, but one follows.
    EXPECT_EQ(Reason(mtx), "scriptsig-not-pushonly");
}

TEST(IsStandardTransaction, OutputKinds)
{
    CMutableTransaction mtx = StandardTx();
    mtx.vout.emplace_back(COIN, CScript{} << OP_1);
    EXPECT_EQ(Reason(mtx), "scriptpubkey");
    mtx.vout.back() = CTxOut{COIN, Multisig(1, 4)};
    EXPECT_EQ(Reason(mtx), "scriptpubkey");
    mtx.vout.back() = CTxOut{COIN, Multisig(2, 3)};
    EXPECT_EQ(Reason(mtx), "untouched");
    // The same 2-of-3 script passes or fails by the flag alone. The loop after it shows that
    // turning the flag off leaves the other output kinds unaffected.
    EXPECT_EQ(Reason(mtx, 83, false), "bare-multisig");
    for (const CScript& s : {P2pkh(), P2sh(), P2wsh(), P2tr(), Anchor(), CScript{} << OP_16 << Bytes(40, 1)}) {
        mtx.vout.back() = CTxOut{COIN, s};
        EXPECT_EQ(Reason(mtx, 83, false), "untouched");
    }
}

TEST(IsStandardTransaction, DataCarrierBudget)
{
    CMutableTransaction mtx = StandardTx();
    mtx.vout.emplace_back(0, CScript{} << OP_RETURN);
    EXPECT_EQ(Reason(mtx, std::nullopt), "datacarrier") << "no budget: not even the OP_RETURN byte";
    EXPECT_EQ(Reason(mtx, 0), "datacarrier");
    // The budget counts whole script bytes, opcode included, so a bare OP_RETURN needs a budget of
    // 1.
    EXPECT_EQ(Reason(mtx, 1), "untouched");

    // 80 bytes of data need OP_RETURN and a two-byte push prefix, 83 bytes in all.
    mtx.vout.back() = CTxOut{0, NullData(80)};
    ASSERT_EQ(mtx.vout.back().scriptPubKey.size(), 83U);
    EXPECT_EQ(Reason(mtx, 83), "untouched");
    EXPECT_EQ(Reason(mtx, 82), "datacarrier");

    mtx.vout.back() = CTxOut{0, NullData(40)};
    // The budget is shared by all data carriers of the transaction: each script is 1 + 1 + 40 = 42
    // bytes and fits alone, but together they take 84.
    mtx.vout.emplace_back(0, NullData(40));
    ASSERT_EQ(mtx.vout.back().scriptPubKey.size(), 42U);
    EXPECT_EQ(Reason(mtx, 83), "datacarrier");
    EXPECT_EQ(Reason(mtx, 84), "untouched");
}

TEST(IsStandardTransaction, Dust)
{
    CMutableTransaction mtx = StandardTx();
    mtx.vout.emplace_back(545, P2pkh());
    EXPECT_EQ(Reason(mtx), "untouched") << "one dust output is allowed";
    // 293 is one below the P2WPKH threshold, so this is the second dust output and the allowance
    // of one is exceeded. Raising it to 294 leaves a single dust output again.
    mtx.vout.emplace_back(293, P2wpkh());
    EXPECT_EQ(Reason(mtx), "dust");
    mtx.vout.back().nValue = 294;
    EXPECT_EQ(Reason(mtx), "untouched");
    mtx.vout.emplace_back(0, NullData(1));
    mtx.vout.emplace_back(0, NullData(1));
    EXPECT_EQ(Reason(mtx), "untouched") << "data carriers are never dust";
}

TEST(IsStandardTransaction, FirstFailureWins)
{
    CMutableTransaction mtx = StandardTx();
    // Several rules are broken at once, and each step below removes the failure just reported to
    // expose the next. Outputs are judged in order, so the oversized data carrier at index 3 is
    // reported before the unknown script at index 4. The two dust outputs come first in the list
    // but are reported last, once every output has passed on its own.
    mtx.vout = {CTxOut{0, P2pkh()}, CTxOut{0, P2pkh()}, CTxOut{COIN, Multisig(1, 2)}, CTxOut{0, NullData(200)},
                CTxOut{COIN, CScript{} << OP_1}};
    EXPECT_EQ(Reason(mtx, 83, false), "bare-multisig");
    mtx.vout[2] = CTxOut{COIN, P2tr()};
    EXPECT_EQ(Reason(mtx, 83, false), "datacarrier");
    mtx.vout[3] = CTxOut{0, NullData(20)};
    EXPECT_EQ(Reason(mtx, 83, false), "scriptpubkey");
    mtx.vout.pop_back();
    EXPECT_EQ(Reason(mtx, 83, false), "dust");
    // Inputs are judged before outputs and the version before both, so these two failures hide the
    // dust that is still present.
    mtx.vin[0].scriptSig = CScript{} << OP_DUP;
    EXPECT_EQ(Reason(mtx), "scriptsig-not-pushonly");
    mtx.version = 7;
    EXPECT_EQ(Reason(mtx), "version");
}

} // namespace

namespace {

/** A transaction under construction with the outputs its inputs spend. */
class SpendingTx
{
public:
    SpendingTx() { m_tx.version = 2; }

    /** Adds an input spending an output with `spent_script`. */
    SpendingTx& Spend(const CScript& spent_script, CScript script_sig = {}, std::vector<Bytes> witness = {})
    {
        // All inputs share one made-up txid and differ by index, the number of inputs so far. That
        // keeps the keys of m_spent distinct and gives each input its own spent output.
        const COutPoint outpoint{Txid::FromUint256(uint256{std::span<const unsigned char>{Bytes(32, 0x99)}}),
                                 static_cast<uint32_t>(m_tx.vin.size())};
        m_spent[outpoint] = CTxOut{COIN, spent_script};
        m_tx.vin.emplace_back(outpoint, std::move(script_sig));
        m_tx.vin.back().scriptWitness.stack = std::move(witness);
        return *this;
    }

    // Works on a copy and adds the output there, so m_tx stays without outputs and a test may go
    // on calling Spend after it has checked an earlier state.
    CTransaction Tx() const
    {
        CMutableTransaction mtx = m_tx;
        mtx.vout.emplace_back(COIN, P2wpkh());
        return CTransaction{mtx};
    }

    SpentOutputLookup Lookup() const
    {
        // The function captures `this`, so it must not outlive the SpendingTx. The references it
        // returns point into the map, whose entries do not move when others are added; an outpoint
        // that was never added makes at() throw.
        return [this](const COutPoint& outpoint) -> const CTxOut& { return m_spent.at(outpoint); };
    }

    // Gives "valid" or the debug message. Every failure must carry the same result code and reject
    // reason, so the debug message is what tells the rules apart.
    std::string InputDebug() const
    {
        const TxValidationState state = CheckInputStandardness(Tx(), Lookup());
        if (state.IsValid()) return "valid";
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD_INPUTS);
        EXPECT_EQ(state.GetRejectReason(), "bad-txns-nonstandard-inputs");
        return state.GetDebugMessage();
    }
    bool StandardWitness() const { return IsStandardWitness(Tx(), Lookup()); }
    bool SpendsWitness() const { return SpendsWitnessProgram(Tx(), Lookup()); }

private:
    // Holds inputs only; Tx() supplies the output.
    CMutableTransaction m_tx;
    // Has one entry for each input of m_tx, added by Spend in the same call.
    std::map<COutPoint, CTxOut> m_spent;
};

/** A P2SH output of `redeem` and the scriptSig that pushes it after `before`. */
CScript P2shOf(const CScript& redeem) { return CScript{} << OP_HASH160 << Hash160(redeem) << OP_EQUAL; }
CScript PushRedeem(const CScript& redeem, CScript before = {})
{
    // The redeem script goes in as the last push, which leaves it on top of the stack, where P2SH
    // looks for it.
    return before << std::span<const unsigned char>{redeem.data(), redeem.size()};
}

CScript Repeat(Opcode op, size_t n)
{
    CScript s;
    for (size_t i = 0; i < n; ++i) s << op;
    return s;
}

TEST(CheckInputStandardness, SigopLimitComesFirst)
{
    // 125 bare OP_CHECKMULTISIG count 20 each: 2500, the limit itself. The
    // script is of no known kind, which the next rule reports.
    SpendingTx at_limit;
    // The count passes at exactly 2500, so the input check moves on and reports the script kind
    // instead.
    at_limit.Spend(Repeat(OP_CHECKMULTISIG, 125));
    EXPECT_TRUE(CheckSigopsVIP54(at_limit.Tx(), at_limit.Lookup()));
    EXPECT_EQ(at_limit.InputDebug(), "input 0 script unknown");

    SpendingTx over;
    // The single OP_CHECKSIG sits in the scriptSig and makes 2501, so scriptSigs count as well as
    // spent scripts.
    over.Spend(Repeat(OP_CHECKMULTISIG, 125), CScript{} << OP_CHECKSIG);
    EXPECT_FALSE(CheckSigopsVIP54(over.Tx(), over.Lookup()));
    EXPECT_EQ(over.InputDebug(), "non-witness sigops exceed vip54 limit");

    // Counts add up over the inputs, P2SH redeem scripts included.
    const CScript redeem = Repeat(OP_CHECKSIG, 10) << OP_1;
    SpendingTx summed;
    for (int i = 0; i < 250; ++i) summed.Spend(P2shOf(redeem), PushRedeem(redeem));
    EXPECT_TRUE(CheckSigopsVIP54(summed.Tx(), summed.Lookup())) << "250 x 10";
    // A P2PKH script holds one OP_CHECKSIG, which raises the sum from 2500 to 2501. No single
    // input comes near the limit.
    summed.Spend(P2pkh());
    EXPECT_FALSE(CheckSigopsVIP54(summed.Tx(), summed.Lookup())) << "one more";
    EXPECT_EQ(summed.InputDebug(), "non-witness sigops exceed vip54 limit");

    // A multisig after a small number counts that number.
    SpendingTx accurate;
    // 124 * 20 + 16 = 2496 stays under the limit. Counted at a flat 20, the last one would bring
    // the sum to 2500.
    accurate.Spend(Repeat(OP_CHECKMULTISIG, 124) << OP_16 << OP_CHECKMULTISIG);
    EXPECT_TRUE(CheckSigopsVIP54(accurate.Tx(), accurate.Lookup()));
}

TEST(CheckInputStandardness, SpentScriptKinds)
{
    SpendingTx known;
    // The rule looks at the kind of the spent script and not at whether it could really be spent,
    // so even a data carrier passes.
    for (const CScript& s : {P2pkh(), P2wpkh(), P2wsh(), P2tr(), Anchor(), Multisig(2, 3), NullData(4)}) {
        known.Spend(s);
    }
    EXPECT_EQ(known.InputDebug(), "valid");

    SpendingTx unknown;
    // Inputs are numbered from 0, so the third one is reported as input 2.
    unknown.Spend(P2pkh()).Spend(P2pkh()).Spend(CScript{} << OP_1);
    EXPECT_EQ(unknown.InputDebug(), "input 2 script unknown");

    SpendingTx undefined;
    // An unknown witness version is a standard output kind, as the KindsAndMultisigLimits test
    // expects, but spending one is refused here.
    undefined.Spend(P2tr()).Spend(CScript{} << OP_2 << Bytes{0xab, 0xcd});
    EXPECT_EQ(undefined.InputDebug(), "input 1 witness program is undefined");
}

TEST(CheckInputStandardness, P2shRedeemScripts)
{
    // 15 signature operations in a redeem script is the limit, and 16 is one too many.
    const CScript fifteen = Repeat(OP_CHECKSIG, 15) << OP_1;
    const CScript sixteen = Repeat(OP_CHECKSIG, 16) << OP_1;
    SpendingTx ok;
    ok.Spend(P2shOf(fifteen), PushRedeem(fifteen, CScript{} << OP_0));
    EXPECT_EQ(ok.InputDebug(), "valid");

    SpendingTx too_many;
    // Input 0 is at the limit and passes, so the message has to name input 1 along with its own
    // count.
    too_many.Spend(P2shOf(fifteen), PushRedeem(fifteen)).Spend(P2shOf(sixteen), PushRedeem(sixteen));
    EXPECT_EQ(too_many.InputDebug(), "p2sh redeemscript sigops exceed limit (input 1: 16 > 15)");

    // Only the top of the stack after the scriptSig counts.
    SpendingTx top_only;
    // The 16-sigop script is pushed first and ends up beneath the 15-sigop one, so it is treated
    // as plain data.
    top_only.Spend(P2shOf(fifteen), PushRedeem(fifteen, PushRedeem(sixteen)));
    EXPECT_EQ(top_only.InputDebug(), "valid");

    SpendingTx malformed;
    // The redeem script is already on the stack when OP_RETURN fails the run. A failed scriptSig
    // is reported as such, and the stack it leaves behind is not used.
    malformed.Spend(P2shOf(fifteen), PushRedeem(fifteen) << OP_RETURN);
    EXPECT_EQ(malformed.InputDebug(), "p2sh scriptsig malformed (input 0: OP_RETURN was encountered)");

    // The scriptSig runs without a real checker: every signature check fails.
    SpendingTx failing_sig;
    failing_sig.Spend(P2shOf(fifteen), CScript{} << Bytes(71, 0x30) << Bytes(33, 0x02) << OP_CHECKSIGVERIFY);
    EXPECT_EQ(failing_sig.InputDebug(),
              "p2sh scriptsig malformed (input 0: Script failed an OP_CHECKSIGVERIFY operation)");

    SpendingTx missing;
    // An empty scriptSig runs without error but leaves an empty stack, so this case has a message
    // of its own.
    missing.Spend(P2shOf(fifteen));
    EXPECT_EQ(missing.InputDebug(), "input 0 P2SH redeemscript missing");
}

TEST(CheckInputStandardness, CoinbaseAndEmptyAreValid)
{
    CMutableTransaction coinbase;
    // A single input with a null outpoint makes the transaction a coinbase, which spends no
    // earlier output; the checks must return before they use the lookup.
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << OP_1 << OP_1);
    coinbase.vout.emplace_back(COIN, CScript{} << OP_1);
    const SpentOutputLookup none = [](const COutPoint&) -> const CTxOut& {
        ADD_FAILURE() << "no spent output may be read";
        // The lookup returns a reference, so the placeholder is static and outlives the call.
        static const CTxOut empty;
        return empty;
    };
    const CTransaction cb{coinbase};
    EXPECT_TRUE(CheckInputStandardness(cb, none).IsValid());
    EXPECT_TRUE(IsStandardWitness(cb, none));
    EXPECT_FALSE(SpendsWitnessProgram(cb, none));

    // With no inputs there is nothing to refuse, so both checks pass, and there is no witness
    // program to find.
    const SpendingTx empty;
    EXPECT_EQ(empty.InputDebug(), "valid");
    EXPECT_TRUE(empty.StandardWitness());
    EXPECT_FALSE(empty.SpendsWitness());
}

TEST(CheckSigopsVIP54DeathTest, CoinbaseStops)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << OP_1 << OP_1);
    const CTransaction cb{coinbase};
    const SpentOutputLookup none = [](const COutPoint&) -> const CTxOut& {
        static const CTxOut empty;
        return empty;
    };
    // CheckSigopsVIP54 requires a non-coinbase transaction and ends the process otherwise, unlike
    // CheckInputStandardness, which accepts a coinbase. A direct caller has to rule that case out
    // first.
    EXPECT_DEATH(CheckSigopsVIP54(cb, none), "!tx.IsCoinBase\\(\\)");
}

/** `count` items of `size` bytes. */
std::vector<Bytes> Items(size_t count, size_t size, unsigned char fill = 0x01) { return std::vector<Bytes>(count, Bytes(size, fill)); }

// Takes the list by value, so calls can be nested inside the case tables. The outermost call adds
// the final item, which is where P2WSH expects the script and a taproot script path the control
// block.
std::vector<Bytes> With(std::vector<Bytes> items, const Bytes& last)
{
    items.push_back(last);
    return items;
}

TEST(IsStandardWitness, P2wshLimits)
{
    const Bytes script(3600, OP_1);
    struct Case {
        std::vector<Bytes> witness;
        bool standard;
    };
    // The limits are inclusive: 100 items besides the script, 80 bytes for each of them and 3600
    // bytes for the script. The rows go one past each limit in turn.
    const Case cases[] = {
        {With(Items(100, 80), script), true},
        {With(Items(101, 80), script), false},
        {With(Items(100, 80), Bytes(3601, OP_1)), false},
        {With(With(Items(3, 80), Bytes(81, 1)), script), false},
        {With({}, script), true},
        // The last item is always the script, however small.
        {With(Items(1, 80), Bytes(81, 1)), true},
    };
    for (const Case& c : cases) {
        SpendingTx bare;
        // The script does not hash to the filler program in P2wsh(), so the verdict depends on
        // counts and sizes, not on whether the spend would succeed.
        bare.Spend(P2wsh(), {}, c.witness);
        EXPECT_EQ(bare.StandardWitness(), c.standard) << c.witness.size();
        // The same rules hold inside P2SH.
        SpendingTx wrapped;
        wrapped.Spend(P2shOf(P2wsh()), PushRedeem(P2wsh()), c.witness);
        EXPECT_EQ(wrapped.StandardWitness(), c.standard) << c.witness.size();
    }
}

TEST(IsStandardWitness, TaprootAnnexAndTapscriptItems)
{
    const Bytes script{OP_1};
    // Builds a 33-byte control block. The lowest bit of its first byte is a parity flag, so 0xc0
    // and 0xc1 name the same leaf version while 0xc2 names another.
    const auto control = [](unsigned char first) {
        Bytes c(33, 0x02);
        c[0] = first;
        return c;
    };
    struct Case {
        const char* what;
        std::vector<Bytes> witness;
        bool standard;
    };
    // An annex takes at least two items with the last one starting with ANNEX_FIRST_BYTE, so a
    // lone item with that byte is read as a key-path signature. The 80-byte limit covers the items
    // before the script and the control block, and applies to leaf version 0xc0 alone.
    const Case cases[] = {
        {"key path", Items(1, 64), true},
        {"key path, one item that looks like an annex", {Bytes{ANNEX_FIRST_BYTE, 1}}, true},
        {"annex after a key-path signature", {Bytes(64, 1), Bytes{ANNEX_FIRST_BYTE}}, false},
        {"annex after a script path", {Bytes(10, 1), script, control(0xc0), Bytes{ANNEX_FIRST_BYTE, 0}}, false},
        {"empty last item", {Bytes(64, 1), Bytes{}}, false},
        {"tapscript, 80-byte items", With(With(Items(5, 80), script), control(0xc0)), true},
        {"tapscript, an 81-byte item", With(With(Items(1, 81), script), control(0xc0)), false},
        {"tapscript, the parity bit is ignored", With(With(Items(1, 81), script), control(0xc1)), false},
        {"the script itself may be large", With({Bytes(1000, OP_1)}, control(0xc0)), true},
        {"other leaf version: sizes not checked", With(With(Items(1, 500), script), control(0xc2)), true},
    };
    for (const Case& c : cases) {
        SpendingTx tx;
        tx.Spend(P2tr(), {}, c.witness);
        EXPECT_EQ(tx.StandardWitness(), c.standard) << c.what;
    }
    // Taproot inside P2SH is no taproot: any witness passes.
    SpendingTx wrapped;
    wrapped.Spend(P2shOf(P2tr()), PushRedeem(P2tr()), {Bytes(64, 1), Bytes{ANNEX_FIRST_BYTE}});
    EXPECT_TRUE(wrapped.StandardWitness());
}

TEST(IsStandardWitness, WhatMayCarryAWitness)
{
    struct Case {
        const char* what;
        CScript spent;
        CScript script_sig;
        bool standard;
    };
    const CScript redeem_p2wpkh = P2wpkh();
    // A witness is acceptable where the input resolves to a witness program that may carry one.
    // For P2SH the scriptSig has to run without error and leave such a program on top, so a
    // failing or empty scriptSig means refusal. The unknown version passes here even though
    // CheckInputStandardness rejects it.
    const Case cases[] = {
        {"p2wpkh", P2wpkh(), {}, true},
        {"unknown witness version", CScript{} << OP_2 << Bytes(32, 1), {}, true},
        {"anchor", Anchor(), {}, false},
        {"p2pkh", P2pkh(), {}, false},
        {"p2sh-p2wpkh", P2shOf(redeem_p2wpkh), PushRedeem(redeem_p2wpkh), true},
        {"p2sh with a non-witness redeem script", P2shOf(CScript{} << OP_1), PushRedeem(CScript{} << OP_1), false},
        {"p2sh with a failing scriptSig", P2shOf(redeem_p2wpkh), PushRedeem(redeem_p2wpkh) << OP_RETURN, false},
        {"p2sh with an empty scriptSig", P2shOf(redeem_p2wpkh), {}, false},
    };
    for (const Case& c : cases) {
        SpendingTx tx;
        // Two items of 30 bytes stay below the size limits, so the verdict comes from the spent
        // script and scriptSig.
        tx.Spend(c.spent, c.script_sig, Items(2, 30));
        EXPECT_EQ(tx.StandardWitness(), c.standard) << c.what;
        // Without a witness the input is not looked at.
        SpendingTx bare;
        bare.Spend(c.spent, c.script_sig);
        EXPECT_TRUE(bare.StandardWitness()) << c.what;
    }
    // One bad input is enough.
    SpendingTx mixed;
    // The first input is acceptable, so the check has to go on to the second to find the anchor's
    // witness.
    mixed.Spend(P2wpkh(), {}, Items(2, 30)).Spend(Anchor(), {}, Items(1, 1));
    EXPECT_FALSE(mixed.StandardWitness());
}

TEST(SpendsWitnessProgram, DirectAndWrappedPrograms)
{
    struct Case {
        const char* what;
        CScript spent;
        CScript script_sig;
        bool spends;
    };
    // No row attaches a witness: the answer comes from the spent script, or from the redeem script
    // that the scriptSig leaves for P2SH. An anchor does not count when spent directly but does
    // when wrapped in P2SH.
    const Case cases[] = {
        {"p2wpkh", P2wpkh(), {}, true},
        {"p2tr", P2tr(), {}, true},
        {"unknown version", CScript{} << OP_16 << Bytes(2, 1), {}, true},
        {"anchor", Anchor(), {}, false},
        {"p2pkh", P2pkh(), {}, false},
        {"p2sh-p2wsh", P2shOf(P2wsh()), PushRedeem(P2wsh()), true},
        {"p2sh-anchor counts", P2shOf(Anchor()), PushRedeem(Anchor()), true},
        {"p2sh, no program", P2shOf(CScript{} << OP_1), PushRedeem(CScript{} << OP_1), false},
        {"p2sh, failing scriptSig", P2shOf(P2wsh()), PushRedeem(P2wsh()) << OP_RETURN, false},
        {"p2sh, empty scriptSig", P2shOf(P2wsh()), {}, false},
    };
    for (const Case& c : cases) {
        SpendingTx tx;
        // The P2PKH input comes first so that the search must continue past an input without a
        // program.
        tx.Spend(P2pkh()).Spend(c.spent, c.script_sig);
        EXPECT_EQ(tx.SpendsWitness(), c.spends) << c.what;
    }
    SpendingTx anchors;
    anchors.Spend(Anchor()).Spend(Anchor());
    EXPECT_FALSE(anchors.SpendsWitness());
}

/** A stand-in coins view that hands out coin references. */
struct FakeCoin {
    CTxOut out;
};
struct FakeCoinsView {
    std::map<COutPoint, FakeCoin> coins;
    // Counts the calls to GetCoinRef, so a test can tell that the spent outputs really came from
    // the view.
    int reads{0};
    // Not const, because it counts the read. The reference stays valid as long as the entry is in
    // the map, and an unknown outpoint throws.
    const FakeCoin& GetCoinRef(const COutPoint& outpoint)
    {
        ++reads;
        return coins.at(outpoint);
    }
};

TEST(CheckInputStandardness, ReadsThroughACoinsView)
{
    FakeCoinsView view;
    // Index 7 keeps this from being the null outpoint despite the default txid; otherwise the
    // transaction would be a coinbase and CheckSigopsVIP54 would stop the process.
    const COutPoint outpoint{Txid{}, 7};
    view.coins[outpoint] = FakeCoin{CTxOut{COIN, CScript{} << OP_2 << Bytes{0xab, 0xcd}}};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(outpoint);
    // Without a witness item IsStandardWitness would skip the input and never ask the view for its
    // coin.
    mtx.vin[0].scriptWitness.stack = {Bytes{1}};
    const CTransaction tx{mtx};
    EXPECT_EQ(CheckInputStandardness(tx, view).GetDebugMessage(), "input 0 witness program is undefined");
    EXPECT_TRUE(CheckSigopsVIP54(tx, view));
    // The same unknown witness version is refused by CheckInputStandardness above, yet passes as a
    // place for a witness and counts as a witness program.
    EXPECT_TRUE(IsStandardWitness(tx, view));
    EXPECT_TRUE(SpendsWitnessProgram(tx, view));
    EXPECT_GT(view.reads, 0);
}

} // namespace
