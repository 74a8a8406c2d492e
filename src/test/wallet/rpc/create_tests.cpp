/*
 * Runs createwallet with many argument sets and checks its answer, the wallets left loaded, the
 * files on disk and the startup setting. The fixture tests call the command in this process, and
 * wallets made by one call stay loaded for the later steps of the same test. Refusals are compared
 * as text such as "error -4: ..." and success as "ok". The failed-encryption test starts a child
 * program for each wallet instead, because the write faults are armed inside that program.
 */
#include <wallet/rpc/wallet.h>

#include <compat/spawn.h>
#include <test/fixtures/wallet_create_child.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/wallet/context.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

class CreateWalletCommand : public WalletCommandLoaderTest
{
protected:
    //! The stored flag word of the unloaded wallet `name`, as hex text.
    std::string StoredFlags(const std::string& name)
    {
        // The name must belong to a loaded wallet. If it does not, the check fails here and the
        // empty result cannot match a caller's expected text, which ends in a newline.
        std::shared_ptr<CWallet> wallet{FindLoadedWallet(m_context, name)};
        EXPECT_TRUE(wallet);
        if (!wallet) return "";
        // The path is taken before the unload: moving the pointer away leaves it null, and the
        // file is read only after the wallet has been given up.
        const std::filesystem::path file{wallet->Database().FilePath()};
        Unload(std::move(wallet));
        return RunSqlite3(file, "SELECT hex(value) FROM main WHERE key = x'05666c616773';").output;
    }
};

TEST_F(CreateWalletCommand, FlagsOfTheArgumentsInBitOrder)
{
    struct Case
    {
        std::string name;
        std::string args; // after the name, as named parameters
        std::string flags;
        std::string stored; // the unloaded file's flag word, low byte first
    };
    // Each argument sets one bit of the stored word. A plain wallet has 04 in the first byte
    // (last_hardened_xpub_cached) and 04 in the fifth (descriptor_wallet). avoid_reuse adds 1 to
    // the first byte, giving 05; in the fifth, disable_private_keys adds 1 and blank adds 2, so
    // "all" ends up with 05 and 4 + 2 + 1 = 07. The reported names follow the same order from the
    // lowest bit up, not the order of the arguments. An explicit false stores the same word as
    // leaving the argument out.
    const std::vector<Case> cases{
        {"plain", "", "[\"last_hardened_xpub_cached\",\"descriptor_wallet\"]", "0400000004000000"},
        {"blank", ",\"blank\":true", "[\"last_hardened_xpub_cached\",\"blank\",\"descriptor_wallet\"]",
         "0400000006000000"},
        {"watch", ",\"disable_private_keys\":true",
         "[\"last_hardened_xpub_cached\",\"disable_private_keys\",\"descriptor_wallet\"]",
         "0400000005000000"},
        {"reuse", ",\"avoid_reuse\":true",
         "[\"avoid_reuse\",\"last_hardened_xpub_cached\",\"descriptor_wallet\"]", "0500000004000000"},
        {"all", ",\"avoid_reuse\":true,\"blank\":true,\"disable_private_keys\":true,\"descriptors\":null",
         "[\"avoid_reuse\",\"last_hardened_xpub_cached\",\"disable_private_keys\",\"blank\",\"descriptor_"
         "wallet\"]",
         "0500000007000000"},
        {"falses",
         ",\"avoid_reuse\":false,\"blank\":false,\"disable_private_keys\":false,\"descriptors\":true",
         "[\"last_hardened_xpub_cached\",\"descriptor_wallet\"]", "0400000004000000"},
    };
    for (const Case& c : cases) {
        const UniValue created{Call("createwallet", "{\"wallet_name\":\"" + c.name + "\"" + c.args + "}")};
        // No warnings: no member at all.
        EXPECT_EQ(created.to_json(), "{\"name\":\"" + c.name + "\"}");
        // Several wallets are loaded by now, so the path selects which one answers.
        EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/" + c.name)["flags"].to_json(), c.flags) << c.name;
    }
    // A second pass, because StoredFlags unloads the wallet and getwalletinfo needs it loaded. The
    // newline is the one the sqlite3 output ends with.
    for (const Case& c : cases) {
        EXPECT_EQ(StoredFlags(c.name), c.stored + "\n") << c.name;
    }
}

