#include <wallet/wallet/wallet.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/expansion_thread_limit.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/time/time.h>
#include <wallet/wallet/new_key_pools.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr std::array<OutputType, 4> TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                          OutputType::BECH32M};

std::string DescriptorText(ScriptPubKeyMan* manager)
{
    auto* descriptor_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
    EXPECT_NE(descriptor_manager, nullptr);
    LockGuard lock{descriptor_manager->m_desc_lock};
    return descriptor_manager->GetWalletDescriptor().descriptor->ToString();
}

/** A descriptor wallet with its eight default managers, two scripts each. */
void SetUpDefaultManagers(CWallet& w)
{
    w.m_keypool_size = 2;
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    w.SetupDescriptorScriptPubKeyMans();
}

TEST(WalletManagers, EmptyWallet)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    LockGuard lock{w.m_wallet_mutex};
    EXPECT_FALSE(w.CanProduceAddresses(false));
    EXPECT_FALSE(w.CanProduceAddresses(true));
    EXPECT_FALSE(w.AllActiveRangedHD());
    EXPECT_EQ(w.UnusedAddressCount(), 0u);
    EXPECT_EQ(w.ExternalUnusedAddressCount(), 0u);
    EXPECT_FALSE(w.IsMine(CScript{} << OP_1));
    EXPECT_EQ(w.SolvingProviderForScript(CScript{} << OP_1), nullptr);
    EXPECT_TRUE(w.RefillKeyPool());
    EXPECT_FALSE(w.AnyManagerHasEncryptedKeys());
}

TEST(WalletManagers, DefaultManagersOfANewWallet)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    w.m_keypool_size = 3;
    ASSERT_TRUE(w.LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
    ASSERT_TRUE(w.SetupDescriptorsIfUsable());
    LockGuard lock{w.m_wallet_mutex};
    EXPECT_EQ(w.AllManagers().size(), 8u);
    EXPECT_EQ(w.ActiveManagers().size(), 8u);
    // One master key behind all eight, on its standard paths.
    const std::string first = DescriptorText(w.ActiveManagerFor(OutputType::LEGACY, false));
    ASSERT_TRUE(first.starts_with("pkh("));
    const std::string xpub = first.substr(4, first.find('/') - 4);
    const std::array<std::string, 4> heads{"pkh(", "sh(wpkh(", "wpkh(", "tr("};
    const std::array<std::string, 4> purposes{"/44h/1h/0h/", "/49h/1h/0h/", "/84h/1h/0h/", "/86h/1h/0h/"};
    for (const bool internal : {false, true}) {
        for (size_t i = 0; i < TYPES.size(); ++i) {
            ScriptPubKeyMan* manager = w.ActiveManagerFor(TYPES[i], internal);
            ASSERT_NE(manager, nullptr);
            const std::string text = DescriptorText(manager);
            EXPECT_TRUE(text.starts_with(heads[i] + xpub + purposes[i] + (internal ? "1/*" : "0/*"))) << text;
            EXPECT_EQ(w.IsInternalScriptPubKeyMan(manager), internal);
            EXPECT_TRUE(manager->HasPrivateKeys());
        }
    }
    EXPECT_TRUE(w.CanProduceAddresses(false));
    EXPECT_TRUE(w.CanProduceAddresses(true));
    EXPECT_TRUE(w.AllActiveRangedHD());
    EXPECT_EQ(w.UnusedAddressCount(), 8u * 3u);
    EXPECT_EQ(w.ExternalUnusedAddressCount(), 4u * 3u);
    EXPECT_FALSE(w.IsWalletFlagSet(WALLET_FLAG_BLANK));
    // Every derived script is owned and solvable through its manager.
    ScriptPubKeyMan* bech32 = w.ActiveManagerFor(OutputType::BECH32, false);
    for (const CScript& script : bech32->ListScriptPubKeys()) {
        EXPECT_TRUE(w.IsMine(script));
        EXPECT_EQ(w.ManagersForScript(script), std::set<ScriptPubKeyMan*>{bech32});
        EXPECT_NE(w.SolvingProviderForScript(script), nullptr);
        EXPECT_EQ(w.DescriptorsForScript(script).size(), 1u);
    }
}

