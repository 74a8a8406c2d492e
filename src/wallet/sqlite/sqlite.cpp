#include <wallet/sqlite/sqlite.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <crypto/memory/cleanse.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>
#include <wallet/db/backup_file.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/creation_mark.h>
#include <wallet/sqlite/creation_place.h>
#include <wallet/sqlite/file_format.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace wallet {

namespace {
/** Thrown while opening when SQLite finds that the file is no database or a
 *  damaged one, so that the opener reports a damaged file instead of a
 *  failure of the engine or of the lock. */
class DamagedFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Thrown when the wallet file has more than one name: another node may
 *  use it under another name, and the lock of one name keeps no holder of
 *  the other out while the file is renamed between them. */
class HardLinkedFileError : public std::runtime_error
{
public:
    HardLinkedFileError(unsigned long names, bool empty)
        : std::runtime_error{"hard-linked wallet file"}, m_names{names}, m_empty{empty}
    {}
    unsigned long m_names;
    //! The file holds nothing yet: there is no wallet a backup could keep.
    bool m_empty;
};

/** Thrown when the engine was refused one of the wallet's files (see
 *  RefusedFile): the opener names the file and what is wrong with it. */
class RefusedFileError : public std::runtime_error
{
public:
    explicit RefusedFileError(RefusedFile refused)
        : std::runtime_error{"refused wallet file"}, m_refused{std::move(refused)}
    {}
    RefusedFile m_refused;
};

/** Thrown when the wallet file was removed or replaced between the
 *  engine's opening and the lock (by another program or node): the opener
 *  names the file and says that nothing was written in it. */
class ReplacedFileError : public std::runtime_error
{
public:
    explicit ReplacedFileError(const std::string& file)
        : std::runtime_error{tinyformat::FormatToString(
              "SQLiteDatabase: The file '%s' was removed or replaced while it was being opened (by another "
              "program, or another node); nothing was written in it",
              file)}
    {}
};

/** Thrown when a database without the wallet's table is another program's
 *  (ForeignDatabaseDescription): the table is not added to it. */
class ForeignDatabaseError : public std::runtime_error
{
public:
    explicit ForeignDatabaseError(const std::string& description)
        : std::runtime_error{"another program's database"}, m_description{description}
    {}
    std::string m_description;
};

/** Thrown when a file beside the wallet file is not one this node left
 *  for that file (SideFileRefusal): the engine never sees the file. */
class SideFileError : public std::runtime_error
{
public:
    SideFileError(std::string file, std::string what)
        : std::runtime_error{"side file beside the wallet file"}, m_file{std::move(file)}, m_what{std::move(
                                                                                               what)}
    {}
    //! The side file's name in the wallet's folder.
    std::string m_file;
    //! What it is: "journal", "write-ahead log", "shared memory file".
    std::string m_what;
};

/** Thrown when the wallet file was written in after its set-up was killed
 *  (FileChangedSinceKilledSetUp): the engine never sees the file, whose
 *  content the set-up's journal would take away. */
class ChangedSetUpFileError : public std::runtime_error
{
public:
    ChangedSetUpFileError() : std::runtime_error{"wallet file written in after its set-up was killed"} {}
};

/** Whether an SQLite result code says that the file's contents are not a
 *  usable database (as opposed to the file being busy or the I/O failing). */
bool IsDamagedFileCode(int code)
{
    const int primary{code & 0xff};
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

/** Throws DamagedFileError when `code` reports a damaged file. */
void ThrowIfDamaged(int code)
{
    if (IsDamagedFileCode(code)) {
        throw DamagedFileError{tinyformat::FormatToString("SQLiteDatabase: The database file is damaged: %s\n",
                                                          sqlite3_errstr(code))};
    }
}
} // namespace

/** The engine's file system layer that takes no file locks: a file-backed
 *  database is kept to its connection by the database object's own lock
 *  instead (see SQLiteDatabase). */
constexpr const char* LOCK_FREE_VFS{"unix-none"};
/** That layer, but taking a path through a held folder's descriptor as it
 *  is: the plain layer would read such a path's link and open the file by
 *  the folder's path, which may lead elsewhere by the time it is used. */
constexpr const char* HELD_FOLDER_VFS{"zarnock-held-folder"};
//! The system's view of this process's open descriptors.
constexpr std::string_view OWN_DESCRIPTORS{"/proc/self/fd/"};

namespace {
sqlite3_vfs g_held_folder_vfs{};
//! The lock-free layer HELD_FOLDER_VFS is made of.
sqlite3_vfs* g_lock_free_vfs{nullptr};

//! The file layer's own opening of files, wrapped by RecordingOpen.
using OpenCall = int (*)(const char*, int, int);
OpenCall g_layer_open{nullptr};
//! The path of the main database file this thread has the engine open now
//! (empty: none), and the identity of the file the engine opened under it.
thread_local std::string g_engine_open_path;
thread_local std::optional<compat::FileIdentity> g_engine_opened;
//! Whether that opening must not follow a link at the file's name.
thread_local bool g_engine_no_follow{false};

//! Which of a database's own files the engine is opening now on this
//! thread through HELD_FOLDER_VFS (0: none, or a temporary file).
thread_local int g_opening_role{0};
//! The last file the layer refused on this thread (TakeRefusedFile).
thread_local std::optional<RefusedFile> g_refused;

//! The database file whose set-up this thread runs now, through the held
//! folder (empty: none): its journal's opening is recorded in its mark.
thread_local std::string g_setup_file;

/** Names the journal `journal`, just made by the engine, in the mark of
 *  the set-up of `file`; whether the mark names it now. */
bool NameJournalInMark(const std::string& file, const char* journal)
{
    const std::optional<CreationMark> mark{ReadCreationMark(file)};
    const std::optional<BornFileIdentity> made{BornIdentityOf(journal)};
    if (!mark || !made) return false;
    if (mark->journal == made) return true;
    return WriteCreationMark(file, CreationMark{mark->file, made}, BornIdentityOf(CreationMarkPath(file)));
}

/** Why the files beside the database file `file` (a path through its held
 *  folder) keep the engine from opening it; none when they do not. The
 *  engine plays a journal to be played back into whatever file is at the
 *  name, removes any journal beside an empty file, writes its own journal
 *  over whatever is at the journal's name, and plays back and removes a
 *  write-ahead log, which this node never uses. So a write-ahead log or
 *  its shared memory file is never beside a wallet file, and a journal is
 *  this node's own when a set-up's mark names it for the file now at the
 *  name, or else only when it is what a wallet of this node's leaves: a
 *  journal emptied after a commit, or one to be played back into the
 *  non-empty file it was written for (one that gives its file back no
 *  page is only a set-up's). `creation`: the file is to take a new wallet,
 *  and a journal to be played back is no wallet's. */
std::optional<std::pair<std::string, std::string>> SideFileRefusal(const std::string& file, bool creation)
{
    struct stat entry
    {
    };
    for (const auto& [suffix, what] :
         {std::pair{"-wal", "write-ahead log"}, {"-shm", "shared memory file"}}) {
        if (::lstat((file + suffix).c_str(), &entry) == 0) return std::pair{file + suffix, std::string{what}};
    }
    const std::string journal{file + "-journal"};
    if (::lstat(journal.c_str(), &entry) != 0) return std::nullopt;
    if (JournalTiedToFile(file) || JournalIsEmptyFile(file)) return std::nullopt;
    const auto refused{std::pair{journal, std::string{"journal"}}};
    struct stat db
    {
    };
    const bool db_there{::lstat(file.c_str(), &db) == 0};
    // A wallet file that is no regular file is refused by the file layer,
    // which names what it is.
    if (db_there && !S_ISREG(db.st_mode)) return std::nullopt;
    if (!db_there || db.st_size == 0) return refused;
    // What is no regular file of one name is refused at its opening by the
    // file layer, which names what it is.
    if (!S_ISREG(entry.st_mode) || entry.st_nlink > 1) return std::nullopt;
    std::string why;
    std::FILE* opened{compat::OpenRegularFileForReading(journal, why)};
    // What is no regular file is refused at its opening by the file layer.
    if (!opened) return std::nullopt;
    unsigned char head[28]{};
    const size_t got{std::fread(head, 1, sizeof(head), opened)};
    std::fclose(opened);
    if (got == 0 || head[0] == 0) return std::nullopt;
    if (creation || got < sizeof(head) ||
        std::memcmp(head, sqlite_format::JOURNAL_MAGIC.data(), sqlite_format::JOURNAL_MAGIC.size()) != 0)
        return refused;
    const uint32_t pages_before{uint32_t{head[16]} << 24 | uint32_t{head[17]} << 16 |
                                uint32_t{head[18]} << 8 | head[19]};
    if (pages_before == 0) return refused;
    return std::nullopt;
}

/** Why the file at `path`, opened (`fd`, or -1 with `open_errno`) as a
 *  database file of `role`, must not be used; none when it may. A file
 *  that is no regular file (a named pipe, whose opening would wait for a
 *  writer, a device, a socket) or a link at the name is never used, and a
 *  journal with more than one name belongs to someone else too: the
 *  engine would play it back into the wallet and then empty it. A journal
 *  of this node's own, left by a crash, has one name and is used. */
std::optional<RefusedFile> RefusalOf(const char* path, int role, int fd, int open_errno)
{
    const bool journal{(role & SQLITE_OPEN_MAIN_JOURNAL) != 0};
    const std::string name{fs::PathToUtf8(fs::path{path}.filename())};
    struct stat st
    {
    };
    if (fd < 0) {
        // A link (ELOOP under O_NOFOLLOW) or a socket (ENXIO) at the name.
        if ((open_errno == ELOOP || open_errno == ENXIO) && ::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            return RefusedFile{name, journal, compat::NotRegularKind(st.st_mode), 0};
        }
        return std::nullopt;
    }
    if (::fstat(fd, &st) != 0) return RefusedFile{name, journal, "a file whose kind cannot be read", 0};
    if (!S_ISREG(st.st_mode)) return RefusedFile{name, journal, compat::NotRegularKind(st.st_mode), 0};
    if (journal && st.st_nlink > 1)
        return RefusedFile{name, journal, "", static_cast<unsigned long>(st.st_nlink)};
    return std::nullopt;
}

/** The file layer's opening: records which file the engine opened as the
 *  database, so that the lock can be checked against that very file rather
 *  than against what its name gives later; and opens a database's own file
 *  without following a link and without waiting, refusing what RefusalOf
 *  refuses before the engine reads or writes a byte of it. */
int RecordingOpen(const char* path, int flags, int mode)
{
    const bool engine_file{!g_engine_open_path.empty() && g_engine_open_path == path};
    // The null device the layer opens in place of a descriptor below 3 is
    // no file of the database.
    const int role{std::string_view{path} == "/dev/null" ? 0 : g_opening_role};
    int open_flags{engine_file && g_engine_no_follow ? flags | O_NOFOLLOW : flags};
    if (role != 0) open_flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const int fd{g_layer_open(path, open_flags, mode)};
    if (role != 0) {
        const int open_errno{errno};
        if (std::optional<RefusedFile> refused{RefusalOf(path, role, fd, open_errno)}) {
            if (fd >= 0) ::close(fd);
            g_refused = std::move(refused);
            errno = EPERM;
            return -1;
        }
        if (fd < 0) {
            errno = open_errno;
            return fd;
        }
        // A regular file: its reads and writes wait as usual.
        const int status{::fcntl(fd, F_GETFL)};
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            const int error{errno};
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    if (fd >= 0 && engine_file) {
        g_engine_opened = compat::IdentityOfDescriptor(fd);
    }
    return fd;
}

/** Throws RefusedFileError when the layer refused a file on this thread
 *  since the last look: what made the engine's call fail. */
void ThrowIfRefused()
{
    if (std::optional<RefusedFile> refused{std::exchange(g_refused, std::nullopt)}) {
        throw RefusedFileError{std::move(*refused)};
    }
}

/** The layer's opening of a file: a database's own file (the database, its
 *  journal, a write-ahead log) goes through RecordingOpen's checks. */
int HeldFolderOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    const int role{name ? flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL) : 0};
    const int previous{g_opening_role};
    g_opening_role = role;
    const int ret{g_lock_free_vfs->xOpen(vfs, name, file, flags, out_flags)};
    g_opening_role = previous;
    // The journal of a file being set up is named in the set-up's mark
    // before the engine writes a byte in it: a set-up killed from here on
    // leaves a journal known for that file's own.
    if (ret == SQLITE_OK && (role & SQLITE_OPEN_MAIN_JOURNAL) && !g_setup_file.empty() &&
        !NameJournalInMark(g_setup_file, name)) {
        if (file->pMethods) file->pMethods->xClose(file);
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    return ret;
}

int HeldFolderFullPathname(sqlite3_vfs* /*vfs*/, const char* name, int out_size, char* out)
{
    const std::string_view given{name};
    // A wallet file that is itself a link is opened where the link leads,
    // as the plain layer opens it (it opens no file through a link).
    struct stat entry;
    if (!given.starts_with(OWN_DESCRIPTORS) || (::lstat(name, &entry) == 0 && S_ISLNK(entry.st_mode))) {
        return g_lock_free_vfs->xFullPathname(g_lock_free_vfs, name, out_size, out);
    }
    if (given.size() >= static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, given.data(), given.size());
    out[given.size()] = '\0';
    return SQLITE_OK;
}

/** Registers HELD_FOLDER_VFS: the lock-free layer with its own full path
 *  rule; everything else is the lock-free layer's. */
int RegisterHeldFolderVfs()
{
    if (!g_held_folder_vfs.zName) {
        g_lock_free_vfs = sqlite3_vfs_find(LOCK_FREE_VFS);
        if (!g_lock_free_vfs) return SQLITE_ERROR;
        // The base's own data (which its functions read from the layer
        // they are called with) is kept with the rest of it.
        g_held_folder_vfs = *g_lock_free_vfs;
        g_held_folder_vfs.pNext = nullptr;
        g_held_folder_vfs.zName = HELD_FOLDER_VFS;
        g_held_folder_vfs.xFullPathname = HeldFolderFullPathname;
        g_held_folder_vfs.xOpen = HeldFolderOpen;
        if (g_lock_free_vfs->iVersion >= 3 && g_lock_free_vfs->xGetSystemCall &&
            g_lock_free_vfs->xSetSystemCall) {
            g_layer_open =
                reinterpret_cast<OpenCall>(g_lock_free_vfs->xGetSystemCall(g_lock_free_vfs, "open"));
            if (g_layer_open && g_lock_free_vfs->xSetSystemCall(
                                    g_lock_free_vfs, "open",
                                    reinterpret_cast<sqlite3_syscall_ptr>(RecordingOpen)) != SQLITE_OK) {
                g_layer_open = nullptr;
            }
        }
    }
    return sqlite3_vfs_register(&g_held_folder_vfs, /*makeDflt=*/0);
}
} // namespace

//! SetSQLiteBeforeOpenHook's function; set by tests before any opening.
static std::function<void()> g_before_open_hook;

static Mutex g_sqlite_setup_mutex;
static int g_sqlite_open_count = 0;

void ErrorLogCallback(void* arg, int code, const char* msg)
{
    // The log hook is installed with a null context.
    assert(arg == nullptr);
    LogAtWarning("SQLite Error. Code: %d. Message: %s\n", code, msg);
}

int TraceSqlCallback(unsigned code, void* context, void* param1, void* /*param2*/)
{
    auto* db = static_cast<SQLiteDatabase*>(context);
    if (code != SQLITE_TRACE_STMT) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(param1);
    std::string text;
    if (sqlite3_stmt_readonly(stmt)) {
        // Reads may show their bound values; a statement that changes the
        // database is logged with its placeholders only, so that no key or
        // value written (key material among them) reaches the log.
        if (char* expanded = sqlite3_expanded_sql(stmt)) {
            text = expanded;
            sqlite3_free(expanded);
        } else if (const char* sql = sqlite3_sql(stmt)) {
            text = sql;
        }
    } else if (const char* sql = sqlite3_sql(stmt)) {
        text = sql;
    }
    if (ShouldLogTrace(KzLog::WALLETDB)) {
        LogAtLevel(KzLog::WALLETDB, KzLog::Level::Trace, /*rate_limit=*/false, "[%s] SQLite Statement: %s\n",
                   db->FilePath(), text);
    }
    return 0;
}

std::optional<int> QueryPragmaInt(sqlite3* db, const std::string& key, const std::string& description,
                                  bilingual_str& error)
{
    sqlite3_stmt* pragma_read_stmt{nullptr};
    const std::string stmt_text = "PRAGMA " + key;
    int ret = sqlite3_prepare_v2(db, stmt_text.c_str(), -1, &pragma_read_stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(pragma_read_stmt);
        error = BilingualFromText(
            tinyformat::FormatToString("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s",
                                       description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(pragma_read_stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(pragma_read_stmt);
        error = BilingualFromText(tinyformat::FormatToString("SQLiteDatabase: Failed to fetch %s: %s",
                                                             description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    const int result = sqlite3_column_int(pragma_read_stmt, 0);
    sqlite3_finalize(pragma_read_stmt);
    return result;
}

void ApplyPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg)
{
    const std::string stmt_text = tinyformat::FormatToString("PRAGMA %s = %s", key, value);
    const int ret = sqlite3_exec(db, stmt_text.c_str(), nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(
            tinyformat::FormatToString("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret)));
    }
}

SQLiteDatabase::SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path,
                               const DatabaseOptions& options, int extra_open_flags, int held_lock_fd,
                               const compat::HeldFolder* folder)
    : m_directory(dir_path), m_file(fs::PathToUtf8(file_path)), m_extra_open_flags(extra_open_flags),
      m_no_sync(options.unsafe_sync), m_must_exist(options.must_exist), m_must_create(options.must_create),
      m_judged_file(options.judged_file)
{
    {
        LockGuard lock(g_sqlite_setup_mutex);
        ++g_sqlite_open_count;
        try {
            if (g_sqlite_open_count == 1) {
                int ret = sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr);
                if (ret != SQLITE_OK) {
                    throw std::runtime_error(tinyformat::FormatToString(
                        "SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(ret)));
                }
                ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
                if (ret != SQLITE_OK) {
                    throw std::runtime_error(tinyformat::FormatToString(
                        "SQLiteDatabase: Failed to configure serialized threading mode: %s\n",
                        sqlite3_errstr(ret)));
                }
            }
            const int ret = sqlite3_initialize();
            if (ret != SQLITE_OK) {
                throw std::runtime_error(tinyformat::FormatToString(
                    "SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
            }
            if (g_sqlite_open_count == 1) {
                const int registered{RegisterHeldFolderVfs()};
                if (registered != SQLITE_OK) {
                    throw std::runtime_error(tinyformat::FormatToString(
                        "SQLiteDatabase: Failed to set up the file layer: %s\n", sqlite3_errstr(registered)));
                }
            }
        } catch (...) {
            // The count is given back; nothing else was set up.
            --g_sqlite_open_count;
            throw;
        }
    }
    try {
        if (folder && folder->IsOpen()) {
            const std::optional<std::string> through{folder->PathThroughDescriptor()};
            if (!through) {
                throw std::runtime_error(tinyformat::FormatToString(
                    "SQLiteDatabase: Failed to open database in directory '%s': the folder cannot be reached "
                    "again",
                    fs::PathToUtf8(m_directory)));
            }
            HoldFolder(through);
        }
        if (held_lock_fd >= 0) AdoptLock(held_lock_fd);
        Open(m_extra_open_flags);
    } catch (const std::runtime_error&) {
        Cleanup();
        throw;
    }
}

void SQLiteDatabase::AdoptLock(int held_lock_fd)
{
    const int fd{compat::ShareDescription(held_lock_fd)};
    if (fd < 0) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Unable to obtain an exclusive lock on the database: %s\n",
            SystemErrorText(errno)));
    }
    m_lock_fd = fd;
}

SQLiteDatabase::~SQLiteDatabase() { Cleanup(); }

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::exception&) {
        // Every batch and cursor is gone by now, so closing cannot fail.
        assert(false);
    }
    LockGuard lock(g_sqlite_setup_mutex);
    if (--g_sqlite_open_count == 0) {
        const int ret = sqlite3_shutdown();
        if (ret != SQLITE_OK)
            LogAtWarning("SQLiteDatabase: Failed to shutdown SQLite: %s\n", sqlite3_errstr(ret));
    }
}

bool SQLiteDatabase::VerifyDatabase(bilingual_str& error)
{
    assert(m_db);
    const std::optional<int> read_app_id =
        QueryPragmaInt(m_db, "application_id", "the application id", error);
    if (!read_app_id) return false;
    const uint32_t app_id = static_cast<uint32_t>(*read_app_id);
    const uint32_t expected = WalletApplicationId();
    if (app_id != expected) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"SQLiteDatabase: Unexpected application id. Expected %u, got %u"}, expected,
            app_id);
        return false;
    }
    const std::optional<int> user_ver =
        QueryPragmaInt(m_db, "user_version", "sqlite wallet schema version", error);
    if (!user_ver) return false;
    if (*user_ver != WALLET_SCHEMA_VERSION) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{
                "SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"},
            *user_ver, WALLET_SCHEMA_VERSION);
        return false;
    }

    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"SQLiteDatabase: Failed to prepare statement to verify database: %s"},
            sqlite3_errstr(ret));
        return false;
    }
    error.clear();
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            error = tinyformat::FormatBilingual(
                TranslatableFormat{"SQLiteDatabase: Failed to execute statement to verify database: %s"},
                sqlite3_errstr(ret));
            break;
        }
        const char* msg = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (!msg) {
            error = tinyformat::FormatBilingual(
                TranslatableFormat{"SQLiteDatabase: Failed to read database verification error: %s"},
                sqlite3_errstr(ret));
            break;
        }
        const std::string str_msg(msg);
        if (str_msg == "ok") continue;
        if (error.empty()) {
            error = BilingualFromLiteral(TranslatableLiteral{"Failed to verify database"});
            error += BilingualFromText("\n");
        }
        error += BilingualFromText(tinyformat::FormatToString("%s\n", str_msg));
    }
    sqlite3_finalize(stmt);
    return error.empty();
}

