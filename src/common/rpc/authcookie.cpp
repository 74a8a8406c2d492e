#include <common/rpc/authcookie.h>

#include <common/options/args.h>
#include <compat/filelock.h>
#include <compat/files.h>
#include <compat/output_file.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <crypto/memory/cleanse.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/own_file.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

//! Owner read and write: the cookie is a password.
constexpr unsigned COOKIE_FILE_MODE{0600};

//! The random bytes of a password, written as twice as many hex digits.
constexpr size_t PASSWORD_BYTES{32};

//! The length of a cookie: the user name, a colon and the password.
size_t CookieSize() { return COOKIEAUTH_USER.size() + 1 + 2 * PASSWORD_BYTES; }

using CookieDigest = std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE>;

//! A descriptor of the cookie file holding its lock for as long as the
//! node runs, so that another node given the same path sees the cookie in
//! use and refuses to start instead of replacing it. Readers do not take
//! the lock and are not hindered by it.
class CookieLock
{
public:
    CookieLock() = default;
    explicit CookieLock(int fd) : m_fd{fd} {}
    CookieLock(CookieLock&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}
    CookieLock& operator=(CookieLock&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    CookieLock(const CookieLock&) = delete;
    CookieLock& operator=(const CookieLock&) = delete;
    ~CookieLock() { Release(); }

    bool Held() const { return m_fd >= 0; }
    void Release()
    {
        if (m_fd >= 0) compat::CloseLockFile(m_fd);
        m_fd = -1;
    }

private:
    int m_fd{-1};
};

//! Takes the lock of the file at `path` that must be the file `identity`;
//! an unheld lock (errno set) when it cannot be opened, is another file or
//! is locked already.
CookieLock LockCookieFile(const fs::path& path, const compat::FileIdentity& identity)
{
    const int fd{compat::OpenFileForLock(fs::PathToUtf8(path))};
    if (fd < 0) return {};
    CookieLock lock{fd};
    if (compat::IdentityOfDescriptor(fd) != identity) {
        errno = ESTALE;
        return {};
    }
    if (!compat::TryLockFile(fd)) return {};
    return lock;
}

//! The cookie file this process wrote: the file itself and a digest of its
//! bytes, so that the password is not kept for the check at shutdown, and
//! the lock that marks it in use. Set when this process wrote the cookie;
//! only that file is removed.
struct WrittenCookie
{
    compat::FileIdentity identity;
    CookieDigest digest;
    CookieLock lock;
};
std::optional<WrittenCookie> g_written_cookie;

//! Whether the file at `path` is the cookie of another running node: a
//! file whose lock someone else holds. This process's own cookie (written
//! by an earlier call) is not.
bool CookieInUseElsewhere(const fs::path& path)
{
    if (g_written_cookie && g_written_cookie->lock.Held() &&
        compat::IdentityOfEntry(fs::PathToUtf8(path)) == g_written_cookie->identity) {
        return false;
    }
    return compat::ProbeFileLock(fs::PathToUtf8(path)) == compat::FileLockProbe::Held;
}

CookieDigest DigestOf(std::string_view bytes)
{
    CookieDigest digest;
    Sha256Hasher{}
        .Append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())
        .Digest(digest.data());
    return digest;
}

