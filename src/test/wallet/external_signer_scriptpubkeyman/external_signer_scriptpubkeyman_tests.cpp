/*
 * Drives the wallet's external-signer manager against a mock device program, from finding the
 * signer through making managers out of its descriptors to showing addresses and signing PSBTs.
 * The fixture puts a copy of the program in the test's own directory and its command line into the
 * process-wide -signer option; a test changes the device's behaviour by naming another mode before
 * the call it checks. A manager keeps no signer from its creation: it looks the option up again
 * when it signs, so a mode set later still takes effect. Signing tests first fill the PSBT without
 * signing, since the device relies on the key paths which that local pass adds.
 */
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/options/args.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/descriptor_managers.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_storage.h>
#include <util/process/command_interrupt.h>
#include <util/strings/strencodings.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

using namespace wallet;
using namespace wallet_test;

namespace {

// The bytes 0x00 to 0x0f, the seed behind the mock device's master key. Tests derive the
// fingerprint and account key from it and compare them with the device's answers, so it must stay
// equal to the seed the mock uses.
const std::vector<std::byte> SEED{[] {
    std::vector<std::byte> seed;
    for (int i = 0; i < 16; ++i)
        seed.push_back(std::byte(i));
    return seed;
}()};

// The storage stands in for a descriptor wallet that holds no private keys and leaves signing to a
// device. Tests may call Signer() and Receiving() at once, because setup ends with the mock in its
// "ok" mode.
class ExternalSignerManagerTest : public WalletStorageTest
{
protected:
    void SetUp() override
    {
        WalletStorageTest::SetUp();
        m_storage->m_flags =
            WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS;
        m_signer = m_dir.Path() / "signer";
        std::filesystem::copy_file(MOCK_SIGNER_SCRIPT, m_signer);
        // The option names this copy as the program to run, so its owner needs the right to
        // execute it.
        std::filesystem::permissions(m_signer, std::filesystem::perms::owner_all);
        // The device program runs on the end-to-end tests' framework.
        setenv("PYTHONPATH", MOCK_SIGNER_LIBRARY, 1);
        UseSigner("ok");
    }
    // gArgs outlives the fixture; without the reset, later tests in the same process would still
    // see a signer whose directory is gone.
    void TearDown() override { gArgs.ForceSetOption("-signer", ""); }

    /** Points -signer at the mock in the given mode. */
    void UseSigner(const std::string& mode)
    {
        // The option is a whole command, program and arguments together. The file passed as
        // --started is the mark by which tests tell whether a signing request reached the device.
        gArgs.ForceSetOption("-signer", m_signer.string() + " --mode=" + mode +
                                            " --started=" + (m_dir.Path() / "started").string());
    }

    ExternalSigner Signer()
    {
        // Throws when no signer is found, so a helper that needs one fails its test with the
        // message and does not read a value out of an error result.
        util::Result<ExternalSigner> signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
        if (!signer) throw std::runtime_error(util::ResultErrorMessage(signer).untranslated);
        return *signer;
    }

    /** The manager of the signer's receiving descriptor of account 0. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Receiving(int64_t target = 5)
    {
        // Asks the device itself, so the mode in force must be one that answers with descriptors.
        // The target is how many scripts the manager prepares: 5 gives the indexes 0 to 4, which
        // bounds the scripts the tests may pick.
        const UniValue reply = Signer().GetDescriptors(0);
        FlatSigningProvider unused;
        auto desc = ParseOne(reply["receive"][0].get_str(), unused);
        WalletBatch batch(m_storage->Database());
        return ExternalSignerScriptPubKeyMan::CreateNew(*m_storage, batch, target, std::move(desc));
    }

    // Folds the outcome into one text, which lets a table of cases hold "success" and error
    // messages in the same column.
    static std::string ErrorOf(const util::Result<void>& result)
    {
        return result ? std::string{"success"} : util::ResultErrorMessage(result).untranslated;
    }

    std::filesystem::path m_signer;
};

/** The device's account key, derived here with the node's own code. */
CExtKey AccountKey()
{
    CExtKey key;
    key.SetSeed(SEED);
    // Walks the path 84h/0h/0h from the master key. Bit 31 marks a hardened step, so 0x80000000 by
    // itself is step 0h.
    for (const uint32_t step : {84u | 0x80000000u, 0x80000000u, 0x80000000u}) {
        CExtKey next;
        EXPECT_TRUE(key.DeriveChild(next, step));
        key = next;
    }
    return key;
}

} // namespace

// An emptied option counts as no signer, both for the direct lookup and for a manager that was
// made while one was configured.
TEST_F(ExternalSignerManagerTest, WithoutTheOptionNoSignerIsFound)
{
    gArgs.ForceSetOption("-signer", "");
    const auto signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
    ASSERT_FALSE(signer);
    EXPECT_EQ(util::ResultErrorMessage(signer).untranslated, "restart zarnockd with -signer=<cmd>");
    EXPECT_EQ(util::ResultErrorMessage(signer).translated, "restart zarnockd with -signer=<cmd>");

    // A manager made earlier: filling without signing needs no signer;
    // signing reports the missing one and logs why.
    UseSigner("ok");
    // Has to run while the mock is configured, because making the manager reads the device's
    // descriptors.
    const auto spkm = Receiving();
    gArgs.ForceSetOption("-signer", "");
    std::map<COutPoint, Coin> coins;
    PartiallySignedTransaction psbt =
        PsbtSpending({ManagerScriptAt(*spkm, 0), ManagerScriptAt(*spkm, 1)}, coins);
    // Starts at a count the call cannot give, so the 2 below shows that the pass without signing
    // wrote it, one for each input.
    int n_signed = -1;
    EXPECT_FALSE(FillWith(*spkm, psbt, {.sign = false, .sighash_type = std::nullopt}, &n_signed).has_value());
    EXPECT_EQ(n_signed, 2);
    EXPECT_EQ(psbt.inputs[0].Details().m_vip32_keypaths.size(), 1u);

    LogCapture log;
    // Kept to show that the failed signing leaves the PSBT describing the same transaction.
    const PartiallySignedTransaction before = psbt;
    EXPECT_EQ(FillWith(*spkm, psbt, {}), common::PSBTError::SIGNER_NOT_FOUND);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "restart zarnockd with -signer=<cmd>"));
    EXPECT_TRUE(psbt.inputs[0].Details().m_partial_sigs.empty());
    EXPECT_EQ(psbt.GetUniqueId(), before.GetUniqueId());
}

