#include <node/psbt/inspection.h>

#include <common/keys/addresstype.h>
#include <common/policy/policy.h>
#include <common/script/psbt.h>
#include <common/script/psbt_sign.h>
#include <common/script/sign.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/signing_fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {
using test::AddLetterKey;
using test::LetterKeys;

const CPubKey& Pub(char c) { return LetterKeys::Get().Pub(c); }

//! A PSBT spending output i of one funding transaction per script, paying
//! `pay` to a single OP_1 output; no UTXO data yet.
struct Spend
{
    CTransactionRef prev;
    PartiallySignedTransaction psbt;
};

Spend MakeSpend(const std::vector<std::pair<CScript, CAmount>>& spent, CAmount pay, uint32_t version = 2)
{
    CMutableTransaction prev;
    prev.version = 2;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x42}), 0});
    for (const auto& [script, amount] : spent)
        prev.vout.emplace_back(amount, script);
    Spend spend;
    spend.prev = MakeTransactionRef(prev);
    CMutableTransaction tx;
    tx.version = 2;
    for (uint32_t i{0}; i < spent.size(); ++i)
        tx.vin.emplace_back(COutPoint{spend.prev->GetHash(), i});
    tx.vout.emplace_back(pay, CScript{} << OP_1);
    spend.psbt = PartiallySignedTransaction{tx, version};
    return spend;
}

CScript Wpkh(char c) { return ScriptForDestination(WitnessV0KeyHash{Pub(c)}); }

//! Gives input i its witness UTXO and the key's origin, so a signer without
//! the script can still see which key must sign.
void AddWitnessUtxo(Spend& spend, unsigned int i, char key)
{
    spend.psbt.inputs[i].m_witness_utxo = spend.prev->vout[i];
    KeyOrigin origin;
    origin.path = {0x80000000U, i};
    spend.psbt.inputs[i].MutableDetails().m_vip32_keypaths[Pub(key)] = origin;
}

void SignWith(PartiallySignedTransaction& psbt, unsigned int i, char key, bool finalize)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, key);
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbt)};
    common::PSBTFillOptions options;
    options.finalize = finalize;
    ASSERT_TRUE(
        SignPartiallySignedInput(provider, psbt, i, txdata ? &*txdata : nullptr, options).has_value());
}

void ExpectInvalid(const PSBTInspection& result, const std::string& error)
{
    EXPECT_EQ(result.error, error);
    EXPECT_TRUE(result.inputs.empty());
    EXPECT_EQ(result.next, PSBTRole::CREATOR);
    EXPECT_FALSE(result.fee);
    EXPECT_FALSE(result.estimated_vsize);
    EXPECT_FALSE(result.estimated_feerate);
}

class PSBTInspectionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_F(PSBTInspectionTest, WalksTheRolesOfOneWitnessInput)
{
    Spend spend{MakeSpend({{Wpkh('A'), 100000}}, 90000)};

    // No spent output: the updater acts, and nothing can be estimated.
    PSBTInspection fresh{InspectPSBT(spend.psbt)};
    ASSERT_EQ(fresh.inputs.size(), 1U);
    EXPECT_FALSE(fresh.inputs[0].has_utxo);
    EXPECT_FALSE(fresh.inputs[0].is_final);
    EXPECT_EQ(fresh.inputs[0].next, PSBTRole::UPDATER);
    EXPECT_EQ(fresh.next, PSBTRole::UPDATER);
    EXPECT_FALSE(fresh.fee);
    EXPECT_FALSE(fresh.estimated_vsize);
    EXPECT_TRUE(fresh.error.empty());

    // The output and the key are known: only the signature is missing.
    AddWitnessUtxo(spend, 0, 'A');
    PSBTInspection updated{InspectPSBT(spend.psbt)};
    ASSERT_EQ(updated.inputs.size(), 1U);
    EXPECT_TRUE(updated.inputs[0].has_utxo);
    EXPECT_EQ(updated.inputs[0].next, PSBTRole::SIGNER);
    EXPECT_EQ(updated.inputs[0].missing_signatures, std::vector<CKeyID>{Pub('A').ComputeKeyID()});
    EXPECT_TRUE(updated.inputs[0].missing_pubkeys.empty());
    EXPECT_EQ(updated.next, PSBTRole::SIGNER);
    EXPECT_EQ(updated.fee, 10000);
    // The size is estimated with placeholder signatures.
    EXPECT_TRUE(updated.estimated_vsize);
    EXPECT_TRUE(updated.estimated_feerate);

