#include <wallet/sqlite/sqlite.h>

#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <sqlite3.h>

#include <cassert>
#include <optional>
#include <stdexcept>

namespace wallet {

int SQliteExecHandler::Execute(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.c_str(), nullptr, nullptr, nullptr);
}

namespace {
/** Logs the wallet's file that the file layer refused, when that is what
 *  made a statement fail (a journal name taken by another file while the
 *  wallet was loaded): the log names the file and what to do about it. */
void LogRefusedFile(const SQLiteDatabase& database)
{
    if (const std::optional<RefusedFile> refused{TakeRefusedFile()}) {
        const fs::path wallet{fs::path{database.FilePath()}.parent_path()};
        LogAtWarning("%s\n", RefusedWalletFileError(fs::PathToUtf8(wallet), wallet, *refused).untranslated);
    }
}

/** Binds the bytes without copying them; an empty span is bound as a
 *  zero-length blob, never as NULL. */
bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob,
                         const std::string& description)
{
    static const char EMPTY[] = "";
    const void* data = blob.data() ? static_cast<const void*>(blob.data()) : static_cast<const void*>(EMPTY);
    const int res = sqlite3_bind_blob(stmt, index, data, static_cast<int>(blob.size()), SQLITE_STATIC);
    if (res != SQLITE_OK) {
        LogAtWarning("Unable to bind %s to statement: %s\n", description, sqlite3_errstr(res));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

std::span<const std::byte> Unread(const DataStream& s) { return {s.data(), s.size()}; }

void ResetStatement(sqlite3_stmt* stmt)
{
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
}
} // namespace

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database) : m_database(database)
{
    assert(m_database.m_db);
    PrepareStatements();
}

void SQLiteBatch::PrepareStatements()
{
    assert(m_database.m_db);
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&m_read_stmt, "SELECT value FROM main WHERE key = ?"},
        {&m_insert_stmt, "INSERT INTO main VALUES(?, ?)"},
        {&m_overwrite_stmt, "INSERT or REPLACE into main values(?, ?)"},
        {&m_delete_stmt, "DELETE FROM main WHERE key = ?"},
        {&m_delete_prefix_stmt, "DELETE FROM main WHERE instr(key, ?) = 1"},
    };
    for (const auto& [stmt_prepared, stmt_text] : statements) {
        if (*stmt_prepared != nullptr) continue;
        const int res = sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, stmt_prepared, nullptr);
        if (res != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to setup SQL statements: %s\n", sqlite3_errstr(res)));
        }
    }
}

SQLiteBatch::~SQLiteBatch()
{
    try {
        Close();
    } catch (const std::exception& e) {
        // The transaction could neither be rolled back nor the connection
        // replaced; the batch still goes away.
        LogAtWarning("SQLiteBatch: %s", e.what());
    }
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh = false;
    if (m_in_txn) {
        // A savepoint that cannot be undone is left to its outer
        // transaction: the connection is the outer batch's to replace.
        const bool nested = !m_savepoint.empty();
        if (TxnAbort()) {
            LogAtWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly "
                         "committed or aborted\n");
        } else {
            LogAtWarning(
                "SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..\n");
            force_conn_refresh = !nested;
        }
    }
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&m_read_stmt, "read"},
        {&m_insert_stmt, "insert"},
        {&m_overwrite_stmt, "overwrite"},
        {&m_delete_stmt, "delete"},
        {&m_delete_prefix_stmt, "delete prefix"},
    };
    for (const auto& [stmt_prepared, stmt_description] : statements) {
        const int res = sqlite3_finalize(*stmt_prepared);
        if (res != SQLITE_OK) {
            LogAtWarning("SQLiteBatch: Batch closed but could not finalize %s statement: %s\n",
                         stmt_description, sqlite3_errstr(res));
        }
        *stmt_prepared = nullptr;
    }
    if (force_conn_refresh) {
        if (m_database.ExtraOpenFlags() & SQLITE_OPEN_MEMORY) {
            throw std::runtime_error("SQLiteDatabase: Cannot recover in-memory database connection");
        }
        m_database.Close();
        try {
            m_database.Open();
        } catch (const std::runtime_error&) {
            m_database.Close();
            throw;
        }
        // The failed transaction's permit is free again with the new connection.
        ReleaseOuterTxn();
    }
}

bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!m_database.m_db) return false;
    assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Unread(key), "key")) return false;
    const int res = sqlite3_step(m_read_stmt);
    if (res != SQLITE_ROW) {
        if (res != SQLITE_DONE) LogAtWarning("Unable to execute read statement: %s\n", sqlite3_errstr(res));
        ResetStatement(m_read_stmt);
        return false;
    }
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(m_read_stmt, 0));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(m_read_stmt, 0));
    value.clear();
    value.write({data, size});
    ResetStatement(m_read_stmt);
    return true;
}

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!m_database.m_db) return false;
    assert(m_insert_stmt && m_overwrite_stmt);
    sqlite3_stmt* stmt = overwrite ? m_overwrite_stmt : m_insert_stmt;
    if (!BindBlobToStatement(stmt, 1, Unread(key), "key")) return false;
    if (!BindBlobToStatement(stmt, 2, Unread(value), "value")) return false;
    const bool take_permit = WriteNeedsPermit();
    if (!take_permit && TxnEndedUnderUs()) {
        ResetStatement(stmt);
        return false;
    }
    if (take_permit) m_database.m_write_permit.acquire();
    const int res = sqlite3_step(stmt);
    ResetStatement(stmt);
    if (res != SQLITE_DONE) {
        LogAtWarning("Unable to execute write statement: %s\n", sqlite3_errstr(res));
        m_database.NoteWriteFailure(res);
        LogRefusedFile(m_database);
    }
    if (take_permit) m_database.m_write_permit.release();
    return res == SQLITE_DONE;
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob)
{
    if (!m_database.m_db) return false;
    assert(stmt);
    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;
    const bool take_permit = WriteNeedsPermit();
    if (!take_permit && TxnEndedUnderUs()) {
        ResetStatement(stmt);
        return false;
    }
    if (take_permit) m_database.m_write_permit.acquire();
    const int res = sqlite3_step(stmt);
    ResetStatement(stmt);
    if (res != SQLITE_DONE) {
        LogAtWarning("Unable to execute exec statement: %s\n", sqlite3_errstr(res));
        m_database.NoteWriteFailure(res);
        LogRefusedFile(m_database);
    }
    if (take_permit) m_database.m_write_permit.release();
    return res == SQLITE_DONE;
}

bool SQLiteBatch::DeleteKey(DataStream&& key) { return ExecStatement(m_delete_stmt, Unread(key)); }

bool SQLiteBatch::DeletePrefix(std::span<const std::byte> prefix)
{
    return ExecStatement(m_delete_prefix_stmt, prefix);
}

bool SQLiteBatch::KeyExists(DataStream&& key)
{
    if (!m_database.m_db) return false;
    assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Unread(key), "key")) return false;
    const int res = sqlite3_step(m_read_stmt);
    ResetStatement(m_read_stmt);
    return res == SQLITE_ROW;
}

DatabaseCursor::Status SQLiteCursor::Step(std::span<const std::byte>& key, std::span<const std::byte>& value)
{
    const int res = sqlite3_step(m_stmt);
    if (res == SQLITE_DONE) return Status::End;
    if (res != SQLITE_ROW) {
        LogAtWarning("Unable to execute cursor step: %s\n", sqlite3_errstr(res));
        return Status::Failed;
    }
    // The blob first, then its size, as the library asks: the library's
    // bytes stay valid until the statement steps, is reset or finalized.
    const auto* key_data = static_cast<const std::byte*>(sqlite3_column_blob(m_stmt, 0));
    key = {key_data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, 0))};
    const auto* value_data = static_cast<const std::byte*>(sqlite3_column_blob(m_stmt, 1));
    value = {value_data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, 1))};
    return Status::Record;
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    std::span<const std::byte> key_view, value_view;
    const Status status = Step(key_view, value_view);
    if (status != Status::Record) return status;
    key.clear();
    value.clear();
    key.write(key_view);
    value.write(value_view);
    return Status::Record;
}

DatabaseCursor::Status SQLiteCursor::NextView(std::span<const std::byte>& key, std::span<const std::byte>& value)
{
    return Step(key, value);
}

