#ifndef ZARNOCK_WALLET_SQLITE_SQLITE_H
#define ZARNOCK_WALLET_SQLITE_SQLITE_H

#include <common/chainparams/wallet_application_id.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>
#include <wallet/db/db.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wallet {

class SQLiteDatabase;

/** Runs the transaction statements of a batch; a separate object so that a
 *  failing engine can be put in its place. */
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    /** Executes `statement` on the database's connection; an SQLite result code. */
    virtual int Execute(SQLiteDatabase& database, const std::string& statement);
};

/** A walk over the records of an SQLite wallet database. Owns the range
 *  bytes that its statement is bound to. */
class SQLiteCursor : public DatabaseCursor
{
public:
    sqlite3_stmt* m_stmt{nullptr};
    std::vector<std::byte> m_range_start;
    //! Empty: no upper bound.
    std::vector<std::byte> m_range_end;

    SQLiteCursor() = default;
    SQLiteCursor(std::vector<std::byte> start, std::vector<std::byte> end)
        : m_range_start(std::move(start)), m_range_end(std::move(end))
    {}
    ~SQLiteCursor() override;

    Status Next(DataStream& key, DataStream& value) override;
    //! The views are the statement's own column bytes.
    Status NextView(std::span<const std::byte>& key, std::span<const std::byte>& value) override;

private:
    //! One step of the statement; the views of its columns on Record.
    Status Step(std::span<const std::byte>& key, std::span<const std::byte>& value);
};

/** A batch over the shared connection of an SQLite wallet database. Writes
 *  and transactions of all batches of one database are serialised by the
 *  database's write permit; reads never take it.
 *
 *  While a batch of one thread holds a transaction, the other batches of
 *  that same thread join it instead of waiting for the permit (which they
 *  would wait for forever): their single writes become part of it, and a
 *  transaction they begin is a savepoint inside it, so that aborting one
 *  undoes only its own writes. Nothing of theirs reaches the disk before
 *  the outer transaction commits. */
class SQLiteBatch : public DatabaseBatch
{
private:
    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler{std::make_unique<SQliteExecHandler>()};

    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_delete_stmt{nullptr};
    sqlite3_stmt* m_delete_prefix_stmt{nullptr};

    //! This batch has an open transaction: the outer one, holding the write
    //! permit, or a savepoint inside its thread's outer transaction.
    bool m_in_txn{false};
    //! The savepoint of a transaction begun inside the thread's outer one;
    //! empty for the outer transaction itself.
    std::string m_savepoint;

    //! Whether a write outside this batch's own transaction must take the
    //! write permit (it need not when it joins the thread's transaction).
    bool WriteNeedsPermit() const;
    //! Whether the transaction this batch writes in (its own or the
    //! thread's) has been rolled back by SQLite itself; logged when so.
    bool TxnEndedUnderUs();
    bool SavepointBegin();
    //! Ends the outer transaction's hold: no thread holds it, the permit is free.
    void ReleaseOuterTxn();

    void PrepareStatements();

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool DeleteKey(DataStream&& key) override;
    bool KeyExists(DataStream&& key) override;
    bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob);

public:
    /** The database must be open; throws std::runtime_error when a statement
     *  cannot be prepared. */
    explicit SQLiteBatch(SQLiteDatabase& database);
    ~SQLiteBatch() override;

    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

    void Close() override;
    bool DeletePrefix(std::span<const std::byte> prefix) override;
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
    bool HasActiveTxn() override { return m_in_txn; }
};

/** The SQLite wallet database: one file with one key-value table "main",
 *  identified by the network's application id and schema version 0, held
 *  in exclusive locking mode while the connection is open.
 *
 *  The file's lock is this object's own record lock over the whole file,
 *  taken before the first statement and released after the connection
 *  closed: every other holder meets it, this process's other connections
 *  and other programs' database engines included, and no other open and
 *  close of the file in this process (a format check, a directory listing,
 *  a refused load) releases it. The engine itself takes no file locks on
 *  the connection, since its classic record locks would meet this one, and
 *  any close of the file elsewhere in the process would release them.
 *
 *  The file's folder is reached once, at the first opening, and held open
 *  for the object's whole life: the engine's file, its journal and the
 *  lock's descriptor are all opened through the held folder, so that they
 *  are one file in one folder whatever the path (a link on it re-pointed
 *  meanwhile) names later. The path is kept for the texts the user sees. */