void SQLiteDatabase::Open()
{
    // Reopening memory would hand out an empty database.
    if (m_extra_open_flags & SQLITE_OPEN_MEMORY) {
        throw std::runtime_error("SQLiteDatabase: Cannot reopen an in-memory database");
    }
    Open(m_extra_open_flags);
}

void SQLiteDatabase::Open(int flags)
{
    if (m_db == nullptr) {
        if (!(flags & SQLITE_OPEN_MEMORY)) {
            HoldFolder();
            if (g_before_open_hook) g_before_open_hook();
            // Judged before the engine makes a file beside them too; judged
            // again on the file the engine opened, once it is locked.
            if (FileChangedSinceKilledSetUp(m_open_file)) throw ChangedSetUpFileError{};
            if (const auto refused{SideFileRefusal(m_open_file, m_must_create)}) {
                throw SideFileError{m_file + refused->first.substr(m_open_file.size()), refused->second};
            }
        }
        // A file held from its creation is there already: one that is gone
        // by now is not made again here, for nobody would hold that one. A
        // load opens only a file that is there: one that went (or whose
        // name leads elsewhere now) is refused, and nothing is left behind.
        const int create{m_lock_fd >= 0 || m_must_exist ? 0 : SQLITE_OPEN_CREATE};
        const bool memory{(flags & SQLITE_OPEN_MEMORY) != 0};
        if (!memory && g_layer_open) g_engine_open_path = m_open_file;
        // A creation's file is opened without following a link put at its
        // name meanwhile, which would make or write the file where it leads.
        g_engine_no_follow = m_must_create;
        g_engine_opened.reset();
        g_refused.reset();
        int ret = sqlite3_open_v2(memory ? m_file.c_str() : m_open_file.c_str(), &m_db,
                                  flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | create,
                                  memory ? nullptr : HELD_FOLDER_VFS);
        g_engine_open_path.clear();
        g_engine_no_follow = false;
        m_engine_file = g_engine_opened;
        if (ret != SQLITE_OK) {
            ThrowIfRefused();
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to enable extended result codes: %s\n", sqlite3_errstr(ret)));
        }
        // Tracing is decided once, at opening.
        if (ShouldLogTrace(KzLog::WALLETDB)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) LogAtWarning("Failed to enable SQL tracing for %s\n", FilePath());
        }
    }

    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error(
            "SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }
    // Opening has read no more than the file's header, unlocked as the
    // engine always reads it; the lock comes before the first statement,
    // which may play back a journal.
    if (!(flags & SQLITE_OPEN_MEMORY)) LockFile();
    // The engine has read no more than the header yet: the files beside
    // the file are judged before its first statement, which would play a
    // journal back into the file, remove it, or write over it.
    if (!(flags & SQLITE_OPEN_MEMORY)) {
        if (FileChangedSinceKilledSetUp(m_open_file)) throw ChangedSetUpFileError{};
        if (const auto refused{SideFileRefusal(m_open_file, m_must_create)}) {
            throw SideFileError{m_file + refused->first.substr(m_open_file.size()), refused->second};
        }
    }
    SetupMarkScope setup;
    if (!(flags & SQLITE_OPEN_MEMORY)) BeginSetupMark(setup);

    // Exclusive locking mode: the connection counts on being the file's only
    // user, which the object's lock makes it, and keeps its cache across
    // transactions.
    ApplyPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    // In that mode the journal is kept between transactions with only its
    // header cleared, holding the pages as they were before the last one:
    // an encryption's journal would keep the plain keys it replaced for as
    // long as the file stays beside the database. Cut to nothing at the end
    // of every transaction, it holds only what a transaction under way may
    // have to put back.
    ApplyPragma(m_db, "journal_size_limit", "0", "Failed to limit the journal's size");
    // The first transaction is also the first read of the file, so it is
    // where a file that is no database at all shows up.
    g_refused.reset();
    int ret = sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        // A journal left beside the file is opened here, to be played back.
        ThrowIfRefused();
        ThrowIfDamaged(ret);
        const int primary{ret & 0xff};
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            throw std::runtime_error(LockConflictError(fs::path{m_file}));
        }
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Unable to obtain an exclusive lock on the database: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", sqlite3_errstr(ret)));
    }

    ApplyPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");

    if (m_no_sync) {
        LogAtWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and "
                     "corruption may occur.\n");
        ApplyPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check_main_stmt{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1,
                             &check_main_stmt, nullptr);
    if (ret != SQLITE_OK) {
        // Preparing reads the schema, the first use of pages past the header.
        ThrowIfDamaged(ret);
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to prepare statement to check table existence: %s\n",
            sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check_main_stmt);
    const int finalized{sqlite3_finalize(check_main_stmt)};
    ThrowIfDamaged(ret);
    if (finalized != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to finalize statement checking table existence: %s\n",
            sqlite3_errstr(ret)));
    }
    if (ret == SQLITE_ROW) {
        // A set-up killed after its commit left its mark.
        if (!(flags & SQLITE_OPEN_MEMORY)) RemoveCreationMark(m_open_file);
        return;
    }
    if (ret != SQLITE_DONE) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to execute statement to check table existence: %s\n",
            sqlite3_errstr(ret)));
    }
    ThrowIfForeign();
    // The table and the header fields that mark the file as a wallet are
    // set in one transaction: a kill part-way leaves a file that is not
    // recognised as a wallet (and that a later creation sets up anew),
    // never a marked file whose table is missing, nor a table in a file
    // that would not be recognised again.
    ret = sqlite3_exec(m_db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to create new database: %s\n", sqlite3_errstr(ret)));
    }
    try {
        ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr,
                           nullptr, nullptr);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to create new database: %s\n", sqlite3_errstr(ret)));
        }
        ApplyPragma(m_db, "application_id",
                    tinyformat::FormatToString("%d", static_cast<int32_t>(WalletApplicationId())),
                    "Failed to set the application id");
        ApplyPragma(m_db, "user_version", tinyformat::FormatToString("%d", WALLET_SCHEMA_VERSION),
                    "Failed to set the wallet schema version");
        ret = sqlite3_exec(m_db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to create new database: %s\n", sqlite3_errstr(ret)));
        }
        setup.Done();
    } catch (const std::runtime_error&) {
        sqlite3_exec(m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        throw;
    }
}

