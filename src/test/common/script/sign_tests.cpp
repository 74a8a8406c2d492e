/*
 * Signs transactions with keys named by letters and lets the script verifier judge the results,
 * for legacy, version 0 and taproot outputs. Keys, scripts and taproot trees go into a
 * FlatSigningProvider, ProduceScriptSignature solves one output into a SignatureData record, and
 * UpdateInputFromSignatureData moves that record into the input; SignTransactionInputs does the
 * work for a whole transaction and reports errors by input index. A record can also carry partial
 * results from one signer to the next, which the multisig and MuSig2 tests depend on. Other tests
 * use placeholder signatures to look at shapes and sizes without private keys.
 */
#include <common/script/sign.h>
#include <common/script/sign_satisfier.h>

#include <common/keys/addresstype.h>
#include <common/policy/policy.h>
#include <common/script/descriptor.h>
#include <consensus/script/script_error.h>
#include <consensus/serialize/hash.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/miniscript_builders.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/signing_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using test::AddLetterKey;
using test::AddScript;
using test::InputVerifies;
using test::LetterKeys;
using test::SpendingTransaction;
using test::SpentOutput;
using WB = mstest::Build<CPubKey>;
using TB = mstest::Build<XOnlyPubKey>;

// A letter names a key pair from the shared set. Pub and XOnly give its public part alone; a test
// can sign for a letter once AddLetterKey has put the key into its provider, so a letter left out
// plays a foreign key.
const CPubKey& Pub(char c) { return LetterKeys::Get().Pub(c); }
XOnlyPubKey XOnly(char c) { return LetterKeys::Get().XOnly(c); }

// Writes 33-byte keys, as version 0 witness scripts need them, while TapScript writes 32-byte
// x-only keys. The key type of the node keeps the two from being mixed up.
CScript WshScript(const miniscript::Node<CPubKey>& node)
{
    return node.ToScript(test::LetterKeyContext<CPubKey>{});
}
CScript TapScript(const miniscript::Node<XOnlyPubKey>& node)
{
    return node.ToScript(test::LetterKeyContext<XOnlyPubKey>{});
}
std::vector<unsigned char> Bytes(const CScript& s) { return {s.begin(), s.end()}; }

// Keeps the order of the letters. It fixes the order of keys in a multisig script, and with it the
// order in which missing signatures are listed.
std::vector<CPubKey> PubsOf(std::string_view letters)
{
    std::vector<CPubKey> keys;
    for (char c : letters)
        keys.push_back(Pub(c));
    return keys;
}

/** k <keys> n OP_CHECKMULTISIG with numbers as minimal pushes (beyond 16 too). */
CScript MultisigScript(int k, std::string_view letters)
{
    // OP_1 to OP_16 end at 16, so the 20 of the 20-of-20 script is pushed as a one-byte number,
    // 0x01 0x14.
    CScript s;
    s.PushNumber(k);
    for (char c : letters)
        s << std::span<const unsigned char>{Pub(c).begin(), Pub(c).size()};
    s.PushNumber(static_cast<int64_t>(letters.size()));
    s << OP_CHECKMULTISIG;
    return s;
}

// These two wrappers nest: P2sh(P2wsh(s)) is the P2SH form of a witness script. The output holds a
// hash alone, so a signer has to find each inner script elsewhere.
CScript P2sh(const CScript& s) { return ScriptForDestination(ScriptHash{s}); }
CScript P2wsh(const CScript& s) { return ScriptForDestination(WitnessV0ScriptHash{s}); }

// Base of the signing tests. The two members hold the last transaction that SignAllAndVerify
// signed, so that a test can look at the finished inputs.
class SignTest : public ::testing::Test
{
protected:
    // Runs once before the tests of a suite, so the signing context exists before a key is used.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }

    /** Signs every output in one transaction; each input must verify. */
    void SignAllAndVerify(const std::vector<SpentOutput>& spent, const SigningProvider& provider)
    {
        // SpendingTransaction fills this map with the outputs being spent. Input i spends
        // spent[i], which is why the names below can be looked up by input index.
        std::map<COutPoint, Coin> coins;
        CMutableTransaction tx = SpendingTransaction(spent, coins);
        std::map<int, bilingual_str> errors;
        // SIGHASH_DEFAULT fits mixed inputs: taproot signatures get no hash-type byte with it, and
        // ECDSA signatures are made as SIGHASH_ALL.
        const bool ok = SignTransactionInputs(tx, provider, coins, SIGHASH_DEFAULT, errors);
        for (const auto& [i, text] : errors)
            ADD_FAILURE() << spent[i].name << ": " << text.untranslated;
        EXPECT_TRUE(ok);
        for (unsigned int i = 0; i < spent.size(); ++i) {
            SCOPED_TRACE(spent[i].name);
            // Reset for each input, so the message belongs to the input that failed.
            ScriptError_t err{SERR_NONE};
            EXPECT_TRUE(InputVerifies(tx, coins, i, &err)) << ScriptErrorMessage(err);
        }
        m_tx = tx;
        m_coins = coins;
    }

    // Filled by SignAllAndVerify and empty before that call.
    CMutableTransaction m_tx;
    std::map<COutPoint, Coin> m_coins;
};

// One transaction with every shape as its own input. A signer that mixes up data between inputs
// would fail the verification.
TEST_F(SignTest, EveryLegacyAndVersionZeroShapeSigns)
{
    FlatSigningProvider provider;
    for (char c = 'A'; c <= 'T'; ++c)
        AddLetterKey(provider, c);

    std::vector<SpentOutput> spent;
    spent.push_back({"P2PK", ScriptForRawPubKey(Pub('A'))});
    spent.push_back({"P2PKH", ScriptForDestination(PKHash{Pub('B')})});
    spent.push_back({"bare 1-of-2", ScriptForMultisig(1, PubsOf("CD"))});
    spent.push_back({"P2WPKH", ScriptForDestination(WitnessV0KeyHash{Pub('E')})});
    const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{Pub('F')});
    // The P2SH output carries just the hash of this script, so the signer has to find the script
    // in the provider.
    AddScript(provider, wpkh);
    spent.push_back({"P2SH-P2WPKH", P2sh(wpkh)});
    const CScript ms23 = ScriptForMultisig(2, PubsOf("GHI"));
    AddScript(provider, ms23);
    spent.push_back({"P2WSH 2-of-3", P2wsh(ms23)});
    const CScript wsh23 = P2wsh(ms23);
    // Two lookups are needed for the nested form: the P2SH hash leads to this script, and its
    // program leads to the multisig script added above.
    AddScript(provider, wsh23);
    spent.push_back({"P2SH-P2WSH 2-of-3", P2sh(wsh23)});
    const std::string letters = "ABCDEFGHIJKLMNOPQRST";
    // 15 is the most compressed keys a P2SH redeem script can hold: 3 + 15 * 34 = 513 bytes stay
    // within the 520-byte push limit, while 16 keys would take 547.
    for (int n = 1; n <= 15; ++n) {
        const CScript redeem = ScriptForMultisig(n, PubsOf(std::string_view{letters}.substr(0, n)));
        AddScript(provider, redeem);
        spent.push_back({"P2SH " + std::to_string(n) + "-of-" + std::to_string(n), P2sh(redeem)});
    }
    // With 20 keys the script is 685 bytes long, which a P2WSH witness script may be and a P2SH
    // redeem script may not.
    const CScript ms20 = MultisigScript(20, letters);
    AddScript(provider, ms20);
    spent.push_back({"P2WSH 20-of-20", P2wsh(ms20)});

    SignAllAndVerify(spent, provider);
    // Shapes: P2PKH is signature then key; P2WPKH has an empty scriptSig.
    EXPECT_EQ(m_tx.vin[1].scriptSig.size(), 1 + m_tx.vin[1].scriptSig[0] + 34u);
    // The indexes follow the order of the push_back calls: 1 is P2PKH, 3 is P2WPKH and 5 is the
    // P2WSH 2-of-3. A row put in before them shifts these numbers.
    EXPECT_TRUE(m_tx.vin[3].scriptSig.empty());
    EXPECT_EQ(m_tx.vin[3].scriptWitness.stack.size(), 2u);
    // The last element of a P2WSH witness is the script itself; the signatures come before it.
    EXPECT_EQ(m_tx.vin[5].scriptWitness.stack.back(), Bytes(ms23));
}

