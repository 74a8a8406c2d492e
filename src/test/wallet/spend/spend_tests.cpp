/*
 * Compares the wallet's size estimates for unsigned transactions with the sizes they reach once
 * really signed. The usual path is to fund a script, estimate the unsigned spend, sign it, verify
 * the input and measure it. An estimate may never fall below the real weight, since a fee based on
 * it would then be too low, and it may exceed it only by a few units. SignedSizes covers a default
 * descriptor wallet, while OneDescriptorWallet covers single descriptors with and without private
 * keys. Inputs that cannot be estimated are expected to give -1.
 */
#include <wallet/spend/spend.h>

#include <common/chainparams/selection.h>
#include <common/policy/policy.h>
#include <consensus/serialize/serialize.h>
#include <test/fixtures/funded_wallet.h>
#include <test/fixtures/signing_fixture.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/names/chaintype.h>
#include <wallet/coincontrol/coincontrol.h>

#include <gtest/gtest.h>

#include <map>

using namespace wallet;
using namespace wallet_test;

namespace {

/** The weight of one signed input as it is serialized: outpoint, sequence
 *  and signature script (times 4), then its witness when the transaction
 *  carries witness data (an empty witness is its one count byte). */
int64_t RealInputWeight(const CTxIn& in, bool tx_has_witness)
{
    // The 40 bytes are 36 of outpoint and 4 of sequence. An input with an empty signature script
    // thus weighs 4 * (40 + 1 + 0) = 164 before its witness.
    int64_t weight{4 * (40 + int64_t{CompactSizeLength(in.scriptSig.size())} + int64_t(in.scriptSig.size()))};
    if (tx_has_witness) {
        // Witness bytes count once, not four times. A 71-byte signature and a 33-byte key add 1 +
        // 1 + 71 + 1 + 33 = 107.
        weight += CompactSizeLength(in.scriptWitness.stack.size());
        for (const auto& item : in.scriptWitness.stack)
            weight += CompactSizeLength(item.size()) + int64_t(item.size());
    }
    return weight;
}

/** A descriptor wallet with its default managers and keys. */
class SignedSizes : public DefaultDescriptorWallet
{
protected:
    //! A confirmed payment to a new receiving address of `type`.
    COutPoint Fund(OutputType type, CAmount amount, uint8_t seed)
    {
        const auto dest{Wallet().NewReceiveDestination(type, "")};
        // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded here
        // and the next line carries on with an empty destination.
        EXPECT_TRUE(dest);
        return DefaultDescriptorWallet::Fund(dest ? *dest : CTxDestination{}, amount, seed);
    }
    // Works only for outpoints present in m_coins; at() throws for others.
    const CTxOut& Prev(const COutPoint& out) { return m_coins.at(out).out; }
};

const std::vector<OutputType> WALLET_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                           OutputType::BECH32M};

TEST_F(SignedSizes, EstimatesCoverRealSignedInputs)
{
    uint8_t seed{1};
    for (const OutputType type : WALLET_TYPES) {
        SCOPED_TRACE(static_cast<int>(type));
        // Each round signs with a new address's key. DER-encoded ECDSA signatures vary slightly in
        // length, so several rounds try the bounds on more than one signature.
        for (int round = 0; round < 4; ++round) {
            const COutPoint coin{Fund(type, 50000, seed++)};
            CMutableTransaction spend;
            spend.vin.emplace_back(coin);
            spend.vout.emplace_back(40000, CScript{} << OP_1);
            LockGuard lock{Wallet().m_wallet_mutex};
            // The estimate must be taken before signing, because SignWalletInputs fills in the
            // scripts and witnesses of spend itself.
            const TxSizeEstimate estimate{EstimateSignedTxSize(CTransaction{spend}, Wallet(), nullptr)};
            ASSERT_TRUE(Wallet().SignWalletInputs(spend));
            ASSERT_TRUE(test::InputVerifies(spend, m_coins, 0));
            const CTransaction signed_tx{spend};
            const int64_t real{TransactionWeight(signed_tx)};
            EXPECT_GE(estimate.weight, real);
            // A signature one byte shorter than estimated saves 4 units in a legacy signature
            // script, but only 1 in a witness.
            EXPECT_LE(estimate.weight, real + 4);
            // Virtual size rounds up: a weight of 561 gives 564 / 4 = 141.
            EXPECT_EQ(estimate.vsize, (estimate.weight + 3) / 4);

            // The one-input size assumes a transaction with witness data.
            const int input_vsize{EstimateSignedInputSize(Prev(coin), &Wallet(), nullptr)};
            // Passing true adds the empty witness count byte for legacy inputs as well, to match
            // what the estimate includes.
            const int64_t real_input{RealInputWeight(signed_tx.vin[0], true)};
            EXPECT_GE(int64_t{input_vsize}, (real_input + 3) / 4);
            EXPECT_LE(int64_t{input_vsize}, (real_input + 3) / 4 + 1);
        }
    }
}

