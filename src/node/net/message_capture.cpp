#include <node/net/message_capture.h>

#include <common/options/args.h>
#include <compat/files.h>
#include <compat/unique_descriptor.h>
#include <crypto/bytes/common.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

MessageCaptureFn MessageCaptureHook{AppendCaptureRecord};

namespace {

/** One mutex per capture file, created on first use and kept: two threads
 *  may push to the same peer at once, and each record must stay whole. */
Mutex& FileMutex(const fs::path& path)
{
    static Mutex table_mutex;
    static std::map<fs::path, std::unique_ptr<Mutex>> table;
    LockGuard lock{table_mutex};
    auto& entry{table[path]};
    if (!entry) entry = std::make_unique<Mutex>();
    return *entry;
}

/** The identities of the capture folders and files this process made or
 *  first used, by their path below the data folder: a folder or file that
 *  another takes the place of while the node runs (a user's exchanged in)
 *  is never written, while one that is simply gone is made anew. */
class CaptureEntries
{
public:
    //! Whether `id` may be used at `key`; records it when nothing was
    //! recorded there or `made` (this process just made the entry).
    bool Admit(const std::string& key, const compat::FileIdentity& id, bool made)
    {
        LockGuard lock{m_mutex};
        const auto [it, inserted] = m_entries.try_emplace(key, id);
        if (inserted || made) {
            it->second = id;
            return true;
        }
        return it->second == id;
    }

private:
    Mutex m_mutex;
    std::map<std::string, compat::FileIdentity> m_entries GUARDED_BY(m_mutex);
};

CaptureEntries& KnownCaptureEntries()
{
    static CaptureEntries entries;
    return entries;
}

std::ios_base::failure ReplacedEntry(const fs::path& shown, const char* what)
{
    return std::ios_base::failure{tinyformat::FormatToString(
        "'%s' is no longer the %s the node made for its captured messages (another was put in its place "
        "while the node ran); nothing was written there. Move it away, and the node makes its own there "
        "again",
        fs::PathToUtf8(shown), what)};
}

using compat::UniqueDescriptor;

/** Why the entry `name` of the folder open as `dir`, shown as `shown`, is
 *  no place for captured messages: a link (where it leads), or what else
 *  it is; `error` when it cannot be looked at. */
std::ios_base::failure NotOwnEntry(int dir, const std::string& name, const fs::path& shown, int error,
                                   const char* wanted)
{
    struct stat entry;
    if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        std::array<char, PATH_MAX> target{};
        const ssize_t length{::readlinkat(dir, name.c_str(), target.data(), target.size() - 1)};
        const std::string to{length >= 0 ? std::string(target.data(), static_cast<size_t>(length)) : "?"};
        return std::ios_base::failure{tinyformat::FormatToString(
            "'%s' is a link (to '%s'); messages are captured only in the node's own files and folders "
            "there, so nothing was written where it leads. Remove the link",
            fs::PathToUtf8(shown), to)};
    }
    const bool folder_wanted{std::string_view{wanted} == "folder"};
    if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(folder_wanted ? S_ISDIR(entry.st_mode) : S_ISREG(entry.st_mode))) {
        return std::ios_base::failure{tinyformat::FormatToString(
            "'%s' is %s, not a %s; nothing was written there. Remove it", fs::PathToUtf8(shown),
            S_ISREG(entry.st_mode) ? "a regular file" : compat::NotRegularKind(entry.st_mode), wanted)};
    }
    return std::ios_base::failure{tinyformat::FormatToString("'%s' cannot be opened: %s",
                                                             fs::PathToUtf8(shown), SystemErrorText(error))};
}

/** Opens the folder `relative` below the folder open as `base`, making
 *  each missing part, one part at a time and never through a link: a link
 *  put at the capture folder's name (or at a peer's folder) would lead the
 *  records into another node's or a user's folder. */
int OpenCaptureFolder(int base, const fs::path& relative, fs::path shown)
{
    UniqueDescriptor dir{::fcntl(base, F_DUPFD_CLOEXEC, 0)};
    if (dir.Get() < 0) {
        throw std::ios_base::failure{tinyformat::FormatToString(
            "'%s' cannot be opened: %s", fs::PathToUtf8(shown), SystemErrorText(errno))};
    }
    fs::path key;
    for (const auto& part : relative) {
        const fs::path piece{part};
        const std::string name{fs::PathToUtf8(piece)};
        shown /= piece;
        key /= piece;
        const bool made{::mkdirat(dir.Get(), name.c_str(), 0777) == 0};
        if (!made && errno != EEXIST) {
            throw std::ios_base::failure{tinyformat::FormatToString(
                "'%s' cannot be made: %s", fs::PathToUtf8(shown), SystemErrorText(errno))};
        }
        const int next{::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next < 0) throw NotOwnEntry(dir.Get(), name, shown, errno, "folder");
        dir.Reset(next);
        const std::optional<compat::FileIdentity> id{compat::IdentityOfDescriptor(dir.Get())};
        if (!id || !KnownCaptureEntries().Admit(fs::PathToUtf8(key), *id, made))
            throw ReplacedEntry(shown, "folder");
    }
    return dir.Release();
}