// Witness scripts that are not one of the standard templates are solved as miniscript, from
// signatures, key lookups and the input's sequence.
TEST_F(SignTest, MiniscriptWitnessScriptsSign)
{
    FlatSigningProvider provider;
    for (char c : std::string{"ABCE"})
        AddLetterKey(provider, c);

    std::vector<SpentOutput> spent;
    // Relative time lock met by the input's sequence.
    const CScript older = WshScript(WB::Two(miniscript::Fragment::AND_V, WB::V(WB::Pk('A')), WB::Older(10)));
    AddScript(provider, older);
    // The last two values are the amount and the input's sequence. Sequence 10 just satisfies
    // older(10); the final part of the test uses 9.
    spent.push_back({"and_v(v:pk(A),older(10))", P2wsh(older), 100000, 10});
    // 2 of 3 where B's key is absent.
    const CScript thresh =
        WshScript(WB::Thresh(2, mstest::Subs(WB::Pk('A'), WB::S(WB::Pk('B')), WB::S(WB::Pk('C')))));
    AddScript(provider, thresh);
    spent.push_back({"thresh(2,pk(A),s:pk(B),s:pk(C))", P2wsh(thresh)});
    // Key hash: the key comes from the provider through KeyFromKeyHash.
    const CScript pkh = WshScript(WB::Pkh('E'));
    AddScript(provider, pkh);
    spent.push_back({"pkh(E)", P2wsh(pkh)});
    SignAllAndVerify(spent, provider);

    // A time lock that the input does not meet leaves the input unsolved.
    std::vector<SpentOutput> early{{"older not met", P2wsh(older), 100000, 9}};
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction(early, coins);
    // The provider holds the script and the key for pk(A), so the sequence of 9 is what stops this
    // input.
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(tx, provider, coins, SIGHASH_DEFAULT, errors));
}

// A preimage is not a key, so it reaches the signer through the signature record.
TEST_F(SignTest, HashLockTakesPreimageFromSignatureData)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    const std::vector<unsigned char> preimage(32, 0x42);
    std::vector<unsigned char> hash(32);
    // The lock is computed from the preimage here, so the two are sure to fit.
    Sha256Hasher{}.Append(preimage.data(), preimage.size()).Digest(hash.data());
    const CScript ws = WshScript(WB::Two(miniscript::Fragment::AND_V, WB::V(WB::Pk('A')),
                                         WB::Hash(miniscript::Fragment::SHA256, hash)));
    AddScript(provider, ws);
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction({{"hashlock", P2wsh(ws)}}, coins);
    // The amount has to equal that of the spent output, because a version 0 signature commits to
    // it.
    const MutableTransactionSignatureCreator creator{tx, 0, 100000, SIGHASH_ALL};

    // This record has no preimage. The signature for A can be made, but the script as a whole
    // stays unsolved.
    SignatureData without;
    EXPECT_FALSE(ProduceScriptSignature(provider, creator, P2wsh(ws), without));

    SignatureData with;
    // Preimages are filed under their hash, the value the script names.
    with.m_sha256_preimages[hash] = preimage;
    ASSERT_TRUE(ProduceScriptSignature(provider, creator, P2wsh(ws), with));
    UpdateInputFromSignatureData(tx.vin[0], with);
    EXPECT_TRUE(InputVerifies(tx, coins, 0));
    // Index 0 is the bottom of the stack. pk(A) runs first and takes the signature from the top,
    // so the preimage has to lie beneath it.
    EXPECT_EQ(with.m_script_witness.stack[0], preimage);
}

/** Finishes a tree of the given leaves (depth, script) over internal. */
TaprootBuilder Tree(const XOnlyPubKey& internal, const std::vector<std::pair<int, CScript>>& leaves)
{
    TaprootBuilder b;
    // The depths must describe a full tree by the time Finish is called: one leaf at depth 0, or
    // two at depth 1. With no leaves the output can be spent through the key path alone.
    for (const auto& [depth, script] : leaves)
        b.AddLeaf(depth, Bytes(script), TAPSCRIPT_LEAF_VERSION, true);
    b.Finish(internal);
    return b;
}

// Files the builder under its output key, so the signer can get from the output back to the
// internal key and the leaves. The builder must be finished first, as the output key exists only
// then.
CScript TaprootOutput(FlatSigningProvider& provider, const TaprootBuilder& b)
{
    provider.taproot_builders[b.OutputKey()] = b;
    return ScriptForDestination(WitnessV1Taproot{b.OutputKey()});
}

// Which path is taken depends on the letters held. Where the internal key is held (A and E) the
// key path is used; H, L and R are not held, so those inputs have to go through a leaf.
TEST_F(SignTest, TaprootShapesSign)
{
    FlatSigningProvider provider;
    for (char c : std::string{"AEFIKMOQ"})
        AddLetterKey(provider, c);

    std::vector<SpentOutput> spent;
    spent.push_back({"key path, no tree", TaprootOutput(provider, Tree(XOnly('A'), {}))});
    spent.push_back(
        {"key path with tree", TaprootOutput(provider, Tree(XOnly('E'), {{0, TapScript(TB::Pk('G'))}}))});
    spent.push_back(
        {"tapscript pk", TaprootOutput(provider, Tree(XOnly('H'), {{1, TapScript(TB::Pk('I'))},
                                                                   {1, TapScript(TB::Pk('J'))}}))});
    spent.push_back(
        {"tapscript multi_a(3 of 5)",
         TaprootOutput(provider, Tree(XOnly('L'), {{0, TapScript(TB::Multi(miniscript::Fragment::MULTI_A, 3,
                                                                           "KMNOP"))}}))});
    // The leaf needs the key Q and a sequence of at least 5, and the input below is given exactly
    // 5. The sibling leaf for S cannot be used, as S is not held.
    const CScript mini = TapScript(TB::Two(miniscript::Fragment::AND_V, TB::V(TB::Pk('Q')), TB::Older(5)));
    spent.push_back({"tapscript miniscript",
                     TaprootOutput(provider, Tree(XOnly('R'), {{1, mini}, {1, TapScript(TB::Pk('S'))}})),
                     100000, 5});
    SignAllAndVerify(spent, provider);

    EXPECT_EQ(m_tx.vin[0].scriptWitness.stack.size(), 1u);
    EXPECT_EQ(m_tx.vin[0].scriptWitness.stack[0].size(), 64u);  // default hash type: no hash-type byte
    EXPECT_EQ(m_tx.vin[1].scriptWitness.stack.size(), 1u);      // key path wins over the leaf
    EXPECT_EQ(m_tx.vin[2].scriptWitness.stack.size(), 3u);      // sig, leaf, control block
    // multi_a takes one answer for each of its five keys. K, M and O sign, and N and P are
    // answered with empty elements.
    EXPECT_EQ(m_tx.vin[3].scriptWitness.stack.size(), 5u + 2u); // five answers, leaf, control
}

