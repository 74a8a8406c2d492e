/*
 * Pins the exact bytes that WalletBatch stores, and how its transactions and listeners behave,
 * against an in-memory wallet database. Small hex helpers build the expected keys and values by
 * hand instead of through the serializer under test, and Records dumps the whole database as hex
 * for comparison. The RecordLayouts fixture gives each test a new database and one derived
 * extended key, whose 74 bytes come back in the descriptor cache records. Tests that need a commit
 * to fail, or need to see the statements sent, install their own exec handler in the batch before
 * the transaction starts.
 */
#include <wallet/walletdb/walletdb.h>

#include <common/keys/key_io.h>
#include <consensus/serialize/hash.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/format/tinyformat.h>
#include <wallet/sqlite/sqlite.h>

#include <gtest/gtest.h>

#include <map>

using namespace wallet;
using namespace wallet_test;

namespace {

// Byte layouts spelled out: strings carry a CompactSize length, integers
// are little-endian, hashes are their 32 raw bytes.
std::string Ascii(const std::string& s)
{
    return BytesToHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
// The length is printed as a single byte, which matches CompactSize only below 253 characters.
// Str("name") gives "046e616d65".
std::string Str(const std::string& s) { return tinyformat::FormatToString("%02x", s.size()) + Ascii(s); }
// Emits the lowest byte first: Le(0x0105, 8) gives "0501000000000000". At most 8 bytes may be
// asked for, since a shift by 64 or more is undefined for a 64-bit value.
std::string Le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += tinyformat::FormatToString("%02x", (v >> (8 * i)) & 0xff);
    return out;
}
// Takes the bytes in memory order, as they are stored, not in the reversed order in which hashes
// are usually displayed.
std::string Raw(const uint256& h) { return BytesToHex(std::span{h.data(), 32}); }
// Reads through a batch of its own, so a test can call it while its WalletBatch is still open. Two
// hex characters stand for a byte, so the map sorts as the raw keys would.
std::map<std::string, std::string> Records(WalletDatabase& db)
{
    std::map<std::string, std::string> all;
    auto batch = db.NewBatch();
    auto cursor = batch->GetNewCursor();
    DataStream key, value;
    // Any status other than Record ends the loop, not just the end of the data.
    while (cursor->Next(key, value) == DatabaseCursor::Status::Record)
        all[Hex(key)] = Hex(value);
    return all;
}

// Googletest builds a new fixture object for each test, so no record written by one test is seen
// by another.
class RecordLayouts : public ::testing::Test
{
protected:
    // The network is chosen first because address texts depend on it, and the signing context must
    // exist before keys are derived. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        SelectNetwork();
        test::EnsureSigningContext();
        m_db = MakeInMemoryWalletDatabase();
        CExtKey master;
        master.SetSeed(Bytes("000102030405060708090a0b0c0d0e0f"));
        // The high bit makes this a hardened child, index 1. The result has depth 1 and child
        // number 80000001, so a swapped or misplaced field in the serialized key would show up in
        // the comparison.
        ASSERT_TRUE(master.DeriveChild(m_child, 0x80000001));
        m_xpub = m_child.ToExtPubKey();
    }
    /** The 74-byte body: depth, parent fingerprint, child number big-endian, chain code, key. */
    std::string Body() const
    {
        // Starts from the top byte, so 0x80000001 becomes "80000001". Le would give "01000080",
        // which is not how an extended key stores its child number.
        std::string child_be;
        for (int i = 3; i >= 0; --i)
            child_be += tinyformat::FormatToString("%02x", (m_xpub.child_number >> (8 * i)) & 0xff);
        // The leading 4a is the length 74, the sum of 1 + 4 + 4 + 32 + 33. The whole string is
        // therefore 150 hex characters, and CacheRecordDecoding cuts it at offsets that rely on
        // this.
        return "4a" + tinyformat::FormatToString("%02x", m_xpub.depth) +
               BytesToHex(std::span{m_xpub.parent_fingerprint, 4}) + child_be +
               BytesToHex(std::span{m_xpub.chaincode.data(), 32}) +
               BytesToHex(std::span{m_xpub.pubkey.data(), m_xpub.pubkey.size()});
    }
    // 0x21 is 33, the size of a compressed public key, written as its length prefix.
    std::string PubKey() const { return "21" + BytesToHex(std::span{m_xpub.pubkey.data(), 33}); }

