#include <wallet/rpc/wallet.h>

#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/startup.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class LoadingCommands : public WalletCommandLoaderTest
{
protected:
    std::string Listed() { return Call("listwallets", "[]").to_json(); }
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

// From the end of a snapshot's background validation until the node has
// queued each loaded wallet's catch-up, an unload is refused as while that
// catch-up is due: unloaded, the wallet would lose the hold on the blocks
// it is to read. Once the catch-up has run, the unload goes on.
TEST_F(LoadingCommands, UnloadBeforeTheCatchUpAfterValidationIsQueuedIsRefused)
{
    const auto set_untold = [](bool untold) {
        MainLock lock{cs_main};
        Node().Context().chainman->m_completion_untold = untold;
    };
    Create("a");
    set_untold(true);
    EXPECT_EQ(Outcome("unloadwallet", "[\"a\"]"), "error -4: " + NodeScanDueText("a"));
    EXPECT_EQ(Listed(), "[\"a\"]");
    // Without a scheduler the catch-up runs at once.
    CatchUpLoadedWallets(m_context);
    set_untold(false);
    EXPECT_EQ(Call("unloadwallet", "[\"a\"]").to_json(), "{}");
    EXPECT_EQ(Listed(), "[]");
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

TEST_F(LoadingCommands, LoadAfterUnload)
{
    Call("createwallet", "[\"a\"]");
    Call("createwallet", "[\"sub/b\"]");
    Call("unloadwallet", "[\"a\"]");
    Call("unloadwallet", "[\"sub/b\"]");
    EXPECT_EQ(Call("loadwallet", "[\"sub/b\"]").to_json(), "{\"name\":\"sub/b\"}");
    EXPECT_EQ(Call("loadwallet", "{\"filename\":\"a\"}").to_json(), "{\"name\":\"a\"}");
    EXPECT_EQ(Listed(), "[\"sub/b\",\"a\"]");
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/sub%2Fb")["walletname"].get_str(), "sub/b");
}

TEST_F(LoadingCommands, LoadFailuresByStatus)
{
    Call("createwallet", "[\"a\"]");
    EXPECT_EQ(Outcome("loadwallet", "[\"a\"]"), "error -35: Wallet \"a\" is already loaded.");
    const std::set<std::string> before{ListDir(WalletDir())};

    const std::string missing{Outcome("loadwallet", "[\"missing\"]")};
    EXPECT_EQ(missing.rfind("error -18: Wallet file verification failed. ", 0), 0u) << missing;
    const std::string bad_path{Outcome("loadwallet", "[\"./a\"]")};
    EXPECT_EQ(bad_path.rfind("error -4: ", 0), 0u) << bad_path;
    // A legacy wallet can only be migrated.
    std::filesystem::create_directories(WalletDir() / "old");
    {
        std::string content(4096, '\0');
        const std::string magic{"\x62\x31\x05\x00", 4};
        std::copy(magic.begin(), magic.end(), content.begin() + 12);
        std::ofstream{WalletDir() / "old" / "wallet.dat", std::ios::binary}.write(
            content.data(), static_cast<std::streamsize>(content.size()));
    }
    const std::string legacy{Outcome("loadwallet", "[\"old\"]")};
    EXPECT_EQ(legacy.rfind("error -18: ", 0), 0u) << legacy;

    EXPECT_EQ(Outcome("loadwallet", "[]").rfind("error -1: loadwallet ", 0), 0u);
    EXPECT_EQ(Outcome("loadwallet", "[7]").rfind("error -3: Wrong type passed:", 0), 0u);
    EXPECT_EQ(Outcome("loadwallet", "[\"a\", \"yes\"]").rfind("error -3: Wrong type passed:", 0), 0u);
    // Nothing was made on disk but the legacy directory, and nothing loaded.
    std::set<std::string> after{ListDir(WalletDir())};
    after.erase("old");
    EXPECT_EQ(after, before);
    EXPECT_EQ(Listed(), "[\"a\"]");
}

TEST_F(LoadingCommands, LoadEditsTheStartupSettingOnlyWhenAsked)
{
    for (const char* name : {"a", "b", "c"}) {
        Call("createwallet", std::string{"[\""} + name + "\"]");
        Call("unloadwallet", std::string{"[\""} + name + "\"]");
    }
    EXPECT_EQ(StartupSetting(), "none");
    Call("loadwallet", "[\"a\", true]");
    Call("loadwallet", "[\"b\", true]");
    EXPECT_EQ(StartupSetting(), "[\"a\",\"b\"]");
    Call("loadwallet", "[\"c\"]");
    EXPECT_EQ(StartupSetting(), "[\"a\",\"b\"]");
    Call("unloadwallet", "[\"a\"]");
    Call("loadwallet", "[\"a\", false]");
    EXPECT_EQ(StartupSetting(), "[\"b\"]");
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
        LockGuard lock{held->m_wallet_mutex};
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

// Sixteen clients load, unload and query two wallets at once. Every call
// ends with a result or one of the refusals that a race between them
// explains; none deadlocks, and both wallets load again afterwards.
TEST_F(LoadingCommands, ManyClientsLoadUnloadAndQueryTwoWallets)
{
    for (const char* name : {"a", "b"}) {
        Call("createwallet", std::string{"[\""} + name + "\"]");
    }
    const std::set<std::string> explained{
        "error -35: Wallet \"a\" is already loaded.",
        "error -35: Wallet \"b\" is already loaded.",
        NOT_LOADED,
        "error -4: Wallet is currently rescanning. Abort existing rescan or wait.",
        "error -4: Wallet already loading.",
        "error -1: Requested wallet already unloaded",
    };
    std::atomic<int> ok_calls{0};
    Mutex unexplained_mutex;
    std::vector<std::string> unexplained;
    std::vector<std::thread> clients;
    for (int client = 0; client < 16; ++client) {
        clients.emplace_back([&, client] {
            for (int step = 0; step < 40; ++step) {
                const std::string name{(client + step) % 2 ? "a" : "b"};
                std::string outcome;
                switch ((client * 7 + step) % 5) {
                case 0:
                    outcome = Outcome("loadwallet", "[\"" + name + "\"]");
                    break;
                case 1:
                    outcome = Outcome("unloadwallet", "[\"" + name + "\"]");
                    break;
                case 2:
                    outcome = Outcome("listwallets", "[]");
                    break;
                default:
                    outcome = Outcome("getwalletinfo", "[]", "/wallet/" + name);
                    break;
                }
                if (outcome == "ok") {
                    ++ok_calls;
                } else if (!explained.contains(outcome) &&
                           outcome.rfind("error -18: Wallet file verification failed. ", 0) != 0 &&
                           outcome.rfind("error -4: Wallet file verification failed. ", 0) != 0) {
                    LockGuard lock{unexplained_mutex};
                    unexplained.push_back(outcome);
                }
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(unexplained, std::vector<std::string>{});
    EXPECT_GT(ok_calls.load(), 0);

    for (const char* name : {"a", "b"}) {
        Outcome("unloadwallet", std::string{"[\""} + name + "\"]");
        EXPECT_EQ(Call("loadwallet", std::string{"[\""} + name + "\"]")["name"].get_str(), name);
    }
}

} // namespace
