#include <util/logging/logging.h>

#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/base/syserror.h>
#include <util/files/held_marks.h>

#include <compat/clock.h>
#include <util/logging/ratelimit.h>
#include <util/threads/threadnames.h>
#include <util/time/time.h>

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace KzLog {

namespace {
/** The categories in bit order; the two maps below are built from it. */
constexpr std::pair<const char*, LogFlags> CATEGORY_NAMES[]{
    {"net", NET},
    {"tor", TOR},
    {"mempool", MEMPOOL},
    {"http", HTTP},
    {"bench", BENCH},
    {"zmq", ZMQ},
    {"walletdb", WALLETDB},
    {"rpc", RPC},
    {"estimatefee", ESTIMATEFEE},
    {"addrman", ADDRMAN},
    {"selectcoins", SELECTCOINS},
    {"reindex", REINDEX},
    {"cmpctblock", CMPCTBLOCK},
    {"rand", RAND},
    {"prune", PRUNE},
    {"proxy", PROXY},
    {"mempoolrej", MEMPOOLREJ},
    {"coindb", COINDB},
    {"qt", QT},
    {"leveldb", LEVELDB},
    {"validation", VALIDATION},
    {"i2p", I2P},
    {"ipc", IPC},
    {"blockstorage", BLOCKSTORAGE},
    {"txreconciliation", TXRECONCILIATION},
    {"scan", SCAN},
    {"txpackages", TXPACKAGES},
    {"kernel", KERNEL},
    {"privatebroadcast", PRIVATEBROADCAST},
    {"mining", MINING},
};

std::unordered_map<CategoryMask, std::string> FlagsToNames()
{
    std::unordered_map<CategoryMask, std::string> by_flag;
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        const bool inserted{by_flag.emplace(flag, name).second};
        assert(inserted);
    }
    return by_flag;
}

/** Allocation model of a text: what its characters cost on the heap. */
uint64_t TextMemoryUsage(const std::string& text)
{
    const char* object{reinterpret_cast<const char*>(&text)};
    const bool inline_storage{text.data() >= object && text.data() < object + sizeof(text)};
    if (inline_storage) return 0;
    const uint64_t n{text.capacity()};
    if (n == 0) return 0;
    return (n + 31) & ~uint64_t{15};
}

uint64_t EntryMemoryUsage(const util::log::Entry& entry)
{
    return Logger::BUFFER_ENTRY_OVERHEAD + TextMemoryUsage(entry.message) +
           TextMemoryUsage(entry.thread_name);
}

/** Appends ".%06dZ" with the microseconds, as printf would write them (a time
 *  before 1970 gives a negative count, which keeps its sign inside the six
 *  characters). */
void AppendMicros(std::string& text, int64_t micros)
{
    const bool negative{micros < 0};
    const std::string digits{std::to_string(negative ? -micros : micros)};
    const size_t width{negative ? size_t{5} : size_t{6}};
    text += '.';
    if (negative) text += '-';
    if (digits.size() < width) text.append(width - digits.size(), '0');
    text += digits;
    text += 'Z';
}

/** Opens the file with a stdio mode; null on failure, also for a path whose
 *  text is not valid UTF-8, so that no log call ever throws for it. */
FILE* OpenLogFile(const fs::path& path, const char* mode, bool* refused_kind = nullptr)
{
    // The appending and reading opens never wait on a pipe, and refuse one
    // (or a device other than the null device, to which appending is
    // harmless) unused.
    if (std::string_view{mode} == "a") {
        bool not_regular{false};
        try {
            FILE* const file{compat::OpenFileForAppending(fs::PathToUtf8(path), not_regular)};
            if (refused_kind) *refused_kind = not_regular;
            return file;
        } catch (const std::filesystem::filesystem_error& e) {
            errno = e.code().value();
            return nullptr;
        }
    }
    if (std::string_view{mode} == "r") {
        std::string why;
        try {
            return compat::OpenRegularFileForReading(fs::PathToUtf8(path), why);
        } catch (const std::filesystem::filesystem_error& e) {
            errno = e.code().value();
            return nullptr;
        }
    }
    try {
        return fs::OpenFile(path, mode);
    } catch (const std::filesystem::filesystem_error& e) {
        errno = e.code().value();
        return nullptr;
    }
}

void WriteToConsole(const std::string& line) { fwrite(line.data(), 1, line.size(), stdout); }

void CloseKeepingErrno(int fd)
{
    const int error{errno};
    ::close(fd);
    errno = error;
}

/** Opens the entry `name` of the folder `dir` for appending (and reading,
 *  where that is allowed, so that its head can be looked at), links
 *  followed, never waiting on a pipe. With `create` an absent entry is made
 *  (`created` set), never cutting or replacing one that appears meanwhile.
 *  -1 with errno on failure; EEXIST when the name stays taken by an entry
 *  that cannot be opened (a link that leads nowhere). */
int OpenEntryForAppending(int dir, const std::string& name, bool create, bool& created)
{
    created = false;
    constexpr int COMMON_FLAGS{O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY};
    for (int attempt{0};; ++attempt) {
        int fd;
        do {
            fd = ::openat(dir, name.c_str(), O_RDWR | COMMON_FLAGS);
            if (fd < 0 && errno == EACCES) fd = ::openat(dir, name.c_str(), O_WRONLY | COMMON_FLAGS);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != ENOENT || !create) return fd;
        do {
            fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | COMMON_FLAGS, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST || attempt == 2) return fd;
    }
}

/** Whether `text` begins with a timestamp as a log line writes it:
 *  "YYYY-MM-DDTHH:MM:SSZ", or with six digits of microseconds before the Z. */
bool StartsWithTimestamp(std::string_view text)
{
    constexpr std::string_view FORM{"dddd-dd-ddTdd:dd:dd"};
    const auto digit{[](char c) { return c >= '0' && c <= '9'; }};
    if (text.size() < FORM.size() + 1) return false;
    for (size_t i{0}; i < FORM.size(); ++i) {
        if (FORM[i] == 'd' ? !digit(text[i]) : text[i] != FORM[i]) return false;
    }
    text.remove_prefix(FORM.size());
    if (text.starts_with('.')) {
        if (text.size() < 8) return false;
        for (size_t i{1}; i < 7; ++i) {
            if (!digit(text[i])) return false;
        }
        text.remove_prefix(7);
    }
    return text.starts_with('Z');
}

/** Whether `text` begins as a timed log line does: its timestamp, after the
 *  mark "[*] " some lines begin with. */
bool StartsAsLogLine(std::string_view text)
{
    if (text.starts_with("[*] ")) text.remove_prefix(4);
    return StartsWithTimestamp(text);
}

/** Whether the open file `fd` is held by a lock of another open file
 *  description (another program's, as a running node marks its files): a
 *  probe with an exclusive lock that never waits, released at once. */
bool HeldByLock(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

/** Where the open folder or file `fd` lies now, for a message. */
std::string PlaceOf(int fd, const std::string& name = {})
{
    const std::optional<std::string> path{compat::PathOfDescriptor(fd)};
    if (!path) return "(a place that cannot be told)";
    return name.empty() ? *path : *path + "/" + name;
}
} // namespace

const std::map<std::string, LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME{std::begin(CATEGORY_NAMES),
                                                                          std::end(CATEGORY_NAMES)};
const std::unordered_map<CategoryMask, std::string> LOG_CATEGORIES_BY_FLAG{FlagsToNames()};

std::optional<Level> ParseLogLevel(std::string_view text)
{
    if (text == "trace") return Level::Trace;
    if (text == "debug") return Level::Debug;
    if (text == "info") return Level::Info;
    if (text == "warning") return Level::Warning;
    if (text == "error") return Level::Error;
    return std::nullopt;
}

std::string LogLevelName(Level level)
{
    switch (level) {
    case Level::Trace:
        return "trace";
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    }
    assert(false);
}

std::string LogCategoryName(LogFlags category)
{
    if (category == ALL) return "all";
    const auto it{LOG_CATEGORIES_BY_FLAG.find(category)};
    assert(it != LOG_CATEGORIES_BY_FLAG.end());
    return it->second;
}

namespace {
bool IsPrintable(unsigned char byte) { return (byte >= 0x20 || byte == '\n') && byte != 0x7f; }

/** Appends the escaped text, copying runs of printable bytes at once. */
void AppendEscaped(std::string& out, std::string_view text)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    size_t run_start{0};
    for (size_t i{0}; i < text.size(); ++i) {
        const auto byte{static_cast<unsigned char>(text[i])};
        if (IsPrintable(byte)) continue;
        out.append(text, run_start, i - run_start);
        const char escaped[4]{'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
        out.append(escaped, sizeof(escaped));
        run_start = i + 1;
    }
    out.append(text, run_start, text.size() - run_start);
}
} // namespace

std::string EscapeLogText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

// ---- Categories and levels ----

std::optional<LogFlags> Logger::GetLogCategory(std::string_view text)
{
    if (text.empty() || text == "1" || text == "all") return ALL;
    const auto it{LOG_CATEGORIES_BY_NAME.find(text)};
    if (it != LOG_CATEGORIES_BY_NAME.end()) return it->second;
    if (text == "libevent") {
        LogAtWarning("The logging category `%s` is deprecated, does nothing, and will be removed in a future "
                     "version",
                     std::string{text});
        return NONE;
    }
    return std::nullopt;
}

bool Logger::EnableCategory(std::string_view text)
{
    const auto flag{GetLogCategory(text)};
    if (!flag) return false;
    EnableCategory(*flag);
    return true;
}

bool Logger::DisableCategory(std::string_view text)
{
    const auto flag{GetLogCategory(text)};
    if (!flag) return false;
    DisableCategory(*flag);
    return true;
}

Level Logger::ThresholdFor(LogFlags flag) const
{
    LockGuard lock{m_lock};
    const auto it{m_category_levels.find(flag)};
    return it == m_category_levels.end() ? m_level.load(std::memory_order_relaxed) : it->second;
}

bool Logger::SetLogLevel(std::string_view level_text)
{
    const auto level{ParseLogLevel(level_text)};
    if (!level || *level > MAX_THRESHOLD_LEVEL) return false;
    m_level.store(*level, std::memory_order_relaxed);
    return true;
}

bool Logger::SetCategoryLogLevel(std::string_view category_text, std::string_view level_text)
{
    // The category lookup may log (for "libevent"), so it runs before the lock.
    const auto flag{GetLogCategory(category_text)};
    if (!flag) return false;
    const auto level{ParseLogLevel(level_text)};
    if (!level || *level > MAX_THRESHOLD_LEVEL) return false;
    if (*flag != NONE) {
        LockGuard lock{m_lock};
        m_category_levels[*flag] = *level;
    }
    return true;
}

std::unordered_map<CategoryMask, Level> Logger::CategoryLevels() const
{
    LockGuard lock{m_lock};
    return m_category_levels;
}

std::string Logger::LogLevelsText()
{
    return LogLevelName(Level::Info) + ", " + LogLevelName(Level::Debug) + ", " + LogLevelName(Level::Trace);
}

std::vector<CategoryState> Logger::GetCategoryList() const
{
    std::vector<CategoryState> list;
    list.reserve(LOG_CATEGORIES_BY_NAME.size());
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        list.push_back(CategoryState{name, IsCategoryEnabled(flag)});
    }
    return list;
}

