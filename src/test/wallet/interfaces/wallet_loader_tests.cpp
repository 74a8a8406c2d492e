#include <wallet/interfaces/wallet_loader.h>

#include <common/options/args.h>
#include <common/rpc/request.h>
#include <node/kernel/ui_interface.h>
#include <node/rpc/server.h>
#include <test/fixtures/expansion_thread_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/manager_windows.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_chain.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>
#include <wallet/interfaces/wallet.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/startup.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

//! The warnings and errors start-up shows, untranslated, in order.
struct Shown
{
    std::vector<std::string> messages;
    kzqsignals::connection slot{g_ui_signals.ThreadSafeMessageBox.attach_slot(
        [this](const bilingual_str& message, unsigned int) { messages.push_back(message.untranslated); })};
    ~Shown() { slot.disconnect(); }
};

std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** Renames the "version" key inside the table's leaf page of a wallet
 *  file, so that the file still opens but its index no longer matches the
 *  table: the integrity check reports a row missing from the index. */
void BreakIndexMatch(const std::filesystem::path& file)
{
    std::string bytes{FileBytes(file)};
    constexpr size_t PAGE{4096};
    const std::string key{"\x07version", 8};
    for (size_t page = 1; page * PAGE < bytes.size(); ++page) {
        // 0x0d: a leaf page of a table, where the rows are.
        if (static_cast<unsigned char>(bytes[page * PAGE]) != 0x0d) continue;
        const size_t at{bytes.find(key, page * PAGE)};
        if (at == std::string::npos || at >= (page + 1) * PAGE) continue;
        bytes[at + key.size() - 1] = 'o';
        std::ofstream{file, std::ios::binary | std::ios::trunc} << bytes;
        return;
    }
    FAIL() << "no table page holds the version record";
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
    void TearDown() override
    {
        m_loader.reset();
        SetStartupWallets({});
    }

    /** The start-up wallet list, as the command line gives it; the names
     *  that creating a wallet adds to the stored setting are dropped. */
    void SetStartupWallets(const std::vector<std::string>& names)
    {
        s_node->Args().LockSettings([&](common::SettingsStore& store) {
            store.rw_settings.erase("wallet");
            std::vector<UniValue>& values{store.command_line_values["wallet"]};
            values.clear();
            for (const std::string& name : names) values.emplace_back(name);
        });
    }

    //! A wallet file made through the loader and unloaded again.
    void MakeWalletFile(const std::string& name)
    {
        std::vector<bilingual_str> warnings;
        auto created{m_loader->createNewWallet(name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        ASSERT_TRUE(created) << util::ResultErrorMessage(created).untranslated;
        created->reset();
        m_loader->stopAllWallets();
    }

    //! The file path of wallet `name` as the node's opening of it names it.
    std::string WalletFilePath(const std::string& name)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        const auto database{wallet::OpenWalletDatabase(name, options, status, error)};
        EXPECT_NE(database, nullptr) << error.untranslated;
        return database ? database->FilePath() : std::string{};
    }

    /** Wallet `name` opened and its records loaded as the start-up load
     *  does (not attached to a chain), with the windows given (or none),
     *  then dropped again; its managers' windows, and how many expansion
     *  workers the load started. */
    std::pair<std::map<uint256, wallet_test::Window>, uint64_t> LoadWindows(const std::string& name,
                                                                           wallet::WindowsAhead* windows)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto database{wallet::OpenWalletDatabase(name, options, status, error)};
        EXPECT_NE(database, nullptr) << error.untranslated;
        if (!database) return {};
        wallet::WalletContext unattached;
        unattached.args = &m_args;
        const uint64_t workers_before{wallet::ExpansionWorkersStarted()};
        const std::shared_ptr<wallet::CWallet> loaded{
            wallet::CWallet::OpenExisting(unattached, name, std::move(database), error, warnings, windows)};
        const uint64_t workers{wallet::ExpansionWorkersStarted() - workers_before};
        EXPECT_NE(loaded, nullptr) << error.untranslated;
        if (!loaded) return {};
        EXPECT_TRUE(warnings.empty());
        return {wallet_test::WindowsOf(*loaded), workers};
    }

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
    // The look at the migrations waiting for their completion comes first,
    // ten seconds from now, then the resend check.
    ASSERT_EQ(scheduler.QueueInfo(first, last), 2u);
    EXPECT_GT(first - CScheduler::Clock::now(), std::chrono::seconds{5});
    EXPECT_LE(first - CScheduler::Clock::now(), std::chrono::seconds{10});
    const auto due{last};
    // The resend check is due a minute from now; forwarding moves it.
    EXPECT_GT(due - CScheduler::Clock::now(), std::chrono::seconds{50});
    EXPECT_LE(due - CScheduler::Clock::now(), std::chrono::seconds{60});
    m_loader->schedulerMockForward(std::chrono::seconds{30});
    ASSERT_EQ(scheduler.QueueInfo(first, last), 2u);
    EXPECT_EQ(due - last, std::chrono::seconds{30});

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

TEST_F(WalletLoaderTest, FileChecksReportInOrderWhereverTheyRun)
{
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("good"));
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("bad"));
    ASSERT_NO_FATAL_FAILURE(BreakIndexMatch(m_wallet_dir / "bad" / "wallet.dat"));
    // After the error nothing more is checked: "missing2" gets no warning.
    SetStartupWallets({"missing", "good", "good", "bad", "missing2"});
    for (const bool in_background : {false, true}) {
        SCOPED_TRACE(in_background ? "on a worker" : "in the caller");
        Shown shown;
        std::unique_ptr<wallet::WalletFileChecks> checks{
            wallet::StartVerifyWallets(*m_loader->walletContext(), in_background)};
        ASSERT_NE(checks, nullptr);
        if (in_background) {
            EXPECT_TRUE(shown.messages.empty());
        }
        EXPECT_FALSE(checks->Finish());
        ASSERT_EQ(shown.messages.size(), 3u);
        EXPECT_EQ(shown.messages[0].rfind("Skipping -wallet path that doesn't exist. ", 0), 0u) << shown.messages[0];
        EXPECT_NE(shown.messages[0].find("missing"), std::string::npos);
        EXPECT_EQ(shown.messages[1], "Ignoring duplicate -wallet good.");
        EXPECT_EQ(shown.messages[2].rfind("Failed to verify database\n", 0), 0u) << shown.messages[2];
        EXPECT_NE(shown.messages[2].find("missing from index"), std::string::npos) << shown.messages[2];
    }
    // The one-call form gives the same.
    Shown shown;
    EXPECT_FALSE(wallet::VerifyWallets(*m_loader->walletContext()));
    ASSERT_EQ(shown.messages.size(), 3u);
    EXPECT_EQ(shown.messages[1], "Ignoring duplicate -wallet good.");

    SetStartupWallets({"good", "missing"});
    Shown passing;
    std::unique_ptr<wallet::WalletFileChecks> checks{
        wallet::StartVerifyWallets(*m_loader->walletContext(), /*in_background=*/true)};
    ASSERT_NE(checks, nullptr);
    EXPECT_TRUE(checks->Finish());
    ASSERT_EQ(passing.messages.size(), 1u);
    EXPECT_EQ(passing.messages[0].rfind("Skipping -wallet path that doesn't exist. ", 0), 0u);
}

