/*
 * Tests a wallet's address book and its locked coins, both in memory and in the stored records.
 * The address book fixture gives the wallet one descriptor, keeps one of its addresses as the
 * wallet's own and collects what the change signal reports, so a test can call the wallet and then
 * compare the last notice. Failures come from the test database: fail_writes refuses writes, while
 * writes_left lets a number of them through first. Where the file itself matters, the wallet is
 * released before the sqlite3 program reads it.
 */
#include <wallet/wallet/wallet.h>

#include <common/keys/key_io.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>

#include <gtest/gtest.h>

#include <tuple>

using namespace wallet;
using namespace wallet_test;

namespace {

struct Notice
{
    CTxDestination dest;
    std::string label;
    bool is_mine;
    AddressPurpose purpose;
    ChangeType status;
    bool operator==(const Notice&) const = default;
};

// Fills all 20 bytes of the hash with b, so different values give different key hashes. They also
// sort by b, which the listing test counts on when it expects Foreign(5), Foreign(6) and
// Foreign(7) in that order.
CTxDestination Foreign(uint8_t b)
{
    uint160 hash;
    std::fill(hash.data(), hash.data() + 20, b);
    return PKHash{hash};
}

class AddressBook : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_own_manager = m_file.AddManager("wpkh(" + WalletFile::SeedKeyText(7) + "/0/*)");
        ASSERT_NE(m_own_manager, nullptr);
        const auto scripts = m_own_manager->ListScriptPubKeys();
        ASSERT_FALSE(scripts.empty());
        ASSERT_TRUE(DestinationFromScript(*scripts.begin(), m_own));
        // The connection is kept in a member because one test has to cut it before it releases the
        // wallet. The slot writes to this object, so it must not run once the fixture is gone.
        m_connection = Wallet().NotifyAddressBookChanged.attach_slot(
            [this](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose,
                   ChangeType status) {
                m_notices.push_back({dest, label, is_mine, purpose, status});
            });
    }
    CWallet& Wallet() { return m_file.Wallet(); }
    // Builds the start of a database key as hex: the record type and the address text, each
    // serialised with its length in front. Whatever follows the address in a key stays open, so
    // one prefix covers all destdata records of an address.
    static std::string KeyPrefix(const std::string& type, const CTxDestination& dest)
    {
        DataStream prefix;
        prefix << type << FormatDestination(dest);
        return Hex(prefix);
    }
    /** The count of records of `type` for the address of `dest`. */
    std::string Count(const std::string& type, const CTxDestination& dest)
    {
        const std::string prefix = KeyPrefix(type, dest);
        int count = 0;
        for (const auto& [key, value] : AllRecords(m_file.Db()))
            count += key.starts_with(prefix) ? 1 : 0;
        return std::to_string(count);
    }
    /** The same count by the sqlite3 program, once the wallet is closed. */
    std::string FileCount(const std::string& type, const CTxDestination& dest)
    {
        // SQLite's hex() writes upper-case digits, hence the conversion of the prefix. The prefix
        // holds only hex digits, so the closing % is the one wildcard of the pattern.
        const CliResult r = RunSqlite3(m_file.File(), "SELECT count(*) FROM main WHERE hex(key) LIKE '" +
                                                          ToUpperAscii(KeyPrefix(type, dest)) + "%';");
        EXPECT_TRUE(r.ok) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    }

    WalletFile m_file;
    DescriptorScriptPubKeyMan* m_own_manager{nullptr};
    CTxDestination m_own;
    std::vector<Notice> m_notices;
    kzqsignals::connection m_connection;
};

