#include <wallet/wallet/walletload.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor_checksum.h>
#include <compat/system.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/rules/validation.h>
#include <node/blockstorage/blockmanager.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/base/version.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

SecureString Pass(const std::string& text) { return SecureString(text.begin(), text.end()); }

/** Everything a load rebuilds, one line per item, in a fixed order. */
std::vector<std::string> Dump(CWallet& w)
{
    LockGuard lock{w.m_wallet_mutex};
    std::vector<std::string> out;
    out.push_back("flags " + std::to_string(w.GetWalletFlags()));
    for (const auto& [id, manager] : w.m_spk_managers) {
        auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get());
        if (!desc) {
            out.push_back("manager " + id.HexText() + " not a descriptor manager");
            continue;
        }
        WalletDescriptor record = desc->GetWalletDescriptor();
        std::ostringstream line;
        line << "manager " << id.HexText() << ' ' << record.descriptor->ToString() << " range "
             << record.m_range_start << '-' << record.GetEnd() << " next " << record.m_next_index
             << " created " << record.created_at << " parents " << record.key_cache.GetParentXpubs().size()
             << " derived " << record.key_cache.GetDerivedXpubs().size() << " lh "
             << record.key_cache.GetLastHardenedXpubs().size() << " plain " << desc->HasPrivateKeys()
             << " encrypted " << desc->HasEncryptedKeys() << " window " << desc->CachedRangeEnd();
        out.push_back(line.str());
    }
    for (const bool internal : {false, true}) {
        for (const auto& [type, manager] : internal ? w.m_internal_spk_managers : w.m_external_spk_managers) {
            out.push_back(std::string(internal ? "internal " : "external ") + OutputTypeName(type) + ' ' +
                          manager->GetManagerId().HexText());
        }
    }
    for (const auto& [dest, entry] : w.m_address_book) {
        std::string line = "book " + FormatDestination(dest) + " label " + entry.label.value_or("<none>") +
                           " purpose " + (entry.purpose ? PurposeToString(*entry.purpose) : "<none>") +
                           " used " + std::to_string(entry.previously_spent);
        for (const auto& [id, request] : entry.receive_requests)
            line += " rr " + id + '=' + request;
        out.push_back(line);
    }
    for (const auto& [outpoint, persistent] : w.m_locked_outpoints)
        out.push_back("locked " + outpoint.ToString() + ' ' + std::to_string(persistent));
    for (const auto& [id, key] : w.m_master_keys) {
        DataStream s;
        s << key;
        out.push_back("mkey " + std::to_string(id) + ' ' + Hex(s));
    }
    out.push_back("mkey max " + std::to_string(w.m_master_key_max_id));
    std::map<std::string, std::string> txs;
    for (const auto& [txid, wtx] : w.mapWallet) {
        DataStream s;
        s << wtx;
        std::string line = Hex(s) + " variants";
        for (const auto& [wtxid, variant] : wtx.m_txs)
            line += ' ' + wtxid.HexText();
        line += " spent-by-order " + std::to_string(wtx.m_order_entry ? (*wtx.m_order_entry)->first : -2);
        txs[txid.HexText()] = line;
    }
    for (const auto& [txid, line] : txs)
        out.push_back("tx " + txid + ' ' + line);
    out.push_back("next order " + std::to_string(w.m_next_order_pos));
    return out;
}

/** A wallet file written by one wallet object, closed, and read back by a
 *  second one. */
class LoadedFile
{
public:
    CWallet& W() { return m_file.Wallet(); }

    void SetUpDescriptorWallet(uint64_t extra_flags = 0)
    {
        W().m_keypool_size = 3;
        W().InitWalletFlags(WALLET_FLAG_DESCRIPTORS | extra_flags);
        if ((extra_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) == 0) W().SetupDescriptorScriptPubKeyMans();
    }

    /** Writes (or replaces) one record of the writer's file. */
    void PutRaw(const DataStream& key, const DataStream& value)
    {
        auto batch = W().Database().NewBatch();
        ASSERT_TRUE(batch->WriteRaw(DataStream{std::span{key.data(), key.size()}},
                                    DataStream{std::span{value.data(), value.size()}}, true));
    }
    template<typename K, typename V> void Put(const K& key, const V& value)
    {
        DataStream k, v;
        k << key;
        v << value;
        PutRaw(k, v);
    }
    template<typename K> void Erase(const K& key)
    {
        auto batch = W().Database().NewBatch();
        ASSERT_TRUE(batch->Delete(key));
    }
    /** The records of `type`: key and value bytes, the type string included. */
    std::vector<std::pair<DataStream, DataStream>> Records(const std::string& type)
    {
        auto batch = W().Database().NewBatch();
        DataStream prefix;
        prefix << type;
        auto cursor = batch->GetNewPrefixCursor({prefix.data(), prefix.size()});
        std::vector<std::pair<DataStream, DataStream>> out;
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
            out.emplace_back(DataStream{std::span{key.data(), key.size()}},
                             DataStream{std::span{value.data(), value.size()}});
        }
        return out;
    }

    DescriptorScriptPubKeyMan* AddManager(const std::string& text) { return m_file.AddManager(text); }

    /** Closes the writer (or the last loaded wallet) and loads the file into
     *  a new wallet named `name`; with `ranges_only` its batches offer no walk
     *  of the whole table. */
    DBErrors Reload(const std::string& name = "", bool ranges_only = false)
    {
        m_loaded.reset();
        m_file.Release();
        auto db = std::make_unique<WriteFailingDatabase>(
            std::make_unique<SQLiteDatabase>(m_file.File().parent_path(), m_file.File(), DatabaseOptions{}));
        db->no_whole_table_cursor = ranges_only;
        m_loaded = std::make_unique<CWallet>(nullptr, name, std::move(db));
        WalletBatch batch{m_loaded->Database()};
        return batch.LoadAllRecords(m_loaded.get());
    }
    CWallet& Loaded() { return *m_loaded; }

    std::optional<int32_t> StoredVersion()
    {
        auto batch = Loaded().Database().NewBatch();
        int32_t version{0};
        if (!batch->Read(DBKeys::VERSION, version)) return std::nullopt;
        return version;
    }

    /** Stores three wallet transactions paying `paying` the way the wallet
     *  does (variants, record, next position) and holds them in memory:
     *  confirmed, abandoned, and in the mempool with two witness variants. */
    std::vector<Txid> AddTransactions(const CScript& paying)
    {
        std::vector<Txid> txids;
        CWallet& w = W();
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        for (uint8_t seed = 1; seed <= 3; ++seed) {
            CMutableTransaction tx{*VariantTx({}, seed)};
            tx.vout[0].scriptPubKey = paying;
            const TxState state = seed == 1   ? TxState{TxStateConfirmed{uint256::ONE, 7, 2}}
                                  : seed == 2 ? TxState{TxStateInactive{true}}
                                              : TxState{TxStateInMempool{}};
            CWalletTx wtx{MakeTransactionRef(tx), state};
            if (seed == 3) {
                CMutableTransaction other{*VariantTx({{0x01, 0x02}}, seed)};
                other.vout[0].scriptPubKey = paying;
                const CTransactionRef variant = MakeTransactionRef(other);
                wtx.m_txs.emplace(variant->GetWitnessHash(), variant);
                wtx.RecomputeCanonical();
            }
            wtx.EditExtras().m_comment = "comment " + std::to_string(seed);
            wtx.m_time_received = 1000 + seed;
            wtx.m_order_pos = w.m_next_order_pos++;
            EXPECT_TRUE(batch.WriteTxWithVariants(wtx));
            txids.push_back(wtx.GetHash());
            EXPECT_TRUE(w.LoadWalletTx(std::move(wtx)));
        }
        EXPECT_TRUE(batch.WriteOrderPosNext(w.m_next_order_pos));
        return txids;
    }

    /** Stores `count` more transactions paying `paying` (records only, not
     *  held in memory), each with its witness variant: enough of them make
     *  the load decode on worker threads. */
    void AddStoredFiller(int count, const CScript& paying)
    {
        CWallet& w = W();
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        ASSERT_TRUE(batch.TxnBegin());
        for (int i = 0; i < count; ++i) {
            CMutableTransaction tx;
            uint256 parent;
            std::memcpy(parent.data(), &i, sizeof(i));
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 3});
            tx.vin[0].scriptWitness.stack = {{0x31, static_cast<unsigned char>(i)}};
            tx.vout.emplace_back(3000 + i, paying);
            CWalletTx wtx{MakeTransactionRef(tx), TxState{TxStateInactive{}}};
            wtx.m_time_received = 7000 + i;
            wtx.m_order_pos = w.m_next_order_pos++;
            ASSERT_TRUE(batch.WriteTxWithVariants(wtx));
        }
        ASSERT_TRUE(batch.WriteOrderPosNext(w.m_next_order_pos));
        ASSERT_TRUE(batch.TxnCommit());
    }

private:
    WalletFile m_file;
    std::unique_ptr<CWallet> m_loaded;
};

class WalletLoad : public ::testing::Test, public LoadedFile
{
};

