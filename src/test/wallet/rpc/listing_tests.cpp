/*
 * Checks listwallets, which reports the wallets loaded in the context, and listwalletdir, which
 * reports the databases found under -walletdir. The first runs on a fixture that loads wallets,
 * the second on a temporary directory with no wallet context at all. For the directory tests,
 * files are put on disk first and the answer is then turned into a map from name to warnings.
 */
#include <wallet/rpc/wallet.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/files/fs.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class ListWallets : public WalletRpcTest
{
};

TEST_F(ListWallets, LoadedWalletsInTheOrderTheyWereAdded)
{
    EXPECT_EQ(Call("listwallets", "[]").to_json(), "[]");
    AddWallet("", 0, /*blank=*/true);
    AddWallet("w1", 0, /*blank=*/true);
    AddWallet("a/b", 0, /*blank=*/true);
    // Load order is kept: sorted names would put a/b before w1.
    EXPECT_EQ(Call("listwallets", "[]").to_json(), "[\"\",\"w1\",\"a/b\"]");
    // Any path: the command addresses no wallet.
    EXPECT_EQ(Call("listwallets", "[]", "/wallet/not%20loaded").to_json(), "[\"\",\"w1\",\"a/b\"]");
}

TEST_F(ListWallets, NeedsTheWalletContext)
{
    EXPECT_EQ(RpcOutcome([] { CallWalletCommand("listwallets", "[]", std::any{}); }),
              "error -32603: Wallet context not found");
}

// ---- listwalletdir ----

void WriteLegacyFile(const fs::path& path)
{
    // An output stream does not create directories, so the parent has to exist before the file is
    // opened.
    fs::create_directories(path.parent_path());
    std::string content(4096, '\0');
    // The length is given because the literal holds a zero byte; read as a plain C string it would
    // end after three bytes.
    const std::string magic{"\x62\x31\x05\x00", 4};
    // The four bytes land at offsets 12 to 15 and the rest of the 4096 bytes stays zero, which is
    // enough for the file to be listed as a legacy wallet.
    std::copy(magic.begin(), magic.end(), content.begin() + 12);
    std::ofstream{path, std::ios::binary}.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Opening the database is what creates the file, and the object lives only for this call, so it is
// gone before the directory is listed.
void MakeSQLiteWallet(const fs::path& dir) { SQLiteDatabase db{dir, dir / "wallet.dat", DatabaseOptions{}}; }

class ListWalletDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        // The option is process-wide, so it is set again for each test's own temporary directory.
        gArgs.ForceSetOption("-walletdir", fs::PathToUtf8(m_dir.Path()));
    }
    // Keying by name makes the checks independent of the order in which the directory is walked.
    std::map<std::string, UniValue> Listed()
    {
        const UniValue result{CallWalletCommand("listwalletdir", "[]", std::any{})};
        EXPECT_EQ(result.member_names(), std::vector<std::string>{"wallets"});
        std::map<std::string, UniValue> by_name;
        for (const UniValue& entry : result["wallets"].element_values()) {
            EXPECT_EQ(entry.member_names(), (std::vector<std::string>{"name", "warnings"}));
            by_name.emplace(entry["name"].get_str(), entry["warnings"]);
        }
        // emplace drops a second entry with the same name, so a duplicate would leave the map
        // smaller than the array.
        EXPECT_EQ(by_name.size(), result["wallets"].size());
        return by_name;
    }
    TempLogDir m_dir;
};

TEST_F(ListWalletDir, EmptyDirectory) { EXPECT_TRUE(Listed().empty()); }

TEST_F(ListWalletDir, CurrentAndLegacyDatabasesWithTheirWarnings)
{
    // A database directly in the wallet directory is listed under the empty name; the others go by
    // their path relative to it, such as sub/inner. The directory without a database must not
    // appear.
    MakeSQLiteWallet(m_dir.Path());
    MakeSQLiteWallet(m_dir.Path() / "w1");
    MakeSQLiteWallet(m_dir.Path() / "sub" / "inner");
    WriteLegacyFile(m_dir.Path() / "old" / "wallet.dat");
    fs::create_directories(m_dir.Path() / "not a wallet");

    const std::map<std::string, UniValue> listed{Listed()};
    std::vector<std::string> names;
    for (const auto& [name, warnings] : listed)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "old", "sub/inner", "w1"}));
    for (const char* current : {"", "sub/inner", "w1"}) {
        EXPECT_EQ(listed.at(current).to_json(), "[]") << current;
    }
    EXPECT_EQ(
        listed.at("old").to_json(),
        "[\"This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be "
        "loaded\"]");
}

TEST_F(ListWalletDir, NeedsNoWalletContextAndTakesNoArguments)
{
    // Any path and any context: the command looks at neither.
    int unrelated{0};
    EXPECT_EQ(
        RpcOutcome([&] { CallWalletCommand("listwalletdir", "[]", std::any{&unrelated}, "/wallet/x"); }),
        "ok");
    // Too many arguments answer with the help text.
    EXPECT_EQ(RpcOutcome([] {
                  CallWalletCommand("listwalletdir", "[1]", std::any{});
              }).rfind("error -1: listwalletdir\n", 0),
              0u);
}

} // namespace
