/*
 * Builds PSBTs that spend freshly made outputs, signs them input by input, and checks the outcome
 * by extracting the transaction and verifying it against the recorded coins. A shared helper makes
 * the funding transaction, the PSBT and the coins from a list of scripts, so that script, output
 * and input share one index. A second helper computes the signature-hash data anew and passes it
 * to the signer, while some tests call the signer directly to control that data or to collect what
 * was missing. What a signer can do depends on the keys, scripts and taproot trees put in its
 * provider beforehand. The later tests cover finality checks, output data and the deferred form of
 * the signature-hash data.
 */
#include <common/script/psbt_combine.h>
#include <common/script/psbt_sign.h>

#include <common/keys/addresstype.h>
#include <common/script/sign.h>
#include <consensus/script/script_error.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/signing_fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {
using test::AddLetterKey;
using test::AddScript;
using test::InputVerifies;
using test::LetterKeys;

const CPubKey& Pub(char c) { return LetterKeys::Get().Pub(c); }
XOnlyPubKey XOnly(char c) { return LetterKeys::Get().XOnly(c); }

// Keeps the order of the letters, which callers rely on: the multisig scripts and the MuSig2
// participant lists are built from the keys in this order, so "EFG" and "GFE" would give different
// multisig scripts.
std::vector<CPubKey> PubsOf(std::string_view letters)
{
    std::vector<CPubKey> keys;
    for (char c : letters)
        keys.push_back(Pub(c));
    return keys;
}

// With no leaf added, the output can be spent only by a signature for the output key, which Finish
// derives from the internal key.
TaprootBuilder KeyPathTree(const XOnlyPubKey& internal)
{
    TaprootBuilder b;
    b.Finish(internal);
    return b;
}

TaprootBuilder OneLeafTree(const XOnlyPubKey& internal, const CScript& leaf)
{
    TaprootBuilder b;
    // Depth 0 puts the leaf at the root, so the tree is complete after this one call. It must come
    // before Finish, which fixes the output key from the internal key and the tree together.
    b.AddLeaf(0, std::vector<unsigned char>(leaf.begin(), leaf.end()), TAPSCRIPT_LEAF_VERSION, true);
    b.Finish(internal);
    return b;
}

//! A transaction whose outputs are the given scripts, a PSBT spending all of
//! them with both UTXO forms where the script is a witness program, and the
//! coins to verify the result with.
struct PsbtSpend
{
    CMutableTransaction prev;
    PartiallySignedTransaction psbt;
    std::map<COutPoint, Coin> coins;
};

// Output i of the funding transaction holds scripts[i] and is spent by input i, so one index
// serves the script, the coin and the PSBT input. Tests that refer to an input by number depend on
// this.
PsbtSpend SpendAll(const std::vector<CScript>& scripts, uint32_t version = 0)
{
    PsbtSpend spend;
    spend.prev.version = 2;
    // The outpoint is made up. The coins map receives only the outputs created below, so nothing
    // here can look it up.
    spend.prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x77}), 0});
    for (const CScript& script : scripts)
        spend.prev.vout.emplace_back(100000, script);
    // The outpoints need the final txid, so the transaction is frozen only after its last output
    // is added. Later edits to spend.prev would not reach the PSBT or the coins.
    const CTransactionRef prev{MakeTransactionRef(spend.prev)};
    CMutableTransaction tx;
    tx.version = 2;
    for (uint32_t i{0}; i < scripts.size(); ++i) {
        tx.vin.emplace_back(COutPoint{prev->GetHash(), i});
        // Each input gets an output at its own index, which hash type 0x83 needs because it signs
        // the output matching the input. Each pair leaves 100000 - 99000 = 1000 as fee.
        tx.vout.emplace_back(99000, CScript{} << OP_1);
        spend.coins[tx.vin.back().prevout] = Coin{prev->vout[i], 1, false};
    }
    spend.psbt = PartiallySignedTransaction{tx, version};
    for (uint32_t i{0}; i < scripts.size(); ++i) {
        // The full transaction is given to each input, whatever its script, since a legacy input
        // needs it. Tests that want another mix remove one of the forms afterwards.
        spend.psbt.inputs[i].m_non_witness_utxo = prev;
        int witness_version;
        std::vector<unsigned char> program;
        // Looks at the output script itself, so P2SH around a witness program does not count: such
        // an input carries only the full funding transaction.
        if (scripts[i].ExtractWitnessProgram(witness_version, program))
            spend.psbt.inputs[i].m_witness_utxo = prev->vout[i];
    }
    return spend;
}