TEST(WalletManagers, ActiveRecordsInTheFile)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    SetUpDefaultManagers(w);
    file.Release();
    for (const char* type : {"activeexternalspk", "activeinternalspk"}) {
        DataStream prefix;
        prefix << std::string{type};
        const CliResult r = RunSqlite3(file.File(), "SELECT hex(key) FROM main WHERE hex(key) LIKE '" +
                                                        ToUpperAscii(Hex(prefix)) + "%' ORDER BY key;");
        ASSERT_TRUE(r.ok) << r.output;
        const std::string p = ToUpperAscii(Hex(prefix));
        EXPECT_EQ(r.output, p + "00\n" + p + "01\n" + p + "02\n" + p + "03\n");
    }
}

// An active record naming a manager whose descriptor has no output type,
// as a damaged file can hold: asking whether it is internal fails with an
// error the command reports instead of stopping the program.
TEST(WalletManagers, AnActiveManagerWithoutAnOutputTypeIsAnError)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    DescriptorScriptPubKeyMan* raw = file.AddManager("raw(51)", 0);
    ASSERT_NE(raw, nullptr);
    {
        LockGuard lock{w.m_wallet_mutex};
        w.LoadActiveScriptPubKeyMan(raw->GetManagerId(), OutputType::BECH32, /*internal=*/false);
    }
    EXPECT_THROW(w.IsInternalScriptPubKeyMan(raw), std::runtime_error);
}

TEST(WalletManagers, BlankAndKeylessWalletsGetNone)
{
    for (const uint64_t flags : {WALLET_FLAG_BLANK, WALLET_FLAG_DISABLE_PRIVATE_KEYS}) {
        WalletFile file;
        file.Wallet().InitWalletFlags(WALLET_FLAG_DESCRIPTORS | flags);
        EXPECT_FALSE(file.Wallet().SetupDescriptorsIfUsable());
        LockGuard lock{file.Wallet().m_wallet_mutex};
        EXPECT_TRUE(file.Wallet().AllManagers().empty());
    }
}

class WalletActivation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Wallet().InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        m_a = m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(1) + "/0/*)");
        m_b = m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(2) + "/0/*)");
        m_notices = Wallet().NotifyCanProvideAddressesChanged.attach_slot([this] { ++m_notice_count; });
    }
    void TearDown() override { m_notices.disconnect(); }
    CWallet& Wallet() { return m_file.Wallet(); }

    WalletFile m_file;
    DescriptorScriptPubKeyMan* m_a{nullptr};
    DescriptorScriptPubKeyMan* m_b{nullptr};
    kzqsignals::connection m_notices;
    int m_notice_count{0};
};

