#ifndef ZARNOCK_WALLET_DB_DB_H
#define ZARNOCK_WALLET_DB_DB_H

#include <compat/held_folder.h>
#include <consensus/serialize/streams.h>
#include <crypto/memory/secure.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/db/backup_file.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

/** A walk over records, handed out by a batch; it must not outlive it. */
class DatabaseCursor
{
public:
    enum class Status {
        Failed = 0, //!< the step failed
        Record = 1, //!< the next record was copied into key and value
        End = 2,    //!< no more records
    };

    DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    /** Advances one record. Every implementation overrides it. */
    virtual Status Next(DataStream& /*key*/, DataStream& /*value*/) { return Status::Failed; }

    /** Advances one record as Next does, and on Record shows its key and
     *  value where the cursor holds them instead of copying them out. The
     *  views stay valid until the next step of this cursor or its end. A
     *  walk that keeps only some records, and copies those once into its
     *  own storage, reads each byte once. This form copies through Next
     *  into streams the cursor keeps; a cursor that holds the bytes itself
     *  shows them in place. */
    virtual Status NextView(std::span<const std::byte>& key, std::span<const std::byte>& value)
    {
        m_view_key.clear();
        m_view_value.clear();
        const Status status = Next(m_view_key, m_view_value);
        key = std::span<const std::byte>{m_view_key.data(), m_view_key.size()};
        value = std::span<const std::byte>{m_view_value.data(), m_view_value.size()};
        return status;
    }

private:
    //! The bytes NextView shows, for a cursor that only copies.
    DataStream m_view_key;
    DataStream m_view_value;
};

/**
 * A working handle on one database: point reads, writes and deletes, cursors
 * and transactions. Key and value arguments contribute their unread bytes;
 * record operations report failure by their result and never throw for an
 * engine error. Used by one thread at a time.
 */
class DatabaseBatch
{
private:
    virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    virtual bool DeleteKey(DataStream&& key) = 0;
    virtual bool KeyExists(DataStream&& key) = 0;

public:
    DatabaseBatch() = default;
    virtual ~DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    /** Ends the batch; an open transaction is rolled back. After it the
     *  batch is only destroyed. */
    virtual void Close() = 0;

    /** Removes every record whose key begins with `prefix` (all for an empty one). */
    virtual bool DeletePrefix(std::span<const std::byte> prefix) = 0;
    /** A cursor over all records, in no promised order; null when closed. */
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    /** A cursor over the key range that `prefix` defines; null when the
     *  database is closed or the range cannot be bound. */
    virtual std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) = 0;
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    virtual bool HasActiveTxn() = 0;

    /** The byte-level operations, public for the record layer's streams. */
    bool ReadRaw(DataStream&& key, DataStream& value) { return ReadKey(std::move(key), value); }
    bool WriteRaw(DataStream&& key, DataStream&& value, bool overwrite)
    {
        return WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool DeleteRaw(DataStream&& key) { return DeleteKey(std::move(key)); }
    bool ExistsRaw(DataStream&& key) { return KeyExists(std::move(key)); }

    template<typename K, typename T> bool Write(const K& key, const T& value, bool overwrite = true)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;
        DataStream ssValue{};
        ssValue.reserve(10000);
        ssValue << value;
        return WriteKey(std::move(ssKey), std::move(ssValue), overwrite);
    }

    /** False when the record is missing or its value does not decode. */
    template<typename K, typename T> bool Read(const K& key, T& value)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;
        DataStream ssValue{};
        if (!ReadKey(std::move(ssKey), ssValue)) return false;
        try {
            ssValue >> value;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    template<typename K> bool Delete(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;
        return DeleteKey(std::move(ssKey));
    }

    template<typename K> bool Exists(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;
        return KeyExists(std::move(ssKey));
    }
};

/** One opened wallet database: a file, or memory. */
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    /** Opens the store again after a Close; throws std::runtime_error. */
    virtual void Open() = 0;
    /** Rebuilds the stored file so that freed space (which may hold old bytes) is dropped. */
    virtual bool Compact() = 0;
    /** Writes a complete, consistent copy of the database to `dest` (UTF-8 path text). */
    virtual bool Backup(const std::string& dest) const = 0;
    /** The same copy, written as the file `name` of the held `folder` (see
     *  WriteBackupFile, which `came_back` is given to); the error tells why
     *  it was not written. */
    virtual util::Result<void> BackupInto(const compat::HeldFolder& folder, const std::string& name,
                                          const BackupEntryCheck& came_back) const = 0;
    virtual void Close() = 0;
    virtual std::string FilePath() const = 0;
    /** The cause the engine gave for the last write or commit it failed
     *  (as "database or disk is full"); empty when none failed or the
     *  engine tells none. */
    virtual std::string LastWriteFailure() const { return {}; }
    /** The identity of the file the database's engine opened as the
     *  database, while it is open: the file actually read and written,
     *  whatever the path names by now. None for memory, while closed, or
     *  where it is not known. */
    virtual std::optional<compat::FileIdentity> OpenedFile() const { return std::nullopt; }
    /** Every file on disk that belongs to the database. */
    virtual std::vector<fs::path> DataFiles() const = 0;
    /** "sqlite" or "bdb_ro". */
    virtual std::string Format() const = 0;
    virtual std::unique_ptr<DatabaseBatch> NewBatch() = 0;
};

enum class DatabaseFormat {
    SQLite = 0,
    LegacyReadOnly = 1,
};

/** How a wallet database is to be opened. */
struct DatabaseOptions
{
    bool must_exist = false;
    bool must_create = false;
    std::optional<DatabaseFormat> required_format;
    uint64_t creation_flags = 0;
    SecureString creation_passphrase;
    //! Verify the database after opening it.
    bool verify_on_open = true;
    //! Do not wait for data to reach the disk (-unsafesqlitesync).
    bool unsafe_sync = false;
    //! The file a creation found at the wallet's name and judged free to
    //! take the wallet: the file opened must be that one, or nothing is
    //! written (its folder may have traded places with another meanwhile).
    std::optional<compat::FileIdentity> judged_file;
};

/** How opening a wallet database ended. */
enum class DatabaseStatus {
    Success = 0,
    BadPath = 1,
    BadFormat = 2,
    LegacyUnsupported = 3,
    AlreadyLoaded = 4,
    AlreadyExists = 5,
    NotFound = 6,
    CreateFailed = 7,
    LoadFailed = 8,
    VerifyFailed = 9,
    EncryptFailed = 10,
    InvalidBackupFile = 11,
    UnnamedNotAllowed = 12,
};

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_DB_H