using Result = util::Expected<void, common::PSBTError>;

Result Sign(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
            const common::PSBTFillOptions& options = {})
{
    // Computed on each call, so changes made to the UTXOs or the hash type since the last call are
    // taken in. If the data cannot be computed, the signer gets a null pointer and has to report
    // the reason itself.
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbt)};
    return SignPartiallySignedInput(provider, psbt, index, txdata ? &*txdata : nullptr, options);
}

//! The error kind, or none on success.
std::optional<common::PSBTError> ErrorOf(const Result& result)
{
    // Turns a result into something that compares directly with an error kind. A success becomes
    // nullopt, which equals no PSBTError, so an unexpected success also fails the comparison.
    if (result.has_value()) return std::nullopt;
    return result.error();
}

// Takes the PSBT by mutable reference because extraction finalises inputs that hold enough partial
// signatures. A PSBT with unfinished but sufficient signatures may therefore be passed in.
void ExpectExtractedVerifies(PartiallySignedTransaction& psbt, const std::map<COutPoint, Coin>& coins)
{
    CMutableTransaction tx;
    // A failed ASSERT returns from this helper only; the calling test goes on after it.
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, tx));
    for (unsigned int i{0}; i < tx.vin.size(); ++i) {
        ScriptError_t error{SERR_NONE};
        EXPECT_TRUE(InputVerifies(tx, coins, i, &error)) << i << ": " << ScriptErrorMessage(error);
    }
}

//! Keys A to J, and the scripts of them that the signing tests spend: a
//! P2WPKH of D, a 2-of-3 of E, F and G with its P2WSH, and a key-path
//! taproot tree of H, each known to the provider.
struct LetterScripts
{
    // Holds the keys and scripts needed to solve the outputs below. Tests may add to it, as the
    // script-path test does with a second taproot tree.
    FlatSigningProvider provider;
    CScript wpkh;
    CScript wsh;
    TaprootBuilder key_path;
};

LetterScripts MakeLetterScripts()
{
    LetterScripts keys;
    for (char c : std::string{"ABCDEFGHIJ"})
        AddLetterKey(keys.provider, c);
    keys.wpkh = ScriptForDestination(WitnessV0KeyHash{Pub('D')});
    // Registered under its own hash so that a P2SH output wrapping it can be resolved; that output
    // shows only the script's hash.
    AddScript(keys.provider, keys.wpkh);
    const CScript ms{ScriptForMultisig(2, PubsOf("EFG"))};
    // Nested outputs are solved one layer at a time. For P2SH around P2WSH the signer first finds
    // the P2WSH script by its hash and then this multisig, so both have to be registered.
    AddScript(keys.provider, ms);
    keys.wsh = ScriptForDestination(WitnessV0ScriptHash{ms});
    AddScript(keys.provider, keys.wsh);
    keys.key_path = KeyPathTree(XOnly('H'));
    // The key of the map is the output key, not H: a taproot output shows only the output key, and
    // the builder leads from there back to the internal key.
    keys.provider.taproot_builders[keys.key_path.OutputKey()] = keys.key_path;
    return keys;
}

class PSBTSignTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite, so the tests can sign without setting up the
    // context themselves.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