// The steps run in order on one wallet and build on each other: the fourth expects REFUND only
// because the third stored it.
TEST_F(AddressBook, StoringEntriesAndTheirNotifications)
{
    CWallet& w = Wallet();
    ASSERT_TRUE(w.IsMineDestination(m_own));
    const CTxDestination other = Foreign(1);
    const CTxDestination change = Foreign(2);
    {
        LockGuard lock{w.m_wallet_mutex};
        // Loading a spent mark creates an entry that has no label, which is a change entry. The
        // first store for it is therefore reported as New, although the entry exists, and the
        // second as Updated.
        w.LoadAddressPreviouslySpent(change);
    }
    struct Step
    {
        CTxDestination dest;
        std::string label;
        std::optional<AddressPurpose> purpose;
        Notice expected;
    };
    const std::vector<Step> steps{
        // New entries; without a purpose the notice tells ownership.
        {other, "a", std::nullopt, {other, "a", false, AddressPurpose::SEND, ChangeType::New}},
        {m_own, "mine", std::nullopt, {m_own, "mine", true, AddressPurpose::RECEIVE, ChangeType::New}},
        // A purpose is stored and then kept by a store without one.
        {other,
         "b",
         AddressPurpose::REFUND,
         {other, "b", false, AddressPurpose::REFUND, ChangeType::Updated}},
        {other, "c", std::nullopt, {other, "c", false, AddressPurpose::REFUND, ChangeType::Updated}},
        // A change entry that gets a label counts as new.
        {change, "", std::nullopt, {change, "", false, AddressPurpose::SEND, ChangeType::New}},
        {change, "", std::nullopt, {change, "", false, AddressPurpose::SEND, ChangeType::Updated}},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(w.StoreAddressBookEntry(step.dest, step.label, step.purpose));
        ASSERT_FALSE(m_notices.empty());
        EXPECT_TRUE(m_notices.back() == step.expected) << step.label;
    }
    LockGuard lock{w.m_wallet_mutex};
    const AddressBookEntry* entry = w.LookupAddressBookEntry(other);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->label, "c");
    EXPECT_EQ(entry->purpose, AddressPurpose::REFUND);
    // Only `other` was ever given a purpose, so one purpose record exists; the SEND and RECEIVE in
    // the other notices were derived and not stored. The six stores name three addresses, and a
    // later store replaces the earlier name record, hence 3.
    EXPECT_EQ(CountRecords(m_file.Db(), "purpose"), 1);
    EXPECT_EQ(CountRecords(m_file.Db(), "name"), 3);
    ASSERT_NE(w.LookupAddressBookEntry(change), nullptr);
    EXPECT_TRUE(w.LookupAddressBookEntry(change)->previously_spent);
}

// A store writes the purpose record before the name record. If either write fails it returns false
// and sends no notice, yet the label in memory is not put back.
TEST_F(AddressBook, FailedWritesKeepTheMemoryChange)
{
    LogCapture capture;
    CWallet& w = Wallet();
    const CTxDestination other = Foreign(3);
    m_file.Db().fail_writes = true;
    EXPECT_FALSE(w.StoreAddressBookEntry(other, "x", AddressPurpose::SEND));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Error: fail to write address book 'purpose' entry"));
    m_file.Db().fail_writes = false;
    // One write is let through, which the purpose takes, so the name is the one that fails this
    // time.
    m_file.Db().writes_left = 1;
    EXPECT_FALSE(w.StoreAddressBookEntry(other, "y", AddressPurpose::SEND));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Error: fail to write address book 'name' entry"));
    EXPECT_TRUE(m_notices.empty());
    LockGuard lock{w.m_wallet_mutex};
    ASSERT_NE(w.LookupAddressBookEntry(other), nullptr);
    EXPECT_EQ(w.LookupAddressBookEntry(other)->label, "y");
}