std::string Logger::LogCategoriesText() const
{
    std::string text;
    for (const auto& state : GetCategoryList()) {
        if (!text.empty()) text += ", ";
        text += state.category;
    }
    return text;
}

// ---- Line format ----

std::string Logger::TimestampText(int64_t timestamp_ns, int64_t mocktime) const
{
    if (!m_timestamps) return {};
    const int64_t seconds{timestamp_ns / 1000000000};
    std::string text{FormatUtcTimestamp(seconds)};
    if (m_time_micros && !text.empty()) {
        text.pop_back();
        AppendMicros(text, (timestamp_ns - seconds * 1000000000) / 1000);
    }
    if (mocktime > 0) {
        text += " (mocktime: " + FormatUtcTimestamp(mocktime) + ")";
    }
    text += ' ';
    return text;
}

std::string Logger::CategoryLevelPrefix(LogFlags category, Level level) const
{
    if (category == NONE) category = ALL;
    const bool show_category{m_always_category_level || category != ALL};
    if (!show_category && level == Level::Info) return {};

    std::string prefix{"["};
    if (show_category) prefix += LogCategoryName(category);
    if (m_always_category_level || !show_category || level != Level::Debug) {
        if (show_category) prefix += ':';
        prefix += LogLevelName(level);
    }
    prefix += "] ";
    return prefix;
}

