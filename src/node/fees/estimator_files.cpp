#include <node/fees/estimator_files.h>

#include <compat/files.h>
#include <compat/held_folder.h>
#include <node/fees/block_policy_estimator.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <cerrno>
#include <ios>
#include <map>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

fs::path FeesDirectory(const ArgsManager& args) { return args.GetNetworkDataDir() / "fees"; }

fs::path LegacyFeeEstimatesPath(const ArgsManager& args)
{
    return args.GetNetworkDataDir() / "fee_estimates.dat";
}

std::string NotAFileNote(const fs::path& path)
{
    std::error_code error;
    const auto status{fs::status(path, error)};
    if (error || !fs::exists(status) || fs::is_regular_file(status)) return {};
    return " It is not a file: move it away so that the estimates can be kept.";
}

bool EstimatorSaveRefused(const fs::path& path)
{
    const std::optional<std::string> refusal{util::LockedFolderRefusal(path)};
    if (refusal) LogAtWarning("%s", util::NotSavedText(path, *refusal));
    return refusal.has_value();
}

std::optional<EstimatorFolderLink> EstimatorFolderLinkOf(const fs::path& path)
{
    const fs::path directory{path.parent_path()};
    if (directory.empty()) return std::nullopt;
    const HeldFolderPlace place{directory.parent_path()};
    const fs::path held{place.File(directory.filename())};
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(held, error))) return std::nullopt;
    const fs::path target{fs::read_symlink(held, error)};
    return EstimatorFolderLink{place.CurrentPath() / directory.filename(), target};
}

namespace {
/** Logs the refusal of a save into a fees folder that is a link. */
bool RefusedForLink(const fs::path& path)
{
    const std::optional<EstimatorFolderLink> link{EstimatorFolderLinkOf(path)};
    if (!link) return false;
    LogAtWarning(
        "Cannot write %s: its folder '%s' is a link (to '%s'); the node keeps its fee estimates only "
        "in a folder of its own there. Remove the link, and the node saves there again.",
        fs::PathToUtf8(link->folder / path.filename()), fs::PathToUtf8(link->folder),
        fs::PathToUtf8(link->target));
    return true;
}
} // namespace

fs::path HeldEstimatorFile(const fs::path& path)
{
    const fs::path directory{path.parent_path()};
    if (directory.empty()) return path;
    return HeldFolderPlace{directory.parent_path()}.File(directory.filename() / path.filename());
}

bool EstimatorFolderNotRead(const fs::path& path, const FeesFolderToRead& folder)
{
    const std::optional<EstimatorFolderLink> link{EstimatorFolderLinkOf(path)};
    // A link put at the name after the look above is found by the open,
    // which does not follow it.
    if (!link && folder.error != ELOOP) return false;
    const fs::path shown{link ? link->folder
                              : HeldFolderPlace{path.parent_path().parent_path()}.CurrentPath() /
                                    path.parent_path().filename()};
    LogAtWarning(
        "%s is not read: its folder '%s' is a link (to '%s'); the node keeps its fee estimates only in "
        "a folder of its own there. Remove the link. Continue anyway.",
        fs::PathToUtf8(shown / path.filename()), fs::PathToUtf8(shown),
        link ? fs::PathToUtf8(link->target) : std::string{"somewhere else"});
    return true;
}

FeesFolderToRead OpenFeesFolderToRead(const fs::path& path)
{
    // Opened once, the last name not followed: both files are read from the
    // folder found here, whatever is put under its name meanwhile.
    compat::HeldFolder held{compat::HeldFolder::Open(fs::PathToUtf8(HeldEstimatorFile(path).parent_path()))};
    if (!held.IsOpen()) return FeesFolderToRead{nullptr, errno};
    return FeesFolderToRead{std::make_shared<const compat::HeldFolder>(std::move(held)), 0};
}

fs::path EstimatorFileToRead(const FeesFolderToRead& folder, const fs::path& path)
{
    if (folder.folder) {
        if (const std::optional<std::string> through{folder.folder->PathThroughDescriptor()}) {
            return fs::path{*through} / path.filename();
        }
    }
    return HeldEstimatorFile(path);
}

