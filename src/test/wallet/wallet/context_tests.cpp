/*
 * Tests the registry of loaded wallets: adding, finding and dropping them, the startup setting
 * that lists them, the callbacks told of a load, and the release of the last reference. The
 * fixture shares one node between tests, so each test starts by clearing the "wallet" setting in
 * memory and on disk. Wallets are made by NewWallet with the release deleter, go through
 * RegisterLoadedWallet into a context, and leave it by DropLoadedWallet or with the context
 * itself. What happened is then read from the settings file, the wallet's database, signal
 * counters or captured log lines.
 */
#include <wallet/wallet/context.h>

#include <common/interfaces/handler.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_loader.h>
#include <util/json/univalue.h>
#include <wallet/interfaces/wallet.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

/** A regtest node whose stored settings live in a real settings file, and
 *  wallets owned the way the load paths own them. */
class RegistryTest : public wallet_test::LoaderTestBase<3>
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        // Removes an empty directory as well as a file, which matters because one test puts a
        // directory in this place. A missing path is no error.
        std::filesystem::remove(SettingsFile());
        SetStored(std::nullopt);
    }

    static std::filesystem::path SettingsDir() { return s_node->Args().GetNetworkDataDir(); }
    static std::filesystem::path SettingsFile() { return SettingsDir() / "settings.json"; }

    //! Sets the in-memory "wallet" setting (unset for none) without writing.
    static void SetStored(const std::optional<std::string>& json)
    {
        s_node->Args().LockSettings([&](common::SettingsStore& store) {
            // The erase has to come first, since emplace does not replace an existing key.
            store.rw_settings.erase("wallet");
            if (json) {
                UniValue value;
                // A failed ASSERT leaves only this lambda, with the setting already erased.
                ASSERT_TRUE(value.parse_json(*json));
                store.rw_settings.emplace("wallet", value);
            }
        });
    }
    //! The "wallet" setting as the settings file holds it; empty when the
    //! file or the setting is absent.
    static std::optional<std::string> FileSetting()
    {
        // An unset result and "[]" mean different things here: the first says that no setting was
        // written, the second that an empty list was.
        if (!std::filesystem::exists(SettingsFile())) return std::nullopt;
        UniValue file;
        EXPECT_TRUE(file.parse_json(ReadFileText(SettingsFile())));
        const UniValue& value = file.lookup_key("wallet");
        if (value.is_null()) return std::nullopt;
        return value.to_json();
    }

    /** A wallet over its own SQLite file, owned through the release
     *  deleter. */
    std::shared_ptr<CWallet> NewWallet(const std::string& name, interfaces::Chain* chain = &Chain())
    {
        // The counter gives each wallet its own directory, so two wallets of the same name don't
        // share a database.
        const std::filesystem::path dir = m_dir.Path() / ("w" + std::to_string(m_count++));
        std::filesystem::create_directories(dir);
        auto db = std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", DatabaseOptions{});
        // The deleter is what writes the "Releasing wallet" log line and lets
        // WaitUntilWalletReleased notice the end, so the pointer can't come from make_shared,
        // which takes no deleter.
        return std::shared_ptr<CWallet>(new CWallet(chain, name, std::move(db)), ReleaseWalletInstance);
    }

    int m_count{0};
};

TEST_F(RegistryTest, RegisteringTwiceKeepsOneEntryAndSignalsOnce)
{
    auto wallet = NewWallet("a");
    int signalled = 0;
    auto connection = wallet->NotifyCanProvideAddressesChanged.attach_slot([&] { ++signalled; });
    EXPECT_TRUE(RegisterLoadedWallet(m_context, wallet));
    EXPECT_FALSE(RegisterLoadedWallet(m_context, wallet));
    EXPECT_EQ(CopyLoadedWallets(m_context), std::vector<std::shared_ptr<CWallet>>{wallet});
    EXPECT_EQ(signalled, 1);
    connection.disconnect();
}

