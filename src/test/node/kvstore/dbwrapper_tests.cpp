#include <node/kvstore/dbwrapper.h>
#include <node/kvstore/leveldb_logger.h>

#include <consensus/arith/uint256.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/log_capture.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// The length is passed because the text starts with a zero byte, at which a plain C string would
// end: 1 + 13 letters = 14 bytes. Serialized() puts a length byte in front, which makes the
// 15-byte stored key.
const std::string KEY_RECORD{"\000obfuscate_key", 14};

DBParams Params(const fs::path& path, bool obfuscate = true)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .obfuscate = obfuscate};
}

// Returns the full lines rather than a count, so callers can check both how often a message came
// and what else stood in it.
std::vector<std::string> LinesContaining(const LogCapture& capture, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& line : capture.Lines()) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Gives the bytes that a typed key or value has in the store before any XOR, for use with raw
// calls such as ReadImpl and RawPut.
std::vector<std::byte> Serialized(const auto& obj)
{
    DataStream s;
    s << obj;
    return {s.begin(), s.end()};
}

// Takes the characters as they are. Serialized() on the same string would put its length first.
std::vector<std::byte> Bytes(const std::string& s)
{
    const auto* p{reinterpret_cast<const std::byte*>(s.data())};
    return {p, p + s.size()};
}

/** Writes a raw record with the store itself, bypassing the wrapper. */
void RawPut(const fs::path& dir, std::span<const std::byte> key, std::span<const std::byte> value)
{
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db{nullptr};
    // A failed ASSERT leaves this helper alone; the calling test is marked as failed but runs on.
    ASSERT_TRUE(leveldb::DB::Open(options, fs::PathToUtf8(dir), &db).ok());
    // Closes the store on return, which frees the folder's lock so that the wrapper can open the
    // same path next.
    const std::unique_ptr<leveldb::DB> owner{db};
    ASSERT_TRUE(db->Put({}, {reinterpret_cast<const char*>(key.data()), key.size()},
                        {reinterpret_cast<const char*>(value.data()), value.size()})
                    .ok());
}

TEST(DBWrapperTest, NewDatabaseGetsAPlainKeyRecordAndKeepsIt)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "chainstate"};
    // Kept outside the block, so that the key of the first open can be compared with that of the
    // second.
    std::string hex;
    {
        LogCapture capture;
        CDBWrapper db{Params(path)};
        hex = db.ObfuscationKey().HexKey();
        ASSERT_TRUE(db.ObfuscationKey());
        EXPECT_EQ(db.Name(), "chainstate");
        const auto wrote{LinesContaining(capture, "Wrote new obfuscation key for ")};
        ASSERT_EQ(wrote.size(), 1u);
        EXPECT_NE(wrote[0].find(fs::PathToUtf8(path) + ": " + hex), std::string::npos);
        const auto using_lines{LinesContaining(capture, "Using obfuscation key for ")};
        ASSERT_EQ(using_lines.size(), 1u);
        EXPECT_NE(using_lines[0].find(hex), std::string::npos);
        EXPECT_FALSE(db.IsEmpty());

        // The record: 15-byte key, 9-byte value (length 8 and the key), stored plain.
        const auto key{Serialized(KEY_RECORD)};
        ASSERT_EQ(key.size(), 15u);
        // 0x0e is 14, the length that serializing puts before the text of the key record.
        EXPECT_EQ(key[0], std::byte{0x0e});
        // ReadImpl hands back the stored bytes without undoing the XOR. The record has to be
        // plain, since the key is needed before anything can be decoded.
        const auto raw{db.ReadImpl(key)};
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 9u);
        EXPECT_EQ((*raw)[0], '\x08');
        const auto key_bytes{Bytes(raw->substr(1))};
        EXPECT_EQ(BytesToHex(key_bytes), hex);
    }
    LogCapture capture;
    CDBWrapper db{Params(path)};
    EXPECT_EQ(db.ObfuscationKey().HexKey(), hex);
    // A second open finds the record and must not replace it: with a new key, all values written
    // under the old one would decode to garbage.
    EXPECT_TRUE(LinesContaining(capture, "Wrote new obfuscation key").empty());
    EXPECT_EQ(
        LinesContaining(capture, "Using obfuscation key for " + fs::PathToUtf8(path) + ": " + hex).size(),
        1u);
}

