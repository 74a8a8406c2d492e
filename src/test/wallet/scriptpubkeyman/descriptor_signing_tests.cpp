/*
 * Checks what a descriptor manager offers for signing: key providers for scripts and public keys,
 * address metadata, and signatures on transactions, messages and PSBTs. Managers are made from
 * private or public descriptors over the same master key, so a watch-only manager can own exactly
 * the scripts of a signing one. Scripts are picked by index with ManagerScriptAt, spent by a test
 * transaction whose coins go into a map, and the result is verified against that map. Encrypted
 * keys also need an unlocked storage. PSBT filling reports an optional error and, separately, a
 * count of inputs.
 */
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <consensus/script/solver.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_storage.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;

class DescriptorSigningTest : public WalletStorageTest
{
protected:
    // The default target of 10 covers indexes 0 to 9, and the tests take their scripts from that
    // range.
    std::unique_ptr<DescriptorScriptPubKeyMan> Make(const std::string& text, int64_t target = 10)
    {
        return ManagerOf(*m_storage, text, target);
    }

    /** The public key the manager's descriptor derives at index. */
    static CPubKey PubKeyAt(const DescriptorScriptPubKeyMan& spkm, int32_t index)
    {
        const auto provider = spkm.GetPublicProvider(ManagerScriptAt(spkm, index));
        // A null provider gives a null pointer here as well, so a script the manager does not own
        // ends in a failed expectation and an invalid key, not a crash. Exactly one public key is
        // expected, so the helper suits single-key descriptors.
        const auto* flat = dynamic_cast<const FlatSigningProvider*>(provider.get());
        EXPECT_TRUE(flat && flat->pubkeys.size() == 1);
        return flat && !flat->pubkeys.empty() ? flat->pubkeys.begin()->second : CPubKey{};
    }

    /** Encrypts the manager's keys under a master key of the wallet. */
    void Encrypt(DescriptorScriptPubKeyMan& spkm)
    {
        // The storage gets the master key first and the manager's keys are then encrypted under
        // the same one; with different keys the manager could not decrypt after an unlock.
        m_storage->Encrypt(m_master);
        WalletBatch batch(m_storage->Database());
        ASSERT_TRUE(spkm.EncryptKeys(m_master, &batch));
    }

    const CKeyingMaterial m_master = CKeyingMaterial(32, 0x3d);
};

// The result refers into the provider and must not outlive it. On a null or different provider the
// expectation fails and a static empty object is returned, so the reference stays valid and the
// test can go on.
const FlatSigningProvider& Flat(const std::unique_ptr<SigningProvider>& provider)
{
    static const FlatSigningProvider empty;
    const auto* flat = dynamic_cast<const FlatSigningProvider*>(provider.get());
    EXPECT_NE(flat, nullptr);
    return flat ? *flat : empty;
}

} // namespace

TEST_F(DescriptorSigningTest, ProvidersArePublicUnlessPrivateKeysAreAskedFor)
{
    auto spkm = Make("wpkh(" + XPRV + "/0/*)");
    const CScript script = ManagerScriptAt(*spkm, 3);

    const auto first = spkm->GetPublicProvider(script);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Flat(first).keys.empty());
    EXPECT_EQ(Flat(first).pubkeys.size(), 1u);
    EXPECT_EQ(Flat(first).origins.size(), 1u);

    // The private request comes between two public ones, so that a private key slipping into data
    // kept for this index would show up in the second public answer.
    const auto with_keys = spkm->SigningProviderForScript(script, true);
    ASSERT_NE(with_keys, nullptr);
    const CKeyID id = Flat(first).pubkeys.begin()->first;
    EXPECT_TRUE(with_keys->HasKey(id));
    EXPECT_EQ(with_keys->pubkeys, Flat(first).pubkeys);
    // The MuSig2 nonce store comes along with the private request and must be absent from the
    // public one, as checked below.
    EXPECT_NE(with_keys->musig2_secnonces, nullptr);

    // Asked again after the private request, the index's data is still
    // public: the kept copy never took the key.
    const auto again = spkm->GetPublicProvider(script);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Flat(again).keys.empty());
    EXPECT_EQ(Flat(again).pubkeys, Flat(first).pubkeys);
    EXPECT_EQ(Flat(again).origins.size(), 1u);
    EXPECT_EQ(Flat(again).musig2_secnonces, nullptr);

    // A script outside the manager gives a null provider, not an empty one.
    EXPECT_EQ(spkm->GetPublicProvider(CScript{} << OP_1), nullptr);
}