SQLiteCursor::~SQLiteCursor()
{
    sqlite3_clear_bindings(m_stmt);
    sqlite3_reset(m_stmt);
    const int res = sqlite3_finalize(m_stmt);
    if (res != SQLITE_OK)
        LogAtWarning("Cursor closed but could not finalize cursor statement: %s\n", sqlite3_errstr(res));
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (!m_database.m_db) return nullptr;
    auto cursor = std::make_unique<SQLiteCursor>();
    const int res =
        sqlite3_prepare_v2(m_database.m_db, "SELECT key, value FROM main", -1, &cursor->m_stmt, nullptr);
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("%s: Failed to setup cursor SQL statement: %s\n",
                                                            "GetNewCursor", sqlite3_errstr(res)));
    }
    return cursor;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    if (!m_database.m_db) return nullptr;
    // The end of the range: the prefix with its last byte below 0xFF raised
    // by one and the 0xFF bytes after it dropped to zero; none when every
    // byte is 0xFF.
    std::vector<std::byte> start_range(prefix.begin(), prefix.end());
    std::vector<std::byte> end_range(prefix.begin(), prefix.end());
    auto it = end_range.rbegin();
    for (; it != end_range.rend(); ++it) {
        if (*it == std::byte{0xff}) {
            *it = std::byte{0x00};
            continue;
        }
        *it = std::byte{static_cast<uint8_t>(std::to_integer<uint8_t>(*it) + 1)};
        break;
    }
    if (it == end_range.rend()) end_range.clear();

    auto cursor = std::make_unique<SQLiteCursor>(std::move(start_range), std::move(end_range));
    const char* stmt_text = cursor->m_range_end.empty()
                                ? "SELECT key, value FROM main WHERE key >= ?"
                                : "SELECT key, value FROM main WHERE key >= ? AND key < ?";
    const int res = sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, &cursor->m_stmt, nullptr);
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", sqlite3_errstr(res)));
    }
    if (!BindBlobToStatement(cursor->m_stmt, 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (!cursor->m_range_end.empty()) {
        if (!BindBlobToStatement(cursor->m_stmt, 2, cursor->m_range_end, "prefix_end")) return nullptr;
    }
    return cursor;
}

bool SQLiteBatch::WriteNeedsPermit() const { return !m_in_txn && !m_database.TxnHeldByThisThread(); }

bool SQLiteBatch::TxnEndedUnderUs()
{
    // A disk error inside a transaction (a full disk, a failed write) makes
    // SQLite roll the whole transaction back on its own. A write made after
    // that would run in autocommit mode and reach the file alone, while the
    // group it belongs to is reported as failed: it is refused instead.
    if (m_database.HasActiveTxn()) return false;
    LogAtWarning("SQLiteBatch: the transaction was rolled back; write refused\n");
    return true;
}

bool SQLiteBatch::SavepointBegin()
{
    // After a disk error SQLite has ended the outer transaction itself: a
    // savepoint now would begin a transaction of its own.
    if (!m_database.HasActiveTxn()) {
        LogAtWarning("SQLiteBatch: Failed to begin the transaction\n");
        return false;
    }
    std::string name = tinyformat::FormatToString("joined_%d", ++m_database.m_savepoints_begun);
    if (m_exec_handler->Execute(m_database, "SAVEPOINT " + name) != SQLITE_OK) {
        LogAtWarning("SQLiteBatch: Failed to begin the transaction\n");
        return false;
    }
    m_savepoint = std::move(name);
    m_in_txn = true;
    return true;
}

bool SQLiteBatch::TxnBegin()
{
    if (!m_database.m_db || m_in_txn) return false;
    assert(m_exec_handler);
    if (m_database.TxnHeldByThisThread()) return SavepointBegin();
    m_database.m_write_permit.acquire();
    assert(!m_database.HasActiveTxn());
    const int res = m_exec_handler->Execute(m_database, "BEGIN TRANSACTION");
    if (res != SQLITE_OK) {
        LogAtWarning("SQLiteBatch: Failed to begin the transaction\n");
        m_database.m_write_permit.release();
        return false;
    }
    m_in_txn = true;
    m_database.m_txn_thread.store(std::this_thread::get_id());
    return true;
}

bool SQLiteBatch::TxnCommit()
{
    if (!m_database.m_db || !m_in_txn) return false;
    assert(m_exec_handler);
    // A disk error inside the transaction (a full disk, a failed write)
    // makes SQLite roll it back on its own; there is nothing to commit
    // then, and the caller's abort ends it.
    if (!m_database.HasActiveTxn()) {
        LogAtWarning("SQLiteBatch: Failed to commit the transaction\n");
        return false;
    }
    if (!m_savepoint.empty()) {
        // Its writes become part of the outer transaction and reach the
        // disk when that commits.
        if (const int released{m_exec_handler->Execute(m_database, "RELEASE " + m_savepoint)};
            released != SQLITE_OK) {
            LogAtWarning("SQLiteBatch: Failed to commit the transaction\n");
            m_database.NoteWriteFailure(released);
            return false;
        }
        m_savepoint.clear();
        m_in_txn = false;
        return true;
    }
    const int res = m_exec_handler->Execute(m_database, "COMMIT TRANSACTION");
    if (res != SQLITE_OK) {
        LogAtWarning("SQLiteBatch: Failed to commit the transaction\n");
        m_database.NoteWriteFailure(res);
        return false;
    }
    ReleaseOuterTxn();
    return true;
}

bool SQLiteBatch::TxnAbort()
{
    if (!m_database.m_db || !m_in_txn) return false;
    assert(m_exec_handler);
    if (!m_savepoint.empty()) {
        // Undoes this batch's writes only; the outer transaction goes on.
        // After a disk error SQLite has rolled everything back already.
        const int res = m_database.HasActiveTxn()
                            ? m_exec_handler->Execute(m_database, "ROLLBACK TO " + m_savepoint + "; RELEASE " +
                                                                      m_savepoint)
                            : SQLITE_OK;
        if (res != SQLITE_OK) LogAtWarning("SQLiteBatch: Failed to abort the transaction\n");
        m_savepoint.clear();
        m_in_txn = false;
        return res == SQLITE_OK;
    }
    // Already rolled back by SQLite after a disk error: the transaction is over.
    const int res =
        m_database.HasActiveTxn() ? m_exec_handler->Execute(m_database, "ROLLBACK TRANSACTION") : 0;
    if (res != SQLITE_OK) {
        LogAtWarning("SQLiteBatch: Failed to abort the transaction\n");
        return false;
    }
    ReleaseOuterTxn();
    return true;
}

void SQLiteBatch::ReleaseOuterTxn()
{
    m_in_txn = false;
    m_database.m_txn_thread.store(std::thread::id{});
    m_database.m_write_permit.release();
}

} // namespace wallet