TEST_F(WalletLoad, ReloadedWalletEqualsTheOriginal)
{
    SetUpDescriptorWallet();
    const CTxDestination receive = *W().NewReceiveDestination(OutputType::BECH32, "rent");
    const CTxDestination change = *W().NewChangeDestination(OutputType::BECH32M);
    const CTxDestination sent = *W().NewReceiveDestination(OutputType::LEGACY, "");
    {
        LockGuard lock{W().m_wallet_mutex};
        ASSERT_TRUE(W().StoreAddressBookEntry(sent, "shop", AddressPurpose::SEND));
        WalletBatch batch{W().Database()};
        ASSERT_TRUE(W().SetAddressPreviouslySpent(batch, receive, true));
        ASSERT_TRUE(W().SetAddressReceiveRequest(batch, receive, "7", "request seven"));
    }
    const std::vector<Txid> txids = AddTransactions(ScriptForDestination(receive));
    {
        LockGuard lock{W().m_wallet_mutex};
        ASSERT_EQ(W().mapWallet.at(txids[2]).m_txs.size(), 2u);
        ASSERT_TRUE(W().AddLockedCoin(COutPoint{txids[0], 0}, /*persist=*/true));
        ASSERT_TRUE(W().AddLockedCoin(COutPoint{txids[1], 0}, /*persist=*/false));
    }

    const std::vector<std::string> before = Dump(W());
    // The dump really covers the wallet: eight managers, both sides active,
    // two address-book entries (change gets none), three transactions.
    const auto count = [&before](const std::string& head) {
        return std::count_if(before.begin(), before.end(),
                             [&head](const std::string& l) { return l.starts_with(head); });
    };
    EXPECT_EQ(count("manager "), 8);
    EXPECT_EQ(count("external "), 4);
    EXPECT_EQ(count("internal "), 4);
    EXPECT_EQ(count("book "), 2);
    EXPECT_EQ(count("tx "), 3);
    (void)change; // drawn only so that the change side has moved on

    LogCapture capture;
    ASSERT_EQ(Reload(), DBErrors::Ok);
    std::vector<std::string> after = Dump(Loaded());
    // The lock that was not persisted is gone, and the clean load marked the
    // descriptor caches upgraded; nothing else differs.
    std::vector<std::string> expected = before;
    std::erase(expected, "locked " + COutPoint{txids[1], 0}.ToString() + " 0");
    expected.front() =
        "flags " + std::to_string(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(StoredVersion(), CLIENT_VERSION);
    const auto lines = capture.Lines();
    EXPECT_TRUE(HasLineContaining(
        lines, "[default wallet] Descriptors: 8, Descriptor Keys: 8 plaintext, 0 encrypted, 8 total."));
    EXPECT_TRUE(HasLineContaining(lines, "Setting spkMan to active"));

    // The loaded wallet works: it signs with the loaded keys and derives on.
    const CTxDestination next = *Loaded().NewReceiveDestination(OutputType::BECH32, "");
    EXPECT_NE(next, receive);
    EXPECT_TRUE(Loaded().IsMineDestination(receive));
}

TEST_F(WalletLoad, EncryptedWalletReloadsAndUnlocks)
{
    SetUpDescriptorWallet();
    const CTxDestination receive = *W().NewReceiveDestination(OutputType::LEGACY, "");
    ASSERT_TRUE(W().EncryptWallet(Pass("load me")));
    const std::vector<std::string> before = Dump(W());
    ASSERT_EQ(Reload("named"), DBErrors::Ok);
    std::vector<std::string> after = Dump(Loaded());
    after.front() = before.front();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(Loaded().HasMasterKeys());
    EXPECT_TRUE(Loaded().IsWalletLocked());
    EXPECT_FALSE(Loaded().UnlockWithPassphrase(Pass("wrong")));
    std::string signature;
    const PKHash pkhash = std::get<PKHash>(receive);
    EXPECT_EQ(Loaded().SignMessageWithKeyHash("hello", pkhash, signature), SigningOutcome::NO_PRIVATE_KEY);
    ASSERT_TRUE(Loaded().UnlockWithPassphrase(Pass("load me")));
    EXPECT_EQ(Loaded().SignMessageWithKeyHash("hello", pkhash, signature), SigningOutcome::OK);
}

TEST_F(WalletLoad, EmptyDatabaseIsRefusedAndLeftUnmarked)
{
    // A wallet file that holds nothing yet (no version and no flags), as a
    // creation killed before its first commit leaves it: no wallet, so the
    // load refuses it and writes no version record into it.
    {
        auto batch = W().Database().NewBatch();
    }
    LogCapture capture;
    ASSERT_EQ(Reload(), DBErrors::Corrupted);
    const auto lines = capture.Lines();
    EXPECT_TRUE(HasLineContaining(lines, "no wallet flags record in a file that is not a legacy wallet"));
    EXPECT_FALSE(HasLineContaining(lines, "Last client version"));
    EXPECT_EQ(StoredVersion(), std::nullopt);
}

TEST(WalletLoadVersion, RecordIsRewrittenOnlyWhenItDiffers)
{
    struct Case
    {
        std::string name;
        std::string value_hex;
        bool read;
        bool rewritten;
    };
    const std::vector<Case> cases{
        {"current", "64e20400", true, false}, // 320100
        {"older", "00e20400", true, true},    // 320000
        {"short", "64e204", false, true},     // fewer than four bytes: absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedFile f;
        f.SetUpDescriptorWallet();
        DataStream key;
        key << DBKeys::VERSION;
        f.PutRaw(key, Stream(c.value_hex));
        LogCapture capture;
        ASSERT_EQ(f.Reload(), DBErrors::Ok);
        EXPECT_EQ(HasLineContaining(capture.Lines(), "Last client version"), c.read);
        EXPECT_EQ(f.StoredVersion(), CLIENT_VERSION);
        // The stored bytes themselves: untouched when they were current.
        auto batch = f.Loaded().Database().NewBatch();
        DataStream value;
        ASSERT_TRUE(batch->ReadRaw(DataStream{std::span{key.data(), key.size()}}, value));
        EXPECT_EQ(Hex(value) != c.value_hex, c.rewritten);
    }
}

/** The first stored descriptor record: its id and text. */
std::pair<uint256, std::string> FirstDescriptor(LoadedFile& f)
{
    auto records = f.Records(DBKeys::WALLETDESCRIPTOR);
    EXPECT_FALSE(records.empty());
    std::string type, text;
    uint256 id;
    records.front().first >> type >> id;
    records.front().second >> text;
    return {id, text};
}

/** Replaces the value of the descriptor record `id`. */
void PutDescriptorValue(LoadedFile& f, const uint256& id, const DataStream& value)
{
    DataStream key;
    key << DBKeys::WALLETDESCRIPTOR << id;
    f.PutRaw(key, value);
}

DataStream DescriptorValue(const std::string& text, uint64_t created, int32_t next, int32_t start,
                           int32_t end)
{
    DataStream value;
    value << text << created << next << start << end;
    return value;
}

/** Damages one kind of record of a working descriptor wallet (eight
 *  managers, an address-book entry, three transactions) and checks what a
 *  load makes of it. */
TEST(WalletLoadFaults, DamagedRecords)
{
    struct Case
    {
        std::string name;
        std::function<void(LoadedFile&, const std::vector<Txid>&)> damage;
        DBErrors expected;
        std::string log; // a line that must be logged; empty: none checked
        //! Whether the address book was loaded, and how many transactions.
        bool book_loaded;
        size_t txs_loaded;
    };
    const std::vector<Case> cases{
        {"flag at bit 36",
         [](LoadedFile& f, auto&) { f.Put(DBKeys::FLAGS, uint64_t{WALLET_FLAG_DESCRIPTORS | (1ULL << 36)}); },
         DBErrors::NewerVersion, "Error reading wallet database: Unknown non-tolerable wallet flags found",
         false, 0},
        {"flags without descriptors", [](LoadedFile& f, auto&) { f.Put(DBKeys::FLAGS, uint64_t{0}); },
         DBErrors::LegacyFormat, "", false, 0},
        {"legacy pool record",
         [](LoadedFile& f, auto&) { f.Put(std::make_pair(DBKeys::POOL, int64_t{1}), int64_t{0}); },
         DBErrors::StrayLegacyRecord,
         "Error: Unexpected legacy entry found in descriptor wallet . The wallet might have been tampered "
         "with or "
         "created with malicious intent.",
         true, 3},
        {"multipath descriptor",
         [](LoadedFile& f, auto&) {
             auto [id, text] = FirstDescriptor(f);
             std::string body = text.substr(0, text.find('#'));
             // The last derivation step before the range becomes a pair.
             const size_t range = body.rfind("/*");
             ASSERT_NE(range, std::string::npos);
             const size_t step = body.rfind('/', range - 1);
             body.replace(step, range - step, "/<0;1>");
             PutDescriptorValue(f, id,
                                DescriptorValue(body + "#" + ComputeDescriptorChecksum(body), 5, 0, 0, 3));
         },
         DBErrors::UnrecognisedDescriptor,
         "Error: Unrecognized descriptor found in wallet . The database might be corrupted or the software "
         "version is "
         "not compatible with one of your wallet descriptors. Please try running the latest software "
         "version\n  Details: Can't load a multipath descriptor from databases",
         false, 0},
        {"unparsable descriptor",
         [](LoadedFile& f, auto&) {
             auto [id, text] = FirstDescriptor(f);
             PutDescriptorValue(f, id, DescriptorValue("wpkh(nonsense)", 5, 0, 0, 3));
         },
         DBErrors::UnrecognisedDescriptor, "\n  Details: Invalid descriptor: ", false, 0},
        {"descriptor cut after its creation time",
         [](LoadedFile& f, auto&) {
             auto [id, text] = FirstDescriptor(f);
             DataStream value;
             value << text << uint64_t{5};
             PutDescriptorValue(f, id, value);
         },
         DBErrors::UnrecognisedDescriptor, "\n  Details: DataStream::read(): end of data", false, 0},
        {"unrecognised descriptor of a newer version",
         [](LoadedFile& f, auto&) {
             f.Put(DBKeys::VERSION, int32_t{CLIENT_VERSION + 1});
             auto [id, text] = FirstDescriptor(f);
             PutDescriptorValue(f, id, DescriptorValue("wpkh(nonsense)", 5, 0, 0, 3));
         },
         DBErrors::UnrecognisedDescriptor,
         "Error: Unrecognized descriptor found in wallet . The wallet might have been created on a newer "
         "version. "
         "Please try running the latest software version\n  Details: ",
         false, 0},
        {"legacy record and unrecognised descriptor",
         [](LoadedFile& f, auto&) {
             f.Put(std::make_pair(DBKeys::POOL, int64_t{1}), int64_t{0});
             // An inactive descriptor, so that nothing else refers to it.
             auto* extra = f.AddManager("wpkh(" + WalletFile::SeedKeyText(5) + ")");
             ASSERT_NE(extra, nullptr);
             PutDescriptorValue(f, extra->GetManagerId(), DescriptorValue("wpkh(nonsense)", 5, 0, 0, 3));
         },
         DBErrors::StrayLegacyRecord, "Error: Unrecognized descriptor found", true, 3},
        {"second active record of one type",
         [](LoadedFile& f, auto&) {
             auto stored = f.Records(DBKeys::ACTIVEEXTERNALSPK);
             ASSERT_FALSE(stored.empty());
             // The same type byte with a trailing byte: another key, same type.
             DataStream key{std::span{stored.front().first.data(), stored.front().first.size()}};
             key << uint8_t{0xee};
             f.PutRaw(key, stored.front().second);
         },
         DBErrors::Corrupted, "Multiple ScriptpubKeyMans specified for a single type", true, 3},
        {"active record of no output type",
         [](LoadedFile& f, auto&) {
             auto [id, text] = FirstDescriptor(f);
             f.Put(std::make_pair(DBKeys::ACTIVEINTERNALSPK, uint8_t{9}), id);
         },
         DBErrors::Corrupted, "unusable active ScriptPubKeyMan record for type 9", true, 3},
        {"active record of a missing manager",
         [](LoadedFile& f, auto&) {
             f.Put(std::make_pair(DBKeys::ACTIVEINTERNALSPK, uint8_t{0}), uint256::ONE);
         },
         DBErrors::Corrupted, "", true, 0},
        {"cache body of the wrong length",
         [](LoadedFile& f, auto&) {
             auto [id, text] = FirstDescriptor(f);
             f.Put(MakeRecordFields(DBKeys::WALLETDESCRIPTORCACHE, id, uint32_t{7}),
                   std::vector<unsigned char>(10, 0x01));
         },
         DBErrors::Corrupted, "Error reading wallet database: descriptor cache record corrupt", true, 3},
        {"descriptor key checksum",
         [](LoadedFile& f, auto&) {
             auto stored = f.Records(DBKeys::WALLETDESCRIPTORKEY);
             ASSERT_FALSE(stored.empty());
             CPrivKey privkey;
             uint256 checksum;
             stored.front().second >> privkey >> checksum;
             DataStream value;
             value << privkey << uint256::ONE;
             f.PutRaw(stored.front().first, value);
         },
         DBErrors::Corrupted,
         "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt", true, 3},
        {"duplicate witness variant",
         [](LoadedFile& f, const std::vector<Txid>& txids) {
             CTransactionRef tx;
             for (auto& [key, value] : f.Records(DBKeys::WTXVARIANT)) {
                 std::string type;
                 uint256 txid;
                 key >> type >> txid;
                 if (txid == txids[0].ToUint256()) value >> TX_FORM_WITNESS(tx);
             }
             ASSERT_TRUE(tx);
             f.Put(MakeRecordFields(DBKeys::WTXVARIANT, txids[0].ToUint256(), uint256::ONE),
                   TX_FORM_WITNESS(*tx));
         },
         DBErrors::Corrupted, "Error: Corrupt tx record found: Duplicate witness variant", true, 2},
        {"witness variant of another txid",
         [](LoadedFile& f, const std::vector<Txid>& txids) {
             f.Put(MakeRecordFields(DBKeys::WTXVARIANT, txids[0].ToUint256(), uint256::ONE),
                   TX_FORM_WITNESS(*VariantTx({}, 99)));
         },
         DBErrors::Corrupted, "Error: Corrupt tx record found: Corrupted witness variant, tx hash differs",
         true, 2},
        {"next order position of seven bytes",
         [](LoadedFile& f, auto&) {
             DataStream key;
             key << DBKeys::ORDERPOSNEXT;
             f.PutRaw(key, Stream("01020304050607"));
         },
         DBErrors::PartialData, "DataStream::read(): end of data", true, 3},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedFile f;
        f.SetUpDescriptorWallet();
        const CTxDestination dest = *f.W().NewReceiveDestination(OutputType::BECH32, "label");
        const std::vector<Txid> txids = f.AddTransactions(ScriptForDestination(dest));
        c.damage(f, txids);
        LogCapture capture;
        EXPECT_EQ(f.Reload(), c.expected);
        if (!c.log.empty()) {
            EXPECT_TRUE(HasLineContaining(capture.Lines(), c.log));
        }
        LockGuard lock{f.Loaded().m_wallet_mutex};
        EXPECT_EQ(!f.Loaded().m_address_book.empty(), c.book_loaded);
        EXPECT_EQ(f.Loaded().mapWallet.size(), c.txs_loaded);
        // No repair follows a load that was not clean.
        EXPECT_NE(f.StoredVersion(), std::optional<int32_t>{CLIENT_VERSION});
    }
}

TEST(WalletLoadFaults, TransactionUnderAnotherTxidIsFiledUnderItsOwn)
{
    LoadedFile f;
    f.SetUpDescriptorWallet();
    const CTxDestination dest = *f.W().NewReceiveDestination(OutputType::BECH32, "");
    const std::vector<Txid> txids = f.AddTransactions(ScriptForDestination(dest));
    DataStream value;
    for (auto& [key, v] : f.Records(DBKeys::TX)) {
        std::string type;
        uint256 txid;
        key >> type >> txid;
        if (txid == txids[1].ToUint256()) value = std::move(v);
    }
    f.Erase(std::make_pair(DBKeys::TX, txids[1].ToUint256()));
    DataStream key;
    key << DBKeys::TX << uint256::ONE;
    f.PutRaw(key, value);
    ASSERT_EQ(f.Reload(), DBErrors::RescanRequired);
    LockGuard lock{f.Loaded().m_wallet_mutex};
    EXPECT_TRUE(f.Loaded().mapWallet.contains(txids[1]));
    EXPECT_FALSE(f.Loaded().mapWallet.contains(Txid::FromUint256(uint256::ONE)));
    EXPECT_TRUE(f.Loaded().mapWallet.at(txids[1]).isAbandoned());
}

TEST(WalletLoadFaults, UnrangedDescriptorKeepsOneItem)
{
    LoadedFile f;
    f.W().InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    auto* manager = f.AddManager("wpkh(" + WalletFile::SeedKeyText(6) + ")");
    ASSERT_NE(manager, nullptr);
    const uint256 id = manager->GetManagerId();
    const std::string text = manager->GetWalletDescriptor().descriptor->ToString();
    PutDescriptorValue(f, id, DescriptorValue(text, 5, 4, 5, 9));
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    auto* loaded = dynamic_cast<DescriptorScriptPubKeyMan*>(f.Loaded().ManagerById(id));
    ASSERT_NE(loaded, nullptr);
    const WalletDescriptor record = loaded->GetWalletDescriptor();
    EXPECT_EQ(record.m_range_start, 0);
    EXPECT_EQ(record.GetEnd(), 1);
    EXPECT_EQ(record.m_next_index, 4);
    EXPECT_TRUE(loaded->HasPrivateKeys());
}

TEST(WalletLoadRepairs, ExtraneousMasterKeysAreErased)
{
    LoadedFile f;
    f.SetUpDescriptorWallet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    CMasterKey key;
    key.vchCryptedKey.assign(48, 0x07);
    key.vchSalt.assign(8, 0x08);
    f.Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), key);
    f.Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{2}), key);
    LogCapture capture;
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    EXPECT_TRUE(HasLineContaining(capture.Lines(),
                                  "Detected extraneous encryption keys in this wallet without "
                                  "private keys. Removing extraneous encryption keys."));
    EXPECT_FALSE(f.Loaded().HasMasterKeys());
    EXPECT_EQ(CountRecords(f.Loaded().Database(), DBKeys::MASTER_KEY), 0);
}

