#include <wallet/interfaces/wallet_loader.h>

#include <common/options/args.h>
#include <common/rpc/request.h>
#include <node/rpc/server.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_chain.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>
#include <wallet/interfaces/wallet.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

//! What the test commands saw of the requests routed to them.
struct Seen
{
    std::vector<const wallet::WalletContext*> contexts;
    std::vector<std::string> uris;
};
Seen g_seen;

bool RecordRequest(const JSONRPCRequest& request, UniValue& result, bool)
{
    const auto* context{std::any_cast<wallet::WalletContext*>(&request.context)};
    g_seen.contexts.push_back(context ? *context : nullptr);
    g_seen.uris.push_back(request.uri);
    result = UniValue{request.method_name};
    return true;
}

const std::vector<CRPCCommand>& TestCommands()
{
    static const std::vector<CRPCCommand> commands{
        CRPCCommand{"wallet", "loadertestfirst", RecordRequest, {}, 1},
        CRPCCommand{"wallet", "loadertestsecond", RecordRequest, {{"arg", false}}, 2},
    };
    return commands;
}

bool InTable(const std::string& name)
{
    const auto names{g_rpc_table.listCommands()};
    return std::find(names.begin(), names.end(), name) != names.end();
}

class WalletLoaderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        wallet_test::SelectNetwork();
        test::EnsureSigningContext();
        s_node = wallet_test::MakeWalletNode(false);
        s_node->Extend(3);
    }
    static void TearDownTestSuite() { s_node.reset(); }

    void SetUp() override
    {
        m_wallet_dir = m_dir.Path() / "wallets";
        std::filesystem::create_directories(m_wallet_dir);
        gArgs.ForceSetOption("-walletdir", m_wallet_dir.string());
        m_args.ForceSetOption("-walletdir", m_wallet_dir.string());
        m_loader = interfaces::MakeWalletLoader(s_node->Chain(), m_args, TestCommands());
    }
    void TearDown() override { m_loader.reset(); }

    static inline std::unique_ptr<test_chainiface::InterfaceNode> s_node;
    TempLogDir m_dir;
    std::filesystem::path m_wallet_dir;
    ArgsManager m_args;
    std::unique_ptr<interfaces::WalletLoader> m_loader;
};

TEST_F(WalletLoaderTest, RoutedCommandsSeeTheWalletContext)
{
    EXPECT_FALSE(InTable("loadertestfirst"));
    m_loader->registerRpcs();
    ASSERT_TRUE(InTable("loadertestfirst"));
    ASSERT_TRUE(InTable("loadertestsecond"));

    g_seen = {};
    JSONRPCRequest request;
    request.method_name = "loadertestsecond";
    request.uri = "/wallet/w1";
    int node_context_stand_in{0};
    request.context = &node_context_stand_in;
    // Through the command the table holds under the name, as the server
    // calls it.
    UniValue result;
    ASSERT_TRUE(g_rpc_table.Commands().at("loadertestsecond").front()->handler(request, result, true));
    EXPECT_EQ(result.get_str(), "loadertestsecond");
    ASSERT_EQ(g_seen.contexts.size(), 1u);
    EXPECT_EQ(g_seen.contexts[0], m_loader->walletContext());
    EXPECT_EQ(g_seen.uris[0], "/wallet/w1");
    // The caller's request is not changed.
    EXPECT_EQ(std::any_cast<int*>(request.context), &node_context_stand_in);

    m_loader.reset();
    EXPECT_FALSE(InTable("loadertestfirst"));
    EXPECT_FALSE(InTable("loadertestsecond"));
}