    // Signed but not finalised: the finaliser acts, and the estimate counts
    // the final data the empty provider can now build.
    PartiallySignedTransaction signed_psbt{spend.psbt};
    SignWith(signed_psbt, 0, 'A', /*finalize=*/false);
    const PartiallySignedTransaction before{signed_psbt};
    PSBTInspection signed_result{InspectPSBT(signed_psbt)};
    EXPECT_EQ(signed_result.inputs[0].next, PSBTRole::FINALIZER);
    EXPECT_FALSE(signed_result.inputs[0].is_final);
    EXPECT_EQ(signed_result.next, PSBTRole::FINALIZER);
    ASSERT_TRUE(signed_result.estimated_vsize);
    ASSERT_TRUE(signed_result.estimated_feerate);
    EXPECT_EQ(signed_result.estimated_feerate->GetFee(), 10000);
    EXPECT_EQ(static_cast<uint64_t>(signed_result.estimated_feerate->GetSize()),
              *signed_result.estimated_vsize);
    // The caller's PSBT is left as it was.
    EXPECT_FALSE(PSBTInputHasFinalData(signed_psbt.inputs[0]));
    EXPECT_EQ(signed_psbt.inputs[0].Details().m_partial_sigs.size(),
              before.inputs[0].Details().m_partial_sigs.size());

    // Final: the extractor acts; the estimate is close to the real size.
    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(signed_psbt, final_tx));
    PSBTInspection final_result{InspectPSBT(signed_psbt)};
    EXPECT_TRUE(final_result.inputs[0].is_final);
    EXPECT_EQ(final_result.inputs[0].next, PSBTRole::EXTRACTOR);
    EXPECT_EQ(final_result.next, PSBTRole::EXTRACTOR);
    ASSERT_TRUE(final_result.estimated_vsize);
    const uint64_t real_vsize{static_cast<uint64_t>(TransactionVirtualSize(CTransaction{final_tx}, 0, 0))};
    EXPECT_EQ(*final_result.estimated_vsize, real_vsize);
    EXPECT_GE(*signed_result.estimated_vsize, real_vsize);
    EXPECT_LE(*signed_result.estimated_vsize, real_vsize + 1);
}

TEST_F(PSBTInspectionTest, MissingKeyDataSendsTheInputToTheUpdater)
{
    // A P2WSH output without its witness script: the script is missing.
    const CScript ms{ScriptForMultisig(2, {Pub('A'), Pub('B'), Pub('C')})};
    Spend spend{MakeSpend({{ScriptForDestination(WitnessV0ScriptHash{ms}), 50000}}, 40000)};
    spend.psbt.inputs[0].m_non_witness_utxo = spend.prev;
    PSBTInspection no_script{InspectPSBT(spend.psbt)};
    ASSERT_EQ(no_script.inputs.size(), 1U);
    EXPECT_EQ(no_script.inputs[0].next, PSBTRole::UPDATER);
    EXPECT_FALSE(no_script.inputs[0].missing_witness_script.IsNull());
    EXPECT_EQ(no_script.fee, 10000);
    // Without the script no size can be estimated.
    EXPECT_FALSE(no_script.estimated_vsize);

    // With the script every key is known and two signatures are missing.
    spend.psbt.inputs[0].MutableDetails().m_witness_script = ms;
    PSBTInspection with_script{InspectPSBT(spend.psbt)};
    EXPECT_EQ(with_script.inputs[0].next, PSBTRole::SIGNER);
    EXPECT_TRUE(with_script.inputs[0].missing_witness_script.IsNull());
    EXPECT_FALSE(with_script.inputs[0].missing_signatures.empty());

    // The same output given only as a witness UTXO: the witness script is
    // still reported, as the SHA-256 the output commits to.
    Spend witness_only{MakeSpend({{ScriptForDestination(WitnessV0ScriptHash{ms}), 50000}}, 40000)};
    witness_only.psbt.inputs[0].m_witness_utxo = witness_only.prev->vout[0];
    PSBTInspection from_witness_utxo{InspectPSBT(witness_only.psbt)};
    ASSERT_EQ(from_witness_utxo.inputs.size(), 1U);
    EXPECT_EQ(from_witness_utxo.inputs[0].next, PSBTRole::UPDATER);
    EXPECT_EQ(from_witness_utxo.inputs[0].missing_witness_script, uint256{WitnessV0ScriptHash{ms}});
    EXPECT_TRUE(from_witness_utxo.inputs[0].missing_pubkeys.empty());
    EXPECT_EQ(from_witness_utxo.fee, 10000);

    // A P2WPKH input whose key is unknown lacks the public key.
    Spend wpkh{MakeSpend({{Wpkh('D'), 50000}}, 40000)};
    wpkh.psbt.inputs[0].m_witness_utxo = wpkh.prev->vout[0];
    PSBTInspection no_key{InspectPSBT(wpkh.psbt)};
    EXPECT_EQ(no_key.inputs[0].next, PSBTRole::UPDATER);
    EXPECT_EQ(no_key.inputs[0].missing_pubkeys, std::vector<CKeyID>{Pub('D').ComputeKeyID()});
}