TEST(DBWrapperTest, ValuesAreStoredXoredWithTheKeyFromOffsetZero)
{
    TempLogDir dir;
    CDBWrapper db{Params(dir.Path() / "db")};
    const uint8_t key_byte{'k'};
    // With its length byte the value takes 14 bytes, more than the 8 of the key, so the loop below
    // also covers the point where the key starts over.
    const std::vector<uint8_t> value{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    db.Write(key_byte, value);
    const auto raw{db.ReadImpl(Serialized(key_byte))};
    ASSERT_TRUE(raw);
    auto expected{Serialized(value)};
    ASSERT_EQ(raw->size(), expected.size());
    const auto key_text{db.ObfuscationKey().HexKey()};
    const std::vector<uint8_t> key_bytes{HexToBytes(key_text)};
    for (size_t j = 0; j < expected.size(); ++j) {
        // The length byte is XORed too. Byte 0 is 13 ^ key[0], byte 8 uses key[0] again and byte
        // 13 uses key[5].
        EXPECT_EQ(static_cast<uint8_t>((*raw)[j]), static_cast<uint8_t>(expected[j]) ^ key_bytes[j % 8]) << j;
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(db.ReadOrThrow(key_byte, back));
    EXPECT_EQ(back, value);
    EXPECT_TRUE(db.KeyExists(key_byte));
    db.Erase(key_byte);
    EXPECT_FALSE(db.KeyExists(key_byte));
    // A missing key is an ordinary false result; ReadOrThrow does not throw for it.
    EXPECT_FALSE(db.ReadOrThrow(key_byte, back));
}

TEST(DBWrapperTest, ExistingDataWithoutKeyStaysPlain)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    const uint8_t key{'a'};
    const uint32_t value{0xdeadbeef};
    RawPut(path, Serialized(key), Serialized(value));
    LogCapture capture;
    CDBWrapper db{Params(path, /*obfuscate=*/true)};
    EXPECT_FALSE(db.ObfuscationKey());
    EXPECT_EQ(
        LinesContaining(capture, "Using obfuscation key for " + fs::PathToUtf8(path) + ": 0000000000000000")
            .size(),
        1u);
    // Nor is a key record added, so a later open comes to the same answer.
    EXPECT_FALSE(db.KeyExists(KEY_RECORD));
    uint32_t read{0};
    ASSERT_TRUE(db.ReadOrThrow(key, read));
    EXPECT_EQ(read, value);
}

TEST(DBWrapperTest, KeyRecordOfWrongLengthMeansNoKey)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    // Serialized as a length byte of 7 and seven bytes, one short of the eight that a key has.
    const std::vector<uint8_t> seven{1, 2, 3, 4, 5, 6, 7};
    RawPut(path, Serialized(KEY_RECORD), Serialized(seven));
    CDBWrapper db{Params(path)};
    EXPECT_FALSE(db.ObfuscationKey());
    db.Write(uint8_t{'x'}, uint16_t{0x1234});
    // 0x1234 is stored low byte first as 34 12, and finding just these bytes shows that no XOR was
    // applied.
    EXPECT_EQ(*db.ReadImpl(Serialized(uint8_t{'x'})), std::string("\x34\x12"));
}

TEST(DBWrapperTest, MemoryOnlyTouchesNoDisk)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "mem"};
    LogCapture capture;
    std::string first_key;
    {
        // The path is still set, so the test can check that no folder appears there.
        DBParams params{Params(path)};
        params.memory_only = true;
        CDBWrapper db{params};
        first_key = db.ObfuscationKey().HexKey();
        db.Write(uint8_t{1}, uint64_t{99});
        uint64_t v{0};
        ASSERT_TRUE(db.ReadOrThrow(uint8_t{1}, v));
        EXPECT_EQ(v, 99u);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(LinesContaining(capture, "Opening LevelDB in").empty());
    EXPECT_EQ(LinesContaining(capture, "Opened LevelDB successfully").size(), 1u);
    // The same parameters again give a separate, new store: neither the record nor the key of the
    // first one carries over.
    DBParams params{Params(path)};
    params.memory_only = true;
    CDBWrapper again{params};
    EXPECT_FALSE(again.KeyExists(uint8_t{1}));
    EXPECT_NE(again.ObfuscationKey().HexKey(), first_key);
}

TEST(DBWrapperDeathTest, TestingEnvTogetherWithMemoryOnlyStops)
{
    const std::unique_ptr<leveldb::Env> env{leveldb::NewMemEnv(leveldb::Env::Default())};
    DBParams params{Params("unused")};
    params.memory_only = true;
    params.testing_env = env.get();
    // The statement runs in a child process, which has to die. The text is a regular expression
    // matched against the child's error output, here part of the failed condition.
    EXPECT_DEATH({ CDBWrapper db{params}; }, "testing_env && params.memory_only");
}

TEST(DBWrapperTest, TestingEnvTakesNoDirectory)
{
    // Declared before the stores, so that it is destroyed after them: the parameters carry a bare
    // pointer and the test keeps ownership.
    const std::unique_ptr<leveldb::Env> env{leveldb::NewMemEnv(leveldb::Env::Default())};
    TempLogDir dir;
    const fs::path path{dir.Path() / "env"};
    DBParams params{Params(path)};
    params.testing_env = env.get();
    {
        CDBWrapper db{params};
        db.Write(uint8_t{7}, uint8_t{8});
    }
    EXPECT_FALSE(fs::exists(path));
    // The files live in the environment, not in the wrapper, so the record survives closing and
    // reopening, unlike with `memory_only`.
    CDBWrapper db{params};
    uint8_t v{0};
    ASSERT_TRUE(db.ReadOrThrow(uint8_t{7}, v));
    EXPECT_EQ(v, 8);
}

TEST(DBWrapperTest, WipeExistingEmptiesTheDatabase)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    std::string old_key;
    {
        CDBWrapper db{Params(path)};
        old_key = db.ObfuscationKey().HexKey();
        db.Write(uint8_t{1}, uint8_t{2});
    }
    DBParams params{Params(path)};
    // Set for the second open alone; the first one filled the store that is now to be emptied.
    params.wipe_existing = true;
    LogCapture capture;
    CDBWrapper db{params};
    EXPECT_EQ(LinesContaining(capture, "Wiping LevelDB in " + fs::PathToUtf8(path)).size(), 1u);
    EXPECT_FALSE(db.KeyExists(uint8_t{1}));
    EXPECT_TRUE(db.ObfuscationKey());
    // The old key record went with the wipe, so the store counts as new and draws a fresh random
    // key.
    EXPECT_NE(db.ObfuscationKey().HexKey(), old_key);
}