namespace {
/** Opens `path` for reading only, a final link not followed and without
 *  waiting on a pipe; -1 with errno set (ELOOP: a link), or with
 *  `not_regular` set for anything but a regular file. `st` gets its kind. */
int OpenRegularNoFollow(const fs::path& path, bool& not_regular, struct stat& st)
{
    not_regular = false;
    const int fd{
        ::open(fs::PathToUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return -1;
    const auto fail{[fd](int error) {
        ::close(fd);
        errno = error;
        return -1;
    }};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) {
        not_regular = true;
        return fail(EINVAL);
    }
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    return fd;
}

/** The saves of this run that are refused at a file the start left where
 *  it was: the file's path, its identity then and the refusal's text. */
struct UnreadFile
{
    compat::FileIdentity identity;
    std::string refusal;
};
Mutex g_unread_mutex;
std::map<std::string, UnreadFile> g_unread_files GUARDED_BY(g_unread_mutex);

/** The text of the refused install of `path` (InstallFile's NotOwn): the
 *  real cause, of the ones this node can tell. */
std::string NotOwnCause(const fs::path& path)
{
    const std::string path_text{fs::PathToUtf8(path)};
    if (const std::optional<EstimatorFolderLink> link{EstimatorFolderLinkOf(path)}) {
        return tinyformat::FormatToString(
            "Cannot write %s: its folder '%s' is a link (to '%s'); the node keeps its fee estimates only "
            "in a folder of its own there. Remove the link, and the node saves there again.",
            fs::PathToUtf8(link->folder / path.filename()), fs::PathToUtf8(link->folder),
            fs::PathToUtf8(link->target));
    }
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(path)}) {
        return util::NotSavedText(path, *refusal);
    }
    const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(path_text)};
    {
        LockGuard lock{g_unread_mutex};
        const auto it{g_unread_files.find(path_text)};
        if (it != g_unread_files.end() && there == it->second.identity) return it->second.refusal;
    }
    const std::optional<compat::SavedFilePin> pin{compat::SavedFilePinAt(path_text)};
    const std::optional<compat::FileIdentity> folder{
        compat::IdentityOfEntry(fs::PathToUtf8(HeldEstimatorFile(path).parent_path()))};
    if (pin && pin->folder && folder != pin->folder) {
        return tinyformat::FormatToString(
            "Cannot write %s: its folder '%s' is no longer the one the node read its fee estimates from "
            "at the start (another folder was put under its name while the node ran); it is left as it "
            "is. Move it away, and the node saves there again.",
            path_text, fs::PathToUtf8(path.parent_path()));
    }
    return compat::NotOwnFileText(path_text);
}

/** Fees folders this process made itself at a save: a file pinned while
 *  something else stood at the folder's name may be saved in them. */
std::set<compat::FileIdentity> g_made_folders GUARDED_BY(g_unread_mutex);
} // namespace

std::FILE* OpenEstimatorFileToRead(const fs::path& reached, bool& not_regular)
{
    struct stat st
    {
    };
    const int fd{OpenRegularNoFollow(reached, not_regular, st)};
    if (fd < 0) return nullptr;
    std::FILE* const stream{::fdopen(fd, "rb")};
    if (stream == nullptr) {
        const int error{errno};
        ::close(fd);
        errno = error;
    }
    return stream;
}

void LogEstimatorFileIsLink(const fs::path& path, const fs::path& reached)
{
    std::error_code error;
    const fs::path target{fs::read_symlink(reached, error)};
    LogAtWarning("%s is not read: it is a link (to '%s'); the node keeps its fee estimates only in files of "
                 "its own there. Remove the link, and the node saves there again. Continue anyway.",
                 fs::PathToUtf8(path), error ? std::string{"somewhere else"} : fs::PathToUtf8(target));
}