TEST_F(WalletLoaderTest, CreateOpenAndList)
{
    std::vector<std::unique_ptr<interfaces::Wallet>> announced;
    auto handler{m_loader->onWalletLoaded(
        [&](std::unique_ptr<interfaces::Wallet> wallet) { announced.push_back(std::move(wallet)); })};
    std::vector<bilingual_str> warnings;
    auto created{m_loader->createNewWallet("w1", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(created) << util::ResultErrorMessage(created).untranslated;
    EXPECT_EQ((*created)->getWalletName(), "w1");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]->getWalletName(), "w1");

    // The same name again fails with the creation's own text and no wallet.
    auto again{m_loader->createNewWallet("w1", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    EXPECT_FALSE(again);
    EXPECT_FALSE(util::ResultErrorMessage(again).empty());

    EXPECT_FALSE(m_loader->isWalletEncrypted("w1"));
    EXPECT_FALSE(m_loader->isWalletEncrypted("nosuchwallet"));
    auto secret{
        m_loader->createNewWallet("w2", SecureString{"pass"}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(secret) << util::ResultErrorMessage(secret).untranslated;
    EXPECT_TRUE(m_loader->isWalletEncrypted("w2"));

    EXPECT_EQ(m_loader->loadedWallets().size(), 2u);
    EXPECT_EQ(m_loader->walletDirectory(), m_wallet_dir.string());
    auto listed{m_loader->listWalletDirectory()};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"w1", "sqlite"}, {"w2", "sqlite"}}));

    // Unloaded, the encrypted wallet is answered from its file.
    // Unloading waits until every holder has let a wallet go.
    (*secret)->unloadWallet();
    secret->reset();
    announced.clear();
    created->reset();
    m_loader->stopAllWallets();
    EXPECT_TRUE(m_loader->loadedWallets().empty());
    EXPECT_TRUE(m_loader->isWalletEncrypted("w2"));
    EXPECT_FALSE(m_loader->isWalletEncrypted("w1"));

    auto opened{m_loader->openWallet("w1", warnings)};
    ASSERT_TRUE(opened) << util::ResultErrorMessage(opened).untranslated;
    EXPECT_EQ((*opened)->getWalletName(), "w1");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_FALSE(m_loader->openWallet("nosuchwallet", warnings));
}

TEST_F(WalletLoaderTest, RestoreWithoutLoading)
{
    std::vector<bilingual_str> warnings;
    auto created{m_loader->createNewWallet("source", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(created);
    const std::filesystem::path backup{m_dir.Path() / "backup.dat"};
    ASSERT_TRUE((*created)->backupWallet(backup.string()));
    auto restored{m_loader->restoreWalletFromBackup(backup, "copy", warnings, /*load_after_restore=*/false)};
    ASSERT_TRUE(restored) << util::ResultErrorMessage(restored).untranslated;
    EXPECT_EQ(*restored, nullptr);
    EXPECT_TRUE(std::filesystem::exists(m_wallet_dir / "copy" / "wallet.dat"));
    EXPECT_EQ(m_loader->loadedWallets().size(), 1u);
    auto loaded{m_loader->restoreWalletFromBackup(backup, "copy2", warnings, /*load_after_restore=*/true)};
    ASSERT_TRUE(loaded) << util::ResultErrorMessage(loaded).untranslated;
    ASSERT_NE(*loaded, nullptr);
    EXPECT_EQ((*loaded)->getWalletName(), "copy2");
    EXPECT_FALSE(m_loader->restoreWalletFromBackup(m_dir.Path() / "missing.dat", "copy3", warnings, true));
}

TEST_F(WalletLoaderTest, WalletTasksAndMockTime)
{
    // A scheduler without a servicing thread: its queue is only looked at.
    CScheduler scheduler;
    m_loader->startWalletTasks(scheduler);
    CScheduler::Clock::time_point first, last;
    ASSERT_EQ(scheduler.QueueInfo(first, last), 1u);
    const auto due{first};
    // The resend check is due a minute from now; forwarding moves it.
    EXPECT_GT(due - CScheduler::Clock::now(), std::chrono::seconds{50});
    EXPECT_LE(due - CScheduler::Clock::now(), std::chrono::seconds{60});
    m_loader->schedulerMockForward(std::chrono::seconds{30});
    ASSERT_EQ(scheduler.QueueInfo(first, last), 1u);
    EXPECT_EQ(due - first, std::chrono::seconds{30});

    m_loader->setWalletMockTime(1700000000);
    EXPECT_EQ(CurrentMockTime(), std::chrono::seconds{1700000000});
    EXPECT_EQ(GetTimeSeconds(), 1700000000);
    m_loader->setWalletMockTime(0);
    EXPECT_EQ(CurrentMockTime(), std::chrono::seconds{0});
}

TEST_F(WalletLoaderTest, MigrationOfAMissingWalletFails)
{
    const auto result{m_loader->migrateLegacyWallet("old", {})};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ResultErrorMessage(result).untranslated, "Error: Wallet does not exist");
}

} // namespace