TEST_F(WalletActivation, MovingReplacingAndDeactivating)
{
    LogCapture capture;
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const uint256 a = m_a->GetManagerId();
    const uint256 b = m_b->GetManagerId();
    EXPECT_EQ(w.IsInternalScriptPubKeyMan(m_a), std::nullopt);

    w.ActivateManager(a, OutputType::BECH32, false);
    EXPECT_EQ(w.ActiveManagerFor(OutputType::BECH32, false), m_a);
    EXPECT_EQ(w.IsInternalScriptPubKeyMan(m_a), false);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Setting spkMan to active: id = " + a.ToReversedHex() +
                                                       ", type = bech32, internal = false"));
    // The same manager made internal leaves the external side.
    w.ActivateManager(a, OutputType::BECH32, true);
    EXPECT_EQ(w.ActiveManagerFor(OutputType::BECH32, false), nullptr);
    EXPECT_EQ(w.IsInternalScriptPubKeyMan(m_a), true);
    // Another manager replaces it; the first stays in the wallet.
    w.ActivateManager(b, OutputType::BECH32, true);
    EXPECT_EQ(w.ActiveManagerFor(OutputType::BECH32, true), m_b);
    EXPECT_EQ(w.ManagerById(a), m_a);
    EXPECT_EQ(w.IsInternalScriptPubKeyMan(m_a), std::nullopt);
    EXPECT_EQ(CountRecords(m_file.Db(), "activeinternalspk"), 1);
    EXPECT_EQ(m_notice_count, 3);

    // Deactivating an id that is not the active one logs nothing and keeps
    // the record, but still notifies.
    capture.Clear();
    w.DeactivateScriptPubKeyMan(a, OutputType::BECH32, true);
    EXPECT_EQ(m_notice_count, 4);
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "Deactivate spkMan"));
    EXPECT_EQ(w.ActiveManagerFor(OutputType::BECH32, true), m_b);
    // A failed erase keeps the entry.
    m_file.Db().fail_writes = true;
    EXPECT_THROW(w.DeactivateScriptPubKeyMan(b, OutputType::BECH32, true), std::runtime_error);
    m_file.Db().fail_writes = false;
    EXPECT_EQ(w.ActiveManagerFor(OutputType::BECH32, true), m_b);
    w.DeactivateScriptPubKeyMan(b, OutputType::BECH32, true);
    EXPECT_EQ(w.ActiveManagerFor(OutputType::BECH32, true), nullptr);
    EXPECT_EQ(CountRecords(m_file.Db(), "activeinternalspk"), 0);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Deactivate spkMan: id = " + b.ToReversedHex()));

    // A failed record write activates nothing.
    m_file.Db().fail_writes = true;
    try {
        w.ActivateManager(a, OutputType::LEGACY, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
    }
    m_file.Db().fail_writes = false;
    EXPECT_EQ(w.ActiveManagerFor(OutputType::LEGACY, false), nullptr);
    EXPECT_THROW(w.LoadActiveScriptPubKeyMan(uint256::ONE, OutputType::LEGACY, false), std::out_of_range);
}

TEST_F(WalletActivation, DuplicateIdsAndScriptCache)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const auto scripts = m_a->ListScriptPubKeys();
    ASSERT_FALSE(scripts.empty());
    const CScript script = *scripts.begin();
    // A manager reporting a script again is listed twice and found once.
    w.RegisterManagerScripts({script}, m_a);
    EXPECT_EQ(w.m_script_to_managers.at(script).size(), 2u);
    EXPECT_EQ(w.ManagersForScript(script).size(), 1u);
    EXPECT_TRUE(w.IsMine(script));
    EXPECT_TRUE(w.IsMine(*m_b->ListScriptPubKeys().begin()));

    // Then another manager reports it too, and the first one leaves and
    // comes back. Each step: the script's list in report order, the set of
    // its managers, IsMine (asked only of those listed: m_b does not own
    // m_a's script) and whether the first listed manager supplies a
    // provider (only m_a can solve it). A script of m_a's alone leaves the
    // cache with it.
    using List = std::vector<ScriptPubKeyMan*>;
    const auto listed = [&w](const CScript& s) {
        const auto it = w.m_script_to_managers.find(s);
        return it == w.m_script_to_managers.end() ? List{} : List(it->second.begin(), it->second.end());
    };
    const CScript alone = *std::next(scripts.begin());
    struct Step
    {
        const char* what;
        std::function<void()> change;
        List list;
        std::set<ScriptPubKeyMan*> managers;
        bool mine;
        bool provider;
        bool alone_listed;
    };
    const Step steps[] = {
        {"second manager reports it", [&] { w.RegisterManagerScripts({script}, m_b); }, {m_a, m_a, m_b},
         {m_a, m_b}, true, true, true},
        {"second manager again", [&] { w.RegisterManagerScripts({script}, m_b); }, {m_a, m_a, m_b, m_b},
         {m_a, m_b}, true, true, true},
        {"first manager leaves", [&] { w.UnregisterManagerScripts(m_a); }, {m_b, m_b}, {m_b}, false, false,
         false},
        {"first manager back", [&] { w.RegisterManagerScripts({script, alone}, m_a); }, {m_b, m_b, m_a},
         {m_a, m_b}, true, false, true},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(listed(script), step.list) << step.what;
        EXPECT_EQ(w.ManagersForScript(script), step.managers) << step.what;
        EXPECT_EQ(w.IsMine(script), step.mine) << step.what;
        EXPECT_EQ(w.SolvingProviderForScript(script) != nullptr, step.provider) << step.what;
        EXPECT_EQ(listed(alone), step.alone_listed ? List{m_a} : List{}) << step.what;
        EXPECT_EQ(w.ManagersForScript(alone).size(), step.alone_listed ? 1u : 0u) << step.what;
        EXPECT_EQ(w.IsMine(alone), step.alone_listed) << step.what;
        EXPECT_EQ(w.SolvingProviderForScript(alone) != nullptr, step.alone_listed) << step.what;
    }
    // m_b's own scripts kept their single owner throughout.
    for (const CScript& own : m_b->ListScriptPubKeys()) {
        EXPECT_EQ(listed(own), List{m_b});
        EXPECT_TRUE(w.IsMine(own));
    }

    // A second manager under a present id is refused, and the first stays.
    WalletDescriptor record = m_b->GetWalletDescriptor();
    auto duplicate = std::make_unique<DescriptorScriptPubKeyMan>(w, record, 1);
    EXPECT_THROW(w.AddManager(m_a->GetManagerId(), std::move(duplicate)), NonFatalCheckError);
    EXPECT_EQ(w.ManagerById(m_a->GetManagerId()), m_a);
    EXPECT_EQ(w.AllManagers().size(), 2u);
    // Added managers lower the birth time to their creation time.
    EXPECT_EQ(w.GetBirthTime(), 1000);
}