TEST(WalletLoadRepairs, TransactionsWithoutPositionsAreNumbered)
{
    LoadedFile f;
    f.SetUpDescriptorWallet();
    const CTxDestination dest = *f.W().NewReceiveDestination(OutputType::BECH32, "");
    const std::vector<Txid> txids = f.AddTransactions(ScriptForDestination(dest));
    {
        // Stored without a position, received first.
        LockGuard lock{f.W().m_wallet_mutex};
        CWalletTx& wtx = f.W().mapWallet.at(txids[2]);
        wtx.m_order_pos = -1;
        wtx.m_time_received = 1;
        WalletBatch batch{f.W().Database()};
        ASSERT_TRUE(batch.WriteTx(wtx));
    }
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    LockGuard lock{f.Loaded().m_wallet_mutex};
    CWallet& w = f.Loaded();
    EXPECT_EQ(w.mapWallet.at(txids[2]).m_order_pos, 0);
    EXPECT_EQ(w.mapWallet.at(txids[0]).m_order_pos, 1);
    EXPECT_EQ(w.mapWallet.at(txids[1]).m_order_pos, 2);
    EXPECT_EQ(w.m_next_order_pos, 3);
    // The order map follows the new positions.
    std::vector<Txid> by_order;
    for (const auto& [pos, wtx] : w.m_tx_by_order)
        by_order.push_back(wtx->GetHash());
    EXPECT_EQ(by_order, (std::vector<Txid>{txids[2], txids[0], txids[1]}));
}