TEST_F(RegistryTest, LookupsFollowRegistrationOrderAndExactNames)
{
    // Starts at a wrong value to show that the call overwrites it even when no wallet is loaded.
    size_t count = 7;
    EXPECT_EQ(SoleLoadedWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 0u);

    auto first = NewWallet("a");
    auto second = NewWallet("a");
    // The explicit length keeps the null byte and what follows it; built from the bare literal,
    // the name would end after "a".
    auto third = NewWallet(std::string{"a\0b", 3});
    ASSERT_TRUE(RegisterLoadedWallet(m_context, first));
    EXPECT_EQ(SoleLoadedWallet(m_context, count), first);
    EXPECT_EQ(count, 1u);
    // Registered before the second wallet on purpose, so that registration order differs from
    // creation order and the copied list can tell the two apart.
    ASSERT_TRUE(RegisterLoadedWallet(m_context, third));
    ASSERT_TRUE(RegisterLoadedWallet(m_context, second));
    // With more than one wallet there is no sole one: the result is null and only the count tells
    // this case from an empty registry.
    EXPECT_EQ(SoleLoadedWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 3u);

    // Two wallets bear this name, and the one registered first is found.
    EXPECT_EQ(FindLoadedWallet(m_context, "a"), first);
    EXPECT_EQ(FindLoadedWallet(m_context, std::string{"a\0b", 3}), third);
    EXPECT_EQ(FindLoadedWallet(m_context, std::string{"a\0", 2}), nullptr);
    EXPECT_EQ(FindLoadedWallet(m_context, ""), nullptr);
    EXPECT_EQ(CopyLoadedWallets(m_context), (std::vector<std::shared_ptr<CWallet>>{first, third, second}));
}

TEST_F(RegistryTest, StartupSettingEdits)
{
    struct Case
    {
        std::optional<std::string> before; // in memory; unset for none
        bool add;
        std::string name;
        std::optional<std::string> after; // in the file; unset when not written
    };
    // A name already in the list causes no write, and entries that are not strings are kept:
    // removing "w" from ["w",1,"x","w"] drops both matches and leaves [1,"x"]. Adding to a bare
    // string replaces it with a list. Removing the empty name from an unset setting writes "[]",
    // while any other name there changes nothing.
    const std::vector<Case> cases{
        {std::nullopt, true, "w", R"(["w"])"},
        {R"(["x"])", true, "w", R"(["x","w"])"},
        {R"(["w"])", true, "w", std::nullopt},
        {R"("w")", true, "w", R"(["w"])"},
        {R"([1,"w"])", true, "w", std::nullopt},
        {R"(["x"])", false, "w", std::nullopt},
        {R"(["w",1,"x","w"])", false, "w", R"([1,"x"])"},
        {std::nullopt, false, "", "[]"},
        {std::nullopt, false, "w", std::nullopt},
        {R"("")", false, "", std::nullopt},
        {R"({"w":1})", false, "w", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.add ? "add " : "remove ") + c.name + " over " + c.before.value_or("unset"));
        // With the file gone before each case, an unset FileSetting() afterwards proves that
        // nothing was written.
        std::filesystem::remove(SettingsFile());
        SetStored(c.before);
        // Having nothing to change counts as success, so every case returns true.
        EXPECT_TRUE(c.add ? AddWalletSetting(Chain(), c.name) : RemoveWalletSetting(Chain(), c.name));
        EXPECT_EQ(FileSetting(), c.after);
    }
}

