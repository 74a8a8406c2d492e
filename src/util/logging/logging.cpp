#include <util/logging/logging.h>

#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/base/syserror.h>
#include <util/files/held_marks.h>

#include <compat/clock.h>
#include <util/files/path_text.h>
#include <util/logging/mounted_folder.h>
#include <util/logging/ratelimit.h>
#include <util/threads/threadnames.h>
#include <util/time/time.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <tuple>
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

/** Makes the entry `name` of the folder `dir`, new, for appending (never
 *  one already there, nor through a link at the name). -1 with errno on
 *  failure. */
int CreateEntryForAppending(int dir, const std::string& name)
{
    int fd;
    do {
        fd = ::openat(dir, name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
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

//! The first line of the record of the debug log files a node made; the
//! line "folder" and three numbers names the data folder it was written
//! for (device, inode, birth time), "folder at" and a path (escaped) the
//! path of that folder, each line "at" and a path the path of the files on
//! the lines after it, each other line one file: device, inode, birth time,
//! and the size and hash of its first bytes. An earlier build skips the
//! lines of paths, which hold no numbers.
constexpr std::string_view MADE_FILES_HEAD{"# debug log files this node made (device inode)\n"};
constexpr std::string_view FOLDER_LINE_START{"folder "};
constexpr std::string_view PATH_LINE_START{"at "};
//! A line "was" and two numbers after a file's line: the identity that file
//! has in the data folder this one was copied from; "was at" and a path
//! before it: the path of that folder. An earlier build skips both.
constexpr std::string_view ORIGIN_LINE_START{"was "};
//! A record longer than this is no record of this program's.
constexpr size_t MADE_FILES_MAX_SIZE{64 * 1024};

//! Up to five numbers parted by single blanks; none for any other text.
std::optional<std::vector<uint64_t>> ParseNumbers(std::string_view line)
{
    std::vector<uint64_t> numbers;
    const char* at{line.data()};
    const char* const last{line.data() + line.size()};
    while (numbers.size() < 5) {
        uint64_t number;
        const auto parsed{std::from_chars(at, last, number)};
        if (parsed.ec != std::errc{}) return std::nullopt;
        numbers.push_back(number);
        if (parsed.ptr == last) return numbers;
        if (*parsed.ptr != ' ') return std::nullopt;
        at = parsed.ptr + 1;
    }
    return std::nullopt;
}

MadeFile MadeFileOfNumbers(const std::vector<uint64_t>& numbers)
{
    MadeFile file;
    file.identity = compat::FileIdentity{numbers[0], numbers[1]};
    if (numbers.size() > 2) file.birth = static_cast<int64_t>(numbers[2]);
    if (numbers.size() > 4) {
        file.head_size = numbers[3];
        file.head_hash = numbers[4];
    }
    return file;
}

//! Reads a line of a file's origin (ORIGIN_LINE_START taken off) into the
//! file `last` or, for a path, into `origin_folder`; a line that does not
//! read so is skipped, as is one that follows no file's line.
void ReadOriginLine(std::string_view line, MadeFile* last, std::string& origin_folder)
{
    if (line.starts_with(PATH_LINE_START)) {
        origin_folder = UnescapePathText(line.substr(PATH_LINE_START.size())).value_or("");
        return;
    }
    const std::optional<std::vector<uint64_t>> numbers{ParseNumbers(line)};
    if (!last || !numbers || numbers->size() != 2) return;
    last->origin = compat::FileIdentity{(*numbers)[0], (*numbers)[1]};
    last->origin_folder = origin_folder;
}

//! The lines of the origin of `file` (none where it has none), after its
//! own; the folder's path only where it differs from `origin_folder`, the
//! last one written.
std::string OriginLines(const MadeFile& file, std::string& origin_folder)
{
    if (file.origin.inode == 0) return {};
    std::string text;
    if (file.origin_folder != origin_folder) {
        text += std::string{ORIGIN_LINE_START} + std::string{PATH_LINE_START} +
                EscapePathText(file.origin_folder) + "\n";
        origin_folder = file.origin_folder;
    }
    return text + tinyformat::FormatToString("%s%d %d\n", std::string{ORIGIN_LINE_START}, file.origin.device,
                                             file.origin.inode);
}

//! The files of a record's text and the data folder it names (none: a
//! record of an earlier build, which named none); lines that are no two to
//! five numbers are skipped.
std::pair<std::vector<MadeFile>, std::optional<MadeFile>> ParseMadeFiles(std::string_view text)
{
    std::vector<MadeFile> made;
    std::optional<MadeFile> folder;
    std::string folder_path;
    std::string files_path;
    std::string origin_folder;
    while (!text.empty()) {
        const size_t end{std::min(text.find('\n'), text.size())};
        std::string_view line{text.substr(0, end)};
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with(ORIGIN_LINE_START)) {
            ReadOriginLine(line.substr(ORIGIN_LINE_START.size()), made.empty() ? nullptr : &made.back(),
                           origin_folder);
            continue;
        }
        const bool folder_line{line.starts_with(FOLDER_LINE_START)};
        if (folder_line) line.remove_prefix(FOLDER_LINE_START.size());
        if (line.starts_with(PATH_LINE_START)) {
            // A path that does not read back is no path: the files under it
            // are told by their identity and fingerprint alone.
            std::string path{UnescapePathText(line.substr(PATH_LINE_START.size())).value_or("")};
            (folder_line ? folder_path : files_path) = std::move(path);
            continue;
        }
        const std::optional<std::vector<uint64_t>> numbers{ParseNumbers(line)};
        if (!numbers || numbers->size() < 2) continue;
        if (folder_line) {
            folder = MadeFileOfNumbers(*numbers);
        } else {
            made.push_back(MadeFileOfNumbers(*numbers));
            made.back().path = files_path;
        }
    }
    if (folder) folder->path = std::move(folder_path);
    return {std::move(made), folder};
}

std::string MadeFilesText(const MadeFile& folder, const std::vector<MadeFile>& made)
{
    std::string text{MADE_FILES_HEAD};
    text += tinyformat::FormatToString("%s%d %d %d\n", std::string{FOLDER_LINE_START}, folder.identity.device,
                                       folder.identity.inode, folder.birth);
    if (!folder.path.empty()) {
        text += std::string{FOLDER_LINE_START} + std::string{PATH_LINE_START} + EscapePathText(folder.path) +
                "\n";
    }
    // Rotations make their files at one path: a path line only where it
    // changes keeps the record small.
    std::string files_path;
    std::string origin_folder;
    for (const MadeFile& file : made) {
        if (file.path != files_path) {
            text += std::string{PATH_LINE_START} + EscapePathText(file.path) + "\n";
            files_path = file.path;
        }
        text += tinyformat::FormatToString("%d %d %d %d %d\n", file.identity.device, file.identity.inode,
                                           file.birth, file.head_size, file.head_hash);
        text += OriginLines(file, origin_folder);
    }
    return text;
}

//! The same file: one identity (none of zeros), and one birth time where
//! both are known.
bool SameMadeFile(const MadeFile& a, const MadeFile& b)
{
    return a.identity.inode != 0 && a.identity == b.identity &&
           (a.birth == 0 || b.birth == 0 || a.birth == b.birth);
}

//! How the folder a record was written for is the one it lies in now.
enum class FolderMatch {
    //! One identity, device included, and one birth time where both are
    //! known.
    Same,
    //! One inode and one birth time (both known) on another device: the
    //! same disk attached at another device number, or a clone of the disk,
    //! which nothing in the folder tells apart.
    Moved,
    //! Another folder: a copy, or one restored from a backup, has an inode
    //! or a birth time of its own.
    Other,
};

FolderMatch MatchFolder(const MadeFile& recorded, const MadeFile& now)
{
    if (recorded.birth != 0 && now.birth != 0) {
        if (recorded.identity.inode != now.identity.inode || recorded.birth != now.birth)
            return FolderMatch::Other;
        return recorded.identity.device == now.identity.device ? FolderMatch::Same : FolderMatch::Moved;
    }
    return recorded.identity == now.identity ? FolderMatch::Same : FolderMatch::Other;
}

//! How many first bytes of a log its fingerprint covers at most.
constexpr size_t HEAD_LOOK_SIZE{64 * 1024};
//! Without a start line in its first HEAD_LOOK_SIZE bytes, how many
//! first bytes the fingerprint covers.
constexpr size_t HEAD_PLAIN_SIZE{4096};
//! The start line that names the data folder.
constexpr std::string_view DATA_FOLDER_LINE{"Using data directory "};
//! The line the node writes when it finds its log cut shorter than it wrote
//! (a rotation that copies and truncates), followed by a random mark: the
//! new first lines hold no start line, and this one makes them the node's.
constexpr std::string_view CUT_MARK_LINE{
    "Debug log file cut shorter than this node wrote; its new first lines "
    "are marked "};
//! The line that names the data folder in a head the node gives its log
//! in the middle of a run (a cut's mark, a file a reopen made, a shrunk
//! log), as the start's "Using data directory" line does in its first lines.
constexpr std::string_view FOLDER_TIE_LINE{"Debug log file of the data directory "};

//! The first up to `size` bytes of the file open as `fd`.
std::string ReadHead(int fd, size_t size)
{
    std::string head(size, '\0');
    size_t done{0};
    while (done < size) {
        const ssize_t read{::pread(fd, head.data() + done, size - done, static_cast<off_t>(done))};
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        done += static_cast<size_t>(read);
    }
    head.resize(done);
    return head;
}

//! 64-bit FNV-1a: the fingerprint tells copies of the node's own logs from
//! other files by chance, not against one made to match (whoever can read
//! the record can read the log it fingerprints).
uint64_t HashOf(std::string_view bytes)
{
    uint64_t hash{14695981039346656037ULL};
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

//! The end (past its line break) of the first whole line of `head` that
//! holds `text`, or npos.
size_t EndOfLineWith(std::string_view head, std::string_view text)
{
    const size_t line{head.find(text)};
    if (line == std::string_view::npos) return std::string_view::npos;
    const size_t end{head.find('\n', line)};
    return end == std::string_view::npos ? end : end + 1;
}

//! The fingerprint of a log's head `head` (its first HEAD_LOOK_SIZE bytes,
//! or all of a shorter file): its bytes up to and including the first
//! "Using data directory" line, which follows the start's time and names
//! the data folder, so that the logs of two nodes (which never hold one
//! folder at once) differ even when both started in the same second, or
//! the first line of the mark a node writes when it finds its log cut
//! (random, so as much its own), whichever comes first; its first
//! HEAD_PLAIN_SIZE bytes without either (a log shrunk, or emptied by a
//! rotation while no node ran on it). Size 0 for an empty file.
std::pair<uint64_t, uint64_t> HeadFingerprint(std::string_view head)
{
    size_t size{std::min(EndOfLineWith(head, DATA_FOLDER_LINE), EndOfLineWith(head, CUT_MARK_LINE))};
    if (size == std::string_view::npos) size = std::min(head.size(), HEAD_PLAIN_SIZE);
    return {size, size == 0 ? 0 : HashOf(head.substr(0, size))};
}

//! 64 random bits for the mark of a cut log: the pid and the time mixed in
//! keep two nodes' marks apart even where the random device is weak.
uint64_t CutMarkNumber()
{
    std::random_device device;
    const uint64_t random{(uint64_t{device()} << 32) ^ uint64_t{device()}};
    return random ^ HashOf(tinyformat::FormatToString("%d %d", static_cast<long>(::getpid()),
                                                      compat::RealTimeNanoseconds()));
}

//! The file open as `fd` (of any kind, O_PATH too) as a record keeps it.
std::optional<MadeFile> MadeFileOf(int fd)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fd)};
    if (!identity) return std::nullopt;
    return MadeFile{*identity, compat::BirthTimeOfDescriptor(fd).value_or(0)};
}

