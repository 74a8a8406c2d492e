/*
 * Checks how a descriptor wallet hands out addresses, chooses a change type, and signs
 * transactions, PSBTs and messages. The tests on WalletAddresses start from a wallet whose
 * managers are already set up, while cases that need managers to be absent build a bare
 * WalletFile. The transaction and PSBT tests follow one path: ask the wallet for an address, pay
 * it through Fund, spend the returned outpoint, sign, and verify the result against m_coins.
 * Results are asserted before they are dereferenced, and failures are compared by their message.
 */
#include <wallet/wallet/wallet.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/funded_wallet.h>
#include <test/fixtures/signing_fixture.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_test;

namespace {

// The untranslated text keeps the expected messages independent of the user's language. When
// streamed after an ASSERT_TRUE it is evaluated only if the assertion fails, so it is not called
// there on a result that holds a value.
std::string ErrorText(const auto& result) { return util::ResultErrorMessage(result).untranslated; }

using WalletAddresses = DefaultDescriptorWallet;

TEST_F(WalletAddresses, ReceiveAddressesAndTheirEntries)
{
    CWallet& w = Wallet();
    const auto dest = w.NewReceiveDestination(OutputType::BECH32, "shop");
    ASSERT_TRUE(dest) << ErrorText(dest);
    LockGuard lock{w.m_wallet_mutex};
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(*dest));
    EXPECT_TRUE(w.IsMineDestination(*dest));
    const AddressBookEntry* entry = w.LookupAddressBookEntry(*dest);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->label, "shop");
    EXPECT_EQ(entry->purpose, AddressPurpose::RECEIVE);
}

TEST(WalletAddressErrors, MissingManagers)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    file.AddManager("wpkh(" + WalletFile::SeedKeyText(3) + "/0/*)");
    LockGuard lock{w.m_wallet_mutex};
    // The manager just added is the first in the set, so begin() finds it. The final false
    // activates it for receiving and not for change, which is what makes the bech32 change request
    // below fail.
    w.ActivateManager(w.AllManagers().begin().operator*()->GetManagerId(), OutputType::BECH32, false);
    const auto bech32m = w.NewReceiveDestination(OutputType::BECH32M, "");
    ASSERT_FALSE(bech32m);
    EXPECT_EQ(ErrorText(bech32m), "Error: No bech32m addresses available.");
    // Receiving managers only: no change address, nothing held.
    const auto change = w.NewChangeDestination(OutputType::BECH32);
    ASSERT_FALSE(change);
    EXPECT_EQ(ErrorText(change), "Error: No bech32 addresses available.");
    // The two failures above leave the wallet usable: the one active manager still hands out its
    // address.
    EXPECT_TRUE(w.NewReceiveDestination(OutputType::BECH32, ""));
}

TEST_F(WalletAddresses, ChangeReservationsKeptAndReturned)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    CTxDestination first;
    {
        AddressReservation reservation{&w, OutputType::BECH32};
        const auto a = reservation.Reserve(true);
        ASSERT_TRUE(a) << ErrorText(a);
        // Reserving again on an object that already holds an address returns the held one instead
        // of drawing another.
        const auto again = reservation.Reserve(true);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *a);
        first = *a;
        // Released at the end of the scope: the same address comes back.
    }
    {
        AddressReservation reservation{&w, OutputType::BECH32};
        const auto b = reservation.Reserve(true);
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, first);
        // Without Keep the destructor would hand the address back, as in the first scope, and the
        // third reservation would get it again instead of a new one.
        reservation.Keep();
    }
    AddressReservation reservation{&w, OutputType::BECH32};
    const auto c = reservation.Reserve(true);
    ASSERT_TRUE(c);
    EXPECT_NE(*c, first);
    // Reserve(true) asked for an internal address, so the manager that owns its script must be the
    // change one.
    EXPECT_EQ(w.IsInternalScriptPubKeyMan(*w.ManagersForScript(ScriptForDestination(*c)).begin()), true);
}

TEST_F(WalletAddresses, ChangeTypeTable)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // Only the kind of destination decides the change type, so placeholder keys and hashes are
    // enough.
    const CTxDestination taproot = WitnessV1Taproot{XOnlyPubKey{uint256::ONE}};
    const CTxDestination wpkh = WitnessV0KeyHash{uint160{}};
    const CTxDestination sh = ScriptHash{uint160{}};
    const CTxDestination pkh = PKHash{uint160{}};
    const CTxDestination wsh = WitnessV0ScriptHash{uint256::ONE};
    struct Case
    {
        std::optional<OutputType> given;
        std::vector<CTxDestination> recipients;
        OutputType expected;
    };
    // A given type beats the recipients. Otherwise one taproot recipient is enough for BECH32M,
    // even behind a wpkh one, and a lone wpkh, sh or pkh recipient is matched in kind. With wsh,
    // or with no recipients, the choice falls to BECH32M.
    const std::vector<Case> cases{
        {OutputType::LEGACY, {taproot}, OutputType::LEGACY},  {std::nullopt, {taproot}, OutputType::BECH32M},
        {std::nullopt, {wpkh, taproot}, OutputType::BECH32M}, {std::nullopt, {wpkh}, OutputType::BECH32},
        {std::nullopt, {sh}, OutputType::P2SH_SEGWIT},        {std::nullopt, {pkh}, OutputType::LEGACY},
        {std::nullopt, {wsh}, OutputType::BECH32M},           {std::nullopt, {}, OutputType::BECH32M},
    };
    for (const Case& c : cases)
        EXPECT_EQ(w.ChooseChangeType(c.given, c.recipients), c.expected);

    // The default type legacy wins over every recipient.
    w.m_address_type = OutputType::LEGACY;
    EXPECT_EQ(w.ChooseChangeType(std::nullopt, {taproot}), OutputType::LEGACY);
    // Undone so that the checks below are not answered by the legacy rule.
    w.m_address_type = OutputType::BECH32;
    // Only a bech32 change manager: bech32 whatever the recipients.
    w.DeactivateScriptPubKeyMan(w.ActiveManagerFor(OutputType::BECH32M, true)->GetManagerId(),
                                OutputType::BECH32M, true);
    EXPECT_EQ(w.ChooseChangeType(std::nullopt, {taproot}), OutputType::BECH32);
    // Legacy change for a pkh recipient does not depend on the bech32m manager, so it survives the
    // deactivation that turned the taproot case into BECH32.
    EXPECT_EQ(w.ChooseChangeType(std::nullopt, {pkh}), OutputType::LEGACY);
}