// Spends eight output shapes in one transaction, for PSBT versions 0 and 2: bare key, key hash,
// native and wrapped P2WPKH, native and wrapped P2WSH, and taproot by key path and by script path.
TEST_F(PSBTSignTest, EveryShapeSignsFinalisesAndExtracts)
{
    for (const uint32_t version : {0U, 2U}) {
        LetterScripts keys{MakeLetterScripts()};
        FlatSigningProvider& provider{keys.provider};
        const CScript& wpkh{keys.wpkh};
        const CScript& wsh{keys.wsh};
        const TaprootBuilder& key_path{keys.key_path};
        CScript leaf;
        // A tapscript key is the 32-byte x-only form, so the push is built from the raw bytes.
        leaf << std::span<const unsigned char>{XOnly('I').begin(), 32} << OP_CHECKSIG;
        const TaprootBuilder script_path{OneLeafTree(XOnly('Z'), leaf)};
        provider.taproot_builders[script_path.OutputKey()] = script_path;

        PsbtSpend spend{
            SpendAll({ScriptForRawPubKey(Pub('A')), ScriptForDestination(PKHash{Pub('B')}),
                      ScriptForDestination(WitnessV0KeyHash{Pub('C')}),
                      ScriptForDestination(ScriptHash{wpkh}), wsh, ScriptForDestination(ScriptHash{wsh}),
                      ScriptForDestination(WitnessV1Taproot{key_path.OutputKey()}),
                      ScriptForDestination(WitnessV1Taproot{script_path.OutputKey()})},
                     version)};
        for (int i{0}; i < static_cast<int>(spend.psbt.inputs.size()); ++i) {
            // The default options also finalise, so a single call takes each input from no
            // signature to final data.
            EXPECT_TRUE(Sign(provider, spend.psbt, i).has_value()) << version << " input " << i;
            EXPECT_TRUE(PSBTInputHasFinalData(spend.psbt.inputs[i])) << i;
            // The signing data of a finalised input is gone.
            EXPECT_TRUE(spend.psbt.inputs[i].Details().m_partial_sigs.empty()) << i;
        }
        ExpectExtractedVerifies(spend.psbt, spend.coins);
    }
}

// Two signers who never see each other's copy each add one signature, and the combiner joins them.
// B does not sign, so the 2-of-3 is met by A and C alone.
TEST_F(PSBTSignTest, MultisigSignedApartThenCombined)
{
    const CScript ms{ScriptForMultisig(2, PubsOf("ABC"))};
    const CScript wsh{ScriptForDestination(WitnessV0ScriptHash{ms})};
    PsbtSpend spend{SpendAll({wsh})};
    // Each signer's provider holds one key and no scripts, so the multisig script has to travel in
    // the PSBT itself.
    spend.psbt.inputs[0].MutableDetails().m_witness_script = ms;

    std::vector<PartiallySignedTransaction> halves;
    for (char signer : std::string{"AC"}) {
        FlatSigningProvider provider;
        AddLetterKey(provider, signer);
        PartiallySignedTransaction copy{spend.psbt};
        // One signature of the two needed gives an error, yet the partial signature is kept, as
        // the next check shows. NEEDS_MORE_DATA therefore does not mean that the PSBT is
        // unchanged.
        EXPECT_EQ(ErrorOf(Sign(provider, copy, 0)), common::PSBTError::NEEDS_MORE_DATA);
        EXPECT_EQ(copy.inputs[0].Details().m_partial_sigs.size(), 1U);
        halves.push_back(copy);
    }
    std::optional<PartiallySignedTransaction> combined{CombinePSBTList(halves)};
    ASSERT_TRUE(combined);
    // The signatures are stored by key, so those of A and C stand side by side: 1 + 1 = 2, which
    // meets the threshold. The input is finalised later, during extraction.
    EXPECT_EQ(combined->inputs[0].Details().m_partial_sigs.size(), 2U);
    ExpectExtractedVerifies(*combined, spend.coins);
}

