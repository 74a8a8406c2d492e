#include <wallet/rpc/wallet.h>

#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_loader.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/rescan.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class LoadingCommands : public LoaderTestBase<>
{
protected:
    UniValue Call(const std::string& name, const std::string& params, const std::string& uri = "/")
    {
        return CallWalletCommand(name, params, std::any{&m_context}, uri);
    }
    std::string Outcome(const std::string& name, const std::string& params, const std::string& uri = "/")
    {
        return RpcOutcome([&] { Call(name, params, uri); });
    }
    std::string Listed() { return Call("listwallets", "[]").to_json(); }
    //! The "wallet" member of the settings file, or "none".
    std::string StartupSetting()
    {
        const std::filesystem::path file{Node().Args().GetNetworkDataDir() / "settings.json"};
        if (!std::filesystem::exists(file)) return "none";
        std::ifstream in{file};
        UniValue settings{JsonValue(std::string(std::istreambuf_iterator<char>{in}, {}))};
        const UniValue& wallets{settings.lookup_key("wallet")};
        return wallets.is_null() ? "none" : wallets.to_json();
    }
};

const std::string DIFFERENT{
    "error -8: The RPC endpoint wallet and the wallet name parameter specify different wallets"};
const std::string NEITHER{
    "error -8: Either the RPC endpoint wallet or the wallet name parameter must be provided"};
const std::string NOT_LOADED{"error -18: Requested wallet does not exist or is not loaded"};

TEST_F(LoadingCommands, UnloadNameChecks)
{
    // Name conflicts are refused before any lookup, loaded or not.
    EXPECT_EQ(Outcome("unloadwallet", "[\"b\"]", "/wallet/a"), DIFFERENT);
    EXPECT_EQ(Outcome("unloadwallet", "[]"), NEITHER);
    EXPECT_EQ(Outcome("unloadwallet", "[null]"), NEITHER);
    EXPECT_EQ(Outcome("unloadwallet", "[\"a\"]"), NOT_LOADED);
    EXPECT_EQ(Outcome("unloadwallet", "[]", "/wallet/a"), NOT_LOADED);

    Create("a");
    EXPECT_EQ(Outcome("unloadwallet", "[\"b\"]", "/wallet/a"), DIFFERENT);
    // One wallet loaded: still no default for unloading.
    EXPECT_EQ(Outcome("unloadwallet", "[]"), NEITHER);
    EXPECT_EQ(Outcome("unloadwallet", "[\"A\"]"), NOT_LOADED);
    EXPECT_EQ(Listed(), "[\"a\"]");
}

TEST_F(LoadingCommands, UnloadByPathOrArgument)
{
    Create("a");
    Create("b");
    Create("c");
    EXPECT_EQ(Call("unloadwallet", "[]", "/wallet/a").to_json(), "{}");
    EXPECT_EQ(Listed(), "[\"b\",\"c\"]");
    EXPECT_EQ(Call("unloadwallet", "[\"b\"]", "/wallet/b").to_json(), "{}");
    EXPECT_EQ(Call("unloadwallet", "{\"wallet_name\":\"c\"}").to_json(), "{}");
    EXPECT_EQ(Listed(), "[]");
    EXPECT_EQ(Outcome("unloadwallet", "[\"c\"]"), NOT_LOADED);
}

TEST_F(LoadingCommands, UnloadDuringARescanIsRefused)
{
    auto wallet{Create("a")};
    WalletRescanReserver rescan{*wallet};
    ASSERT_TRUE(rescan.reserve());
    EXPECT_EQ(Outcome("unloadwallet", "[\"a\"]"),
              "error -4: Wallet is currently rescanning. Abort existing rescan or wait.");
    // The running scan keeps its slot and the wallet stays.
    EXPECT_TRUE(rescan.isReserved());
    EXPECT_EQ(Listed(), "[\"a\"]");
}

TEST_F(LoadingCommands, UnloadEditsTheStartupSettingOnlyWhenAsked)
{
    Call("createwallet", "{\"wallet_name\":\"a\",\"load_on_startup\":true}");
    Call("createwallet", "{\"wallet_name\":\"b\",\"load_on_startup\":true}");
    EXPECT_EQ(StartupSetting(), "[\"a\",\"b\"]");
    Call("unloadwallet", "[\"a\"]");
    EXPECT_EQ(StartupSetting(), "[\"a\",\"b\"]");
    Call("unloadwallet", "[\"b\", false]");
    EXPECT_EQ(StartupSetting(), "[\"a\"]");
}

// An unload returns only once every call that holds the wallet has ended;
// while it waits it holds neither the context's lock nor the wallet's, so
// the holding call finishes its work and other calls go on.
TEST_F(LoadingCommands, UnloadWaitsForTheCallsThatHoldTheWallet)
{
    Create("busy");
    Create("other");
    JSONRPCRequest in_flight;
    in_flight.uri = "/wallet/busy";
    in_flight.context = &m_context;
    std::shared_ptr<CWallet> held{GetWalletForJSONRPCRequest(in_flight)};

    std::atomic<bool> returned{false};
    UniValue unloaded;
    std::thread unloading{[&] {
        unloaded = Call("unloadwallet", "[\"busy\"]");
        returned = true;
    }};
    // The wallet has left the list: the unload is past its removal.
    while (Listed() != "[\"other\"]")
        std::this_thread::yield();
    // The holding call still works on its wallet under the wallet lock, and
    // calls on other wallets go on.
    {
        std::lock_guard lock{held->m_wallet_mutex};
        UniValue entry{UniValue::JOBJ};
        PushLastProcessedBlock(entry, *held);
        EXPECT_EQ(entry["lastprocessedblock"]["height"].read_int<int>(), Node().Tip()->nHeight);
    }
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/other")["walletname"].get_str(), "other");
    EXPECT_EQ(Outcome("getwalletinfo", "[]", "/wallet/busy"), NOT_LOADED);
    EXPECT_FALSE(returned);

    held.reset();
    unloading.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(unloaded.to_json(), "{}");
}

} // namespace