    std::unique_ptr<InMemoryWalletDatabase> m_db;
    CExtKey m_child;
    ExtPubKey m_xpub;
};

// Each row pairs a write with the key and value it must leave behind. All rows go into one
// database and are compared after the last write, so a later write that damaged an earlier record
// would be noticed too.
TEST_F(RecordLayouts, EveryWrittenKindByteForByte)
{
    const uint256 id = Filled(0x11);
    // This is not the hash of the transaction built below. The variant record takes the id it is
    // given for its key, followed by the witness hash of the transaction.
    const uint256 txid = Filled(0x22);
    const CTxDestination dest = WitnessV0KeyHash(uint160{});
    const std::string addr = FormatDestination(dest);

    CMasterKey mkey;
    mkey.vchCryptedKey = {0xc1, 0xc2};
    mkey.vchSalt = {1, 2, 3, 4, 5, 6, 7, 8};
    mkey.nDerivationMethod = 0;
    mkey.nDeriveIterations = 25000;

    // Two metadata versions show that the version decides the layout: the version 9 value stops
    // after the creation time, while the version 12 value goes on with the key path, 20 zero
    // bytes, the key origin and its flag.
    CKeyMetadata meta9;
    meta9.nVersion = 9;
    meta9.nCreateTime = 0x0102;
    CKeyMetadata meta12;
    meta12.nVersion = 12;
    meta12.nCreateTime = 5;
    meta12.hdKeypath = "m/0'";
    meta12.key_origin.fingerprint[0] = 0xab;
    meta12.key_origin.path = {0x80000000u, 7};
    meta12.has_key_origin = true;

    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout = COutPoint{Txid::FromUint256(Filled(0x33)), 0};
    // A non-empty witness makes the transaction serialize in its extended form, so the test would
    // fail if the stored record dropped the witness.
    mtx.vin[0].scriptWitness.stack = {{0xaa}};
    mtx.vout.emplace_back(1000, CScript{} << OP_1);
    const CTransactionRef tx = MakeTransactionRef(mtx);
    // In order: version 2, the witness marker and flag 0001, one input with its hash, index 0,
    // empty script and sequence, then one output. 1000 is written as e803000000000000 and the
    // script as 0151, one byte holding OP_1. The witness 0101aa is one item of one byte, and the
    // lock time closes the record.
    const std::string tx_hex = "02000000"
                               "0001"
                               "01" +
                               Raw(Filled(0x33)) +
                               "00000000"
                               "00"
                               "ffffffff"
                               "01" +
                               Le(1000, 8) +
                               "0151"
                               "0101aa"
                               "00000000";

    const std::vector<unsigned char> crypted{0xe1, 0xe2, 0xe3};
    // An encrypted key record ends with a hash over the ciphertext alone, without the public key.
    HashWriter crypted_hash;
    crypted_hash.write(std::as_bytes(std::span{crypted}));

    CKey priv;
    // The second argument asks for a compressed public key, which is what the 33-byte length below
    // depends on.
    priv.Set(std::vector<unsigned char>(32, 0x07), true);
    const CPubKey priv_pub = priv.DerivePubKey();
    const CPrivKey der = priv.ExportDer();
    // For an unencrypted descriptor key the stored hash covers the public key first and then the
    // DER private key. Swapping the two writes would give a different hash.
    HashWriter key_hash;
    key_hash.write(std::as_bytes(std::span{priv_pub.data(), priv_pub.size()}));
    key_hash.write(std::as_bytes(std::span{der}));
    const std::string priv_pub_hex = "21" + BytesToHex(std::span{priv_pub.data(), 33});

    WalletBatch batch{*m_db};
    // Order matters. The two rows whose write merely returns true check a second record left by
    // the row before them: WriteBestBlock also fills "bestblock_nomerkle", and WriteCryptedKey
    // also stores the key's metadata.
    const struct
    {
        std::string what;
        // The lambdas capture by reference and run later in this test, while the batch and the
        // values above are still alive.
        std::function<bool()> write;
        std::string key;
        std::string value;
    } rows[] = {
        {"name", [&] { return batch.WriteName(addr, "label"); }, Str("name") + Str(addr), Str("label")},
        {"purpose", [&] { return batch.WritePurpose(addr, "receive"); }, Str("purpose") + Str(addr),
         Str("receive")},
        {"destdata used", [&] { return batch.WriteAddressPreviouslySpent(dest, true); },
         Str("destdata") + Str(addr) + Str("used"), Str("1")},
        {"destdata rr", [&] { return batch.WriteAddressReceiveRequest(dest, "12", "req"); },
         Str("destdata") + Str(addr) + Str("rr12"), Str("req")},
        {"wtxvariant", [&] { return batch.WriteWtxVariant(txid, tx); },
         Str("wtxvariant") + Raw(txid) + Raw(tx->GetWitnessHash().ToUint256()), tx_hex},
        {"orderposnext", [&] { return batch.WriteOrderPosNext(0x0105); }, Str("orderposnext"), Le(0x0105, 8)},
        {"flags", [&] { return batch.WriteWalletFlags((uint64_t{1} << 34) | 1); }, Str("flags"),
         Le((uint64_t{1} << 34) | 1, 8)},
        {"activeexternalspk", [&] { return batch.WriteActiveScriptPubKeyMan(2, id, false); },
         Str("activeexternalspk") + "02", Raw(id)},
        {"activeinternalspk", [&] { return batch.WriteActiveScriptPubKeyMan(3, id, true); },
         Str("activeinternalspk") + "03", Raw(id)},
        {"lockedutxo",
         [&] {
             // The value is the bare character "1", hex 31, with no length prefix. The "used"
             // record differs: it stores a string, so its value is 0131.
             return batch.WriteLockedUTXO(COutPoint{Txid::FromUint256(txid), 5});
         },
         Str("lockedutxo") + Raw(txid) + Le(5, 4), "31"},
        {"mkey", [&] { return batch.WriteMasterKey(7, mkey); }, Str("mkey") + Le(7, 4),
         "02c1c2"
         "080102030405060708" +
             Le(0, 4) + Le(25000, 4) + "00"},
        {"bestblock", [&] { return batch.WriteBestBlock(CBlockLocator{{Filled(0x44)}}); }, Str("bestblock"),
         Le(70016, 4) + "00"},
        {"bestblock_nomerkle", [] { return true; }, Str("bestblock_nomerkle"),
         Le(70016, 4) + "01" + Raw(Filled(0x44))},
        {"cache parent", [&] { return batch.WriteDescriptorParentCache(m_xpub, id, 3); },
         Str("walletdescriptorcache") + Raw(id) + Le(3, 4), Body()},
        {"cache derived", [&] { return batch.WriteDescriptorDerivedCache(m_xpub, id, 3, 9); },
         Str("walletdescriptorcache") + Raw(id) + Le(3, 4) + Le(9, 4), Body()},
        {"lhcache", [&] { return batch.WriteDescriptorLastHardenedCache(m_xpub, id, 4); },
         Str("walletdescriptorlhcache") + Raw(id) + Le(4, 4), Body()},
        {"walletdescriptorkey", [&] { return batch.WriteDescriptorKey(id, priv_pub, der); },
         Str("walletdescriptorkey") + Raw(id) + priv_pub_hex,
         tinyformat::FormatToString("%02x", der.size()) + BytesToHex(std::span{der}) +
             Raw(key_hash.GetHash())},
        {"walletdescriptorckey", [&] { return batch.WriteCryptedDescriptorKey(id, m_xpub.pubkey, crypted); },
         Str("walletdescriptorckey") + Raw(id) + PubKey(), "03e1e2e3"},
        {"keymeta v9", [&] { return batch.WriteKeyMetadata(meta9, m_xpub.pubkey, true); },
         Str("keymeta") + PubKey(), Le(9, 4) + Le(0x0102, 8)},
        {"ckey", [&] { return batch.WriteCryptedKey(priv_pub, crypted, meta12); }, Str("ckey") + priv_pub_hex,
         "03e1e2e3" + Raw(crypted_hash.GetHash())},
        {"keymeta v12", [] { return true; }, Str("keymeta") + priv_pub_hex,
         Le(12, 4) + Le(5, 8) + Str("m/0'") + std::string(40, '0') +
             "ab000000"
             "02" +
             Le(0x80000000u, 4) + Le(7, 4) + "01"},
    };
    // Keyed like the database, so its size is the number of distinct records the rows describe.
    // The closing size check then catches a stored record that no row names.
    std::map<std::string, std::string> expected;
    for (const auto& row : rows) {
        EXPECT_TRUE(row.write()) << row.what;
        expected[row.key] = row.value;
    }
    const auto stored = Records(*m_db);
    for (const auto& row : rows) {
        auto it = stored.find(row.key);
        // Fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(it, stored.end()) << row.what;
        EXPECT_EQ(it->second, row.value) << row.what;
    }
    EXPECT_EQ(stored.size(), expected.size());
}