//! A temporary name beside `name` that this process has not used yet.
std::string NewFileName(const std::string& name)
{
    static std::atomic<uint64_t> count{0};
    return tinyformat::FormatToString("%s%s%d-%d-%d", name, std::string{Logger::NEW_FILE_INFIX},
                                      static_cast<long>(::getpid()), ++count,
                                      compat::RealTimeNanoseconds() % 1000000000);
}

//! The file at `path` (never a link's target) as a record keeps it.
std::optional<MadeFile> MadeFileAt(const fs::path& path)
{
    int fd;
    do {
        fd = ::open(fs::PathToUtf8(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::optional<MadeFile> file{MadeFileOf(fd)};
    ::close(fd);
    return file;
}

//! Whether `name` is `prefix` and the temporary suffix NewFileName gives
//! ("pid-count-nanoseconds") of a process that no longer runs.
bool IsNameOfEndedProcess(const std::string& name, const std::string& prefix)
{
    const std::string_view suffix{std::string_view{name}.substr(prefix.size())};
    long pid{0};
    const auto parsed{std::from_chars(suffix.data(), suffix.data() + suffix.size(), pid)};
    if (parsed.ec != std::errc{} || parsed.ptr == suffix.data() + suffix.size() || *parsed.ptr != '-' ||
        pid <= 0)
        return false;
    if (pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

/** Where the open folder or file `fd` lies now, for a message. */
std::string PlaceOf(int fd, const std::string& name = {})
{
    const std::optional<std::string> path{compat::PathOfDescriptor(fd)};
    if (!path) return "(a place that cannot be told)";
    return name.empty() ? *path : *path + "/" + name;
}

/** Gives `visit` the parts of the file open as `fd` from its end back, as
 *  far as a log a shrink keeps and a little more and no further than
 *  `floor` bytes from its start, each overlapping the one before it by more
 *  than a line's start; ends where `visit` returns true, or at a part that
 *  cannot be read. */
void VisitPartsFromEnd(int fd, off_t floor, const std::function<bool(const std::string&)>& visit)
{
    struct stat status;
    if (::fstat(fd, &status) != 0) return;
    constexpr off_t PART{1024 * 1024};
    constexpr off_t OVERLAP{4096};
    constexpr off_t LOOK_BACK{4 * Logger::RECENT_DEBUG_HISTORY_SIZE};
    const off_t size{status.st_size};
    for (off_t end{size}; end > floor && size - end < LOOK_BACK; end -= PART - OVERLAP) {
        const off_t start{std::max<off_t>(0, end - PART)};
        std::string part(static_cast<size_t>(end - start), '\0');
        size_t done{0};
        while (done < part.size()) {
            const ssize_t read{
                ::pread(fd, part.data() + done, part.size() - done, start + static_cast<off_t>(done))};
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) return;
            done += static_cast<size_t>(read);
        }
        if (visit(part) || start == 0) return;
    }
}

//! How many folders' names FolderNamesIn gives at most: a log names its
//! own folder and those it was copied from, seldom more.
constexpr size_t FOLDER_NAMES_KEPT{32};

//! The names (as the lines write them) of the data folders the lines of the
//! file open as `fd` name, each once: the start lines and tie lines of its
//! head and of its last part, as far back as a log a shrink keeps and a
//! little more, read in parts that overlap by more than a line's start.
std::vector<std::string> FolderNamesIn(int fd)
{
    std::vector<std::string> names;
    const auto collect{[&](std::string_view part) {
        for (const std::string_view text : {DATA_FOLDER_LINE, FOLDER_TIE_LINE}) {
            for (size_t at{part.find(text)}; at != std::string_view::npos; at = part.find(text, at + 1)) {
                const size_t begin{at + text.size()};
                const size_t end{part.find('\n', begin)};
                if (end == std::string_view::npos) break;
                std::string name{part.substr(begin, end - begin)};
                if (names.size() < FOLDER_NAMES_KEPT && std::ranges::find(names, name) == names.end())
                    names.push_back(std::move(name));
            }
        }
    }};
    collect(ReadHead(fd, HEAD_LOOK_SIZE));
    VisitPartsFromEnd(fd, static_cast<off_t>(HEAD_LOOK_SIZE), [&](const std::string& part) {
        collect(part);
        return false;
    });
    return names;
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

std::string EscapePathText(std::string_view text)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte{static_cast<unsigned char>(c)};
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            const char escaped[4]{'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
            out.append(escaped, sizeof(escaped));
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> UnescapePathText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i{0}; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        if (text[i] == '\\') {
            out += '\\';
        } else if (text[i] == 'n') {
            out += '\n';
        } else if (text[i] == 'x' && i + 2 < text.size()) {
            unsigned value{0};
            const auto parsed{std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16)};
            if (parsed.ec != std::errc{} || parsed.ptr != text.data() + i + 3) return std::nullopt;
            out += static_cast<char>(value);
            i += 2;
        } else {
            return std::nullopt;
        }
    }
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
    NoteCutLog();
    WritePendingMark();
    WritePendingHead();
    (void)WriteFileBytes(line);
}

size_t Logger::WriteFileBytes(std::string_view bytes)
{
    if (bytes.empty()) return 0;
    // A line a full disk took in part is ended first: the next line then
    // begins a line of its own, and is read as one.
    if (m_line_open) {
        if (fwrite("\n", 1, 1, m_fileout) != 1) return 0;
        ++m_least_file_size;
        m_line_open = false;
    }
    // What was written, not what was asked: a full disk writes part of a
    // line or none, and the file is then no shorter than the node wrote.
    const size_t written{fwrite(bytes.data(), 1, bytes.size(), m_fileout)};
    m_least_file_size += written;
    if (written > 0) m_line_open = bytes[written - 1] != '\n';
    return written;
}

std::string Logger::HeldFolderText() const
{
    // The held folder's name now, where its disk was moved to another mount
    // point since the start: the start's name may lead to another folder by
    // then (a clone's mounted at the old place), which a head or a record
    // naming it would tie the log to. One that no longer reaches the held
    // folder (it was removed) tells nothing better than the start's.
    if (m_record_folder.IsOpen()) {
        const std::optional<std::string> now{compat::PathOfDescriptor(m_record_folder.Descriptor())};
        const std::optional<compat::FileIdentity> held{
            compat::IdentityOfDescriptor(m_record_folder.Descriptor())};
        if (now && held && std::filesystem::path{*now} != m_data_folder && compat::IdentityOf(*now) == held)
            return *now;
    }
    return m_data_folder_text;
}

std::string Logger::FolderTieLine() const
{
    if (m_made_files_record.empty() || m_data_folder_text.empty()) return {};
    return FormatLine(util::log::MakeEntry(LogCallSite{__func__, std::source_location::current()}, ALL,
                                           Level::Info, /*rate_limit=*/false,
                                           std::string{FOLDER_TIE_LINE} + EscapePathText(HeldFolderText())));
}

void Logger::WritePendingMark()
{
    if (!m_pending_cut) return;
    const std::string mark_line{FormatLine(util::log::MakeEntry(
        LogCallSite{"NoteCutLog", std::source_location::current()}, ALL, Level::Info, /*rate_limit=*/false,
        tinyformat::FormatToString("%s%016x (it holds %d bytes, of at least %d)", CUT_MARK_LINE,
                                   CutMarkNumber(), m_pending_cut->first, m_pending_cut->second)))};
    // Written again whole at the next line when the disk refused it.
    if (WriteFileBytes(mark_line) < mark_line.size()) return;
    if (m_to_console) WriteToConsole(mark_line);
    m_pending_cut.reset();
    // The size the node knows the file has now, not a new look at it: a
    // second cut while the record was written (a rotation right after
    // another) is then found at the next line, as the first was.
    RecordLogHeadLocked();
    // A cut head holds no start line: the folder's line right after the
    // mark ties it to this data folder (on a disk attached at another device
    // number, an outside log is taken only so).
    m_tie_pending = true;
    WritePendingHead();
}

void Logger::WritePendingHead()
{
    if (m_pending_cut || (!m_tie_pending && !m_head_pending)) return;
    const std::string tie_line{FolderTieLine()};
    if (WriteFileBytes(tie_line) < tie_line.size()) return;
    m_tie_pending = false;
    // A head a full disk left empty has its first line now.
    if (m_head_pending) RecordLogHeadLocked();
}

void Logger::NoteFileSize()
{
    struct stat status;
    m_least_file_size = m_fileout && ::fstat(fileno(m_fileout), &status) == 0 && S_ISREG(status.st_mode)
                            ? static_cast<uint64_t>(status.st_size)
                            : 0;
}

void Logger::NoteCutLog()
{
    // Only a recorded log has a fingerprint to follow; others' appends only
    // make the file longer than the node wrote.
    if (m_made_files_record.empty()) return;
    struct stat status;
    if (::fstat(fileno(m_fileout), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const uint64_t size{static_cast<uint64_t>(status.st_size)};
    if (size >= m_least_file_size) {
        m_least_file_size = size;
        return;
    }
    // Cut shorter than the node wrote since it last looked: the first lines
    // the record fingerprinted are gone from it (copied elsewhere, as a
    // rotation that copies and truncates does). The new first lines get a
    // mark of this node's, and the record their fingerprint, so that a copy
    // of the file as it is now (a backup restored, the folder copied) is
    // known as the node's own. Written by WritePendingMark, now or, when the
    // disk is full, at the first write it takes.
    m_pending_cut = std::pair<uint64_t, uint64_t>{size, m_least_file_size};
    m_least_file_size = size;
    // A cut within a line leaves that part open.
    char last{'\n'};
    m_line_open =
        size > 0 && ::pread(fileno(m_fileout), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

void Logger::ReopenLocked()
{
    // A cut of the file open now is told first: a rotation that copies and
    // truncates may send a hangup too, and the reopen then keeps that file.
    NoteCutLog();
    WritePendingMark();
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
        bool reopened_other{false};
        if (reopened) {
            if (reopened != m_fileout) {
                setbuf(reopened, nullptr);
                util::ClearHeldMark("log");
                fclose(m_fileout);
                m_fileout = reopened;
                // The file now open is the one marked as this node's log.
                util::MarkHeldDescriptor("log", fileno(m_fileout));
                reopened_other = true;
                // What was pending belongs to the file left.
                m_pending_cut.reset();
                m_tie_pending = false;
                NoteFileSize();
                m_line_open = false;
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
        // A file the reopen took begins mid-run, without a start line: the
        // folder's line ties its head to this data folder.
        if (reopened_other) (void)WriteFileBytes(FolderTieLine());
        (void)WriteFileBytes(note_line);
        if (m_to_console) WriteToConsole(note_line);
        // A file the reopen took (made new, or one of the node's own moved
        // back) is fingerprinted now that it holds a line.
        if (reopened_other) RecordLogHeadLocked();
        NoteFileSize();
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
    m_file_refusal_kind = LogFileRefusalKind::Other;
    m_record_fault_twin.clear();
    if (!OpenFileFolder()) return nullptr;
    // With a record, a file made at the log's name is made so that the
    // record knows it before it has that name: a kill at any moment leaves
    // none there that the record does not know.
    const bool recorded{!m_made_files_record.empty()};
    if (recorded) RemoveLeftNewFiles();
    bool created{false};
    int fd{-1};
    for (int attempt{0}; attempt < 3; ++attempt) {
        fd = OpenEntryForAppending(m_file_dir, m_file_name, create && !recorded, created);
        if (fd >= 0 || errno != ENOENT || !create || !recorded) break;
        fd = CreateRecordedFile(why);
        created = fd >= 0;
        // An entry that took the name meanwhile is judged as any other.
        if (fd >= 0 || errno != EEXIST || !why.empty()) break;
    }
    if (fd < 0 && !why.empty()) return nullptr;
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
        std::optional<std::string> refusal{OriginalFolderLogCauseFirst(fd, identity)};
        // Another data folder's log is never taken: told before a refusal
        // for the file's other names, whose way out (remove them) would take
        // the log from that folder; else where nothing else refuses it.
        const MadeFile file{compat::FileIdentity{identity.first, identity.second},
                            compat::BirthTimeOfDescriptor(fd).value_or(0)};
        const bool other_names{status.st_nlink > 1};
        if (!refusal && other_names) refusal = OtherFolderLogCause(fd, file);
        if (!refusal && m_file_refusal) refusal = m_file_refusal(fd);
        if (!refusal && !util::MarkedHere(fd) && HeldByLock(fd)) refusal = util::HeldByOthersLockText();
        if (!refusal) refusal = NotOwnLogCause(fd, file);
        if (!refusal && !other_names) refusal = OtherFolderLogCause(fd, file);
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

void Logger::LoadMadeFiles()
{
    if (m_made_files) return;
    if (!m_record_folder.IsOpen())
        m_record_folder = compat::HeldFolder::Reach(fs::PathToUtf8(m_made_files_record.parent_path()));
    const std::string path{RecordPath()};
    const std::optional<compat::EntryView> view{compat::LookAtEntry(path, MADE_FILES_MAX_SIZE)};
    m_made_files_found = !view || view->kind != compat::EntryKind::Absent;
    m_made_files.emplace();
    m_record_fault.clear();
    m_record_of_other_folder = false;
    m_record_of_moved_folder = false;
    m_record_folder_path.clear();
    m_record_folder_mounted_at.clear();
    // The node holds the folder the record lies in: a temporary file of a
    // save there is one a kill left.
    RemoveLeftRecordFiles();
    // A record that cannot be used is told as what it is: the way out is to
    // move it aside, never another log path, which it would refuse too.
    std::string fault;
    if (!view) {
        fault = "cannot be read (" + SystemErrorText(errno) + ")";
    } else if (view->kind == compat::EntryKind::Directory) {
        fault = "is a folder";
    } else if (view->kind == compat::EntryKind::Link) {
        fault = "is a symbolic link";
    } else if (view->kind == compat::EntryKind::Other) {
        fault = "is not a regular file";
    } else if (view->kind == compat::EntryKind::Regular &&
               (!view->content || !view->content->starts_with(MADE_FILES_HEAD))) {
        fault = "holds something other than such a record";
    }
    if (!fault.empty()) {
        m_record_fault =
            tinyformat::FormatToString("this node's record of the debug log files it made, '%s', %s",
                                       EscapePathText(fs::PathToUtf8(m_made_files_record)), fault);
        return;
    }
    if (view->kind == compat::EntryKind::Regular) {
        auto [made, folder]{ParseMadeFiles(std::string_view{*view->content}.substr(MADE_FILES_HEAD.size()))};
        *m_made_files = std::move(made);
        // Written for another folder: this one is a copy of it, or was
        // restored from a backup. A record of an earlier build named none.
        const FolderMatch match{folder ? MatchFolder(*folder, m_data_folder_identity) : FolderMatch::Same};
        m_record_of_other_folder = match == FolderMatch::Other;
        m_record_of_moved_folder = match == FolderMatch::Moved;
        m_record_folder_device = folder ? folder->identity.device : 0;
        m_record_folder_path = folder ? folder->path : std::string{};
        // A disk attached again at another number, or a clone of it: told
        // apart by whether the folder is still there on the recorded device.
        if (m_record_of_moved_folder) m_record_folder_mounted_at = StillMountedRecordFolder(*folder);
    }
    // Its saves replace only the record read here, or take a free name.
    compat::PinSavedFile(path);
}

std::string Logger::StillMountedRecordFolder(const MadeFile& folder) const
{
    // Unread, the recorded path is still looked at.
    return StillMountedFolder(folder, fs::PathToUtf8(m_data_folder), m_data_folder_identity.identity.device,
                              MountTable())
        .value_or("");
}

std::string Logger::RecordPath() const
{
    const std::string name{fs::PathToUtf8(m_made_files_record.filename())};
    if (m_record_folder.IsOpen()) {
        if (const std::optional<std::string> through{m_record_folder.PathThroughDescriptor()})
            return *through + "/" + name;
    }
    return fs::PathToUtf8(m_made_files_record);
}

std::string Logger::RecordPlaceText() const
{
    if (m_record_folder.IsOpen()) {
        if (const std::optional<std::string> now{compat::PathOfDescriptor(m_record_folder.Descriptor())})
            return *now + "/" + fs::PathToUtf8(m_made_files_record.filename());
    }
    return fs::PathToUtf8(m_made_files_record);
}

const MadeFile* Logger::FindMadeFile(const MadeFile& file)
{
    LoadMadeFiles();
    const auto it{
        std::ranges::find_if(*m_made_files, [&](const MadeFile& made) { return SameMadeFile(made, file); })};
    return it == m_made_files->end() ? nullptr : &*it;
}

bool Logger::HasRecordedHead(int fd)
{
    LoadMadeFiles();
    const std::string head{ReadHead(fd, HEAD_LOOK_SIZE)};
    return std::ranges::any_of(*m_made_files, [&](const MadeFile& made) {
        return made.head_size > 0 && made.head_size <= head.size() &&
               HashOf(std::string_view{head}.substr(0, made.head_size)) == made.head_hash;
    });
}

bool Logger::RecordMadeFile(const MadeFile& made_file)
{
    LoadMadeFiles();
    if (!m_record_fault.empty()) {
        errno = EINVAL;
        return false;
    }
    // A file is made at the log's path (a temporary name takes it at once).
    MadeFile file{made_file};
    if (file.path.empty()) file.path = fs::PathToUtf8(m_file_path);
    std::vector<MadeFile> made;
    for (MadeFile old : *m_made_files) {
        // The files of the folder this one was copied from are known from
        // now on by their fingerprints only: a copy never takes a log of
        // the original's outside it. On a disk attached at another device
        // number (or a clone of it) the files on that disk keep their
        // inodes and take its device now; those on other disks are the
        // original's, for all a clone can tell, and known by their
        // fingerprints only.
        if (m_record_of_moved_folder && old.identity.device == m_record_folder_device) {
            old.identity.device = m_data_folder_identity.identity.device;
            // The folder at another path (a clone mounted elsewhere, or its
            // disk): so is each file of its disk, and the path recorded
            // names the one left on the disk it came from (the original's,
            // for a clone), which an entry taken at its path would take.
            if (m_record_folder_path != m_data_folder_text) old.path.clear();
        } else if (m_record_of_other_folder || m_record_of_moved_folder) {
            // The original's file itself may still be reached from here (a
            // bind mount, a disk mounted in both folders): its identity is
            // kept as its origin, which tells it from a copy of it.
            if (m_record_of_other_folder && old.identity.inode != 0) {
                old.origin = old.identity;
                old.origin_folder = m_record_folder_path;
            }
            old.identity = {};
        }
        // A file made here at the identity of an origin took the inode that
        // file left: that file is gone.
        if (old.origin.inode != 0 && old.origin == file.identity) old.origin = {};
        // This file's entry from before its disk was attached at another
        // device number: its inode, birth time and path, another device.
        if (!m_record_of_other_folder && old.identity.inode == file.identity.inode && old.birth != 0 &&
            old.birth == file.birth && old.path == file.path && old.identity.device != file.identity.device) {
            old.identity.device = file.identity.device;
        }
        // A freed inode that another file took is no longer the one
        // recorded; a head the file no longer has (emptied by a rotation)
        // is kept by its fingerprint, for a backup taken before.
        if (old.identity.inode != 0 && old.identity == file.identity) {
            if (old.head_size == 0 || (old.head_size == file.head_size && old.head_hash == file.head_hash))
                continue;
            old.identity = {};
        }
        made.push_back(old);
    }
    if (!m_made_files_found && !m_data_folder_new) AdoptDefaultLog(made, file);
    made.push_back(file);
    TrimMadeFiles(made);
    MadeFile folder{m_data_folder_identity};
    folder.path = HeldFolderText();
    const compat::FileInstall installed{compat::ReplaceRegularFile(RecordPath(), MadeFilesText(folder, made),
                                                                   0600, compat::LinkAtName::Refuse)};
    if (installed != compat::FileInstall::Installed) {
        if (installed != compat::FileInstall::Failed) errno = EEXIST;
        return false;
    }
    m_made_files = std::move(made);
    m_made_files_found = true;
    m_record_of_other_folder = false;
    m_record_of_moved_folder = false;
    m_record_folder_path = folder.path;
    m_record_folder_device = folder.identity.device;
    m_record_folder_mounted_at.clear();
    return true;
}

void Logger::TrimMadeFiles(std::vector<MadeFile>& made) const
{
    if (made.size() <= MADE_FILES_KEPT) return;
    // Rotations add a file each; the default log, which a plain start logs
    // to, and the file just recorded stay whatever else goes.
    const std::optional<MadeFile> default_log{m_default_log.empty() ? std::nullopt
                                                                    : MadeFileAt(m_default_log)};
    const auto kept{[&](const MadeFile& entry) {
        return &entry == &made.back() || (default_log && SameMadeFile(entry, *default_log));
    }};
    while (made.size() > MADE_FILES_KEPT) {
        // Known by a fingerprint only: a copy of the log, if any, is wherever
        // a backup put it; such entries go first, then the oldest.
        auto gone{std::ranges::find_if(
            made, [&](const MadeFile& entry) { return entry.identity.inode == 0 && !kept(entry); })};
        if (gone == made.end())
            gone = std::ranges::find_if(made, [&](const MadeFile& entry) { return !kept(entry); });
        if (gone == made.end()) break;
        made.erase(gone);
    }
}

void Logger::AdoptDefaultLog(std::vector<MadeFile>& made, const MadeFile& taken)
{
    // The first record of a folder an earlier build used: its default log,
    // judged by its content as that build's starts judged it, stays the
    // node's own whatever path this start logs to.
    if (m_default_log.empty()) return;
    int fd;
    do {
        fd = ::open(fs::PathToUtf8(m_default_log).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat status;
    const std::optional<MadeFile> file{MadeFileOf(fd)};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 && file &&
        !SameMadeFile(*file, taken) && !HeldByLock(fd) && ReadsLikeLog(fd) &&
        (!m_file_refusal || !m_file_refusal(fd))) {
        MadeFile adopted{*file};
        adopted.path = fs::PathToUtf8(m_default_log);
        std::tie(adopted.head_size, adopted.head_hash) = HeadFingerprint(ReadHead(fd, HEAD_LOOK_SIZE));
        made.push_back(adopted);
    }
    ::close(fd);
}

// A clone of a disk holds files with the inodes and birth times the
// original's have, and a record that names them: neither tells the original
// from its clone while both are attached, and the mounts a log lies on are
// judged as well as the record.
std::vector<compat::MountEntry> Logger::MountTable() const
{
    const std::optional<std::string> table{m_mount_table ? m_mount_table() : std::nullopt};
    return table ? compat::ParseMountTable(*table) : std::vector<compat::MountEntry>{};
}

std::optional<std::string> Logger::CopyOfDataDiskFileCause(const MadeFile& file)
{
    // The record's folder line names the data folder's disk by the number
    // it had then; the folder lies on that very disk now (at its number, or
    // another after the disk was attached again). A file the record made on
    // that disk is on it still, if anywhere: one with its inode and birth
    // time on another device is a copy on another disk (a clone's), whether
    // or not the file itself is still at its place (rotated away, removed).
    // The very identity of such a file, on the number the disk had, is
    // told by its own words (the disk the folder left).
    if (file.birth == 0 || m_record_folder_device == 0 ||
        file.identity.device == m_data_folder_identity.identity.device ||
        file.identity.device == m_record_folder_device) {
        return std::nullopt;
    }
    // Read before the lambda, which the lock analysis cannot see into.
    const uint64_t data_disk{m_record_folder_device};
    const bool made_on_data_disk{std::ranges::any_of(*m_made_files, [&](const MadeFile& made) {
        return made.identity.device == data_disk && made.identity.inode == file.identity.inode &&
               made.birth == file.birth;
    })};
    if (!made_on_data_disk) return std::nullopt;
    m_file_refusal_kind = LogFileRefusalKind::Other;
    return tinyformat::FormatToString(
        "this node's record of the debug log files it made ('%s') names a file of that inode and birth time "
        "on the disk this data folder lies on, and this one lies on another disk: it is a copy on a clone of "
        "that disk, the log of the clone's node",
        EscapePathText(fs::PathToUtf8(m_made_files_record)));
}

std::optional<std::string> Logger::CloneDiskCause(int fd, const MadeFile& file, bool inside)
{
    LoadMadeFiles();
    const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
    const std::string record{EscapePathText(fs::PathToUtf8(m_made_files_record))};
    const std::vector<compat::MountEntry> mounts{MountTable()};
    // A file the record names by its inode and birth time on another device
    // than this one's is this one only where that device no longer shows
    // it (its disk attached again at another number); where it still does,
    // this one is its copy on a clone of that disk, which the clone's node
    // takes as its own.
    if (file.birth != 0 && place) {
        for (const MadeFile& made : *m_made_files) {
            if (made.identity.inode != file.identity.inode || made.birth != file.birth ||
                made.identity.device == file.identity.device) {
                continue;
            }
            if (std::optional<std::string> at{
                    StillMountedFolder(made, *place, file.identity.device, mounts)}) {
                m_file_refusal_kind = LogFileRefusalKind::Other;
                return tinyformat::FormatToString(
                    "the file of that inode and birth time that this node's record of the debug log files it "
                    "made ('%s') names is still at '%s', on the disk it was made on, and this one lies on "
                    "another disk: it is a copy on a clone of that disk, the log of the clone's node",
                    record, EscapePathText(*at));
            }
        }
    }
    if (std::optional<std::string> why{CopyOfDataDiskFileCause(file)}) return why;
    // A clone of the data folder's disk attached beside it: its node reads
    // the record this one reads, and takes each log it names. One on a
    // disk of neither would be written by both in turn, whichever started
    // first; each disk's own files are its own.
    if (inside || !place) return std::nullopt;
    const uint64_t own_device{m_data_folder_identity.identity.device};
    const std::optional<std::string> twin{TwinMountedFolder(fs::PathToUtf8(m_data_folder), own_device,
                                                            m_data_folder_identity.identity.inode,
                                                            m_data_folder_identity.birth, mounts)};
    if (!twin) return std::nullopt;
    const compat::MountEntry* file_mount{MountHolding(*place, file.identity.device, mounts)};
    const uint64_t file_disk{file_mount ? file_mount->device : file.identity.device};
    if (file.identity.device == own_device || file_disk == own_device) return std::nullopt;
    // A clone whose record still names this folder's device has never
    // been taken as its own: its node refuses every outside log while this
    // folder is mounted, and the log stays this one's. A clone whose record
    // names another device (its node took it as a disk attached again) and
    // names this file takes it too; so does one whose record cannot be read,
    // for all this node can tell.
    const std::string twin_record{*twin + "/" + fs::PathToUtf8(m_made_files_record.filename())};
    const std::optional<compat::EntryView> view{compat::LookAtEntry(twin_record, MADE_FILES_MAX_SIZE)};
    if (view && view->kind == compat::EntryKind::Absent) return std::nullopt;
    if (view && view->kind == compat::EntryKind::Regular && view->content &&
        view->content->starts_with(MADE_FILES_HEAD)) {
        const auto [twin_made, twin_folder]{
            ParseMadeFiles(std::string_view{*view->content}.substr(MADE_FILES_HEAD.size()))};
        if (!twin_folder || twin_folder->identity.device == own_device) return std::nullopt;
        const bool names_it{std::ranges::any_of(twin_made, [&](const MadeFile& made) {
            return SameMadeFile(made, file) ||
                   (file.birth != 0 && made.identity.inode == file.identity.inode &&
                    made.birth == file.birth);
        })};
        if (!names_it) return std::nullopt;
    }
    m_file_refusal_kind = LogFileRefusalKind::BesideMountedClone;
    return tinyformat::FormatToString(
        "a folder with this data folder's very identity (its disk cloned) is mounted at '%s' as well, whose "
        "node takes this log as its own too (its record of the debug log files names it, or cannot be read), "
        "as this one's ('%s') does: lying on a disk of neither, it would be written by both",
        EscapePathText(*twin), record);
}

std::optional<std::string> Logger::NotOwnLogCause(int fd, const MadeFile& file)
{
    const std::pair<uint64_t, uint64_t> pair{file.identity.device, file.identity.inode};
    if (m_made_files_record.empty()) {
        if (m_shrunk_file != pair && !ReadsLikeLog(fd))
            return "it holds something other than a log of this node";
        return std::nullopt;
    }
    LoadMadeFiles();
    if (!m_record_fault.empty()) {
        m_file_refusal_kind = LogFileRefusalKind::RecordFault;
        if (const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
            place && !LiesInDataFolder(fd)) {
            m_record_fault_twin = TwinBesideOutsideLog(*place, file.identity.device);
        }
        return m_record_fault;
    }
    // A file made empty and never written since (with "touch", for the log)
    // holds nothing the log could damage and is no log of another node's,
    // which writes at once when it opens one: it is taken. One emptied by a
    // rotation that truncates was written after it was made, and is judged.
    const bool inside{LiesInDataFolder(fd)};
    // Before anything that takes a file for what it holds (nothing, or a
    // copy's head): the original's very file stays the original's.
    if (std::optional<std::string> cause{OriginalFolderLogCause(fd, file, inside)}) return cause;
    if (NeverWritten(fd)) return std::nullopt;
    const std::string record{EscapePathText(fs::PathToUtf8(m_made_files_record))};
    // An empty file in the data folder, where only the node's files lie,
    // holds nothing to lose: the node's log emptied by a rotation and copied
    // so (the data folder copied, or restored from a backup), whose first
    // lines no fingerprint can know. Outside it, another node's log emptied
    // so is still that node's, and judged.
    if (inside && IsEmpty(fd)) return std::nullopt;
    if (m_made_files_found) {
        const MadeFile* made{FindMadeFile(file)};
        // An identity alone is no proof where the file system may give it to
        // a new file (no birth time): a user's file made at the log's path
        // after the log was removed can get its inode. It is the recorded
        // file only when it also holds what that file held.
        if (made && !HoldsRecordedContent(fd, *made, file)) made = nullptr;
        // On a disk attached at another device number, or a clone of it, an
        // outside log is the node's only when its first start names this
        // data folder: a clone mounted elsewhere names another.
        const bool moved_folder_log{m_record_of_moved_folder && !inside && HasRecordedHead(fd) &&
                                    HeadNamesDataFolder(fd)};
        // A clone of the data disk, with the original still mounted: every
        // log outside the folder that the record names is the original's,
        // on whichever disk it lies and whatever path it is reached by.
        if (!inside && !m_record_folder_mounted_at.empty() && RecordNamesFile(fd, file)) {
            m_file_refusal_kind = LogFileRefusalKind::OfStillMountedFolder;
            return tinyformat::FormatToString(
                "this data folder is a copy of one still mounted at '%s' (its disk cloned, the clone "
                "attached "
                "at another device number), and this log outside it, which its record of the debug log files "
                "('%s') names, is that folder's",
                EscapePathText(m_record_folder_mounted_at), record);
        }
        if (std::optional<std::string> why{CloneDiskCause(fd, file, inside)}) return why;
        // A file with the very identity of one recorded on the device the
        // folder left stayed on that disk, which is still attached: this
        // folder is a clone of it (even where the original's place is not
        // found). A file that only came to that number (the disks' numbers
        // swapped) has no recorded identity, and is judged below.
        if (m_record_of_moved_folder && !inside && file.identity.device == m_record_folder_device &&
            FindMadeFile(file)) {
            m_file_refusal_kind = LogFileRefusalKind::CopiedFromFolderOutside;
            return tinyformat::FormatToString(
                "it lies on the disk this data folder's record of its debug log files ('%s') was written on, "
                "which the data folder has left (this one is a clone of that disk, or that disk was attached "
                "again at another number): it is a log of the data folder on that disk, and it lies outside "
                "this data folder",
                record);
        }
        // The log at its path on a disk attached again at another device
        // number (its own, or the data folder's with the log beside it on a
        // disk of its own): the record names it there, with its inode and
        // birth time, for this very folder at its path.
        if (!inside && IsRecordedFileAtItsPath(fd, file)) return std::nullopt;
        // The data folder's disk attached again at another device number and
        // perhaps another mount point, the recorded folder nowhere mounted
        // (and no clone of it beside, which CloneDiskCause refused): its logs
        // are the record's files of that inode and birth time, at whichever
        // path and device number the disks give them now (a log's own disk
        // attached again too), while they hold what the record fingerprinted
        // (an empty one tells nothing: a clone mounted elsewhere has it too).
        // A file of the data disk's found on another (a clone's) was refused
        // by CloneDiskCause.
        if (!inside && m_record_of_moved_folder && m_record_folder_mounted_at.empty() && file.birth != 0) {
            for (const MadeFile& entry : *m_made_files) {
                if (entry.identity.inode == file.identity.inode && entry.birth == file.birth &&
                    OnTheFoldersDiskStill(fd, entry, file) && !IsEmpty(fd) && HoldsRecordedHead(fd, entry)) {
                    return std::nullopt;
                }
            }
        }
        if (made) {
            if ((!m_record_of_other_folder && !m_record_of_moved_folder) || inside || moved_folder_log)
                return std::nullopt;
            m_file_refusal_kind = LogFileRefusalKind::CopiedFromFolderOutside;
            return tinyformat::FormatToString(
                "it is a debug log file of the data folder this one was copied or restored from (its record "
                "of the debug log files it made, '%s', was written for another folder), and it lies outside "
                "this data folder",
                record);
        }
        // A copy of one of the node's logs (its folder copied, the log
        // restored from a backup) has the first bytes the record holds; it
        // is the node's own only in its data folder.
        if (inside && HasRecordedHead(fd)) return std::nullopt;
        if (moved_folder_log) return std::nullopt;
        // A kill between a new log's naming and the record of its first
        // lines leaves an entry without a fingerprint; in the data folder,
        // where only the node's files lie, a log of this program whose first
        // start names this folder (or, in a copy of the folder, any folder)
        // is that file.
        if (inside && HasEntryWithoutFingerprint() && ReadsLikeLog(fd) &&
            (HeadNamesDataFolder(fd) ||
             (m_record_of_other_folder &&
              EndOfLineWith(ReadHead(fd, HEAD_LOOK_SIZE), DATA_FOLDER_LINE) != std::string_view::npos))) {
            return std::nullopt;
        }
        // Moved aside, the name is free for a new log; but a file on another
        // mount below the root (a bind mount of another node's folder, or
        // its disk mounted there) lies where that node keeps it: moving it
        // would take it from that node, and only another path is this one's.
        if (inside && !OnAnotherMount(fd)) m_file_refusal_kind = LogFileRefusalKind::NotRecordedInside;
        return tinyformat::FormatToString("it was not made by this node (its record of the debug log "
                                          "files it made, '%s', does not hold it)",
                                          record);
    }
    if (m_data_folder_new) {
        return tinyformat::FormatToString("it was not made by this node (its data folder is new at this "
                                          "start, and its record of the debug log files it made, '%s', "
                                          "holds none yet)",
                                          record);
    }
    // Without a record, beside a folder of this one's very identity (a
    // clone of its disk, or the original of this clone): that folder's node
    // may hold this log as its own, and nothing here proves it this one's.
    // Whatever it names, a log outside on another disk than this folder's
    // is refused; a new log at a free path is this one's (and recorded).
    if (const std::optional<std::string> place{compat::PathOfDescriptor(fd)}; place && !inside) {
        if (const std::string twin{TwinBesideOutsideLog(*place, file.identity.device)}; !twin.empty()) {
            m_file_refusal_kind = LogFileRefusalKind::BesideTwinWithoutRecord;
            return tinyformat::FormatToString(
                "this data folder holds no record of the debug log files it made ('%s'), and a folder with "
                "its very identity (its disk cloned) is mounted at '%s' as well: this log, outside the data "
                "folder and on another disk than its own, may be that folder's, and nothing proves it this "
                "one's",
                record, EscapePathText(twin));
        }
    }
    // A folder an earlier build used, which kept no record: a log in it is
    // judged by its content once (and recorded), one outside it only when
    // its last start named this data folder.
    if (m_shrunk_file != pair && !ReadsLikeLog(fd)) return "it holds something other than a log of this node";
    // Without timestamps any printable text reads as a log: such a file in
    // the folder is taken only when its last start names this folder too.
    if (inside && !m_timestamps && m_shrunk_file != pair && !NamesDataFolder(fd)) {
        return "it holds something other than a log of this node";
    }
    if (!inside && m_shrunk_file != pair && !NamesDataFolder(fd)) {
        return tinyformat::FormatToString(
            "it lies outside this node's data folder, which holds no record of the debug log files it made "
            "yet ('%s'), and the last start it logs does not name this data folder",
            record);
    }
    return std::nullopt;
}

std::pair<const MadeFile*, std::string> Logger::OriginalFolderEntry(int fd, const MadeFile& file)
{
    LoadMadeFiles();
    const MadeFile* const made{FindMadeFile(file)};
    // A record written for another folder lists that folder's files by the
    // identities they have there. An identity alone is no proof where the
    // file system may give it to a new file (no birth time).
    if (m_record_of_other_folder) {
        if (made) {
            if (HoldsRecordedContent(fd, *made, file)) return {made, m_record_folder_path};
            return {nullptr, {}};
        }
        // That folder was itself a copy: the files of the folder it was
        // copied from, which its record keeps by their origins, are no
        // more this one's.
    } else if (made) {
        // This node's own file first: it made it after the origin's was gone.
        return {nullptr, {}};
    }
    const auto it{std::ranges::find_if(*m_made_files, [&](const MadeFile& entry) {
        return entry.origin.inode != 0 && entry.origin == file.identity &&
               (entry.birth == 0 || file.birth == 0 || entry.birth == file.birth);
    })};
    if (it == m_made_files->end()) return {nullptr, {}};
    return {&*it, it->origin_folder};
}

std::optional<std::string> Logger::OriginalFolderLogCauseFirst(int fd, std::pair<uint64_t, uint64_t> identity)
{
    // Told before the refusals that name a way out (other names of the
    // file to remove, for a hard link): the other name may be the original
    // folder's log itself, which only another path leaves alone.
    if (m_made_files_record.empty()) return std::nullopt;
    LoadMadeFiles();
    if (!m_record_fault.empty()) return std::nullopt;
    const MadeFile file{compat::FileIdentity{identity.first, identity.second},
                        compat::BirthTimeOfDescriptor(fd).value_or(0)};
    return OriginalFolderLogCause(fd, file, LiesInDataFolder(fd));
}

std::optional<std::string> Logger::OriginalFolderLogCause(int fd, const MadeFile& file, bool inside)
{
    // Outside this folder, a file of a record written for another folder is
    // refused below in the words for a restore in that folder's place.
    if (m_record_of_other_folder && !inside) return std::nullopt;
    const auto [entry, folder]{OriginalFolderEntry(fd, file)};
    if (!entry) return std::nullopt;
    // Moving it aside would take it from that folder's node: only another
    // path is this one's.
    m_file_refusal_kind = LogFileRefusalKind::OfCopiedFromFolder;
    // A path the record names that leads to this folder now (a link
    // re-pointed to the copy, the original moved away) is no place of the
    // original's: shown as what it is.
    std::string of_folder{"the data folder this one was copied from"};
    if (!folder.empty() && NamesThisFolder(folder)) {
        of_folder += " (its record names it at '" + EscapePathText(folder) +
                     "', a path that leads to this data folder now)";
    } else if (!folder.empty()) {
        of_folder = "the data folder '" + EscapePathText(folder) + "', which this one was copied from";
    }
    return tinyformat::FormatToString(
        "it is a debug log file of %s (this node's record of the debug log files, '%s', names that "
        "folder's file by its identity), %s: it is that folder's log, and this node never writes it",
        of_folder, EscapePathText(fs::PathToUtf8(m_made_files_record)),
        inside ? "reached from inside this data folder (mounted or bound into it, or a hard link to it)"
               : "and it lies outside this data folder");
}

bool RecordListsFileOfFolder(std::string_view text, const MadeFile& folder, const MadeFile& file)
{
    if (!text.starts_with(MADE_FILES_HEAD)) return false;
    const auto [made, recorded_folder]{ParseMadeFiles(text.substr(MADE_FILES_HEAD.size()))};
    if (!recorded_folder || MatchFolder(*recorded_folder, folder) != FolderMatch::Same) return false;
    return std::ranges::any_of(made, [&](const MadeFile& entry) { return SameMadeFile(entry, file); });
}

std::optional<std::string> Logger::OtherFolderLogCause(int fd, const MadeFile& file)
{
    if (m_made_files_record.empty()) return std::nullopt;
    LoadMadeFiles();
    if (!m_record_fault.empty()) return std::nullopt;
    // A record written for this folder on another device (its disk
    // attached again, or cloned) is judged by the clone's checks, which
    // tell the disks apart.
    if (m_record_of_moved_folder) return std::nullopt;
    // A file this folder's own record lists (written for this folder) is
    // its own: it made or took it.
    if (!m_record_of_other_folder) {
        if (const MadeFile * made{FindMadeFile(file)}; made && HoldsRecordedContent(fd, *made, file))
            return std::nullopt;
    }
    // Another data folder's log names that folder in its lines, whatever
    // road reaches it from here (a bind of a disk's root, a second mount of
    // the disk, a bind of an outside folder, a hard link), and that folder's
    // record lists it by its identity.
    const std::string record_name{fs::PathToUtf8(m_made_files_record.filename())};
    for (const std::string& named : FolderNamesIn(fd)) {
        if (NamesThisFolder(named)) continue;
        const std::string folder{UnescapePathText(named).value_or(named)};
        const std::optional<compat::FileIdentity> identity{compat::IdentityOf(folder)};
        // This very folder under another name (a bind of it, a link).
        if (!identity || *identity == m_data_folder_identity.identity) continue;
        const std::optional<compat::EntryView> view{
            compat::LookAtEntry(folder + "/" + record_name, MADE_FILES_MAX_SIZE)};
        if (!view || view->kind != compat::EntryKind::Regular || !view->content) continue;
        // A record copied in from elsewhere (a copy never started) lists
        // the files of the folder it was written for, not this one's.
        const MadeFile now{*identity, compat::BirthTimeOfEntry(folder).value_or(0)};
        if (!RecordListsFileOfFolder(*view->content, now, file)) continue;
        m_file_refusal_kind = LogFileRefusalKind::OfOtherFolder;
        return tinyformat::FormatToString(
            "it is a debug log file of the data folder '%s' (that folder's record of the debug log files, "
            "'%s', lists this very file), reached from this data folder: it is that folder's log, whatever "
            "road leads here, and this node never writes it",
            EscapePathText(folder), EscapePathText(folder + "/" + record_name));
    }
    return std::nullopt;
}

bool Logger::HoldsRecordedContent(int fd, const MadeFile& made, const MadeFile& file)
{
    if (made.birth != 0 && file.birth != 0) return true;
    // The file this start's shrink rewrote, recorded before its first lines.
    if (m_shrunk_file == std::pair<uint64_t, uint64_t>{file.identity.device, file.identity.inode})
        return true;
    return HoldsRecordedHead(fd, made);
}

bool Logger::HoldsRecordedHead(int fd, const MadeFile& made) const
{
    // An empty file holds nothing the log could damage (a full disk refused
    // its head, or a rotation emptied it).
    if (IsEmpty(fd)) return true;
    if (made.head_size > 0) {
        const std::string head{ReadHead(fd, made.head_size)};
        return head.size() == made.head_size && HashOf(head) == made.head_hash;
    }
    // Recorded before its first lines were (a kill in between).
    return HeadNamesDataFolder(fd);
}

bool Logger::HeadNamesDataFolder(int fd) const
{
    if (!ReadsLikeLog(fd)) return false;
    const std::string head{ReadHead(fd, HEAD_LOOK_SIZE)};
    // A start's line names the folder, and so does the line the node gives
    // a head it makes mid-run (a cut's mark, a reopen's new file, a shrink),
    // each of which a start line does not begin.
    for (const std::string_view text : {DATA_FOLDER_LINE, FOLDER_TIE_LINE}) {
        for (size_t line{head.find(text)}; line != std::string::npos; line = head.find(text, line + 1)) {
            const size_t begin{line + text.size()};
            const size_t end{head.find('\n', begin)};
            if (end == std::string::npos) break;
            if (NamesThisFolder(head.substr(begin, end - begin))) return true;
        }
    }
    return false;
}

bool Logger::OnAnotherMount(int fd) const
{
    const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fd)};
    if (!place || !identity) return false;
    // Unread, no mount holds either, and the file is told by the record.
    const std::vector<compat::MountEntry> mounts{MountTable()};
    const fs::path& folder{m_data_folder_root.empty() ? m_data_folder : m_data_folder_root};
    const compat::MountEntry* file_mount{MountHolding(*place, identity->device, mounts)};
    const compat::MountEntry* folder_mount{
        MountHolding(fs::PathToUtf8(folder), m_data_folder_identity.identity.device, mounts)};
    return file_mount && folder_mount && !(*file_mount == *folder_mount);
}

bool Logger::NamesThisFolder(const std::string& named) const
{
    // Raw, as an earlier build wrote it, and escaped, as this one does (a
    // name with a line break stays on its line).
    const std::optional<std::string> unescaped{UnescapePathText(named)};
    for (const std::optional<std::string>& text : {std::optional<std::string>{named}, unescaped}) {
        if (!text) continue;
        if (*text == m_data_folder_text) return true;
        std::error_code error;
        const std::filesystem::path resolved{
            std::filesystem::weakly_canonical(std::filesystem::path{*text}, error)};
        if (!error && !m_data_folder.empty() && resolved == m_data_folder) return true;
    }
    return false;
}

bool Logger::RecordNamesFile(int fd, const MadeFile& file)
{
    if (FindMadeFile(file) || HasRecordedHead(fd) || HeadNamesDataFolder(fd)) return true;
    return file.birth != 0 && std::ranges::any_of(*m_made_files, [&](const MadeFile& made) {
               return made.identity.inode == file.identity.inode && made.birth == file.birth;
           });
}

bool Logger::IsRecordedFileAtItsPath(int fd, const MadeFile& file)
{
    LoadMadeFiles();
    // A copy, or a folder restored from a backup, is another folder; a
    // folder at another device number with its inode and birth time is this
    // one back at its path only where the record names that path (a clone
    // mounted elsewhere names another).
    if (m_record_of_other_folder || file.birth == 0) return false;
    if (m_record_of_moved_folder &&
        (m_record_folder_path.empty() || m_record_folder_path != m_data_folder_text))
        return false;
    const std::string path{fs::PathToUtf8(m_file_path)};
    // A loop, not a lambda: the checks it calls need the lock, which the
    // analysis cannot see through a lambda.
    for (const MadeFile& made : *m_made_files) {
        if (made.identity.inode != file.identity.inode || made.birth != file.birth || made.path != path)
            continue;
        if (OnTheFoldersDiskStill(fd, made, file) && HoldsRecordedHead(fd, made)) return true;
    }
    return false;
}

bool Logger::OnTheFoldersDiskStill(int fd, const MadeFile& made, const MadeFile& file) const
{
    // A log made on the data folder's disk went wherever that disk went:
    // on the device the folder has now. One of its inode and birth time on
    // another device lies on a clone of that disk, whatever path leads there.
    if (m_record_folder_device == 0 || made.identity.device != m_record_folder_device) return true;
    const uint64_t own{m_data_folder_identity.identity.device};
    if (file.identity.device == own) return true;
    // The disk the mount table shows the file on (a device it does not list
    // is told by the mount its place lies on). A table that does not show
    // the folder's disk (unread) tells no disk from another.
    const std::vector<compat::MountEntry> mounts{MountTable()};
    if (std::ranges::none_of(mounts, [&](const compat::MountEntry& mount) { return mount.device == own; }))
        return true;
    const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
    if (!place) return false;
    const compat::MountEntry* mount{MountHolding(*place, file.identity.device, mounts)};
    return mount && mount->device == own;
}

bool Logger::HasEntryWithoutFingerprint()
{
    LoadMadeFiles();
    return std::ranges::any_of(*m_made_files, [](const MadeFile& made) { return made.head_size == 0; });
}

void Logger::RemoveLeftRecordFiles() const
{
    const std::filesystem::path folder{std::filesystem::path{RecordPath()}.parent_path()};
    const std::string prefix{fs::PathToUtf8(m_made_files_record.filename()) + ".tmp"};
    std::error_code error;
    for (std::filesystem::directory_iterator it{folder, error}, end; !error && it != end;
         it.increment(error)) {
        const std::string name{fs::PathText(it->path().filename()).value_or("")};
        // The save's temporary name: the record's, ".tmp" and six letters.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        std::error_code kind_error;
        if (!it->is_symlink(kind_error) && it->is_regular_file(kind_error)) {
            std::filesystem::remove(it->path(), kind_error);
        }
    }
}

bool Logger::IsEmpty(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && status.st_size == 0;
}

bool Logger::NeverWritten(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size != 0) return false;
    // Where the file system keeps no birth time, nothing tells it.
    const std::optional<int64_t> birth{compat::BirthTimeOfDescriptor(fd)};
    const int64_t modified{int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
    return birth && *birth == modified;
}

bool Logger::LiesInDataFolder(int fd) const
{
    if (m_data_folder.empty()) return false;
    const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
    return place && LiesInDataFolderAt(*place);
}

std::string Logger::TwinBesideOutsideLog(const std::string& place, uint64_t device) const
{
    if (m_data_folder.empty()) return {};
    const std::vector<compat::MountEntry> mounts{MountTable()};
    const uint64_t own{m_data_folder_identity.identity.device};
    // Each disk's own files are its own: a log on this folder's disk is
    // its own copy there.
    const compat::MountEntry* mount{MountHolding(place, device, mounts)};
    if (device == own || (mount && mount->device == own)) return {};
    return TwinMountedFolder(fs::PathToUtf8(m_data_folder), own, m_data_folder_identity.identity.inode,
                             m_data_folder_identity.birth, mounts)
        .value_or("");
}

bool Logger::LiesInDataFolderAt(const std::string& place) const
{
    if (m_data_folder.empty()) return false;
    const fs::path path{place};
    const auto below{[&](const fs::path& folder) {
        const auto [end, unused]{std::mismatch(folder.begin(), folder.end(), path.begin(), path.end())};
        return end == folder.end() && path != folder;
    }};
    // Anywhere below the data folder's root, however deep (beside the
    // network folder, -debuglogfile=../root.log or ../logs/x.log), a file is
    // as much the node's: copied and restored with it.
    return below(m_data_folder) || (!m_data_folder_root.empty() && below(m_data_folder_root));
}

bool Logger::NamesDataFolder(int fd) const
{
    // The last "Using data directory" line whose end the part holds.
    bool named{false};
    VisitPartsFromEnd(fd, 0, [&](const std::string& part) {
        for (size_t at{part.rfind(DATA_FOLDER_LINE)}; at != std::string::npos;
             at = at == 0 ? std::string::npos : part.rfind(DATA_FOLDER_LINE, at - 1)) {
            const size_t begin{at + DATA_FOLDER_LINE.size()};
            const size_t line_end{part.find('\n', begin)};
            if (line_end == std::string::npos) continue;
            named = NamesThisFolder(part.substr(begin, line_end - begin));
            return true;
        }
        return false;
    });
    return named;
}

void Logger::RecordLogHead()
{
    LockGuard lock{m_lock};
    RecordLogHeadLocked();
}

void Logger::RecordLogHeadLocked()
{
    m_head_pending = false;
    if (m_made_files_record.empty() || !m_fileout) return;
    const int fd{fileno(m_fileout)};
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    std::optional<MadeFile> file{MadeFileOf(fd)};
    if (!file) return;
    LoadMadeFiles();
    if (!m_record_fault.empty()) return;
    std::tie(file->head_size, file->head_hash) = HeadFingerprint(ReadHead(fd, HEAD_LOOK_SIZE));
    // Empty (a full disk refused every line so far): the first write that
    // reaches the file gives it its fingerprint.
    m_head_pending = file->head_size == 0;
    if (const MadeFile* const made{FindMadeFile(*file)};
        made && !m_record_of_other_folder && !m_record_of_moved_folder &&
        made->head_size == file->head_size && made->head_hash == file->head_hash) {
        return;
    }
    // Read again after a rotation emptied the file, say: the head it has now
    // is the one a copy of it has.
    (void)RecordMadeFile(*file);
}

int Logger::CreateRecordedFile(std::string& why)
{
    LoadMadeFiles();
    if (!m_record_fault.empty()) {
        why = m_record_fault;
        m_file_refusal_kind = LogFileRefusalKind::RecordFault;
        // The log would be made in its folder, on that folder's disk.
        const std::optional<std::string> folder{compat::PathOfDescriptor(m_file_dir)};
        const std::optional<compat::FileIdentity> disk{compat::IdentityOfDescriptor(m_file_dir)};
        if (folder && disk) {
            const std::string place{*folder + "/" + m_file_name};
            if (!LiesInDataFolderAt(place)) m_record_fault_twin = TwinBesideOutsideLog(place, disk->device);
        }
        return -1;
    }
    const std::string temp{NewFileName(m_file_name)};
    const int fd{CreateEntryForAppending(m_file_dir, temp)};
    if (fd < 0) return -1;
    // The lambda runs under the lock this function holds; the analysis
    // cannot see that through it, so it takes the folder by value.
    const int dir{m_file_dir};
    const auto drop{[&] {
        const int error{errno};
        if (struct stat there; ::fstatat(dir, temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const auto own{compat::IdentityOfDescriptor(fd)};
                own && own->device == there.st_dev && own->inode == there.st_ino) {
                ::unlinkat(dir, temp.c_str(), 0);
            }
        }
        ::close(fd);
        errno = error;
    }};
    const std::optional<MadeFile> made{MadeFileOf(fd)};
    if (!made || !RecordMadeFile(*made)) {
        const std::string cause{SystemErrorText(errno)};
        drop();
        why = tinyformat::FormatToString("the record of the debug log files this node made, '%s', could not "
                                         "be saved (%s)",
                                         EscapePathText(RecordPlaceText()), cause);
        m_file_refusal_kind = LogFileRefusalKind::RecordNotSaved;
        return -1;
    }
    // Never over an entry that came to the name meanwhile.
    int moved{-1};
    errno = EINVAL;
#if defined(RENAME_NOREPLACE)
    moved = ::renameat2(m_file_dir, temp.c_str(), m_file_dir, m_file_name.c_str(), RENAME_NOREPLACE);
#endif
    // Where the file system has no exclusive rename, a link is exclusive too.
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        moved = ::linkat(m_file_dir, temp.c_str(), m_file_dir, m_file_name.c_str(), 0);
        if (moved == 0) ::unlinkat(m_file_dir, temp.c_str(), 0);
    }
    if (moved != 0 && errno != EEXIST) {
        // A file system with neither (exFAT) gets the file made at the name
        // itself and recorded right after: only a kill in between leaves a
        // file there that the record does not know, which the next start
        // refuses, naming it.
        drop();
        return CreateRecordedFileInPlace(why);
    }
    if (moved != 0) {
        drop();
        return -1;
    }
    ::fsync(m_file_dir);
    return fd;
}

int Logger::CreateRecordedFileInPlace(std::string& why)
{
    const int fd{CreateEntryForAppending(m_file_dir, m_file_name)};
    if (fd < 0) return -1;
    const std::optional<MadeFile> made{MadeFileOf(fd)};
    if (!made || !RecordMadeFile(*made)) {
        const std::string cause{SystemErrorText(errno)};
        // Only the file this call made goes, and only while it is empty.
        if (struct stat there; ::fstatat(m_file_dir, m_file_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                               made && made->identity.device == there.st_dev &&
                               made->identity.inode == there.st_ino && there.st_size == 0) {
            ::unlinkat(m_file_dir, m_file_name.c_str(), 0);
        }
        ::close(fd);
        why = tinyformat::FormatToString("the record of the debug log files this node made, '%s', could not "
                                         "be saved (%s)",
                                         EscapePathText(RecordPlaceText()), cause);
        m_file_refusal_kind = LogFileRefusalKind::RecordNotSaved;
        return -1;
    }
    ::fsync(m_file_dir);
    return fd;
}

void Logger::RemoveLeftNewFiles()
{
    const int dir_fd{::openat(m_file_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd < 0) return;
    DIR* const dir{::fdopendir(dir_fd)};
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    const std::string prefix{m_file_name + std::string{NEW_FILE_INFIX}};
    std::vector<std::pair<std::string, compat::FileIdentity>> left;
    while (const dirent * entry{::readdir(dir)}) {
        const std::string name{entry->d_name};
        if (!name.starts_with(prefix)) continue;
        // Looked at through a descriptor that opens nothing, never a link's
        // target: only a regular file the record knows is this node's.
        const int entry_fd{::openat(m_file_dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (entry_fd < 0) continue;
        struct stat there;
        const std::optional<MadeFile> made{MadeFileOf(entry_fd)};
        // One a kill left before the record named it is empty, its name
        // that of a process that no longer runs.
        if (::fstat(entry_fd, &there) == 0 && S_ISREG(there.st_mode) && made &&
            (IsMadeFile(*made) || (there.st_size == 0 && IsNameOfEndedProcess(name, prefix)))) {
            left.emplace_back(name, made->identity);
        }
        ::close(entry_fd);
    }
    ::closedir(dir);
    const std::optional<std::string> folder{compat::PathOfDescriptor(m_file_dir)};
    if (!folder) return;
    for (const auto& [name, identity] : left) {
        std::string left_at;
        (void)compat::RemoveEntryOfIdentity(*folder + "/" + name, identity, left_at);
    }
}

compat::FileInstall Logger::InstallShrunkFile(const std::string& kept, unsigned mode)
{
    const std::string path{fs::PathToUtf8(m_file_path)};
    const std::optional<compat::FileIdentity> judged{compat::JudgedAtName(path)};
    const std::string temp{fs::PathToUtf8(m_file_path.parent_path() / NewFileName(m_file_name))};
    const int fd{compat::OpenNewFileBeside(path, temp, mode)};
    if (fd < 0) return compat::FileInstall::Failed;
    bool ok{::fchmod(fd, static_cast<mode_t>(mode)) == 0};
    for (size_t done{0}; ok && done < kept.size();) {
        const ssize_t wrote{::write(fd, kept.data() + done, kept.size() - done)};
        if (wrote < 0 && errno == EINTR) continue;
        ok = wrote > 0;
        if (ok) done += static_cast<size_t>(wrote);
    }
    ok = ok && ::fsync(fd) == 0;
    // Known to the record before it takes the name.
    if (ok && !m_made_files_record.empty()) {
        const std::optional<MadeFile> made{MadeFileOf(fd)};
        ok = made && RecordMadeFile(*made);
    }
    if (!ok) {
        compat::DiscardNewFile(fd, temp);
        return compat::FileInstall::Failed;
    }
    const compat::FileInstall installed{
        compat::InstallNewFile(fd, temp, path, compat::LinkAtName::Replace, judged)};
    if (installed == compat::FileInstall::Installed &&
        !compat::SyncDirectory(
            fs::PathToUtf8(m_file_path.parent_path().empty() ? fs::path{"."} : m_file_path.parent_path()))) {
        return compat::FileInstall::Failed;
    }
    return installed;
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
        m_line_open = false;
        m_head_pending = false;
        m_tie_pending = false;
        m_pending_cut.reset();
        (void)WriteFileBytes("\n\n\n\n\n");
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
        if (m_to_file) (void)WriteFileBytes(line);
        if (m_to_console) WriteToConsole(line);
        for (const auto& callback : m_print_callbacks) {
            callback(line);
        }
    }
    m_buffer_usage = 0;
    if (m_to_console) fflush(stdout);
    NoteFileSize();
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
        // The earlier starts' lines are cut away: the folder's line ties the
        // shrunk head to this data folder, within the bytes a shrink keeps.
        const std::string tie_line{FolderTieLine()};
        const long tail_size{RECENT_DEBUG_HISTORY_SIZE - static_cast<long>(tie_line.size())};
        std::vector<char> tail(static_cast<size_t>(tail_size), 0);
        if (fseek(file, -tail_size, SEEK_END)) {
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
        kept.insert(0, tie_line);

        struct stat name_status;
        if (::lstat(m_file_path.c_str(), &name_status) == 0 && S_ISREG(name_status.st_mode)) {
            // Put in place whole: a kill during the write leaves the log as
            // it was, not its first part.
            const compat::FileInstall installed{InstallShrunkFile(kept, name_status.st_mode & 07777)};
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
    m_line_open = false;
    m_head_pending = false;
    m_tie_pending = false;
    m_pending_cut.reset();
    m_made_files.reset();
    m_record_folder = compat::HeldFolder{};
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