TEST_F(DescriptorSigningTest, ProviderForPubKeyNeedsThePrivateKey)
{
    auto with_keys = Make("wpkh(" + XPRV + "/0/*)");
    auto watch_only = Make("wpkh(" + XPUB + "/0/*)");
    const CPubKey pubkey = PubKeyAt(*with_keys, 2);
    // The path has no hardened step, so the public descriptor reaches the same key. The null
    // result for watch_only below is therefore due to the missing private key, not to an unknown
    // public key.
    ASSERT_EQ(PubKeyAt(*watch_only, 2), pubkey);

    const auto provider = with_keys->SigningProviderForPubKey(pubkey);
    ASSERT_NE(provider, nullptr);
    EXPECT_TRUE(provider->HasKey(pubkey.ComputeKeyID()));
    EXPECT_EQ(watch_only->SigningProviderForPubKey(pubkey), nullptr);
    EXPECT_EQ(with_keys->SigningProviderForPubKey(CKey::GenerateRandom(true).DerivePubKey()), nullptr);
}

TEST_F(DescriptorSigningTest, DestinationMetadata)
{
    auto wrapped = Make("sh(wpkh(" + XPRV + "/0/*))");
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(ManagerScriptAt(*wrapped, 4), dest));
    // The address carries a script hash, not a key hash, so the key origin has to be found through
    // the manager's own script data.
    ASSERT_TRUE(std::holds_alternative<ScriptHash>(dest));
    const auto meta = wrapped->GetDestinationMetadata(dest);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->nVersion, 12);
    EXPECT_EQ(meta->nCreateTime, 1000);
    EXPECT_TRUE(meta->has_key_origin);
    // The fixed step 0 is followed by 4, the index that stands in for the star.
    EXPECT_EQ(meta->key_origin.path, (std::vector<uint32_t>{0, 4}));
    EXPECT_TRUE(meta->hdKeypath.empty());
    EXPECT_TRUE(meta->hd_seed_id.IsNull());
    // The master key's fingerprint: the first bytes of its key id.
    const CExtKey master = ParseExtKey(XPRV);
    const CKeyID master_id = master.key.DerivePubKey().ComputeKeyID();
    // The fingerprint is four bytes long, so just the start of the key id is compared.
    EXPECT_TRUE(
        std::equal(meta->key_origin.fingerprint, meta->key_origin.fingerprint + 4, master_id.begin()));

    auto taproot = Make("tr(" + XPRV + "/0/*)");
    ASSERT_TRUE(DestinationFromScript(ManagerScriptAt(*taproot, 0), dest));
    // The taproot manager owns this address and still gives no metadata, so callers must expect
    // null for owned addresses too.
    EXPECT_EQ(taproot->GetDestinationMetadata(dest), nullptr);

    // An address of another manager.
    ASSERT_TRUE(DestinationFromScript(ManagerScriptAt(*taproot, 0), dest));
    EXPECT_EQ(wrapped->GetDestinationMetadata(dest), nullptr);
}

TEST_F(DescriptorSigningTest, SignsTheInputsItOwnsForEveryOutputKind)
{
    for (const std::string& text : {"pkh(" + XPRV + "/0/*)", "sh(wpkh(" + XPRV + "/0/*))",
                                    "wpkh(" + XPRV + "/0/*)", "tr(" + XPRV + "/0/*)"}) {
        SCOPED_TRACE(text);
        auto spkm = Make(text);
        const std::vector<test::SpentOutput> spent{
            {"a", ManagerScriptAt(*spkm, 0)},
            {"b", ManagerScriptAt(*spkm, 7)},
            {"foreign", CScript{} << OP_1 << std::vector<unsigned char>(32, 0x42)},
        };
        std::map<COutPoint, Coin> coins;
        CMutableTransaction tx = test::SpendingTransaction(spent, coins);
        std::map<int, bilingual_str> errors;
        // False means that not every input is signed. The errors are keyed by input index, so the
        // foreign input appears as 2, while inputs 0 and 1 still receive valid signatures.
        EXPECT_FALSE(spkm->SignTransactionInputs(tx, coins, SIGHASH_ALL, errors));
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.count(2), 1u);
        EXPECT_TRUE(test::InputVerifies(tx, coins, 0));
        EXPECT_TRUE(test::InputVerifies(tx, coins, 1));
        EXPECT_FALSE(test::InputVerifies(tx, coins, 2));
    }
}