TEST_F(WalletLoaderTest, DamagedStartupWalletStopsTheLoadWithNothingLoaded)
{
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("good"));
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("bad"));
    const std::filesystem::path bad_file{m_wallet_dir / "bad" / "wallet.dat"};
    ASSERT_NO_FATAL_FAILURE(BreakIndexMatch(bad_file));
    const std::string bad_bytes{FileBytes(bad_file)};
    const std::string good_bytes{FileBytes(m_wallet_dir / "good" / "wallet.dat")};
    SetStartupWallets({"good", "bad"});

    // The checks run beside the chainstate load: verifying passes, and
    // loading reports the damage before it loads anything.
    {
        Shown shown;
        EXPECT_TRUE(m_loader->verifyWalletFiles());
        EXPECT_FALSE(m_loader->loadStartupWallets());
        ASSERT_EQ(shown.messages.size(), 1u);
        EXPECT_EQ(shown.messages[0].rfind("Failed to verify database\n", 0), 0u) << shown.messages[0];
        EXPECT_TRUE(m_loader->loadedWallets().empty());
    }
    // A rebuild asked for: the damage stops the verification step itself.
    m_args.ForceSetOption("-reindex", "1");
    {
        Shown shown;
        EXPECT_FALSE(m_loader->verifyWalletFiles());
        ASSERT_EQ(shown.messages.size(), 1u);
        EXPECT_EQ(shown.messages[0].rfind("Failed to verify database\n", 0), 0u) << shown.messages[0];
        EXPECT_TRUE(m_loader->loadedWallets().empty());
    }
    m_loader->stopAllWallets();
    EXPECT_EQ(FileBytes(bad_file), bad_bytes);
    EXPECT_EQ(FileBytes(m_wallet_dir / "good" / "wallet.dat"), good_bytes);

    // Without the damaged one, both ways load the wallet.
    SetStartupWallets({"good"});
    for (const char* reindex : {"1", "0"}) {
        SCOPED_TRACE(reindex);
        m_args.ForceSetOption("-reindex", reindex);
        Shown shown;
        ASSERT_TRUE(m_loader->verifyWalletFiles());
        ASSERT_TRUE(m_loader->loadStartupWallets());
        EXPECT_TRUE(shown.messages.empty());
        {
            const auto loaded{m_loader->loadedWallets()};
            ASSERT_EQ(loaded.size(), 1u);
            EXPECT_EQ(loaded[0]->getWalletName(), "good");
        }
        // Unloading waits for every handle, so the ones above are gone.
        m_loader->stopAllWallets();
    }
}