// Follows the record count through writes and erasures. Storing "previously spent" as false
// removes the "used" record rather than saving a zero, so just the receive request is left until
// EraseAddressData takes it as well.
TEST_F(RecordLayouts, EditsAndErasures)
{
    WalletBatch batch{*m_db};
    const CTxDestination dest = WitnessV0KeyHash(uint160{});
    const uint256 id = Filled(0x11);
    ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, true));
    ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "1", "a"));
    ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, false));
    EXPECT_EQ(Records(*m_db).size(), 1u);
    ASSERT_TRUE(batch.EraseAddressData(dest));
    EXPECT_TRUE(Records(*m_db).empty());

    // The descriptor key is written once; an encrypted key replaces it and
    // cannot be written twice.
    CKey priv;
    priv.Set(std::vector<unsigned char>(32, 0x09), true);
    const CPubKey pub = priv.DerivePubKey();
    ASSERT_TRUE(batch.WriteDescriptorKey(id, pub, priv.ExportDer()));
    EXPECT_FALSE(batch.WriteDescriptorKey(id, pub, priv.ExportDer()));
    ASSERT_TRUE(batch.WriteCryptedDescriptorKey(id, pub, {1, 2}));
    // One record means that the plain key was removed when the encrypted one was stored, not kept
    // beside it.
    EXPECT_EQ(Records(*m_db).size(), 1u);
    EXPECT_FALSE(batch.WriteCryptedDescriptorKey(id, pub, {3}));
    // Length 2, then 01 and 02: the refused write of {3} did not touch the stored value, which
    // would otherwise read 0103.
    EXPECT_EQ(Records(*m_db).begin()->second, "020102");

    // An encrypted descriptor key is already stored here, yet the answer is false. Across these
    // checks the result follows the presence of a master key record, even one with default
    // contents.
    EXPECT_FALSE(batch.IsEncrypted());
    ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
    EXPECT_TRUE(batch.IsEncrypted());
    ASSERT_TRUE(batch.EraseMasterKey(1));
    EXPECT_FALSE(batch.IsEncrypted());
}