void KeepUnreadableEstimatorFile(const fs::path& path, const fs::path& reached, const std::string& what,
                                 const std::optional<compat::FileIdentity>& read)
{
    const std::string path_text{fs::PathToUtf8(path)};
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(reached))};
    const util::Result<std::optional<fs::path>> kept{
        read ? MoveReadFileAside(reached, *read)
             : util::Result<std::optional<fs::path>>{
                   util::Error{BilingualFromText("the opened file could not be told from others")}}};
    if (kept && *kept) {
        LogAtWarning("Moved the unreadable %s file %s to %s; new ones take its place.", what, path_text,
                     fs::PathToUtf8(path.parent_path() / (*kept)->filename()));
        // The name is free now: the save of this run only creates it.
        compat::MarkSavedFileRemoved(path_text);
        return;
    }
    if (kept) {
        LogAtWarning("The %s file at %s changed while it was moved aside (another file was put at its name); "
                     "that file was not read and is left as it is.",
                     what, path_text);
        const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(fs::PathToUtf8(reached))};
        if (!there) return;
        compat::PinUnreadSavedFile(path_text, fs::PathToUtf8(reached));
        LockGuard lock{g_unread_mutex};
        g_unread_files.insert_or_assign(
            path_text,
            UnreadFile{*there, tinyformat::FormatToString(
                                   "Cannot write %s: the file there was put at that name while the "
                                   "node moved the unreadable one aside, and was not read; it is left "
                                   "as it is. Move it away and restart the node to save the %s again.",
                                   path_text, what)});
        return;
    }
    const std::string why{util::ResultErrorMessage(kept).untranslated};
    LogAtError(
        "Cannot keep the unreadable %s file %s: %s. It is left as it is and the %s of this run are not "
        "saved: move or repair it and restart the node to save them again.",
        what, path_text, why, what);
    if (!identity) return;
    // Refused at the save with this cause, never replaced.
    compat::PinUnreadSavedFile(path_text, fs::PathToUtf8(reached));
    LockGuard lock{g_unread_mutex};
    g_unread_files.insert_or_assign(
        path_text,
        UnreadFile{*identity,
                   tinyformat::FormatToString(
                       "Cannot write %s: the file there could not be read at the start and could "
                       "not be moved aside (%s); it is left as it is. Move or repair it and restart "
                       "the node to save the %s again.",
                       path_text, why, what)});
}

namespace {
/** The saves in a fees folder this node made itself (where at the start
 *  stood none, or a file) take only free names there, and the files they
 *  write: the folder of their pin, looked at when something else stood at
 *  the name, is not the one they save in. */
void RepinInFolderMadeHere(const fs::path& path, bool made)
{
    const fs::path folder_path{HeldEstimatorFile(path).parent_path()};
    const std::optional<compat::FileIdentity> folder{compat::IdentityOfEntry(fs::PathToUtf8(folder_path))};
    if (!folder) return;
    const std::string path_text{fs::PathToUtf8(path)};
    {
        LockGuard lock{g_unread_mutex};
        if (made) g_made_folders.insert(*folder);
        if (!g_made_folders.contains(*folder)) return;
    }
    const std::optional<compat::SavedFilePin> pin{compat::SavedFilePinAt(path_text)};
    if (!pin || !pin->folder || pin->folder == folder) return;
    compat::PinUnreadSavedFile(path_text, fs::PathToUtf8(HeldEstimatorFile(path)));
}
} // namespace

bool EstimatorFolderReady(const fs::path& path, std::error_code& error)
{
    error.clear();
    const fs::path directory{path.parent_path()};
    if (directory.empty()) return true;
    // A link there leads the saves into another folder (another node's
    // fees, its data folder): nothing is made or written through it.
    if (RefusedForLink(path)) return false;
    // Made in the data folder this node locked, wherever it lies now; a
    // name taken meanwhile by any entry is not followed.
    const HeldFolderPlace place{directory.parent_path()};
    bool made{false};
    if (place.Through() == directory.parent_path()) {
        // No held data folder (a folder of its own given to the estimator).
        made = fs::create_directories(directory, error);
    } else {
        made = fs::create_directory(place.File(directory.filename()), error);
    }
    if (error) return false;
    if (RefusedForLink(path)) return false;
    RepinInFolderMadeHere(path, made);
    return true;
}