TEST_F(AddressBook, DeletingEntries)
{
    LogCapture capture;
    CWallet& w = Wallet();
    const CTxDestination other = Foreign(4);
    ASSERT_TRUE(w.StoreAddressBookEntry(m_own, "mine", AddressPurpose::RECEIVE));
    ASSERT_TRUE(w.StoreAddressBookEntry(other, "them", AddressPurpose::SEND));
    {
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        ASSERT_TRUE(w.SetAddressPreviouslySpent(batch, other, true));
        ASSERT_TRUE(w.SetAddressReceiveRequest(batch, other, "1", "req one"));
        ASSERT_TRUE(w.SetAddressReceiveRequest(batch, other, "2", "req two"));
    }
    m_notices.clear();

    // The wallet's own address is refused.
    EXPECT_FALSE(w.DelAddressBook(m_own));
    EXPECT_TRUE(HasLineContaining(capture.Lines(),
                                  "DelAddressBookWithDB called with IsMine address, NOT SUPPORTED."));
    EXPECT_TRUE(m_notices.empty());

    // A failed third erase rolls the first two back (the test database
    // counts single-record erases only, not the prefix erase of the data).
    m_file.Db().writes_left = 1;
    // The data erase isn't counted, the purpose erase takes the one allowed write, and the name
    // erase is refused.
    EXPECT_FALSE(w.DelAddressBook(other));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Error: cannot erase address book entry name"));
    m_file.Db().writes_left = -1;
    {
        LockGuard lock{w.m_wallet_mutex};
        ASSERT_NE(w.LookupAddressBookEntry(other), nullptr);
        EXPECT_EQ(w.GetAddressReceiveRequests(), (std::vector<std::string>{"req one", "req two"}));
    }
    // The spent mark and the requests 1 and 2 make three records; their erase has been undone
    // together with that of the purpose.
    EXPECT_EQ(Count("destdata", other), "3");
    EXPECT_EQ(Count("purpose", other), "1");
    EXPECT_EQ(Count("name", other), "1");

    ASSERT_TRUE(w.DelAddressBook(other));
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_TRUE((m_notices.back() == Notice{other, "", false, AddressPurpose::SEND, ChangeType::Deleted}));
    {
        LockGuard lock{w.m_wallet_mutex};
        // With true the lookup also returns change entries, so null shows that the entry is gone
        // and has not merely lost its label.
        EXPECT_EQ(w.LookupAddressBookEntry(other, true), nullptr);
        EXPECT_FALSE(w.IsAddressPreviouslySpent(other));
    }
    // The slot is cut while the wallet is still open. Release must come before the counts, because
    // another program reads the file.
    m_connection.disconnect();
    m_file.Release();
    EXPECT_EQ(FileCount("destdata", other), "0");
    EXPECT_EQ(FileCount("purpose", other), "0");
    EXPECT_EQ(FileCount("name", other), "0");
    EXPECT_EQ(FileCount("name", m_own), "1");
}

TEST_F(AddressBook, ListingAndLookups)
{
    CWallet& w = Wallet();
    const CTxDestination a = Foreign(5), b = Foreign(6), c = Foreign(7);
    ASSERT_TRUE(w.StoreAddressBookEntry(a, "one", AddressPurpose::SEND));
    ASSERT_TRUE(w.StoreAddressBookEntry(b, "two", AddressPurpose::RECEIVE));
    LockGuard lock{w.m_wallet_mutex};
    w.LoadAddressPreviouslySpent(c); // a change entry
    using Filter = CWallet::AddrBookFilter;
    struct Case
    {
        std::optional<Filter> filter;
        std::vector<CTxDestination> expected;
    };
    // The change entry isn't listed for the empty label, even with change allowed, although the
    // visit further down reports an empty label for it.
    const std::vector<Case> cases{
        {std::nullopt, {a, b}},
        {Filter{"two", true}, {b}},
        {Filter{"", false}, {}},
        {Filter{std::nullopt, false}, {a, b, c}},
    };
    for (const Case& c_ : cases)
        EXPECT_EQ(w.ListAddrBookAddresses(c_.filter), c_.expected);
    EXPECT_EQ(w.ListAddrBookLabels(std::nullopt), (std::set<std::string>{"one", "two"}));
    EXPECT_EQ(w.ListAddrBookLabels(AddressPurpose::RECEIVE), (std::set<std::string>{"two"}));
    EXPECT_EQ(w.ListAddrBookLabels(AddressPurpose::REFUND), (std::set<std::string>{}));
    EXPECT_EQ(w.LookupAddressBookEntry(c), nullptr);
    EXPECT_NE(w.LookupAddressBookEntry(c, true), nullptr);
    EXPECT_TRUE(w.IsScriptMarkedUsed(ScriptForDestination(c)));
    EXPECT_FALSE(w.IsScriptMarkedUsed(ScriptForDestination(a)));
    EXPECT_FALSE(w.IsScriptMarkedUsed(CScript{} << OP_1));

    std::vector<std::tuple<std::string, bool>> visited;
    w.VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change,
                           const std::optional<AddressPurpose>&) { visited.emplace_back(label, is_change); });
    EXPECT_EQ(visited.size(), 3u);
    // The visit includes the change entry, and it comes last because Foreign(7) sorts after the
    // other two.
    EXPECT_EQ(visited[2], std::make_tuple(std::string{}, true));
}

