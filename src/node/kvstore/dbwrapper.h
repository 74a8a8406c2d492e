// The one wrapper over the LevelDB store through which every persistent
// key-value database of the node goes.
//
// Keys and values are serialized with the program's serialization; every
// value is XOR-ed with the database's 8-byte obfuscation key before it is
// stored (keys stay plain); store failures become dbwrapper_error after an
// error line beginning "Fatal LevelDB error: "; a missing key is never an
// error. Nothing LevelDB-specific shows through this header except the
// environment pointer that tests may hand in.
#ifndef ZARNOCK_NODE_KVSTORE_DBWRAPPER_H
#define ZARNOCK_NODE_KVSTORE_DBWRAPPER_H

#include <consensus/serialize/serialize.h>
#include <consensus/serialize/span.h>
#include <consensus/serialize/streams.h>
#include <util/base/expected.h>
#include <util/files/fs.h>
#include <util/files/obfuscation.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

class HeldStorePlace;

namespace leveldb {
class Env;
class Iterator;
} // namespace leveldb

//! The record that holds a database's obfuscation key: 0x00 then
//! "obfuscate_key"; stored plain, whatever the key.
inline const std::string OBFUSCATION_KEY_NAME{"\000obfuscate_key", 14};

//! The default target size of one store table file.
static constexpr size_t DBWRAPPER_MAX_FILE_SIZE{32 << 20};

/** The exception of every store failure. */
class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error{msg} {}
};

/** The store failure of a database directory that the system would not
 *  create, or that exists but the node may not write in (a read-only file
 *  system, no permission): the text names the directory, the system's
 *  reason and the way out (FolderCreationErrorText, FolderWriteErrorText),
 *  so that an owner shows it as a folder to mend rather than as a damaged
 *  database. */
class dbwrapper_directory_error : public dbwrapper_error
{
public:
    using dbwrapper_error::dbwrapper_error;
};

/** The store failure of a database whose lock another process holds: the
 *  store's own lock, taken at the opening, is held elsewhere, so another
 *  node runs on the folder. */
class dbwrapper_held_error : public dbwrapper_error
{
public:
    using dbwrapper_error::dbwrapper_error;
};

/** Creates the directory of a database (or of an index that keeps its
 *  database and files there) with its missing parents; nothing when it is a
 *  directory already. Throws dbwrapper_directory_error, logged, when it
 *  cannot be made one or the node may not write in it. */
void CreateDatabaseDirectory(const fs::path& path);

/** Options that callers pass through to the opening of a database. */
struct DBOpenOptions
{
    //! Compact the whole database right after opening.
    bool compact_on_open{false};
};

/** What a caller fills in to open a database. */
struct DBParams
{
    //! Directory of the database.
    fs::path path;
    //! Cache budget in bytes: half the block cache, a quarter the write buffer.
    size_t cache_size;
    //! Keep everything in an in-memory environment; nothing touches the disk.
    bool memory_only{false};
    //! Destroy any existing database at `path` before opening.
    bool wipe_existing{false};
    //! Open only a database that exists: nothing is created, no directory
    //! and no key record (a probe); a missing database is a dbwrapper_error.
    //! Never together with `wipe_existing` or `obfuscate`.
    bool open_existing_only{false};
    //! Create a random obfuscation key when the database is new and empty.
    bool obfuscate{false};
    //! Give the store a Bloom filter of 10 bits per key.
    bool bloom_filter{false};
    DBOpenOptions options{};
    //! Use this environment instead of the default one (not owned; never
    //! together with `memory_only`).
    leveldb::Env* testing_env{nullptr};
    //! Target size of one table file.
    size_t max_file_size{DBWRAPPER_MAX_FILE_SIZE};
    //! The folder this process locked (or a folder below it) that holds
    //! `path`, such as the data folder:
    //! the store folder is made below that folder as held at the locking and
    //! then held itself, and every file of the store is made, listed and
    //! removed through it, wherever the folders are moved later and whatever
    //! is put at their old names. Texts name the store folder's current
    //! path. Empty, or no folder this process locked: by `path`.
    fs::path locked_folder{};
};

class CDBWrapper;
struct DatabaseContext;

/** A write batch bound to one database. Filling it allocates nothing in the
 *  steady state: keys and values go through two reused scratch streams. One
 *  thread at a time. Must not outlive its wrapper. */
class CDBBatch
{
    friend class CDBWrapper;

public:
    //! In which order the records reach the store when the batch is written.
    enum class Order {
        //! As they were added.
        ADDED,
        //! Sorted by key bytes, the records of one key in the order they
        //! were added: the store inserts keys that arrive in order far
        //! faster than scattered ones. What the store holds after the write,
        //! and ApproximateSize, are the same as with ADDED.
        KEY,
    };

    explicit CDBBatch(const CDBWrapper& parent, Order order = Order::ADDED);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    //! Empties the store batch; both scratch streams must be empty.
    void Clear();

