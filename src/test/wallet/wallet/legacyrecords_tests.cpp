/*
 * Checks how legacy wallet records become a legacy key manager in memory. Each test builds raw key
 * and value pairs, and LoadedLegacy writes them to a real file, opens that file read-only and runs
 * LoadLegacyKeyRecords over it once. The tests then look at the overall result, the record counts,
 * the log lines and the manager that was filled. Loading happens inside the LoadedLegacy
 * constructor, so a log capture has to exist before the object, and errors that are thrown leave
 * through that constructor.
 */
#include <wallet/wallet/legacyrecords.h>

#include <consensus/serialize/hash.h>
#include <test/fixtures/legacy_file_writer.h>
#include <test/fixtures/legacy_keys.h>
#include <test/fixtures/legacy_records.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/migrate/migrate.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <functional>

using namespace wallet;
using namespace wallet_test;

using test::LegacyFileLayout;
using test::LegacyFileWriter;
using test::LegacyRecord;

namespace {

// Builds the record of an encrypted key: the type name and public key form the record's key, the
// secret its value. Without a checksum the value simply ends after the secret, so the reader has
// to notice the end of the data rather than find a zero hash there.
LegacyRecord CryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                              std::optional<uint256> checksum)
{
    DataStream k, v;
    k << DBKeys::CRYPTED_KEY << pubkey;
    v << secret;
    if (checksum) v << *checksum;
    return {BytesOfStream(k), BytesOfStream(v)};
}

// Hashes the bytes of the secret alone. Streaming the vector with << instead would put its length
// first and give a checksum that does not match the record.
uint256 ChecksumOf(const std::vector<unsigned char>& secret)
{
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{secret}));
    return hasher.GetHash();
}

// Makes metadata that names its key's place only through the path text. A caller testing a key
// origin passes version 12 and sets has_key_origin itself afterwards.
KeyMetadata HDMeta(const std::string& path, const CKeyID& seed, int version = 10)
{
    KeyMetadata meta;
    meta.nVersion = version;
    meta.nCreateTime = 1234;
    meta.hdKeypath = path;
    meta.hd_seed_id = seed;
    return meta;
}

/** A wallet over a legacy file made of `records`, with its legacy records
 *  loaded. */
struct LoadedLegacy
{
    // Declared before the wallet so that it is destroyed after it: members go in reverse order,
    // and the wallet's database file lies in this directory.
    TempLogDir dir;
    std::unique_ptr<CWallet> wallet;
    LegacyRecordCounts counts;
    DBErrors result{DBErrors::Ok};

    // Writes the file, opens a wallet over it and loads the records, in that order, since the
    // database is opened on a file that must already be there. A failure reported by the loader
    // ends up in `result`; an exception passes on to the test, and the members built so far are
    // destroyed.
    explicit LoadedLegacy(const std::vector<LegacyRecord>& records)
    {
        SelectNetwork();
        test::EnsureSigningContext();
        const fs::path file = dir.Path() / "wallet.dat";
        LegacyFileLayout layout;
        layout.page_size = 1024;
        layout.overflow_above = 200;
        LegacyFileWriter{layout, records}.WriteTo(file);
        wallet = std::make_unique<CWallet>(nullptr, "legacy", std::make_unique<BerkeleyRODatabase>(file));
        auto batch = wallet->Database().NewBatch();
        // Held for the whole load, which fills the wallet's key manager; it is released when the
        // constructor ends, before the batch goes.
        LockGuard lock{wallet->m_wallet_mutex};
        result = LoadLegacyKeyRecords(wallet.get(), *batch, counts);
    }
    // Null when the load made no legacy manager, as for a file without records, so tests check it
    // or load at least one record that makes one.
    LegacyDataSPKM* Legacy() const { return wallet->FindLegacyDataSPKM(); }
};

// Repeats the setup done by LoadedLegacy because the tests derive keys and build records before
// they construct the first one.
class LegacyRecordsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        test::EnsureSigningContext();
    }
};

