#ifndef ZARNOCK_UTIL_LOGGING_LOGGING_H
#define ZARNOCK_UTIL_LOGGING_LOGGING_H

// The process-wide logger: categories and levels, the log entry and its line
// format, the write path with its early buffer, the debug log file, and the
// one log call (FormatAndLog) with the call forms that every statement uses.

#include <compat/files.h>
#include <compat/held_folder.h>
#include <compat/mounts.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/threads/sync.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/** The place of one log statement. Both members point to static data, so a
 *  copy stays valid after the statement has returned. */
struct LogCallSite
{
    /** Plain name of the enclosing function as it spells itself ("AddLocal",
     *  "operator()", "~AutoFile"). */
    std::string_view function;
    /** The compiler's record of the statement; a default-constructed one reads
     *  as file "" and line 0. */
    std::source_location location;
};

namespace KzLog {

using CategoryMask = uint64_t;

/** Debug categories, one bit each. ALL sets every bit, also those that belong
 *  to no category (23 and 31 to 63). */
enum LogFlags : CategoryMask {
    NONE = 0,
    NET = CategoryMask{1} << 0,
    TOR = CategoryMask{1} << 1,
    MEMPOOL = CategoryMask{1} << 2,
    HTTP = CategoryMask{1} << 3,
    BENCH = CategoryMask{1} << 4,
    ZMQ = CategoryMask{1} << 5,
    WALLETDB = CategoryMask{1} << 6,
    RPC = CategoryMask{1} << 7,
    ESTIMATEFEE = CategoryMask{1} << 8,
    ADDRMAN = CategoryMask{1} << 9,
    SELECTCOINS = CategoryMask{1} << 10,
    REINDEX = CategoryMask{1} << 11,
    CMPCTBLOCK = CategoryMask{1} << 12,
    RAND = CategoryMask{1} << 13,
    PRUNE = CategoryMask{1} << 14,
    PROXY = CategoryMask{1} << 15,
    MEMPOOLREJ = CategoryMask{1} << 16,
    COINDB = CategoryMask{1} << 17,
    QT = CategoryMask{1} << 18,
    LEVELDB = CategoryMask{1} << 19,
    VALIDATION = CategoryMask{1} << 20,
    I2P = CategoryMask{1} << 21,
    IPC = CategoryMask{1} << 22,
    BLOCKSTORAGE = CategoryMask{1} << 24,
    TXRECONCILIATION = CategoryMask{1} << 25,
    SCAN = CategoryMask{1} << 26,
    TXPACKAGES = CategoryMask{1} << 27,
    KERNEL = CategoryMask{1} << 28,
    PRIVATEBROADCAST = CategoryMask{1} << 29,
    MINING = CategoryMask{1} << 30,
    ALL = ~CategoryMask{0},
};

/** Severity; a higher value is more severe. */
enum class Level : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

/** The most severe level that may be set as a debug/trace threshold. */
inline constexpr Level MAX_THRESHOLD_LEVEL{Level::Info};

/** Name to flag, ordered byte-wise by name; the 30 categories only. */
extern const std::map<std::string, LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME;
/** Flag to name, the same pairs swapped. */
extern const std::unordered_map<CategoryMask, std::string> LOG_CATEGORIES_BY_FLAG;

/** One of the five level names, exactly; anything else gives no value. */
std::optional<Level> ParseLogLevel(std::string_view text);
/** The name of a level; a value outside Trace..Error stops the program. */
std::string LogLevelName(Level level);
/** "all" for ALL, else the table name of a single category flag; any other
 *  value (NONE, two bits, a bit of no category) stops the program. */
std::string LogCategoryName(LogFlags category);

/** The message with every control byte but the newline (0x00-0x1f, 0x7f)
 *  written as "\x" and two lowercase hex digits; other bytes unchanged. */
std::string EscapeLogText(std::string_view text);

/** A path as one line of text: a backslash written as two, a line break as
 *  "\n", every other control byte (0x00-0x1f, 0x7f) as "\x" and two
 *  lowercase hex digits; other bytes unchanged. A log's head and the record
 *  of its files name the data folder so, and errors show paths so. */
std::string EscapePathText(std::string_view text);
/** The path EscapePathText wrote as `text`; none for text it never writes
 *  (a lone backslash, an unknown escape). */
std::optional<std::string> UnescapePathText(std::string_view text);

struct CategoryState
{
    std::string category;
    bool active;
};

class LogRateLimiter;

/** A debug log file the logger made, as its record keeps it: its identity
 *  and, where the file system keeps one, its birth time (0: none), so that
 *  a later file that takes a freed inode is told from it; and the
 *  fingerprint of its first bytes (head_size 0: none yet), by which a copy
 *  of it (a data folder copied, a log restored from a backup) is known. An
 *  identity of zeros is none: the file of the data folder the record was
 *  copied from, known by its fingerprint only. */
struct MadeFile
{
    compat::FileIdentity identity;
    int64_t birth{0};
    uint64_t head_size{0};
    uint64_t head_hash{0};
    //! The path it was made at (the log's path); empty where the record
    //! does not tell it (a record of an earlier build).
    std::string path{};
    //! For a file of the data folder this one was copied from, which the
    //! record knows by its fingerprint since it was rewritten here: the
    //! identity the file has there (zeros: none), and the path of that
    //! folder. The very file, reached from here through a bind mount or a
    //! disk mounted in both folders, is that folder's, never this one's.
    compat::FileIdentity origin{};
    std::string origin_folder{};
};

/** Whether `text`, the whole text of a record of the debug log files, is
 *  written for the folder `folder` (its identity, and its birth time where
 *  both are known) and lists the file `file` by its identity (and birth
 *  time) as one that folder's node made or took. */
bool RecordListsFileOfFolder(std::string_view text, const MadeFile& folder, const MadeFile& file);

/** Why a debug log file was refused, for the way out a message offers. */
enum class LogFileRefusalKind {
    Other,
    //! Not in the record of the node's files, lying in its data folder:
    //! moved aside, the name is free for a new log.
    NotRecordedInside,
    //! The record itself cannot be used (a folder, a link, unreadable).
    RecordFault,
    //! A log the data folder this one was copied or restored from kept
    //! outside it: moved aside, the name is free for a new log of this one.
    CopiedFromFolderOutside,
    //! The record could not be saved: every path would be refused so, until
    //! the record can be written.
    RecordNotSaved,
    //! A log the record names outside a data folder that is a copy of one
    //! still mounted here (its disk cloned): the log is that folder's while
    //! it is there, and only another path is this one's.
    OfStillMountedFolder,
    //! The very file (by its identity) that the record lists as a log of
    //! the data folder this one was copied from, reached from this one: the
    //! log is that folder's wherever it is reached from, moving it would
    //! take it from that folder, and only another path is this one's.
    OfCopiedFromFolder,
    //! The very file (by its identity) that the record of another data
    //! folder, written for that folder, lists as its own log: a folder its
    //! lines name (a sibling copy, the copy this one was copied to). The
    //! log is that folder's wherever it is reached from, moving it or its
    //! other names would take it from that folder, and only another path
    //! is this one's.
    OfOtherFolder,
    //! A log on another disk than the data folder's while a clone of the
    //! data folder's disk is mounted too: the clone's node would take it as
    //! well, and only a path on the folder's own disk (or the clone's
    //! detach) is the way out.
    BesideMountedClone,
    //! A log outside the data folder, on another disk than its own, while
    //! the folder keeps no record and a folder with its very identity is
    //! mounted beside it: that folder's node may hold it, nothing proves it
    //! this one's, and only a new path (no file there yet) is the way out.
    BesideTwinWithoutRecord,
};

} // namespace KzLog