TEST_F(RegistryTest, LoadOnStartupWarnsOnlyWhenTheFileCannotBeWritten)
{
    std::vector<bilingual_str> warnings;
    // An unset choice leaves the setting alone, and the next call starts from an empty one.
    ApplyLoadOnStartup(Chain(), "w", std::nullopt, warnings);
    ApplyLoadOnStartup(Chain(), "w", true, warnings);
    EXPECT_EQ(FileSetting(), R"(["w"])");
    ApplyLoadOnStartup(Chain(), "w", false, warnings);
    EXPECT_EQ(FileSetting(), "[]");
    // Leaves ["x"] in memory, the state that the failing calls below start from.
    ApplyLoadOnStartup(Chain(), "x", true, warnings);
    EXPECT_TRUE(warnings.empty());

    // A directory where the file goes makes every write fail.
    std::filesystem::remove(SettingsFile());
    std::filesystem::create_directory(SettingsFile());
    ApplyLoadOnStartup(Chain(), "v", true, warnings);
    // The failed addition left memory as the file was: removing "v" has
    // nothing to write, nor has removing a name never listed.
    ApplyLoadOnStartup(Chain(), "v", false, warnings);
    ApplyLoadOnStartup(Chain(), "u", false, warnings);
    // "x" is listed, so this removal has to write and fails, which gives the second warning.
    // Memory goes back to ["x"], as the next check shows.
    ApplyLoadOnStartup(Chain(), "x", false, warnings);
    EXPECT_EQ(Chain().getStoredSetting("wallet").to_json(), R"(["x"])");
    ASSERT_EQ(warnings.size(), 2u);
    // Each names the settings file (and the temporary file that could not
    // take its place, of a name of its own) and the system's reason.
    const std::string file{SettingsFile().string()};
    const std::string to{" to " + file + ": Is a directory (21)."};
    const std::string texts[] = {
        "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup.",
        "Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup.",
    };
    for (size_t i = 0; i < 2; ++i) {
        const std::string& text{warnings[i].untranslated};
        const std::string head{texts[i] + " Failed renaming settings file " + file + ".tmp."};
        // The temporary file has a varying part in its name, so only the start and the end are
        // compared. The size check makes sure that the two don't overlap and that something stands
        // between them.
        EXPECT_TRUE(text.starts_with(head) && text.ends_with(to) && text.size() > head.size() + to.size()) << text;
    }
}