TEST(WalletLoadRanges, LoadWithoutWholeTableWalkMatches)
{
    // One file loaded with and without the walk over the whole table gives
    // the same wallet, and the same verdict on a bad variant.
    for (const bool duplicate_variant : {false, true}) {
        SCOPED_TRACE(duplicate_variant ? "duplicate variant" : "clean");
        LoadedFile f;
        f.SetUpDescriptorWallet();
        const CTxDestination dest = *f.W().NewReceiveDestination(OutputType::BECH32, "");
        const std::vector<Txid> txids = f.AddTransactions(ScriptForDestination(dest));
        if (duplicate_variant) {
            LockGuard lock{f.W().m_wallet_mutex};
            f.Put(MakeRecordFields(DBKeys::WTXVARIANT, txids[1].ToUint256(), uint256::ONE),
                  TX_FORM_WITNESS(*f.W().mapWallet.at(txids[1]).GetTx()));
        }
        const DBErrors expected = duplicate_variant ? DBErrors::Corrupted : DBErrors::Ok;
        // Twice first, so that the repairs of a clean load are behind both.
        ASSERT_EQ(f.Reload(), expected);
        ASSERT_EQ(f.Reload(), expected);
        const std::vector<std::string> whole = Dump(f.Loaded());
        LogCapture capture;
        ASSERT_EQ(f.Reload("", /*ranges_only=*/true), expected);
        EXPECT_EQ(Dump(f.Loaded()), whole);
        LockGuard lock{f.Loaded().m_wallet_mutex};
        EXPECT_EQ(f.Loaded().mapWallet.size(), duplicate_variant ? 2u : 3u);
        EXPECT_EQ(
            HasLineContaining(capture.Lines(), "Error: Corrupt tx record found: Duplicate witness variant"),
            duplicate_variant);
    }
}

TEST(WalletLoadRanges, RecordReadThroughItsVariantMatchesARecordReadByItself)
{
    // The whole-table walk takes a "tx" record's leading transaction from a
    // stored variant with the same bytes; the range walk reads every record
    // by itself. Both give the same wallet however the variants are stored.
    enum class Variants { Trailing, CanonicalErased, OtherWitness };
    for (const Variants kind : {Variants::Trailing, Variants::CanonicalErased, Variants::OtherWitness}) {
        SCOPED_TRACE(static_cast<int>(kind));
        LoadedFile f;
        f.SetUpDescriptorWallet();
        const CTxDestination dest = *f.W().NewReceiveDestination(OutputType::BECH32, "");
        const std::vector<Txid> txids = f.AddTransactions(ScriptForDestination(dest));
        {
            LockGuard lock{f.W().m_wallet_mutex};
            const CWalletTx& two = f.W().mapWallet.at(txids[2]);
            const uint256 txid = txids[2].ToUint256();
            const CTransactionRef canonical = two.GetTx();
            const auto key =
                MakeRecordFields(DBKeys::WTXVARIANT, txid, canonical->GetWitnessHash().ToUint256());
            if (kind == Variants::Trailing) {
                // Bytes after the transaction are no part of the variant.
                DataStream k, v;
                k << key;
                v << TX_FORM_WITNESS(*canonical) << uint8_t{0x00} << uint8_t{0x2a};
                f.PutRaw(k, v);
            } else if (kind == Variants::CanonicalErased) {
                f.Erase(key);
            } else {
                // The only other stored form of the first transaction has a
                // witness the record's transaction does not have.
                CMutableTransaction other{*f.W().mapWallet.at(txids[0]).GetTx()};
                other.vin[0].scriptWitness.stack = {{0x07, 0x08, 0x09}};
                const CTransactionRef variant = MakeTransactionRef(other);
                ASSERT_EQ(variant->GetHash(), txids[0]);
                const CTransactionRef first = f.W().mapWallet.at(txids[0]).GetTx();
                f.Erase(MakeRecordFields(DBKeys::WTXVARIANT, txids[0].ToUint256(),
                                         first->GetWitnessHash().ToUint256()));
                f.Put(MakeRecordFields(DBKeys::WTXVARIANT, txids[0].ToUint256(),
                                       variant->GetWitnessHash().ToUint256()),
                      TX_FORM_WITNESS(*variant));
            }
        }
        // Twice first, so that the repairs of a clean load are behind both.
        f.Reload();
        const DBErrors whole = f.Reload();
        const std::vector<std::string> whole_dump = Dump(f.Loaded());
        {
            LockGuard lock{f.Loaded().m_wallet_mutex};
            ASSERT_EQ(f.Loaded().mapWallet.size(), 3u);
        }
        EXPECT_EQ(f.Reload("", /*ranges_only=*/true), whole);
        EXPECT_EQ(Dump(f.Loaded()), whole_dump);
    }
}

/** The dump, and what a load builds beside the records: each state with
 *  its heights, the spends and output tables, the order map in its own
 *  sequence, and the birth time. */
std::vector<std::string> LoadedState(CWallet& w)
{
    std::vector<std::string> out = Dump(w);
    LockGuard lock{w.m_wallet_mutex};
    std::set<std::string> states, spends, outputs;
    for (const auto& [txid, wtx] : w.mapWallet)
        states.insert("state " + txid.HexText() + ' ' + TxStateText(wtx.m_state));
    for (const auto& [outpoint, spender] : w.m_tx_spends)
        spends.insert("spend " + outpoint.ToString() + " by " + spender.HexText());
    for (const auto& [outpoint, output] : w.m_wallet_outputs)
        outputs.insert("output " + outpoint.ToString() + ' ' + std::to_string(output.txout.get().nValue));
    out.insert(out.end(), states.begin(), states.end());
    out.insert(out.end(), spends.begin(), spends.end());
    out.insert(out.end(), outputs.begin(), outputs.end());
    for (const auto& [pos, wtx] : w.m_tx_by_order)
        out.push_back("order " + std::to_string(pos) + ' ' + wtx->GetHash().HexText());
    out.push_back("birth " + std::to_string(w.GetBirthTime()));
    return out;
}

//! The error lines of a load, in the order logged.
std::vector<std::string> ErrorLines(const LogCapture& capture)
{
    std::vector<std::string> lines;
    for (const std::string& line : capture.Lines())
        if (line.find("Error") != std::string::npos) lines.push_back(line);
    return lines;
}

/** A "tx" record value of the stored layout: `tx` in a state of no block,
 *  received at time 1000, with the given text map and order form. */
DataStream TxRecordValue(const CTransaction& tx, const std::map<std::string, std::string>& values,
                         const std::vector<std::pair<std::string, std::string>>& order_form)
{
    DataStream value;
    value << TX_FORM_WITNESS(tx) << uint256::ZERO;
    PutCompactSize(value, 0);
    value << int32_t{0};
    PutCompactSize(value, 0);
    value << values << order_form << uint32_t{0} << uint32_t{1000} << uint8_t{0} << uint8_t{0};
    return value;
}