namespace util::log {
/** One log record, self-contained and independent of the logger's settings.
 *  Moved, never copied, from the log call into the logger. */
struct Entry
{
    KzLog::LogFlags category{KzLog::ALL};
    KzLog::Level level{KzLog::Level::Info};
    bool rate_limit{false};
    /** System wall clock at the call, nanoseconds since the Unix epoch. */
    int64_t timestamp{0};
    /** Mock time at the call in whole seconds; 0 when not mocked. */
    int64_t mocktime{0};
    /** Internal name of the calling thread; empty when it was never named. */
    std::string thread_name;
    LogCallSite call_site;
    std::string message;
};

/** An entry stamped now (wall clock, mock time, calling thread's name). */
Entry MakeEntry(const LogCallSite& call_site, KzLog::LogFlags category, KzLog::Level level, bool rate_limit,
                std::string message);
} // namespace util::log

/** The last step of every log call: drops the entry when the process-wide
 *  logger has no output, else hands it to Logger::Submit. */
void SubmitLogEntry(util::log::Entry entry);

namespace KzLog {

class Logger
{
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();
    using Callback = std::function<void(const std::string&)>;
    using CallbackHandle = std::list<Callback>::iterator;

    /** Bytes the early buffer may hold before it drops its oldest entries. */
    static constexpr uint64_t DEFAULT_BUFFER_LIMIT{1000000};
    /** ShrinkDebugFile keeps this many bytes from the end of the file... */
    static constexpr long RECENT_DEBUG_HISTORY_SIZE{10000000};
    /** ...when the file is larger than this. */
    static constexpr uintmax_t SHRINK_THRESHOLD{11000000};
    /** Model cost of the list element that holds one buffered entry. */
    static constexpr uint64_t BUFFER_ENTRY_OVERHEAD{160};