class SQLiteDatabase : public WalletDatabase
{
private:
    const fs::path m_directory;
    //! The file's path as the user gave it, for texts and logs.
    const std::string m_file;
    const int m_extra_open_flags;
    //! The file's folder, held from the first opening on.
    compat::HeldFolder m_folder;
    //! The path by which the engine and the lock open the file: through
    //! the held folder's descriptor where the system has such a path.
    std::string m_open_file;

public:
    //! Serialises writes and transactions of all batches of this database.
    std::binary_semaphore m_write_permit{1};
    sqlite3* m_db{nullptr};
    //! The thread whose batch holds the outer transaction (and the permit);
    //! no thread when none does.
    std::atomic<std::thread::id> m_txn_thread{};
    //! Savepoints begun inside the outer transaction, for unique names;
    //! touched only by the thread that holds it.
    uint64_t m_savepoints_begun{0};

private:
    mutable Mutex m_write_failure_mutex;
    std::string m_write_failure GUARDED_BY(m_write_failure_mutex);
    const bool m_no_sync;
    //! Whether the file must be there already (a load): then it is never made.
    const bool m_must_exist;
    //! Whether the database is being created: then its file is never a link.
    const bool m_must_create;
    //! The existing file a creation judged free (DatabaseOptions::judged_file).
    const std::optional<compat::FileIdentity> m_judged_file;
    //! The file the engine opened as the database, where the file layer
    //! told it; the lock must be on that file.
    std::optional<compat::FileIdentity> m_engine_file;
    //! The descriptor through which this object holds the file's lock while
    //! its connection is open; -1 when it holds none (always for memory).
    int m_lock_fd{-1};

    /** The set-up of an empty file that this opening runs: its mark is
     *  removed once the set-up is committed, or given up. */
    struct SetupMarkScope
    {
        //! The file through the held folder; empty: no set-up is marked.
        std::string m_file;
        SetupMarkScope() = default;
        SetupMarkScope(const SetupMarkScope&) = delete;
        SetupMarkScope& operator=(const SetupMarkScope&) = delete;
        ~SetupMarkScope();
        //! The set-up is committed: the mark goes.
        void Done();
    };
    //! Writes the set-up's mark when the file is empty; throws std::runtime_error.
    void BeginSetupMark(SetupMarkScope& setup);

    void Cleanup() noexcept;
    //! Takes the file's lock unless held; throws std::runtime_error.
    void LockFile();
    //! Shares the description of a descriptor that holds the lock already.
    void AdoptLock(int held_lock_fd);
    //! Throws std::runtime_error, releasing the lock, unless the held
    //! folder's entry still is the locked file (the one the engine opened).
    void CheckLockedFileIsNamed();
    //! Reaches and holds the file's folder unless held (through `reach`
    //! when given, else by its path); throws std::runtime_error.
    void HoldFolder(const std::optional<std::string>& reach = std::nullopt);
    //! Whether `path` names a symbolic link itself.
    static bool IsLinkEntry(const std::string& path);
    //! The refusal of a creation whose wallet file is a link.
    std::string CreationAtLinkError() const;
    //! The folder of the file the wallet file's link `link` leads to now,
    //! held; `open_file` becomes that file's path through it.
    compat::HeldFolder HoldLinkedFileFolder(const std::string& link, std::string& open_file) const;
    void UnlockFile() noexcept;

public:
    /** Sets the library up and opens the file; throws std::runtime_error.
     *  With `held_lock_fd`, a descriptor whose description already holds
     *  the file's lock (HeldDatabaseFile), the database shares that
     *  description instead of taking the lock itself, so that the file is
     *  never without its lock between its creation and its use. With
     *  `folder`, the file's folder that the caller holds, the database
     *  holds that same folder instead of reaching it by its path. */
    SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options,
                   int extra_open_flags = 0, int held_lock_fd = -1,
                   const compat::HeldFolder* folder = nullptr);
    ~SQLiteDatabase() override;

    /** The opening worker: connects when closed, then takes the exclusive
     *  lock, sets the pragmas and creates the table of a new file. */
    void Open(int flags);
    /** Throws when the open database, which has no wallet table yet, is
     *  another program's: it has tables, or an application id that is
     *  neither none nor the network's. */
    void ThrowIfForeign();
    void Open() override;
    bool Compact() override;
    bool Backup(const std::string& dest) const override;
    util::Result<void> BackupInto(const compat::HeldFolder& folder, const std::string& name,
                                  const BackupEntryCheck& came_back) const override;
    void Close() override;
    std::string FilePath() const override { return m_file; }
    std::string LastWriteFailure() const override;
    //! Keeps the engine's text for the result code of a failed write.
    void NoteWriteFailure(int code);
    std::optional<compat::FileIdentity> OpenedFile() const override;
    std::vector<fs::path> DataFiles() const override;
    std::string Format() const override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> NewBatch() override;

    int ExtraOpenFlags() const { return m_extra_open_flags; }
    /** A path that leads to the folder the database is held in, whatever
     *  the folder's own path names now; none for memory or before the
     *  first opening. */
    std::optional<std::string> HeldFolderPath() const;
    /** Whether the connection is open and inside a transaction. */
    bool HasActiveTxn();
    /** Whether the outer transaction is held by a batch of the calling thread. */
    bool TxnHeldByThisThread() const { return m_txn_thread.load() == std::this_thread::get_id(); }
    bool VerifyDatabase(bilingual_str& error);
};