TEST(WalletLoadRanges, ManyKindsOfTransactionsLoadAlikeBothWays)
{
    // Receipts, a send with every annotation, a block conflict and its
    // child, abandoned and unplaced transactions, an orphaned coinbase,
    // witness variants, shared order positions, labels and locked coins:
    // the whole-table walk with its reading from memory builds the same
    // wallet as the range walks with the record's stream reader.
    LoadedFile f;
    f.SetUpDescriptorWallet();
    CWallet& w = f.W();
    const CScript receive = ScriptForDestination(*w.NewReceiveDestination(OutputType::BECH32, "rent"));
    const CScript change = ScriptForDestination(*w.NewChangeDestination(OutputType::BECH32M));
    const CTxDestination shop = *w.NewReceiveDestination(OutputType::LEGACY, "");
    ASSERT_TRUE(w.StoreAddressBookEntry(shop, "shop", AddressPurpose::SEND));
    uint256 block_a, block_b, block_c;
    std::fill(block_a.data(), block_a.data() + 32, 0xa1);
    std::fill(block_b.data(), block_b.data() + 32, 0xb2);
    std::fill(block_c.data(), block_c.data() + 32, 0xc3);

    std::vector<Txid> txids;
    {
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        const auto store = [&](CWalletTx wtx) {
            EXPECT_TRUE(batch.WriteTxWithVariants(wtx));
            txids.push_back(wtx.GetHash());
            EXPECT_TRUE(w.LoadWalletTx(std::move(wtx)));
            return txids.back();
        };
        const auto paying = [](uint8_t seed, const CScript& script, CAmount value) {
            CMutableTransaction tx{*VariantTx({{0x30, seed}, {0x02, seed}}, seed)};
            tx.vout[0] = CTxOut{value, script};
            return tx;
        };
        int64_t pos = 0;
        const auto placed = [&](CMutableTransaction tx, const TxState& state) {
            CWalletTx wtx{MakeTransactionRef(std::move(tx)), state};
            wtx.m_time_received = 2000 + static_cast<uint32_t>(pos);
            wtx.m_order_pos = pos++;
            return wtx;
        };

        const Txid receipt = store(placed(paying(10, receive, 70000), TxStateConfirmed{block_a, 5, 1}));

        CMutableTransaction send;
        send.version = 2;
        send.vin.emplace_back(COutPoint{receipt, 0});
        send.vin[0].scriptWitness.stack = {{0x30, 0x44}, {0x02}};
        send.vout.emplace_back(30000, ScriptForDestination(shop));
        send.vout.emplace_back(39000, change);
        send.vout.emplace_back(700, CScript{} << OP_2);
        CWalletTx sent = placed(send, TxStateInMempool{});
        sent.EditExtras().m_comment = "rent for May";
        sent.EditExtras().m_to = "landlord";
        sent.EditExtras().m_from = "me";
        sent.EditExtras().m_message = "paid";
        sent.EditExtras().m_messages = {"first", "second"};
        sent.EditExtras().m_payment_requests = {"request"};
        sent.EditExtras().m_replaces_txid = receipt;
        sent.m_time_smart = 4242;
        sent.EditExtras().m_recycle_input_origins[COutPoint{receipt, 0}] = RecycleInputOrigin{5, block_a};
        store(std::move(sent));

        const Txid conflicted = store(placed(paying(11, receive, 5000), TxStateBlockConflicted{block_b, 6}));
        CMutableTransaction child;
        child.vin.emplace_back(COutPoint{conflicted, 0});
        child.vout.emplace_back(4000, change);
        store(placed(child, TxStateInactive{}));

        store(placed(paying(12, receive, 6000), TxStateInactive{.abandoned = true}));

        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vin[0].scriptSig = CScript{} << OP_7 << OP_0;
        coinbase.vout.emplace_back(50 * COIN, receive);
        store(placed(coinbase, TxStateInactive{}));

        CWalletTx variants = placed(paying(13, receive, 8000), TxStateInMempool{});
        const CTransactionRef other = MakeTransactionRef(paying(13, receive, 8000));
        CMutableTransaction bare{*other};
        bare.vin[0].scriptWitness.stack = {{0x55}};
        const CTransactionRef variant = MakeTransactionRef(bare);
        variants.m_txs.emplace(variant->GetWitnessHash(), variant);
        variants.RecomputeCanonical();
        store(std::move(variants));

        // Three more transactions at the child's order position, and three
        // without one.
        for (uint8_t seed = 20; seed < 26; ++seed) {
            CWalletTx shared = placed(paying(seed, receive, 900 + seed), TxStateConfirmed{block_c, 9, seed});
            shared.m_order_pos = seed < 23 ? 3 : -1;
            store(std::move(shared));
        }
        EXPECT_TRUE(batch.WriteOrderPosNext(w.m_next_order_pos = pos));
        ASSERT_TRUE(w.AddLockedCoin(COutPoint{receipt, 0}, /*persist=*/true));
        ASSERT_TRUE(w.AddLockedCoin(COutPoint{txids.back(), 0}, /*persist=*/true));
    }

    // Twice first, so that the repairs of a clean load are behind both.
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    const std::vector<std::string> whole = LoadedState(f.Loaded());
    ASSERT_EQ(f.Reload("", /*ranges_only=*/true), DBErrors::Ok);
    EXPECT_EQ(LoadedState(f.Loaded()), whole);
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    EXPECT_EQ(LoadedState(f.Loaded()), whole);

    // The output table the load filed, with the ownership of each output
    // asked ahead of its filing, is the one the wallet builds afresh from
    // the loaded transactions.
    {
        CWallet& l = f.Loaded();
        LockGuard lock{l.m_wallet_mutex};
        const auto outputs_of = [&l] {
            AssertLockHeld(l.m_wallet_mutex);
            std::set<std::string> out;
            for (const auto& [outpoint, output] : l.m_wallet_outputs)
                out.insert(outpoint.ToString() + ' ' + std::to_string(output.txout.get().nValue) + ' ' +
                           output.tx.get().GetHash().HexText());
            return out;
        };
        const std::set<std::string> filed = outputs_of();
        // One output of each transaction pays the wallet; the send pays
        // two of its addresses and a script that is not the wallet's.
        EXPECT_EQ(filed.size(), txids.size() + 1);
        EXPECT_TRUE(filed.contains(COutPoint{txids[1], 0}.ToString() + " 30000 " + txids[1].HexText()));
        EXPECT_TRUE(filed.contains(COutPoint{txids[1], 1}.ToString() + " 39000 " + txids[1].HexText()));
        EXPECT_FALSE(filed.contains(COutPoint{txids[1], 2}.ToString() + " 700 " + txids[1].HexText()));
        l.m_wallet_outputs.clear();
        l.RefreshAllTxOutputs();
        EXPECT_EQ(outputs_of(), filed);
    }

    // What the state holds: everything came back, with its annotations.
    LockGuard lock{f.Loaded().m_wallet_mutex};
    const auto& loaded = f.Loaded().mapWallet;
    ASSERT_EQ(loaded.size(), txids.size());
    const CWalletTx& sent = loaded.at(txids[1]);
    EXPECT_EQ(sent.Extras().m_messages, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(sent.Extras().m_recycle_input_origins.size(), 1u);
    EXPECT_EQ(sent.m_time_smart, 4242u);
    EXPECT_TRUE(loaded.at(txids[2]).isBlockConflicted());
    EXPECT_TRUE(loaded.at(txids[5]).isAbandoned());
    EXPECT_EQ(loaded.at(txids[6]).m_txs.size(), 2u);
    EXPECT_EQ(f.Loaded().m_locked_outpoints.size(), 2u);
    EXPECT_EQ(f.Loaded().m_tx_by_order.count(3), 4u);
    EXPECT_EQ(f.Loaded().m_tx_by_order.size(), txids.size());
}

/** A damaged record read from memory gets the stream reader's verdict and
 *  error text: the same as the range walk's, record by record. `filler`
 *  more transactions are stored beside the damaged ones. */
void RunDamagedTxRecordCases(int filler)
{
    struct Case
    {
        std::string name;
        std::function<void(LoadedFile&, const std::vector<Txid>&)> damage;
        DBErrors expected;
        std::string log; // empty: no error line at all
    };
    const auto record_of = [](LoadedFile& f, const Txid& txid) {
        for (auto& [key, value] : f.Records(DBKeys::TX)) {
            std::string type;
            uint256 id;
            key >> type >> id;
            if (id == txid.ToUint256()) return std::move(value);
        }
        ADD_FAILURE() << "no record";
        return DataStream{};
    };
    const auto put_tx = [](LoadedFile& f, const Txid& txid, const DataStream& value) {
        DataStream key;
        key << DBKeys::TX << txid.ToUint256();
        f.PutRaw(key, value);
    };
    const auto tx_of = [](LoadedFile& f, const Txid& txid) {
        LockGuard lock{f.W().m_wallet_mutex};
        return f.W().mapWallet.at(txid).GetTx();
    };
    const std::vector<Case> cases{
        {"record cut short",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             DataStream value = record_of(f, txids[0]);
             value.resize(value.size() - 3);
             put_tx(f, txids[0], value);
         },
         DBErrors::Corrupted, "Error: Corrupt tx record found: DataStream::read(): end of data"},
        {"record cut inside its transaction",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             DataStream value = record_of(f, txids[1]);
             value.resize(20);
             put_tx(f, txids[1], value);
         },
         DBErrors::Corrupted, "Error: Corrupt tx record found: DataStream::read(): end of data"},
        {"unknown map key",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             put_tx(f, txids[0], TxRecordValue(*tx_of(f, txids[0]), {{"fromaccount", ""}, {"foo", "x"}}, {}));
         },
         DBErrors::Corrupted, "Error: Corrupt tx record found: Unexpected value in CWalletTx strings value map"},
        {"unknown order-form type",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             put_tx(f, txids[2], TxRecordValue(*tx_of(f, txids[2]), {{"n", "2"}}, {{"Note", "x"}}));
         },
         DBErrors::Corrupted,
         "Error: Corrupt tx record found: Unknown type in CWalletTx messages and requests vector"},
        {"unreadable variant",
         [](LoadedFile& f, const std::vector<Txid>& txids) {
             DataStream key;
             key << MakeRecordFields(DBKeys::WTXVARIANT, txids[2].ToUint256(), uint256::ONE);
             f.PutRaw(key, Stream("01020304"));
         },
         DBErrors::Corrupted, "Error: Corrupt tx record found: DataStream::read(): end of data"},
        {"second record of one txid",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             DataStream key;
             key << DBKeys::TX << txids[1].ToUint256() << uint8_t{0};
             f.PutRaw(key, record_of(f, txids[1]));
         },
         DBErrors::Corrupted,
         "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and "
         "rescanning."},
        {"key too short for a txid",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             DataStream key;
             key << DBKeys::TX << uint8_t{0x01} << uint8_t{0x02};
             f.PutRaw(key, record_of(f, txids[0]));
         },
         DBErrors::Corrupted, ""},
        {"bytes after the record",
         [&](LoadedFile& f, const std::vector<Txid>& txids) {
             DataStream value = record_of(f, txids[0]);
             value << uint8_t{0xff} << uint8_t{0x00};
             put_tx(f, txids[0], value);
         },
         DBErrors::Ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedFile f;
        f.SetUpDescriptorWallet();
        const CTxDestination dest = *f.W().NewReceiveDestination(OutputType::BECH32, "");
        const std::vector<Txid> txids = f.AddTransactions(ScriptForDestination(dest));
        f.AddStoredFiller(filler, ScriptForDestination(dest));
        c.damage(f, txids);
        std::vector<std::string> lines[2];
        std::vector<std::string> states[2];
        for (const bool ranges_only : {false, true}) {
            LogCapture capture;
            EXPECT_EQ(f.Reload("", ranges_only), c.expected);
            lines[ranges_only] = ErrorLines(capture);
            states[ranges_only] = LoadedState(f.Loaded());
        }
        EXPECT_EQ(lines[0], lines[1]);
        EXPECT_EQ(states[0], states[1]);
        if (c.log.empty()) {
            if (c.expected == DBErrors::Ok) {
                EXPECT_TRUE(lines[0].empty());
            }
        } else {
            ASSERT_EQ(lines[0].size(), 1u);
            EXPECT_NE(lines[0][0].find(c.log), std::string::npos) << lines[0][0];
        }
    }
}