    // Output switches and line prefixes. Plain values that the start-up code
    // sets before logging starts.
    bool m_to_console{false};
    bool m_to_file{false};
    bool m_timestamps{true};
    bool m_time_micros{false};
    bool m_thread_names{false};
    bool m_source_locations{false};
    bool m_always_category_level{false};
    /** The debug log file; its text is UTF-8. */
    fs::path m_file_path;
    /** Why the debug log file open as `fd`, which was there before the
     *  logger opened it, is not to be written to (one of the program's own
     *  files, say), or none. Set by the start-up code before StartLogging;
     *  it runs under the logger's lock, so it must not log. */
    std::function<std::optional<std::string>(int fd)> m_file_refusal;
    /** The file in the node's data folder that records the identities of
     *  the debug log files this node made, by which an existing file at the
     *  log's path is told to be its own whatever its content; empty: none is
     *  kept, and such a file is judged by its content. Set by the start-up
     *  code only while the node holds its data folder. */
    fs::path m_made_files_record;
    /** With a record path but no record there yet: whether the data folder
     *  is new at this start, so that a file at the log's path cannot be a
     *  log of this node's (it is refused); else the folder was used by an
     *  earlier build, whose log inside it is judged by its content, and one
     *  outside it by whether its last start names this data folder. */
    bool m_data_folder_new{false};
    /** The node's network data folder (links resolved) and the text its
     *  start logs for it ("Using data directory"), the identity (and birth
     *  time) of that folder as the record names it, and the default log in
     *  it, which the first record of an earlier build's folder takes in
     *  when it reads as a log. Set with m_made_files_record. */
    fs::path m_data_folder;
    std::string m_data_folder_text;
    MadeFile m_data_folder_identity;
    fs::path m_default_log;
    /** The data folder that holds the network folder (links resolved): a
     *  file right in it (beside the network folder) is the node's as one in
     *  the network folder is. Empty: only the network folder counts. */
    fs::path m_data_folder_root;
    /** Reads this system's mount table, in which a data folder whose record
     *  names another device is looked for at its recorded device: there, it
     *  is a clone's. */
    std::function<std::optional<std::string>()> m_mount_table{compat::ReadMountTable};
    /** How many files the record keeps at most: entries of files the
     *  record knows by their fingerprint only go first, then the oldest,
     *  never the default log's or the one just recorded. */
    static constexpr size_t MADE_FILES_KEPT{512};
    /** What a new debug log file is named while it is made, before it is
     *  recorded and moved to the log's name: the log's name with this and a
     *  suffix of its own. One left by a kill is removed at the next open. */
    static constexpr std::string_view NEW_FILE_INFIX{".new-"};

    // ---- Write path ----

    /** Takes the lock and writes (or buffers) the entry. */
    void Submit(util::log::Entry entry);
    /** Replaces the rate limiter under the lock, releasing the previous one. */
    void SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter);
    /** Adds a sink that receives every finished line, under the logger's lock:
     *  a callback must not log. */
    CallbackHandle PushBackCallback(Callback callback);
    void DeleteCallback(CallbackHandle handle);
    /** The next write to the debug log file first reopens it (after the file
     *  was moved away, for example). May be called from any thread. */
    void RequestReopen() { m_reopen_requested = true; }
    /** Does a requested reopen now, when the file is open, rather than at
     *  the next write (from a thread that may take the lock). */
    void ReopenIfRequested();

    // ---- Debug log file and the end of buffering ----