TEST(DBWrapperTest, ReadsOfBadValues)
{
    TempLogDir dir;
    CDBWrapper db{Params(dir.Path() / "db")};
    const uint8_t key{'v'};
    // A 32-bit value followed by two more bytes.
    db.Write(key, std::vector<uint8_t>{4, 0, 0, 0, 9, 9});
    uint32_t prefix{0};
    {
        // ReadValue decodes from the front and accepts leftovers: the stored bytes are 06 04 00 00
        // 00 09 09, of which the 32-bit value takes four.
        const auto r{db.ReadValue(key, prefix)};
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
    }
    // The first byte is the vector length 6; the next four little-endian bytes.
    EXPECT_EQ(prefix, 0x00000406u);
    {
        CDBSnapshot snap{db};
        uint32_t v{0};
        // A snapshot read is stricter and wants the value used up. Here three bytes remain, so the
        // same record counts as malformed, while the vector type below takes all seven.
        EXPECT_EQ(snap.Read(key, v), SnapshotReadStatus::Malformed);
        std::vector<uint8_t> whole;
        EXPECT_EQ(snap.Read(key, whole), SnapshotReadStatus::Found);
        EXPECT_EQ(snap.Read(uint8_t{'?'}, whole), SnapshotReadStatus::Missing);
    }
    // Too short to decode.
    db.Write(key, uint8_t{1});
    // Needs eight bytes where one is stored.
    uint64_t big{0};
    const auto r{db.ReadValue(key, big)};
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CDBWrapper::ReadFailure::Kind::Deserialization);
    EXPECT_NE(r.error().message.find("end of data"), std::string::npos);
    // ReadOrThrow turns a failed decoding into false. It throws when the store itself fails, as
    // the tests on damaged tables show.
    EXPECT_FALSE(db.ReadOrThrow(key, big));
}

//! Writes 200 records of 100 bytes and compacts them into table files.
void WriteRecordsIntoTables(CDBWrapper& db)
{
    for (uint32_t i = 0; i < 200; ++i)
        db.Write(std::make_pair(uint8_t{'c'}, i), std::string(100, 'x'));
    // Without this the records could still sit in the log and in memory, and CorruptTables would
    // find no table to damage.
    db.CompactFull();
}

/** Overwrites every byte of every table file from a point on, so that the
 *  checksums of the stored blocks no longer match. */
void CorruptTables(const fs::path& path)
{
    int corrupted{0};
    for (const auto& entry : fs::directory_iterator(path)) {
        // Leaves the log, the manifest and CURRENT alone, so the store can still find its tables
        // and fails on their content.
        if (entry.path().extension() != ".ldb") continue;
        // Opening for both reading and writing keeps the content; `out` alone would cut the file
        // to zero length.
        std::fstream f{entry.path(), std::ios::in | std::ios::out | std::ios::binary};
        // The junk covers bytes 20 to 59, near the start of the file, where a table keeps its
        // first records.
        f.seekp(20);
        const std::string junk(40, '\xa5');
        f.write(junk.data(), junk.size());
        ++corrupted;
    }
    // Without a table to damage, the tests built on this would prove nothing.
    ASSERT_GT(corrupted, 0);
}

TEST(DBWrapperTest, CorruptStoreThrowsWithTheFatalText)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    {
        CDBWrapper db{Params(path)};
        WriteRecordsIntoTables(db);
    }
    CorruptTables(path);
    LogCapture capture;
    // Opening and reading share one callable because either may throw: the constructor reads the
    // key record, which compaction has moved into a table along with the values.
    const auto open_and_read{[&] {
        CDBWrapper db{Params(path)};
        std::string v;
        for (uint32_t i = 0; i < 200; ++i)
            db.ReadOrThrow(std::make_pair(uint8_t{'c'}, i), v);
    }};
    try {
        open_and_read();
        FAIL() << "no error";
    } catch (const dbwrapper_error& e) {
        // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
        // with". The same idiom is used in the tests below.
        EXPECT_EQ(std::string{e.what()}.rfind("Fatal LevelDB error: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(LinesContaining(capture, "Fatal LevelDB error: ").empty());
    EXPECT_FALSE(
        LinesContaining(capture, "You can use -debug=leveldb to get more complete diagnostic messages")
            .empty());
}

TEST(DBWrapperTest, CorruptReadIsADatabaseFailureOfTypedReads)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    {
        CDBWrapper db{Params(path, /*obfuscate=*/false)};
        // The key record must stay readable for the open to succeed: it sits
        // in the memory table of the new store, the values in a table file.
        WriteRecordsIntoTables(db);
    }
    CorruptTables(path);
    LogCapture capture;
    CDBWrapper db{Params(path, /*obfuscate=*/false)};
    std::string v;
    // Index 0 gives the smallest key that WriteRecordsIntoTables wrote, 63 00 00 00 00, and tables
    // are sorted, so the record lies near the front, where the junk went.
    const auto r{db.ReadValue(std::make_pair(uint8_t{'c'}, uint32_t{0}), v)};
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CDBWrapper::ReadFailure::Kind::Database);
    EXPECT_EQ(r.error().message.rfind("Fatal LevelDB error: ", 0), 0u);
    EXPECT_FALSE(LinesContaining(capture, "LevelDB read failure: ").empty());
    // Both calls meet the same damage: ReadValue hands it back as an error of kind Database,
    // ReadOrThrow raises it.
    EXPECT_THROW(db.ReadOrThrow(std::make_pair(uint8_t{'c'}, uint32_t{0}), v), dbwrapper_error);
}