/** What a wallet's active managers hold: per manager (by type and side)
 *  its id, record fields, cache, window end and each script's position
 *  and owners. */
struct ActiveState
{
    struct Manager
    {
        uint256 id;
        std::string text;
        std::tuple<int32_t, int32_t, int32_t> range;
        ExtPubKeyMap parents;
        ExtPubKeyMap last_hardened;
        std::unordered_map<uint32_t, ExtPubKeyMap> derived;
        int32_t cached_end{0};
        std::map<CScript, int32_t> positions;
        bool owned_alone{true};
        bool operator==(const Manager&) const = default;
    };
    std::vector<Manager> managers;
    unsigned unused{0};
    bool operator==(const ActiveState&) const = default;
};

ActiveState StateOfActive(CWallet& w)
{
    LockGuard lock{w.m_wallet_mutex};
    ActiveState state;
    for (const bool internal : {false, true}) {
        for (const OutputType type : TYPES) {
            auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(w.ActiveManagerFor(type, internal));
            EXPECT_NE(manager, nullptr);
            if (!manager) continue;
            ActiveState::Manager m;
            const WalletDescriptor record = manager->GetWalletDescriptor();
            m.id = manager->GetManagerId();
            m.text = record.descriptor->ToString();
            m.range = {record.m_range_start, record.GetEnd(), record.m_next_index};
            m.parents = record.key_cache.GetParentXpubs();
            m.last_hardened = record.key_cache.GetLastHardenedXpubs();
            m.derived = record.key_cache.GetDerivedXpubs();
            m.cached_end = manager->CachedRangeEnd();
            for (const CScript& script : manager->ListScriptPubKeys()) {
                m.positions[script] = manager->GetScriptIndex(script).value_or(-1);
                m.owned_alone = m.owned_alone && w.ManagersForScript(script) == std::set<ScriptPubKeyMan*>{manager};
            }
            state.managers.push_back(std::move(m));
        }
    }
    state.unused = w.UnusedAddressCount();
    return state;
}

//! Every record of a closed wallet file, by key.
std::string RecordsOf(const std::filesystem::path& file)
{
    const CliResult r = RunSqlite3(file, "SELECT hex(key), hex(value) FROM main ORDER BY key;");
    EXPECT_TRUE(r.ok) << r.output;
    return r.output;
}