//! Exactly what GenerateAuthCookie writes: the user name, a colon and 64
//! lower-case hex digits, no line end.
bool IsCookieText(std::string_view text)
{
    if (text.size() != CookieSize() || !text.starts_with(COOKIEAUTH_USER + ":")) return false;
    return std::all_of(text.begin() + COOKIEAUTH_USER.size() + 1, text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

//! What an earlier run can leave under the temporary name: its cookie or,
//! killed between creating the file and writing it, an empty file, which
//! holds nothing a replacement could lose. The cookie's own name only ever
//! gets a whole file, by the rename.
bool IsLeftTemporary(std::string_view text) { return text.empty() || IsCookieText(text); }

//! The process id of a cookie's temporary name: the part after the
//! cookie's name is ".", the id in decimal and ".tmp", as AuthCookiePath
//! names it.
std::optional<uint64_t> CookieTemporaryPid(std::string_view suffix)
{
    constexpr std::string_view END{".tmp"};
    if (suffix.size() <= 1 + END.size() || !suffix.starts_with('.') || !suffix.ends_with(END)) {
        return std::nullopt;
    }
    return TemporaryNamePid(suffix.substr(1, suffix.size() - 1 - END.size()));
}

//! Removes what a run killed while it removed its cookie left: the cookie
//! moved to "<cookie>.removing-" and 16 hex digits (the name the removal
//! draws), a dead credential nothing else ever removes. Only a file of the
//! cookie's form goes; anything else under such a name stays.
void RemoveCookiesOfEndedRemovals(const fs::path& path)
{
    constexpr size_t HEX_DIGITS{16};
    const std::string prefix{fs::PathToUtf8(path.filename()) + ".removing-"};
    const fs::path folder{path.parent_path().empty() ? fs::path{"."} : path.parent_path()};
    std::error_code error;
    fs::directory_iterator entries{folder, error};
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        // A name that is not text is no cookie file's.
        const std::string name{fs::PathText(entry.path().filename()).value_or("")};
        if (name.size() != prefix.size() + HEX_DIGITS || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + prefix.size(), name.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
            continue;
        }
        const OwnFileCheck found{CheckOwnFilePlace(entry.path(), CookieSize(), IsCookieText)};
        if (found.place != OwnFilePlace::OwnForm) continue;
        int removal_error{0};
        if (RemoveOwnFile(entry.path(), found.identity, CookieSize(), IsCookieText, removal_error) ==
            OwnFileRemoval::Removed) {
            LogAtInfo("Removed %s, the cookie file of an ended run of this node, left while it was removed.",
                      fs::PathToUtf8(entry.path()));
        }
    }
}

std::string DrawPassword()
{
    std::array<unsigned char, PASSWORD_BYTES> bytes;
    FillStrongRandomBytes(bytes);
    std::string password{BytesToHex(bytes)};
    SecureWipe(bytes.data(), bytes.size());
    return password;
}

//! Called before the temporary file takes the cookie's name; see
//! SetAuthCookieNamingHook.
std::function<void()> g_naming_hook;

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

//! How WriteUnnamedCookie ended.
enum class UnnamedWrite {
    Written,     //!< the cookie is in `file`, synced and locked, without a name
    Unavailable, //!< no file without a name could be made in the folder
    Failed,      //!< `error_text` tells why
};

//! Writes the cookie into a new file without a name in the folder of
//! `path`, owner-only before any byte is written and forced to disk, and
//! takes its lock on a second descriptor of it that `lock` keeps.
UnnamedWrite WriteUnnamedCookie(const fs::path& path, std::string_view contents, FilePtr& file,
                                CookieLock& lock, compat::FileIdentity& identity, std::string& error_text)
{
    file.reset(compat::CreateUnnamedFile(fs::PathToUtf8(path.parent_path())));
    // Where none can be made (a file system without them, a missing or a
    // read-only folder) the write under the temporary name goes on, and
    // tells any failure in its usual words.
    if (!file) return UnnamedWrite::Unavailable;
    const int fd{fileno(file.get())};
    const std::optional<compat::FileIdentity> written_identity{compat::IdentityOfDescriptor(fd)};
    if (!written_identity || fchmod(fd, COOKIE_FILE_MODE) != 0 ||
        std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size() ||
        std::fflush(file.get()) != 0 || !compat::SyncFileData(file.get())) {
        error_text = tinyformat::FormatToString("Unable to write cookie authentication file %s: %s",
                                                fs::PathToUtf8(path), SystemErrorText(errno));
        return UnnamedWrite::Failed;
    }
    identity = *written_identity;
    // The lock belongs to the open file, so the second descriptor holds it
    // for the run once the stream is closed.
    const int lock_fd{fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (lock_fd >= 0) lock = CookieLock{lock_fd};
    if (lock_fd < 0 || !compat::TryLockFile(lock_fd)) {
        error_text = tinyformat::FormatToString("Unable to lock cookie authentication file %s: %s",
                                                fs::PathToUtf8(path), SystemErrorText(errno));
        return UnnamedWrite::Failed;
    }
    return UnnamedWrite::Written;
}

//! What ExchangeForLeft did.
enum class LeftExchange {
    Installed,   //!< the new cookie is at the path; the earlier run's file is gone
    NotLeft,     //!< what was at the path is not the earlier run's cookie, and is back there
    Absent,      //!< nothing is at the path any more; nothing was exchanged
    Unsupported, //!< the file system cannot exchange two entries
    Failed,      //!< `error` tells why
};

//! Puts the new cookie, named `fresh`, at `path` in place of the cookie an
//! earlier run left there (the file `left`) in one exchange of the two
//! entries. What came back under `fresh` is removed only while it is that
//! very file with a cookie's text (RemoveOwnFile, which never removes by
//! the name); anything else (a file put at the path since it was judged)
//! goes back.
LeftExchange ExchangeForLeft(const fs::path& fresh, const fs::path& path, const compat::FileIdentity& left,
                             int& error)
{
#if defined(RENAME_EXCHANGE)
    const std::string fresh_name{fs::PathToUtf8(fresh)};
    const std::string name{fs::PathToUtf8(path)};
    if (renameat2(AT_FDCWD, fresh_name.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) {
        error = errno;
        if (error == ENOENT) return LeftExchange::Absent;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return LeftExchange::Unsupported;
        return LeftExchange::Failed;
    }
    switch (RemoveOwnFile(fresh, left, CookieSize(), IsCookieText, error)) {
    case OwnFileRemoval::Removed:
    case OwnFileRemoval::Gone:
    case OwnFileRemoval::RemovedOther: // told in the log by the removal
        return LeftExchange::Installed;
    case OwnFileRemoval::Failed:
        // The new cookie is in place; only the earlier one stays.
        LogAtWarning("Unable to remove the earlier cookie authentication file, now at %s: %s", fresh_name,
                     SystemErrorText(error));
        return LeftExchange::Installed;
    case OwnFileRemoval::NotOurs:
        break;
    }
    if (renameat2(AT_FDCWD, fresh_name.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) {
        LogAtWarning("Unable to put back the file found at %s, now at %s: %s", name, fresh_name,
                     SystemErrorText(errno));
    }
    return LeftExchange::NotLeft;
#else
    error = EOPNOTSUPP;
    return LeftExchange::Unsupported;
#endif
}

} // namespace

void SetAuthCookieNamingHook(std::function<void()> hook) { g_naming_hook = std::move(hook); }

std::optional<std::string> UnusableCookiePathText()
{
    if (!gArgs.IsPathOptionUnusable("-rpccookiefile")) return std::nullopt;
    return tinyformat::FormatToString(
        "The cookie file path given with -rpccookiefile, '%s', is not UTF-8 text and cannot be used; give "
        "the "
        "cookie file's path as UTF-8 text with -rpccookiefile (rename a folder whose name is not)",
        fs::EscapedPathText(gArgs.GetStringOption("-rpccookiefile", "")));
}

fs::path AuthCookiePath(bool temp)
{
    fs::path path{gArgs.GetPathOption("-rpccookiefile", COOKIEAUTH_FILE)};
    if (path.empty()) return path;
    // The temporary name carries the process id: two nodes started at once
    // with one cookie path never write into, or rename, each other's file.
    if (temp) path += tinyformat::FormatToString(".%u.tmp", static_cast<unsigned>(getpid()));
    if (path.is_absolute()) return path;
    return gArgs.GetNetworkDataDir() / path;
}

AuthCookieResult GenerateAuthCookie(const std::optional<std::filesystem::perms>& cookie_perms,
                                    std::string& user, std::string& password, std::string* reason)
{
    std::string new_password{DrawPassword()};
    const fs::path temp_path{AuthCookiePath(true)};
    if (const auto unusable{UnusableCookiePathText()}) {
        const std::string what{*unusable +
                               ", or turn the cookie off with -norpccookiefile and use -rpcauth."};
        LogAtWarning("%s", what);
        if (reason) *reason = what;
        return AuthCookieResult::Error;
    }
    if (temp_path.empty()) return AuthCookieResult::Disabled;
    const fs::path path{AuthCookiePath(false)};

    // The log line, then the cookie file and the way out: what the caller
    // shows. Never the cookie itself.
    const auto fail = [&](const std::string& what) {
        LogAtWarning("%s", what);
        if (reason) {
            *reason = tinyformat::FormatToString(
                "%s. The cookie file %s could not be written; choose a place the node can write to with "
                "-rpccookiefile.",
                what, fs::PathToUtf8(path));
        }
        return AuthCookieResult::Error;
    };

    // A user's file at either path (the name given by mistake) is never
    // overwritten: only a cookie, as an earlier run left it, is replaced.
    const auto refuse = [&](const fs::path& where, const std::string& found,
                            const std::string& way_out =
                                "remove it or choose another path with -rpccookiefile") {
        const std::string what{tinyformat::FormatToString(
            "The file %s is not a cookie file this node wrote (%s) and won't be replaced; %s.",
            fs::PathToUtf8(where), found, way_out)};
        LogAtWarning("%s", what);
        if (reason) *reason = what;
        return AuthCookieResult::Error;
    };
    // What was found at `where`, named, with its way out.
    const auto refuse_found = [&](const fs::path& where, const OwnFileCheck& found) {
        return refuse(where, DescribeOwnFilePlaceAt(where, found), OwnFileWayOut(found, "-rpccookiefile"));
    };
    // The live cookie of another node: never replaced, and this node does
    // not start with a cookie its clients could not use.
    const auto refuse_in_use = [&] {
        const std::string what{tinyformat::FormatToString(
            "The cookie file %s is in use by another running node; give this node its own cookie file with "
            "-rpccookiefile.",
            fs::PathToUtf8(path))};
        LogAtWarning("%s", what);
        if (reason) *reason = what;
        return AuthCookieResult::Error;
    };
    // A file that took a name after it was looked at: what is there now. A
    // cookie there is another process's, written meanwhile.
    const auto refuse_new = [&](const fs::path& where, const OwnFileForm& form) {
        if (where == path && CookieInUseElsewhere(path)) return refuse_in_use();
        const OwnFileCheck found{CheckOwnFilePlace(where, CookieSize(), form)};
        if (MayReplace(found)) return refuse(where, "a file put there while this node wrote its cookie");
        return refuse_found(where, found);
    };
    // A run killed while it wrote its cookie under the temporary name
    // leaves that file; nothing else ever removes it.
    RemoveTemporariesOfEndedRuns(path, CookieTemporaryPid, CookieSize(), IsLeftTemporary);
    if (CookieInUseElsewhere(path)) return refuse_in_use();
    // No other node holds the cookie: a moved one is of an ended run.
    RemoveCookiesOfEndedRemovals(path);
    const OwnFileCheck at_path{CheckOwnFilePlace(path, CookieSize(), IsCookieText)};
    if (!MayReplace(at_path)) return refuse_found(path, at_path);
    const OwnFileCheck at_temp{CheckOwnFilePlace(temp_path, CookieSize(), IsLeftTemporary)};
    if (!MayReplace(at_temp)) return refuse_found(temp_path, at_temp);
    // Only the very files judged an earlier run's go: one put under their
    // names since stays, and is refused.
    const auto remove_left = [&](const fs::path& where, const OwnFileCheck& found, const OwnFileForm& form) {
        int error{0};
        switch (RemoveOwnFile(where, found.identity, CookieSize(), form, error)) {
        case OwnFileRemoval::Removed:
        case OwnFileRemoval::Gone:
            return std::optional<AuthCookieResult>{};
        case OwnFileRemoval::NotOurs:
        case OwnFileRemoval::RemovedOther:
            return std::optional{refuse_new(where, form)};
        case OwnFileRemoval::Failed:
            break;
        }
        return std::optional{
            fail(tinyformat::FormatToString("Unable to remove the earlier cookie authentication file %s: %s",
                                            fs::PathToUtf8(where), SystemErrorText(error)))};
    };
    if (at_temp.place == OwnFilePlace::OwnForm) {
        if (const auto refused{remove_left(temp_path, at_temp, IsLeftTemporary)}) return *refused;
    }

    const std::string contents{COOKIEAUTH_USER + ":" + new_password};
    compat::FileIdentity identity;

    // Once the cookie has its name: the permissions asked for, and what the
    // shutdown must know of it.
    const auto finish = [&](CookieLock lock) {
        CommitDirectory(path.parent_path());

        if (cookie_perms) {
            std::error_code error;
            std::filesystem::permissions(path, *cookie_perms, std::filesystem::perm_options::replace, error);
            if (error) {
                return fail(tinyformat::FormatToString(
                    "Unable to set permissions on cookie authentication file %s: %s", fs::PathToUtf8(path),
                    SystemErrorText(error.value())));
            }
        }

        g_written_cookie = WrittenCookie{identity, DigestOf(contents), std::move(lock)};
        // Its lock tells other programs that it is a running node's file;
        // this node's own checks know it by identity.
        util::NoteLockedFile("cookie", path);
        LogAtInfo("Generated RPC authentication cookie %s\n", fs::PathToUtf8(path));
        std::error_code status_error;
        const std::filesystem::file_status status{std::filesystem::status(path, status_error)};
        LogAtInfo("Permissions used for cookie: %s\n", PermissionsToText(status.permissions()));

        user = COOKIEAUTH_USER;
        password = std::move(new_password);
        return AuthCookieResult::Ok;
    };

    // The temporary file this call made goes; whatever else may have taken
    // its name since stays.
    const auto remove_temporary = [&] {
        std::string left_at;
        (void)compat::RemoveEntryOfIdentity(fs::PathToUtf8(temp_path), identity, left_at);
    };
    // Gives the complete cookie under the temporary name the cookie's name.
    // Where the name was free, exclusively, never by a rename that replaces
    // what is there by then: a file saved under the name since the look (a
    // user's, or another node's cookie) is kept and refused. An earlier
    // run's cookie found there is replaced by exchange, and goes only when
    // what came back is that very file.
    const auto place_named = [&](CookieLock lock) {
        bool installed{false};
        if (at_path.place == OwnFilePlace::OwnForm) {
            int error{0};
            switch (ExchangeForLeft(temp_path, path, at_path.identity, error)) {
            case LeftExchange::Installed:
                installed = true;
                break;
            case LeftExchange::NotLeft:
                remove_temporary();
                return refuse_new(path, IsCookieText);
            case LeftExchange::Absent:
                break;
            case LeftExchange::Unsupported:
                if (const auto refused{remove_left(path, at_path, IsCookieText)}) {
                    remove_temporary();
                    return *refused;
                }
                break;
            case LeftExchange::Failed:
                remove_temporary();
                return fail(tinyformat::FormatToString(
                    "Unable to rename cookie authentication file %s to %s: %s", fs::PathToUtf8(temp_path),
                    fs::PathToUtf8(path), SystemErrorText(error)));
            }
        }
        if (!installed && !compat::MoveFileExclusively(fs::PathToUtf8(temp_path), fs::PathToUtf8(path))) {
            const int error{errno};
            remove_temporary();
            if (error == EEXIST) return refuse_new(path, IsCookieText);
            return fail(tinyformat::FormatToString("Unable to rename cookie authentication file %s to %s: %s",
                                                   fs::PathToUtf8(temp_path), fs::PathToUtf8(path),
                                                   SystemErrorText(error)));
        }
        // A file system without a second name for a file gets a copy, another
        // file: the shutdown must look for that one.
        if (const auto named{compat::IdentityOfEntry(fs::PathToUtf8(path))}; named && *named != identity) {
            identity = *named;
            lock = LockCookieFile(path, identity);
            if (!lock.Held()) {
                return fail(tinyformat::FormatToString("Unable to lock cookie authentication file %s: %s",
                                                       fs::PathToUtf8(path), SystemErrorText(errno)));
            }
        }
        return finish(std::move(lock));
    };

    // Where the folder's file system allows, the cookie is written into a
    // file without a name, locked, and named only once complete: a run
    // killed before that leaves nothing behind. Elsewhere it is written
    // under the temporary name.
    {
        FilePtr unnamed;
        CookieLock lock;
        std::string error_text;
        switch (WriteUnnamedCookie(path, contents, unnamed, lock, identity, error_text)) {
        case UnnamedWrite::Unavailable:
            break;
        case UnnamedWrite::Failed:
            return fail(error_text);
        case UnnamedWrite::Written:
            if (g_naming_hook) g_naming_hook();
            // As below: exclusively where the name was free; an earlier
            // run's cookie there is replaced by exchange, so the complete
            // cookie takes the temporary name first.
            const bool over_left{at_path.place == OwnFilePlace::OwnForm};
            const fs::path& named{over_left ? temp_path : path};
            if (!compat::NameOpenFileExclusively(fileno(unnamed.get()), fs::PathToUtf8(named))) {
                const int error{errno};
                if (error == EEXIST) return refuse_new(named, over_left ? IsLeftTemporary : IsCookieText);
                return fail(tinyformat::FormatToString("Unable to name cookie authentication file %s: %s",
                                                       fs::PathToUtf8(named), SystemErrorText(error)));
            }
            unnamed.reset();
            if (!over_left) return finish(std::move(lock));
            return place_named(std::move(lock));
        }
    }

    const compat::PrivateWriteResult written{
        compat::WriteNewPrivateFile(fs::PathToUtf8(temp_path), contents, COOKIE_FILE_MODE, identity)};
    if (written == compat::PrivateWriteResult::OpenFailed) {
        return fail(tinyformat::FormatToString("Unable to open cookie authentication file %s for writing: %s",
                                               fs::PathToUtf8(temp_path), SystemErrorText(errno)));
    }
    if (written != compat::PrivateWriteResult::Ok) {
        return fail(tinyformat::FormatToString("Unable to write cookie authentication file %s: %s",
                                               fs::PathToUtf8(temp_path), SystemErrorText(errno)));
    }
    // Locked before it takes the cookie's name, so that it is never found
    // there unlocked while this node runs.
    CookieLock lock{LockCookieFile(temp_path, identity)};
    if (!lock.Held()) {
        const int error{errno};
        remove_temporary();
        return fail(tinyformat::FormatToString("Unable to lock cookie authentication file %s: %s",
                                               fs::PathToUtf8(temp_path), SystemErrorText(error)));
    }

    if (g_naming_hook) g_naming_hook();
    return place_named(std::move(lock));
}

AuthCookieResult ReadAuthCookie(std::string& cookie_out, std::string* reason)
{
    const fs::path path{AuthCookiePath(false)};
    if (const auto unusable{UnusableCookiePathText()}) {
        if (reason) *reason = *unusable + ", or -rpcpassword";
        return AuthCookieResult::Error;
    }
    if (path.empty()) return AuthCookieResult::Disabled;
    std::string contents;
    const RegularFileRead read{ReadRegularFile(path, contents, MAX_AUTH_COOKIE_READ)};
    if (read != RegularFileRead::Ok) {
        // A pipe or a device is refused rather than waited on or read
        // without end, and named as such with the way out; a folder keeps
        // the reason of any file that cannot be read.
        std::error_code error;
        if (read == RegularFileRead::NotRegular && !fs::is_directory(path, error)) {
            if (reason) {
                *reason = tinyformat::FormatToString(
                    "The cookie file %s is %s, not a regular file; give the node's "
                    "cookie file with -rpccookiefile, or -rpcpassword",
                    fs::PathToUtf8(path),
                    compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("no longer a regular file"));
            }
            return AuthCookieResult::Error;
        }
        if (read == RegularFileRead::NotRegular) errno = EINVAL;
        if (reason) {
            *reason = tinyformat::FormatToString("The cookie file %s could not be read: %s", fs::PathToUtf8(path),
                                                 SystemErrorText(errno));
        }
        return AuthCookieResult::Error;
    }
    if (const size_t newline{contents.find('\n')}; newline != std::string::npos) contents.resize(newline);
    cookie_out = std::move(contents);
    return AuthCookieResult::Ok;
}

void DeleteAuthCookie()
{
    if (!g_written_cookie) return;
    const fs::path path{AuthCookiePath(false)};
    const CookieDigest& digest{g_written_cookie->digest};
    int error{0};
    // In the locked folder that holds it, wherever that folder was moved:
    // this node's own cookie goes, and nothing under the old name.
    const OwnFileRemoval removal{RemoveOwnFile(
        util::ThroughLockedFolder(path), g_written_cookie->identity, CookieSize(),
        [&](std::string_view bytes) { return DigestOf(bytes) == digest; }, error)};
    // Held until the file is gone, so that a node starting meanwhile does
    // not take it for a cookie left by an ended run.
    g_written_cookie->lock.Release();
    util::ClearHeldMark("cookie");
    switch (removal) {
    case OwnFileRemoval::Removed:
    case OwnFileRemoval::Gone:
        return;
    case OwnFileRemoval::NotOurs:
        LogAtInfo("The cookie file %s is no longer the one this node wrote; it is left in place.\n",
                  fs::PathToUtf8(path));
        return;
    case OwnFileRemoval::RemovedOther:
        // Told in the log by the removal.
        return;
    case OwnFileRemoval::Failed:
        LogAtWarning("Unable to remove random auth cookie file %s: %s\n", fs::PathToUtf8(path),
                     std::error_code{error, std::system_category()}.message());
        return;
    }
}