TEST_F(PSBTInspectionTest, InterruptionPointRunsBeforeEachInputOfBothPasses)
{
    Spend spend{MakeSpend({{Wpkh('A'), 100000}, {Wpkh('B'), 200000}, {Wpkh('C'), 300000}}, 90000)};
    // Signed and final: the size estimate then walks every input as well.
    for (unsigned int i = 0; i < 3; ++i) {
        AddWitnessUtxo(spend, i, "ABC"[i]);
        SignWith(spend.psbt, i, "ABC"[i], /*finalize=*/true);
    }
    struct Stop
    {
    };
    // Three inputs in the inspection pass, three in the size estimate.
    for (const int throw_at : {0, 2, 5}) {
        SCOPED_TRACE(throw_at);
        int runs{0};
        const std::function<void()> check{[&] {
            if (++runs == throw_at) throw Stop{};
        }};
        if (throw_at == 0) {
            const PSBTInspection result{InspectPSBT(spend.psbt, check)};
            EXPECT_EQ(runs, 6);
            EXPECT_EQ(result.next, PSBTRole::EXTRACTOR);
            const PSBTInspection plain{InspectPSBT(spend.psbt)};
            EXPECT_EQ(result.fee, plain.fee);
            EXPECT_EQ(result.estimated_vsize, plain.estimated_vsize);
            EXPECT_EQ(result.next, plain.next);
        } else {
            EXPECT_THROW(InspectPSBT(spend.psbt, check), Stop);
            EXPECT_EQ(runs, throw_at);
        }
    }
}

TEST_F(PSBTInspectionTest, NoInputsGoToTheExtractor)
{
    Spend spend{MakeSpend({}, 1234)};
    PSBTInspection result{InspectPSBT(spend.psbt)};
    EXPECT_TRUE(result.inputs.empty());
    EXPECT_EQ(result.next, PSBTRole::EXTRACTOR);
    EXPECT_EQ(result.fee, -1234);
    ASSERT_TRUE(result.estimated_vsize);
    EXPECT_EQ(*result.estimated_vsize, static_cast<uint64_t>(TransactionVirtualSize(
                                           CTransaction{*spend.psbt.BuildUnsignedTx()}, 0, 0)));
}

TEST_F(PSBTInspectionTest, InvalidPSBTsKeepOnlyTheError)
{
    struct Case
    {
        std::string name;
        std::vector<std::pair<CScript, CAmount>> spent;
        CAmount pay;
        std::string error;
        bool bad_prevout{false};
    };
    const CScript op_return{CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2}};
    const std::vector<Case> cases{
        {"value over the cap",
         {{Wpkh('A'), MAX_MONEY + 1}},
         1000,
         "PSBT is not valid. Input 0 has invalid value"},
        {"sum over the cap",
         {{Wpkh('A'), MAX_MONEY}, {Wpkh('B'), 1}},
         1000,
         "PSBT is not valid. Input 1 has invalid value"},
        {"negative value",
         {{Wpkh('A'), 5000}, {Wpkh('B'), -1}},
         1000,
         "PSBT is not valid. Input 1 has invalid value"},
        {"unspendable",
         {{Wpkh('A'), 5000}, {op_return, 0}},
         1000,
         "PSBT is not valid. Input 1 spends unspendable output"},
        {"output over the cap",
         {{Wpkh('A'), 5000}},
         MAX_MONEY + 1,
         "PSBT is not valid. Output amount invalid"},
        {"negative output", {{Wpkh('A'), 5000}}, -1, "PSBT is not valid. Output amount invalid"},
        {"prevout out of range",
         {{Wpkh('A'), 5000}},
         1000,
         "PSBT is not valid. Input 0 specifies invalid prevout",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spend spend{MakeSpend(c.spent, c.pay)};
        for (unsigned int i{0}; i < spend.psbt.inputs.size(); ++i)
            spend.psbt.inputs[i].m_non_witness_utxo = spend.prev;
        if (c.bad_prevout) spend.psbt.inputs[0].m_previous_output_index = 7;
        ExpectInvalid(InspectPSBT(spend.psbt), c.error);
    }
}

TEST_F(PSBTInspectionTest, EmptyScriptIsSpendableAndUnmetLockTimesAreInvalid)
{
    // An empty spent script is no unspendable output.
    Spend spend{MakeSpend({{CScript{}, 5000}}, 1000)};
    spend.psbt.inputs[0].m_witness_utxo = spend.prev->vout[0];
    PSBTInspection result{InspectPSBT(spend.psbt)};
    EXPECT_TRUE(result.error.empty());
    ASSERT_EQ(result.inputs.size(), 1U);
    EXPECT_TRUE(result.inputs[0].has_utxo);
    EXPECT_EQ(result.fee, 4000);

    // A lone PSBT whose lock times cannot be met together builds no
    // transaction.
    Spend locked{MakeSpend({{Wpkh('A'), 5000}, {Wpkh('B'), 5000}}, 1000)};
    locked.psbt.inputs[0].m_required_time_locktime = 500000001;
    locked.psbt.inputs[1].m_required_height_locktime = 100;
    locked.psbt.inputs[0].m_required_height_locktime.reset();
    locked.psbt.inputs[1].m_required_time_locktime.reset();
    ASSERT_FALSE(locked.psbt.BuildUnsignedTx());
    ExpectInvalid(InspectPSBT(locked.psbt), "PSBT cannot be made into a valid transaction");
}

} // namespace