EstimatorFileWrite ReplaceEstimatorFile(const fs::path& path, const std::function<bool(AutoFile&)>& write)
{
    // A new file without a name until it is complete, then under a name no
    // entry had: a file or a link that stands beside the estimates file is
    // never written through or removed, and a save ended by a kill leaves
    // nothing.
    if (EstimatorSaveRefused(path)) return EstimatorFileWrite::NOT_LOCKED_FOLDER;
    // A link at the name is the user's: never written through or replaced.
    const fs::path held{HeldEstimatorFile(path)};
    std::error_code link_error;
    if (fs::is_symlink(fs::symlink_status(held, link_error))) {
        const fs::path target{fs::read_symlink(held, link_error)};
        LogAtWarning(
            "Cannot write %s: it is a link (to '%s'); the node keeps its fee estimates only in files "
            "of its own there. Remove the link, and the node saves there again.",
            fs::PathToUtf8(path), link_error ? std::string{"somewhere else"} : fs::PathToUtf8(target));
        return EstimatorFileWrite::NOT_OWN;
    }
    fs::path temp_path;
    std::FILE* const stream{CreateUnnamedTemporaryFileBeside(path, temp_path)};
    AutoFile file{stream};
    if (file.IsNull()) return EstimatorFileWrite::OPEN_FAILED;
    const auto fail{[&](EstimatorFileWrite result) {
        const int saved{errno};
        std::error_code ignored;
        if (!temp_path.empty()) fs::remove(temp_path, ignored);
        errno = saved;
        return result;
    }};
    if (!write(file) || !file.FlushToDisk()) {
        const int saved{errno};
        file.Close();
        errno = saved;
        return fail(EstimatorFileWrite::WRITE_FAILED);
    }
    // The temporary name is taken only now: where it cannot be had, the new
    // file could not be opened under it.
    if (!NameTemporaryFile(stream, path, temp_path)) {
        const int saved{errno};
        file.Close();
        errno = saved;
        return fail(EstimatorFileWrite::OPEN_FAILED);
    }
    if (file.Close() != 0) return fail(EstimatorFileWrite::CLOSE_FAILED);
    // The install removes the temporary whatever comes of it.
    switch (InstallTemporaryFile(temp_path, path, compat::LinkAtName::Refuse)) {
    case compat::FileInstall::Installed:
        return EstimatorFileWrite::OK;
    case compat::FileInstall::NotRegular:
        return EstimatorFileWrite::NOT_A_FILE;
    case compat::FileInstall::NotOwn:
        // Not the file this node read or wrote there, or not in the folder
        // it read: it stays, and the cause is told.
        LogAtWarning("%s", NotOwnCause(path));
        return EstimatorFileWrite::NOT_OWN;
    case compat::FileInstall::Failed:
        break;
    }
    return EstimatorFileWrite::RENAME_FAILED;
}

fs::path BlockPolicyEstimatesFilePath(const ArgsManager& args)
{
    return FeesDirectory(args) / "block_policy_estimates.dat";
}

fs::path MempoolEstimatorFilePath(const ArgsManager& args)
{
    return FeesDirectory(args) / "mempool_policy_estimator.dat";
}

namespace {

/** Why the header (the version and the three heights) of the estimates
 *  file open as `file` is none this node reads; nothing when it reads. */
std::optional<std::string> HeaderProblem(AutoFile& file)
{
    int32_t version;
    uint32_t best_seen, history_first, history_best;
    try {
        file >> version >> best_seen >> history_first >> history_best;
    } catch (const std::ios_base::failure&) {
        if (file.feof()) return "it is too short for a fee estimates file";
        return "it cannot be read: " + SystemErrorText(errno);
    }
    if (version != BLOCK_POLICY_ESTIMATES_VERSION) {
        return tinyformat::FormatToString("its format version %d is not %d, the one this node reads", version,
                                          BLOCK_POLICY_ESTIMATES_VERSION);
    }
    if (history_first > history_best || history_best > best_seen) return "its block range is invalid";
    return std::nullopt;
}

} // namespace