// A taproot signature commits to the amounts and scripts of all spent outputs, so one unknown
// output blocks it. A version 0 signature commits to its own amount alone.
TEST_F(SignTest, TaprootWithoutAllSpentOutputsIsNotSigned)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    AddLetterKey(provider, 'B');
    std::vector<SpentOutput> spent{{"taproot", TaprootOutput(provider, Tree(XOnly('A'), {}))},
                                   {"absent", ScriptForDestination(WitnessV0KeyHash{Pub('B')})},
                                   {"P2WPKH", ScriptForDestination(WitnessV0KeyHash{Pub('B')})}};
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction(spent, coins);
    // Takes away the output of the middle input, leaving a known one on either side.
    coins.erase(tx.vin[1].prevout);
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(tx, provider, coins, SIGHASH_DEFAULT, errors));
    ASSERT_EQ(errors.count(1), 1u);
    EXPECT_EQ(errors.at(1).untranslated, "Input not found or already spent");
    EXPECT_TRUE(tx.vin[1].scriptWitness.stack.empty());
    EXPECT_EQ(errors.count(0), 1u); // no spent outputs were prepared: no taproot signature
    EXPECT_EQ(errors.count(2), 0u); // the others are still signed
}

/** Fault mends: leaves of the signing data whose control block does not
 *  prove the output key are not decoded, and the proving block is used. */
TEST_F(SignTest, LeavesWithoutProvingControlBlockAreSkipped)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'I');
    const CScript leaf = TapScript(TB::Pk('I'));
    // Two leaves at depth 1, so a proving control block has 33 + 32 = 65 bytes: the version byte
    // and internal key, then the sibling's hash.
    const TaprootBuilder tree = Tree(XOnly('H'), {{1, leaf}, {1, TapScript(TB::Pk('J'))}});
    const CScript spk = ScriptForDestination(WitnessV1Taproot{tree.OutputKey()});
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction({{"taproot", spk}}, coins);
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction{tx}, {coins.begin()->second.out}, true);
    const MutableTransactionSignatureCreator creator{tx, 0, 100000, &txdata, SIGHASH_DEFAULT};

    // A leaf that looks up an unknown key hash records that key as missing
    // when it is decoded: the witness of whether it was.
    CScript junk;
    const std::vector<unsigned char> unknown_hash(20, 0x77);
    // One round adds 25 bytes (four opcodes and a 21-byte push), so the loop ends after 12000
    // rounds at exactly 300000 bytes.
    while (junk.size() < 300000)
        junk << OP_DUP << OP_HASH160 << unknown_hash << OP_EQUALVERIFY << OP_CHECKSIG;
    // Version byte and internal key without any sibling hash, 33 bytes. It claims that the leaf is
    // the whole tree, which does not lead to this output key.
    const std::vector<unsigned char> bogus_control = [&] {
        std::vector<unsigned char> c{TAPSCRIPT_LEAF_VERSION};
        const XOnlyPubKey internal = XOnly('H');
        c.insert(c.end(), internal.begin(), internal.end());
        return c;
    }();

    SignatureData sigdata;
    sigdata.m_taproot_spend_data = tree.BuildSpendData();
    sigdata.m_taproot_spend_data.scripts[{Bytes(junk), TAPSCRIPT_LEAF_VERSION}].insert(bogus_control);
    // The real leaf also gets a wrong block shorter than its proving one.
    auto& real_controls = sigdata.m_taproot_spend_data.scripts[{Bytes(leaf), TAPSCRIPT_LEAF_VERSION}];
    // Copied before the wrong block goes in, while the set holds the proving block alone;
    // afterwards begin() might name the other one.
    const std::vector<unsigned char> right_control = *real_controls.begin();
    real_controls.insert(bogus_control);
    // 33 against 65 bytes. A signer that simply took the shortest block would choose the wrong
    // one, and this line makes sure the test still poses that question.
    ASSERT_LT(bogus_control.size(), right_control.size());

    ASSERT_TRUE(ProduceScriptSignature(provider, creator, spk, sigdata));
    EXPECT_TRUE(sigdata.m_complete);
    // Had the large leaf been decoded, its unknown key hash would be recorded here.
    EXPECT_TRUE(sigdata.m_missing_pubkeys.empty());
    ASSERT_EQ(sigdata.m_script_witness.stack.size(), 3u);
    // The witness is signature, leaf and control block, so index 2 shows which block was chosen.
    EXPECT_EQ(sigdata.m_script_witness.stack[2], right_control);

    // The same kind of leaf inside the real tree is decoded (and its key
    // found missing), so the check above can fail.
    CScript small_junk;
    small_junk << OP_DUP << OP_HASH160 << unknown_hash << OP_EQUALVERIFY << OP_CHECKSIG;
    const TaprootBuilder tree2 = Tree(XOnly('H'), {{1, leaf}, {1, small_junk}});
    SignatureData sigdata2;
    sigdata2.m_taproot_spend_data = tree2.BuildSpendData();
    std::vector<std::vector<unsigned char>> items;
    EXPECT_TRUE(SignTaprootOutput(provider, creator, tree2.OutputKey(), sigdata2, items));
    EXPECT_EQ(sigdata2.m_missing_pubkeys.size(), 1u);
}

/** Runs one participant's pass over the shared signing data. */
void MuSigPass(const FlatSigningProvider& provider, const CMutableTransaction& tx,
               const PrecomputedTransactionData& txdata, const CScript& spk, SignatureData& sigdata)
{
    // All participants sign with SIGHASH_DEFAULT over the same prepared data, so their partial
    // signatures belong to one message.
    const MutableTransactionSignatureCreator creator{tx, 0, 100000, &txdata, SIGHASH_DEFAULT};
    // Cleared so that the flag read after the pass tells how this pass ended.
    sigdata.m_complete = false;
    // The return value is not used: the nonce pass and the partial-signature pass end without a
    // finished signature. Callers look at the record instead.
    ProduceScriptSignature(provider, creator, spk, sigdata);
}