TEST(DBWrapperTest, UnopenablePathThrows)
{
    TempLogDir dir;
    const fs::path file{dir.Path() / "plain"};
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the open below.
    std::ofstream{file} << "not a directory";
    try {
        // The parent of "db" is a regular file, so the system cannot create the folder and answers
        // ENOTDIR, number 20 on Linux.
        CDBWrapper db{Params(file / "db")};
        FAIL() << "opened";
    } catch (const dbwrapper_directory_error& e) {
        // The folder, the system's reason in plain words, and the file that
        // stands where a folder belongs.
        EXPECT_EQ(std::string{e.what()},
                  "Cannot create the database directory \"" + fs::PathToUtf8(file / "db") +
                      "\": Not a directory (20): \"" + fs::PathToUtf8(file) +
                      "\" is a file where a folder belongs. Move it elsewhere if it is yours, or choose a "
                      "folder the node can write to with -datadir.");
    }
    // A directory whose lock is held by another open store.
    CDBWrapper first{Params(dir.Path() / "locked")};
    // LevelDB refuses a second handle on a folder even within one process. `first` must stay alive
    // for this to be tested.
    EXPECT_THROW(CDBWrapper(Params(dir.Path() / "locked")), dbwrapper_error);
}

TEST(DBWrapperTest, BatchKeepsItsEntriesUntilCleared)
{
    TempLogDir dir;
    CDBWrapper db{Params(dir.Path() / "db")};
    CDBBatch batch{db};
    // Not zero, since an empty batch already has a header; the size after Clear() is therefore
    // compared with this figure.
    const size_t empty_size{batch.ApproximateSize()};
    batch.Write(uint8_t{1}, uint256::ONE);
    batch.Write(uint8_t{2}, uint32_t{5});
    batch.Erase(uint8_t{3});
    const size_t filled{batch.ApproximateSize()};
    EXPECT_GT(filled, empty_size);
    db.WriteBatch(batch);
    // Writing does not empty the batch. A caller that wants to reuse it must clear it, or the old
    // entries are written again.
    EXPECT_EQ(batch.ApproximateSize(), filled);
    batch.Clear();
    EXPECT_EQ(batch.ApproximateSize(), empty_size);
    uint256 h;
    ASSERT_TRUE(db.ReadOrThrow(uint8_t{1}, h));
    EXPECT_EQ(h, uint256::ONE);
    // A cleared batch is reused.
    batch.Erase(uint8_t{1});
    db.WriteBatch(batch, /*fSync=*/true);
    EXPECT_FALSE(db.KeyExists(uint8_t{1}));
    // Record 2 came from the first write and is untouched by the second, which held nothing but
    // the erase of record 1.
    EXPECT_TRUE(db.KeyExists(uint8_t{2}));
}

/** Every record of `db` but its obfuscation key, as (key bytes, decoded
 *  value). */
std::vector<std::pair<std::vector<std::byte>, uint32_t>> Contents(const CDBWrapper& db)
{
    std::vector<std::pair<std::vector<std::byte>, uint32_t>> out;
    // Each store draws its own random key, so this record would differ between two stores that are
    // otherwise equal. Leaving it out makes results comparable.
    const std::vector<std::byte> key_record{Serialized(KEY_RECORD)};
    const auto it{db.CreateIterator()};
    for (it->SeekToFirst(); it->IsValid(); it->Advance()) {
        const auto key{it->RawKey()};
        if (std::ranges::equal(key, key_record)) continue;
        uint32_t value{0};
        // Callers must have stored 32-bit values throughout; any other record that does not decode
        // fails the test here.
        EXPECT_TRUE(it->GetValue(value));
        // Copies the key bytes, because LevelDB's view of a key lasts no longer than the
        // iterator's position.
        out.emplace_back(std::vector<std::byte>{key.begin(), key.end()}, value);
    }
    // An iterator also turns invalid on a read error, so without this check a broken walk would
    // look like a short but complete one.
    it->CheckStatus();
    return out;
}

/** One random step into both batches: one of `keys` is erased (one time in
 *  `erase_one_in`) or put with a random value. */
void PutOrEraseInBoth(FastRandomContext& rng, const std::vector<std::vector<std::byte>>& keys,
                      uint64_t erase_one_in, CDBBatch& added, CDBBatch& sorted)
{
    // `keys` must not be empty, as there has to be an index to draw. The same key goes to both
    // batches, so they differ in nothing but their order.
    const std::vector<std::byte>& key{keys[rng.UniformBelow(keys.size())]};
    // With `erase_one_in` 3, the draw is 0, 1 or 2, and about a third of the steps erase.
    if (rng.UniformBelow(erase_one_in) == 0) {
        added.DeleteSerialized(key);
        sorted.DeleteSerialized(key);
        return;
    }
    const auto value{static_cast<uint32_t>(rng.Next64())};
    // Each batch gets a stream of its own, so whatever one call does to its bytes cannot reach the
    // other batch. The two stores also have different keys.
    DataStream added_value;
    added_value << value;
    added.PutSerialized(key, added_value);
    DataStream sorted_value;
    sorted_value << value;
    sorted.PutSerialized(key, sorted_value);
}