TEST_F(CreateWalletCommand, RefusalsBeforeAnyFileIsMade)
{
    const std::string legacy{
        "error -4: descriptors argument must be set to \"true\"; it is no longer possible to create a legacy "
        "wallet."};
    const std::string passphrase_conflict{"error -4: Passphrase provided but private keys are disabled. A "
                                          "passphrase is only used to encrypt private "
                                          "keys, so cannot be used for wallets with private keys disabled."};
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // The first three rows also fix the order of the checks: descriptors=false is reported even
    // when the name is empty or when a passphrase meets disabled private keys, so it is tested
    // before both. The later rows leave descriptors out and so reach those other refusals.
    const std::vector<Case> cases{
        {"[\"w\", false, false, null, false, false]", legacy},
        {"[\"\", false, false, null, false, false]", legacy},
        {"[\"w\", true, false, \"secret\", false, false]", legacy},
        {"[\"\"]", "error -8: Wallet name cannot be empty"},
        {"[\"w\", true, false, \"secret\"]", passphrase_conflict},
        {"{\"wallet_name\":\"w\",\"external_signer\":true}",
         "error -4: Private keys must be disabled when using an external signer"},
        {"[5]",
         "error -3: Wrong type passed:\n{\n    \"Position 1 (wallet_name)\": \"JSON value of type number is "
         "not of expected type string\"\n}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("createwallet", c.params), c.outcome) << c.params;
    }
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // details after the prefix are not compared.
    EXPECT_EQ(Outcome("createwallet", "[\"w\", \"yes\"]").rfind("error -3: Wrong type passed:", 0), 0u);
    // Checked once after all the refusals: a single one that left a file or a loaded wallet behind
    // would show here.
    EXPECT_TRUE(ListDir(WalletDir()).empty());
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
}

TEST_F(CreateWalletCommand, PassphrasesEmptyAndGiven)
{
    const std::string empty_warning{"Empty string given as passphrase, wallet will not be encrypted."};
    EXPECT_EQ(Call("createwallet", "{\"wallet_name\":\"e\",\"passphrase\":\"\"}").to_json(),
              "{\"name\":\"e\",\"warnings\":[\"" + empty_warning + "\"]}");
    // A null unlocked_until marks an unencrypted wallet; an encrypted but locked one reports 0, as
    // "enc" does below.
    EXPECT_TRUE(Call("getwalletinfo", "[]", "/wallet/e")["unlocked_until"].is_null());
    // An empty passphrase is no passphrase, also beside disabled private keys.
    EXPECT_EQ(Call("createwallet", "[\"ew\", true, false, \"\"]").to_json(),
              "{\"name\":\"ew\",\"warnings\":[\"" + empty_warning + "\"]}");

    EXPECT_EQ(Call("createwallet", "{\"wallet_name\":\"enc\",\"passphrase\":\"p4ss w0rd\"}").to_json(),
              "{\"name\":\"enc\"}");
    const UniValue info{Call("getwalletinfo", "[]", "/wallet/enc")};
    EXPECT_EQ(info["unlocked_until"].to_json(), "0");
    std::shared_ptr<CWallet> wallet{FindLoadedWallet(m_context, "enc")};
    ASSERT_TRUE(wallet);
    EXPECT_TRUE(wallet->IsWalletLocked());
    const std::string text{"p4ss w0rd"};
    // Unlocking with the same text shows that the wallet was encrypted under exactly this
    // passphrase, space included.
    EXPECT_TRUE(wallet->UnlockWithPassphrase(SecureString(text.begin(), text.end())));
}

// A passphrase at the size limit encrypts the new wallet; one byte more,
// or the size that once exhausted the locked memory, is refused with the
// limit named and no wallet made.
TEST_F(CreateWalletCommand, PassphrasesUpToTheSizeLimit)
{
    const std::string too_long{"error -8: Passphrase is too long (more than 65536 bytes)"};
    for (const size_t size : {size_t{65537}, size_t{262144}}) {
        const std::string text(size, 'p');
        EXPECT_EQ(Outcome("createwallet", "[\"big\", false, false, \"" + text + "\"]"), too_long) << size;
    }
    EXPECT_FALSE(std::filesystem::exists(WalletDir() / "big"));
    const std::string text(65536, 'p');
    // The limit is inclusive: 65536 bytes pass where 65537 were refused above.
    EXPECT_EQ(Outcome("createwallet", "[\"limit\", false, false, \"" + text + "\"]"), "ok");
    std::shared_ptr<CWallet> wallet{FindLoadedWallet(m_context, "limit")};
    ASSERT_TRUE(wallet);
    EXPECT_TRUE(wallet->IsWalletLocked());
    EXPECT_TRUE(wallet->UnlockWithPassphrase(SecureString(text.begin(), text.end())));
}

TEST_F(CreateWalletCommand, AnExistingNameIsRefused)
{
    Call("createwallet", "[\"taken\"]");
    const std::string outcome{Outcome("createwallet", "[\"taken\"]")};
    // Only the fixed beginning is compared; the cause that follows it is left open.
    EXPECT_EQ(outcome.rfind("error -4: Wallet file verification failed. ", 0), 0u) << outcome;
    EXPECT_EQ(CopyLoadedWallets(m_context).size(), 1u);
}

// The steps build on one another, since they share one setting. Leaving the argument out keeps it
// at "none", true adds the name, and false or null for another wallet leaves the list holding "on"
// as it was.
TEST_F(CreateWalletCommand, LoadOnStartupEditsTheSettingsFile)
{
    Call("createwallet", "{\"wallet_name\":\"untouched\"}");
    EXPECT_EQ(StartupSetting(), "none");
    Call("createwallet", "{\"wallet_name\":\"on\",\"load_on_startup\":true}");
    EXPECT_EQ(StartupSetting(), "[\"on\"]");
    Call("createwallet", "{\"wallet_name\":\"off\",\"load_on_startup\":false}");
    EXPECT_EQ(StartupSetting(), "[\"on\"]");
    Call("createwallet", "{\"wallet_name\":\"null\",\"load_on_startup\":null}");
    EXPECT_EQ(StartupSetting(), "[\"on\"]");
}

TEST_F(CreateWalletCommand, ThePassphraseReachesNoLogLineAndNoError)
{
    LogCapture log;
    ASSERT_TRUE(GetGlobalLogger().EnableCategory("all"));
    const std::string marker{"Marker-Passphrase-7f3a"};
    std::vector<std::string> outcomes;
    // The calls take the marker down different paths: a successful encryption, a name that now
    // exists, disabled private keys, an empty name, descriptors=false, and a wrong type in the
    // argument after the passphrase.
    outcomes.push_back(Outcome("createwallet", "[\"enc\", false, false, \"" + marker + "\"]"));
    outcomes.push_back(Outcome("createwallet", "[\"enc\", false, false, \"" + marker + "\"]"));
    outcomes.push_back(Outcome("createwallet", "[\"w\", true, false, \"" + marker + "\"]"));
    outcomes.push_back(Outcome("createwallet", "[\"\", false, false, \"" + marker + "\"]"));
    outcomes.push_back(Outcome("createwallet", "[\"w\", false, false, \"" + marker + "\", false, false]"));
    outcomes.push_back(Outcome("createwallet", "[\"w\", false, false, \"" + marker + "\", \"x\"]"));
    EXPECT_EQ(outcomes.front(), "ok");
    for (const std::string& outcome : outcomes)
        EXPECT_EQ(outcome.find(marker), std::string::npos) << outcome;
    const std::vector<std::string> lines{log.Lines()};
    // Without any captured line the search below would pass without having tested anything.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
}

std::string RunCreateWalletChild(const std::filesystem::path& wallets, const std::string& name, bool fail)
{
    return wallet_test::RunWalletCreateChild(CREATEWALLET_CHILD, wallets, name, fail);
}

// A wallet whose encryption fails leaves no file with its plain keys behind.
TEST(CreateWalletEncryptionFailure, AnswersMinus16AndLeavesNoWalletFile)
{
    TempLogDir dir;
    const std::filesystem::path wallets{dir.Path() / "wallets"};
    std::filesystem::create_directories(wallets);
    // The run without faults proves that the child can create an encrypted wallet, so the failure
    // below comes from the faults alone.
    EXPECT_EQ(RunCreateWalletChild(wallets, "fine", false), "ok\n");
    EXPECT_TRUE(ListDir(wallets / "fine").contains("wallet.dat"));
    // The answer says nothing was kept, naming the file and its cause.
    const std::string answer{RunCreateWalletChild(wallets, "gone", true)};
    // The text in the parentheses is the cause of the failed write and is not compared.
    EXPECT_TRUE(
        answer.starts_with("error -16: Error: Wallet created but failed to encrypt. Nothing of the wallet "
                           "was kept, so that no key of it is left on disk unencrypted: the wallet file " +
                           (wallets / "gone" / "wallet.dat").string() + " could not be written ("))
        << answer;
    // Not even the directory of "gone" remains, while the earlier wallet is untouched.
    EXPECT_EQ(ListDir(wallets), std::set<std::string>{"fine"});
}

TEST_F(CreateWalletCommand, NeedsTheWalletContext)
{
    // The empty std::any takes the place of the context pointer, so the call fails although its
    // arguments are valid.
    EXPECT_EQ(RpcOutcome([] { CallWalletCommand("createwallet", "[\"w\"]", std::any{}); }),
              "error -32603: Wallet context not found");
}

} // namespace
