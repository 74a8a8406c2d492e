// The managers of a new external-signer wallet, from a signing device run as
// a real child program (the Python mock device of the signer manager tests).
#include <wallet/wallet/wallet.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

// The full flag set of a signer wallet. Blank and disabled private keys would each stop set-up on
// their own; the external-signer flag is what still leads it to the device, as WhoGetsManagers
// checks.
constexpr uint64_t SIGNER_FLAGS = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                  WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK;

// Gives each test its own wallet file and its own runnable copy of the mock device beside it. The
// -signer option is global to the process, so it is set on construction and emptied on
// destruction.
class SignerSetup : public ::testing::Test
{
protected:
    SignerSetup()
    {
        // The device answers for the main network.
        SelectChainParams(ChainType::Main);
        m_signer = m_file.File().parent_path() / "signer";
        // copy_file throws if the target exists, so the wallet's directory must not hold a
        // "signer" yet. The execute permission is then set on the copy, not on the shared script.
        std::filesystem::copy_file(MOCK_SIGNER_SCRIPT, m_signer);
        std::filesystem::permissions(m_signer, std::filesystem::perms::owner_all);
        // The device runs as a child process and inherits this environment, which is how Python
        // finds the mock's library.
        setenv("PYTHONPATH", MOCK_SIGNER_LIBRARY, 1);
        UseSigner("ok");
        W().m_keypool_size = 4;
    }
    ~SignerSetup() override { gArgs.ForceSetOption("-signer", ""); }

    void UseSigner(const std::string& mode)
    {
        // The option holds a whole command line, for example "<dir>/signer --mode=two", so
        // changing the mode needs no new script.
        gArgs.ForceSetOption("-signer", m_signer.string() + " --mode=" + mode);
    }
    CWallet& W() { return m_file.Wallet(); }

    /** The text of the std::runtime_error that set-up throws, or "none". */
    std::string SetupError()
    {
        try {
            // The result is dropped: "none" means only that nothing was thrown, also when set-up
            // returns false.
            W().SetupDescriptorsIfUsable();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "none";
    }

    //! The active manager's descriptor text, or "none".
    std::string Active(OutputType type, bool internal)
    {
        ScriptPubKeyMan* manager = W().ActiveManagerFor(type, internal);
        // A dynamic_cast of a null pointer gives null, so a missing manager and one of another
        // kind both end as "none".
        auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
        return desc ? desc->GetWalletDescriptor().descriptor->ToString() : "none";
    }

    WalletFile m_file;
    std::filesystem::path m_signer;
};

TEST_F(SignerSetup, ManagersComeFromTheDevice)
{
    W().InitWalletFlags(SIGNER_FLAGS);
    ASSERT_TRUE(W().SetupDescriptorsIfUsable());
    ASSERT_EQ(W().m_spk_managers.size(), 2u);
    for (const auto& [id, manager] : W().m_spk_managers) {
        EXPECT_NE(dynamic_cast<ExternalSignerScriptPubKeyMan*>(manager.get()), nullptr);
        EXPECT_FALSE(manager->HasPrivateKeys());
    }
    EXPECT_NE(Active(OutputType::BECH32, false).find("/84h/0h/0h]"), std::string::npos);
    EXPECT_NE(Active(OutputType::BECH32, false).find("/0/*)"), std::string::npos);
    EXPECT_NE(Active(OutputType::BECH32, true).find("/1/*)"), std::string::npos);
    EXPECT_EQ(Active(OutputType::BECH32M, false), "none");
    const auto dest = W().NewReceiveDestination(OutputType::BECH32, "");
    ASSERT_TRUE(dest);
    EXPECT_TRUE(W().IsMineDestination(*dest));

    // Stored in one committed transaction: a reload has the same managers,
    // again kept on the signer.
    const std::string receive = Active(OutputType::BECH32, false);
    // The path and the descriptor text are taken while the first wallet still holds them; after
    // the release a second wallet opens the same file.
    const std::filesystem::path file = m_file.File();
    m_file.Release();
    CWallet reloaded{nullptr, "",
                     std::make_unique<SQLiteDatabase>(file.parent_path(), file, DatabaseOptions{})};
    {
        WalletBatch batch{reloaded.Database()};
        ASSERT_EQ(batch.LoadAllRecords(&reloaded), DBErrors::Ok);
    }
    ASSERT_EQ(reloaded.m_spk_managers.size(), 2u);
    // Nothing here runs set-up on the reloaded wallet, so both the manager's class and its active
    // role must come from the stored records.
    auto* active =
        dynamic_cast<ExternalSignerScriptPubKeyMan*>(reloaded.ActiveManagerFor(OutputType::BECH32, false));
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->GetWalletDescriptor().descriptor->ToString(), receive);
}