class DefaultManagersOfOneSeed : public ::testing::Test
{
protected:
    static constexpr int64_t POOL{300};
    void SetUp() override
    {
        SetMockTime(std::chrono::seconds{1'700'000'000});
        // The seed drawn ahead needs the network and the signing context
        // before any wallet file (which sets them up too) is made.
        SelectNetwork();
        test::EnsureSigningContext();
        const std::vector<std::byte> seed(32, std::byte{5});
        m_master.SetSeed(seed);
    }
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }

    static void Prepare(CWallet& w)
    {
        w.m_keypool_size = POOL;
        w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    }
    //! The eight managers made one after another, each filling its pool.
    void OneByOne(CWallet& w)
    {
        Prepare(w);
        WalletBatch batch{w.Database()};
        ASSERT_TRUE(batch.TxnBegin());
        for (const bool internal : {false, true}) {
            for (const OutputType type : TYPES)
                w.SetupDescriptorScriptPubKeyMan(batch, m_master, type, internal);
        }
        ASSERT_TRUE(batch.TxnCommit());
    }
    //! The eight managers made first, their pools left expanding past the
    //! commit of their records.
    std::unique_ptr<NewKeyPools> Begun(CWallet& w)
    {
        Prepare(w);
        WalletBatch batch{w.Database()};
        EXPECT_TRUE(batch.TxnBegin());
        std::unique_ptr<NewKeyPools> pools = w.BeginManagersFromMasterKey(batch, m_master);
        EXPECT_TRUE(batch.TxnCommit());
        return pools;
    }

    CExtKey m_master;
};

TEST_F(DefaultManagersOfOneSeed, PoolsExpandedTogetherEqualPoolsFilledOneByOne)
{
    WalletFile one_by_one;
    OneByOne(one_by_one.Wallet());
    const ActiveState expected = StateOfActive(one_by_one.Wallet());
    ASSERT_EQ(expected.managers.size(), 8u);
    EXPECT_EQ(expected.unused, 8u * POOL);
    for (const ActiveState::Manager& m : expected.managers) {
        EXPECT_EQ(m.cached_end, POOL);
        EXPECT_EQ(m.positions.size(), static_cast<size_t>(POOL));
        EXPECT_TRUE(m.owned_alone);
    }
    one_by_one.Release();
    const std::string records = RecordsOf(one_by_one.File());

    for (const unsigned limit : {1u, 3u, 0u}) {
        SCOPED_TRACE(limit);
        ThreadLimit bound(limit);
        WalletFile together;
        std::unique_ptr<NewKeyPools> pools = Begun(together.Wallet());
        ASSERT_TRUE(pools);
        {
            // Until the pools are finished the managers own no script.
            LockGuard lock{together.Wallet().m_wallet_mutex};
            EXPECT_EQ(together.Wallet().ActiveManagers().size(), 8u);
            for (ScriptPubKeyMan* manager : together.Wallet().ActiveManagers())
                EXPECT_TRUE(manager->ListScriptPubKeys().empty());
        }
        pools->Finish();
        EXPECT_TRUE(StateOfActive(together.Wallet()) == expected);
        together.Release();
        EXPECT_EQ(RecordsOf(together.File()), records);
    }
}

TEST_F(DefaultManagersOfOneSeed, AnAddressTakenBeforeThePoolsAreFinishedIsTheSame)
{
    // A top-up that runs before the pools are finished derives its
    // manager's window itself; the finished wallet is the one whose
    // manager handed out the address and then topped up.
    WalletFile one_by_one;
    CWallet& a = one_by_one.Wallet();
    OneByOne(a);
    // The wallet lock first, as the wallet takes it for a new address.
    std::optional<util::Result<CTxDestination>> first;
    {
        LockGuard lock{a.m_wallet_mutex};
        auto* a_bech32 = a.ActiveManagerFor(OutputType::BECH32, false);
        first = a_bech32->GetNewDestination(OutputType::BECH32);
        ASSERT_TRUE(*first);
        ASSERT_TRUE(a_bech32->TopUpKeys());
    }
    const ActiveState expected = StateOfActive(a);
    one_by_one.Release();

    WalletFile together;
    CWallet& b = together.Wallet();
    std::unique_ptr<NewKeyPools> pools = Begun(b);
    {
        LockGuard lock{b.m_wallet_mutex};
        const util::Result<CTxDestination> taken =
            b.ActiveManagerFor(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32);
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, **first);
    }
    pools->Finish();
    EXPECT_TRUE(StateOfActive(b) == expected);
    together.Release();
    EXPECT_EQ(RecordsOf(together.File()), RecordsOf(one_by_one.File()));
}