// Two variants are stored under one id and one under another. The third uses the same transaction
// as the first, so the erase has to match on the id and not on the witness hash.
TEST_F(RecordLayouts, EraseTxTakesOnlyItsVariants)
{
    WalletBatch batch{*m_db};
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    const CTransactionRef tx = MakeTransactionRef(mtx);
    // A different lock time changes the witness hash, which gives the second variant a key of its
    // own instead of overwriting the first.
    mtx.nLockTime = 1;
    const CTransactionRef tx2 = MakeTransactionRef(mtx);
    const uint256 mine = Filled(0x01), other = Filled(0x02);
    ASSERT_TRUE(batch.WriteWtxVariant(mine, tx));
    ASSERT_TRUE(batch.WriteWtxVariant(mine, tx2));
    ASSERT_TRUE(batch.WriteWtxVariant(other, tx));
    // No "tx" record of `mine`: erasing a missing record succeeds, so the variants still go.
    ASSERT_TRUE(batch.EraseTx(mine));
    const auto left = Records(*m_db);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, Str("wtxvariant") + Raw(other) + Raw(tx->GetWitnessHash().ToUint256()));
}

TEST_F(RecordLayouts, BestBlockFallsBackToNoMerkle)
{
    WalletBatch batch{*m_db};
    CBlockLocator locator;
    // With neither record present the read reports failure.
    EXPECT_FALSE(batch.ReadBestBlock(locator));
    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator{{Filled(0x05), Filled(0x06)}}));
    // WriteBestBlock leaves "bestblock" with an empty list, as the layout test shows, so the
    // hashes read here come from "bestblock_nomerkle", in the order they were written.
    ASSERT_TRUE(batch.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave, (std::vector<uint256>{Filled(0x05), Filled(0x06)}));
    // A filled "bestblock" wins.
    ASSERT_TRUE(batch.GetDatabaseBatch().Write(
        DBKeys::BESTBLOCK, std::make_pair(int32_t{70016}, std::vector<uint256>{Filled(0x07)})));
    // The record was written through the database batch because WriteBestBlock puts its hashes in
    // the other record. Hashes 05 and 06 are still stored there, but the read returns 07.
    ASSERT_TRUE(batch.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave, std::vector<uint256>{Filled(0x07)});
}