/** Opens the capture file `name` of the folder open as `dir` for appending,
 *  making it where missing: never through a link, never a pipe or device
 *  (the open does not wait), and never a file that has other names too (a
 *  hard link of another node's file put at its name). */
int OpenCaptureFile(int dir, const std::string& name, const std::string& key, const fs::path& shown)
{
    constexpr int flags{O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC};
    int fd{::openat(dir, name.c_str(), flags)};
    // Made only where nothing is: whether the file is new tells whether its
    // identity is to be recorded or compared.
    const bool made{fd < 0 && errno == ENOENT &&
                    (fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0666)) >= 0};
    if (fd < 0) throw NotOwnEntry(dir, name, shown, errno, "regular file");
    struct stat facts;
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_nlink > 1) {
        const int error{errno};
        const bool other_names{S_ISREG(facts.st_mode) && facts.st_nlink > 1};
        ::close(fd);
        if (other_names) {
            throw std::ios_base::failure{tinyformat::FormatToString(
                "'%s' has %u names (hard links), so another program or node may use it under another "
                "name; nothing was written in it. Remove its other names",
                fs::PathToUtf8(shown), static_cast<unsigned>(facts.st_nlink))};
        }
        throw NotOwnEntry(dir, name, shown, error, "regular file");
    }
    if (!KnownCaptureEntries().Admit(
            key,
            compat::FileIdentity{static_cast<uint64_t>(facts.st_dev), static_cast<uint64_t>(facts.st_ino)},
            made)) {
        ::close(fd);
        throw ReplacedEntry(shown, "file");
    }
    return fd;
}

bool WriteWhole(int fd, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t done{::write(fd, bytes.data(), bytes.size())};
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(done));
    }
    return true;
}

} // namespace

fs::path MessageCaptureDirectory(const ArgsManager& args)
{
    return args.GetNetworkDataDir() / "message_capture";
}

fs::path CaptureDirectoryName(const CAddress& address)
{
    std::string name{address.FormatAddressPort()};
    std::ranges::replace(name, ':', '_');
    return fs::path{name};
}

void AppendCaptureRecord(const CAddress& address, const std::string& msg_type,
                         std::span<const unsigned char> payload, bool is_incoming)
{
    const int64_t now_us{
        std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()).count()};
    // The files are made and appended to in the data directory this process
    // locked, wherever it lies now: another node's folder put under its name
    // (or a folder made again at the old name) gets none of them.
    const fs::path datadir{gArgs.GetNetworkDataDir()};
    const HeldFolderPlace place{datadir};
    const fs::path relative{MessageCaptureDirectory(gArgs).lexically_relative(datadir) /
                            CaptureDirectoryName(address)};
    const fs::path name{is_incoming ? "msgs_recv.dat" : "msgs_sent.dat"};
    const fs::path shown{place.CurrentPath() / relative / name};

    std::array<unsigned char, 24> head{};
    WriteLE64(head.data(), static_cast<uint64_t>(now_us));
    std::copy_n(msg_type.begin(), std::min<size_t>(msg_type.size(), 12), head.begin() + 8);
    WriteLE32(head.data() + 20, static_cast<uint32_t>(payload.size()));

    LockGuard lock{FileMutex(datadir / relative / name)};
    const UniqueDescriptor base{
        ::open(fs::PathToUtf8(place.Through()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (base.Get() < 0) {
        throw std::ios_base::failure{
            tinyformat::FormatToString("the data directory '%s' cannot be opened: %s",
                                       fs::PathToUtf8(place.CurrentPath()), SystemErrorText(errno))};
    }
    const UniqueDescriptor dir{OpenCaptureFolder(base.Get(), relative, place.CurrentPath())};
    const UniqueDescriptor file{
        OpenCaptureFile(dir.Get(), fs::PathToUtf8(name), fs::PathToUtf8(relative / name), shown)};
    // One write per record part, appended whole: the file mutex keeps two
    // threads' records apart.
    if (!WriteWhole(file.Get(), head) || !WriteWhole(file.Get(), payload)) {
        throw std::ios_base::failure(
            tinyformat::FormatToString("Error writing %s: %s; its contents are likely incomplete",
                                       fs::PathToUtf8(shown), SystemErrorText(errno)));
    }
}

void CaptureMessage(const CAddress& address, const std::string& msg_type,
                    std::span<const unsigned char> payload, bool is_incoming)
{
    try {
        MessageCaptureHook(address, msg_type, payload, is_incoming);
    } catch (const std::exception& e) {
        LogAtWarning("Message capture failed for a %s message: %s\n", msg_type, e.what());
    }
}