TEST_F(DefaultManagersOfOneSeed, PoolsExpandedAheadOfTheFileAreUsedOnlyWhenTheyFit)
{
    // Pools expanded from a seed drawn ahead equal those the managers of
    // that seed fill one by one; an expansion ahead that does not fit the
    // managers (another pool size) is dropped for one of their own, with
    // the same result.
    ThreadLimit bound(3);
    for (const int64_t ahead_pool : {POOL, POOL + 1}) {
        SCOPED_TRACE(ahead_pool);
        // Each wallet file selects the network, which replaces the chain
        // parameters the pools ahead read on their own thread: both are
        // made before that thread starts.
        WalletFile one_by_one;
        WalletFile together;
        DefaultPoolsAhead ahead(ahead_pool);
        m_master = ahead.MasterKey();
        OneByOne(one_by_one.Wallet());
        const ActiveState expected = StateOfActive(one_by_one.Wallet());
        one_by_one.Release();

        CWallet& w = together.Wallet();
        Prepare(w);
        std::unique_ptr<WindowExpansion> expansion = ahead.TakeExpansion();
        ASSERT_TRUE(expansion);
        EXPECT_EQ(expansion->Size(), 8u);
        EXPECT_EQ(ahead.TakeExpansion(), nullptr);
        const uint64_t workers_before = ExpansionWorkersStarted();
        std::unique_ptr<NewKeyPools> pools;
        {
            WalletBatch batch{w.Database()};
            ASSERT_TRUE(batch.TxnBegin());
            pools = w.BeginManagersFromMasterKey(batch, m_master, std::move(expansion));
            ASSERT_TRUE(batch.TxnCommit());
        }
        // Only an expansion of their own starts threads.
        EXPECT_EQ(ExpansionWorkersStarted() > workers_before, ahead_pool != POOL);
        pools->Finish();
        EXPECT_TRUE(StateOfActive(w) == expected);
        together.Release();
        EXPECT_EQ(RecordsOf(together.File()), RecordsOf(one_by_one.File()));
    }
}

TEST(WalletManagers, EncryptingANewWalletMakesFreshEncryptedManagers)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    SetUpDefaultManagers(w);
    std::set<ScriptPubKeyMan*> before;
    {
        LockGuard lock{w.m_wallet_mutex};
        before = w.ActiveManagers();
    }
    const SecureString pass{"pw"};
    ASSERT_TRUE(w.EncryptWallet(pass));
    {
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_EQ(w.AllManagers().size(), 16u);
        const auto after = w.ActiveManagers();
        EXPECT_EQ(after.size(), 8u);
        for (ScriptPubKeyMan* manager : after)
            EXPECT_FALSE(before.contains(manager));
        for (ScriptPubKeyMan* manager : w.AllManagers())
            EXPECT_TRUE(manager->HasEncryptedKeys());
        EXPECT_TRUE(w.IsWalletLocked());
        // Locked: no new default managers.
        WalletBatch batch{w.Database()};
        EXPECT_THROW(w.SetupManagersFromNewSeed(batch), std::runtime_error);
    }
    file.Release();
    EXPECT_EQ(RunSqlite3(file.File(), "SELECT count(*) FROM main WHERE hex(key) LIKE "
                                      "'1377616C6C657464657363726970746F726B6579%';")
                  .output,
              "0\n");
    EXPECT_EQ(RunSqlite3(file.File(), "SELECT count(*) FROM main WHERE hex(key) LIKE "
                                      "'1477616C6C657464657363726970746F72636B6579%';")
                  .output,
              "16\n");
}

} // namespace