// A matching hash, a zero hash and no hash at all are three accepted forms of a plain key record.
// A zero hash counts as absent, whereas the wrong non-zero hash in the next test makes the record
// corrupt.
TEST_F(LegacyRecordsTest, PlainKeysWithAndWithoutTheirHash)
{
    const CKey a = LegacyKey(1), b = LegacyKey(2), c = LegacyKey(3, false);
    LogCapture log;
    LoadedLegacy loaded{
        {KeyRecord(a), KeyRecord(b, uint256{}), KeyRecord(c, std::nullopt, /*with_hash=*/false)}};
    EXPECT_EQ(loaded.result, DBErrors::Ok);
    EXPECT_EQ(loaded.counts.keys, 3u);
    ASSERT_NE(loaded.Legacy(), nullptr);
    for (const CKey& key : {a, b, c})
        EXPECT_TRUE(loaded.Legacy()->HasKey(key.DerivePubKey().ComputeKeyID()));
    // The new manager is active for every type on both sides.
    EXPECT_EQ(loaded.wallet->ActiveManagerFor(OutputType::BECH32, true), loaded.Legacy());
}

// Loads each faulty set of records into a wallet of its own. Faults in keys give Corrupted, faults
// in key metadata only PartialData, and the unsupported record type ReadFailed.
TEST_F(LegacyRecordsTest, EachBadRecordGivesItsResultAndMessage)
{
    const CKey key = LegacyKey(4);
    const CPubKey pubkey = key.DerivePubKey();
    const CKey other = LegacyKey(5);
    const CKeyID seed = LegacyKey(6).DerivePubKey().ComputeKeyID();

    // A 33-byte public key whose header says 65 bytes.
    std::vector<unsigned char> bad_header(pubkey.begin(), pubkey.end());
    bad_header[0] = 4;
    DataStream k33, k66;
    // A byte vector is streamed as its length followed by its bytes, the same layout as a public
    // key, which allows a key that CPubKey itself would not hold.
    k33 << DBKeys::KEY << bad_header;
    // One byte more than the longest public key, which has 65.
    k66 << DBKeys::KEY << std::vector<unsigned char>(66, 2);
    DataStream der;
    // Both malformed public keys get this intact private key as their value, so the public key is
    // what the loader has to object to.
    der << key.ExportDer();
    LegacyRecord wrong_header{BytesOfStream(k33), BytesOfStream(der)};
    LegacyRecord too_long{BytesOfStream(k66), BytesOfStream(der)};
    // The private key of another public key, without hash: the slow check fails.
    LegacyRecord mismatched = KeyRecord(other, std::nullopt, false);
    {
        DataStream k;
        k << DBKeys::KEY << pubkey;
        // Only the record's key is replaced; the value still holds the private key of `other`.
        // With no hash to compare, the mismatch shows only when the public key is derived from the
        // private one.
        mismatched.key = BytesOfStream(k);
    }
    std::vector<unsigned char> default_key(65, 0);
    // The reverse of the header fault above: 2 announces a compressed key of 33 bytes, but 65 are
    // stored.
    default_key[0] = 2;
    KeyMetadata empty_origin = HDMeta("m/0'/0'/1'", seed, 12);
    // The path text has three valid elements, yet key_origin.path stays empty. The expected error
    // shows that the origin's path is the one examined once this flag is set.
    empty_origin.has_key_origin = true;

    // An apostrophe in a path adds 0x80000000 to the element. So "m/0'/2'/5'" has 0x80000002 at
    // index 1, where only 0x80000000 (external) and 0x80000001 (internal) are allowed, while the
    // last element of "m/0'/0'/5" is plain 0x00000005 and fails for not being hardened.
    const struct
    {
        const char* name;
        std::vector<LegacyRecord> records;
        DBErrors result;
        // The text after the "[legacy] " prefix, which the loop adds and which comes from the name
        // LoadedLegacy gives its wallet.
        std::string message;
    } cases[] = {
        {"key hash mismatch",
         {KeyRecord(key, uint256::ONE)},
         DBErrors::Corrupted,
         "Error reading wallet database: CPubKey/CPrivKey corrupt"},
        {"private key of another key",
         {mismatched},
         DBErrors::Corrupted,
         "Error reading wallet database: CPrivKey corrupt"},
        {"public key header and length disagree",
         {wrong_header},
         DBErrors::Corrupted,
         "Error reading wallet database: CPubKey corrupt"},
        {"public key of 66 bytes",
         {too_long},
         DBErrors::Corrupted,
         "Error reading wallet database: CPubKey corrupt"},
        {"ckey checksum mismatch",
         {CryptedKeyRecord(pubkey, {1, 2, 3}, uint256::ONE)},
         DBErrors::Corrupted,
         "Error reading wallet database: Encrypted key corrupt"},
        {"ckey beside a plain key",
         {KeyRecord(other), CryptedKeyRecord(pubkey, {1, 2, 3}, std::nullopt)},
         DBErrors::Corrupted,
         "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed"},
        {"keymeta with an unknown branch",
         {Record(std::make_pair(DBKeys::KEYMETA, pubkey), HDMeta("m/0'/2'/5'", seed))},
         DBErrors::PartialData,
         "Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index "
         "1"},
        {"keymeta with an unhardened account",
         {Record(std::make_pair(DBKeys::KEYMETA, pubkey), HDMeta("m/0/0'/5'", seed))},
         DBErrors::PartialData,
         "Unexpected path index of 0x00000000 (expected 0x80000000) for the element at index 0"},
        {"keymeta with an unhardened index",
         {Record(std::make_pair(DBKeys::KEYMETA, pubkey), HDMeta("m/0'/0'/5", seed))},
         DBErrors::PartialData,
         "Unexpected path index of 0x00000005 (expected to be greater than or equal to 0x80000000)"},
        {"keymeta with a short path",
         {Record(std::make_pair(DBKeys::KEYMETA, pubkey), HDMeta("m/0'/0'", seed))},
         DBErrors::PartialData,
         "Error reading wallet database: keymeta found with unexpected path"},
        {"keymeta with an empty origin",
         {Record(std::make_pair(DBKeys::KEYMETA, pubkey), empty_origin)},
         DBErrors::PartialData,
         "Error reading wallet database: keymeta found with unexpected path"},
        {"keymeta with a path that does not parse",
         {Record(std::make_pair(DBKeys::KEYMETA, pubkey), HDMeta("m/zero", seed))},
         DBErrors::PartialData,
         "Error reading wallet database: keymeta with invalid HD keypath"},
        {"default key of 65 bytes beginning with 2",
         {Record(DBKeys::DEFAULTKEY, default_key)},
         DBErrors::Corrupted,
         "Error reading wallet database: Default Key corrupt"},
        {"wkey",
         {Record(std::make_pair(DBKeys::OLD_KEY, pubkey), uint8_t{0})},
         DBErrors::ReadFailed,
         "Found unsupported 'wkey' record, try loading with version 0.18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the load, which runs in the next line's constructor. A fresh capture
        // for each case keeps a message of an earlier case from satisfying this one.
        LogCapture log;
        LoadedLegacy loaded{c.records};
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_TRUE(HasLineContaining(log.Lines(), "[legacy] " + c.message));
    }
}

// A single key without a checksum is enough to clear the thoroughly checked state for the whole
// manager, although both keys load and are counted.
TEST_F(LegacyRecordsTest, EncryptedKeysWithAndWithoutChecksum)
{
    const CKey a = LegacyKey(7), b = LegacyKey(8);
    // Arbitrary bytes will do as secrets: loading compares checksums but decrypts nothing.
    const std::vector<unsigned char> secret_a{1, 2, 3, 4}, secret_b{5, 6, 7};
    {
        LoadedLegacy loaded{{CryptedKeyRecord(a.DerivePubKey(), secret_a, ChecksumOf(secret_a))}};
        EXPECT_EQ(loaded.result, DBErrors::Ok);
        EXPECT_TRUE(loaded.Legacy()->IsThoroughlyChecked());
    }
    LoadedLegacy loaded{{CryptedKeyRecord(a.DerivePubKey(), secret_a, ChecksumOf(secret_a)),
                         CryptedKeyRecord(b.DerivePubKey(), secret_b, std::nullopt)}};
    EXPECT_EQ(loaded.result, DBErrors::Ok);
    EXPECT_EQ(loaded.counts.crypted_keys, 2u);
    EXPECT_FALSE(loaded.Legacy()->IsThoroughlyChecked());
}

// A chain that is no longer active has no record of its own here, so its counters come from the
// metadata of its keys: each counter is the highest index seen on that branch plus one.
TEST_F(LegacyRecordsTest, KeyMetadataRebuildsInactiveChains)
{
    const CKeyID active_seed = LegacyKey(9).DerivePubKey().ComputeKeyID();
    const CKeyID old_seed = LegacyKey(10).DerivePubKey().ComputeKeyID();
    HDChain active;
    active.seed_id = active_seed;
    // Must still be 3 after the load, even though one key of the active seed has index 40:
    // metadata does not raise the active chain's counter.
    active.nExternalChainCounter = 3;
    // The path text here is not a path at all. The key counts as external index 8 because its
    // origin's path is used instead.
    KeyMetadata origin_meta = HDMeta("ignored", old_seed, 12);
    origin_meta.has_key_origin = true;
    origin_meta.key_origin.path = {0x80000000, 0x80000000, 0x80000008};
    LogCapture log;
    LoadedLegacy loaded{{
        Record(DBKeys::HDCHAIN, active),
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(11).DerivePubKey()), HDMeta("m/0'/1'/5'", old_seed)),
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(12).DerivePubKey()), HDMeta("m/0'/0'/2'", old_seed)),
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(13).DerivePubKey()), origin_meta),
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(14).DerivePubKey()), HDMeta("s", old_seed)),
        // Metadata of the active chain's keys is no inactive chain.
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(15).DerivePubKey()),
               HDMeta("m/0'/0'/40'", active_seed)),
        // No seed, or no path: no chain.
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(16).DerivePubKey()),
               HDMeta("m/0'/0'/70'", CKeyID{})),
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(17).DerivePubKey()),
               HDMeta("", LegacyKey(18).DerivePubKey().ComputeKeyID())),
        // A failing path keeps its metadata.
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(19).DerivePubKey()), HDMeta("m/0'/2'/5'", old_seed)),
    }};
    // One bad path lowers the overall result but does not stop the load; the other records are
    // still taken in, as the checks below show.
    EXPECT_EQ(loaded.result, DBErrors::PartialData);
    EXPECT_TRUE(HasLineContaining(log.Lines(), "0x80000002"));
    EXPECT_EQ(loaded.counts.key_metadata, 8u);
    LegacyDataSPKM* legacy = loaded.Legacy();
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->GetActiveHDChain().seed_id, active_seed);
    EXPECT_EQ(legacy->GetActiveHDChain().nExternalChainCounter, 3u);
    const auto inactive = legacy->GetInactiveHDChains();
    // Of the seeds named in the metadata only old_seed gives a chain: the active seed, the null
    // seed and the seed with an empty path are left out.
    ASSERT_EQ(inactive.size(), 1u);
    const HDChain& chain = inactive.at(old_seed);
    // The key at "m/0'/1'/5'" uses the internal branch, which makes this a version 2 chain and its
    // internal counter 5 + 1 = 6. The external keys have indexes 2 and 8, so that counter is 8 + 1
    // = 9; the path "s" moves neither.
    EXPECT_EQ(chain.nVersion, 2);
    EXPECT_EQ(chain.nInternalChainCounter, 6u);
    EXPECT_EQ(chain.nExternalChainCounter, 9u);
    const auto meta = legacy->GetKeyMetadata();
    EXPECT_EQ(meta.size(), 8u);
    EXPECT_TRUE(meta.contains(LegacyKey(19).DerivePubKey().ComputeKeyID()));
}

