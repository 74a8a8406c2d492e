// The read-only legacy wallet database: a legacy wallet file read once into
// memory, answering reads and cursors so that the wallet can be migrated
// and backed up. Nothing is ever written to the file.
#ifndef ZARNOCK_WALLET_MIGRATE_MIGRATE_H
#define ZARNOCK_WALLET_MIGRATE_MIGRATE_H

#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/strings/translation.h>
#include <wallet/db/db.h>
#include <wallet/migrate/reader.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wallet {

class BerkeleyRODatabase : public WalletDatabase
{
private:
    //! The file's path as the user gave it, for texts and logs.
    const fs::path m_file_path;
    //! The file's folder, reached once when the object is made and held for
    //! its whole life: a link on the path re-pointed later (to another
    //! program's folder, say) moves nothing this object reads or names.
    compat::HeldFolder m_folder;
    //! The path by which the file is read: through the held folder's
    //! descriptor where the system has such a path, else the path itself.
    fs::path m_open_path;
    //! The file that was read, which a later look at the path may not find.
    compat::FileIdentity m_identity;

public:
    /** Filled once by Open and constant afterwards, so batches and cursors
     *  on several threads may read it without a lock. */
    BerkeleyROData m_record_map;

    /** Reads the file; throws std::runtime_error with the reader's message,
     *  so that no object is ever seen unopened. */
    explicit BerkeleyRODatabase(const fs::path& file_path);
    ~BerkeleyRODatabase() override = default;

    void Open() override;
    bool Compact() override { return false; }
    bool Backup(const std::string& dest) const override;
    util::Result<void> BackupInto(const compat::HeldFolder& folder, const std::string& name,
                                  const BackupEntryCheck& came_back) const override;
    void Close() override {}
    std::string FilePath() const override { return fs::PathToUtf8(m_file_path); }
    std::vector<fs::path> DataFiles() const override { return {m_file_path}; }
    std::string Format() const override { return "bdb_ro"; }
    //! The identity (device and inode) of the file the records were read from.
    const compat::FileIdentity& ReadIdentity() const { return m_identity; }
    //! The path that reaches the file in its held folder, whatever its
    //! folder's own path names now: the one a migration works through.
    const fs::path& OpenPath() const { return m_open_path; }
    //! The folder the file was read in, held (not open where it could not
    //! be reached).
    const compat::HeldFolder& Folder() const { return m_folder; }
    std::unique_ptr<DatabaseBatch> NewBatch() override;
};

/** A walk over one contiguous run of the record map; must not outlive its
 *  database. */
class BerkeleyROCursor : public DatabaseCursor
{
private:
    const BerkeleyRODatabase& m_database;
    BerkeleyROData::const_iterator m_next;
    BerkeleyROData::const_iterator m_end;

public:
    /** Over the records whose key begins with `prefix` (all for an empty one). */
    BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix = {});

    /** Appends the next record's key and value to the streams. */
    Status Next(DataStream& key, DataStream& value) override;
};

/** Reads from the record map; writes are accepted and lost, erasures and
 *  transactions refused. Must not outlive its database. */
class BerkeleyROBatch : public DatabaseBatch
{
private:
    const BerkeleyRODatabase& m_database;

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&&, DataStream&&, bool = true) override { return true; }
    bool DeleteKey(DataStream&&) override { return false; }
    bool KeyExists(DataStream&& key) override;

public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database(database) {}

    void Close() override {}
    bool DeletePrefix(std::span<const std::byte>) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }
};

/** Opens the legacy file of a wallet path (the path itself when it is a
 *  regular file, else its "wallet.dat"); null with status LoadFailed and the
 *  reader's message on failure. */
std::unique_ptr<BerkeleyRODatabase> OpenBerkeleyRODatabase(const fs::path& path,
                                                           const DatabaseOptions& options,
                                                           DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // ZARNOCK_WALLET_MIGRATE_MIGRATE_H