// One segwit input makes the whole transaction carry witness data, so each legacy input beside it
// also pays for an empty witness. The expected weight is put together by hand from header, outputs
// and inputs.
TEST_F(SignedSizes, MixedTransactionCountsMarkerAndEmptyWitnesses)
{
    const COutPoint legacy_a{Fund(OutputType::LEGACY, 30000, 40)};
    const COutPoint legacy_b{Fund(OutputType::LEGACY, 30000, 41)};
    const COutPoint segwit{Fund(OutputType::BECH32, 30000, 42)};
    CMutableTransaction spend;
    spend.vin.emplace_back(legacy_a);
    spend.vin.emplace_back(segwit);
    spend.vin.emplace_back(legacy_b);
    spend.vout.emplace_back(80000, CScript{} << OP_1);
    LockGuard lock{Wallet().m_wallet_mutex};

    const auto legacy_desc{InferSpendingDescriptor(Wallet(), nullptr, Prev(legacy_a).scriptPubKey)};
    ASSERT_TRUE(legacy_desc);
    EXPECT_FALSE(IsWitnessDescriptor(*legacy_desc));
    // The two calls differ only in whether the transaction has witness data; the one unit between
    // them is the empty witness count.
    const auto alone{EstimateInputWeight(*legacy_desc, spend.vin[0], nullptr, false, true)};
    const auto among{EstimateInputWeight(*legacy_desc, spend.vin[0], nullptr, true, true)};
    ASSERT_TRUE(alone && among);
    EXPECT_EQ(*among, *alone + 1);

    const TxSizeEstimate estimate{EstimateSignedTxSize(CTransaction{spend}, Wallet(), nullptr)};
    const auto segwit_desc{InferSpendingDescriptor(Wallet(), nullptr, Prev(segwit).scriptPubKey)};
    ASSERT_TRUE(segwit_desc);
    // Version and lock time take 8 bytes and the two counts 1 each, all times 4, plus 2 for the
    // segwit marker and flag: 42. The output below is 8 bytes of value, a length byte and the
    // one-byte script: 40.
    const int64_t header{4 * (8 + 1 + 1) + 2};
    const int64_t outputs{4 * (8 + 1 + 1)};
    EXPECT_EQ(estimate.weight, header + outputs + 2 * *among +
                                   *EstimateInputWeight(*segwit_desc, spend.vin[1], nullptr, true, true));

    ASSERT_TRUE(Wallet().SignWalletInputs(spend));
    const int64_t real{TransactionWeight(CTransaction{spend})};
    EXPECT_GE(estimate.weight, real);
    // Allows 4 units for each of the three inputs.
    EXPECT_LE(estimate.weight, real + 12);
}