TEST(DBWrapperTest, BatchInKeyOrderStoresWhatTheBatchAsAddedStores)
{
    // The same random puts and erases go into a batch that writes them as
    // added and one that writes them in key order, each on its own store.
    // Keys are drawn from a small set of short keys over two byte values, so
    // that one key is often put and erased several times in one batch, keys
    // share their first eight bytes, and some keys are prefixes of others.
    TempLogDir dir;
    CDBWrapper added_db{Params(dir.Path() / "added")};
    CDBWrapper sorted_db{Params(dir.Path() / "sorted")};
    CDBBatch added{added_db};
    CDBBatch sorted{sorted_db, CDBBatch::Order::KEY};
    // The fixed seed repeats the same sequence in each run, so a failing round can be reproduced
    // from its number.
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<std::vector<std::byte>> keys;
    for (int i = 0; i < 60; ++i) {
        std::vector<std::byte> key(1 + rng.UniformBelow(12));
        // The two values lie on either side of 0x80. Compared as signed bytes 0xF0 would be -16
        // and come before 0x10, while the store orders bytes as unsigned.
        for (std::byte& b : key)
            b = std::byte{static_cast<uint8_t>(rng.UniformBelow(2) == 0 ? 0x10 : 0xF0)};
        keys.push_back(key);
    }
    EXPECT_EQ(sorted.ApproximateSize(), added.ApproximateSize());
    for (int round = 0; round < 50; ++round) {
        // From 0 to 199 steps, so a round may also write a batch with nothing new in it.
        const uint64_t ops{rng.UniformBelow(200)};
        for (uint64_t op = 0; op < ops; ++op) {
            PutOrEraseInBoth(rng, keys, /*erase_one_in=*/3, added, sorted);
            // Checked after each step: a repeated key adds to the size again in both batches, even
            // though its earlier record will have no effect.
            ASSERT_EQ(sorted.ApproximateSize(), added.ApproximateSize());
        }
        added_db.WriteBatch(added);
        sorted_db.WriteBatch(sorted);
        // Size is that of the records added, before and after the write.
        EXPECT_EQ(sorted.ApproximateSize(), added.ApproximateSize());
        // Equal contents mean that the last step on a key wins in both stores, so sorting must not
        // swap records of the same key.
        ASSERT_EQ(Contents(sorted_db), Contents(added_db)) << "round " << round;
        // Most rounds go on from a cleared batch; some write the same batch
        // again with more records added.
        if (rng.UniformBelow(4) != 0) {
            // Runs for draws 1 to 3 of 0 to 3, three rounds in four. Both batches are cleared
            // together or not at all, or the rounds that follow would compare different input.
            added.Clear();
            sorted.Clear();
        }
    }
    // Two empty stores would also compare equal; this makes sure there was something to compare.
    EXPECT_FALSE(Contents(sorted_db).empty());
}

TEST(DBWrapperTest, LargeBatchInKeyOrderOfWideKeysStoresWhatTheBatchAsAddedStores)
{
    // Thousands of records whose keys vary in every one of their first
    // eight bytes and beyond: empty keys, keys shorter than eight bytes,
    // keys of one group (one leading byte) that differ only after their
    // eighth byte, and keys put and erased again in the same batch.
    TempLogDir dir;
    CDBWrapper added_db{Params(dir.Path() / "added")};
    CDBWrapper sorted_db{Params(dir.Path() / "sorted")};
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<std::vector<std::byte>> keys;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 40, so the empty key can occur too.
        std::vector<std::byte> key(rng.UniformBelow(41));
        for (std::byte& b : key)
            b = std::byte{static_cast<uint8_t>(rng.Next64())};
        // One key in three shares its first nine bytes with an earlier one.
        if (!keys.empty() && key.size() > 9 && rng.UniformBelow(3) == 0) {
            // The reference points into `keys` and must not be used after the push_back below,
            // which may move the elements.
            const std::vector<std::byte>& earlier{keys[rng.UniformBelow(keys.size())]};
            // The earlier key may be shorter than nine bytes, hence the minimum. The new key has
            // at least ten, so the copy fits and leaves at least one byte of its own.
            std::copy_n(earlier.begin(), std::min<size_t>(9, earlier.size()), key.begin());
        }
        keys.push_back(key);
    }
    for (int round = 0; round < 3; ++round) {
        // Both batches are new in each round while the stores go on, so later rounds also
        // overwrite and erase records of earlier ones.
        CDBBatch added{added_db};
        CDBBatch sorted{sorted_db, CDBBatch::Order::KEY};
        // 8000 steps over 3000 keys make more than two per key on average, so many keys occur
        // several times in one batch.
        for (int op = 0; op < 8000; ++op) {
            PutOrEraseInBoth(rng, keys, /*erase_one_in=*/4, added, sorted);
        }
        ASSERT_EQ(sorted.ApproximateSize(), added.ApproximateSize());
        added_db.WriteBatch(added);
        sorted_db.WriteBatch(sorted);
        ASSERT_EQ(Contents(sorted_db), Contents(added_db)) << "round " << round;
    }
    EXPECT_GT(Contents(sorted_db).size(), 1000U);
}