// With no key on the internal branch the rebuilt chain stays at version 1 and its internal counter
// at 0. The external key at index 4 gives 4 + 1 = 5.
TEST_F(LegacyRecordsTest, ExternalOnlyChainKeepsVersionOne)
{
    const CKeyID seed = LegacyKey(20).DerivePubKey().ComputeKeyID();
    LoadedLegacy loaded{{
        Record(std::make_pair(DBKeys::KEYMETA, LegacyKey(21).DerivePubKey()), HDMeta("m/0'/0'/4'", seed)),
    }};
    EXPECT_EQ(loaded.result, DBErrors::Ok);
    const HDChain chain = loaded.Legacy()->GetInactiveHDChains().at(seed);
    EXPECT_EQ(chain.nVersion, 1);
    EXPECT_EQ(chain.nExternalChainCounter, 5u);
    EXPECT_EQ(chain.nInternalChainCounter, 0u);
}

TEST_F(LegacyRecordsTest, ScriptsWatchesAndTheirMetadata)
{
    const CPubKey pubkey = LegacyKey(22).DerivePubKey();
    const CScript redeem = ScriptForMultisig(1, {pubkey});
    const CScript watched = P2PKH(LegacyKey(23).DerivePubKey());
    const CScript ignored = P2PKH(LegacyKey(24).DerivePubKey());
    // One byte over the 520 that a script element, and so a redeem script, may have.
    const std::vector<unsigned char> long_ops(521, OP_1);
    const CScript too_long{std::span{long_ops}};
    KeyMetadata watch_meta;
    watch_meta.nCreateTime = 777;
    LogCapture log;
    // The value of a watch record is the character '1' or '0', not the number; only '1' makes the
    // script watched.
    LoadedLegacy loaded{{
        Record(std::make_pair(DBKeys::CSCRIPT, ScriptIdFromScript(redeem)), redeem),
        Record(std::make_pair(DBKeys::CSCRIPT, ScriptIdFromScript(too_long)), too_long),
        Record(std::make_pair(DBKeys::WATCHS, watched), uint8_t{'1'}),
        Record(std::make_pair(DBKeys::WATCHS, ignored), uint8_t{'0'}),
        Record(std::make_pair(DBKeys::WATCHMETA, watched), watch_meta),
        Record(DBKeys::DEFAULTKEY, pubkey),
        Record(std::make_pair(DBKeys::POOL, int64_t{1}), uint8_t{0}),
    }};
    // The oversized script is logged and skipped, and neither it nor the pool record lowers the
    // result.
    EXPECT_EQ(loaded.result, DBErrors::Ok);
    LegacyDataSPKM* legacy = loaded.Legacy();
    EXPECT_TRUE(legacy->HasScript(ScriptIdFromScript(redeem)));
    EXPECT_FALSE(legacy->HasScript(ScriptIdFromScript(too_long)));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "redeemScript of size 521"));
    EXPECT_TRUE(legacy->HasWatchScript(watched));
    EXPECT_FALSE(legacy->HasWatchScript(ignored));
    // Holds although the file has no key for this script: being watched is enough.
    EXPECT_TRUE(legacy->IsMine(watched));
}

