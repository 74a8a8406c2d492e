/*
 * Tests migratewallet, which turns a legacy wallet into descriptor wallets and keeps a backup of
 * the original. The tests write legacy files into the fixture's wallet directory, call the
 * command, then check the JSON answer, the loaded list, the startup setting or the kind of file on
 * disk. The clock is held at NOW, so the backup path, which contains the time, can be written out
 * in full. After several refusals the wallet file is checked to be still in the legacy format.
 */
#include <wallet/rpc/wallet.h>

#include <test/fixtures/legacy_wallet_records.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/time/time.h>
#include <wallet/db/dbfiles.h>
#include <wallet/wallet/context.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

// In seconds; it is the timestamp part of the expected backup names.
constexpr int64_t NOW{1800000000};

class MigrateCommand : public WalletCommandLoaderTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the changes made here sit inside
        // its lifetime.
        WalletCommandLoaderTest::SetUp();
        m_context.args = &gArgs;
        SetMockTime(std::chrono::seconds{NOW});
    }
    void TearDown() override
    {
        // The mocked time is process-wide and must not stay at NOW for later tests.
        SetMockTime(std::chrono::seconds{0});
        WalletCommandLoaderTest::TearDown();
    }
    /** A legacy wallet holding one key and one watched script. */
    void WriteLegacy(const std::string& name, const std::string& passphrase = "")
    {
        LegacyWalletRecords records;
        // An empty passphrase means an unencrypted wallet. Otherwise Encrypt has to run before
        // AddCryptedKey, since the key can be stored encrypted only once there is encryption to
        // use.
        if (passphrase.empty()) {
            records.AddKey(LegacyKey(1));
        } else {
            records.Encrypt(SecureString{passphrase.begin(), passphrase.end()});
            records.AddCryptedKey(LegacyKey(1));
        }
        // The script belongs to key 3, whose private key is not written. Migration therefore has
        // something it can watch but not spend, and moves it to a second wallet with the suffix
        // _watchonly.
        records.AddWatch(P2WPKH(LegacyKey(3).DerivePubKey()));
        records.WriteTo(WalletDir() / name / "wallet.dat");
    }
    // For w1 this gives w1_1800000000.legacy.bak, directly in the wallet directory and not in the
    // wallet's own subdirectory.
    std::string Backup(const std::string& name) const
    {
        return (WalletDir() / (name + "_" + std::to_string(NOW) + ".legacy.bak")).string();
    }
    //! The path as a JSON string (the test paths need no escapes).
    static std::string Quoted(const std::string& path) { return "\"" + path + "\""; }
    std::string Listed() { return Call("listwallets", "[]").to_json(); }
};

TEST_F(MigrateCommand, HelpDescribesTheCommand)
{
    const std::string help{WalletCommandHelp("migratewallet")};
    // The fragments are searched independently, so their order in the help is not checked, but the
    // line breaks inside each one are.
    for (const std::string& part : {
             std::string{"Migrate the wallet to a descriptor wallet.\nA new wallet backup will need to be made.\n\n"
                         "The migration process will create a backup of the wallet before migrating. This backup\n"
                         "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the "
                         "directory\nfor this wallet. In the event of an incorrect migration, the backup can be "
                         "restored using restorewallet.\nEncrypted wallets must have the passphrase provided as an "
                         "argument to this call.\n\nThis RPC may take a long time to complete. Increasing the RPC "
                         "client timeout is recommended."},
             std::string{"The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two "
                         "must be identical."},
             std::string{"The wallet passphrase"},
             std::string{"Load the wallet after migration."},
             std::string{"The name of the migrated wallet containing solvable but not watched scripts"},
             std::string{"The location of the backup of the original wallet"},
         }) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}