// The outer map has an entry for each signing task and the inner one is keyed by participant.
// These tests have one task, so the sum is the number of participants who have signed.
size_t CountPartials(const SignatureData& sigdata)
{
    size_t n = 0;
    for (const auto& [entry, sigs] : sigdata.m_musig2_partial_sigs)
        n += sigs.size();
    return n;
}
// Counts public nonces in the same way; the number must reach that of the participants before
// partial signatures can be made.
size_t CountNonces(const SignatureData& sigdata)
{
    size_t n = 0;
    for (const auto& [entry, nonces] : sigdata.m_musig2_pubnonces)
        n += nonces.size();
    return n;
}

// A parameter set: one participant per letter, and whether the aggregate key sits in a leaf or is
// the internal key.
struct MuSigCase
{
    std::string letters;
    bool in_leaf;
};

// Adds the parameter to SignTest and so inherits its one-time setup of the signing context.
class MuSigTest : public SignTest, public ::testing::WithParamInterface<MuSigCase>
{
};

// MuSig2 takes three rounds over one shared record: publish nonces, make partial signatures,
// combine them. The counts after each round show that no step runs early.
TEST_P(MuSigTest, ThreePassesGiveAValidSignature)
{
    const MuSigCase& c = GetParam();
    const std::vector<CPubKey> parts = PubsOf(c.letters);
    const CPubKey aggregate = *AggregateMuSig2Pubkeys(parts);
    // Drops the first byte of the 33-byte key, the parity, and keeps the 32 bytes of the x
    // coordinate.
    const XOnlyPubKey agg_x{std::span{aggregate.begin() + 1, 32}};
    CScript leaf;
    leaf << std::span<const unsigned char>{agg_x.begin(), 32} << OP_CHECKSIG;
    // In the leaf case Z is the internal key and no provider gets its secret, so the spend must go
    // through the leaf. Otherwise the aggregate itself is the internal key.
    const TaprootBuilder tree = c.in_leaf ? Tree(XOnly('Z'), {{0, leaf}}) : Tree(agg_x, {});

    std::vector<FlatSigningProvider> providers(parts.size());
    // One store of secret nonces for each participant, kept across the passes. Both vectors get
    // their full size here, so the pointers to the stores taken below stay valid.
    std::vector<std::map<uint256, MuSig2SecNonce>> stores(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        AddLetterKey(providers[i], c.letters[i]);
        // Everyone knows the full list of participants in the same order, but has the secret key
        // of one letter alone.
        providers[i].musig2_participants[aggregate] = parts;
        providers[i].taproot_builders[tree.OutputKey()] = tree;
        providers[i].musig2_secnonces = &stores[i];
    }
    const CScript spk = ScriptForDestination(WitnessV1Taproot{tree.OutputKey()});
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction({{"musig", spk}}, coins);
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction{tx}, {coins.begin()->second.out}, true);

    SignatureData sigdata;
    // First round. The last participant already finds all the other nonces in the record, yet no
    // partial signature may appear in this pass.
    for (const auto& p : providers)
        MuSigPass(p, tx, txdata, spk, sigdata);
    EXPECT_EQ(CountNonces(sigdata), parts.size());
    EXPECT_EQ(CountPartials(sigdata), 0u);
    for (const auto& store : stores)
        EXPECT_EQ(store.size(), 1u);

    // Second round. All public nonces are present, so each participant turns its secret nonce into
    // a partial signature.
    for (const auto& p : providers)
        MuSigPass(p, tx, txdata, spk, sigdata);
    EXPECT_EQ(CountPartials(sigdata), parts.size());
    for (const auto& store : stores)
        EXPECT_TRUE(store.empty()); // used nonces are deleted
    // Even the last participant of the second round, who sees all partial signatures, does not
    // combine them yet.
    EXPECT_FALSE(sigdata.m_complete);

    // Without its secret nonce a participant makes no second partial signature.
    SignatureData again = sigdata;
    // Takes the first participant's partial signature out of a copy, so the signer has a reason to
    // make it anew.
    for (auto& [entry, sigs] : again.m_musig2_partial_sigs)
        sigs.erase(parts[0]);
    MuSigPass(providers[0], tx, txdata, spk, again);
    // The count stays one short. A nonce used for two different signatures would reveal the
    // private key, so a spent one must not be replaced silently.
    EXPECT_EQ(CountPartials(again), parts.size() - 1);

    // Third round. One participant is enough, and its secret nonce is already gone, because
    // combining needs public data alone.
    MuSigPass(providers[0], tx, txdata, spk, sigdata);
    ASSERT_TRUE(sigdata.m_complete);
    UpdateInputFromSignatureData(tx.vin[0], sigdata);
    EXPECT_TRUE(InputVerifies(tx, coins, 0));
    // Through a leaf the witness is signature, leaf and control block; through the key path it is
    // the signature alone.
    EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), c.in_leaf ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MuSigTest,
                         ::testing::Values(MuSigCase{"AB", false}, MuSigCase{"ABC", false},
                                           MuSigCase{"AB", true}, MuSigCase{"ABC", true}));

// Follows a 2-of-3 signed by two parties who hold one key each, first by merging their results and
// then by signing one after the other.
TEST_F(SignTest, PartialMultisigCompletesAcrossTwoProviders)
{
    FlatSigningProvider first;
    FlatSigningProvider second;
    AddLetterKey(first, 'A');
    AddLetterKey(second, 'C');
    const CScript ms = ScriptForMultisig(2, PubsOf("ABC"));
    AddScript(first, ms);
    AddScript(second, ms);
    const CScript spk = P2wsh(ms);
    std::map<COutPoint, Coin> coins;
    // Kept constant and copied for each signer, so that both start from the same transaction and
    // their signatures commit to the same data.
    const CMutableTransaction unsigned_tx = SpendingTransaction({{"2-of-3", spk}}, coins);
    // A reference into the coins map, so the map must not lose this entry while the test runs.
    const CTxOut& out = coins.begin()->second.out;

    // What the first provider alone produces lists what is missing.
    {
        CMutableTransaction tx = unsigned_tx;
        const MutableTransactionSignatureCreator creator{tx, 0, out.nValue, SIGHASH_ALL};
        SignatureData sigdata;
        EXPECT_FALSE(ProduceScriptSignature(first, creator, spk, sigdata));
        EXPECT_EQ(sigdata.m_signatures.size(), 1u);
        // The missing signatures are listed in script order. A has signed, which leaves B and C,
        // although one more would be enough.
        EXPECT_EQ(sigdata.m_missing_sigs,
                  (std::vector<CKeyID>{Pub('B').ComputeKeyID(), Pub('C').ComputeKeyID()}));
    }

    CMutableTransaction by_first = unsigned_tx;
    std::map<int, bilingual_str> errors;
    // The call reports failure but leaves the partial witness in the input, from which the
    // signature is extracted below.
    EXPECT_FALSE(SignTransactionInputs(by_first, first, coins, SIGHASH_DEFAULT, errors));
    CMutableTransaction by_second = unsigned_tx;
    EXPECT_FALSE(SignTransactionInputs(by_second, second, coins, SIGHASH_DEFAULT, errors));

    // Recovers the record from the input: the script from the end of the witness, and the
    // signatures matched to their keys by checking them.
    SignatureData merged = ExtractSignatureData(by_first, 0, out);
    EXPECT_EQ(merged.m_witness_script, ms);
    merged.MergeFrom(ExtractSignatureData(by_second, 0, out));
    EXPECT_EQ(merged.m_signatures.size(), 2u);
    // No keys at all: the two extracted signatures are reused.
    CMutableTransaction combined = unsigned_tx;
    const MutableTransactionSignatureCreator creator{combined, 0, out.nValue, SIGHASH_ALL};
    // The provider is empty, so success proves that the signatures in the record were used as they
    // are.
    ASSERT_TRUE(ProduceScriptSignature(EMPTY_SIGNING_PROVIDER, creator, spk, merged));
    UpdateInputFromSignatureData(combined.vin[0], merged);
    EXPECT_TRUE(InputVerifies(combined, coins, 0));

    // Signing the first one's result again with the second key completes it.
    errors.clear();
    // by_first already carries A's signature. The signer has to pick it up from the input and add
    // C's to it.
    EXPECT_TRUE(SignTransactionInputs(by_first, second, coins, SIGHASH_DEFAULT, errors));
    EXPECT_TRUE(InputVerifies(by_first, coins, 0));
}