TEST_F(WalletLoaderTest, ChecksNeverLoadedAreWaitedForAtShutdown)
{
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("good"));
    SetStartupWallets({"good"});
    ASSERT_TRUE(m_loader->verifyWalletFiles());
    // A start-up that ends before loading: stopping waits for the checks,
    // after which the file opens again.
    m_loader->stopAllWallets();
    std::vector<bilingual_str> warnings;
    auto opened{m_loader->openWallet("good", warnings)};
    ASSERT_TRUE(opened) << util::ResultErrorMessage(opened).untranslated;
}

TEST_F(WalletLoaderTest, WindowsReadAheadByTheChecksLoadAsTheLoadsOwn)
{
    // Bounded, so that the windows are worth worker threads on any machine.
    const wallet_test::ThreadLimit bound{4};
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("good"));
    SetStartupWallets({"good"});
    const auto own{LoadWindows("good", nullptr)};
    ASSERT_EQ(own.first.size(), 8u);
    EXPECT_GT(own.second, 0u);

    std::unique_ptr<wallet::WalletFileChecks> checks{
        wallet::StartVerifyWallets(*m_loader->walletContext(), /*in_background=*/true)};
    ASSERT_NE(checks, nullptr);
    ASSERT_TRUE(checks->Finish());
    const std::string file{WalletFilePath("good")};
    EXPECT_EQ(checks->TakeWindows(file + "-other"), nullptr);
    std::unique_ptr<wallet::WindowsAhead> windows{checks->TakeWindows(file)};
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(windows->Count(), 8u);
    EXPECT_EQ(checks->TakeWindows(file), nullptr);

    // Every manager takes its window from the checks: the load expands
    // nothing itself, and ends up with the windows of its own expansion.
    const auto taken{LoadWindows("good", windows.get())};
    EXPECT_EQ(taken.second, 0u);
    EXPECT_EQ(taken.first, own.first);
}

TEST_F(WalletLoaderTest, WindowsReadAheadAreRefusedWhereTheFileChangedBeforeTheLoad)
{
    const wallet_test::ThreadLimit bound{4};
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("good"));
    SetStartupWallets({"good"});
    std::unique_ptr<wallet::WalletFileChecks> checks{
        wallet::StartVerifyWallets(*m_loader->walletContext(), /*in_background=*/true)};
    ASSERT_NE(checks, nullptr);
    ASSERT_TRUE(checks->Finish());
    std::unique_ptr<wallet::WindowsAhead> windows{checks->TakeWindows(WalletFilePath("good"))};
    ASSERT_NE(windows, nullptr);

    // Between the check and the load the file moves on: opened with a
    // larger key pool, every manager's window is widened and stored.
    m_args.ForceSetOption("-keypool", "1010");
    {
        std::vector<bilingual_str> warnings;
        auto opened{m_loader->openWallet("good", warnings)};
        ASSERT_TRUE(opened) << util::ResultErrorMessage(opened).untranslated;
        opened->reset();
        m_loader->stopAllWallets();
    }
    m_args.ForceSetOption("-keypool", "1000");
    const auto stale{LoadWindows("good", windows.get())};
    const auto own{LoadWindows("good", nullptr)};
    ASSERT_EQ(own.first.size(), 8u);
    for (const auto& [id, window] : own.first)
        EXPECT_EQ(window.cached_end, 1010);
    EXPECT_EQ(stale.first, own.first);
    // The windows read ahead no longer match: the load expanded its own.
    EXPECT_GT(stale.second, 0u);
}