SQLiteDatabase::SetupMarkScope::~SetupMarkScope()
{
    if (m_file.empty()) return;
    g_setup_file.clear();
    // A set-up given up leaves no mark when it left no journal with a byte
    // in it; a journal it left (emptied or to be played back) stays known
    // as this file's own, for the engine would remove it or play it back
    // at the next opening. Removing the file (HeldDatabaseFile) takes the
    // mark along.
    struct stat journal
    {
    };
    if (::lstat((m_file + "-journal").c_str(), &journal) != 0 || JournalIsEmptyFile(m_file))
        RemoveCreationMark(m_file);
}

void SQLiteDatabase::SetupMarkScope::Done()
{
    if (m_file.empty()) return;
    g_setup_file.clear();
    RemoveCreationMark(m_file);
    m_file.clear();
}

void SQLiteDatabase::BeginSetupMark(SetupMarkScope& setup)
{
    struct stat st
    {
    };
    if (m_lock_fd < 0 || ::fstat(m_lock_fd, &st) != 0) return;
    if (st.st_size != 0) {
        // A killed set-up's pages, which its journal takes away again: the
        // set-up runs anew under its mark.
        if (!JournalTiedToFile(m_open_file)) return;
        setup.m_file = m_open_file;
        g_setup_file = m_open_file;
        return;
    }
    // The file is empty: the engine's next writes set it up. Before the
    // first of them the mark names the file, so that the journal a kill
    // leaves is known for this file's own, and for no file put here later.
    const std::optional<BornFileIdentity> file{BornIdentityOfDescriptor(m_lock_fd)};
    const std::optional<CreationMark> there{ReadCreationMark(m_open_file)};
    if (!file || !there || there->file != *file) {
        const std::optional<BornFileIdentity> stale{there ? BornIdentityOf(CreationMarkPath(m_open_file))
                                                          : std::nullopt};
        if (!file || !WriteCreationMark(m_open_file, CreationMark{*file, std::nullopt}, stale)) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to create new database: its set-up mark '%s' could not be written "
                "(%s); nothing was written in the file",
                CreationMarkPath(m_file), SystemErrorText(errno)));
        }
    }
    setup.m_file = m_open_file;
    g_setup_file = m_open_file;
}

