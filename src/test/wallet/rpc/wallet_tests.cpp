#include <wallet/rpc/wallet.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <node/rpc/server.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/files/fs.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

TEST(WalletRpcCommands, RowsMatchTheirMethods)
{
    const std::span<const CRPCCommand> rows{WalletRpcCommands()};
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(WalletRpcCommands().data(), rows.data());
    EXPECT_EQ(WalletRpcCommands().size(), rows.size());
    for (const CRPCCommand& row : rows) {
        ASSERT_NE(row.method_factory, nullptr) << row.name;
        const RPCMethod method{row.method_factory()};
        EXPECT_EQ(row.name, method.m_name);
        EXPECT_EQ(row.arg_names, method.ListArgNames()) << row.name;
        EXPECT_EQ(row.command_id, reinterpret_cast<intptr_t>(row.method_factory)) << row.name;
        EXPECT_EQ(row.category, row.name == "fundrawtransaction" ? "rawtransactions" : "wallet");
    }
}

//! The wallet table's order, of which the built rows keep a subsequence.
const std::vector<std::string> TABLE_ORDER{
    "fundrawtransaction",
    "abandontransaction",
    "abortrescan",
    "addhdkey",
    "backupwallet",
    "bumpfee",
    "psbtbumpfee",
    "createwallet",
    "createwalletdescriptor",
    "derivehdkey",
    "restorewallet",
    "encryptwallet",
    "exportwatchonlywallet",
    "getaddressesbylabel",
    "getaddressinfo",
    "getbalance",
    "gethdkeys",
    "getnewaddress",
    "getrawchangeaddress",
    "getreceivedbyaddress",
    "getreceivedbylabel",
    "gettransaction",
    "getbalances",
    "getwalletinfo",
    "importdescriptors",
    "importprunedfunds",
    "keypoolrefill",
    "listaddressgroupings",
    "listdescriptors",
    "listlabels",
    "listlockunspent",
    "listreceivedbyaddress",
    "listreceivedbylabel",
    "listsinceblock",
    "listtransactions",
    "listunspent",
    "listwalletdir",
    "listwallets",
    "loadwallet",
    "lockunspent",
    "migratewallet",
    "removeprunedfunds",
    "rescanblockchain",
    "send",
    "sendmany",
    "sendtoaddress",
    "setlabel",
    "setwalletflag",
    "signmessage",
    "signrawtransactionwithwallet",
    "simulaterawtransaction",
    "sendall",
    "unloadwallet",
    "walletcreatefundedpsbt",
    "walletdisplayaddress",
    "walletlock",
    "walletpassphrase",
    "walletpassphrasechange",
    "walletprocesspsbt",
};

TEST(WalletRpcCommands, RowsKeepTheTableOrder)
{
    ASSERT_EQ(TABLE_ORDER.size(), 59u);
    size_t position{0};
    for (const CRPCCommand& row : WalletRpcCommands()) {
        const auto found{std::find(TABLE_ORDER.begin() + static_cast<std::ptrdiff_t>(position),
                                   TABLE_ORDER.end(), row.name)};
        ASSERT_NE(found, TABLE_ORDER.end()) << row.name << " is out of order or unknown";
        position = static_cast<size_t>(found - TABLE_ORDER.begin()) + 1;
    }
}

// ---- listwalletdir ----

void WriteLegacyFile(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::string content(4096, '\0');
    const std::string magic{"\x62\x31\x05\x00", 4};
    std::copy(magic.begin(), magic.end(), content.begin() + 12);
    std::ofstream{path, std::ios::binary}.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void MakeSQLiteWallet(const fs::path& dir) { SQLiteDatabase db{dir, dir / "wallet.dat", DatabaseOptions{}}; }

class ListWalletDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        gArgs.ForceSetOption("-walletdir", fs::PathToUtf8(m_dir.Path()));
    }
    std::map<std::string, UniValue> Listed()
    {
        const UniValue result{CallWalletCommand("listwalletdir", "[]", std::any{})};
        EXPECT_EQ(result.member_names(), std::vector<std::string>{"wallets"});
        std::map<std::string, UniValue> by_name;
        for (const UniValue& entry : result["wallets"].element_values()) {
            EXPECT_EQ(entry.member_names(), (std::vector<std::string>{"name", "warnings"}));
            by_name.emplace(entry["name"].get_str(), entry["warnings"]);
        }
        EXPECT_EQ(by_name.size(), result["wallets"].size());
        return by_name;
    }
    TempLogDir m_dir;
};

TEST_F(ListWalletDir, EmptyDirectory) { EXPECT_TRUE(Listed().empty()); }

TEST_F(ListWalletDir, CurrentAndLegacyDatabasesWithTheirWarnings)
{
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