// Both no device and two devices are errors: with two, the wallet has no rule for choosing between
// them.
TEST_F(ExternalSignerManagerTest, ExactlyOneSignerMustBeConnected)
{
    // An empty error stands for a mode in which the signer is found.
    struct Case
    {
        std::string mode;
        std::string error;
    };
    for (const Case& c :
         std::vector<Case>{{"none", "No external signers found"},
                           {"two", "More than one external signer found. Please connect only one at a time."},
                           {"ok", ""}}) {
        SCOPED_TRACE(c.mode);
        UseSigner(c.mode);
        const auto signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
        ASSERT_EQ(bool(signer), c.error.empty());
        if (!signer) {
            EXPECT_EQ(util::ResultErrorMessage(signer).untranslated, c.error);
            continue;
        }
        // The device's fingerprint is that of the seed's master key as the
        // node derives it.
        CExtKey master;
        master.SetSeed(SEED);
        // The fingerprint is the first 4 of the key hash's 20 bytes, written as 8 hex digits.
        const CKeyID id = master.key.DerivePubKey().ComputeKeyID();
        EXPECT_EQ(signer->m_fingerprint, BytesToHex(std::span<const unsigned char>{id.begin(), 4}));
        EXPECT_EQ(signer->m_chain_name, "main");
        EXPECT_EQ(signer->m_name, "mock");
    }
}

// Checks what a new manager holds in memory, then what reached the wallet file, and that a refused
// write surfaces as an exception.
TEST_F(ExternalSignerManagerTest, NewManagersFromTheSignersDescriptors)
{
    const auto spkm = Receiving(5);
    const WalletDescriptor record = spkm->GetWalletDescriptor();
    EXPECT_NE(record.descriptor->ToString().find(FormatExtPubKey(AccountKey().ToExtPubKey())),
              std::string::npos);
    EXPECT_EQ(record.GetEnd(), 5);
    EXPECT_EQ(spkm->ListScriptPubKeys().size(), 5u);
    EXPECT_FALSE(spkm->HasPrivateKeys());
    // Making the manager also tells the storage, once, that the wallet is no longer blank.
    EXPECT_EQ(m_storage->m_blank_cleared, 1);
    EXPECT_TRUE(spkm->GetNewDestination(OutputType::BECH32));

    // One key, not ranged: its end is 1.
    const CPubKey key = AccountKey().ToExtPubKey().pubkey;
    FlatSigningProvider unused;
    {
        WalletBatch batch(m_storage->Database());
        // The target of 5 has no effect here, since a descriptor without a range has a single
        // script.
        const auto single = ExternalSignerScriptPubKeyMan::CreateNew(
            *m_storage, batch, 5, ParseOne("wpkh(" + BytesToHex(key) + ")", unused));
        EXPECT_EQ(single->GetWalletDescriptor().GetEnd(), 1);

        m_storage->FailWrites(true);
        try {
            // The same arguments just succeeded, so the refused write is the one thing that can
            // make this call throw.
            ExternalSignerScriptPubKeyMan::CreateNew(*m_storage, batch, 5,
                                                     ParseOne("wpkh(" + BytesToHex(key) + ")", unused));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CreateNew: writing descriptor failed");
        }
        m_storage->FailWrites(false);
    }

    const uint256 id = spkm->GetManagerId();
    m_storage->Release();
    // Counted in the file after the storage has let go of it, so the record is known to be on disk
    // and not just in memory.
    EXPECT_EQ(CountManagerRecords(m_storage->m_file, DBKeys::WALLETDESCRIPTOR, id), "1");
}