TEST_F(RegistryTest, DroppingStopsNotificationsWritesTheBestBlockAndUpdatesTheSetting)
{
    auto wallet = NewWallet("w");
    const CBlockIndex* tip = s_node->Tip();
    // The wallet must know a processed block before it is dropped, since that block is what the
    // drop writes as the best one.
    wallet->SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
    wallet->m_notifications_handler = Chain().registerNotifications(wallet);
    SetStored(R"(["w","x"])");
    ASSERT_TRUE(RegisterLoadedWallet(m_context, wallet));
    int unloads = 0;
    auto connection = wallet->NotifyUnload.attach_slot([&] { ++unloads; });

    std::vector<bilingual_str> warnings;
    // Passing false takes "w" off the startup list, so ["w","x"] becomes ["x"].
    EXPECT_TRUE(DropLoadedWallet(m_context, wallet, false, warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(wallet->m_notifications_handler, nullptr);
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
    EXPECT_EQ(FileSetting(), R"(["x"])");
    CBlockLocator locator;
    EXPECT_TRUE(WalletBatch{wallet->Database()}.ReadBestBlock(locator));
    ASSERT_FALSE(locator.vHave.empty());
    EXPECT_EQ(locator.vHave.front(), tip->GetBlockHash());

    // No longer registered: the best block is written again, nothing else.
    EXPECT_TRUE(WalletBatch{wallet->Database()}.WriteBestBlock(CBlockLocator{}));
    // The result is false because the wallet is not registered. The startup choice is then
    // ignored: true would otherwise have added "w" to the list again.
    EXPECT_FALSE(DropLoadedWallet(m_context, wallet, true));
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(FileSetting(), R"(["x"])");
    EXPECT_TRUE(WalletBatch{wallet->Database()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), tip->GetBlockHash());
    connection.disconnect();
}

TEST_F(RegistryTest, ADroppedWalletHearsNoMoreBlocks)
{
    auto wallet = NewWallet("w");
    wallet->SetLastBlockProcessedInMemory(s_node->Tip()->nHeight, s_node->Tip()->GetBlockHash());
    wallet->m_notifications_handler = Chain().registerNotifications(wallet);
    ASSERT_TRUE(RegisterLoadedWallet(m_context, wallet));
    s_node->Extend(1);
    // Blocks are delivered through a queue, so the wallet may lag behind the node until the queue
    // has been drained.
    s_node->SyncQueue();
    EXPECT_EQ(wallet->GetLastBlockHash(), s_node->Tip()->GetBlockHash());

    ASSERT_TRUE(DropLoadedWallet(m_context, wallet, std::nullopt));
    const uint256 seen = wallet->GetLastBlockHash();
    s_node->Extend(1);
    // The queue has delivered the new block to every subscriber by now.
    s_node->SyncQueue();
    EXPECT_EQ(wallet->GetLastBlockHash(), seen);
    // Shows that the tip did move; without this, the check above would pass even if no block had
    // been added.
    EXPECT_NE(seen, s_node->Tip()->GetBlockHash());
}

TEST_F(RegistryTest, WaitingForTheOnlyReferenceReleasesOnThisThread)
{
    LogCapture log;
    auto wallet = NewWallet("solo");
    std::weak_ptr<CWallet> watch = wallet;
    // The caller's reference is moved in, so the wait holds the last one and the wallet is
    // destroyed within the call.
    WaitUntilWalletReleased(std::move(wallet));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[solo] Releasing wallet solo.."));
}

TEST_F(RegistryTest, WaitingReturnsOnlyAfterAnotherHolderReleases)
{
    auto wallet = NewWallet("");
    std::weak_ptr<CWallet> watch = wallet;
    std::shared_ptr<CWallet> other = wallet;
    std::atomic<bool> waiting{false};
    std::thread holder{[&] {
        while (!waiting.load())
            std::this_thread::yield();
        // Gives the main thread time to enter the wait before the reference goes. This only makes
        // the interesting order likely; the checks hold in either order.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
        other.reset();
    }};
    LogCapture log;
    // Set after the log capture exists, because the holder may release the wallet from this point
    // on and the line must not be missed.
    waiting = true;
    WaitUntilWalletReleased(std::move(wallet));
    // Checked before the join, so that it is the wait and not the end of the thread that
    // guarantees the release.
    EXPECT_TRUE(watch.expired());
    holder.join();
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[default wallet] Releasing wallet .."));
}

TEST_F(RegistryTest, LoadCallbacksRunInOrderUntilTheirHandlerGoes)
{
    std::vector<std::string> calls;
    std::unique_ptr<interfaces::Wallet> kept;
    auto first = HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> w) {
        calls.push_back(w ? "first" : "first:null");
        // Each callback gets an interface of its own. Keeping this one holds a reference to the
        // wallet, which the use counts below make visible.
        kept = std::move(w);
    });
    auto second = HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> w) {
        calls.push_back(w ? "second" : "second:null");
    });
    auto dropped =
        HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet>) { calls.push_back("gone"); });
    // Destroying a handler unregisters its callback, just as disconnect() does further down.
    dropped.reset();

    auto wallet = NewWallet("a");
    AnnounceLoadedWallet(m_context, wallet);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    // The kept interface shares the wallet; the other was destroyed.
    EXPECT_EQ(wallet.use_count(), 2);
    kept.reset();
    EXPECT_EQ(wallet.use_count(), 1);

    first->disconnect();
    calls.clear();
    AnnounceLoadedWallet(m_context, wallet);
    EXPECT_EQ(calls, std::vector<std::string>{"second"});
    // Announcing does not register.
    EXPECT_TRUE(CopyLoadedWallets(m_context).empty());
}

TEST_F(RegistryTest, DestroyingTheContextReleasesWhatOnlyItHeld)
{
    LogCapture log;
    std::weak_ptr<CWallet> only, shared_elsewhere;
    std::shared_ptr<CWallet> kept;
    {
        // A context of its own, not the fixture's, so that its destruction can be watched at the
        // end of the scope.
        WalletContext context;
        auto a = NewWallet("a");
        auto b = NewWallet("b");
        only = a;
        shared_elsewhere = b;
        kept = b;
        ASSERT_TRUE(RegisterLoadedWallet(context, a));
        ASSERT_TRUE(RegisterLoadedWallet(context, b));
        // From here on the context alone holds the first wallet, while the second is also held by
        // `kept`.
        a.reset();
        b.reset();
    }
    EXPECT_TRUE(only.expired());
    EXPECT_FALSE(shared_elsewhere.expired());
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[a] Releasing wallet a.."));
    EXPECT_FALSE(HasLineContaining(log.Lines(), "Releasing wallet b.."));
    // The last reference is dropped outside the registry, and the wallet is still released through
    // the same deleter.
    kept.reset();
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[b] Releasing wallet b.."));
}

} // namespace