TEST(DBWrapperTest, BatchInKeyOrderOfTheEmptyKeyAlone)
{
    // A batch whose only records have no bytes at all, and one that puts the
    // empty key and erases it again.
    TempLogDir dir;
    // Creates the one record under the empty key with the store itself, so the first batch has
    // something to erase.
    RawPut(dir.Path() / "db", {}, Bytes("x"));
    CDBWrapper db{Params(dir.Path() / "db", /*obfuscate=*/false)};
    ASSERT_TRUE(db.ExistsImpl({}));
    {
        CDBBatch batch{db, CDBBatch::Order::KEY};
        for (int i = 0; i < 20; ++i)
            batch.DeleteSerialized({});
        // The 12-byte batch header, and for each erase one type byte and one length byte of zero:
        // 12 + 40 = 52. All 20 erases of the same key count.
        EXPECT_EQ(batch.ApproximateSize(), 12U + 20U * 2U);
        db.WriteBatch(batch);
    }
    EXPECT_FALSE(db.ExistsImpl({}));
    CDBBatch batch{db, CDBBatch::Order::KEY};
    DataStream value;
    value << uint8_t{5};
    batch.PutSerialized({}, value);
    db.WriteBatch(batch);
    EXPECT_EQ(db.ReadImpl({}), std::string(1, '\x05'));
    // The batch was not cleared and now holds the put followed by the erase. Their keys are equal,
    // so the order of adding has to decide, and the erase must win.
    batch.DeleteSerialized({});
    db.WriteBatch(batch);
    EXPECT_FALSE(db.ExistsImpl({}));
}

TEST(DBWrapperTest, BatchesOneAfterAnotherAndSideBySideWriteOnlyTheirOwnRecords)
{
    // A database hands the buffers of a finished batch to its next one; a
    // new batch starts empty all the same, whatever the last one held, and
    // two batches alive at once keep apart.
    TempLogDir dir;
    CDBWrapper db{Params(dir.Path() / "db")};
    // Both orders run on the same database, so the second pass starts with what the first one left
    // behind.
    for (const auto order : {CDBBatch::Order::KEY, CDBBatch::Order::ADDED}) {
        {
            CDBBatch first{db, order};
            for (uint32_t i = 0; i < 5000; ++i)
                first.Write(std::make_pair(uint8_t{'a'}, i), i);
            db.WriteBatch(first);
            // Left unwritten: it must not reach the next batch.
            first.Write(std::make_pair(uint8_t{'b'}, uint32_t{1}), uint32_t{1});
        }
        // Created after `first` is gone, so it can receive that batch's buffers. The size of 12,
        // the bare header, shows that none of its records came along.
        CDBBatch second{db, order};
        EXPECT_EQ(second.ApproximateSize(), 12U);
        CDBBatch beside{db, order};
        EXPECT_EQ(beside.ApproximateSize(), 12U);
        second.Write(std::make_pair(uint8_t{'c'}, uint32_t{2}), uint32_t{7});
        beside.Write(std::make_pair(uint8_t{'d'}, uint32_t{3}), uint32_t{8});
        beside.Erase(std::make_pair(uint8_t{'a'}, uint32_t{4}));
        db.WriteBatch(second);
        // 'b' was added to `first` after its write and must be lost with it. 'd' is still waiting
        // in `beside`, which is also why record 4 of 'a' is present until that batch is written.
        EXPECT_FALSE(db.KeyExists(std::make_pair(uint8_t{'b'}, uint32_t{1})));
        EXPECT_FALSE(db.KeyExists(std::make_pair(uint8_t{'d'}, uint32_t{3})));
        EXPECT_TRUE(db.KeyExists(std::make_pair(uint8_t{'a'}, uint32_t{4})));
        db.WriteBatch(beside);
        EXPECT_FALSE(db.KeyExists(std::make_pair(uint8_t{'a'}, uint32_t{4})));
        uint32_t value{0};
        EXPECT_TRUE(db.ReadOrThrow(std::make_pair(uint8_t{'c'}, uint32_t{2}), value));
        EXPECT_EQ(value, 7U);
        EXPECT_TRUE(db.ReadOrThrow(std::make_pair(uint8_t{'d'}, uint32_t{3}), value));
        EXPECT_EQ(value, 8U);
        // 5000 - 1 records of 'a' and the two new ones make 5001; a stray record from another
        // batch would change the count.
        EXPECT_EQ(Contents(db).size(), 5000U + 1U) << "the 'a' records but one, 'c' and 'd'";
        // Back to the 'a' records only, for the next order.
        CDBBatch reset{db};
        reset.Erase(std::make_pair(uint8_t{'c'}, uint32_t{2}));
        reset.Erase(std::make_pair(uint8_t{'d'}, uint32_t{3}));
        // Puts back the record that `beside` erased, with the value equal to its index as before.
        reset.Write(std::make_pair(uint8_t{'a'}, uint32_t{4}), uint32_t{4});
        db.WriteBatch(reset);
    }
}