TEST(WalletLoadRanges, DamagedTransactionRecordsLoadAlikeBothWays) { RunDamagedTxRecordCases(0); }

TEST(WalletLoadRanges, DamagedRecordsAmongManyLoadAlikeBothWays)
{
    // Enough records for the held rows to be dealt into buckets before they
    // are sorted, and for the damaged ones to stand among many decoded
    // ahead: the verdicts, error lines and wallets are still the range
    // walk's.
    RunDamagedTxRecordCases(1100);
}

TEST(WalletLoadRanges, ManyRecordsInEveryOrderOfPositionsLoadAlikeBothWays)
{
    // Enough "tx" records for the held rows to be dealt into buckets before
    // they are sorted, some under keys that all share their leading bytes
    // (they land in one bucket), with the order positions of a wallet of
    // many shapes: the whole-table walk, which files the order entries once
    // all are in, builds the same wallet as the range walks, which file each
    // on arrival.
    struct Case
    {
        const char* name;
        int64_t (*position)(int i);
    };
    const std::vector<Case> cases{
        {"positions 0 to n - 1", [](int i) { return int64_t{i}; }},
        {"shared and negative positions", [](int i) { return int64_t{i % 7 == 0 ? -5 : i / 4}; }},
        {"positions spread wide", [](int i) {
             return i % 2 == 0 ? std::numeric_limits<int64_t>::min() + i : std::numeric_limits<int64_t>::max() - i;
         }},
    };
    static constexpr int TXS{1300};
    static constexpr int UNDER_OTHER_KEYS{150};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedFile f;
        f.SetUpDescriptorWallet();
        CWallet& w = f.W();
        const CScript receive = ScriptForDestination(*w.NewReceiveDestination(OutputType::BECH32, ""));
        std::vector<std::pair<DataStream, DataStream>> raw_rows;
        {
            LockGuard lock{w.m_wallet_mutex};
            WalletBatch batch{w.Database()};
            ASSERT_TRUE(batch.TxnBegin());
            for (int i = 0; i < TXS + UNDER_OTHER_KEYS; ++i) {
                CMutableTransaction tx;
                uint256 parent;
                std::memcpy(parent.data(), &i, sizeof(i));
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 1});
                tx.vin[0].scriptWitness.stack = {{0x30, static_cast<unsigned char>(i)}};
                tx.vout.emplace_back(1000 + i, receive);
                CWalletTx wtx{MakeTransactionRef(tx), i % 3 == 0 ? TxState{TxStateConfirmed{uint256::ONE, 7, i}}
                                                                   : TxState{TxStateInactive{}}};
                wtx.m_time_received = 5000 + i;
                wtx.m_order_pos = c.position(i);
                if (i < TXS) {
                    ASSERT_TRUE(batch.WriteTxWithVariants(wtx));
                } else {
                    // Filed under a key whose first eight bytes are zero:
                    // the load files it under its own txid and asks for a
                    // rescan.
                    uint256 key;
                    std::memcpy(key.data() + 28, &i, sizeof(i));
                    DataStream k, v;
                    k << std::make_pair(DBKeys::TX, key);
                    v << wtx;
                    raw_rows.emplace_back(std::move(k), std::move(v));
                }
            }
            ASSERT_TRUE(batch.WriteOrderPosNext(int64_t{TXS + UNDER_OTHER_KEYS}));
            ASSERT_TRUE(batch.TxnCommit());
        }
        {
            auto raw = w.Database().NewBatch();
            ASSERT_TRUE(raw->TxnBegin());
            for (auto& [k, v] : raw_rows)
                ASSERT_TRUE(raw->WriteRaw(std::move(k), std::move(v), true));
            ASSERT_TRUE(raw->TxnCommit());
        }
        std::vector<std::string> states[2];
        for (const bool ranges_only : {false, true}) {
            ASSERT_EQ(f.Reload("", ranges_only), DBErrors::RescanRequired);
            states[ranges_only] = LoadedState(f.Loaded());
            LockGuard lock{f.Loaded().m_wallet_mutex};
            ASSERT_EQ(f.Loaded().mapWallet.size(), size_t{TXS + UNDER_OTHER_KEYS});
            ASSERT_EQ(f.Loaded().m_tx_by_order.size(), size_t{TXS + UNDER_OTHER_KEYS});
            // Every transaction's handle is its own entry.
            for (const auto& [txid, wtx] : f.Loaded().mapWallet) {
                ASSERT_TRUE(wtx.m_order_entry);
                ASSERT_EQ((*wtx.m_order_entry)->second, &wtx);
                ASSERT_EQ((*wtx.m_order_entry)->first, wtx.m_order_pos);
            }
        }
        EXPECT_EQ(states[0], states[1]);
    }
}

TEST(WalletLoadRanges, InactiveCoinbaseIsAbandonedBothWays)
{
    // An inactive coinbase is abandoned by the load, whichever walk reads
    // it; an inactive transaction that is no coinbase is left as it is, and
    // so is a coinbase in a block. One file for each walk: the first load
    // writes the abandonment.
    for (const bool ranges_only : {false, true}) {
        SCOPED_TRACE(ranges_only ? "range walks" : "whole-table walk");
        LoadedFile f;
        f.SetUpDescriptorWallet();
        CWallet& w = f.W();
        const CScript receive = ScriptForDestination(*w.NewReceiveDestination(OutputType::BECH32, ""));
        Txid orphaned, placed, plain;
        {
            LockGuard lock{w.m_wallet_mutex};
            WalletBatch batch{w.Database()};
            const auto store = [&](const CMutableTransaction& tx, const TxState& state) {
                CWalletTx wtx{MakeTransactionRef(tx), state};
                wtx.m_order_pos = w.m_next_order_pos++;
                EXPECT_TRUE(batch.WriteTxWithVariants(wtx));
                return wtx.GetHash();
            };
            for (const int height : {1, 2}) {
                CMutableTransaction coinbase;
                coinbase.vin.emplace_back(COutPoint{});
                coinbase.vin[0].scriptSig = CScript{} << (height == 1 ? OP_1 : OP_2) << OP_0;
                coinbase.vout.emplace_back(50 * COIN, receive);
                if (height == 1) {
                    orphaned = store(coinbase, TxStateInactive{});
                } else {
                    placed = store(coinbase, TxStateConfirmed{uint256::ONE, 2, 0});
                }
            }
            CMutableTransaction tx{*VariantTx({}, 9)};
            tx.vout[0].scriptPubKey = receive;
            plain = store(tx, TxStateInactive{});
            EXPECT_TRUE(batch.WriteOrderPosNext(w.m_next_order_pos));
        }
        ASSERT_EQ(f.Reload("", ranges_only), DBErrors::Ok);
        LockGuard lock{f.Loaded().m_wallet_mutex};
        const auto& loaded = f.Loaded().mapWallet;
        EXPECT_TRUE(loaded.at(orphaned).isAbandoned());
        // Read back in the state of a block the wallet has yet to find.
        EXPECT_FALSE(loaded.at(placed).isInactive());
        EXPECT_FALSE(loaded.at(placed).isAbandoned());
        EXPECT_TRUE(loaded.at(plain).isInactive());
        EXPECT_FALSE(loaded.at(plain).isAbandoned());
    }
}