TEST_F(LegacyRecordsTest, ShortRecordsEscapeAsReadErrors)
{
    DataStream k;
    // A single byte follows the type name where a script id of 20 bytes belongs, so reading the
    // record's key runs past its end.
    k << DBKeys::CSCRIPT << uint8_t{1};
    LegacyRecord short_cscript{BytesOfStream(k), {}};
    EXPECT_THROW(LoadedLegacy{{short_cscript}}, std::ios_base::failure);
    // A key record's own read errors become its result.
    DataStream key_only;
    key_only << DBKeys::KEY << LegacyKey(25).DerivePubKey();
    // The public key is whole but the value is empty. The read error is caught for this record
    // type and turned into Corrupted, so the constructor finishes and `result` can be checked.
    LoadedLegacy loaded{{{BytesOfStream(key_only), {}}}};
    EXPECT_EQ(loaded.result, DBErrors::Corrupted);
}

// The legacy manager exists only where legacy records call for it: a file with none loads as Ok
// and leaves Legacy() null, and asking for one over another kind of database throws.
TEST_F(LegacyRecordsTest, OnlyLegacyFilesGetLegacyData)
{
    LoadedLegacy empty{{}};
    EXPECT_EQ(empty.result, DBErrors::Ok);
    EXPECT_EQ(empty.Legacy(), nullptr);
    // A wallet on an SQLite file cannot make one.
    TempLogDir dir;
    auto wallet = std::make_unique<CWallet>(nullptr, "x", MakeInMemoryWalletDatabase());
    EXPECT_THROW(wallet->EnsureLegacyDataSPKM(), NonFatalCheckError);
}

} // namespace