// Three participants sign for one aggregate key. They need three passes because a partial
// signature needs the nonces of all three, and the final signature needs all three partial
// signatures.
TEST_F(PSBTSignTest, MuSig2KeyPathOverThreePasses)
{
    const std::vector<CPubKey> parts{PubsOf("ABC")};
    const CPubKey aggregate{*AggregateMuSig2Pubkeys(parts)};
    // Skips the leading parity byte of the 33-byte compressed key, leaving the 32-byte x
    // coordinate that taproot uses as its internal key.
    const XOnlyPubKey agg_x{std::span{aggregate.begin() + 1, 32}};
    const TaprootBuilder tree{KeyPathTree(agg_x)};
    std::vector<FlatSigningProvider> providers(parts.size());
    // One store of secret nonces for each participant. It is sized up front because the providers
    // keep pointers to its elements, and it must outlive them.
    std::vector<std::map<uint256, MuSig2SecNonce>> nonces(parts.size());
    for (size_t i{0}; i < parts.size(); ++i) {
        // Letter i of the literal has to match entry i of parts, so that each provider holds the
        // secret of one listed participant.
        AddLetterKey(providers[i], "ABC"[i]);
        providers[i].musig2_participants[aggregate] = parts;
        providers[i].taproot_builders[tree.OutputKey()] = tree;
        // The secret nonce made in the first pass is needed again in the second, while the PSBT
        // carries only the public half. Keeping the store outside the pass loop lets it survive
        // between passes.
        providers[i].musig2_secnonces = &nonces[i];
    }
    PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV1Taproot{tree.OutputKey()})}, 2)};
    // Each pass: every participant signs its own copy, and the copies are
    // combined; the third pass aggregates.
    for (int pass{0}; pass < 3 && !PSBTInputHasFinalData(spend.psbt.inputs[0]); ++pass) {
        std::vector<PartiallySignedTransaction> copies;
        for (const FlatSigningProvider& provider : providers) {
            // The copy starts from the state at the beginning of the pass, so no participant sees
            // what another adds in the same pass.
            PartiallySignedTransaction copy{spend.psbt};
            // The result is not checked, since the first two passes cannot yield a complete
            // signature. Progress shows in the counts below and in the final verification.
            Sign(provider, copy, 0);
            copies.push_back(std::move(copy));
        }
        spend.psbt = *CombinePSBTList(copies);
        if (pass == 0) {
            // The outer map is keyed by aggregate key and leaf hash, the inner one by participant.
            // A size of 3 shows that combining kept the nonce of each participant.
            EXPECT_EQ(spend.psbt.inputs[0].Details().m_musig2_pubnonces.begin()->second.size(), 3U);
        }
        if (pass == 1) {
            EXPECT_EQ(spend.psbt.inputs[0].Details().m_musig2_partial_sigs.begin()->second.size(), 3U);
        }
    }
    ExpectExtractedVerifies(spend.psbt, spend.coins);
}

// Covers how the hash type asked for by the caller, the one recorded in the input and those of
// signatures already present have to agree.
TEST_F(PSBTSignTest, HashTypeRules)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    const CScript wpkh{ScriptForDestination(WitnessV0KeyHash{Pub('A')})};
    {
        // Asked for 0x83: recorded; an existing signature of type 1 conflicts.
        PsbtSpend spend{SpendAll({wpkh})};
        // The last byte of an ECDSA signature is its hash type, here 0x01. The rest need not be a
        // real signature, as the conflict is expected from that byte.
        spend.psbt.inputs[0].MutableDetails().m_partial_sigs[Pub('B').ComputeKeyID()] = {Pub('B'),
                                                                                         {0x30, 0x01}};
        EXPECT_EQ(ErrorOf(Sign(provider, spend.psbt, 0, {.sign = true, .sighash_type = 0x83})),
                  common::PSBTError::SIGHASH_MISMATCH);
        // The type asked for is written into the input even though the call fails, so this error
        // can leave a changed PSBT behind.
        EXPECT_EQ(spend.psbt.inputs[0].m_sighash_type, 0x83);
    }
    {
        // The input says 1, the caller asks for 0x81: nothing changes.
        PsbtSpend spend{SpendAll({wpkh})};
        spend.psbt.inputs[0].m_sighash_type = 1;
        const PartiallySignedTransaction before{spend.psbt};
        EXPECT_EQ(ErrorOf(Sign(provider, spend.psbt, 0, {.sign = true, .sighash_type = 0x81})),
                  common::PSBTError::SIGHASH_MISMATCH);
        EXPECT_EQ(spend.psbt.inputs[0].Details().m_partial_sigs.size(),
                  before.inputs[0].Details().m_partial_sigs.size());
    }
    {
        // Taproot without a type: 0, not recorded; a 65-byte key path
        // signature already there conflicts.
        const TaprootBuilder tree{KeyPathTree(XOnly('A'))};
        provider.taproot_builders[tree.OutputKey()] = tree;
        PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV1Taproot{tree.OutputKey()})})};
        // A taproot signature has 64 bytes for the default type 0 and 65 when the type is given at
        // the end. This one ends in 0x01, so it cannot agree with type 0.
        spend.psbt.inputs[0].MutableDetails().m_taproot_key_path_sig.assign(65, 0x01);
        EXPECT_EQ(ErrorOf(Sign(provider, spend.psbt, 0)), common::PSBTError::SIGHASH_MISMATCH);
        EXPECT_FALSE(spend.psbt.inputs[0].m_sighash_type);
    }
}