    /** Ends buffering: opens the file when file output is on (false when that
     *  fails; the logger then stays buffering), reports a buffer overflow and
     *  replays the buffer. Must be called once while buffering. */
    bool StartLogging();
    /** True after StartLogging failed because a pipe or a device other than
     *  the null device is at m_file_path: it is refused unwritten. */
    bool LogFileNotRegular() const { return m_file_not_regular; }
    /** After StartLogging failed on a file it found and left unwritten: why
     *  it is not a log file of this program ("it is a folder", ...); empty
     *  otherwise. */
    const std::string& LogFileRefusal() const { return m_file_refusal_text; }
    /** What kind of refusal LogFileRefusal is. */
    LogFileRefusalKind LogFileRefusalCause() const { return m_file_refusal_kind; }
    /** After a refusal for a record that cannot be used, of a log outside
     *  the data folder on another disk than its own: where a folder with
     *  this one's very identity is mounted beside it (empty: nowhere). Its
     *  node may hold the log as its own: moving the record aside alone
     *  would not make the log this one's. */
    const std::string& RecordFaultTwin() const { return m_record_fault_twin; }
    /** Records the fingerprint of the first bytes of the debug log file now
     *  open (with the identity, and the data folder's) in the record of the
     *  node's files, when it is not there yet. Called once the start has
     *  written its first lines; a failed save is left to the next start. */
    void RecordLogHead();
    /** Cuts the file at m_file_path to its last RECENT_DEBUG_HISTORY_SIZE
     *  bytes when it is larger than SHRINK_THRESHOLD. */
    void ShrinkDebugFile();
    /** Turns console and file output off and starts logging without sinks. */
    bool DisableOutput();
    /** Back to the initial buffering state: file closed, callbacks removed,
     *  buffer emptied. Categories, levels, switches and limiter stay. */
    void ResetToBuffering();
    /** True while no debug category is enabled. */
    bool DefaultShrinkDebugFile() const { return m_categories.load(std::memory_order_relaxed) == NONE; }

    // ---- Categories and levels ----

    /** "", "1" and "all" give ALL, a table name its flag, "libevent" NONE
     *  (with a deprecation warning); anything else no value. */
    static std::optional<LogFlags> GetLogCategory(std::string_view text);
    void EnableCategory(LogFlags flag) { m_categories.fetch_or(flag, std::memory_order_relaxed); }
    void DisableCategory(LogFlags flag)
    {
        m_categories.fetch_and(~CategoryMask{flag}, std::memory_order_relaxed);
    }
    /** false (and no change) for a text that GetLogCategory refuses. */
    bool EnableCategory(std::string_view text);
    bool DisableCategory(std::string_view text);
    bool IsCategoryEnabled(LogFlags flag) const
    {
        return (m_categories.load(std::memory_order_relaxed) & flag) != 0;
    }
    CategoryMask GetCategoryMask() const { return m_categories.load(std::memory_order_relaxed); }

    /** Whether a line of this category and level is wanted. Info and above
     *  always are; for lower levels the disabled-category case is one atomic
     *  load and a bit test, the lock is taken only for enabled categories. */
    bool ShouldLog(LogFlags flag, Level level) const
    {
        if (level >= Level::Info) return true;
        if (!IsCategoryEnabled(flag)) return false;
        return level >= ThresholdFor(flag);
    }

    /** Sets the global threshold; refuses unknown texts and levels above Info. */
    bool SetLogLevel(std::string_view level_text);
    /** Sets the threshold of one category; refuses what GetLogCategory or
     *  SetLogLevel would refuse. "libevent" is accepted and stores nothing. */
    bool SetCategoryLogLevel(std::string_view category_text, std::string_view level_text);
    Level GetLogLevel() const { return m_level.load(std::memory_order_relaxed); }
    /** A copy of the per-category thresholds. */
    std::unordered_map<CategoryMask, Level> CategoryLevels() const;

    /** "info, debug, trace": the settable levels, most severe first. */
    static std::string LogLevelsText();
    /** Every category in name order with its enabled state. */
    std::vector<CategoryState> GetCategoryList() const;
    /** The category names in name order, joined by ", ". */
    std::string LogCategoriesText() const;

    // ---- Line format ----

    /** The complete line of an entry with the current switches, ending in a
     *  newline. */
    std::string FormatLine(const util::log::Entry& entry) const;
    /** The timestamp part with its trailing blank, or "" with timestamps off. */
    std::string TimestampText(int64_t timestamp_ns, int64_t mocktime) const;
    /** The bracketed category/level prefix with its trailing blank, or "". */
    std::string CategoryLevelPrefix(LogFlags category, Level level) const;

    // ---- Inspection (tests and diagnostics) ----
    uint64_t BufferUsage() const;
    uint64_t LinesDiscarded() const;
    size_t BufferedEntries() const;

private:
    friend void ::SubmitLogEntry(util::log::Entry entry);