// Three rules: a complete record replaces a partial one, a complete record takes nothing from a
// partial one, and two partial records are joined with the receiver's values winning.
TEST_F(SignTest, MergeKeepsCompleteRecordsAndOwnValues)
{
    SignatureData complete;
    complete.m_complete = true;
    complete.m_redeem_script = CScript{} << OP_1;
    SignatureData partial;
    partial.m_redeem_script = CScript{} << OP_2;
    // The single bytes 1, 2 and 3 used as signatures are markers that show which record a value
    // came from; nothing checks them as signatures here.
    partial.m_signatures[Pub('A').ComputeKeyID()] = {Pub('A'), {1}};

    SignatureData a = partial;
    a.MergeFrom(complete);
    EXPECT_TRUE(a.m_complete);
    EXPECT_EQ(a.m_redeem_script, complete.m_redeem_script);

    SignatureData b = complete;
    b.MergeFrom(partial);
    EXPECT_TRUE(b.m_signatures.empty());

    SignatureData other;
    other.m_redeem_script = CScript{} << OP_3;
    other.m_signatures[Pub('A').ComputeKeyID()] = {Pub('A'), {2}};
    other.m_signatures[Pub('B').ComputeKeyID()] = {Pub('B'), {3}};
    SignatureData c = partial;
    c.MergeFrom(other);
    EXPECT_EQ(c.m_redeem_script, partial.m_redeem_script);
    // Both records have a signature for A, and the receiver's own {1} stays. B's is new and gets
    // added, which makes two.
    EXPECT_EQ(c.m_signatures.at(Pub('A').ComputeKeyID()).second, std::vector<unsigned char>{1});
    EXPECT_EQ(c.m_signatures.size(), 2u);
}

// The provider holds A and C alone. The rows run as inputs of one transaction, so failures must
// not stop the inputs after them.
TEST_F(SignTest, ErrorTexts)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    AddLetterKey(provider, 'C');
    // Deliberately not added to the provider, so the P2WSH row cannot find its script.
    CScript missing_ws = ScriptForMultisig(1, PubsOf("A"));
    struct Row
    {
        SpentOutput spent;
        // The expected message; an empty text means that the input must be signed and have no
        // entry.
        std::string text;
    };
    // The two rows with the largest amount differ in type alone. A version 0 signature commits to
    // the amount and reports it as missing, while a legacy signature does not commit to it and
    // succeeds.
    const std::vector<Row> rows{
        {{"P2PKH without key", ScriptForDestination(PKHash{Pub('B')})},
         "Unable to sign input, invalid stack size (possibly missing key)"},
        {{"bare 2-of-3 with one key", ScriptForMultisig(2, PubsOf("BCD"))},
         "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"},
        {{"P2WPKH worth the largest amount", ScriptForDestination(WitnessV0KeyHash{Pub('A')}), MAX_MONEY},
         "Missing amount"},
        {{"P2PKH worth the largest amount", ScriptForDestination(PKHash{Pub('A')}), MAX_MONEY}, ""},
        {{"P2WSH without its script", P2wsh(missing_ws)}, ScriptErrorMessage(SERR_EMPTY_WITNESS)},
        {{"complete P2WPKH", ScriptForDestination(WitnessV0KeyHash{Pub('C')})}, ""},
    };
    std::vector<SpentOutput> spent;
    for (const auto& r : rows)
        spent.push_back(r.spent);
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction(spent, coins);
    // Index 5 is the last row, which signs without error. The old entry must therefore be gone
    // afterwards, or the check for an empty text fails.
    std::map<int, bilingual_str> errors{{5, BilingualFromText("left from an earlier call")}};
    EXPECT_FALSE(SignTransactionInputs(tx, provider, coins, SIGHASH_DEFAULT, errors));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].spent.name);
        const auto it = errors.find(static_cast<int>(i));
        if (rows[i].text.empty()) {
            EXPECT_EQ(it, errors.end());
        } else {
            ASSERT_NE(it, errors.end());
            EXPECT_EQ(it->second.untranslated, rows[i].text);
        }
    }
    // The partial multisig keeps its partial stack.
    EXPECT_FALSE(tx.vin[1].scriptSig.empty());
}

// SIGHASH_SINGLE commits to the output with the same index as the input, so an input beyond the
// last output has nothing to commit to.
TEST_F(SignTest, SingleHashTypeLeavesInputsWithoutOutputUnsigned)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    const CScript spk = ScriptForDestination(WitnessV0KeyHash{Pub('A')});
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction({{"a", spk}, {"b", spk}, {"c", spk}}, coins);
    // Three inputs now face two outputs, which leaves input 2 without a partner.
    tx.vout.pop_back();
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(tx, provider, coins, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, errors));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.count(2), 1u);
    EXPECT_TRUE(tx.vin[2].scriptWitness.stack.empty());
    // The hash type is the last byte of an ECDSA signature, and both flags must have been kept:
    // 0x03 | 0x80 = 0x83.
    EXPECT_EQ(tx.vin[0].scriptWitness.stack[0].back(), SIGHASH_SINGLE | SIGHASH_ANYONECANPAY);
}