TEST(AddressPurposes, Texts)
{
    EXPECT_EQ(PurposeToString(AddressPurpose::RECEIVE), "receive");
    EXPECT_EQ(PurposeToString(AddressPurpose::SEND), "send");
    EXPECT_EQ(PurposeToString(AddressPurpose::REFUND), "refund");
    EXPECT_EQ(PurposeFromString("refund"), AddressPurpose::REFUND);
    for (const char* bad : {"Receive", "send ", "", "other"})
        EXPECT_FALSE(PurposeFromString(bad)) << bad;
}

// Spent marks and receive requests share the destdata record type. For the requests, a failed
// write or erase leaves memory as it was, unlike a failed store of a label.
TEST_F(AddressBook, PreviouslySpentAndReceiveRequests)
{
    CWallet& w = Wallet();
    const CTxDestination d = Foreign(8);
    LockGuard lock{w.m_wallet_mutex};
    WalletBatch batch{w.Database()};
    EXPECT_FALSE(w.SetAddressPreviouslySpent(batch, CNoDestination{}, true));
    // Written through the batch alone, so the file has the mark while the wallet's memory has no
    // entry for d.
    ASSERT_TRUE(batch.WriteAddressPreviouslySpent(d, true));
    // Clearing the mark of a destination without an entry creates none and
    // still erases the record.
    EXPECT_TRUE(w.SetAddressPreviouslySpent(batch, d, false));
    EXPECT_EQ(w.LookupAddressBookEntry(d, true), nullptr);
    EXPECT_EQ(CountRecords(m_file.Db(), "destdata"), 0);
    EXPECT_TRUE(w.SetAddressPreviouslySpent(batch, d, true));
    EXPECT_TRUE(w.IsAddressPreviouslySpent(d));
    EXPECT_EQ(CountRecords(m_file.Db(), "destdata"), 1);

    m_file.Db().fail_writes = true;
    EXPECT_FALSE(w.SetAddressReceiveRequest(batch, d, "9", "lost"));
    m_file.Db().fail_writes = false;
    EXPECT_TRUE(w.GetAddressReceiveRequests().empty());
    ASSERT_TRUE(w.SetAddressReceiveRequest(batch, d, "9", "kept"));
    ASSERT_TRUE(w.SetAddressReceiveRequest(batch, d, "9", "replaced"));
    w.LoadAddressReceiveRequest(Foreign(9), "1", "loaded");
    EXPECT_EQ(w.GetAddressReceiveRequests(), (std::vector<std::string>{"replaced", "loaded"}));
    m_file.Db().fail_writes = true;
    EXPECT_FALSE(w.EraseAddressReceiveRequest(batch, d, "9"));
    m_file.Db().fail_writes = false;
    EXPECT_EQ(w.GetAddressReceiveRequests().size(), 2u);
    ASSERT_TRUE(w.EraseAddressReceiveRequest(batch, d, "9"));
    EXPECT_EQ(w.GetAddressReceiveRequests(), (std::vector<std::string>{"loaded"}));
}

TEST_F(AddressBook, InvalidatingCachesOfPaidDestinations)
{
    CWallet& w = Wallet();
    const CTxDestination paid = Foreign(10);
    LockGuard lock{w.m_wallet_mutex};
    // Puts a transaction straight into the wallet's map, with a credit of 1000 marked as cached by
    // hand, so that clearing it can be seen. The returned reference is used after the next
    // insertion, which needs a map that leaves its elements in place.
    const auto add = [&w](const CTxDestination& dest, uint8_t seed) -> CWalletTx& {
        CMutableTransaction tx{*VariantTx({{1}}, seed)};
        tx.vout.emplace_back(1000, ScriptForDestination(dest));
        auto ref = MakeTransactionRef(tx);
        CWalletTx& wtx = w.mapWallet.try_emplace(ref->GetHash(), ref, TxStateInactive{}).first->second;
        wtx.m_cached_amounts[CWalletTx::Credit].Set(false, 1000);
        wtx.m_cache_empty = false;
        return wtx;
    };
    CWalletTx& pays = add(paid, 1);
    CWalletTx& other = add(Foreign(11), 2);
    w.InvalidateCachesForDestinations({paid});
    EXPECT_TRUE(pays.m_cache_empty);
    EXPECT_FALSE(pays.m_cached_amounts[CWalletTx::Credit].IsCached(false));
    EXPECT_FALSE(other.m_cache_empty);
}