    mutable Mutex m_lock;
    FILE* m_fileout GUARDED_BY(m_lock){nullptr};
    std::list<util::log::Entry> m_buffer GUARDED_BY(m_lock);
    bool m_buffering GUARDED_BY(m_lock){true};
    uint64_t m_buffer_limit GUARDED_BY(m_lock){DEFAULT_BUFFER_LIMIT};
    uint64_t m_buffer_usage GUARDED_BY(m_lock){0};
    uint64_t m_lines_discarded GUARDED_BY(m_lock){0};
    std::shared_ptr<LogRateLimiter> m_limiter GUARDED_BY(m_lock);
    std::unordered_map<CategoryMask, Level> m_category_levels GUARDED_BY(m_lock);
    std::atomic<Level> m_level{Level::Debug};
    std::atomic<CategoryMask> m_categories{NONE};
    std::list<Callback> m_print_callbacks GUARDED_BY(m_lock);
    std::atomic<bool> m_reopen_requested{false};
    bool m_file_not_regular{false};
    std::string m_file_refusal_text;
    LogFileRefusalKind m_file_refusal_kind{LogFileRefusalKind::Other};
    std::string m_record_fault_twin;
    //! The folder the debug log file was opened in, held open so that a
    //! reopen looks there, wherever that folder has been moved since, and
    //! the file's name in it.
    int m_file_dir GUARDED_BY(m_lock){-1};
    std::string m_file_name GUARDED_BY(m_lock);
    fs::path m_file_dir_path GUARDED_BY(m_lock);

    /** Opens the file `m_file_name` of the folder `m_file_dir` for appending
     *  when it may be written to: made there when absent, else a regular
     *  file (or the null device) that is none of `m_file_refusal`'s, held by
     *  no lock of another program and holding a log of this program, or
     *  `current` itself. Null with `why` set (or errno, the open's failure)
     *  otherwise; nothing is written to a refused file. */
    FILE* OpenJudgedFile(FILE* current, bool create, std::string& why, bool& not_regular)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Opens the folder of m_file_path as m_file_dir, unless it is open. */
    bool OpenFileFolder() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The file the shrink rewrote, which then holds a cut first line. */
    std::optional<std::pair<uint64_t, uint64_t>> m_shrunk_file GUARDED_BY(m_lock);
    /** Whether the head of the file open as `fd` reads like this program's log. */
    bool ReadsLikeLog(int fd) const;

    // ---- The record of the debug log files this node made ----