void SQLiteDatabase::ThrowIfForeign()
{
    bilingual_str error;
    const std::optional<int> application_id{
        QueryPragmaInt(m_db, "application_id", "the application id", error)};
    if (!application_id) throw std::runtime_error(error.untranslated);
    const std::optional<int> user_version{QueryPragmaInt(m_db, "user_version", "the user version", error)};
    if (!user_version) throw std::runtime_error(error.untranslated);
    sqlite3_stmt* stmt{nullptr};
    int ret{sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master LIMIT 1", -1, &stmt, nullptr)};
    std::optional<std::string> table;
    bool has_tables{false};
    if (ret == SQLITE_OK) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_ROW) {
            has_tables = true;
            if (const unsigned char* text{sqlite3_column_text(stmt, 0)})
                table = reinterpret_cast<const char*>(text);
        }
    }
    sqlite3_finalize(stmt);
    if (ret != SQLITE_ROW && ret != SQLITE_DONE) {
        ThrowIfDamaged(ret);
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to read the database's tables: %s\n", sqlite3_errstr(ret)));
    }
    if (const std::optional<std::string> description{
            ForeignDatabaseDescription(has_tables, table, static_cast<uint32_t>(*application_id),
                                       WalletApplicationId(), *user_version)}) {
        throw ForeignDatabaseError{*description};
    }
}