std::string Logger::FormatLine(const util::log::Entry& entry) const
{
    std::string line{TimestampText(entry.timestamp, entry.mocktime)};
    if (m_thread_names) {
        line += '[';
        line += entry.thread_name.empty() ? std::string_view{"unknown"} : std::string_view{entry.thread_name};
        line += "] ";
    }
    if (m_source_locations) {
        std::string_view file{entry.call_site.location.file_name()};
        if (file.size() > 1 && file.starts_with("./")) file.remove_prefix(2);
        line += '[';
        line += file;
        line += ':';
        line += std::to_string(entry.call_site.location.line());
        line += "] [";
        line += entry.call_site.function;
        line += "] ";
    }
    line += CategoryLevelPrefix(entry.category, entry.level);
    // Only the final newline ends the line: each other one is followed by
    // an indent, so that no part of a message (a path given from outside,
    // say) can start a line of its own that reads like another entry.
    std::string_view message{entry.message};
    if (message.ends_with('\n')) message.remove_suffix(1);
    for (size_t start{0};;) {
        const size_t end{message.find('\n', start)};
        AppendEscaped(line, message.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        line += "\n  ";
        start = end + 1;
    }
    line += '\n';
    return line;
}

Logger::~Logger()
{
    if (m_file_dir >= 0) ::close(m_file_dir);
}

// ---- Write path ----

bool Logger::Enabled() const
{
    return m_buffering || m_to_console || m_to_file || !m_print_callbacks.empty();
}

void Logger::Submit(util::log::Entry entry)
{
    LockGuard lock{m_lock};
    LogPrint_(std::move(entry));
}

void Logger::SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter)
{
    std::shared_ptr<LogRateLimiter> previous;
    {
        LockGuard lock{m_lock};
        previous = std::exchange(m_limiter, std::move(limiter));
    }
    // The previous limiter is released here, outside the lock.
}

