/*
 * Checks the table of wallet RPC commands that WalletRpcCommands returns. Each row is compared
 * with the method its own factory builds, and the row names are then compared with TABLE_ORDER,
 * first for relative order and then for exact equality. A command that is added, removed or moved
 * therefore needs the same change in TABLE_ORDER and in its expected count.
 */
#include <wallet/rpc/wallet.h>

#include <node/rpc/server.h>
#include <test/fixtures/wallet_rpc_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

TEST(WalletRpcCommands, RowsMatchTheirMethods)
{
    const std::span<const CRPCCommand> rows{WalletRpcCommands()};
    ASSERT_FALSE(rows.empty());
    // Repeated calls must give the same storage, not a fresh copy, so rows from separate calls are
    // the same objects.
    EXPECT_EQ(WalletRpcCommands().data(), rows.data());
    EXPECT_EQ(WalletRpcCommands().size(), rows.size());
    for (const CRPCCommand& row : rows) {
        // An assertion rather than an expectation, because the next step calls through this
        // pointer.
        ASSERT_NE(row.method_factory, nullptr) << row.name;
        const RPCMethod method{row.method_factory()};
        EXPECT_EQ(row.name, method.m_name);
        EXPECT_EQ(row.arg_names, method.ListArgNames()) << row.name;
        // The id is the address of the factory function stored as an integer, which ties each row
        // to its method.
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
        // The search starts just after the previous match, so a repeated or misplaced row is not
        // found. For example, "fundrawtransaction" matches at 0 and moves position to 1; a second
        // one would be searched from 1 and reach the end.
        const auto found{std::find(TABLE_ORDER.begin() + static_cast<std::ptrdiff_t>(position),
                                   TABLE_ORDER.end(), row.name)};
        ASSERT_NE(found, TABLE_ORDER.end()) << row.name << " is out of order or unknown";
        position = static_cast<size_t>(found - TABLE_ORDER.begin()) + 1;
    }
}

TEST(WalletRpcCommands, EveryRowOfTheTableIsBuilt)
{
    std::vector<std::string> names;
    for (const CRPCCommand& row : WalletRpcCommands())
        names.push_back(row.name);
    // Stricter than the order test, which would accept a table with rows left out; here the lists
    // must be equal.
    EXPECT_EQ(names, TABLE_ORDER);
}

} // namespace