TEST(DBWrapperTest, IteratorsWalkInKeyOrderAndSnapshotsPinTheState)
{
    TempLogDir dir;
    CDBWrapper db{Params(dir.Path() / "db")};
    // Integers are stored low byte first, so key order agrees with number order for small indexes
    // such as these. 256, stored as 00 01 00 00, would come before 1, stored as 01 00 00 00.
    for (uint32_t i = 0; i < 10; ++i)
        db.Write(std::make_pair(uint8_t{'n'}, i), i * 3);
    // Sorts after the 'n' records, so a walk over them has to notice by itself where they end.
    db.Write(uint8_t{'z'}, uint8_t{0});
    // Taken before the erase and the overwrite below, so it must go on showing 4 -> 12 and 5 ->
    // 15.
    CDBSnapshot snap{db};
    db.Erase(std::make_pair(uint8_t{'n'}, uint32_t{4}));
    db.Write(std::make_pair(uint8_t{'n'}, uint32_t{5}), uint32_t{1000});

    const auto collect{[](CDBIterator& it) {
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        it.Seek(std::make_pair(uint8_t{'n'}, uint32_t{3}));
        for (; it.IsValid(); it.Advance()) {
            std::pair<uint8_t, uint32_t> key;
            // Ends the walk at the first foreign key. The one-byte key 'z' already fails to decode
            // as a pair; a key of the right shape would be stopped by its first byte.
            if (!it.GetKey(key) || key.first != 'n') break;
            uint32_t value{0};
            EXPECT_TRUE(it.GetValue(value));
            seen.emplace_back(key.second, value);
        }
        it.CheckStatus();
        return seen;
    }};
    // The temporary that owns the iterator lives until the end of the full expression, so the
    // reference stays valid throughout the call.
    const auto live{collect(*db.CreateIterator())};
    const std::vector<std::pair<uint32_t, uint32_t>> live_expected{{3, 9},  {5, 1000}, {6, 18},
                                                                   {7, 21}, {8, 24},   {9, 27}};
    EXPECT_EQ(live, live_expected);
    const auto pinned{collect(*snap.CreateIterator())};
    const std::vector<std::pair<uint32_t, uint32_t>> pinned_expected{{3, 9},  {4, 12}, {5, 15}, {6, 18},
                                                                     {7, 21}, {8, 24}, {9, 27}};
    EXPECT_EQ(pinned, pinned_expected);
    uint32_t v{0};
    EXPECT_EQ(snap.Read(std::make_pair(uint8_t{'n'}, uint32_t{4}), v), SnapshotReadStatus::Found);
    EXPECT_EQ(v, 12u);

    // The key type that does not fit the stored key fails to decode.
    const auto it{db.CreateIterator()};
    it->Seek(uint8_t{'z'});
    ASSERT_TRUE(it->IsValid());
    // Needs five bytes, one for the letter and four for the number, while the stored key has one.
    std::pair<uint8_t, uint32_t> wide;
    EXPECT_FALSE(it->GetKey(wide));
}

TEST(DBWrapperTest, SizesAndMemoryFigures)
{
    TempLogDir dir;
    CDBWrapper db{Params(dir.Path() / "db")};
    for (uint32_t i = 0; i < 2000; ++i)
        db.Write(std::make_pair(uint8_t{'s'}, i), std::string(200, 'q'));
    // LevelDB's estimate may leave out data that is not yet in table files, so the records are
    // moved there first.
    db.CompactFull();
    // The end key 2000 is hex 07D0, stored as D0 07 00 00. Records whose low index byte is above
    // D0 sort after it and are not counted; the limit below leaves room for this, against 2000 *
    // 200 = 400000 bytes of values written.
    const size_t all{db.EstimateSize(std::make_pair(uint8_t{'s'}, uint32_t{0}),
                                     std::make_pair(uint8_t{'s'}, uint32_t{2000}))};
    EXPECT_GT(all, 100000u);
    EXPECT_EQ(db.EstimateSize(uint8_t{'a'}, uint8_t{'b'}), 0u);
    EXPECT_GT(db.DynamicMemoryUsage(), 0u);
    EXPECT_TRUE(db.GetProperty("leveldb.stats"));
    // An unknown property gives an empty result, not an error.
    EXPECT_FALSE(db.GetProperty("leveldb.no-such-property"));
}

TEST(DBWrapperTest, CompactOnOpenAndDebugLines)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    {
        CDBWrapper db{Params(path)};
        db.Write(uint8_t{1}, uint8_t{1});
    }
    LogCapture capture;
    // Has to come before the open, because the compaction and file-limit messages are logged by
    // the constructor.
    GetGlobalLogger().EnableCategory(KzLog::LEVELDB);
    DBParams params{Params(path)};
    params.options.compact_on_open = true;
    CDBWrapper db{params};
    db.Write(uint8_t{2}, uint8_t{2});
    EXPECT_EQ(LinesContaining(capture, "Starting database compaction of " + fs::PathToUtf8(path)).size(), 1u);
    EXPECT_EQ(LinesContaining(capture, "Finished database compaction of " + fs::PathToUtf8(path)).size(), 1u);
    EXPECT_EQ(LinesContaining(capture, "LevelDB using max_open_files=1000 (default=1000)").size(), 1u);
    // The second "db" is the name of the database, taken from the last part of its path.
    EXPECT_EQ(LinesContaining(capture, "WriteBatch memory usage: db=db, before=").size(), 1u);
}

TEST(DBWrapperDeathTest, TableFilesFitUnderALowFileLimit)
{
    TempLogDir dir;
    // In a child, so that the lowered hard limit does not outlive the test.
    const auto run{[&] {
        // Soft limit 300, hard limit 600. The wrapper is expected to raise the first to the
        // second, which a process may do without special rights.
        rlimit low{.rlim_cur = 300, .rlim_max = 600};
        // Status 2 tells a failed preparation apart from status 1, a wrong result. _Exit ends the
        // child at once, without running destructors.
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
        LogCapture capture;
        GetGlobalLogger().EnableCategory(KzLog::LEVELDB);
        CDBWrapper db{Params(dir.Path() / "db")};
        // Raised to the hard limit; what is left after the reserve is used.
        const bool fitted{
            LinesContaining(capture, "LevelDB using max_open_files=450 (default=1000)").size() == 1 &&
            LinesContaining(capture, "The open-file limit of the process is 600").size() == 1};
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        std::_Exit(fitted && now.rlim_cur == 600 ? 0 : 1);
    }};
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(DBWrapperTest, KeyPrefixProbe)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "txindex"};
    // Asking about a folder that does not exist answers false and must not create it.
    EXPECT_FALSE(DatabaseHasKeyPrefix(path, 't'));
    EXPECT_FALSE(fs::exists(path));
    {
        // The inner block closes the store before the probe, since LevelDB's lock admits one user
        // of the folder at a time.
        CDBWrapper db{Params(path, /*obfuscate=*/false)};
        db.Write(uint8_t{'u'}, uint8_t{0});
    }
    EXPECT_FALSE(DatabaseHasKeyPrefix(path, 't'));
    EXPECT_TRUE(DatabaseHasKeyPrefix(path, 'u'));
    EXPECT_TRUE(DestroyDBDirectory(fs::PathToUtf8(path)));
    // With the database destroyed, the prefix found a moment ago is gone and the probe is back to
    // false.
    EXPECT_FALSE(DatabaseHasKeyPrefix(path, 'u'));
}