Logger::CallbackHandle Logger::PushBackCallback(Callback callback)
{
    LockGuard lock{m_lock};
    m_print_callbacks.push_back(std::move(callback));
    return std::prev(m_print_callbacks.end());
}

void Logger::DeleteCallback(CallbackHandle handle)
{
    LockGuard lock{m_lock};
    m_print_callbacks.erase(handle);
}

void Logger::BufferEntry(util::log::Entry entry)
{
    m_buffer_usage += EntryMemoryUsage(entry);
    m_buffer.push_back(std::move(entry));
    while (m_buffer_usage > m_buffer_limit) {
        if (m_buffer.empty()) {
            m_buffer_usage = 0;
            break;
        }
        m_buffer_usage -= EntryMemoryUsage(m_buffer.front());
        m_buffer.pop_front();
        ++m_lines_discarded;
    }
}

void Logger::ReopenIfRequested()
{
    LockGuard lock{m_lock};
    if (m_fileout && m_to_file && m_reopen_requested.exchange(false)) ReopenLocked();
}

void Logger::WriteToFile(const std::string& line)
{
    assert(m_fileout != nullptr);
    if (m_reopen_requested.exchange(false)) ReopenLocked();
    fwrite(line.data(), 1, line.size(), m_fileout);
}

void Logger::ReopenLocked()
{
    {
        // The name is looked up in the folder the log was opened in, which
        // is where it is now even after that folder was moved, and taken
        // only when it is free (the log was moved away, as log rotation
        // does), this log itself, or a file that may be a log of this
        // program's: never another program's file that came to that name.
        std::string why;
        bool not_regular{false};
        FILE* const reopened{OpenJudgedFile(m_fileout, /*create=*/true, why, not_regular)};
        std::string note;
        if (reopened) {
            if (reopened != m_fileout) {
                setbuf(reopened, nullptr);
                util::ClearHeldMark("log");
                fclose(m_fileout);
                m_fileout = reopened;
                // The file now open is the one marked as this node's log.
                util::MarkHeldDescriptor("log", fileno(m_fileout));
            }
            note =
                tinyformat::FormatToString("Debug log file reopened: %s", PlaceOf(m_file_dir, m_file_name));
        } else {
            if (why.empty()) why = not_regular ? "it is not a regular file" : SystemErrorText(errno);
            note = tinyformat::FormatToString(
                "Debug log file not reopened at %s: %s; nothing is written there, and the log goes on in %s.",
                PlaceOf(m_file_dir, m_file_name), why, PlaceOf(fileno(m_fileout)));
        }
        const std::string note_line{
            FormatLine(util::log::MakeEntry(LogCallSite{__func__, std::source_location::current()}, ALL,
                                            Level::Info, /*rate_limit=*/false, std::move(note)))};
        fwrite(note_line.data(), 1, note_line.size(), m_fileout);
        if (m_to_console) WriteToConsole(note_line);
    }
}