TEST_F(WalletAddresses, SigningWalletInputs)
{
    CWallet& w = Wallet();
    const auto wpkh = w.NewReceiveDestination(OutputType::BECH32, "");
    const auto tr = w.NewReceiveDestination(OutputType::BECH32M, "");
    const auto pkh = w.NewReceiveDestination(OutputType::LEGACY, "");
    ASSERT_TRUE(wpkh && tr && pkh);
    LockGuard lock{w.m_wallet_mutex};
    CMutableTransaction spend;
    spend.vin.emplace_back(Fund(*wpkh, 10000, 21));
    spend.vin.emplace_back(Fund(*tr, 20000, 22));
    spend.vin.emplace_back(Fund(*pkh, 30000, 23));
    // The inputs add up to 60000, which leaves 10000 as the fee.
    spend.vout.emplace_back(50000, CScript{} << OP_1);

    // An input of a foreign output: nothing is signed.
    CMutableTransaction foreign = spend;
    // Added to a copy, so spend stays unsigned for the second half. One input the wallet cannot
    // sign must fail the whole call and leave the three it could sign without scriptSig or
    // witness.
    foreign.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    EXPECT_FALSE(w.SignWalletInputs(foreign));
    for (const CTxIn& in : foreign.vin) {
        EXPECT_TRUE(in.scriptSig.empty());
        EXPECT_TRUE(in.scriptWitness.IsNull());
    }

    ASSERT_TRUE(w.SignWalletInputs(spend));
    for (size_t i = 0; i < spend.vin.size(); ++i)
        EXPECT_TRUE(test::InputVerifies(spend, m_coins, i)) << i;
}

TEST_F(WalletAddresses, PsbtCompletionEdges)
{
    CWallet& w = Wallet();
    // No inputs: complete, nothing signed.
    PartiallySignedTransaction empty{CMutableTransaction{}, 0};
    // Both outputs start with values that differ from the expected ones, so the checks pass only
    // if CompletePsbt writes them.
    bool complete = false;
    size_t n_signed = 7;
    EXPECT_EQ(w.CompletePsbt(empty, common::PSBTFillOptions{}, complete, &n_signed), std::nullopt);
    EXPECT_TRUE(complete);
    EXPECT_EQ(n_signed, 0u);

    // A wallet input: filled from the wallet, signed and final.
    const auto dest = w.NewReceiveDestination(OutputType::BECH32, "");
    ASSERT_TRUE(dest);
    CMutableTransaction spend;
    {
        LockGuard lock{w.m_wallet_mutex};
        spend.vin.emplace_back(Fund(*dest, 10000, 31));
    }
    spend.vout.emplace_back(9000, CScript{} << OP_1);
    // Built from the bare transaction, so the data of the spent output has to come from the
    // wallet.
    PartiallySignedTransaction psbt{spend, 0};
    EXPECT_EQ(w.CompletePsbt(psbt, common::PSBTFillOptions{}, complete, &n_signed), std::nullopt);
    EXPECT_TRUE(complete);
    EXPECT_EQ(n_signed, 1u);
    EXPECT_TRUE(PsbtVerifies(psbt, m_coins));

    // A wallet without managers signs nothing; an input without final data
    // is not complete.
    WalletFile bare;
    // Made anew from spend, because psbt already carries the final data. The flag and the counter
    // still hold true and 1 from the call above, so this call must reset both. Signing nothing is
    // not an error: the result is still nullopt.
    PartiallySignedTransaction unsigned_psbt{spend, 0};
    EXPECT_EQ(bare.Wallet().CompletePsbt(unsigned_psbt, common::PSBTFillOptions{}, complete, &n_signed),
              std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_EQ(n_signed, 0u);
}

TEST_F(WalletAddresses, MessagesAndSignerAddresses)
{
    CWallet& w = Wallet();
    std::string signature = "untouched";
    // On failure the caller's string must be left as it was.
    EXPECT_EQ(w.SignMessageWithKeyHash("hello", PKHash{uint160{}}, signature),
              SigningOutcome::NO_PRIVATE_KEY);
    EXPECT_EQ(signature, "untouched");
    const auto dest = w.NewReceiveDestination(OutputType::LEGACY, "");
    ASSERT_TRUE(dest);
    EXPECT_EQ(w.SignMessageWithKeyHash("hello", std::get<PKHash>(*dest), signature), SigningOutcome::OK);
    // The signature was made from the key hash but is checked against the encoded address, so both
    // must lead to the same key.
    EXPECT_TRUE(CheckSignedMessage(FormatDestination(*dest), signature, "hello",
                                   GetChainParams().Prefixes()) == MessageCheckResult::OK);

    const auto shown = w.ShowAddressOnSigner(*dest);
    // Owning the address is not enough: the wallet has just signed with its key, yet has no
    // manager that can show it on an external signer.
    ASSERT_FALSE(shown);
    EXPECT_EQ(ErrorText(shown), "There is no ScriptPubKeyManager for this address");
}

} // namespace