bool SQLiteDatabase::Backup(const std::string& dest) const
{
    const fs::path dest_path{fs::path{dest}};
    const fs::path name{dest_path.filename()};
    // A path that ends in a folder step names no file to write.
    if (name.empty() || name == "." || name == "..") return false;
    const compat::HeldFolder folder{
        compat::HeldFolder::Reach(dest_path.has_parent_path() ? dest_path.parent_path().native() : ".")};
    if (!folder.IsOpen()) return false;
    return bool{BackupInto(folder, name.native(), {})};
}

util::Result<void> SQLiteDatabase::BackupInto(const compat::HeldFolder& folder, const std::string& name,
                                              const BackupEntryCheck& came_back) const
{
    // The copy is made in memory and its bytes written through the held
    // folder, so no file of SQLite's own (a journal) appears beside the
    // destination and nothing is looked up by path.
    sqlite3* db_copy{nullptr};
    int res = sqlite3_open_v2(":memory:", &db_copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (res != SQLITE_OK) {
        sqlite3_close(db_copy);
        return util::Error{BilingualFromText(
            tinyformat::FormatToString("the copy cannot be started: %s", sqlite3_errstr(res)))};
    }
    sqlite3_backup* backup = sqlite3_backup_init(db_copy, "main", m_db, "main");
    if (!backup) {
        const std::string why{sqlite3_errmsg(m_db)};
        LogAtWarning("Unable to begin sqlite backup: %s\n", why);
        sqlite3_close(db_copy);
        return util::Error{BilingualFromText("the copy cannot be started: " + why)};
    }
    res = sqlite3_backup_step(backup, -1);
    if (res != SQLITE_DONE) {
        LogAtWarning("Unable to continue sqlite backup: %s\n", sqlite3_errstr(res));
        sqlite3_backup_finish(backup);
        sqlite3_close(db_copy);
        return util::Error{BilingualFromText(
            tinyformat::FormatToString("the copy was interrupted: %s", sqlite3_errstr(res)))};
    }
    res = sqlite3_backup_finish(backup);
    if (res != SQLITE_OK) {
        sqlite3_close(db_copy);
        return util::Error{BilingualFromText(
            tinyformat::FormatToString("the copy cannot be finished: %s", sqlite3_errstr(res)))};
    }
    sqlite3_int64 size{0};
    unsigned char* image{sqlite3_serialize(db_copy, "main", &size, 0)};
    sqlite3_close(db_copy);
    if (!image) return util::Error{BilingualFromText("the copy cannot be made: out of memory")};
    util::Result<void> written{WriteBackupFile(folder, name, {image, static_cast<size_t>(size)}, came_back)};
    // The image holds the wallet's keys.
    SecureWipe(image, static_cast<size_t>(size));
    sqlite3_free(image);
    return written;
}

bool SQLiteDatabase::Compact()
{
    return sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SQLiteDatabase::IsLinkEntry(const std::string& path)
{
    struct stat entry;
    return ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

compat::HeldFolder SQLiteDatabase::HoldLinkedFileFolder(const std::string& link, std::string& open_file) const
{
    const auto replaced = [&] { return ReplacedFileError{m_file}; };
    // The file the link leads to, held without being opened for reading.
    const int target{::open(link.c_str(), O_PATH | O_CLOEXEC)};
    if (target < 0) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to open database '%s': its link leads to no file it can open: %s", m_file,
            SystemErrorText(errno)));
    }
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(target)};
    const std::optional<std::string> where{compat::PathOfDescriptor(target)};
    ::close(target);
    if (!identity || !where) throw replaced();
    const fs::path file{*where};
    compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(file.parent_path()))};
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    if (!folder.IsOpen() || !through) throw replaced();
    open_file = *through + "/" + fs::PathToUtf8(file.filename());
    // The very file reached through the link, under a name of its own there
    // (no link again), or the open stops.
    if (IsLinkEntry(open_file) || compat::IdentityOf(open_file) != identity) throw replaced();
    return folder;
}