TEST(WalletLoadBehindChain, CoinbasesOfBlocksNotReachedKeepTheirSpenders)
{
    // A node killed before it wrote its chain state out restarts behind its
    // wallet: the blocks it connected since are unknown to it (or known by
    // their headers only) until it catches up again. The wallet's coinbases
    // of those blocks are in no active block when it loads; only one whose
    // block the active chain went past is abandoned, with its spenders. The
    // others stay inactive, their spenders keep spending their outputs, and
    // the catch-up confirms them. One file and node for each walk.
    for (const bool ranges_only : {false, true}) {
        SCOPED_TRACE(ranges_only ? "range walks" : "whole-table walk");
        auto node = MakeWalletNode(false);
        node->Extend(3);
        ScriptWallet writer;
        const CBlockIndex* const active = MineWith(*node, *node->Tip(), {}, writer.Script(0));
        const CBlockIndex* const passed = MineWith(*node, *active->pprev, {}, writer.Script(1));
        ASSERT_EQ(node->Tip(), active);
        const auto coinbase_of = [&](const CBlockIndex& index) {
            CBlock block;
            EXPECT_TRUE(node->BlockMan().ReadBlock(block, index));
            return block.vtx.at(0);
        };
        // Two children of the tip: one whose header the node has, one it has
        // never heard of.
        const auto child = [&](const CScript& script, uint32_t time_offset) {
            return test_block::MakeBlock(
                node->Context().chainman->GetConsensus(), active->GetBlockHash(), active->nTime + time_offset,
                active->nBits, test_block::MakeCoinbaseTx(5, test_chainstate::Subsidy(5), script), {}, true);
        };
        const CBlock header_only = child(writer.Script(2), 600);
        const CBlock unknown = child(writer.Script(3), 1200);
        {
            BlockValidationState state;
            const CBlockHeader header{header_only.GetBlockHeader()};
            ASSERT_TRUE(node->Context().chainman->ProcessNewBlockHeaders(std::span{&header, 1}, true, state));
        }
        struct Case
        {
            const char* name;
            CTransactionRef coinbase;
            uint256 block;
            bool abandoned;
            Txid spend{};
        };
        std::vector<Case> cases{
            {"in the active chain", coinbase_of(*active), active->GetBlockHash(), false},
            {"passed by", coinbase_of(*passed), passed->GetBlockHash(), true},
            {"known by its header", header_only.vtx.at(0), header_only.GetHash(), false},
            {"unknown", unknown.vtx.at(0), unknown.GetHash(), false},
        };
        {
            CWallet& w = writer.Wallet();
            LockGuard lock{w.m_wallet_mutex};
            WalletBatch batch{w.Database()};
            int64_t position = 0;
            for (Case& c : cases) {
                CWalletTx coinbase{c.coinbase, TxStateConfirmed{c.block, -1, 0}};
                coinbase.m_order_pos = position++;
                ASSERT_TRUE(batch.WriteTxWithVariants(coinbase));
                CWalletTx spend{
                    TxSpending({COutPoint{c.coinbase->GetHash(), 0}}, {{writer.ChangeScript(0), 49 * COIN}}),
                    TxStateInactive{}};
                spend.m_order_pos = position++;
                ASSERT_TRUE(batch.WriteTxWithVariants(spend));
                c.spend = spend.GetHash();
            }
            ASSERT_TRUE(batch.WriteOrderPosNext(position));
        }
        const std::filesystem::path file = writer.File().File();
        writer.File().Release();
        auto db = std::make_unique<WriteFailingDatabase>(
            std::make_unique<SQLiteDatabase>(file.parent_path(), file, DatabaseOptions{}));
        db->no_whole_table_cursor = ranges_only;
        CWallet loaded{&node->Chain(), "", std::move(db)};
        ASSERT_EQ(WalletBatch{loaded.Database()}.LoadAllRecords(&loaded), DBErrors::Ok);
        loaded.SetLastBlockProcessedInMemory(active->nHeight, active->GetBlockHash());
        {
            LockGuard lock{loaded.m_wallet_mutex};
            const std::map<Txid, CWalletTx> stored = StoredTxs(loaded.Database());
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                const CWalletTx& coinbase = loaded.mapWallet.at(c.coinbase->GetHash());
                const CWalletTx& spend = loaded.mapWallet.at(c.spend);
                EXPECT_EQ(coinbase.isConfirmed(), c.block == active->GetBlockHash());
                EXPECT_EQ(coinbase.isAbandoned(), c.abandoned);
                EXPECT_TRUE(spend.isInactive());
                EXPECT_EQ(spend.isAbandoned(), c.abandoned);
                // The abandonment is what the file keeps for the next load.
                EXPECT_EQ(stored.at(c.spend).isAbandoned(), c.abandoned);
                EXPECT_EQ(loaded.IsOutputSpent(COutPoint{coinbase.GetHash(), 0}, nullptr), !c.abandoned);
            }
        }
        // The catch-up brings the unknown block: its coinbase is confirmed,
        // and the payment still spends its output.
        {
            WalletSubscription subscription{*node, loaded};
            bool stored{false};
            ASSERT_TRUE(node->Context().chainman->ProcessNewBlock(std::make_shared<const CBlock>(unknown),
                                                                  /*force_accept=*/true,
                                                                  /*work_checked=*/true, &stored));
        }
        ASSERT_EQ(node->Tip()->GetBlockHash(), unknown.GetHash());
        LockGuard lock{loaded.m_wallet_mutex};
        const Case& caught_up = cases.back();
        ASSERT_TRUE(loaded.mapWallet.at(caught_up.coinbase->GetHash()).isConfirmed());
        const CWalletTx& spend = loaded.mapWallet.at(caught_up.spend);
        EXPECT_TRUE(spend.isInactive());
        EXPECT_FALSE(spend.isAbandoned());
        EXPECT_EQ(loaded.GetOutputSpendState(COutPoint{caught_up.coinbase->GetHash(), 0}, nullptr),
                  OutputSpendState::SpentUnconfirmed);
    }
}

/** Sets the bound on the threads that decode walked transaction records,
 *  and puts back the default when it goes. */
class DecodeThreadLimit
{
public:
    explicit DecodeThreadLimit(unsigned limit) { SetHeldDecodeThreadLimit(limit); }
    ~DecodeThreadLimit() { SetHeldDecodeThreadLimit(0); }
    DecodeThreadLimit(const DecodeThreadLimit&) = delete;
    DecodeThreadLimit& operator=(const DecodeThreadLimit&) = delete;
};

//! The threads of this process.
size_t ProcessThreadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"})
        ++count;
    return count;
}

/** One transaction of a large file, each different, paying `paying` (its
 *  one input carries a witness, so it has a witness variant). */
CWalletTx ManyTx(int i, const CScript& paying)
{
    CMutableTransaction tx;
    uint256 parent;
    std::memcpy(parent.data(), &i, sizeof(i));
    parent.data()[31] = 0x5a;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 2});
    tx.vin[0].scriptWitness.stack = {{0x41, static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)}};
    tx.vout.emplace_back(2000 + i, paying);
    CWalletTx wtx{MakeTransactionRef(tx), i % 4 == 0 ? TxState{TxStateConfirmed{uint256::ONE, 7, i}}
                                                      : TxState{TxStateInactive{}}};
    wtx.m_time_received = 6000 + i;
    wtx.m_order_pos = i;
    return wtx;
}

//! The key of the variant record of `txid` with witness txid `wtxid`.
DataStream VariantKey(const uint256& txid, const uint256& wtxid)
{
    DataStream key;
    key << MakeRecordFields(DBKeys::WTXVARIANT, txid, wtxid);
    return key;
}

DataStream VariantValue(const CTransaction& tx)
{
    DataStream value;
    value << TX_FORM_WITNESS(tx);
    return value;
}

DataStream TxKey(const uint256& txid)
{
    DataStream key;
    key << std::make_pair(DBKeys::TX, txid);
    return key;
}

/** The rows of the file of the worker tests, in the order they are
 *  written: `count` transactions, a few of them damaged in each of several
 *  ways, each with its variant records written just before its record (the
 *  wallet's own order) unless `layout` says otherwise. */