namespace {

/** A parsed descriptor record with its keys in `keys`. */
WalletDescriptor ParseRecord(const std::string& text, FlatSigningProvider& keys, int32_t range_end = 0)
{
    std::string error;
    auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    EXPECT_EQ(parsed.size(), 1u) << error;
    WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
    if (range_end) record.SetEnd(range_end);
    return record;
}

TEST(WalletImport, LabelsUpdatesAndHDKeys)
{
    LogCapture capture;
    WalletFile file;
    CWallet& w = file.Wallet();
    SetUpDefaultManagers(w);
    const std::string seed = WalletFile::SeedKeyText(5);

    // An unranged receiving descriptor labels its address; a change one does not.
    FlatSigningProvider keys;
    WalletDescriptor single = ParseRecord("wpkh(" + seed + "/7)", keys);
    auto imported = w.AddWalletDescriptor(single, keys, "savings", false);
    ASSERT_TRUE(imported) << util::ResultErrorMessage(imported).untranslated;
    FlatSigningProvider change_keys;
    WalletDescriptor change = ParseRecord("wpkh(" + seed + "/8)", change_keys);
    ASSERT_TRUE(w.AddWalletDescriptor(change, change_keys, "ignored", true));
    {
        LockGuard lock{w.m_wallet_mutex};
        const auto labelled = w.ListAddrBookAddresses(CWallet::AddrBookFilter{"savings", true});
        ASSERT_EQ(labelled.size(), 1u);
        EXPECT_TRUE(w.IsMineDestination(labelled[0]));
        EXPECT_TRUE(w.ListAddrBookAddresses(CWallet::AddrBookFilter{"ignored", true}).empty());
        EXPECT_FALSE(w.IsActiveManager(&imported->get()));
    }

    // The same ranged descriptor twice: the second import updates the first.
    FlatSigningProvider ranged_keys;
    WalletDescriptor ranged = ParseRecord("wpkh(" + seed + "/9/*)", ranged_keys, 3);
    auto first = w.AddWalletDescriptor(ranged, ranged_keys, "", false);
    ASSERT_TRUE(first);
    WalletDescriptor wider = ParseRecord("wpkh(" + seed + "/9/*)", ranged_keys, 6);
    auto second = w.AddWalletDescriptor(wider, ranged_keys, "", false);
    ASSERT_TRUE(second) << util::ResultErrorMessage(second).untranslated;
    EXPECT_EQ(&first->get(), &second->get());
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Update existing descriptor: wpkh("));
    // A narrower range is refused.
    WalletDescriptor narrower = ParseRecord("wpkh(" + seed + "/9/*)", ranged_keys, 2);
    EXPECT_FALSE(w.AddWalletDescriptor(narrower, ranged_keys, "", false));

    // An unused key only shows with the filter for unused keys.
    FlatSigningProvider unused_keys;
    WalletDescriptor unused = ParseRecord("unused(" + WalletFile::SeedKeyText(6) + ")", unused_keys);
    ASSERT_TRUE(w.AddWalletDescriptor(unused, unused_keys, "", false));

    LockGuard lock{w.m_wallet_mutex};
    const auto active = w.GetHDPubKeys(CWallet::HDKeyFilter::ACTIVE_ONLY);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.begin()->second.size(), 8u);
    const auto all = w.GetHDPubKeys(CWallet::HDKeyFilter::ALL_MANAGERS);
    EXPECT_EQ(all.size(), 3u);
    const auto unused_only = w.GetHDPubKeys(CWallet::HDKeyFilter::UNUSED_ONLY);
    ASSERT_EQ(unused_only.size(), 1u);
    EXPECT_TRUE(unused_only.begin()->first != active.begin()->first);

    // The private key behind an extended public key in use.
    const auto ext = w.ExtKeyForXpub(active.begin()->first);
    ASSERT_TRUE(ext.has_value());
    EXPECT_TRUE(ext->ToExtPubKey() == active.begin()->first);
    EXPECT_FALSE(w.GetKey(CKeyID{}).has_value());
}

} // namespace