std::string SQLiteDatabase::CreationAtLinkError() const
{
    return tinyformat::FormatToString(
        "SQLiteDatabase: Failed to create database '%s': its file is a link; a new "
        "wallet is made only where no file is. Remove the link, or choose another "
        "path.",
        m_file);
}

void SQLiteDatabase::HoldFolder(const std::optional<std::string>& reach)
{
    if (m_folder.IsOpen()) return;
    if (!reach) EnsureDirectories(m_directory);
    // Reached once: the folder the path leads to now is the one every later
    // step works in, whatever a link on the path is made to name.
    compat::HeldFolder folder{compat::HeldFolder::Reach(reach ? *reach : fs::PathToUtf8(m_directory))};
    if (!folder.IsOpen()) {
        throw std::runtime_error(
            tinyformat::FormatToString("SQLiteDatabase: Failed to open database in directory '%s': %s",
                                       fs::PathToUtf8(m_directory), SystemErrorText(errno)));
    }
    // Without a path through the descriptor the file is opened by its own.
    std::optional<std::string> through{folder.PathThroughDescriptor()};
    const std::string name{fs::PathToUtf8(fs::path{m_file}.filename())};
    std::string open_file{through ? *through + "/" + name : m_file};
    if (m_must_create && IsLinkEntry(open_file)) throw std::runtime_error(CreationAtLinkError());
    if (through && IsLinkEntry(open_file)) {
        // A wallet file that is itself a link: the file it leads to now is
        // reached once, and its own folder held in its place, so that the
        // engine, its journal and the lock work on that file whatever the
        // link is made to name later.
        folder = HoldLinkedFileFolder(open_file, open_file);
        through = folder.PathThroughDescriptor();
    }
    if (!DirectoryIsWritable(through ? fs::path{*through} : m_directory)) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to open database in directory '%s': directory is not writable",
            fs::PathToUtf8(m_directory)));
    }
    m_folder = std::move(folder);
    m_open_file = open_file;
}