// Logv takes a `va_list`, which has to be built inside a function with variable arguments; this
// one stands in for LevelDB's own logging call.
void LogThroughStore(leveldb::Logger& logger, const char* format, ...)
{
    std::va_list ap;
    va_start(ap, format);
    logger.Logv(format, ap);
    va_end(ap);
}

TEST(DBWrapperTest, StoreMessagesBecomeDebugLines)
{
    LogCapture capture;
    CZarnockLevelDBLogger logger;
    LogThroughStore(logger, "quiet %d", 1);
    // With the category off, the message is dropped and not kept for later: three lines are
    // expected below, not four.
    EXPECT_TRUE(capture.Lines().empty());
    GetGlobalLogger().EnableCategory(KzLog::LEVELDB);
    const std::string medium(600, 'm');
    const std::string large(40000, 'L');
    LogThroughStore(logger, "%s", medium.c_str());
    LogThroughStore(logger, "%s", large.c_str());
    LogThroughStore(logger, "ends %s\n", "here");
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 3u);
    // Cuts a captured line down to its message: it skips what stands up to the first ']' and the
    // spaces after it, and drops the final character, the line break.
    const auto body{[](const std::string& line) {
        const size_t start{line.find_first_not_of(' ', line.find(']') + 1)};
        return line.substr(start, line.size() - start - 1);
    }};
    EXPECT_EQ(body(lines[0]), medium);
    // The 40000-character message is cut to its first 29999 characters, while the one of 600
    // passes whole.
    EXPECT_EQ(body(lines[1]), std::string(29999, 'L'));
    // This message brought its own line break. Since `body` removes a single character, a second
    // one would show up here.
    EXPECT_EQ(body(lines[2]), "ends here");
}

} // namespace

TEST(DBWrapperTest, FolderOfDatabaseFilesWithoutCurrentIsRefused)
{
    // A store with its records in tables and in a log, then its CURRENT
    // file lost: opening it must not start a new, empty database.
    TempLogDir dir;
    const fs::path path{dir.Path() / "db"};
    {
        CDBWrapper db{Params(path)};
        WriteRecordsIntoTables(db);
        // Written after the compaction, so this record is still in the log and not in a table.
        db.Write(std::make_pair(uint8_t{'c'}, uint32_t{1000}), std::string(100, 'y'));
    }
    // CURRENT names the manifest in use. LevelDB takes a folder without it for one that holds no
    // database, and would create a new one there.
    ASSERT_TRUE(fs::remove(path / "CURRENT"));
    LogCapture capture;
    try {
        CDBWrapper db{Params(path)};
        FAIL() << "opened";
    } catch (const dbwrapper_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind(
                      "Corrupted database: " + fs::PathToUtf8(path) + " holds database files (", 0),
                  0u)
            << e.what();
        EXPECT_NE(std::string{e.what()}.find(") but no CURRENT file"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(LinesContaining(capture, "but no CURRENT file").empty());
    // Nothing was written over the tables.
    EXPECT_FALSE(fs::exists(path / "CURRENT"));
}

TEST(DBWrapperTest, FolderWithoutCurrentOpensAsNewOnlyWhenItHoldsNoDatabaseFile)
{
    // A folder is described by the names of its files and by whether opening it must be refused.
    struct Case
    {
        std::string name;
        std::vector<std::string> files;
        bool refused;
    };
    // The dividing line is whether a file could hold or describe records. A new store writes its
    // first manifest before CURRENT, so that file alone marks an unfinished creation, but together
    // with a log it is refused.
    const std::vector<Case> cases{
        {"empty folder", {}, false},
        {"leftovers of the store's own log and lock", {"LOG", "LOG.old", "LOCK"}, false},
        {"first manifest alone: a creation stopped before CURRENT", {"MANIFEST-000001"}, false},
        {"a later manifest", {"MANIFEST-000005"}, true},
        {"a table", {"000004.ldb"}, true},
        {"a table of the older name", {"000004.sst"}, true},
        {"a log", {"000003.log"}, true},
        {"first manifest with a log", {"MANIFEST-000001", "000003.log"}, true},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure message, as the cases share the same checks.
        SCOPED_TRACE(c.name);
        TempLogDir dir;
        const fs::path path{dir.Path() / "db"};
        fs::create_directories(path);
        // The files are created empty, so the decision must rest on their names and not on their
        // content.
        for (const std::string& file : c.files)
            std::ofstream{path / file} << "";
        if (c.refused) {
            EXPECT_THROW(CDBWrapper{Params(path)}, dbwrapper_error);
            // A refused open must leave the folder without CURRENT, or the next open would take it
            // for a working database.
            EXPECT_FALSE(fs::exists(path / "CURRENT"));
        } else {
            CDBWrapper db{Params(path)};
            EXPECT_TRUE(fs::exists(path / "CURRENT"));
        }
    }
}