// The echo is compared character by character. A trailing space or upper-case letters are refused,
// even though an upper-case bech32 text names the same destination.
TEST_F(ExternalSignerManagerTest, TheSignerMustEchoTheAddress)
{
    const auto spkm = Receiving();
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(ManagerScriptAt(*spkm, 2), dest));
    const std::string address = FormatDestination(dest);

    struct Case
    {
        std::string mode;
        std::string error;
    };
    const std::vector<Case> cases{
        {"ok", "success"},
        {"echo-space", "Signer echoed unexpected address " + address + " "},
        {"echo-upper", "Signer echoed unexpected address " + ToUpperAscii(address)},
        {"error-string", "Signer returned error: device locked"},
        // An "error" that is not a text is ignored.
        {"error-number", "success"},
        {"no-address", "Signer did not echo address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        UseSigner(c.mode);
        // Signer() runs again for each case, so the object handed over carries that case's mode.
        // The cast holds because Receiving() gets its manager from
        // ExternalSignerScriptPubKeyMan::CreateNew.
        EXPECT_EQ(ErrorOf(static_cast<ExternalSignerScriptPubKeyMan&>(*spkm).DisplayAddress(dest, Signer())),
                  c.error);
    }
}

// Covers the whole way to a valid transaction and the two cases in which the device is left alone.
TEST_F(ExternalSignerManagerTest, SignsAPsbtThroughTheDevice)
{
    const auto spkm = Receiving();
    std::map<COutPoint, Coin> coins;
    PartiallySignedTransaction psbt =
        PsbtSpending({ManagerScriptAt(*spkm, 0), ManagerScriptAt(*spkm, 3)}, coins);
    // An output to the manager's own script at index 4, the last one it prepared.
    psbt.outputs[0].m_script = ManagerScriptAt(*spkm, 4);

    // The device needs the key paths; the local pass adds them.
    ASSERT_FALSE(FillWith(*spkm, psbt, {.sign = false, .sighash_type = std::nullopt}).has_value());
    // An arbitrary marker: finding it unchanged shows that the call did not write the count.
    int n_signed = 7;
    ASSERT_FALSE(FillWith(*spkm, psbt, {}, &n_signed).has_value());
    // The signing pass leaves the count alone.
    EXPECT_EQ(n_signed, 7);
    EXPECT_TRUE(PSBTInputHasFinalData(psbt.inputs[0]));
    EXPECT_TRUE(PSBTInputHasFinalData(psbt.inputs[1]));
    EXPECT_TRUE(PsbtVerifies(psbt, coins));

    // Every input final, or none at all: done without asking the device,
    // which would fail in this mode (and leave its mark).
    std::filesystem::remove(m_dir.Path() / "started");
    UseSigner("fail");
    EXPECT_FALSE(FillWith(*spkm, psbt, {}).has_value());
    PartiallySignedTransaction empty(CMutableTransaction{}, 0);
    EXPECT_FALSE(FillWith(*spkm, empty, {}).has_value());
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "started"));
}

// A device error comes back as a plain code, while the device's own words go to the log, and the
// PSBT gains no signature.
TEST_F(ExternalSignerManagerTest, AFailingDeviceIsAFailedSigning)
{
    const auto spkm = Receiving();
    std::map<COutPoint, Coin> coins;
    PartiallySignedTransaction psbt = PsbtSpending({ManagerScriptAt(*spkm, 1)}, coins);
    ASSERT_FALSE(FillWith(*spkm, psbt, {.sign = false, .sighash_type = std::nullopt}).has_value());

    // Set after the local pass, so the failure falls on the signing call.
    UseSigner("fail");
    LogCapture log;
    EXPECT_EQ(FillWith(*spkm, psbt, {}), common::PSBTError::SIGNER_FAILED);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "Failed to sign: "));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "device unplugged"));
    EXPECT_TRUE(psbt.inputs[0].Details().m_partial_sigs.empty());
    EXPECT_FALSE(PSBTInputHasFinalData(psbt.inputs[0]));
}

// Shutdown must end a device program that does not answer, and the wallet must then report a
// failed signing instead of waiting on.
TEST_F(ExternalSignerManagerTest, AHangingDeviceIsStoppedAtShutdown)
{
    // The node's shutdown switch stays set once thrown, so the run happens
    // in a child process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto spkm = Receiving();
    std::map<COutPoint, Coin> coins;
    PartiallySignedTransaction psbt = PsbtSpending({ManagerScriptAt(*spkm, 1)}, coins);
    ASSERT_FALSE(FillWith(*spkm, psbt, {.sign = false, .sighash_type = std::nullopt}).has_value());
    UseSigner("hang");
    const std::filesystem::path started = m_dir.Path() / "started";

    EXPECT_EXIT(
        {
            std::thread stopper([&] {
                // The device has the request once it wrote this file.
                while (!std::filesystem::exists(started))
                    std::this_thread::sleep_for(std::chrono::milliseconds{20});
                // Interrupting after the mark appears makes sure that the stop meets a device
                // already at work, not one still to be started.
                ShutdownCommandInterrupt().Interrupt();
            });
            const auto result = FillWith(*spkm, psbt, {});
            stopper.join();
            std::_Exit(result == common::PSBTError::SIGNER_FAILED ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
