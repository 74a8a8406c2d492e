/*
 * Checks how a PSBT works out its lock time and identity, takes new inputs and outputs, finds
 * spent outputs, and is merged with or finalized beside others. PSBTs are built from small made-up
 * transactions whose outpoints are distinct by construction, then changed through their public
 * fields before the operation under test runs. The larger rule sets are tables of cases, each run
 * on a fresh PSBT, so no state passes from one row to the next. Merge results are often compared
 * as serialized hex, which catches a difference in any serialized record. The last tests install a
 * callback for a scope and count how often the work done there calls it.
 */
#include <common/script/psbt_combine.h>
#include <common/script/psbt_map.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>

#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/key_origin_builders.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

using OptLock = std::optional<uint32_t>;

// Two different compressed public keys. Maps keyed by public key or key id need both, to show
// entries that meet under one key and entries that stay apart.
const std::vector<unsigned char> G{
    HexToBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
const std::vector<unsigned char> G2{
    HexToBytes("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};

// A txid of 32 equal bytes, so two txids differ exactly when their fill bytes differ.
Txid TxidOf(uint8_t fill) { return Txid::FromUint256(uint256{std::vector<uint8_t>(32, fill)}); }

// An unsigned transaction with `inputs` distinct outpoints and one output. The fill byte wraps
// after 256 inputs, but the output index keeps counting: input 0 spends fill 1, index 0, and input
// 256 spends fill 1 again at index 256.
CMutableTransaction Tx(int inputs, uint32_t locktime = 0)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = locktime;
    for (int i{0}; i < inputs; ++i) {
        tx.vin.emplace_back(COutPoint{TxidOf(static_cast<uint8_t>(i + 1)), static_cast<uint32_t>(i)});
        // A value other than the default, so a test can tell that the sequence was carried over
        // and not filled in.
        tx.vin.back().nSequence = 0xfffffffd;
    }
    tx.vout.emplace_back(1000, CScript{} << OP_1);
    return tx;
}

// A version 2 input record with output index 0. The lock times are stored as given, with no check
// of their range, so a caller must pass times from 500000000 up and heights below that.
PSBTInput V2Input(uint8_t fill, OptLock time, OptLock height)
{
    PSBTInput input{2, TxidOf(fill), 0, std::nullopt};
    input.m_required_time_locktime = time;
    input.m_required_height_locktime = height;
    return input;
}

// The whole PSBT as hex, so one string comparison covers the global, input and output records
// together.
std::string Encoded(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

// The result must be of a kind, time or height, that each input with a requirement can accept.
// Inputs without one do not restrict the choice, and the fallback counts when no input requires
// anything.
TEST(PSBTOperations, ComputeTimeLockOverLockTimeMixes)
{
    const OptLock none;
    struct Case
    {
        std::string what;
        std::vector<std::pair<OptLock, OptLock>> requirements; //!< (time, height) per input
        OptLock fallback;
        OptLock result;
    };
    // In "both, then time only" the second input rules out heights, so the result is the larger
    // time, 500000005, and the height 20 is dropped. In "time only and height only" no kind suits
    // both inputs, and the fallback of 5 does not rescue it: there is no result.
    const std::vector<Case> cases{
        {"no inputs, no fallback", {}, none, 0},
        {"no requirements", {{none, none}}, 77, 77},
        {"heights take the largest", {{none, 10}, {none, 30}, {none, none}}, 5, 30},
        {"times take the largest", {{500000001, none}, {500000009, none}}, none, 500000009},
        {"both kinds: height wins", {{500000001, 20}}, none, 20},
        {"both, then time only", {{500000001, 20}, {500000005, none}}, none, 500000005},
        {"both, then height only", {{500000001, 20}, {none, 25}}, none, 25},
        {"time only and height only", {{500000001, none}, {none, 10}}, 5, none},
        {"height only and time only", {{none, 10}, {500000001, none}}, none, none},
    };
    for (const Case& c : cases) {
        // Starting from no inputs leaves just the requirements of the case to decide.
        PartiallySignedTransaction psbt{Tx(0), 2};
        psbt.m_fallback_locktime = c.fallback;
        uint8_t fill{1};
        for (const auto& [time, height] : c.requirements)
            psbt.inputs.push_back(V2Input(fill++, time, height));
        EXPECT_EQ(psbt.ComputeTimeLock(), c.result) << c.what;
        // Without a lock time there is no transaction to build, and so no identity either; both
        // must fail together with the computation.
        EXPECT_EQ(psbt.BuildUnsignedTx().has_value(), c.result.has_value()) << c.what;
        EXPECT_EQ(psbt.GetUniqueId().has_value(), c.result.has_value()) << c.what;
    }
    // Version 0 takes the fallback whatever the inputs say.
    PartiallySignedTransaction v0{Tx(1, 42), 0};
    // In version 2 this height would give 7. The 42 expected below is the lock time of the
    // transaction the PSBT was built from.
    v0.inputs[0].m_required_height_locktime = 7;
    EXPECT_EQ(v0.ComputeTimeLock(), 42U);
}

// An input may join if a common kind of lock time remains and, once an existing input is signed,
// if the computed lock time does not move.
TEST(PSBTOperations, AppendInputFollowsTheLockTimeRules)
{
    struct Case
    {
        std::string what;
        std::vector<std::pair<OptLock, OptLock>> existing;
        bool existing_signed;
        std::pair<OptLock, OptLock> added;
        bool appended;
    };
    const OptLock none;
    // With a signed input at height 10, adding height 20 would raise the lock time from 10 to 20,
    // so it is refused. With the signed input at 30, the largest stays 30 and the same addition is
    // accepted.
    const std::vector<Case> cases{
        {"time only then height only", {{500000001, none}}, false, {none, 10}, false},
        {"height only then time only", {{none, 10}}, false, {500000001, none}, false},
        {"height then both", {{none, 10}}, false, {500000001, 20}, true},
        {"signed, lock time raised", {{none, 10}}, true, {none, 20}, false},
        {"signed, lock time kept", {{none, 30}}, true, {none, 20}, true},
        {"signed, no requirement", {{none, 30}}, true, {none, none}, true},
        {"unsigned, raised", {{none, 10}}, false, {none, 20}, true},
    };
    for (const Case& c : cases) {
        PartiallySignedTransaction psbt{Tx(0), 2};
        // A PSBT built from a transaction has no modifiable flags and would refuse each append,
        // hiding the lock time rule.
        psbt.m_tx_modifiable = PSBT_TXMOD_INPUTS;
        uint8_t fill{1};
        for (const auto& [time, height] : c.existing)
            psbt.inputs.push_back(V2Input(fill++, time, height));
        // The signature is 64 filler bytes: its presence is what matters here, not its validity.
        // It goes on the first input, so a signed case needs at least one existing input.
        if (c.existing_signed) psbt.inputs[0].MutableDetails().m_taproot_key_path_sig.assign(64, 1);
        const size_t before{psbt.inputs.size()};
        // Existing inputs are filled from 1 up, so 0xee cannot be refused as a duplicate outpoint.
        EXPECT_EQ(psbt.AppendInput(V2Input(0xee, c.added.first, c.added.second)), c.appended) << c.what;
        // A refused append must also leave the list at its old length.
        EXPECT_EQ(psbt.inputs.size(), before + (c.appended ? 1 : 0)) << c.what;
    }
}

// In version 2 the flags, the outpoint and the record version can each refuse an addition. Version
// 0 takes inputs and outputs without any flag being set.
TEST(PSBTOperations, AppendObeysVersionsOutpointsAndFlags)
{
    PartiallySignedTransaction v2{Tx(1), 2};
    const PSBTInput new_input{2, TxidOf(0x99), 0, std::nullopt};
    const PSBTOutput new_output{2, 5, CScript{} << OP_2};
    // Built from a transaction: no flags, so nothing may be added.
    EXPECT_FALSE(v2.AppendInput(new_input));
    EXPECT_FALSE(v2.AppendOutput(new_output));
    // Each assignment replaces the flags, so one kind of addition is allowed at a time and the
    // other must still be refused.
    v2.m_tx_modifiable = PSBT_TXMOD_OUTPUTS;
    EXPECT_FALSE(v2.AppendInput(new_input));
    EXPECT_TRUE(v2.AppendOutput(new_output));
    v2.m_tx_modifiable = PSBT_TXMOD_INPUTS;
    EXPECT_TRUE(v2.AppendInput(new_input));
    EXPECT_FALSE(v2.AppendOutput(new_output));
    // The same outpoint again, whatever else differs.
    PSBTInput same_outpoint{new_input};
    // The outpoint alone decides what is a duplicate; a changed sequence does not make it another
    // input.
    same_outpoint.m_sequence = 5;
    EXPECT_FALSE(v2.AppendInput(same_outpoint));
    // Records of another version.
    EXPECT_FALSE(v2.AppendInput(PSBTInput{0, TxidOf(0x98), 0, std::nullopt}));
    PartiallySignedTransaction absent_version;
    EXPECT_FALSE(absent_version.AppendOutput(new_output));
    EXPECT_FALSE(absent_version.AppendInput(new_input));

    // Version 0 drops the signatures and final data of the copy only.
    PartiallySignedTransaction v0{Tx(1), 0};
    PSBTInput signed_input{0, TxidOf(0x97), 1, std::nullopt};
    // Three kinds of signing data are set to show which survive: the partial signature and the
    // final scriptSig are cleared on appending, while the taproot key path signature is kept.
    signed_input.MutableDetails().m_partial_sigs[CPubKey{G}.ComputeKeyID()] = {CPubKey{G}, {0x30}};
    signed_input.MutableDetails().m_final_script_sig = CScript{} << OP_1;
    signed_input.MutableDetails().m_taproot_key_path_sig.assign(64, 1);
    ASSERT_TRUE(v0.AppendInput(signed_input));
    EXPECT_TRUE(v0.inputs.back().Details().m_partial_sigs.empty());
    EXPECT_TRUE(v0.inputs.back().Details().m_final_script_sig.empty());
    EXPECT_EQ(v0.inputs.back().Details().m_taproot_key_path_sig.size(), 64U);
    // The record was passed as an lvalue, so the caller's own copy must still hold its signature.
    EXPECT_EQ(signed_input.Details().m_partial_sigs.size(), 1U);
    EXPECT_TRUE(v0.AppendOutput(PSBTOutput{0, 5, CScript{} << OP_2}));
}

// The index stands in for a search through the inputs and must follow the PSBT: it knows the
// inputs present when it was built, and a successful append adds to it.
TEST(PSBTOperations, AppendWithAnOutpointIndex)
{
    // Tx(1) already spends one outpoint; the index is built over it.
    PartiallySignedTransaction v0{Tx(1), 0};
    PSBTInputIndex joined{v0, 1};
    EXPECT_TRUE(joined.Contains(v0.inputs[0].GetOutPoint()));
    // Refused through the index, since this outpoint was there before the index was built.
    EXPECT_FALSE(v0.AppendInput(v0.inputs[0], &joined));
    const PSBTInput fresh{0, TxidOf(0x96), 7, std::nullopt};
    EXPECT_FALSE(joined.Contains(fresh.GetOutPoint()));
    // No separate call records the new outpoint; the append given the index does it, as the next
    // check shows.
    ASSERT_TRUE(v0.AppendInput(fresh, &joined));
    EXPECT_TRUE(joined.Contains(fresh.GetOutPoint()));
    EXPECT_FALSE(v0.AppendInput(fresh, &joined));
    // Another index of the same txid is another outpoint.
    EXPECT_FALSE(joined.Contains(COutPoint{TxidOf(0x96), 8}));
    // A record the version rules refuse is not indexed, and a moved one is
    // left as it was.
    PSBTInput other_version{2, TxidOf(0x95), 0, std::nullopt};
    other_version.m_sequence = 9;
    // `std::move` is just a cast, so a refusal has to happen before anything is taken from the
    // record. The sequence of 9 is read back below to prove it.
    EXPECT_FALSE(v0.AppendInput(std::move(other_version), &joined));
    EXPECT_FALSE(joined.Contains(COutPoint{TxidOf(0x95), 0}));
    EXPECT_EQ(other_version.m_sequence, 9U);
    EXPECT_EQ(v0.inputs.size(), 2U);
}

// Far more appends than the index had room for: it grows, keeps finding
// every outpoint appended before (moved records included), refuses each
// again, and never reports one that was not appended.
TEST(PSBTOperations, OutpointIndexGrowsAndFindsEveryInput)
{
    PartiallySignedTransaction v0{Tx(3), 0};
    PSBTInputIndex joined{v0, 0};
    // Seven txids are shared among many indexes, so a lookup must compare both parts of the
    // outpoint. The pair of i % 7 and i / 7 is unique: 0 gives fill 0x40 at 1000, 7 gives fill
    // 0x40 at 1001, and 2999 gives fill 0x43 at 1428. The fills stay clear of 1 to 3, which Tx(3)
    // uses.
    const auto outpoint{[](uint32_t i) {
        return COutPoint{TxidOf(static_cast<uint8_t>(0x40 + i % 7)), 1000 + i / 7};
    }};
    for (uint32_t i{0}; i < 3000; ++i) {
        // Checked before each append, so a false hit is caught at whatever size the index has
        // then.
        ASSERT_FALSE(joined.Contains(outpoint(i))) << i;
        PSBTInput input{0, outpoint(i).hash, outpoint(i).n, std::nullopt};
        // Odd steps move the record and even ones copy it; both ways must leave the outpoint in
        // the index.
        ASSERT_TRUE(i % 2 ? v0.AppendInput(std::move(input), &joined) : v0.AppendInput(input, &joined)) << i;
    }
    ASSERT_EQ(v0.inputs.size(), 3003U);
    for (const PSBTInput& input : v0.inputs)
        EXPECT_TRUE(joined.Contains(input.GetOutPoint()));
    // A step of 97 samples 31 outpoints from the whole range. As 97 is not a multiple of 7, the
    // samples reach each of the seven txids.
    for (uint32_t i{0}; i < 3000; i += 97)
        EXPECT_FALSE(v0.AppendInput(PSBTInput{0, outpoint(i).hash, outpoint(i).n, std::nullopt}, &joined)) << i;
    // Shares its txid with appended inputs but lies one below the lowest index used.
    EXPECT_FALSE(joined.Contains(COutPoint{TxidOf(0x40), 999}));
    EXPECT_EQ(v0.inputs.size(), 3003U);
}

// Building from a transaction and back keeps version, lock time and sequences but drops scripts
// and witnesses. Version 0 is identified by the txid of that rebuilt transaction.
TEST(PSBTOperations, BuildAndIdentity)
{
    CMutableTransaction tx{Tx(2, 99)};
    // One input gets a scriptSig and the other a witness, so that dropping either kind is seen.
    tx.vin[0].scriptSig = CScript{} << OP_1;
    tx.vin[1].scriptWitness.stack.push_back({1});
    for (const uint32_t version : {0U, 2U}) {
        const PartiallySignedTransaction psbt{tx, version};
        EXPECT_TRUE(psbt.inputs[0].Details().m_final_script_sig.empty());
        const std::optional<CMutableTransaction> rebuilt{psbt.BuildUnsignedTx()};
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->nLockTime, 99U);
        EXPECT_EQ(rebuilt->version, 2U);
        EXPECT_EQ(rebuilt->vin[1].nSequence, 0xfffffffdU);
        EXPECT_TRUE(rebuilt->vin[0].scriptSig.empty());
        EXPECT_TRUE(rebuilt->vin[1].scriptWitness.IsNull());

        // Sequences count for the identity of version 0 only.
        PartiallySignedTransaction other{psbt};
        other.inputs[0].m_sequence = 1;
        // The ids must be equal for version 2 and different for version 0, hence the comparison
        // with `version == 2`.
        EXPECT_EQ(psbt.GetUniqueId() == other.GetUniqueId(), version == 2) << version;
    }
    const PartiallySignedTransaction v0{tx, 0};
    EXPECT_EQ(*v0.GetUniqueId(), v0.BuildUnsignedTx()->ComputeTxid());
}

// Covers which UTXO record names the spent output, and when the full previous transactions can be
// dropped.
TEST(PSBTOperations, SpentOutputAndRedundantUtxos)
{
    CMutableTransaction prev{Tx(1)};
    // A witness version 1 output, the kind for which the previous transaction may be redundant.
    prev.vout[0].scriptPubKey = CScript{} << OP_1 << std::vector<unsigned char>(32, 2);
    const CTransactionRef prev_ref{MakeTransactionRef(prev)};
    PSBTInput input{0, TxidOf(0x55), 0, std::nullopt};
    input.m_non_witness_utxo = prev_ref;
    input.m_witness_utxo = prev.vout[0];
    CTxOut out;
    // A non-witness UTXO of another transaction decides, whatever the
    // witness UTXO says.
    EXPECT_FALSE(input.GetSpentOutput(out));
    // Now the txid matches the attached transaction, and the output can be looked up in it.
    input.m_previous_txid = prev_ref->GetHash();
    EXPECT_TRUE(input.GetSpentOutput(out));
    // The previous transaction has one output, so index 1 is out of range and must fail, although
    // a witness UTXO is present.
    input.m_previous_output_index = 1;
    EXPECT_FALSE(input.GetSpentOutput(out));
    input.m_previous_output_index = 0;

    const CTxOut v0_output{1, CScript{} << OP_0 << std::vector<unsigned char>(20, 3)};
    struct Case
    {
        std::string what;
        std::function<void(PSBTInput&)> change_second;
        bool dropped;
    };
    // Dropping is all or nothing: each case changes the second input alone, yet the check looks at
    // the first. One version 0 output, one missing witness UTXO or one ANYONECANPAY request (0x81)
    // keeps the first input's transaction as well.
    const std::vector<Case> cases{
        {"all version 1", [](PSBTInput&) {}, true},
        {"one version 0", [&](PSBTInput& in) { in.m_witness_utxo = v0_output; }, false},
        {"one without witness UTXO", [](PSBTInput& in) { in.m_witness_utxo.SetNull(); }, false},
        {"one asks ANYONECANPAY", [](PSBTInput& in) { in.m_sighash_type = 0x81; }, false},
        {"one asks ALL", [](PSBTInput& in) { in.m_sighash_type = 0x01; }, true},
    };
    for (const Case& c : cases) {
        PartiallySignedTransaction psbt;
        // The records are assigned directly, so two inputs with the same outpoint are possible
        // here; an append would refuse the second.
        psbt.inputs = {input, input};
        c.change_second(psbt.inputs[1]);
        DropRedundantNonWitnessUtxos(psbt);
        EXPECT_EQ(psbt.inputs[0].m_non_witness_utxo == nullptr, c.dropped) << c.what;
    }
    EXPECT_EQ(PSBTRoleToString(PSBTRole::CREATOR), "creator");
    EXPECT_EQ(PSBTRoleToString(PSBTRole::EXTRACTOR), "extractor");
}

// Merging adds records that are missing and keeps the first PSBT's value where both have one. It
// needs the same transaction and the same version.
TEST(PSBTCombine, SelfMergeHalvesAndConflicts)
{
    PartiallySignedTransaction whole{Tx(2), 2};
    const CPubKey key{G};
    const CPubKey key2{G2};
    whole.inputs[0].MutableDetails().m_partial_sigs[key.ComputeKeyID()] = {key, {0x30, 0x01}};
    whole.inputs[0].MutableDetails().m_vip32_keypaths[key] = test_keys::Origin("d34db33f", {1});
    whole.inputs[1].MutableDetails().m_witness_script = CScript{} << OP_1;
    whole.outputs[0].m_vip32_keypaths[key2] = test_keys::Origin("d34db33f", {2});
    whole.m_unknown[{0x07}] = {0x01};

    // Merging a PSBT with itself must add nothing, so the encoding stays the same to the last
    // byte.
    const auto combined_self{CombinePSBTList({whole, whole})};
    ASSERT_TRUE(combined_self);
    EXPECT_EQ(Encoded(*combined_self), Encoded(whole));
    EXPECT_EQ(Encoded(*CombinePSBTList({whole})), Encoded(whole));

    PartiallySignedTransaction first{Tx(2), 2};
    PartiallySignedTransaction second{Tx(2), 2};
    // The records of `whole` are split between the two halves, so merging them has to give `whole`
    // back.
    first.inputs[0] = whole.inputs[0];
    first.m_unknown = whole.m_unknown;
    second.inputs[1] = whole.inputs[1];
    second.outputs[0] = whole.outputs[0];
    // Sequences differ: the identity of version 2 ignores them, and the
    // first PSBT's values stay.
    second.inputs[0].m_sequence = 7;
    // The same key with another signature. The merged result must equal `whole`, which holds
    // {0x30, 0x01}, so this later value has to lose.
    second.inputs[0].MutableDetails().m_partial_sigs[key.ComputeKeyID()] = {key, {0x30, 0x02}};
    const auto merged{CombinePSBTList({first, second})};
    ASSERT_TRUE(merged);
    EXPECT_EQ(Encoded(*merged), Encoded(whole));

    PartiallySignedTransaction other_tx{Tx(1), 2};
    EXPECT_FALSE(CombinePSBTList({whole, other_tx}));
    // The same inputs and outputs as `whole`; the version is what rules out this merge.
    PartiallySignedTransaction v0{Tx(2), 0};
    EXPECT_FALSE(CombinePSBTList({v0, whole}));
    // A refused merge changes nothing.
    PartiallySignedTransaction target{whole};
    EXPECT_FALSE(target.Merge(other_tx));
    EXPECT_EQ(Encoded(target), Encoded(whole));

    // Final data of the second is taken; all partial signatures remain.
    PartiallySignedTransaction finished{first};
    finished.inputs[0].MutableDetails().m_final_script_sig = CScript{} << OP_1;
    PartiallySignedTransaction base{first};
    ASSERT_TRUE(base.Merge(finished));
    EXPECT_EQ(base.inputs[0].Details().m_final_script_sig, finished.inputs[0].Details().m_final_script_sig);
    EXPECT_EQ(base.inputs[0].Details().m_partial_sigs.size(), 1U);
}

// The two low bits survive if both sides set them, while bit 2 survives if either does. An absent
// field counts as zero, but two absent fields stay absent.
TEST(PSBTCombine, ModifiableFlags)
{
    struct Case
    {
        std::optional<uint8_t> a, b, result;
    };
    // For 0x03 and 0x05 the low bits give 3 & 1 = 1 and bit 2 comes from the second side, so the
    // result is 0x05. For 0x01 and 0x06 the low bits share nothing and bit 2 alone is left: 0x04.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, std::nullopt},
        {0x03, 0x05, 0x05},
        {0x07, std::nullopt, 0x04},
        {std::nullopt, 0x02, 0x00},
        {0x03, 0x03, 0x03},
        {0x01, 0x06, 0x04},
    };
    for (const Case& c : cases) {
        PartiallySignedTransaction a{Tx(1), 2};
        PartiallySignedTransaction b{Tx(1), 2};
        a.m_tx_modifiable = c.a;
        b.m_tx_modifiable = c.b;
        ASSERT_TRUE(a.Merge(b));
        EXPECT_EQ(a.m_tx_modifiable, c.result);
    }
}

// These maps hold collections as values, so merging must go inside the entries and not stop at the
// outer key. A control block or extended key already held under one entry is not added again under
// another.
TEST(PSBTCombine, ControlBlocksExtendedKeysAndNonces)
{
    PartiallySignedTransaction a{Tx(1), 0};
    PartiallySignedTransaction b{Tx(1), 0};
    const std::vector<unsigned char> control(33, 0xc0);
    a.inputs[0].MutableDetails().m_taproot_leaf_scripts[{{0x51}, 0xc0}].insert(control);
    b.inputs[0].MutableDetails().m_taproot_leaf_scripts[{{0x52}, 0xc0}].insert(control);
    // Leaf 0x52 brings two control blocks. The 33-byte one is already held under leaf 0x51, so
    // this 65-byte one is all that leaf 0x52 has after the merge.
    b.inputs[0].MutableDetails().m_taproot_leaf_scripts[{{0x52}, 0xc0}].insert(
        std::vector<unsigned char>(65, 0xc0));

    ExtPubKey xpub;
    xpub.pubkey = CPubKey{G};
    a.m_xpubs[test_keys::Origin("00000001", {})].insert(xpub);
    b.m_xpubs[test_keys::Origin("00000002", {})].insert(xpub);
    ExtPubKey other_chain{xpub};
    // The same public key with another chain code is another extended key, so this one must be
    // added.
    other_chain.chaincode = uint256{std::vector<uint8_t>(32, 9)};
    b.m_xpubs[test_keys::Origin("00000002", {})].insert(other_chain);

    const CPubKey aggregate{G};
    // Both sides use the same outer key but different participants. A merge that kept the first
    // entry whole would lose the second nonce; the expected size of 2 rules that out.
    a.inputs[0].MutableDetails().m_musig2_pubnonces[{aggregate, uint256{}}][CPubKey{G}] =
        std::vector<unsigned char>(66, 1);
    b.inputs[0].MutableDetails().m_musig2_pubnonces[{aggregate, uint256{}}][CPubKey{G2}] =
        std::vector<unsigned char>(66, 2);

    ASSERT_TRUE(a.Merge(b));
    const auto& leaves{a.inputs[0].Details().m_taproot_leaf_scripts};
    ASSERT_EQ(leaves.size(), 2U);
    EXPECT_EQ(leaves.at({{0x51}, 0xc0}).size(), 1U);
    EXPECT_EQ(leaves.at({{0x52}, 0xc0}).size(), 1U);
    EXPECT_EQ(leaves.at({{0x52}, 0xc0}).begin()->size(), 65U);
    // The key stays under the first origin; the other chain code is new.
    EXPECT_EQ(a.m_xpubs.at(test_keys::Origin("00000001", {})).size(), 1U);
    EXPECT_EQ(a.m_xpubs.at(test_keys::Origin("00000002", {})).size(), 1U);
    EXPECT_EQ(a.m_xpubs.at(test_keys::Origin("00000002", {})).begin()->chaincode, other_chain.chaincode);
    EXPECT_EQ(a.inputs[0].Details().m_musig2_pubnonces.begin()->second.size(), 2U);
}

// A type of its own, so the expected throw can come from the check and from nothing else in the
// merge.
struct StopMerge
{
};

TEST(PSBTCombine, MergeCountsItsRecordsForTheRecordCheck)
{
    constexpr uint32_t INTERVAL{PSBT_RECORD_CHECK_INTERVAL};
    struct Case
    {
        int inputs;
        uint32_t input_records;
        uint32_t records;
        //! The run of the check that throws (0: none does).
        int throw_at;
        int runs;
    };
    // Each input, output and record of the second PSBT counts once; the
    // first PSBT is copied, not merged, and counts nothing.
    for (const Case& c : std::vector<Case>{
             {1, 0, INTERVAL - 3, 0, 0},
             {1, 0, INTERVAL - 2, 0, 1},
             {INTERVAL - 1, 0, 0, 0, 1},
             {1, 2 * INTERVAL, 0, 0, 2},
             {1, 0, 5 * INTERVAL, 0, 5},
             {1, 0, 5 * INTERVAL, 3, 3},
         }) {
        SCOPED_TRACE(testing::Message() << c.inputs << " " << c.input_records << " " << c.records);
        PartiallySignedTransaction first{Tx(c.inputs), 0};
        // Copied before `first` gets its own record, so that record is not in `second`. This is
        // why the merged map has `records + 1` entries.
        PartiallySignedTransaction second{first};
        first.m_unknown[{0x07}] = {0x01};
        // The counter is spread over three key bytes to keep the keys distinct, and the leading
        // 0xf0 keeps them apart from the {0x07} of `first`.
        for (uint32_t i = 0; i < c.records; ++i)
            second.m_unknown[{0xf0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)}] = {0x01};
        // Two counter bytes give 65536 distinct keys. More input records than that would overwrite
        // each other and the count would fall short.
        for (uint32_t i = 0; i < c.input_records; ++i)
            second.inputs[0].MutableDetails().m_unknown[{0xf0, static_cast<uint8_t>(i >> 8),
                                                         static_cast<uint8_t>(i)}] = {0x01};
        int runs{0};
        const std::function<void()> check{[&] {
            if (++runs == c.throw_at) throw StopMerge{};
        }};
        // The check applies while this object lives. It is declared after `check` and `runs`, so
        // it is destroyed before them.
        const PSBTRecordCheck scope{check};
        if (c.throw_at != 0) {
            EXPECT_THROW(CombinePSBTList({first, second}), StopMerge);
        } else {
            const auto merged{CombinePSBTList({first, second})};
            ASSERT_TRUE(merged);
            EXPECT_EQ(merged->m_unknown.size(), c.records + 1);
        }
        EXPECT_EQ(runs, c.runs);
    }
}

// Finalizing counts inputs and not the output: INTERVAL - 1 inputs give no run here, while merging
// the same shape gives one. 2 * INTERVAL + 1 inputs give two runs, the last input being left over.
TEST(PSBTFinalize, EachInputCountsForTheRecordCheck)
{
    constexpr int INTERVAL{static_cast<int>(PSBT_RECORD_CHECK_INTERVAL)};
    for (const auto& [inputs, runs_expected] : std::vector<std::pair<int, int>>{{INTERVAL - 1, 0}, {INTERVAL, 1},
                                                                                {2 * INTERVAL + 1, 2}}) {
        SCOPED_TRACE(inputs);
        PartiallySignedTransaction psbt{Tx(inputs), 0};
        int runs{0};
        const std::function<void()> check{[&] { ++runs; }};
        const PSBTRecordCheck scope{check};
        // Nothing is known of the spent outputs: no input is final.
        EXPECT_FALSE(FinalizeAllPSBTInputs(psbt));
        // The expected runs are reached only if the loop goes on after an input that cannot be
        // finalized, so a return at the first failure would break this.
        EXPECT_EQ(runs, runs_expected);
    }
}

} // namespace