    /** The files read from m_made_files_record (none before the first look,
     *  an empty list for a record that cannot be used), whether a record was
     *  there, why it cannot be used (empty: it can), and whether it was
     *  written for another data folder than this one (this one is a copy,
     *  or was restored from a backup). */
    std::optional<std::vector<MadeFile>> m_made_files GUARDED_BY(m_lock);
    bool m_made_files_found GUARDED_BY(m_lock){false};
    std::string m_record_fault GUARDED_BY(m_lock);
    bool m_record_of_other_folder GUARDED_BY(m_lock){false};
    /** Written for this folder (its inode and birth time) on another device:
     *  the same disk attached elsewhere, or a clone of it. An outside log is
     *  then taken only by its content, when it names this data folder. */
    bool m_record_of_moved_folder GUARDED_BY(m_lock){false};
    //! The device the record's folder line names (for a moved folder).
    uint64_t m_record_folder_device GUARDED_BY(m_lock){0};
    //! The path the record names for the folder it was written for (empty:
    //! a record that names none).
    std::string m_record_folder_path GUARDED_BY(m_lock);
    //! Where the folder the record was written for is still mounted, while
    //! this one has its inode and birth time on another device: this one is
    //! a clone of its disk. Empty otherwise.
    std::string m_record_folder_mounted_at GUARDED_BY(m_lock);
    /** The folder the record lies in, held from the first look at the
     *  record (while the node holds that folder's lock): the record is read
     *  and saved there, wherever the folder's disk is moved since, never at
     *  a path that leads elsewhere by then. */
    compat::HeldFolder m_record_folder GUARDED_BY(m_lock);
    /** The path the record is read and saved by: through the held folder
     *  where the system gives such a path, else m_made_files_record. */
    std::string RecordPath() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The record's place now, for a text: where the held folder lies now. */
    std::string RecordPlaceText() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Where the record's folder `folder` is still mounted (see
     *  m_record_folder_mounted_at); empty where it is not. */
    std::string StillMountedRecordFolder(const MadeFile& folder) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Whether the record names the file open as `fd`, with the identity
     *  `file`: by its identity, by its inode and birth time on another
     *  device, or by its first lines. */
    bool RecordNamesFile(int fd, const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Why the existing file open as `fd` (the identity `file`, outside
     *  the data folder where not `inside`) is another node's although the
     *  record names a file like it, by the mount table: the record's file
     *  with its inode and birth time is still on the disk it was made on,
     *  and this one lies on a clone of that disk; or the record made it on
     *  the data folder's disk and it lies on another (see
     *  CopyOfDataDiskFileCause); or a clone of the data folder's disk is
     *  mounted beside it, whose node reads a record like this one's, and the
     *  file lies on neither disk (the nodes of both would take it in turn).
     *  None otherwise. */
    std::optional<std::string> CloneDiskCause(int fd, const MadeFile& file, bool inside)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Why the file `file` is another disk's copy of a file the record
     *  made on the data folder's disk (the same inode and birth time on
     *  another device than that disk has now, a clone's), or none. */
    std::optional<std::string> CopyOfDataDiskFileCause(const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The mounts m_mount_table reads (none where it cannot be read). */
    std::vector<compat::MountEntry> MountTable() const;
    /** Whether the file open as `fd`, with the identity `file`, is a file
     *  the record names at this log's path by its inode and birth time, on
     *  whichever device (its disk attached again at another number), and
     *  holds what that file held (or nothing), while the data folder is the
     *  one the record was written for, at the path it names. */
    bool IsRecordedFileAtItsPath(int fd, const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Whether `file`, open as `fd`, may be the record's entry `made` by
     *  the disks they lie on: an entry made on the disk of the folder the
     *  record was written for is on the device that folder has now, or is
     *  none. */
    bool OnTheFoldersDiskStill(int fd, const MadeFile& made, const MadeFile& file) const
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Whether `named`, a folder's name a log's line gives, names this data
     *  folder (as written raw by an earlier build, or escaped). */
    bool NamesThisFolder(const std::string& named) const;
    /** Whether the file open as `fd` lies on another mount than the data
     *  folder's root (by the mount table; false where it cannot be read). */
    bool OnAnotherMount(int fd) const;
    /** Whether the file open as `fd`, which the record's entry `made` names
     *  by an identity the file system may have given a new file (a birth
     *  time unknown), holds what that entry's file held. */
    bool HoldsRecordedContent(int fd, const MadeFile& made, const MadeFile& file)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Whether the file open as `fd` reads as this program's log and its
     *  first start names this data folder. */
    bool HeadNamesDataFolder(int fd) const;
    /** Whether the file open as `fd` is empty, holds the head the record's
     *  entry `made` fingerprinted, or, where `made` has no fingerprint,
     *  begins with a head that names this data folder. */
    bool HoldsRecordedHead(int fd, const MadeFile& made) const;
    /** Whether the record lists a file whose fingerprint it never got (a
     *  kill between the file's naming and its first lines' record). */
    bool HasEntryWithoutFingerprint() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Removes the record's temporary files a killed save left. */
    void RemoveLeftRecordFiles() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Reads the record once, and pins its saves to the file found there. */
    void LoadMadeFiles() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The entry the record holds for `file` by its identity, or null. */
    const MadeFile* FindMadeFile(const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    bool IsMadeFile(const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock) { return FindMadeFile(file); }
    /** Whether the first bytes of the file open as `fd` are those of a file
     *  the record holds: a copy of one of the node's logs. */
    bool HasRecordedHead(int fd) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Adds (or updates) `file` in the record and saves it whole, naming
     *  this data folder; false (errno set) when the save failed. */
    bool RecordMadeFile(const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The entry of the record that names the file with the identity
     *  `file` as one of the data folder this one was copied from (the
     *  record still written for that folder, or kept by its origin since),
     *  and the path of that folder (empty: the record names none); null
     *  where the file is no such folder's. */
    std::pair<const MadeFile*, std::string> OriginalFolderEntry(int fd, const MadeFile& file)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Why the file open as `fd` (`inside` this data folder or not) is a
     *  log of the data folder this one was copied from, or none. An outside
     *  file the record still written for that folder names is left to
     *  NotOwnLogCause's words for it. */
    std::optional<std::string> OriginalFolderLogCause(int fd, const MadeFile& file, bool inside)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** OriginalFolderLogCause for the file open as `fd` with the device
     *  and inode `identity`, where a record is kept and can be read; asked
     *  before any other refusal, whose way out could take the file from
     *  that folder. */
    std::optional<std::string> OriginalFolderLogCauseFirst(int fd, std::pair<uint64_t, uint64_t> identity)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Why the file open as `fd`, with the identity `file`, is the log of
     *  another data folder: a folder its lines name (a start's line, a tie
     *  line), none of this one, whose record of the debug log files is
     *  written for that folder (it names that folder's identity) and lists
     *  this very file as one it made or took. None for a file this
     *  folder's own record lists, and where no record is kept. Asked before
     *  any refusal whose way out (its other names removed, the file moved
     *  aside) would take the file from that folder. */
    std::optional<std::string> OtherFolderLogCause(int fd, const MadeFile& file)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Why the existing regular file open as `fd` is not this node's log,
     *  by the record or, without one, by its content; none when it is. */
    std::optional<std::string> NotOwnLogCause(int fd, const MadeFile& file) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Cuts `made` to MADE_FILES_KEPT entries, keeping the last one and the
     *  default log's. */
    void TrimMadeFiles(std::vector<MadeFile>& made) const;
    /** Adds to `made` the default log of an earlier build's folder when it
     *  reads as a log (and is not `taken`). */
    void AdoptDefaultLog(std::vector<MadeFile>& made, const MadeFile& taken) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Whether the file open as `fd` is empty and was never written since it
     *  was made (its change of content is its birth). */
    static bool NeverWritten(int fd);
    /** Whether the file open as `fd` is empty. */
    static bool IsEmpty(int fd);
    /** Whether the file open as `fd` lies in m_data_folder. */
    bool LiesInDataFolder(int fd) const;
    /** Whether the place `place` (links resolved) lies in m_data_folder. */
    bool LiesInDataFolderAt(const std::string& place) const;
    /** Where a folder with this data folder's very identity is mounted
     *  beside it (a clone of its disk, or the original of this clone),
     *  while a log at `place` on `device` lies on another disk than this
     *  folder's; empty otherwise. */
    std::string TwinBesideOutsideLog(const std::string& place, uint64_t device) const;
    /** Whether the last start logged in the file open as `fd` names this
     *  data folder (its "Using data directory" line). */
    bool NamesDataFolder(int fd) const;
    /** RecordLogHead for the file open now. */
    void RecordLogHeadLocked() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The line that names this data folder in a head the node gives its
     *  log (a cut's mark, a file a reopen made, a shrunk log), so that the
     *  head ties the log to its folder as a start's first lines do; empty
     *  without a record. */
    std::string FolderTieLine() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The data folder's name for a head or the record to give: the one
     *  the start used while the folder the node holds is still there, else
     *  the place the held folder has now. */
    std::string HeldFolderText() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Makes the log's file under a temporary name, records it, and gives it
     *  the log's name only while that is free: -1 with errno (EEXIST when an
     *  entry took the name meanwhile) or `why` set on failure. */
    int CreateRecordedFile(std::string& why) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Where neither an exclusive rename nor a link can give the new file
     *  the log's name: made there exclusively, and recorded at once. */
    int CreateRecordedFileInPlace(std::string& why) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Removes the recorded files a kill left under a temporary name. */
    void RemoveLeftNewFiles() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Puts the shrink's `kept` bytes at the log's path whole, with the
     *  permission bits `mode`, recorded before it takes the name. */
    compat::FileInstall InstallShrunkFile(const std::string& kept, unsigned mode)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);

    bool Enabled() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Buffers the entry or writes its line to every sink. */
    void LogPrint_(util::log::Entry entry) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The buffering branch of LogPrint_. */
    void BufferEntry(util::log::Entry entry) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The write to the debug log file, with a pending reopen. */
    void WriteToFile(const std::string& line) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Writes `bytes` to the open file after a line break when an earlier
     *  write left a line in part (a full disk), so that no line glues to a
     *  part of another; counts what was written in m_least_file_size and
     *  returns it (0 when the line break could not be written). */
    size_t WriteFileBytes(std::string_view bytes) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    //! Whether the open file ends in a line written in part.
    bool m_line_open GUARDED_BY(m_lock){false};
    /** Whether the open file's head got no fingerprint (it was empty when
     *  recorded: a full disk refused its first lines); the first write that
     *  reaches the file gives it one. */
    bool m_head_pending GUARDED_BY(m_lock){false};
    //! Whether the folder's line after a cut's mark is still to be written.
    bool m_tie_pending GUARDED_BY(m_lock){false};
    /** A cut whose mark the disk refused in whole or in part: the size the
     *  file held and the least size it had. Written whole, and its head
     *  recorded, at the next write that finds room. */
    std::optional<std::pair<uint64_t, uint64_t>> m_pending_cut GUARDED_BY(m_lock);
    /** Writes the pending cut's mark, records the head once it was written
     *  whole, and then the folder's line. */
    void WritePendingMark() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Writes a pending folder's line (after a cut's mark, or in a head
     *  left without a fingerprint, which is then recorded) once the disk
     *  takes it whole. */
    void WritePendingHead() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The least size the open debug log file has: its size when the node
     *  last looked, and what the node wrote to it since. A smaller file was
     *  cut (a rotation that copies and truncates). */
    uint64_t m_least_file_size GUARDED_BY(m_lock){0};
    /** Takes the open file's size as m_least_file_size (after an open). */
    void NoteFileSize() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Before a write: when the file is found cut shorter than the node
     *  wrote, writes a line with a random mark and records the fingerprint
     *  of the new first lines up to it. One fstat: the write after it is a
     *  system call of its own anyway (the file is unbuffered), and only a
     *  look at every write sees each cut before the lines after it land,
     *  whatever stops the node later (a kill too). */
    void NoteCutLog() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** A requested reopen of the debug log file, with a line that says how
     *  it went. */
    void ReopenLocked() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The per-category threshold, or the global one. */
    Level ThresholdFor(LogFlags flag) const LOCKS_EXCLUDED(m_lock);
    bool StartLoggingLocked() EXCLUSIVE_LOCKS_REQUIRED(m_lock);
};

} // namespace KzLog

/** Whether log lines that describe a peer include its address (-logips). Set
 *  once at start-up, before the threads that read it exist. */
extern bool g_log_ips;

/** The process-wide logger: created on first use and never destroyed, so that
 *  log calls from at-exit destructors still find it. */
inline KzLog::Logger& GetGlobalLogger()
{
    static KzLog::Logger* const logger{new KzLog::Logger()};
    return *logger;
}

inline bool ShouldLogDebug(KzLog::LogFlags flag)
{
    return GetGlobalLogger().ShouldLog(flag, KzLog::Level::Debug);
}
inline bool ShouldLogTrace(KzLog::LogFlags flag)
{
    return GetGlobalLogger().ShouldLog(flag, KzLog::Level::Trace);
}

/** The one log call: formats the message (a format error becomes the logged
 *  message instead of an exception), stamps the entry and submits it. Decides
 *  nothing about whether the line is wanted; the call forms below do. */
template<typename... Args>
void FormatAndLog(const LogCallSite& call_site, KzLog::LogFlags category, KzLog::Level level, bool rate_limit,
                  const char* fmt, const Args&... args)
{
    std::string message;
    try {
        message = tinyformat::FormatToString(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        message = "Error \"";
        message += e.what();
        message += "\" while formatting log message: ";
        message += fmt;
    }
    SubmitLogEntry(util::log::MakeEntry(call_site, category, level, rate_limit, std::move(message)));
}

/** The call site of the statement that expands this. */
#define KZ_LOG_CALL_SITE (LogCallSite{__func__, std::source_location::current()})

// The call forms. Info, warning and error lines carry ALL and are charged to
// the rate limiter. Debug and trace lines carry one category and are tested
// before any argument is evaluated, so a disabled one costs one atomic load.
#define LogAtLevel(category, level, rate_limit, ...)                                                         \
    FormatAndLog(KZ_LOG_CALL_SITE, (category), (level), (rate_limit), __VA_ARGS__)
#define LogAtInfo(...) LogAtLevel(KzLog::ALL, KzLog::Level::Info, true, __VA_ARGS__)
#define LogAtWarning(...) LogAtLevel(KzLog::ALL, KzLog::Level::Warning, true, __VA_ARGS__)
#define LogAtError(...) LogAtLevel(KzLog::ALL, KzLog::Level::Error, true, __VA_ARGS__)
#define LogAtDebug(category, ...)                                                                            \
    do {                                                                                                     \
        const KzLog::LogFlags kz_log_category_{category};                                                    \
        if (ShouldLogDebug(kz_log_category_)) {                                                              \
            LogAtLevel(kz_log_category_, KzLog::Level::Debug, false, __VA_ARGS__);                           \
        }                                                                                                    \
    } while (0)
#define LogAtTrace(category, ...)                                                                            \
    do {                                                                                                     \
        const KzLog::LogFlags kz_log_category_{category};                                                    \
        if (ShouldLogTrace(kz_log_category_)) {                                                              \
            LogAtLevel(kz_log_category_, KzLog::Level::Trace, false, __VA_ARGS__);                           \
        }                                                                                                    \
    } while (0)

#endif // ZARNOCK_UTIL_LOGGING_LOGGING_H