TEST_F(PSBTSignTest, MissingDataAndInvalidTransactions)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    {
        PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV0KeyHash{Pub('A')})})};
        // Both UTXO forms have to go: a witness program input starts with both, and either one
        // would tell the signer what is being spent.
        spend.psbt.inputs[0].m_non_witness_utxo.reset();
        spend.psbt.inputs[0].m_witness_utxo.SetNull();
        EXPECT_EQ(ErrorOf(Sign(provider, spend.psbt, 0)), common::PSBTError::INPUTS_MISSING);
        // The PSBT has one input, so index 1 is out of range. That is thrown as an exception,
        // unlike the signing errors, which are returned.
        EXPECT_THROW(Sign(provider, spend.psbt, 1), std::out_of_range);
    }
    {
        // A plain key-hash output known only as a witness UTXO cannot give
        // a witness signature: nothing is written.
        PsbtSpend spend{SpendAll({ScriptForDestination(PKHash{Pub('A')})})};
        spend.psbt.inputs[0].m_non_witness_utxo.reset();
        // The witness form is set by hand, because SpendAll fills it only for witness programs.
        // The two lines together leave this legacy output with nothing but a witness UTXO.
        spend.psbt.inputs[0].m_witness_utxo = spend.prev.vout[0];
        EXPECT_EQ(ErrorOf(Sign(provider, spend.psbt, 0)), common::PSBTError::NEEDS_MORE_DATA);
        EXPECT_TRUE(spend.psbt.inputs[0].Details().m_partial_sigs.empty());
    }
    {
        // A P2WSH output known only as a witness UTXO, its witness script
        // unknown: the input stays as it is, but the caller learns which
        // script is missing.
        const CScript ms{ScriptForMultisig(1, PubsOf("AB"))};
        PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV0ScriptHash{ms})})};
        spend.psbt.inputs[0].m_non_witness_utxo.reset();
        SignatureData missing;
        const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(spend.psbt)};
        // Calls the signer directly because the Sign helper has no way to pass the record of
        // missing data.
        EXPECT_EQ(ErrorOf(SignPartiallySignedInput(provider, spend.psbt, 0, txdata ? &*txdata : nullptr, {},
                                                   &missing)),
                  common::PSBTError::NEEDS_MORE_DATA);
        // The P2WSH program is the hash of the script, so the signer can name the missing script
        // from the output alone.
        EXPECT_EQ(missing.m_missing_witness_script, uint256{WitnessV0ScriptHash{ms}});
        EXPECT_TRUE(spend.psbt.inputs[0].Details().m_witness_script.empty());
        EXPECT_TRUE(spend.psbt.inputs[0].Details().m_partial_sigs.empty());
    }
    {
        // Inputs that conflict in lock-time kind.
        PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV0KeyHash{Pub('A')}), CScript{} << OP_1}, 2)};
        // 500000000 is the smallest lock time read as a time; smaller values, such as the 10
        // below, are block heights. A transaction has a single lock time, so it cannot meet both
        // kinds.
        spend.psbt.inputs[0].m_required_time_locktime = 500000000;
        spend.psbt.inputs[1].m_required_height_locktime = 10;
        EXPECT_EQ(ErrorOf(Sign(provider, spend.psbt, 0)), common::PSBTError::TX_CANNOT_BE_VALID);
        EXPECT_FALSE(FinalizeAllPSBTInputs(spend.psbt));
    }
    {
        // Not finalising keeps the partial form; one unsigned input keeps the
        // whole PSBT from being extracted, while the other gets final data.
        PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV0KeyHash{Pub('A')}),
                                  ScriptForDestination(WitnessV0KeyHash{Pub('B')})})};
        // Success here means that the signature is complete, not that the input is final: with
        // finalize off, the data stays as a partial signature.
        EXPECT_TRUE(
            Sign(provider, spend.psbt, 0, {.sign = true, .sighash_type = std::nullopt, .finalize = false})
                .has_value());
        EXPECT_EQ(spend.psbt.inputs[0].Details().m_partial_sigs.size(), 1U);
        EXPECT_FALSE(PSBTInputHasFinalData(spend.psbt.inputs[0]));
        CMutableTransaction tx;
        // Extraction fails because input 1 has no signature, but input 0 is finalised on the way.
        // A failed extraction can therefore still change the PSBT.
        EXPECT_FALSE(FinalizeAndExtractPSBT(spend.psbt, tx));
        EXPECT_TRUE(PSBTInputHasFinalData(spend.psbt.inputs[0]));
        EXPECT_FALSE(PSBTInputHasFinalData(spend.psbt.inputs[1]));
    }
}