std::optional<std::string> SQLiteDatabase::HeldFolderPath() const
{
    if (!m_folder.IsOpen()) return std::nullopt;
    return m_folder.PathThroughDescriptor();
}

void SQLiteDatabase::LockFile()
{
    if (m_lock_fd >= 0) {
        CheckLockedFileIsNamed();
        return;
    }
    const int fd{compat::OpenFileForLock(m_open_file)};
    if (fd < 0) {
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Unable to obtain an exclusive lock on the database: %s\n",
            SystemErrorText(errno)));
    }
    if (!compat::TryLockFileRecords(fd)) {
        const int error{errno};
        compat::CloseLockFile(fd);
        if (compat::IsLockConflict(error)) {
            throw std::runtime_error(LockConflictError(fs::path{m_file}));
        }
        throw std::runtime_error(tinyformat::FormatToString(
            "SQLiteDatabase: Unable to obtain an exclusive lock on the database: %s\n",
            SystemErrorText(error)));
    }
    m_lock_fd = fd;
    CheckLockedFileIsNamed();
}

void SQLiteDatabase::CheckLockedFileIsNamed()
{
    // A file removed (or replaced) by its holder between this object's
    // opening and its lock would be used unlinked, and what is written
    // into it lost: the lock counts only while the path names its file.
    // Named through the held folder, the entry is the file the engine opened
    // there, unless it was replaced in that folder itself meanwhile.
    // A creation's name that became a link after the folder was held is
    // refused before anything is written where it leads.
    if (m_must_create && IsLinkEntry(m_open_file)) {
        UnlockFile();
        throw std::runtime_error(CreationAtLinkError());
    }
    // The lock is also checked against the file the engine opened itself,
    // where the file layer told it: a rename between the engine's opening
    // and the lock's would otherwise leave the two on different files.
    const std::optional<compat::FileIdentity> locked{compat::IdentityOfDescriptor(m_lock_fd)};
    // A creation in a file it found there takes only the file it judged.
    if (locked && locked == compat::IdentityOf(m_open_file) && (!m_engine_file || m_engine_file == locked) &&
        (!m_judged_file || m_judged_file == locked)) {
        struct stat file;
        if (::fstat(m_lock_fd, &file) != 0) {
            const int error{errno};
            UnlockFile();
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Unable to obtain an exclusive lock on the database: %s\n",
                SystemErrorText(error)));
        }
        // A file with another name too may be opened under that name by
        // another node, which this lock, taken under this name, does not
        // keep out once the names are renamed between them.
        if (file.st_nlink > 1) {
            UnlockFile();
            throw HardLinkedFileError{static_cast<unsigned long>(file.st_nlink), file.st_size == 0};
        }
        return;
    }
    UnlockFile();
    throw ReplacedFileError{m_file};
}

std::string LockConflictError(const fs::path& file)
{
    return tinyformat::FormatToString("%s The file '%s' is held locked by another program or another node.",
                                      LOCK_CONFLICT_ERROR, fs::PathToUtf8(file));
}

std::optional<compat::FileIdentity> SQLiteDatabase::OpenedFile() const
{
    if (m_db == nullptr || (m_extra_open_flags & SQLITE_OPEN_MEMORY)) return std::nullopt;
    if (m_engine_file) return m_engine_file;
    // Where the file layer could not tell, the locked file stands for it:
    // the lock was checked to be the file under the name just after the
    // engine opened it.
    if (m_lock_fd >= 0) return compat::IdentityOfDescriptor(m_lock_fd);
    return std::nullopt;
}

void SQLiteDatabase::UnlockFile() noexcept
{
    if (m_lock_fd < 0) return;
    compat::CloseLockFile(m_lock_fd);
    m_lock_fd = -1;
}

void SQLiteDatabase::Close()
{
    if (m_db != nullptr) {
        const int res = sqlite3_close(m_db);
        if (res != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(res)));
        }
        m_db = nullptr;
    }
    // Only once the connection is gone may another holder use the file.
    UnlockFile();
}

bool SQLiteDatabase::HasActiveTxn() { return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0; }