TEST_F(RecordLayouts, CacheRecordDecoding)
{
    const uint256 id = Filled(0x11);
    // The bad values break the length in different ways. "49" is a consistent 73-byte value, "4b"
    // a consistent 75-byte one, and the cut at 100 characters keeps the claim of 74 but leaves 49
    // bytes. The short key has two of the four index bytes.
    const struct
    {
        std::string what;
        std::string key; // after the type string
        std::string value;
        // Passed to the decoder as its third argument. The "last hardened" row has the same key
        // and value as "parent" and differs in this flag alone.
        bool lh;
        bool ok;
        // Empty when the key ends after the first index; 9 when a second index follows it.
        std::optional<uint32_t> der;
    } cases[] = {
        {"parent", Raw(id) + Le(3, 4), Body(), false, true, std::nullopt},
        {"derived", Raw(id) + Le(3, 4) + Le(9, 4), Body(), false, true, 9u},
        {"last hardened", Raw(id) + Le(3, 4), Body(), true, true, std::nullopt},
        {"short value", Raw(id) + Le(3, 4), "49" + Body().substr(2, 146), false, false, std::nullopt},
        {"length says 74, bytes short", Raw(id) + Le(3, 4), Body().substr(0, 100), false, false,
         std::nullopt},
        {"long value", Raw(id) + Le(3, 4), "4b" + Body().substr(2) + "00", false, false, std::nullopt},
        {"short key", Raw(id) + "0300", Body(), false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        DataStream key = Stream(c.key), value = Stream(c.value);
        // The key stream starts at the descriptor id, so a caller has to read the type string off
        // the key before decoding.
        const auto record = DecodeDescriptorCacheRecord(key, value, c.lh);
        ASSERT_EQ(record.has_value(), c.ok) << c.what;
        // A rejected record holds nothing to compare.
        if (!record) continue;
        EXPECT_EQ(record->desc_id, id);
        EXPECT_EQ(record->key_exp_index, 3u);
        EXPECT_EQ(record->der_index, c.der) << c.what;
        EXPECT_EQ(record->xpub, m_xpub);
    }
}

// Key metadata counts as a legacy record and wallet flags do not. Writing both shows that
// EraseRecords picks by type: the flags record is the one left. An empty set of types is accepted
// and succeeds.
TEST_F(RecordLayouts, LegacyRecordsAndEraseRecords)
{
    WalletBatch batch{*m_db};
    EXPECT_FALSE(HasLegacyRecords(batch.GetDatabaseBatch()));
    ASSERT_TRUE(batch.WriteKeyMetadata(CKeyMetadata{}, m_xpub.pubkey, true));
    ASSERT_TRUE(batch.WriteWalletFlags(0));
    EXPECT_TRUE(HasLegacyRecords(batch.GetDatabaseBatch()));
    ASSERT_TRUE(batch.EraseRecords(DBKeys::LEGACY_TYPES));
    EXPECT_FALSE(HasLegacyRecords(batch.GetDatabaseBatch()));
    EXPECT_EQ(Records(*m_db).size(), 1u);
    EXPECT_TRUE(batch.EraseRecords({}));
}

// Either callback of a listener may be null and is then skipped: the abort below passes over the
// third listener and still runs the fourth one's callback.
TEST_F(RecordLayouts, ListenersRunInOrderOnlyOnTheirOutcome)
{
    // Declared before the batch, so it outlives the callbacks that hold a reference to it.
    std::vector<std::string> events;
    WalletBatch batch{*m_db};
    ASSERT_TRUE(batch.TxnBegin());
    batch.RegisterTxnListener({[&] { events.push_back("c1"); }, [&] { events.push_back("a1"); }});
    batch.RegisterTxnListener({[&] { events.push_back("c2"); }, nullptr});
    ASSERT_TRUE(batch.TxnCommit());
    EXPECT_EQ(events, (std::vector<std::string>{"c1", "c2"}));
    events.clear();
    ASSERT_TRUE(batch.TxnBegin());
    batch.RegisterTxnListener({[&] { events.push_back("c3"); }, nullptr});
    batch.RegisterTxnListener({nullptr, [&] { events.push_back("a4"); }});
    ASSERT_TRUE(batch.TxnAbort());
    EXPECT_EQ(events, std::vector<std::string>{"a4"});
    // The list was cleared: a later commit runs nothing old.
    events.clear();
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(batch.TxnCommit());
    EXPECT_TRUE(events.empty());
}

// Answers the commit with an error without passing it on, so SQLite never receives it and the
// transaction stays open. Other statements run as usual.
class FailingCommit : public SQliteExecHandler
{
public:
    int Execute(SQLiteDatabase& database, const std::string& statement) override
    {
        return statement == "COMMIT TRANSACTION" ? 10 /* SQLITE_IOERR */
                                                 : SQliteExecHandler::Execute(database, statement);
    }
};

TEST_F(RecordLayouts, NoListenerAfterAFailedCommit)
{
    std::vector<std::string> events;
    WalletBatch batch{*m_db};
    // The cast relies on the in-memory database handing out SQLiteBatch objects.
    static_cast<SQLiteBatch&>(batch.GetDatabaseBatch()).SetExecHandler(std::make_unique<FailingCommit>());
    ASSERT_TRUE(batch.TxnBegin());
    batch.RegisterTxnListener({[&] { events.push_back("c"); }, [&] { events.push_back("a"); }});
    EXPECT_FALSE(batch.TxnCommit());
    // After a failed commit the outcome is still undecided, so neither callback has run yet.
    EXPECT_TRUE(events.empty());
    // Still registered: the abort that follows runs it.
    ASSERT_TRUE(batch.TxnAbort());
    EXPECT_EQ(events, std::vector<std::string>{"a"});
}

/** Records every statement executed outside the prepared ones, failing
 *  the commit when asked to. */
class RecordingExec : public SQliteExecHandler
{
public:
    RecordingExec(std::vector<std::string>& statements, bool fail_commit)
        : m_statements{statements}, m_fail_commit{fail_commit}
    {}
    int Execute(SQLiteDatabase& database, const std::string& statement) override
    {
        // Recorded before the failure check, so a commit that is made to fail still appears in the
        // list.
        m_statements.push_back(statement);
        if (m_fail_commit && statement == "COMMIT TRANSACTION") return 10 /* SQLITE_IOERR */;
        return SQliteExecHandler::Execute(database, statement);
    }

private:
    // A reference, because the handler itself is moved into the batch and the test reads the list
    // from outside.
    std::vector<std::string>& m_statements;
    const bool m_fail_commit;
};

// Checks the statements sent as well as the records, in three settings: no open transaction, the
// caller's own transaction, and a commit that fails.
TEST_F(RecordLayouts, BestBlockRecordsShareOneCommit)
{
    // 70016 is 0x11180, so the version reads 80110100, followed by a zero count for the empty
    // list.
    const std::string empty = Le(70016, 4) + "00";
    const std::string filled = Le(70016, 4) + "01" + Raw(Filled(0x44));
    const CBlockLocator locator{{Filled(0x44)}};
    const std::vector<std::string> own_txn{"BEGIN TRANSACTION", "COMMIT TRANSACTION"};
    std::vector<std::string> statements;
    {
        // On its own: both records in one transaction of its own.
        WalletBatch batch{*m_db};
        static_cast<SQLiteBatch&>(batch.GetDatabaseBatch())
            .SetExecHandler(std::make_unique<RecordingExec>(statements, false));
        ASSERT_TRUE(batch.WriteBestBlock(locator));
        EXPECT_EQ(statements, own_txn);
        const auto records = Records(*m_db);
        EXPECT_EQ(records.at(Str("bestblock")), empty);
        EXPECT_EQ(records.at(Str("bestblock_nomerkle")), filled);
    }
    // Replacing the database destroys the old one, so the batch that used it has to go out of
    // scope first.
    m_db = MakeInMemoryWalletDatabase();
    statements.clear();
    {
        // Inside the batch's transaction: no transaction of its own, and the
        // abort takes both records away.
        WalletBatch batch{*m_db};
        static_cast<SQLiteBatch&>(batch.GetDatabaseBatch())
            .SetExecHandler(std::make_unique<RecordingExec>(statements, false));
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(batch.WriteBestBlock(locator));
        ASSERT_TRUE(batch.TxnAbort());
        // A BEGIN or COMMIT issued by WriteBestBlock itself would show up between these two.
        EXPECT_EQ(statements, (std::vector<std::string>{"BEGIN TRANSACTION", "ROLLBACK TRANSACTION"}));
        EXPECT_TRUE(Records(*m_db).empty());
    }
    statements.clear();
    {
        // A failed commit: false, neither record, and the database free for
        // the next write.
        WalletBatch batch{*m_db};
        static_cast<SQLiteBatch&>(batch.GetDatabaseBatch())
            .SetExecHandler(std::make_unique<RecordingExec>(statements, true));
        EXPECT_FALSE(batch.WriteBestBlock(locator));
        // The rollback after the failed commit comes from WriteBestBlock, as the test never calls
        // TxnAbort here.
        EXPECT_EQ(statements, (std::vector<std::string>{"BEGIN TRANSACTION", "COMMIT TRANSACTION",
                                                        "ROLLBACK TRANSACTION"}));
        EXPECT_TRUE(Records(*m_db).empty());
    }
    // A new batch without the failing handler. Its write would not go through if the failed
    // attempt had left a transaction open, and the count of one shows that nothing of that attempt
    // was saved with it.
    WalletBatch next{*m_db};
    ASSERT_TRUE(next.WriteOrderPosNext(3));
    EXPECT_EQ(Records(*m_db).size(), 1u);
}

// Registering a listener with no open transaction ends the process. EXPECT_DEATH runs the call in
// a child process and looks for the quoted text in its error output, so the test itself carries
// on.
TEST(WalletBatchDeathTest, ListenerOutsideTransactionStops)
{
    SelectNetwork();
    auto db = MakeInMemoryWalletDatabase();
    WalletBatch batch{*db};
    EXPECT_DEATH(batch.RegisterTxnListener({}), "HasActiveTxn");
}

} // namespace