TEST_F(PSBTSignTest, PlaceholderSignaturesWithoutPrecomputedData)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV0KeyHash{Pub('A')})})};
    // With a null pointer for the precomputed data, the signer still reports success and writes
    // final data, so success alone does not prove that a real signature was made.
    EXPECT_TRUE(SignPartiallySignedInput(provider, spend.psbt, 0, nullptr, {}).has_value());
    // A placeholder of real size, which no checker accepts.
    ASSERT_EQ(spend.psbt.inputs[0].Details().m_final_script_witness.stack.size(), 2U);
    // A P2WPKH witness holds the signature first and the public key second, so entry 0 is the
    // placeholder.
    const size_t placeholder{spend.psbt.inputs[0].Details().m_final_script_witness.stack[0].size()};
    EXPECT_GE(placeholder, 71U);
    EXPECT_LE(placeholder, 73U);
    EXPECT_FALSE(CheckPSBTInputFinalAndValid(spend.psbt, 0, nullptr));
}

// Without final data an input is final only where an empty spend verifies:
// never for witness programs of versions 0 and 1, nor (under the standard
// flags) for a later version, but for an output anyone can spend.
TEST_F(PSBTSignTest, InputsWithoutFinalDataAreFinalOnlyWhereAnEmptySpendVerifies)
{
    // OP_1 leaves a true value on the stack without any input, so an empty spend succeeds. Wrapped
    // in P2WSH the same script fails, because the empty witness does not supply the script that
    // the program commits to.
    const CScript anyone{CScript{} << OP_1};
    const std::vector<std::pair<CScript, bool>> cases{
        {ScriptForDestination(WitnessV0KeyHash{Pub('A')}), false},
        {ScriptForDestination(WitnessV0ScriptHash{anyone}), false},
        {ScriptForDestination(WitnessV1Taproot{XOnly('A')}), false},
        {ScriptForDestination(WitnessUnknown{2, std::vector<unsigned char>(32, 0x11)}), false},
        {anyone, true},
    };
    // Keeps the order of the cases, so that input i of the PSBT can be compared with cases[i].
    std::vector<CScript> scripts;
    for (const auto& [script, final] : cases)
        scripts.push_back(script);
    const PsbtSpend spend{SpendAll(scripts)};
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(spend.psbt)};
    ASSERT_TRUE(txdata.has_value());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(CheckPSBTInputFinalAndValid(spend.psbt, static_cast<unsigned int>(i), &*txdata),
                  cases[i].second)
            << i;
        // No signature is checked in these empty spends, so the answer must be the same without
        // the precomputed data.
        EXPECT_EQ(CheckPSBTInputFinalAndValid(spend.psbt, static_cast<unsigned int>(i), nullptr),
                  cases[i].second)
            << i;
    }
}

TEST_F(PSBTSignTest, FinalInputsAreLeftAlone)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    PsbtSpend spend{SpendAll({ScriptForDestination(WitnessV0KeyHash{Pub('A')})})};
    ASSERT_TRUE(Sign(provider, spend.psbt, 0).has_value());
    // A copy, not a reference, since the second call works on the same PSBT and the comparison
    // needs the state from before it.
    const CScriptWitness witness{spend.psbt.inputs[0].Details().m_final_script_witness};
    // Even a different hash type leaves a valid final input as it is.
    EXPECT_TRUE(Sign(provider, spend.psbt, 0, {.sign = true, .sighash_type = 0x83}).has_value());
    // Signing again with type 0x83 would have given a signature ending in that byte, so an equal
    // stack shows that the input was not signed anew.
    EXPECT_EQ(spend.psbt.inputs[0].Details().m_final_script_witness.stack, witness.stack);
}

// Lets two PSBTs be compared as a whole: a difference in any written field shows up in the bytes.
std::vector<std::byte> SerializedPsbt(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return {s.data(), s.data() + s.size()};
}