std::vector<fs::path> SQLiteDatabase::DataFiles() const
{
    return {m_directory / fs::path{m_file}, m_directory / fs::path{m_file + "-journal"}};
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::NewBatch() { return std::make_unique<SQLiteBatch>(*this); }

InMemoryWalletDatabase::InMemoryWalletDatabase()
    : SQLiteDatabase(fs::path{}, fs::path{":memory:"}, DatabaseOptions{}, SQLITE_OPEN_MEMORY)
{}

std::unique_ptr<InMemoryWalletDatabase> MakeInMemoryWalletDatabase()
{
    return std::make_unique<InMemoryWalletDatabase>();
}

std::unique_ptr<SQLiteDatabase> OpenSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error,
                                                   int held_lock_fd, const compat::HeldFolder* folder)
{
    try {
        const fs::path file = SQLiteFilePath(path);
        auto db =
            std::make_unique<SQLiteDatabase>(file.parent_path(), file, options, 0, held_lock_fd, folder);
        if (options.verify_on_open && !db->VerifyDatabase(error)) {
            status = DatabaseStatus::VerifyFailed;
            return nullptr;
        }
        status = DatabaseStatus::Success;
        return db;
    } catch (const DamagedFileError&) {
        // Reported like every other file that holds no readable wallet.
        status = DatabaseStatus::BadFormat;
        error = BilingualFromText(tinyformat::FormatToString(
            "Failed to load database path '%s'. Data is not in recognized format.", fs::PathToUtf8(path)));
        return nullptr;
    } catch (const ForeignDatabaseError& e) {
        status = DatabaseStatus::AlreadyExists;
        const fs::path file{SQLiteFilePath(path)};
        error = BilingualFromText(
            ForeignCreationFileError(fs::PathToUtf8(path.filename()), path, file,
                                     "a database of another program (" + e.m_description + ")"));
        return nullptr;
    } catch (const SideFileError& e) {
        status = DatabaseStatus::LoadFailed;
        error = BilingualFromText(tinyformat::FormatToString(
            "Cannot use the wallet \"%s\" at '%s': its %s '%s' was not left by this node for this file "
            "(opening the file would play it back into it, or remove it); nothing was read from it or "
            "written "
            "in it. Move it away, or choose another path, and try again.",
            fs::PathToUtf8(path), fs::PathToUtf8(path), e.m_what, e.m_file));
        return nullptr;
    } catch (const ChangedSetUpFileError&) {
        status = DatabaseStatus::LoadFailed;
        const std::string file{fs::PathToUtf8(SQLiteFilePath(path))};
        error = BilingualFromText(tinyformat::FormatToString(
            "Cannot use the wallet \"%s\" at '%s': its file '%s' was written in after the creation of a "
            "wallet "
            "that made it was stopped, and the journal '%s' that creation left beside it would be played "
            "back "
            "into it and take away what the file holds now; nothing was read from it or written in it. If "
            "the "
            "file is yours (a wallet or another database copied there), move that journal and the mark '%s' "
            "away, and load it again; if not, move the file away, and create the wallet again.",
            fs::PathToUtf8(path), fs::PathToUtf8(path), file, file + "-journal", CreationMarkPath(file)));
        return nullptr;
    } catch (const RefusedFileError& e) {
        status = DatabaseStatus::LoadFailed;
        error = RefusedWalletFileError(fs::PathToUtf8(path), path, e.m_refused);
        return nullptr;
    } catch (const HardLinkedFileError& e) {
        status = DatabaseStatus::LoadFailed;
        error = HardLinkedWalletError(fs::PathToUtf8(path), path, e.m_names, e.m_empty);
        return nullptr;
    } catch (const ReplacedFileError&) {
        status = DatabaseStatus::LoadFailed;
        error = BilingualFromText(tinyformat::FormatToString(
            "Cannot use the wallet \"%s\" at '%s': its file '%s' was removed or replaced while it was being "
            "opened (by another program, or another node); nothing was written in it. Look at the file, and "
            "load the wallet again.",
            fs::PathToUtf8(path), fs::PathToUtf8(path), fs::PathToUtf8(SQLiteFilePath(path))));
        return nullptr;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::LoadFailed;
        // The engine's texts end their lines for the log; a caller's text
        // (a command's error, the start's) is one sentence without it.
        std::string text{e.what()};
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        error = BilingualFromText(text);
        return nullptr;
    }
}

bilingual_str HardLinkedWalletError(const std::string& name, const fs::path& path, unsigned long names,
                                    bool empty)
{
    // An empty file holds no wallet: no backup of it can be made, nor is
    // one needed.
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot use the wallet \"%s\" at '%s': its file%s has %u names (hard links), so another node may "
        "use it under another name. Remove its other names%s, or choose another path.",
        name, fs::PathToUtf8(path), empty ? " (empty: it holds no wallet yet)" : "", names,
        empty ? "" : " (keep a copy with backupwallet instead)"));
}

std::optional<RefusedFile> TakeRefusedFile()
{
    std::optional<RefusedFile> refused{std::move(g_refused)};
    g_refused.reset();
    return refused;
}

bilingual_str RefusedWalletFileError(const std::string& name, const fs::path& path,
                                     const RefusedFile& refused)
{
    const std::string file{fs::PathToUtf8(path / fs::path{refused.file})};
    if (refused.names > 1) {
        return BilingualFromText(tinyformat::FormatToString(
            "Cannot use the wallet \"%s\" at '%s': its journal file '%s' has %u names (hard links), so "
            "another "
            "program or node may use it under another name; nothing was written in it. Remove its other "
            "names, "
            "or remove the journal if no copy of the wallet is being written, and load the wallet again.",
            name, fs::PathToUtf8(path), file, refused.names));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot use the wallet \"%s\" at '%s': its %sfile '%s' is %s, not a regular file; nothing was read "
        "from it or written in it. Remove it, or choose another path, and load the wallet again.",
        name, fs::PathToUtf8(path), refused.journal ? "journal " : "", file, refused.kind));
}

void SetSQLiteBeforeOpenHook(std::function<void()> hook) { g_before_open_hook = std::move(hook); }

std::string SQLiteLibraryVersion() { return std::string{sqlite3_libversion()}; }

std::string SQLiteDatabase::LastWriteFailure() const
{
    LockGuard lock{m_write_failure_mutex};
    return m_write_failure;
}

void SQLiteDatabase::NoteWriteFailure(int code)
{
    LockGuard lock{m_write_failure_mutex};
    m_write_failure = sqlite3_errstr(code);
}

} // namespace wallet