std::optional<std::string> EstimatesFileProblem(const fs::path& path, compat::FileIdentity* identity)
{
    // Only a regular file is read, opened without following a link and
    // without waiting on a pipe: a link, a folder, a FIFO or a device is no
    // estimates file of the node's. The kind is asked of the opened file,
    // so that what is judged is what was read.
    const int fd{
        ::open(fs::PathToUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) {
        if (errno == ELOOP) return "it is not a file";
        return "it cannot be read: " + SystemErrorText(errno);
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        const std::string why{"it cannot be read: " + SystemErrorText(errno)};
        ::close(fd);
        return why;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return "it is not a file";
    }
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const std::string why{"it cannot be read: " + SystemErrorText(errno)};
        ::close(fd);
        return why;
    }
    std::FILE* stream{::fdopen(fd, "rb")};
    if (stream == nullptr) {
        const std::string why{"it cannot be read: " + SystemErrorText(errno)};
        ::close(fd);
        return why;
    }
    AutoFile file{stream};
    if (identity) {
        identity->device = static_cast<uint64_t>(st.st_dev);
        identity->inode = static_cast<uint64_t>(st.st_ino);
    }
    if (std::optional<std::string> problem{HeaderProblem(file)}) return problem;
    // The whole file, read from its start as the estimator reads it: one
    // that only begins like estimates would be lost at the first save.
    try {
        file.seek(0, SEEK_SET);
    } catch (const std::ios_base::failure&) {
        return "it cannot be read: " + SystemErrorText(errno);
    }
    return CBlockPolicyEstimator::WholeFileProblem(file);
}

void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args)
{
    const fs::path legacy = LegacyFeeEstimatesPath(args);
    const fs::path target = BlockPolicyEstimatesFilePath(args);
    std::error_code error;
    if (fs::symlink_status(legacy, error).type() == fs::file_type::not_found) return;

    // The file stays where it is unless it becomes the estimates file: what
    // cannot be read there would be replaced at the first save.
    const fs::file_status target_status{fs::symlink_status(target, error)};
    if (error && target_status.type() != fs::file_type::not_found) {
        LogAtWarning("Legacy fee estimates file %s is not moved to %s and is left where it is: the new name "
                     "cannot be looked at: %s.",
                     fs::PathToUtf8(legacy), fs::PathToUtf8(target), SystemErrorText(error.value()));
        return;
    }
    if (target_status.type() != fs::file_type::not_found) {
        LogAtInfo(
            "Legacy fee estimates file %s is left where it is, as %s exists; remove it if it is no longer "
            "needed.",
            fs::PathToUtf8(legacy), fs::PathToUtf8(target));
        return;
    }
    compat::FileIdentity read_identity;
    if (const std::optional<std::string> problem{EstimatesFileProblem(legacy, &read_identity)}) {
        LogAtWarning("Legacy fee estimates file %s is not moved to %s and is left where it is: %s. It can be "
                     "removed if it is not wanted.",
                     fs::PathToUtf8(legacy), fs::PathToUtf8(target), *problem);
        return;
    }

    const fs::path directory = target.parent_path();
    // Never moved through a link at the fees folder into another folder.
    if (const std::optional<EstimatorFolderLink> link{EstimatorFolderLinkOf(target)}) {
        LogAtWarning(
            "Legacy fee estimates file %s is not moved to %s and is left where it is: the folder '%s' "
            "is a link (to '%s'); the node keeps its fee estimates only in a folder of its own there. "
            "Remove the link.",
            fs::PathToUtf8(legacy), fs::PathToUtf8(target), fs::PathToUtf8(link->folder),
            fs::PathToUtf8(link->target));
        return;
    }
    fs::create_directories(directory, error);
    if (error) {
        LogAtWarning(
            "Failed to create block policy fee estimates directory %s: %s. Continuing without migration.",
            fs::PathToUtf8(directory), error.message());
        return;
    }
    // Only the file that was read is moved: one put at the old name since
    // is left as it is.
    const std::optional<compat::FileIdentity> now{compat::IdentityOfEntry(fs::PathToUtf8(legacy))};
    if (!now || *now != read_identity) {
        LogAtWarning(
            "Legacy fee estimates file %s is not moved to %s and is left where it is: it changed while "
            "it was read. It can be removed if it is not wanted.",
            fs::PathToUtf8(legacy), fs::PathToUtf8(target));
        return;
    }
    // Exclusive: a file that appeared at the new name meanwhile stays.
    if (!compat::MoveFileExclusively(fs::PathToUtf8(legacy), fs::PathToUtf8(target))) {
        LogAtWarning("Failed to migrate fee estimates from %s to %s: %s. Continuing with fresh estimates.",
                     fs::PathToUtf8(legacy), fs::PathToUtf8(target), SystemErrorText(errno));
        return;
    }
    CommitDirectory(directory);
    CommitDirectory(legacy.parent_path());
    LogAtInfo("Migrated fee estimates from %s to %s.", fs::PathToUtf8(legacy), fs::PathToUtf8(target));
}