TEST_F(PSBTSignTest, OutputDataFromAProvider)
{
    FlatSigningProvider provider;
    CScript leaf;
    leaf << std::span<const unsigned char>{XOnly('B').begin(), 32} << OP_CHECKSIG;
    const TaprootBuilder tree{OneLeafTree(XOnly('A'), leaf)};
    provider.taproot_builders[tree.OutputKey()] = tree;
    const CScript ms{ScriptForMultisig(1, PubsOf("C"))};
    AddScript(provider, ms);
    // Only the public key is registered. Filling output data describes how an output could be
    // spent and needs no secret.
    provider.pubkeys[Pub('C').ComputeKeyID()] = Pub('C');

    CMutableTransaction tx;
    // The transaction has no inputs, as the output data depends only on the output scripts and the
    // provider.
    tx.version = 2;
    tx.vout.emplace_back(1000, ScriptForDestination(WitnessV1Taproot{tree.OutputKey()}));
    tx.vout.emplace_back(1000, ScriptForDestination(WitnessV0ScriptHash{ms}));
    PartiallySignedTransaction psbt{tx, 0};
    AddScript(provider, ScriptForDestination(WitnessV0ScriptHash{ms}));
    // A caller's transaction, built once for every output, fills the same.
    PartiallySignedTransaction given{psbt};
    const std::optional<CMutableTransaction> unsigned_tx{given.BuildUnsignedTx()};
    ASSERT_TRUE(unsigned_tx);
    FillPSBTOutputData(provider, psbt, 0);
    FillPSBTOutputData(provider, psbt, 1);
    FillPSBTOutputData(provider, given, 0, &*unsigned_tx);
    FillPSBTOutputData(provider, given, 1, &*unsigned_tx);
    // Compared first, so the field checks below, made on one PSBT, hold for both ways of filling
    // it.
    EXPECT_EQ(SerializedPsbt(given), SerializedPsbt(psbt));
    EXPECT_EQ(psbt.outputs[0].m_taproot_internal_key, XOnly('A'));
    ASSERT_EQ(psbt.outputs[0].m_taproot_tree.size(), 1U);
    // The third element of a tree entry is the leaf script.
    EXPECT_EQ(std::get<2>(psbt.outputs[0].m_taproot_tree[0]),
              std::vector<unsigned char>(leaf.begin(), leaf.end()));
    EXPECT_EQ(psbt.outputs[1].m_witness_script, ms);
    EXPECT_THROW(FillPSBTOutputData(provider, psbt, 2), std::out_of_range);
}