TEST_F(SignedSizes, CallerWeightsExternalInputsAndMissingData)
{
    const COutPoint own{Fund(OutputType::BECH32, 30000, 50)};
    CMutableTransaction spend;
    spend.vin.emplace_back(own);
    spend.vout.emplace_back(20000, CScript{} << OP_1);
    LockGuard lock{Wallet().m_wallet_mutex};
    const TxSizeEstimate plain{EstimateSignedTxSize(CTransaction{spend}, Wallet(), nullptr)};
    ASSERT_GT(plain.weight, 0);

    // A caller weight replaces the wallet's estimate unchanged.
    CCoinControl weighted;
    weighted.SetPresetWeight(own, 1000);
    const TxSizeEstimate given{EstimateSignedTxSize(CTransaction{spend}, Wallet(), &weighted)};
    const auto desc{InferSpendingDescriptor(Wallet(), nullptr, Prev(own).scriptPubKey)};
    ASSERT_TRUE(desc);
    // Only the input's share changes: its estimate is taken out and 1000 put in, while header and
    // output stay as they were.
    EXPECT_EQ(given.weight,
              plain.weight - *EstimateInputWeight(*desc, spend.vin[0], nullptr, true, true) + 1000);

    // An external preset input is sized with the largest signatures.
    CCoinControl external;
    // The coin is in truth the wallet's own, so both estimates below describe the same script and
    // differ only through the coin control.
    external.AddPresetInput(own).SetPrevOutput(Prev(own));
    const auto minimal{EstimateInputWeight(*desc, spend.vin[0], nullptr, true, true)};
    const auto largest{EstimateInputWeight(*desc, spend.vin[0], &external, true, true)};
    ASSERT_TRUE(minimal && largest);
    EXPECT_GT(*largest, *minimal);
    // Clearing the last argument must have the same effect as marking the input external.
    EXPECT_EQ(EstimateInputWeight(*desc, spend.vin[0], nullptr, true, false), largest);

    // An input the wallet cannot describe: no estimate, unless the coin
    // control gives the output (still undescribable) or a weight.
    CMutableTransaction foreign{spend};
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 3};
    foreign.vin.emplace_back(unknown);
    const TxSizeEstimate none{EstimateSignedTxSize(CTransaction{foreign}, Wallet(), nullptr)};
    EXPECT_EQ(none.weight, -1);
    EXPECT_EQ(none.vsize, -1);
    CCoinControl outside;
    outside.AddPresetInput(unknown).SetPrevOutput(CTxOut{5000, CScript{} << OP_1});
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{foreign}, Wallet(), &outside).weight, -1);
    outside.SetPresetWeight(unknown, 272);
    // The second input adds exactly its weight: the input count still fits in one byte, and the
    // marker and flag are already part of plain.
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{foreign}, Wallet(), &outside).weight, plain.weight + 272);
    EXPECT_EQ(EstimateSignedInputSize(CTxOut{5000, CScript{} << OP_1}, &Wallet(), nullptr), -1);
    // This overload gets no wallet and only null pointers, so even the wallet's own output cannot
    // be sized.
    EXPECT_EQ(EstimateSignedInputSize(Prev(own), COutPoint{}, nullptr, true, nullptr), -1);
}

TEST_F(SignedSizes, NoInputsIsHeaderAndOutputs)
{
    CMutableTransaction empty;
    empty.vout.emplace_back(1000, CScript{} << OP_1);
    empty.vout.emplace_back(1000, CScript{});
    LockGuard lock{Wallet().m_wallet_mutex};
    const TxSizeEstimate estimate{
        EstimateSignedTxSize(CTransaction{empty}, Wallet(), std::vector<CTxOut>{}, nullptr)};
    // Without inputs there is no marker or flag. The sum is 40 for the header, 40 for the first
    // output and 36 for the one with an empty script: 116, or 29 virtual bytes.
    EXPECT_EQ(estimate.weight, 4 * (8 + 1 + 1) + 4 * (8 + 1 + 1) + 4 * 9);
    EXPECT_EQ(estimate.vsize, (estimate.weight + 3) / 4);
}

} // namespace

namespace {

/** A wallet holding one imported descriptor; the first script it makes. */
struct OneDescriptorWallet
{
    OneDescriptorWallet(const std::string& text, OutputType type, bool private_keys)
    {
        CWallet& w{file.Wallet()};
        w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS |
                          (private_keys ? uint64_t{0} : uint64_t{WALLET_FLAG_DISABLE_PRIVATE_KEYS}));
        DescriptorScriptPubKeyMan* manager{file.AddManager(text)};
        EXPECT_NE(manager, nullptr);
        // A constructor cannot use ASSERT macros, so a failure leaves script empty, and the test
        // stops on that before using the wallet.
        if (!manager) return;
        // As the wallet does: its lock before the manager's, whose top-up
        // registers the new scripts with the wallet.
        LockGuard lock{w.m_wallet_mutex};
        const auto dest{manager->GetNewDestination(type)};
        EXPECT_TRUE(dest) << util::ResultErrorMessage(dest).untranslated;
        if (dest) script = ScriptForDestination(*dest);
    }
    WalletFile file;
    CScript script;
};

// Turns a descriptor with private keys into its public form: parsing puts the private keys into
// the provider, and ToString writes the descriptor without them. Returns an empty string when
// parsing fails.
std::string PublicText(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    EXPECT_EQ(parsed.size(), 1u) << error;
    return parsed.empty() ? "" : parsed.front()->ToString();
}

} // namespace