// The placeholder creator makes signatures of realistic size without a key, for working out what
// an input will look like before it is signed.
TEST_F(SignTest, PlaceholderCreatorShapes)
{
    std::vector<unsigned char> sig;
    ASSERT_TRUE(PLACEHOLDER_SIGNATURE_CREATOR.CreateEcdsaSig(EMPTY_SIGNING_PROVIDER, sig, CKeyID{}, CScript{},
                                                             SigVersion::BASE));
    // Two 32-byte numbers with two bytes of DER header each make 68 (0x44), the outer header adds
    // 2 and the hash type 1: 71 bytes.
    ASSERT_EQ(sig.size(), 71u);
    EXPECT_EQ((std::vector<unsigned char>{sig.begin(), sig.begin() + 5}),
              (std::vector<unsigned char>{0x30, 0x44, 0x02, 0x20, 0x01}));
    EXPECT_EQ(sig.back(), 0x01);
    EXPECT_TRUE(PLACEHOLDER_SIGNATURE_CHECKER.CheckEcdsaSignature(sig, {}, CScript{}, SigVersion::BASE));
    // The matching checker still refuses an empty signature, so leaving a signature out does not
    // pass for signing.
    EXPECT_FALSE(PLACEHOLDER_SIGNATURE_CHECKER.CheckEcdsaSignature({}, {}, CScript{}, SigVersion::BASE));

    // Solving without keys: a P2WSH 2-of-3 yields placeholder signatures.
    FlatSigningProvider provider;
    const CScript ms = ScriptForMultisig(2, PubsOf("ABC"));
    AddScript(provider, ms);
    SignatureData sigdata;
    EXPECT_TRUE(ProduceScriptSignature(provider, PLACEHOLDER_SIGNATURE_CREATOR, P2wsh(ms), sigdata));
    // The empty element that OP_CHECKMULTISIG takes in addition, two signatures and the witness
    // script.
    EXPECT_EQ(sigdata.m_script_witness.stack.size(), 4u);
}

/** Descriptor text with each "@X" replaced by letter X's public key in hex. */
std::string WithLetterKeys(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') {
            out += text[i];
            continue;
        }
        // Consumes the letter together with its mark, so a mark must be followed by a letter.
        // "pk(@A)" becomes "pk(", the key's hex digits and ")".
        const CPubKey& pub = Pub(text[++i]);
        out += BytesToHex(std::span<const uint8_t>{pub.begin(), pub.size()});
    }
    return out;
}

/** Weight a solved input adds: the scriptSig's bytes four times, each
 *  witness element with its length once. */
int64_t SatisfactionWeight(const SignatureData& sigdata)
{
    // Bytes outside the witness count four weight units each: a 100-byte scriptSig adds 400.
    int64_t weight = 4 * static_cast<int64_t>(sigdata.m_script_sig.size());
    // A 71-byte signature adds 72 here, as its length takes one byte. Elements of 253 bytes or
    // more need three bytes for the length.
    for (const auto& item : sigdata.m_script_witness.stack)
        weight += static_cast<int64_t>(CompactSizeLength(item.size()) + item.size());
    return weight;
}

// Wallets estimate fees from the maximum, so a real solution must not weigh more. The list covers
// each output type together with several miniscript and MuSig2 forms.
TEST_F(SignTest, PlaceholderSatisfactionsStayWithinTheDescriptorsMaximum)
{
    // Placeholders of the usual size and of the largest ECDSA size.
    const DummySignatureCreator largest{33, 32};
    // Both creators run for every descriptor, since the maximum is asked for with the largest
    // signature size and has to cover either.
    const std::vector<const BaseSignatureCreator*> creators{&PLACEHOLDER_SIGNATURE_CREATOR, &largest};
    const std::vector<std::string> descriptors{
        "pk(@A)",
        "pkh(@A)",
        "multi(2,@A,@B,@C)",
        "sortedmulti(1,@A,@B)",
        // Redeem scripts pushed with OP_PUSHDATA1 and OP_PUSHDATA2.
        "sh(multi(3,@A,@B,@C,@D))",
        "sh(multi(2,@A,@B,@C,@D,@E,@F,@G,@H,@I,@J,@K,@L,@M,@N,@O))",
        "wpkh(@A)",
        "sh(wpkh(@A))",
        "wsh(multi(2,@A,@B,@C))",
        "sh(wsh(sortedmulti(2,@A,@B)))",
        "wsh(and_v(v:pk(@A),older(10)))",
        "wsh(or_d(pk(@A),and_v(v:pkh(@B),older(20))))",
        "wsh(thresh(2,pk(@A),s:pk(@B),sln:older(30)))",
        "tr(@A)",
        "tr(@A,{pk(@B),multi_a(2,@C,@D,@E)})",
        "tr(@A,and_v(v:pk(@B),older(40)))",
        "tr(musig(@A,@B))",
        "tr(@A,pk(musig(@B,@C,@D)))",
    };
    for (const std::string& text : descriptors) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        std::string error;
        const auto parsed =
            ParseDescriptorString(WithLetterKeys(text), keys, error, /*require_checksum=*/false);
        // Guards the access to parsed[0] and prints the parser's message if the text is refused.
        ASSERT_EQ(parsed.size(), 1u) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider provider;
        // Fills the provider with the scripts and public data that solving needs. No private key
        // is involved, as the creators make placeholders.
        ASSERT_TRUE(parsed[0]->Expand(0, keys, scripts, provider));
        ASSERT_EQ(scripts.size(), 1u);
        const std::optional<int64_t> maximum = parsed[0]->MaxSatisfactionWeight(/*use_max_sig=*/true);
        ASSERT_TRUE(maximum.has_value());
        for (const BaseSignatureCreator* creator : creators) {
            SignatureData sigdata;
            ASSERT_TRUE(ProduceScriptSignature(provider, *creator, scripts[0], sigdata));
            // At most, not equal: the smaller placeholder and the cheaper branch of an or_d may
            // stay below the bound.
            EXPECT_LE(SatisfactionWeight(sigdata), *maximum);
        }
    }
}

// Calls the creators directly, without the solver, to see which combinations of key, amount, hash
// type and script version they refuse.
TEST_F(SignTest, CreatorEdges)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    CKey uncompressed;
    uncompressed.Set(LetterKeys::Get().Secret('B').secret(), /*compressed=*/false);
    // Filed under the ID of the uncompressed public key, which differs from the ID of the
    // compressed form of the same secret.
    provider.keys[uncompressed.DerivePubKey().ComputeKeyID()] = uncompressed;
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction({{"x", CScript{} << OP_1}}, coins);
    const CScript code = CScript{} << OP_1;
    std::vector<unsigned char> sig;

    // An amount of -1 stands for an unknown amount. Version 0 signing must refuse it, while the
    // legacy call below works, as its hash leaves the amount out.
    const MutableTransactionSignatureCreator no_amount{tx, 0, -1, 0x83};
    EXPECT_FALSE(
        no_amount.CreateEcdsaSig(provider, sig, Pub('A').ComputeKeyID(), code, SigVersion::WITNESS_V0));
    ASSERT_TRUE(no_amount.CreateEcdsaSig(provider, sig, Pub('A').ComputeKeyID(), code, SigVersion::BASE));
    EXPECT_EQ(sig.back(), 0x83);
    const MutableTransactionSignatureCreator plain{tx, 0, 1000, SIGHASH_DEFAULT};
    // Version 0 witness scripts take compressed keys, so this key is refused although the provider
    // holds its secret.
    EXPECT_FALSE(plain.CreateEcdsaSig(provider, sig, uncompressed.DerivePubKey().ComputeKeyID(), code,
                                      SigVersion::WITNESS_V0));
    EXPECT_TRUE(plain.CreateEcdsaSig(provider, sig, Pub('A').ComputeKeyID(), code, SigVersion::WITNESS_V0));
    // ECDSA signatures need an explicit hash type, so SIGHASH_DEFAULT is written as SIGHASH_ALL.
    EXPECT_EQ(sig.back(), SIGHASH_ALL);
    // Taproot needs prepared data.
    EXPECT_FALSE(plain.CreateSchnorrSig(provider, sig, XOnly('A'), nullptr, nullptr, SigVersion::TAPROOT));

    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction{tx}, {coins.begin()->second.out}, true);
    const MutableTransactionSignatureCreator all{tx, 0, 1000, &txdata, SIGHASH_ALL};
    ASSERT_TRUE(all.CreateSchnorrSig(provider, sig, XOnly('A'), nullptr, nullptr, SigVersion::TAPROOT));
    // 64 signature bytes and one for the hash type, which is written here because it is not the
    // default.
    EXPECT_EQ(sig.size(), 65u);
    // A tapscript signature commits to the leaf hash. Both pointers are null, so there is none to
    // commit to and the call must fail.
    EXPECT_FALSE(all.CreateSchnorrSig(provider, sig, XOnly('A'), nullptr, nullptr, SigVersion::TAPSCRIPT));
}