// Signing every input with the signature-hash data deferred until a
// signature or a final check needs it gives the same results and the same
// PSBT as with the data computed before the first input.
TEST_F(PSBTSignTest, DeferredDataSignsAsDataComputedBeforehand)
{
    LetterScripts keys{MakeLetterScripts()};
    const FlatSigningProvider& provider{keys.provider};
    const CScript& wpkh{keys.wpkh};
    const CScript& wsh{keys.wsh};
    const TaprootBuilder& key_path{keys.key_path};
    const CScript anyone{CScript{} << OP_1};
    // The order matters: the cases below change inputs 0, 1 and 2 by number, and input 7 is
    // checked by itself. The last three shapes bring in inputs that the provider cannot sign or
    // that need no signature.
    const std::vector<CScript> shapes{ScriptForRawPubKey(Pub('A')),
                                      ScriptForDestination(PKHash{Pub('B')}),
                                      ScriptForDestination(WitnessV0KeyHash{Pub('C')}),
                                      ScriptForDestination(ScriptHash{wpkh}),
                                      wsh,
                                      ScriptForDestination(ScriptHash{wsh}),
                                      ScriptForDestination(WitnessV1Taproot{key_path.OutputKey()}),
                                      ScriptForDestination(WitnessV0KeyHash{Pub('Z')}),
                                      ScriptForDestination(WitnessV0ScriptHash{anyone}),
                                      anyone};
    const FlatSigningProvider nothing;
    // Wraps the full provider and hides just the secrets, so scripts and public keys still resolve
    // but nothing can be signed. The empty provider above lacks those as well.
    const HidingSigningProvider hiding{&provider, /*hide_secret=*/true, /*hide_origin=*/false};

    // The provider is a plain pointer to one of the locals above, which have to outlive the cases.
    // The prepare step changes the PSBT before it is copied.
    struct Case
    {
        std::string name;
        const SigningProvider* provider;
        common::PSBTFillOptions options;
        std::function<void(PsbtSpend&)> prepare;
    };
    const auto keep{[](PsbtSpend&) {}};
    const std::vector<Case> cases{
        {"every shape", &provider, {}, keep},
        {"not finalised", &provider, {.sign = true, .sighash_type = std::nullopt, .finalize = false}, keep},
        {"hash type 0x83", &provider, {.sign = true, .sighash_type = 0x83}, keep},
        {"no keys", &nothing, {}, keep},
        {"keys hidden", &hiding, {}, keep},
        {"witness UTXOs only",
         &provider,
         {},
         [](PsbtSpend& spend) {
             // Inputs without a witness UTXO, such as the bare key and the P2SH shapes, keep the
             // full transaction; otherwise they would have no UTXO at all.
             for (PSBTInput& input : spend.psbt.inputs)
                 if (!input.m_witness_utxo.IsNull()) input.m_non_witness_utxo.reset();
         }},
        {"an input already final",
         &provider,
         {},
         [&](PsbtSpend& spend) { ASSERT_TRUE(Sign(provider, spend.psbt, 2).has_value()); }},
        {"a UTXO missing",
         &provider,
         {},
         [](PsbtSpend& spend) {
             spend.psbt.inputs[1].m_non_witness_utxo.reset();
             spend.psbt.inputs[1].m_witness_utxo.SetNull();
         }},
        {"no transaction",
         &provider,
         {},
         [](PsbtSpend& spend) {
             spend.psbt.inputs[0].m_required_time_locktime = 500000000;
             spend.psbt.inputs[1].m_required_height_locktime = 10;
         }},
    };
    for (const uint32_t version : {0U, 2U}) {
        for (const Case& c : cases) {
            // Lock-time requirements for single inputs belong to version 2, so in version 0 there
            // would be no conflict. That leaves 8 cases for version 0 and 9 for version 2, 17 runs
            // in all.
            if (c.name == "no transaction" && version == 0) continue;
            SCOPED_TRACE(c.name + " v" + std::to_string(version));
            PsbtSpend spend{SpendAll(shapes, version)};
            c.prepare(spend);
            // Both copies are taken after the preparation, so they start equal and any later
            // difference comes from how the signature-hash data was supplied.
            PartiallySignedTransaction eager{spend.psbt};
            PartiallySignedTransaction deferred{spend.psbt};
            const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(eager)};
            // Bound to the copy that is signed through it, not to the other one, since it computes
            // its data from that PSBT when first needed.
            const DeferredPSBTTransactionData later{deferred};
            for (int i{0}; i < static_cast<int>(shapes.size()); ++i) {
                SignatureData eager_missing, deferred_missing;
                const Result a{SignPartiallySignedInput(*c.provider, eager, i, txdata ? &*txdata : nullptr,
                                                        c.options, &eager_missing)};
                const Result b{
                    SignPartiallySignedInput(*c.provider, deferred, i, later, c.options, &deferred_missing)};
                EXPECT_EQ(ErrorOf(a), ErrorOf(b)) << i;
                EXPECT_EQ(eager_missing.m_missing_witness_script, deferred_missing.m_missing_witness_script) << i;
                // Error kinds alone could hide a difference in what was looked up, so the missing
                // scripts and keys are compared as well.
                EXPECT_EQ(eager_missing.m_missing_pubkeys, deferred_missing.m_missing_pubkeys) << i;
            }
            EXPECT_EQ(SerializedPsbt(eager), SerializedPsbt(deferred));
            // Get returns null exactly where the computation beforehand gave nothing, so both
            // forms agree on when there is no data.
            EXPECT_EQ(txdata.has_value(), later.Get() != nullptr);
            if (c.name == "every shape") {
                // The first seven shapes sign; the provider lacks key Z and
                // the witness script of the anyone-can-spend P2WSH.
                for (size_t i{0}; i < 7; ++i)
                    EXPECT_TRUE(PSBTInputHasFinalData(deferred.inputs[i])) << i;
                EXPECT_FALSE(PSBTInputHasFinalData(deferred.inputs[7]));
            }
        }
    }
    PsbtSpend spend{SpendAll(shapes)};
    const DeferredPSBTTransactionData later{spend.psbt};
    // With ten shapes the valid indexes are 0 to 9, so 10 is the first one out of range. The
    // deferred form has to throw just as the other one does.
    EXPECT_THROW(SignPartiallySignedInput(provider, spend.psbt, static_cast<int>(shapes.size()), later, {}),
                 std::out_of_range);
}

} // namespace