// Tells apart the lock in memory and its record in the file: a failed write or erase returns
// false, but memory already has the new state.
TEST(LockedCoins, PersistentAndInMemory)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    const Txid txid = Txid::FromUint256(uint256::ONE);
    const COutPoint a{txid, 0}, b{txid, 1}, c{txid, 2};
    LockGuard lock{w.m_wallet_mutex};
    // In memory first: locking again with persistence writes the record and
    // makes the lock persistent, so the release erases the record.
    EXPECT_TRUE(w.AddLockedCoin(a, false));
    EXPECT_TRUE(w.AddLockedCoin(a, true));
    EXPECT_EQ(CountRecords(file.Db(), "lockedutxo"), 1);
    EXPECT_TRUE(w.IsCoinLocked(a));
    EXPECT_FALSE(w.IsCoinLocked(b));
    EXPECT_TRUE(w.ReleaseLockedCoin(a));
    EXPECT_FALSE(w.IsCoinLocked(a));
    EXPECT_EQ(CountRecords(file.Db(), "lockedutxo"), 0);
    EXPECT_TRUE(w.ReleaseLockedCoin(a));

    EXPECT_TRUE(w.AddLockedCoin(b, true));
    // Loading the lock again as not persistent doesn't take away its persistence, which is why the
    // release below still tries to erase the record and fails.
    w.LoadLockedCoin(b, false);
    file.Db().fail_writes = true;
    EXPECT_FALSE(w.AddLockedCoin(c, true));
    EXPECT_TRUE(w.IsCoinLocked(c));
    EXPECT_FALSE(w.ReleaseLockedCoin(b)); // persistent: the erase fails
    EXPECT_FALSE(w.IsCoinLocked(b));
    file.Db().fail_writes = false;
    std::vector<COutPoint> locked;
    w.CollectLockedCoins(locked);
    EXPECT_EQ(locked, std::vector<COutPoint>{c});
}

TEST(LockedCoins, ReleaseAllStopsErasingAtTheFirstFailure)
{
    WalletFile file;
    CWallet& w = file.Wallet();
    const Txid txid = Txid::FromUint256(uint256::ONE);
    const COutPoint a{txid, 0}, b{txid, 1}, c{txid, 2};
    {
        LockGuard lock{w.m_wallet_mutex};
        for (const COutPoint& out : {a, b, c})
            ASSERT_TRUE(w.AddLockedCoin(out, true));
        // Allows one erase, which goes to output 0; the records of outputs 1 and 2 remain.
        file.Db().writes_left = 1;
        EXPECT_FALSE(w.ReleaseAllLockedCoins());
        EXPECT_FALSE(w.IsCoinLocked(a) || w.IsCoinLocked(b) || w.IsCoinLocked(c));
    }
    file.Release();
    // The pattern is the serialised record type: 0A is the length 10, followed by the ten letters
    // of lockedutxo in hex.
    const CliResult r =
        RunSqlite3(file.File(), "SELECT hex(key) FROM main WHERE hex(key) LIKE '0A6C6F636B65647574786F%' "
                                "ORDER BY key;");
    ASSERT_TRUE(r.ok) << r.output;
    // A key is the type, the transaction id and the output index as four little-endian bytes, so
    // index 1 reads 01000000 and index 2 reads 02000000.
    const std::string one = ToUpperAscii(Hex(DataStream{} << std::string{"lockedutxo"} << txid));
    EXPECT_EQ(r.output, one + "01000000\n" + one + "02000000\n");
}

} // namespace