// Lookups consult the signature record as well as the provider, and the steps below add one source
// after another to show which one answers.
TEST_F(SignTest, LookupsAndKeyParsing)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    SignatureData sigdata;
    CPubKey out;
    const CKeyID b_id = Pub('B').ComputeKeyID();
    EXPECT_FALSE(LookupSigningPubKey(provider, sigdata, b_id, out));
    // This source knows the x coordinate alone, so the lookup answers with the even form of the
    // key.
    sigdata.m_taproot_pubkeys_by_id[b_id] = XOnly('B');
    ASSERT_TRUE(LookupSigningPubKey(provider, sigdata, b_id, out));
    EXPECT_EQ(out, XOnly('B').ToEvenCompressedKey());
    // A signature record holds the full key, parity included, and is preferred to the x-only entry
    // that is still present.
    sigdata.m_signatures[b_id] = {Pub('B'), {}};
    ASSERT_TRUE(LookupSigningPubKey(provider, sigdata, b_id, out));
    EXPECT_EQ(out, Pub('B'));

    sigdata.m_witness_script = CScript{} << OP_7;
    CScript script;
    // The script is found in the record by its ID, although the provider does not have it. A
    // different script must not match.
    EXPECT_TRUE(LookupSigningScript(provider, sigdata, ScriptIdFromScript(sigdata.m_witness_script), script));
    EXPECT_EQ(script, sigdata.m_witness_script);
    EXPECT_FALSE(LookupSigningScript(provider, sigdata, ScriptIdFromScript(CScript{} << OP_8), script));

    // The prefix has to fit the length: 0x04 announces 65 bytes, so 33 bytes starting with it give
    // no key, while 65 bytes starting with 0x06 do.
    std::vector<unsigned char> k33(33, 0x04);
    EXPECT_FALSE(WshSatisfier::KeyFromBytes(k33));
    std::vector<unsigned char> k65(65, 0x06);
    EXPECT_TRUE(WshSatisfier::KeyFromBytes(k65));

    const CScript ms = ScriptForMultisig(1, PubsOf("A"));
    AddScript(provider, P2wsh(ms));
    // A P2SH output shows just a hash, so it counts as a witness output once the provider can
    // supply the inner script. With an empty provider the same output gives false, and a plain
    // P2WSH output needs no lookup.
    EXPECT_TRUE(IsWitnessOutput(provider, P2sh(P2wsh(ms))));
    EXPECT_FALSE(IsWitnessOutput(FlatSigningProvider{}, P2sh(P2wsh(ms))));
    EXPECT_TRUE(IsWitnessOutput(provider, P2wsh(ms)));
}

TEST_F(SignTest, PushOnlyScriptOpcodes)
{
    // Elements with an opcode of their own must use it: empty is 0x00, 1 is 0x51, 16 is 0x60 and
    // 0x81 (minus one) is 0x4f. The byte 0x11 (17) is past that range, and a single zero byte is
    // not the empty element, so both get a length byte.
    const CScript s = BuildPushOnlyScript({{}, {0x01}, {0x10}, {0x81}, {0x11}, {0x00}});
    EXPECT_EQ(Bytes(s), (std::vector<unsigned char>{0x00, 0x51, 0x60, 0x4f, 0x01, 0x11, 0x01, 0x00}));
}
TEST_F(SignTest, ExtractionWithPreparedDataGivesTheSameRecords)
{
    FlatSigningProvider provider;
    for (char c : std::string{"ABC"})
        AddLetterKey(provider, c);
    const CScript ms = ScriptForMultisig(2, PubsOf("ABC"));
    AddScript(provider, ms);
    // Holds one of the two keys the multisig outputs need, which makes them stop halfway.
    FlatSigningProvider only_b;
    AddLetterKey(only_b, 'B');
    AddScript(only_b, ms);
    std::vector<SpentOutput> spent{{"P2WPKH", ScriptForDestination(WitnessV0KeyHash{Pub('A')})},
                                   {"P2SH multisig", P2sh(ms)},
                                   {"P2WSH multisig", P2wsh(ms)}};
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction(spent, coins);
    std::map<int, bilingual_str> errors;
    // The second and third inputs get only B's signature; the first is complete.
    SignTransactionInputs(tx, only_b, coins, SIGHASH_DEFAULT, errors);
    CMutableTransaction first_signed = tx;
    SignTransactionInputs(first_signed, provider, coins, SIGHASH_DEFAULT, errors);
    // Moves the finished first input alone back into tx. The two multisig inputs keep B's single
    // signature.
    tx.vin[0] = first_signed.vin[0];

    PrecomputedTransactionData txdata;
    // The outputs must stand in the order of the inputs. Reading the coins map from front to back
    // would give the map's order instead.
    std::vector<CTxOut> outs;
    for (const CTxIn& in : tx.vin)
        outs.push_back(coins.at(in.prevout).out);
    txdata.Prepare(CTransaction{tx}, std::move(outs), true);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        SCOPED_TRACE(spent[i].name);
        const CTxOut& out = coins.at(tx.vin[i].prevout).out;
        const SignatureData plain = ExtractSignatureData(tx, i, out);
        // The same extraction with the hash data computed beforehand. It must not change what is
        // recognised, as it just saves repeated hashing.
        const SignatureData prepared = ExtractSignatureData(tx, i, out, txdata);
        EXPECT_EQ(plain.m_complete, prepared.m_complete);
        EXPECT_EQ(plain.m_signatures, prepared.m_signatures);
        EXPECT_EQ(plain.m_redeem_script, prepared.m_redeem_script);
        EXPECT_EQ(plain.m_witness_script, prepared.m_witness_script);
        // One signature in each record: the complete one of P2WPKH and B's partial one in both
        // multisig forms.
        EXPECT_EQ(prepared.m_signatures.size(), 1u);
        if (i > 0) {
            EXPECT_EQ(prepared.m_signatures.begin()->first, Pub('B').ComputeKeyID());
        }
    }
    EXPECT_TRUE(ExtractSignatureData(tx, 0, coins.at(tx.vin[0].prevout).out, txdata).m_complete);
}