TEST_F(SignerSetup, LaterDescriptorsOfATypeReplaceEarlierOnesAndUntypedAreSkipped)
{
    UseSigner("more");
    W().InitWalletFlags(SIGNER_FLAGS);
    // Four managers: receiving wpkh on /0 and on /2, change wpkh on /1, and the nested one on /3,
    // whose extra bracket closes sh(wpkh(...)).
    ASSERT_EQ(SetupError(), "none");
    // combo() is skipped; both receiving wpkh managers stay, the later active.
    EXPECT_EQ(W().m_spk_managers.size(), 4u);
    EXPECT_NE(Active(OutputType::BECH32, false).find("/2/*)"), std::string::npos);
    EXPECT_NE(Active(OutputType::P2SH_SEGWIT, false).find("/3/*))"), std::string::npos);
    EXPECT_NE(Active(OutputType::BECH32, true).find("/1/*)"), std::string::npos);
    for (const auto& [id, manager] : W().m_spk_managers) {
        auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get());
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->GetWalletDescriptor().descriptor->ToString().find("combo("), std::string::npos);
    }
}

TEST_F(SignerSetup, RefusedRepliesLeaveTheFileUntouched)
{
    struct Case
    {
        std::string mode;
        std::string error; // the start of the error text
        //! Managers made before the refusal stay in the (discarded) wallet.
        size_t managers_in_memory;
    };
    // The counts show how far set-up got: with "no-internal" one receiving manager was already
    // made, with "bad-descriptor" two good descriptors came before the bad one.
    const std::vector<Case> cases{
        {"not-object", "SetupDescriptorScriptPubKeyMans: Unexpected result", 0},
        {"no-internal", "SetupDescriptorScriptPubKeyMans: Unexpected result", 1},
        {"bad-descriptor", "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nonsense)\" (", 2},
        {"none", "No external signers found", 0},
        {"two", "More than one external signer found. Please connect only one at a time.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new file for each case, because managers left in memory by one refusal would spoil the
        // next count.
        WalletFile file;
        SelectChainParams(ChainType::Main);
        file.Wallet().InitWalletFlags(SIGNER_FLAGS);
        UseSigner(c.mode);
        std::string error = "none";
        try {
            file.Wallet().SetupDescriptorsIfUsable();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // Only the start is compared, as the parser's own text follows the open bracket. If
        // nothing is thrown, "none" matches no case.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_EQ(file.Wallet().m_spk_managers.size(), c.managers_in_memory);
        // Zero even where managers were made in memory: their records belong to a transaction that
        // is never committed.
        EXPECT_EQ(CountRecords(file.Wallet().Database(), DBKeys::WALLETDESCRIPTOR), 0);
        EXPECT_EQ(CountRecords(file.Wallet().Database(), DBKeys::ACTIVEEXTERNALSPK), 0);
    }
    W().InitWalletFlags(SIGNER_FLAGS);
    // An empty option counts as no signer configured, a different error from mode "none", where
    // the command runs but reports no device.
    gArgs.ForceSetOption("-signer", "");
    EXPECT_EQ(SetupError(), "restart zarnockd with -signer=<cmd>");
}

TEST_F(SignerSetup, TransactionFailures)
{
    W().InitWalletFlags(SIGNER_FLAGS);
    // A failed begin stops set-up before any manager exists, so the same wallet can be used again
    // for the commit failure.
    m_file.Db().fail_begin = true;
    EXPECT_EQ(SetupError(), "Error: cannot create db transaction for descriptors import");
    EXPECT_TRUE(W().m_spk_managers.empty());
    m_file.Db().fail_begin = false;
    m_file.Db().fail_commit = true;
    EXPECT_EQ(SetupError(), "Error: cannot commit db transaction for descriptors import");
    m_file.Db().fail_commit = false;
    // After a failed commit only the file is checked, since managers may already be in memory by
    // then.
    EXPECT_EQ(CountRecords(W().Database(), DBKeys::WALLETDESCRIPTOR), 0);
}

TEST_F(SignerSetup, WhoGetsManagers)
{
    // Without a signer, a blank wallet or one without private keys gets none;
    // a signer wallet asks its device whatever its other flags.
    struct Case
    {
        uint64_t flags;
        bool set_up;
        size_t managers;
    };
    // The third case keeps private keys enabled and still gets the device's two managers. The last
    // has no signer and makes its own: a receiving and a change manager for each of four output
    // types, eight in all.
    const std::vector<Case> cases{
        {WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK, false, 0},
        {WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, false, 0},
        {WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, true, 2},
        {SIGNER_FLAGS, true, 2},
        {WALLET_FLAG_DESCRIPTORS, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        WalletFile file;
        SelectChainParams(ChainType::Main);
        file.Wallet().m_keypool_size = 2;
        file.Wallet().InitWalletFlags(c.flags);
        EXPECT_EQ(file.Wallet().SetupDescriptorsIfUsable(), c.set_up);
        EXPECT_EQ(file.Wallet().m_spk_managers.size(), c.managers);
    }
}

} // namespace