void Logger::LogPrint_(util::log::Entry entry)
{
    if (m_buffering) {
        BufferEntry(std::move(entry));
        return;
    }

    std::string line{FormatLine(entry)};
    bool suppressed{false};
    if (entry.rate_limit && m_limiter) {
        switch (m_limiter->Charge(entry.call_site, line)) {
        case LogRateLimiter::Status::NewlySuppressed:
            LogPrint_(util::log::MakeEntry(
                LogCallSite{__func__, std::source_location::current()}, ALL, Level::Warning,
                /*rate_limit=*/false,
                tinyformat::FormatToString(
                    "Excessive logging detected from %s:%d (%s): >%d bytes logged during the last time "
                    "window of "
                    "%is. Suppressing logging to disk from this source location until time window resets. "
                    "Console logging unaffected. Last log entry.",
                    entry.call_site.location.file_name(), entry.call_site.location.line(),
                    entry.call_site.function, m_limiter->MaxBytes(), m_limiter->Window().count())));
            break;
        case LogRateLimiter::Status::StillSuppressed:
            suppressed = true;
            break;
        case LogRateLimiter::Status::Allowed:
            break;
        }
    }
    if (m_limiter && m_limiter->SuppressionActive()) line.insert(0, "[*] ");

    if (m_to_console) {
        WriteToConsole(line);
        fflush(stdout);
    }
    for (const auto& callback : m_print_callbacks) {
        callback(line);
    }
    if (m_to_file && !suppressed) WriteToFile(line);
}

// ---- Debug log file ----

bool Logger::StartLogging()
{
    // A failed open leaves the system's reason in errno for the caller's
    // message; releasing the lock must not change it.
    int open_error{0};
    {
        LockGuard lock{m_lock};
        if (StartLoggingLocked()) return true;
        open_error = errno;
    }
    errno = open_error;
    return false;
}