// Each descriptor is loaded twice, once with private keys and once watch-only. Both wallets
// estimate the same spend, the keyed one signs it, and both estimates must cover the signed
// weight.
TEST(SignedSizesOfScripts, MultisigMiniscriptAndWatchOnly)
{
    // The key texts are encoded for the selected chain; a test run alone in
    // its process has none selected yet.
    SelectChainParams(ChainType::Regtest);
    const std::string a{WalletFile::SeedKeyText(7) + "/0/*"};
    const std::string b{WalletFile::SeedKeyText(8) + "/0/*"};
    struct Case
    {
        std::string text;
        OutputType type;
        //! False where the signer may take a cheaper branch than the largest.
        bool tight{true};
    };
    // The or_d case is not tight: a signer holding both keys can satisfy it with the first key's
    // signature alone, while the second branch also has to reveal a public key.
    const std::vector<Case> cases{
        {"wsh(multi(2," + a + "," + b + "))", OutputType::BECH32},
        {"sh(multi(2," + a + "," + b + "))", OutputType::LEGACY},
        {"sh(wsh(sortedmulti(1," + a + "," + b + ")))", OutputType::P2SH_SEGWIT},
        {"wsh(and_v(v:pk(" + a + "),pk(" + b + ")))", OutputType::BECH32},
        {"wsh(or_d(pk(" + a + "),pkh(" + b + ")))", OutputType::BECH32, false},
        {"pkh(" + a + ")", OutputType::LEGACY},
        {"wpkh(" + a + ")", OutputType::BECH32},
        {"tr(" + a + ")", OutputType::BECH32M},
    };
    uint8_t seed{60};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OneDescriptorWallet keyed{c.text, c.type, true};
        OneDescriptorWallet watch{PublicText(c.text), c.type, false};
        ASSERT_FALSE(keyed.script.empty());
        // Equal scripts let one funding output serve both wallets, so their estimates can differ
        // only because of the keys.
        ASSERT_EQ(keyed.script, watch.script);

        CMutableTransaction funding{*VariantTx({}, seed++)};
        funding.vout.assign(1, CTxOut{60000, keyed.script});
        const CTransactionRef ref{MakeTransactionRef(funding)};
        for (CWallet* w : {&keyed.file.Wallet(), &watch.file.Wallet()}) {
            LockGuard lock{w->m_wallet_mutex};
            // The funding transaction is written straight into each wallet's map as confirmed, so
            // that both can look up the spent output without a chain behind them.
            w->mapWallet.try_emplace(ref->GetHash(), ref, TxStateConfirmed{uint256::ONE, 5, 1});
        }
        std::map<COutPoint, Coin> coins{{COutPoint{ref->GetHash(), 0}, Coin{ref->vout[0], 5, false}}};
        CMutableTransaction spend;
        spend.vin.emplace_back(COutPoint{ref->GetHash(), 0});
        spend.vout.emplace_back(50000, CScript{} << OP_1);

        CWallet& kw{keyed.file.Wallet()};
        CWallet& ww{watch.file.Wallet()};
        // Both locks are declared after the wallets, so they are released before the wallets are
        // destroyed at the end of each round.
        LockGuard lock_k{kw.m_wallet_mutex};
        LockGuard lock_w{ww.m_wallet_mutex};
        EXPECT_FALSE(ww.CanGrindSignatures());
        const TxSizeEstimate with_keys{EstimateSignedTxSize(CTransaction{spend}, kw, nullptr)};
        const TxSizeEstimate without_keys{EstimateSignedTxSize(CTransaction{spend}, ww, nullptr)};
        ASSERT_GT(with_keys.weight, 0);
        // Equality has to be allowed: Taproot's Schnorr signatures have a fixed length, so
        // grinding saves nothing there.
        EXPECT_GE(without_keys.weight, with_keys.weight);
        EXPECT_EQ(EstimateSignedInputSize(ref->vout[0], &kw, nullptr) <=
                      EstimateSignedInputSize(ref->vout[0], &ww, nullptr),
                  true);

        ASSERT_TRUE(kw.SignWalletInputs(spend));
        ASSERT_TRUE(test::InputVerifies(spend, coins, 0));
        const int64_t real{TransactionWeight(CTransaction{spend})};
        EXPECT_GE(with_keys.weight, real);
        if (c.tight) {
            // Two signatures in a legacy signature script, each one byte shorter than estimated,
            // account for 2 * 4 = 8.
            EXPECT_LE(with_keys.weight, real + 8);
        }
        // The watch-only estimate has to hold for a signature made elsewhere, here by the keyed
        // wallet.
        EXPECT_GE(without_keys.weight, real);
    }
}