TEST_F(DescriptorSigningTest, LockedOrWatchOnlyManagersDoNotSign)
{
    auto spkm = Make("wpkh(" + XPRV + "/0/*)");
    Encrypt(*spkm);
    const std::vector<test::SpentOutput> spent{{"a", ManagerScriptAt(*spkm, 1)}};
    std::map<COutPoint, Coin> coins;

    m_storage->Lock();
    CMutableTransaction tx = test::SpendingTransaction(spent, coins);
    std::map<int, bilingual_str> errors;
    // The manager knows the script but cannot decrypt its key, so the input stays unsigned.
    EXPECT_FALSE(spkm->SignTransactionInputs(tx, coins, SIGHASH_ALL, errors));
    EXPECT_FALSE(test::InputVerifies(tx, coins, 0));

    m_storage->Unlock();
    errors.clear();
    // The same transaction is signed after unlocking, which shows that the failed attempt left
    // nothing in it that gets in the way.
    EXPECT_TRUE(spkm->SignTransactionInputs(tx, coins, SIGHASH_ALL, errors));
    EXPECT_TRUE(test::InputVerifies(tx, coins, 0));

    auto watch_only = Make("wpkh(" + XPUB + "/0/*)");
    // The coins pay to a script that the public descriptor derives too, so signing fails for lack
    // of a key and not because the input is foreign.
    CMutableTransaction watched = test::SpendingTransaction(spent, coins);
    errors.clear();
    EXPECT_FALSE(watch_only->SignTransactionInputs(watched, coins, SIGHASH_ALL, errors));
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(DescriptorSigningTest, MessagesAreSignedWithTheKeyHashKey)
{
    auto spkm = Make("pkh(" + XPRV + "/0/*)");
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(ManagerScriptAt(*spkm, 5), dest));
    // A pay-to-pubkey-hash address already contains the key's hash, so the key id can be taken
    // from it without asking the manager.
    const CKeyID id = KeyIDFromHash(std::get<PKHash>(dest));
    const std::string message = "a message\nover two lines";

    std::string signature;
    ASSERT_EQ(spkm->SignMessageForKey(message, id, signature), SigningOutcome::OK);
    const std::string address = FormatDestination(dest);
    EXPECT_EQ(CheckSignedMessage(address, signature, message, GetChainParams().Prefixes()),
              MessageCheckResult::OK);
    // One added character is enough: the signature no longer leads to the address's key, which is
    // reported as not signed.
    EXPECT_EQ(CheckSignedMessage(address, signature, message + ".", GetChainParams().Prefixes()),
              MessageCheckResult::NOT_SIGNED);

    struct Case
    {
        std::string text;
        SigningOutcome expected;
    };
    // The key hash is the same in every case; only a manager that owns its
    // key-hash script and holds the key signs.
    const std::vector<Case> cases{
        {"pkh(" + XPUB + "/0/*)", SigningOutcome::NO_PRIVATE_KEY},
        {"wpkh(" + XPRV + "/0/*)", SigningOutcome::NO_PRIVATE_KEY},
        {"pkh(" + XPRV + "/1/*)", SigningOutcome::NO_PRIVATE_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed call must leave the caller's signature string alone.
        std::string untouched = "unchanged";
        EXPECT_EQ(Make(c.text)->SignMessageForKey(message, id, untouched), c.expected);
        EXPECT_EQ(untouched, "unchanged");
    }
}

TEST_F(DescriptorSigningTest, FillWithoutSigningCountsAndAddsOrigins)
{
    auto spkm = Make("wpkh(" + XPRV + "/0/*)");
    std::map<COutPoint, Coin> coins;
    const std::vector<CScript> scripts{ManagerScriptAt(*spkm, 0), ManagerScriptAt(*spkm, 1),
                                       ManagerScriptAt(*spkm, 2)};

    struct Case
    {
        bool vip32;
        bool one_final;
        int expected_count;
    };
    // The third case marks input 1 as final, which takes it out of the count: 3 inputs minus 1
    // gives 2. Turning the derivation paths off changes the count in no way.
    for (const Case& c : {Case{true, false, 3}, Case{false, false, 3}, Case{true, true, 2}}) {
        SCOPED_TRACE(testing::Message() << "vip32 " << c.vip32 << " final " << c.one_final);
        PartiallySignedTransaction psbt = PsbtSpending(scripts, coins);
        // Output 0 now pays to the manager and output 1 does not, so key paths may appear on the
        // first alone.
        psbt.outputs[0].m_script = ManagerScriptAt(*spkm, 6);
        // The witness is a dummy: having any final data is enough for the input to be passed over.
        if (c.one_final) psbt.inputs[1].MutableDetails().m_final_script_witness.stack = {{0x01}};
        // Starts at a value that cannot be a count, so the check also shows that the call wrote
        // it.
        int n_signed = -1;
        const common::PSBTFillOptions options{
            .sign = false, .sighash_type = std::nullopt, .finalize = false, .vip32_derivs = c.vip32};
        EXPECT_FALSE(FillWith(*spkm, psbt, options, &n_signed).has_value());
        EXPECT_EQ(n_signed, c.expected_count);
        for (size_t i = 0; i < psbt.inputs.size(); ++i) {
            // The count rises although nothing is signed: it covers inputs the manager could
            // handle, not signatures made.
            EXPECT_TRUE(psbt.inputs[i].Details().m_partial_sigs.empty()) << i;
            const bool skipped = c.one_final && i == 1;
            // In the third case input 1 expects 0 paths and inputs 0 and 2 expect 1 each; in the
            // second case all of them expect 0.
            EXPECT_EQ(psbt.inputs[i].Details().m_vip32_keypaths.size(), c.vip32 && !skipped ? 1u : 0u) << i;
        }
        EXPECT_EQ(psbt.outputs[0].m_vip32_keypaths.size(), c.vip32 ? 1u : 0u);
        EXPECT_TRUE(psbt.outputs[1].m_vip32_keypaths.empty());
    }
}

TEST_F(DescriptorSigningTest, FillSignsAndFinalisesOwnedInputs)
{
    for (const std::string& text :
         {"wpkh(" + XPRV + "/0/*)", "sh(wpkh(" + XPRV + "/0/*))", "tr(" + XPRV + "/0/*)"}) {
        SCOPED_TRACE(text);
        auto spkm = Make(text);
        std::map<COutPoint, Coin> coins;
        // Uses the first and the last script of the window, indexes 0 and 9.
        PartiallySignedTransaction psbt =
            PsbtSpending({ManagerScriptAt(*spkm, 0), ManagerScriptAt(*spkm, 9)}, coins);
        int n_signed = -1;
        // Default options sign and finalise, so the inputs need no further step before they
        // verify.
        EXPECT_FALSE(FillWith(*spkm, psbt, {}, &n_signed).has_value());
        EXPECT_EQ(n_signed, 2);
        EXPECT_TRUE(PSBTInputHasFinalData(psbt.inputs[0]));
        EXPECT_TRUE(PsbtVerifies(psbt, coins));
    }
}

TEST_F(DescriptorSigningTest, FillUsesTheWitnessUtxoAndStopsAtAMissingOutput)
{
    auto spkm = Make("wpkh(" + XPRV + "/0/*)");
    std::map<COutPoint, Coin> coins;

    // Both kinds present: the previous transaction is the real one, so the
    // two agree, and the input is signed.
    {
        CMutableTransaction prev;
        prev.vout.emplace_back(100000, ManagerScriptAt(*spkm, 0));
        const CTransactionRef prev_tx = MakeTransactionRef(prev);
        CMutableTransaction spend;
        spend.version = 2;
        // The spent outpoint takes its hash from prev_tx itself, so the full previous transaction
        // attached below matches the input.
        spend.vin.emplace_back(COutPoint{prev_tx->GetHash(), 0});
        spend.vout.emplace_back(99000, CScript{} << OP_1);
        coins[spend.vin[0].prevout] = Coin{prev.vout[0], 1, false};
        PartiallySignedTransaction psbt(spend, 0);
        psbt.inputs[0].m_witness_utxo = prev.vout[0];
        psbt.inputs[0].m_non_witness_utxo = prev_tx;
        int n_signed = -1;
        EXPECT_FALSE(FillWith(*spkm, psbt, {}, &n_signed).has_value());
        EXPECT_EQ(n_signed, 1);
        EXPECT_TRUE(PsbtVerifies(psbt, coins));
    }

    // Only the previous transaction, without the indexed output: error 0,
    // the outputs stay unfilled.
    {
        PartiallySignedTransaction psbt = PsbtSpending({ManagerScriptAt(*spkm, 0)}, coins);
        // This output belongs to the manager and would get a key path if filling went that far;
        // its empty paths below show that the error came first.
        psbt.outputs[0].m_script = ManagerScriptAt(*spkm, 3);
        CMutableTransaction prev;
        prev.vout.emplace_back(100000, ManagerScriptAt(*spkm, 0));
        // The witness output is blanked, so the script has to come from the previous transaction.
        // That one has a single output, index 0, while the input asks for index 1.
        psbt.inputs[0].m_witness_utxo = CTxOut{};
        psbt.inputs[0].m_previous_output_index = 1;
        psbt.inputs[0].m_non_witness_utxo = MakeTransactionRef(prev);
        common::PSBTFillOptions options;
        options.sign = false;
        EXPECT_EQ(FillWith(*spkm, psbt, options), common::PSBTError::INPUTS_MISSING);
        EXPECT_TRUE(psbt.outputs[0].m_vip32_keypaths.empty());
    }

    // Neither kind: the input is skipped.
    {
        PartiallySignedTransaction psbt = PsbtSpending({ManagerScriptAt(*spkm, 0)}, coins);
        // With neither source the script is unknown. That is no error, unlike the missing index
        // above: the call succeeds and counts nothing.
        psbt.inputs[0].m_witness_utxo = CTxOut{};
        int n_signed = -1;
        EXPECT_FALSE(FillWith(*spkm, psbt,
                              common::PSBTFillOptions{.sign = false, .sighash_type = std::nullopt}, &n_signed)
                         .has_value());
        EXPECT_EQ(n_signed, 0);
    }
}

TEST_F(DescriptorSigningTest, FillFindsKeysThroughKeyPathsAndTaprootOutputKeys)
{
    auto spkm = Make("wpkh(" + XPRV + "/0/*)");
    std::map<COutPoint, Coin> coins;

    // A 1-of-2 multisig that is not one of the manager's scripts, but
    // whose key path names one of its keys.
    const CPubKey other = CKey::GenerateRandom(true).DerivePubKey();
    const CPubKey ours = PubKeyAt(*spkm, 4);
    // One signature out of two is enough, so the manager can complete the input without the other
    // key.
    const CScript multisig = CScript{} << OP_1 << std::vector<unsigned char>(ours.begin(), ours.end())
                                       << std::vector<unsigned char>(other.begin(), other.end()) << OP_2
                                       << OP_CHECKMULTISIG;
    {
        PartiallySignedTransaction psbt =
            PsbtSpending({ScriptForDestination(WitnessV0ScriptHash(multisig))}, coins);
        // The output holds just a hash of the multisig, so the script must be supplied in the
        // input.
        psbt.inputs[0].MutableDetails().m_witness_script = multisig;
        KeyOrigin origin;
        // The origin is left at its default: it is the public key used as map key that leads the
        // manager to its private key.
        psbt.inputs[0].MutableDetails().m_vip32_keypaths[ours] = origin;
        int n_signed = -1;
        EXPECT_FALSE(FillWith(*spkm, psbt, {}, &n_signed).has_value());
        EXPECT_EQ(n_signed, 1);
        EXPECT_TRUE(PsbtVerifies(psbt, coins));
    }

    // Taproot outputs whose output key is one of the manager's keys, one of
    // each parity: the key is found under 0x02 and under 0x03.
    std::optional<CPubKey> even, odd;
    // Walks the window until both parities have turned up. A further key of a parity already found
    // replaces the earlier one, which does no harm, as any key of that parity will do.
    for (int32_t i = 0; i < 10 && (!even || !odd); ++i) {
        const CPubKey key = PubKeyAt(*spkm, i);
        (key[0] == 0x02 ? even : odd) = key;
    }
    ASSERT_TRUE(even && odd);
    std::vector<CScript> scripts;
    for (const CPubKey& key : {*even, *odd}) {
        // Drops the parity byte and leaves the 32-byte x coordinate. The key goes into the output
        // as it is, without a taproot tweak, and the output is not one of the manager's wpkh
        // scripts, so it has to be found by key.
        scripts.push_back(CScript{} << OP_1 << std::vector<unsigned char>(key.begin() + 1, key.end()));
    }
    PartiallySignedTransaction psbt = PsbtSpending(scripts, coins);
    int n_signed = -1;
    EXPECT_FALSE(FillWith(*spkm, psbt, {}, &n_signed).has_value());
    EXPECT_EQ(n_signed, 2);
    EXPECT_TRUE(PsbtVerifies(psbt, coins));

    // Without the key path, the multisig input gets nothing.
    PartiallySignedTransaction bare =
        PsbtSpending({ScriptForDestination(WitnessV0ScriptHash(multisig))}, coins);
    bare.inputs[0].MutableDetails().m_witness_script = multisig;
    EXPECT_FALSE(FillWith(*spkm, bare, {}, &n_signed).has_value());
    // The count still held 2 from the previous call, so 0 shows that it is written even when no
    // input is signed.
    EXPECT_EQ(n_signed, 0);
    EXPECT_FALSE(PSBTInputHasFinalData(bare.inputs[0]));
}