    template<typename K, typename V> void Write(const K& key, const V& value)
    {
        StreamReuseGuard key_guard{m_key_scratch};
        StreamReuseGuard value_guard{m_value_scratch};
        m_key_scratch << key;
        m_value_scratch << value;
        PutSerialized(m_key_scratch, m_value_scratch);
    }

    template<typename K> void Erase(const K& key)
    {
        StreamReuseGuard key_guard{m_key_scratch};
        m_key_scratch << key;
        DeleteSerialized(m_key_scratch);
    }

    //! Obfuscates the value's unread bytes in place (key offset 0), then adds
    //! a put of (key, value) to the store batch.
    void PutSerialized(std::span<const std::byte> key, DataStream& value);
    void DeleteSerialized(std::span<const std::byte> key);

    //! The size of the store batch's serialized representation.
    size_t ApproximateSize() const;

private:
    struct WriteBatchImpl;
    const CDBWrapper& m_parent;
    const Order m_order;
    const std::unique_ptr<WriteBatchImpl> m_impl;
    DataStream m_key_scratch;
    DataStream m_value_scratch;
};

/** An iterator over a database (or over a snapshot of it). Raw spans stay
 *  valid until the iterator moves. One thread at a time; must not outlive
 *  its wrapper. */
class CDBIterator
{
public:
    //! Made by CDBWrapper::CreateIterator and CDBSnapshot::CreateIterator.
    CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it);
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    void SeekToFirst();
    template<typename K> void Seek(const K& key)
    {
        StreamReuseGuard guard{m_seek_scratch};
        m_seek_scratch << key;
        SeekToSerialized(m_seek_scratch);
    }
    //! Moves to the first key at or after the given bytes.
    void SeekToSerialized(std::span<const std::byte> key);
    bool IsValid() const;
    void Advance();

    std::span<const std::byte> RawKey() const;
    std::span<const std::byte> RawValue() const;

    //! Decodes the current key; false when decoding fails.
    template<typename K> bool GetKey(K& key) const
    {
        try {
            SpanReader reader{RawKey()};
            reader >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    //! Decodes the current value after removing the obfuscation; false when
    //! decoding fails.
    template<typename V> bool GetValue(V& value) const
    {
        try {
            DataStream stream{RawValue()};
            ParentObfuscation().Apply(std::span<std::byte>{stream.data(), stream.size()}, 0);
            stream >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    //! Throws dbwrapper_error when the store iterator met an error; callers
    //! that walk a whole range call it when the walk ends.
    void CheckStatus() const;

private:
    const Obfuscation& ParentObfuscation() const;
    const CDBWrapper& m_parent;
    const std::unique_ptr<leveldb::Iterator> m_it;
    DataStream m_seek_scratch;
};

/** The outcome of a strict read at a snapshot. */
enum class SnapshotReadStatus {
    Missing = 0,
    //! The value does not decode, or bytes are left after it.
    Malformed = 1,
    Found = 2,
};

/** A pinned view of a database: reads and iterators made from it see the
 *  store as it was when it was taken. Must not outlive its wrapper. */
class CDBSnapshot
{
public:
    explicit CDBSnapshot(const CDBWrapper& parent);
    ~CDBSnapshot();
    CDBSnapshot(const CDBSnapshot&) = delete;
    CDBSnapshot& operator=(const CDBSnapshot&) = delete;

    std::unique_ptr<CDBIterator> CreateIterator() const;

    //! Strict typed read; store failures throw dbwrapper_error.
    template<typename K, typename V> SnapshotReadStatus Read(const K& key, V& value) const
    {
        DataStream key_stream;
        key_stream.reserve(64);
        key_stream << key;
        std::optional<std::string> raw{ReadRaw(key_stream)};
        if (!raw) return SnapshotReadStatus::Missing;
        std::span<std::byte> bytes{reinterpret_cast<std::byte*>(raw->data()), raw->size()};
        ParentObfuscation().Apply(bytes, 0);
        try {
            SpanReader reader{bytes};
            reader >> value;
            if (!reader.empty()) return SnapshotReadStatus::Malformed;
        } catch (const std::exception&) {
            return SnapshotReadStatus::Malformed;
        }
        return SnapshotReadStatus::Found;
    }

private:
    friend class CDBWrapper;
    struct SnapshotImpl;
    std::optional<std::string> ReadRaw(std::span<const std::byte> key) const;
    const Obfuscation& ParentObfuscation() const;
    const CDBWrapper& m_parent;
    const std::unique_ptr<SnapshotImpl> m_impl;
};

/** A LevelDB database with obfuscated values. No lock of its own: the store
 *  serializes writes and allows reads and iterators beside them, so one
 *  wrapper may be used from several threads at once. */
class CDBWrapper
{
    friend class CDBBatch;
    friend class CDBIterator;
    friend class CDBSnapshot;

public:
    /** Why a typed read failed. */
    struct ReadFailure
    {
        enum class Kind {
            //! The stored value did not decode.
            Deserialization = 0,
            //! The store read itself failed.
            Database = 1,
        };
        Kind kind;
        std::string message;
    };

    //! Opens or creates the database. Throws dbwrapper_error when the store
    //! cannot be wiped or opened or the read of the key record fails; nothing
    //! stays open then.
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();
    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** True = found and decoded; false = no such key. Bytes after the value
     *  are ignored. */
    template<typename K, typename V> util::Expected<bool, ReadFailure> ReadValue(const K& key, V& value) const
    {
        DataStream key_stream;
        key_stream.reserve(64);
        key_stream << key;
        std::optional<std::string> raw;
        try {
            raw = ReadImpl(key_stream);
        } catch (const std::exception& e) {
            return util::Unexpected{ReadFailure{ReadFailure::Kind::Database, e.what()}};
        }
        if (!raw) return false;
        std::span<std::byte> bytes{reinterpret_cast<std::byte*>(raw->data()), raw->size()};
        m_obfuscation.Apply(bytes, 0);
        try {
            SpanReader reader{bytes};
            reader >> value;
        } catch (const std::exception& e) {
            return util::Unexpected{ReadFailure{ReadFailure::Kind::Deserialization, e.what()}};
        }
        return true;
    }

    /** The usual read: a value that does not decode gives false; a store
     *  failure throws dbwrapper_error. */
    template<typename K, typename V> bool ReadOrThrow(const K& key, V& value) const
    {
        const auto result{ReadValue(key, value)};
        if (result) return *result;
        if (result.error().kind == ReadFailure::Kind::Database) throw dbwrapper_error{result.error().message};
        return false;
    }

    template<typename K> bool KeyExists(const K& key) const
    {
        DataStream key_stream;
        key_stream.reserve(64);
        key_stream << key;
        return ExistsImpl(key_stream);
    }

    template<typename K, typename V> void Write(const K& key, const V& value, bool fSync = false)
    {
        CDBBatch batch{*this};
        batch.Write(key, value);
        WriteBatch(batch, fSync);
    }

    template<typename K> void Erase(const K& key, bool fSync = false)
    {
        CDBBatch batch{*this};
        batch.Erase(key);
        WriteBatch(batch, fSync);
    }

    template<typename K> size_t EstimateSize(const K& key_begin, const K& key_end) const
    {
        DataStream begin;
        begin.reserve(64);
        begin << key_begin;
        DataStream end;
        end.reserve(64);
        end << key_end;
        return EstimateSizeSerialized(begin, end);
    }

    //! The raw stored value (still obfuscated), or nothing when missing.
    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;
    //! Applies the batch atomically; fSync selects synced writes. The batch
    //! keeps its entries.
    void WriteBatch(CDBBatch& batch, bool fSync = false);
    //! Approximate on-disk bytes of the keys in [begin, end).
    size_t EstimateSizeSerialized(std::span<const std::byte> begin, std::span<const std::byte> end) const;
    //! Compacts the whole key range; blocks until done.
    void CompactFull() const;
    bool IsEmpty() const;
    std::optional<std::string> GetProperty(const std::string& name) const;
    //! The store's approximate memory use; 0 when it cannot be read.
    size_t DynamicMemoryUsage() const;
    const Obfuscation& ObfuscationKey() const { return m_obfuscation; }
    std::unique_ptr<CDBIterator> CreateIterator() const;
    //! Like ReadImpl, at a snapshot and without filling the block cache.
    std::optional<std::string> ReadAtSnapshot(const CDBSnapshot& snapshot,
                                              std::span<const std::byte> key) const;

    //! The last component of the path without extension ("chainstate", ...).
    const std::string& Name() const { return m_db_name; }

private:
    DatabaseContext& DBContext() const;
    void WriteNewObfuscationKey();

    std::unique_ptr<DatabaseContext> m_db_context;
    std::string m_db_name;
    Obfuscation m_obfuscation;
};

/** LevelDB DestroyDB with default options on the directory; true on success.
 *  A directory below a folder this process locked is reached through that
 *  folder as held (see DBParams::locked_folder). */
bool DestroyDBDirectory(const std::string& path);

/** Whether the database in `directory` has a key at or after the one-byte key
 *  `prefix` that starts with that byte. False, touching nothing, when the
 *  directory holds no database. Store failures throw dbwrapper_error; a
 *  directory the node may not write in, dbwrapper_directory_error. A
 *  directory below a folder this process locked is opened through that
 *  folder as held (see DBParams::locked_folder). */
bool DatabaseHasKeyPrefix(const fs::path& directory, uint8_t prefix);

#endif // ZARNOCK_NODE_KVSTORE_DBWRAPPER_H