enum class RowLayout { VariantsFirst, LongerKeyMidway, StrayVariantAtTheEnd, VariantsAfterRecords };
std::vector<std::pair<DataStream, DataStream>> ManyTxRows(int count, const CScript& paying, RowLayout layout)
{
    std::vector<std::pair<DataStream, DataStream>> rows;
    const auto put = [&rows](DataStream key, DataStream value) { rows.emplace_back(std::move(key), std::move(value)); };
    for (int i = 0; i < count; ++i) {
        const CWalletTx wtx = ManyTx(i, paying);
        const uint256 txid = wtx.GetHash().ToUint256();
        const CTransaction& tx = *wtx.GetTx();
        DataStream record;
        record << wtx;
        std::vector<std::pair<DataStream, DataStream>> variants;
        variants.emplace_back(VariantKey(txid, tx.GetWitnessHash().ToUint256()), VariantValue(tx));
        uint256 record_key = txid;
        switch (i % 97) {
        case 5: // cut short
            record.resize(record.size() - 3);
            break;
        case 17: // a text map key no record has
            record = TxRecordValue(tx, {{"fromaccount", ""}, {"foo", "x"}}, {});
            break;
        case 29: // a variant that does not read
            variants.emplace_back(VariantKey(txid, uint256::ONE), Stream("01020304"));
            break;
        case 41: // a variant of another transaction
            variants.emplace_back(VariantKey(txid, uint256::ONE), VariantValue(*ManyTx(i + 1, paying).GetTx()));
            break;
        case 53: // the same variant twice
            variants.emplace_back(VariantKey(txid, uint256::ONE), VariantValue(tx));
            break;
        case 67: // filed under another txid, without variants
            variants.clear();
            record_key = uint256::ONE;
            std::memcpy(record_key.data(), &i, sizeof(i));
            break;
        case 79: // bytes after the record
            record << uint8_t{0xff};
            break;
        default:
            break;
        }
        if (layout != RowLayout::VariantsAfterRecords) {
            for (auto& [key, value] : variants)
                put(std::move(key), std::move(value));
        }
        put(TxKey(record_key), record);
        if (layout == RowLayout::LongerKeyMidway && i == count / 2) {
            // A second record of the same txid under a longer key.
            DataStream key = TxKey(record_key);
            key << uint8_t{0};
            put(std::move(key), record);
        }
        if (layout == RowLayout::VariantsAfterRecords) {
            for (auto& [key, value] : variants)
                put(std::move(key), std::move(value));
        }
    }
    if (layout == RowLayout::StrayVariantAtTheEnd) {
        const CTransactionRef stray = ManyTx(count + 1, paying).GetTx();
        put(VariantKey(stray->GetHash().ToUint256(), stray->GetWitnessHash().ToUint256()), VariantValue(*stray));
    }
    return rows;
}

TEST(WalletLoadDecodeWorkers, SameLoadWithTheWorkersOnAndOff)
{
    // A file of several thousand transactions with damaged records among
    // them, in the wallet's own layout and in the layouts whose variants are
    // paired after the walk: the load with the decoding on worker threads
    // gives what the load on the loading thread alone gives, down to every
    // field of every transaction, the tables, the order map, the result and
    // the error lines in their order. Where the variants are paired after
    // the walk, no worker's result is used.
    static constexpr int TXS{2600};
    struct Case
    {
        std::string name;
        RowLayout layout;
        //! Whether the walk hands records to workers before it meets the
        //! layout, and whether their results are used.
        bool starts_workers;
        bool decoded_ahead;
    };
    const std::vector<Case> cases{
        {"variants before each record", RowLayout::VariantsFirst, true, true},
        {"a record under a longer key midway", RowLayout::LongerKeyMidway, true, false},
        {"a stray variant at the end", RowLayout::StrayVariantAtTheEnd, true, false},
        // Met at the second record, before the first batch is full.
        {"variants after their records", RowLayout::VariantsAfterRecords, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedFile f;
        f.SetUpDescriptorWallet();
        const CScript receive = ScriptForDestination(*f.W().NewReceiveDestination(OutputType::BECH32, ""));
        {
            auto raw = f.W().Database().NewBatch();
            ASSERT_TRUE(raw->TxnBegin());
            for (auto& [key, value] : ManyTxRows(TXS, receive, c.layout))
                ASSERT_TRUE(raw->WriteRaw(std::move(key), std::move(value), true));
            ASSERT_TRUE(raw->Write(DBKeys::ORDERPOSNEXT, int64_t{TXS}));
            ASSERT_TRUE(raw->TxnCommit());
        }
        struct Outcome
        {
            DBErrors result;
            std::vector<std::string> lines;
            std::vector<std::string> state;
        };
        std::map<unsigned, Outcome> outcomes;
        // 1: the loading thread alone; 3: two workers; 0: the machine's bound.
        for (const unsigned limit : {1u, 3u, 0u}) {
            SCOPED_TRACE(limit);
            const DecodeThreadLimit bound{limit};
            const uint64_t workers_before = HeldDecodeWorkersStarted();
            const uint64_t ahead_before = HeldRecordsDecodedAhead();
            LogCapture capture;
            const DBErrors result = f.Reload();
            outcomes[limit] = Outcome{result, ErrorLines(capture), LoadedState(f.Loaded())};
            if (limit == 1) {
                EXPECT_EQ(HeldDecodeWorkersStarted(), workers_before);
                EXPECT_EQ(HeldRecordsDecodedAhead(), ahead_before);
            } else if (limit == 3) {
                EXPECT_EQ(HeldDecodeWorkersStarted() > workers_before, c.starts_workers);
                EXPECT_LE(HeldDecodeWorkersStarted() - workers_before, 2u);
            }
            // The machine's bound starts no worker on a single processor.
            if (limit == 3 || (limit == 0 && compat::AffinityProcessorCount() > 1)) {
                EXPECT_EQ(HeldRecordsDecodedAhead() > ahead_before, c.decoded_ahead);
            }
        }
        const Outcome& alone = outcomes.at(1);
        // Corrupt records, and one filed under another txid.
        EXPECT_EQ(alone.result, DBErrors::Corrupted);
        // One line for each damaged record but those that load (filed under
        // another txid, bytes after the record), plus the longer key's.
        const size_t damaged_with_lines = 5 * static_cast<size_t>((TXS + 96 - 5) / 97);
        EXPECT_GE(alone.lines.size(), damaged_with_lines);
        EXPECT_EQ(alone.lines.size(), damaged_with_lines + (c.layout == RowLayout::LongerKeyMidway ? 1 : 0));
        for (const unsigned limit : {3u, 0u}) {
            SCOPED_TRACE(limit);
            const Outcome& with_workers = outcomes.at(limit);
            EXPECT_EQ(with_workers.result, alone.result);
            EXPECT_EQ(with_workers.lines, alone.lines);
            EXPECT_EQ(with_workers.state, alone.state);
        }
    }
}

TEST(WalletLoadDecodeWorkers, FewRecordsStartNoWorker)
{
    // Fewer records than one batch of a worker: the load decodes them on
    // its own thread, whatever the bound, and loads them all.
    LoadedFile f;
    f.SetUpDescriptorWallet();
    const CScript receive = ScriptForDestination(*f.W().NewReceiveDestination(OutputType::BECH32, ""));
    f.AddStoredFiller(300, receive);
    const DecodeThreadLimit bound{4};
    const uint64_t workers_before = HeldDecodeWorkersStarted();
    const uint64_t ahead_before = HeldRecordsDecodedAhead();
    ASSERT_EQ(f.Reload(), DBErrors::Ok);
    EXPECT_EQ(HeldDecodeWorkersStarted(), workers_before);
    EXPECT_EQ(HeldRecordsDecodedAhead(), ahead_before);
    LockGuard lock{f.Loaded().m_wallet_mutex};
    EXPECT_EQ(f.Loaded().mapWallet.size(), 300u);
}

TEST(WalletLoadDecodeWorkers, LoadEndedByABadDescriptorJoinsTheDecodingWorkers)
{
    // Windows large enough for the transaction records to be walked ahead,
    // while worker threads expand them, and enough records for the walk to
    // start decoding workers: the load then stops at an unrecognised
    // descriptor, and no thread of either kind outlives it.
    LoadedFile f;
    f.W().m_keypool_size = 40;
    f.W().InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    f.W().SetupDescriptorScriptPubKeyMans();
    const CScript receive = ScriptForDestination(*f.W().NewReceiveDestination(OutputType::BECH32, ""));
    f.AddStoredFiller(3000, receive);
    const auto [id, text] = FirstDescriptor(f);
    PutDescriptorValue(f, id, DescriptorValue("wpkh(nonsense)", 5, 0, 0, 3));
    SetExpansionThreadLimit(4);
    const DecodeThreadLimit bound{4};
    const uint64_t workers_before = HeldDecodeWorkersStarted();
    const uint64_t ahead_before = HeldRecordsDecodedAhead();
    const size_t threads_before = ProcessThreadCount();
    LogCapture capture;
    EXPECT_EQ(f.Reload(), DBErrors::UnrecognisedDescriptor);
    SetExpansionThreadLimit(0);
    EXPECT_GT(HeldDecodeWorkersStarted(), workers_before);
    EXPECT_GT(HeldRecordsDecodedAhead(), ahead_before);
    EXPECT_EQ(ProcessThreadCount(), threads_before);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Error: Unrecognized descriptor found in wallet"));
    LockGuard lock{f.Loaded().m_wallet_mutex};
    EXPECT_TRUE(f.Loaded().mapWallet.empty());
}

} // namespace