TEST_F(MigrateCommand, MigratesTheWalletOfThePathOrTheArgument)
{
    WriteLegacy("w1");
    WriteLegacy("w2");
    WriteLegacy("w3");
    // The wallet is not loaded at this point: the path only supplies the name to migrate.
    EXPECT_EQ(Call("migratewallet", "[]", "/wallet/w1").to_json(),
              "{\"wallet_name\":\"w1\",\"watchonly_name\":\"w1_watchonly\",\"backup_path\":" +
                  Quoted(Backup("w1")) + "}");
    // Naming the wallet twice is accepted as long as both names agree.
    EXPECT_EQ(Call("migratewallet", "[\"w2\"]", "/wallet/w2").to_json(),
              "{\"wallet_name\":\"w2\",\"watchonly_name\":\"w2_watchonly\",\"backup_path\":" +
                  Quoted(Backup("w2")) + "}");
    // With load_wallet left out, both resulting wallets are loaded, the main one before its
    // watch-only companion.
    EXPECT_EQ(Listed(), R"(["w1","w1_watchonly","w2","w2_watchonly"])");
    EXPECT_TRUE(std::filesystem::exists(Backup("w1")));
    // The backup is still in the legacy format, so it is a copy from before the migration and not
    // of its result.
    EXPECT_TRUE(IsBDBFile(Backup("w1")));

    EXPECT_EQ(Outcome("migratewallet", "[\"w3\"]", "/wallet/w1"),
              "error -8: The RPC endpoint wallet and the wallet name parameter specify different wallets");
    // Four wallets are loaded here, yet the command does not choose one by itself.
    EXPECT_EQ(Outcome("migratewallet", "[]"),
              "error -8: Either the RPC endpoint wallet or the wallet name parameter must be provided");
    // A loaded wallet is a descriptor wallet already.
    EXPECT_EQ(Outcome("migratewallet", "[\"w1\"]"), "error -4: Error: This wallet is already a descriptor wallet");
    EXPECT_EQ(Outcome("migratewallet", "[\"nothing\"]"), "error -4: Error: Wallet does not exist");
    // The third argument must be a boolean. Only the first nine characters, the error code with
    // its colon, are compared.
    EXPECT_EQ(Outcome("migratewallet", "[\"w3\", null, \"yes\"]").substr(0, 9), "error -3:");
    EXPECT_TRUE(IsBDBFile(WalletDir() / "w3" / "wallet.dat"));
}

TEST_F(MigrateCommand, WithoutLoadingNothingIsLoadedAndTheNameLeavesTheStartupList)
{
    WriteLegacy("w");
    // The setting starts with the migrated name and an unrelated one, so the later check shows
    // that only w is removed and that other stays.
    Node().Chain().overwriteStoredSetting("wallet", JsonValue(R"(["w","other"])"));
    EXPECT_EQ(Call("migratewallet", R"({"wallet_name":"w","load_wallet":false})").to_json(),
              "{\"wallet_name\":\"w\",\"watchonly_name\":\"w_watchonly\",\"backup_path\":" +
                  Quoted(Backup("w")) + "}");
    EXPECT_EQ(Listed(), "[]");
    EXPECT_EQ(StartupSetting(), R"(["other"])");
    // Both wallets load afterwards as descriptor wallets.
    EXPECT_EQ(Call("loadwallet", "[\"w\"]").to_json(), "{\"name\":\"w\"}");
    EXPECT_EQ(Call("loadwallet", "[\"w_watchonly\"]").to_json(), "{\"name\":\"w_watchonly\"}");
}

TEST_F(MigrateCommand, EncryptedWalletTakesItsPassphrase)
{
    WriteLegacy("enc", "secret words");
    const std::string wrong{
        "error -4: Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."};
    // A missing, an empty and a wrong passphrase give the same message. The wrong one is the
    // beginning of the right one, so a partial match does not count.
    EXPECT_EQ(Outcome("migratewallet", "[\"enc\"]"), wrong);
    EXPECT_EQ(Outcome("migratewallet", "[\"enc\", \"\"]"), wrong);
    EXPECT_EQ(Outcome("migratewallet", "[\"enc\", \"secret\"]"), wrong);
    // The failed attempts left the legacy file in place, which is what lets the next call succeed
    // with the full passphrase.
    EXPECT_TRUE(IsBDBFile(WalletDir() / "enc" / "wallet.dat"));
    const UniValue result{Call("migratewallet", "[\"enc\", \"secret words\"]")};
    EXPECT_EQ(result.lookup_key("wallet_name").get_str(), "enc");
    EXPECT_EQ(Listed(), R"(["enc","enc_watchonly"])");
}

// The passphrase of a legacy wallet may be as long as one block of locked
// memory holds; a longer one is refused naming that limit.
TEST_F(MigrateCommand, ALongPassphraseMigratesItsWallet)
{
    // 100,000 bytes is below the limit of 262,143, while 262,144 is one above it. The longer text
    // is refused with -8 for its length and not with the -4 of a failed decryption.
    const std::string text(100000, 'm');
    WriteLegacy("long", text);
    EXPECT_EQ(Outcome("migratewallet", "[\"long\", \"" + std::string(262144, 'm') + "\"]"),
              "error -8: Passphrase is too long (more than 262143 bytes)");
    EXPECT_TRUE(IsBDBFile(WalletDir() / "long" / "wallet.dat"));
    const UniValue result{Call("migratewallet", "[\"long\", \"" + text + "\"]")};
    EXPECT_EQ(result.lookup_key("wallet_name").get_str(), "long");
    EXPECT_EQ(Listed(), R"(["long","long_watchonly"])");
}

// Uses no fixture: the empty std::any carries no wallet context, and the command ends with that
// error.
TEST(MigrateCommandContext, NoWalletContext)
{
    EXPECT_EQ(RpcOutcome([] { CallWalletCommand("migratewallet", "[\"w\"]", std::any{}); }),
              "error -32603: Wallet context not found");
}

} // namespace