// Consensus unwraps P2SH once and a witness program once, so these nestings have no valid solution
// even with every key and script at hand.
TEST_F(SignTest, NestingThatNeverSolves)
{
    FlatSigningProvider provider;
    AddLetterKey(provider, 'A');
    const CScript pk = ScriptForRawPubKey(Pub('A'));
    AddScript(provider, pk);
    // The inner scripts are added as well, so that the failures come from the nesting and not from
    // a missing script.
    AddScript(provider, P2sh(pk));
    AddScript(provider, P2wsh(pk));
    const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{Pub('A')});
    AddScript(provider, wpkh);
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = SpendingTransaction(
        {{"p2sh-p2sh", P2sh(P2sh(pk))}, {"p2wsh-p2wsh", P2wsh(P2wsh(pk))}, {"p2wsh-p2wpkh", P2wsh(wpkh)}},
        coins);
    for (unsigned int i = 0; i < 3; ++i) {
        const MutableTransactionSignatureCreator creator{tx, i, 100000, SIGHASH_ALL};
        SignatureData sigdata;
        EXPECT_FALSE(
            ProduceScriptSignature(provider, creator, coins.at(tx.vin[i].prevout).out.scriptPubKey, sigdata))
            << i;
    }
}

// A failed attempt must tell the caller what to fetch: the hash of the redeem script, the hash of
// the witness script or the ID of the key.
TEST_F(SignTest, MissingScriptsAndKeysAreRecorded)
{
    std::map<COutPoint, Coin> coins;
    const CScript ms = ScriptForMultisig(1, PubsOf("A"));
    CMutableTransaction tx = SpendingTransaction({{"a", P2sh(ms)}}, coins);
    // One creator serves the three attempts. They fail at the lookup of a script or key, so it
    // does not matter that two of the outputs are not the one being spent.
    const MutableTransactionSignatureCreator creator{tx, 0, 100000, SIGHASH_ALL};
    SignatureData p2sh;
    EXPECT_FALSE(ProduceScriptSignature(EMPTY_SIGNING_PROVIDER, creator, P2sh(ms), p2sh));
    EXPECT_EQ(p2sh.m_missing_redeem_script, ScriptHash{ms});
    SignatureData p2wsh;
    EXPECT_FALSE(ProduceScriptSignature(EMPTY_SIGNING_PROVIDER, creator, P2wsh(ms), p2wsh));
    EXPECT_EQ(p2wsh.m_missing_witness_script, WitnessV0ScriptHash{ms});
    SignatureData pkh;
    EXPECT_FALSE(
        ProduceScriptSignature(EMPTY_SIGNING_PROVIDER, creator, ScriptForDestination(PKHash{Pub('B')}), pkh));
    EXPECT_EQ(pkh.m_missing_pubkeys, std::vector<CKeyID>{Pub('B').ComputeKeyID()});
}


// A P2WSH lookup without any script to look in skips hashing the program:
// every provider gives the same record as one that holds scripts, including
// the empty witness script that the record's own empty scripts match.
TEST_F(SignTest, WitnessScriptLookupIsAlikeWhetherOrNotTheProviderHoldsScripts)
{
    const FlatSigningProvider empty_flat;
    // Wraps the empty provider by pointer, so that one has to outlive it. Its answer about scripts
    // has to follow the wrapped provider.
    const HidingSigningProvider hiding{&empty_flat, /*hide_secret=*/true, /*hide_origin=*/false};
    FlatSigningProvider unrelated;
    AddScript(unrelated, ScriptForMultisig(1, PubsOf("C")));
    EXPECT_FALSE(empty_flat.MayHoldScripts());
    EXPECT_FALSE(hiding.MayHoldScripts());
    EXPECT_TRUE(unrelated.MayHoldScripts());
    // This provider has no scripts either, but reports that it may. It therefore takes the full
    // lookup and serves as the reference for the others.
    EXPECT_TRUE(EMPTY_SIGNING_PROVIDER.MayHoldScripts());
    // The first entry yields records[0], with which the other records are compared.
    const std::vector<const SigningProvider*> providers{&EMPTY_SIGNING_PROVIDER, &empty_flat, &hiding,
                                                        &unrelated};

    const CScript ms = ScriptForMultisig(1, PubsOf("A"));
    struct Case
    {
        std::string name;
        CScript spent;
        CScript witness_script; //!< put in the record beforehand
        CScript redeem_script;  //!< put in the record beforehand
        // Whether the lookup should succeed, read from the missing-script field of the record.
        bool script_found;
    };
    // An untouched record has an empty witness script, and the first case asks for exactly the
    // hash of an empty script, so it counts as found. Skipping the lookup must not lose this
    // match.
    const std::vector<Case> cases{
        {"empty witness script", P2wsh(CScript{}), {}, {}, true},
        {"unknown witness script", P2wsh(ms), {}, {}, false},
        {"witness script in the record", P2wsh(ms), ms, {}, true},
        {"other witness script in the record", P2wsh(ms), ScriptForMultisig(1, PubsOf("B")), {}, false},
        {"nested, redeem script in the record", P2sh(P2wsh(ms)), {}, P2wsh(ms), false},
        {"nested empty witness script", P2sh(P2wsh(CScript{})), {}, P2wsh(CScript{}), true},
    };
    std::map<COutPoint, Coin> coins;
    const CMutableTransaction tx = SpendingTransaction({{"a", P2wsh(ms)}}, coins);
    const MutableTransactionSignatureCreator creator{tx, 0, 100000, SIGHASH_ALL};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SignatureData> records;
        for (const SigningProvider* provider : providers) {
            SignatureData sigdata;
            sigdata.m_witness_script = c.witness_script;
            sigdata.m_redeem_script = c.redeem_script;
            // Failure is expected even where the script is found, because none of the providers
            // holds a private key and an empty script leaves nothing true on the stack.
            EXPECT_FALSE(ProduceScriptSignature(*provider, creator, c.spent, sigdata));
            records.push_back(std::move(sigdata));
        }
        // A null hash means that no script was reported missing. The loop below then holds the
        // other providers to the same outcome, field by field.
        EXPECT_EQ(records[0].m_missing_witness_script.IsNull(), c.script_found);
        for (size_t i = 1; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(records[i].m_missing_witness_script, records[0].m_missing_witness_script);
            EXPECT_EQ(records[i].m_witness, records[0].m_witness);
            EXPECT_EQ(records[i].m_script_witness.stack, records[0].m_script_witness.stack);
            EXPECT_EQ(records[i].m_script_sig, records[0].m_script_sig);
            EXPECT_EQ(records[i].m_witness_script, records[0].m_witness_script);
        }
    }
}

} // namespace