/** The SQLite wallet database held in memory; it cannot be reopened. */
class InMemoryWalletDatabase : public SQLiteDatabase
{
public:
    InMemoryWalletDatabase();
    std::vector<fs::path> DataFiles() const override { return {}; }
};

//! The error of a wallet file whose lock another holder has.
inline constexpr const char* LOCK_CONFLICT_ERROR{"SQLiteDatabase: Unable to obtain an exclusive lock on the "
                                                 "database, is it being used by another instance of "
                                                 "Vornalith?"};

/** LOCK_CONFLICT_ERROR for the wallet file `file`, naming it and who may
 *  hold it: another program or another node, not only another instance. */
std::string LockConflictError(const fs::path& file);

/** Opens (or creates) the SQLite file of a wallet path; null with status and
 *  error on failure, never throwing for an engine failure. `held_lock_fd`
 *  and `folder` as for the database's constructor. */
std::unique_ptr<SQLiteDatabase> OpenSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error,
                                                   int held_lock_fd = -1,
                                                   const compat::HeldFolder* folder = nullptr);
std::unique_ptr<InMemoryWalletDatabase> MakeInMemoryWalletDatabase();

/** The refusal of the wallet `name` at `path` whose file has `names` names. */
/** A file of a wallet that the file layer refused to the engine: one that
 *  is no regular file (or a link at its name), or a journal with more
 *  than one name. */
struct RefusedFile
{
    std::string file;       //!< its name in the wallet's folder
    bool journal{false};    //!< whether it is the engine's journal
    std::string kind;       //!< what it is when no regular file (compat::NotRegularKind)
    unsigned long names{0}; //!< a journal's count of names, when that is why
};

/** The file the file layer refused last on this thread, taken (the next
 *  call gives none until another is refused): what made a statement or an
 *  opening on this thread fail to open a file of the database. */
std::optional<RefusedFile> TakeRefusedFile();

/** The error for the wallet `name` at `path` whose file `refused` was. */
bilingual_str RefusedWalletFileError(const std::string& name, const fs::path& path,
                                     const RefusedFile& refused);

/** The error for the wallet `name` at `path` whose file has `names` names;
 *  `empty`: the file holds nothing yet, so no backup of it is offered. */
bilingual_str HardLinkedWalletError(const std::string& name, const fs::path& path, unsigned long names,
                                    bool empty = false);

/** Sets the function called each time a file-backed database is about to
 *  be opened by the engine, its folder held (empty: none), so that a test
 *  can change the path's links at that step. */
void SetSQLiteBeforeOpenHook(std::function<void()> hook);
std::string SQLiteLibraryVersion();

//! The user version a wallet file's set-up writes, which a load requires.
constexpr int32_t WALLET_SCHEMA_VERSION{0};

std::optional<int> QueryPragmaInt(sqlite3* db, const std::string& key, const std::string& description,
                                  bilingual_str& error);
/** Executes "PRAGMA key = value"; throws std::runtime_error with `err_msg`. */
void ApplyPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg);
void ErrorLogCallback(void* arg, int code, const char* msg);
int TraceSqlCallback(unsigned code, void* context, void* param1, void* param2);

} // namespace wallet

#endif // ZARNOCK_WALLET_SQLITE_SQLITE_H