bool Logger::OpenFileFolder()
{
    // While logging, the folder the file was opened in stays the one.
    if (m_file_dir >= 0 && (m_fileout || m_file_dir_path == m_file_path)) return true;
    if (m_file_dir >= 0) {
        ::close(m_file_dir);
        m_file_dir = -1;
    }
    m_file_dir_path = m_file_path;
    try {
        const fs::path folder{m_file_path.has_parent_path() ? m_file_path.parent_path() : fs::path{"."}};
        m_file_name = fs::PathToUtf8(m_file_path.filename());
        int fd;
        do {
            fd = ::open(fs::PathToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        m_file_dir = fd;
    } catch (const std::filesystem::filesystem_error& e) {
        errno = e.code().value();
        return false;
    }
    return m_file_dir >= 0;
}

FILE* Logger::OpenJudgedFile(FILE* current, bool create, std::string& why, bool& not_regular)
{
    why.clear();
    not_regular = false;
    if (!OpenFileFolder()) return nullptr;
    bool created{false};
    const int fd{OpenEntryForAppending(m_file_dir, m_file_name, create, created)};
    if (fd < 0) {
        if (errno == EISDIR) {
            why = "it is a folder";
        } else if (errno == ENXIO) {
            not_regular = true;
        } else if (errno == EEXIST) {
            why = "it is a symbolic link that leads to no file";
        }
        return nullptr;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        CloseKeepingErrno(fd);
        return nullptr;
    }
    const std::pair<uint64_t, uint64_t> identity{status.st_dev, status.st_ino};
    struct stat current_status;
    if (current && ::fstat(fileno(current), &current_status) == 0 &&
        std::pair<uint64_t, uint64_t>{current_status.st_dev, current_status.st_ino} == identity) {
        ::close(fd);
        return current;
    }
    if (!S_ISREG(status.st_mode) && !compat::IsNullDevice(status)) {
        not_regular = true;
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    if (!created && S_ISREG(status.st_mode)) {
        // Judged by the open descriptor: the file the name reached through
        // any link is the one looked at and, when it passes, written to.
        std::optional<std::string> refusal;
        if (m_file_refusal) refusal = m_file_refusal(fd);
        if (!refusal && !util::MarkedHere(fd) && HeldByLock(fd)) refusal = util::HeldByOthersLockText();
        if (!refusal && m_shrunk_file != identity && !ReadsLikeLog(fd)) {
            refusal = "it holds something other than a log of this node";
        }
        if (refusal) {
            why = std::move(*refusal);
            ::close(fd);
            return nullptr;
        }
    }
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        CloseKeepingErrno(fd);
        return nullptr;
    }
    FILE* const file{::fdopen(fd, "a")};
    if (!file) CloseKeepingErrno(fd);
    return file;
}

bool Logger::ReadsLikeLog(int fd) const
{
    char head[4096];
    ssize_t read;
    do {
        read = ::pread(fd, head, sizeof(head), 0);
    } while (read < 0 && errno == EINTR);
    // A file this program may only write to cannot be looked at.
    if (read < 0) return errno == EBADF;
    std::string_view text{head, static_cast<size_t>(read)};
    // Each start of logging begins with blank lines.
    const size_t first{text.find_first_not_of('\n')};
    if (first == std::string_view::npos) return true;
    text.remove_prefix(first);
    if (StartsAsLogLine(text)) return true;
    if (m_timestamps) return false;
    if (text.starts_with("[*] ")) text.remove_prefix(4);
    // Lines without timestamps are text whose controls were escaped.
    for (const char c : text) {
        if (!IsPrintable(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool Logger::StartLoggingLocked()
{
    assert(m_buffering);
    assert(m_fileout == nullptr);

    if (m_to_file) {
        assert(!m_file_path.empty());
        m_file_refusal_text.clear();
        m_fileout = OpenJudgedFile(nullptr, /*create=*/true, m_file_refusal_text, m_file_not_regular);
        if (!m_fileout) return false;
        setbuf(m_fileout, nullptr);
        // Marked, so that another program can tell a running node's log.
        util::MarkHeldDescriptor("log", fileno(m_fileout));
        fwrite("\n\n\n\n\n", 1, 5, m_fileout);
    }

    m_buffering = false;
    if (m_lines_discarded > 0) {
        // Named after the public entry point, which callers see in the log.
        LogPrint_(util::log::MakeEntry(
            LogCallSite{"StartLogging", std::source_location::current()}, ALL, Level::Info,
            /*rate_limit=*/false,
            tinyformat::FormatToString("Early logging buffer overflowed, %d log lines discarded.",
                                       m_lines_discarded)));
    }

    while (!m_buffer.empty()) {
        const std::string line{FormatLine(m_buffer.front())};
        m_buffer.pop_front();
        if (m_to_file) fwrite(line.data(), 1, line.size(), m_fileout);
        if (m_to_console) WriteToConsole(line);
        for (const auto& callback : m_print_callbacks) {
            callback(line);
        }
    }
    m_buffer_usage = 0;
    if (m_to_console) fflush(stdout);
    return true;
}

namespace {

//! How far into the kept bytes a shrink looks for a line that begins as a
//! log line does: past it, lines without a time (a run with timestamps off
//! wrote them) are kept from the first line break on.
constexpr size_t SHRINK_LINE_SEARCH{64 * 1024};

//! What a shrink keeps of the last bytes `tail` of a log: from the first
//! line within its first SHRINK_LINE_SEARCH bytes that begins as a log line
//! does (its time first, with `timestamps`), else from the first line after
//! a break; all of it when it holds no break.
std::string_view KeptTailOfShrink(std::string_view tail, bool timestamps)
{
    const size_t first_break{tail.find('\n')};
    if (first_break == std::string_view::npos) return tail;
    for (size_t at{first_break}; timestamps && at != std::string_view::npos && at < SHRINK_LINE_SEARCH;
         at = tail.find('\n', at + 1)) {
        const std::string_view line{tail.substr(at + 1)};
        if (StartsAsLogLine(line)) return line;
    }
    return tail.substr(first_break + 1);
}

} // namespace

void Logger::ShrinkDebugFile()
{
    LockGuard lock{m_lock};
    assert(!m_file_path.empty());

    // Only a file the log may be written to is cut: the start refuses any
    // other, unchanged.
    std::string why;
    bool not_regular{false};
    FILE* const judged{OpenJudgedFile(nullptr, /*create=*/false, why, not_regular)};
    if (!judged) return;
    struct stat status;
    const bool regular{::fstat(fileno(judged), &status) == 0 && S_ISREG(status.st_mode)};
    fclose(judged);
    if (!regular) return;

    FILE* file{OpenLogFile(m_file_path, "r")};
    std::error_code ec;
    uintmax_t size{fs::file_size(m_file_path, ec)};
    if (ec) size = 0;

    if (file && size > SHRINK_THRESHOLD) {
        std::vector<char> tail(RECENT_DEBUG_HISTORY_SIZE, 0);
        if (fseek(file, -RECENT_DEBUG_HISTORY_SIZE, SEEK_END)) {
            LogPrint_(util::log::MakeEntry(LogCallSite{__func__, std::source_location::current()}, ALL,
                                           Level::Warning, /*rate_limit=*/true,
                                           "Failed to shrink debug log file: fseek(...) failed"));
            fclose(file);
            return;
        }
        const size_t read{fread(tail.data(), 1, tail.size(), file)};
        fclose(file);
        // The kept tail begins at the first line of its own: a later start
        // judges the file's head, which would otherwise be part of a line
        // (or of a message's inner line).
        const std::string_view kept_tail{KeptTailOfShrink(std::string_view{tail.data(), read}, m_timestamps)};
        // Kept from lines without a time (a run with timestamps off wrote
        // them), the log begins with a line of this start's that says so:
        // a later start takes the file as this node's log by its head.
        std::string kept{kept_tail};
        if (m_timestamps && kept_tail.size() < read && !StartsAsLogLine(kept_tail)) {
            kept = TimestampText(compat::RealTimeNanoseconds(), 0) +
                   "Debug log file shrunk: the lines below are the last part of the earlier log\n" + kept;
        }

        struct stat name_status;
        if (::lstat(m_file_path.c_str(), &name_status) == 0 && S_ISREG(name_status.st_mode)) {
            // Put in place whole: a kill during the write leaves the log as
            // it was, not its first part.
            const compat::FileInstall installed{
                compat::ReplaceRegularFile(fs::PathToUtf8(m_file_path), kept, name_status.st_mode & 07777)};
            if (installed != compat::FileInstall::Installed) {
                LogPrint_(util::log::MakeEntry(
                    LogCallSite{__func__, std::source_location::current()}, ALL, Level::Warning,
                    /*rate_limit=*/true,
                    tinyformat::FormatToString("Failed to shrink debug log file: %s could not be replaced "
                                               "(%s); it is kept as it is and "
                                               "grows on",
                                               fs::PathToUtf8(m_file_path),
                                               installed == compat::FileInstall::Failed
                                                   ? SystemErrorText(errno)
                                                   : std::string{"another file came to its name"})));
            } else if (struct stat shrunk; ::lstat(m_file_path.c_str(), &shrunk) == 0) {
                // This start knows the file as one it cut, whatever its head.
                m_shrunk_file = std::pair<uint64_t, uint64_t>{shrunk.st_dev, shrunk.st_ino};
            }
            return;
        }
        // A log reached through a link is cut in the file the link leads
        // to, which stays where the user put it.
        FILE* const out{OpenLogFile(m_file_path, "w")};
        if (out) {
            fwrite(kept.data(), 1, kept.size(), out);
            m_shrunk_file = std::pair<uint64_t, uint64_t>{status.st_dev, status.st_ino};
            fclose(out);
        }
    } else if (file) {
        fclose(file);
    }
}

bool Logger::DisableOutput()
{
    {
        LockGuard lock{m_lock};
        assert(m_buffering);
        assert(m_print_callbacks.empty());
    }
    m_to_file = false;
    m_to_console = false;
    return StartLogging();
}

void Logger::ResetToBuffering()
{
    LockGuard lock{m_lock};
    m_buffering = true;
    if (m_fileout) {
        util::ClearHeldMark("log");
        fclose(m_fileout);
        m_fileout = nullptr;
    }
    if (m_file_dir >= 0) {
        ::close(m_file_dir);
        m_file_dir = -1;
    }
    m_file_name.clear();
    m_shrunk_file.reset();
    m_print_callbacks.clear();
    m_buffer_limit = DEFAULT_BUFFER_LIMIT;
    m_buffer_usage = 0;
    m_lines_discarded = 0;
    m_buffer.clear();
}

uint64_t Logger::BufferUsage() const
{
    LockGuard lock{m_lock};
    return m_buffer_usage;
}

uint64_t Logger::LinesDiscarded() const
{
    LockGuard lock{m_lock};
    return m_lines_discarded;
}

size_t Logger::BufferedEntries() const
{
    LockGuard lock{m_lock};
    return m_buffer.size();
}

} // namespace KzLog

bool g_log_ips{false};

namespace util::log {
Entry MakeEntry(const LogCallSite& call_site, KzLog::LogFlags category, KzLog::Level level, bool rate_limit,
                std::string message)
{
    Entry entry;
    entry.category = category;
    entry.level = level;
    entry.rate_limit = rate_limit;
    entry.timestamp = compat::RealTimeNanoseconds();
    entry.mocktime = CurrentMockTime().count();
    entry.thread_name = util::GetInternalThreadName();
    entry.call_site = call_site;
    entry.message = std::move(message);
    return entry;
}
} // namespace util::log

void SubmitLogEntry(util::log::Entry entry)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    bool enabled;
    {
        LockGuard lock{logger.m_lock};
        enabled = logger.Enabled();
    }
    if (!enabled) return;
    logger.Submit(std::move(entry));
}