// A start-up wallet whose eight descriptor records each stay within the
// load's bound but together ask for far more (1,800,000 positions each,
// more than any key pool target lets a wallet load) is counted by the
// start-up checks before they read any window ahead: nothing of it is
// expanded (read ahead, its windows alone would take some eight hundred
// megabytes before the load counts), and the load refuses it with
// its error, so start-up stops as for any wallet that does not load. The
// same whether -wallet or the settings' list names it.
TEST_F(WalletLoaderTest, AStartupWalletOverTheBoundIsCountedBeforeAnyWindowIsReadAhead)
{
    const wallet_test::ThreadLimit bound{4};
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("e"));
    const std::filesystem::path file{m_wallet_dir / "e" / "wallet.dat"};
    // A descriptor record ends with its range end, four bytes: 1,800,000.
    const std::string records{
        "substr(key, 1, 17) = x'1077616c6c657464657363726970746f72' AND length(key) = 49"};
    const std::string edit{
        "UPDATE main SET value = CAST(substr(value, 1, length(value) - 4) || x'40771b00' AS "
        "BLOB) WHERE " +
        records + ";"};
    ASSERT_TRUE(wallet_test::RunSqlite3(file, edit).ok);
    ASSERT_EQ(wallet_test::RunSqlite3(file, "SELECT count(*) FROM main WHERE " + records +
                                                " AND substr(value, -4) = x'40771b00';")
                  .output,
              "8\n");
    const std::string path{WalletFilePath("e")};
    for (const bool from_settings : {false, true}) {
        SCOPED_TRACE(from_settings ? "the settings' list" : "-wallet");
        SetStartupWallets(from_settings ? std::vector<std::string>{} : std::vector<std::string>{"e"});
        if (from_settings) {
            s_node->Args().LockSettings([](common::SettingsStore& store) {
                UniValue list{UniValue::JARR};
                list.append("e");
                store.rw_settings["wallet"] = std::move(list);
            });
        }
        Shown shown;
        const uint64_t workers_before{wallet::ExpansionWorkersStarted()};
        std::unique_ptr<wallet::WalletFileChecks> checks{
            wallet::StartVerifyWallets(*m_loader->walletContext(), /*in_background=*/true)};
        ASSERT_NE(checks, nullptr);
        ASSERT_TRUE(checks->Finish());
        EXPECT_EQ(checks->TakeWindows(path), nullptr);
        EXPECT_FALSE(wallet::LoadConfiguredWallets(*m_loader->walletContext(), checks.get()));
        EXPECT_EQ(wallet::ExpansionWorkersStarted(), workers_before);
        EXPECT_EQ(shown.messages, std::vector<std::string>{
                                      "Error loading " + path +
                                      ": a descriptor's range or next index asks for more keys to be derived "
                                      "than any wallet holds. The file is damaged or was edited; the wallet "
                                      "was not loaded."});
        EXPECT_TRUE(m_loader->loadedWallets().empty());
    }
}

TEST_F(WalletLoaderTest, WindowsReadAheadOfChecksThatFailOrAreNotLoadedAreStopped)
{
    const wallet_test::ThreadLimit bound{4};
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("good"));
    ASSERT_NO_FATAL_FAILURE(MakeWalletFile("bad"));
    ASSERT_NO_FATAL_FAILURE(BreakIndexMatch(m_wallet_dir / "bad" / "wallet.dat"));
    const std::string good_file{WalletFilePath("good")};

    // A later file fails its check: the windows of the one that passed are
    // never expanded, and nothing is there to take.
    {
        SetStartupWallets({"good", "bad"});
        Shown shown;
        const uint64_t workers_before{wallet::ExpansionWorkersStarted()};
        std::unique_ptr<wallet::WalletFileChecks> checks{
            wallet::StartVerifyWallets(*m_loader->walletContext(), /*in_background=*/true)};
        ASSERT_NE(checks, nullptr);
        EXPECT_FALSE(checks->Finish());
        EXPECT_EQ(checks->TakeWindows(good_file), nullptr);
        EXPECT_EQ(wallet::ExpansionWorkersStarted(), workers_before);
        ASSERT_EQ(shown.messages.size(), 1u);
        EXPECT_EQ(shown.messages[0].rfind("Failed to verify database\n", 0), 0u) << shown.messages[0];
    }
    // The checks pass but the start-up ends before the load: the expansion
    // that started is stopped with the checks, and the file opens again.
    SetStartupWallets({"good"});
    const uint64_t workers_before{wallet::ExpansionWorkersStarted()};
    ASSERT_TRUE(m_loader->verifyWalletFiles());
    m_loader->stopAllWallets();
    EXPECT_GT(wallet::ExpansionWorkersStarted(), workers_before);
    std::vector<bilingual_str> warnings;
    auto opened{m_loader->openWallet("good", warnings)};
    ASSERT_TRUE(opened) << util::ResultErrorMessage(opened).untranslated;
}

} // namespace
