#include <node/fees/estimator_files.h>

#include <compat/files.h>
#include <node/fees/block_policy_estimator.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <ios>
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

bool EstimatorFolderNotRead(const fs::path& path)
{
    const std::optional<EstimatorFolderLink> link{EstimatorFolderLinkOf(path)};
    if (!link) return false;
    LogAtWarning(
        "%s is not read: its folder '%s' is a link (to '%s'); the node keeps its fee estimates only in "
        "a folder of its own there. Remove the link. Continue anyway.",
        fs::PathToUtf8(link->folder / path.filename()), fs::PathToUtf8(link->folder),
        fs::PathToUtf8(link->target));
    return true;
}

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
    if (place.Through() == directory.parent_path()) {
        // No held data folder (a folder of its own given to the estimator).
        fs::create_directories(directory, error);
    } else {
        fs::create_directory(place.File(directory.filename()), error);
    }
    if (error) return false;
    return !RefusedForLink(path);
}

EstimatorFileWrite ReplaceEstimatorFile(const fs::path& path, const std::function<bool(AutoFile&)>& write)
{
    // A new file without a name until it is complete, then under a name no
    // entry had: a file or a link that stands beside the estimates file is
    // never written through or removed, and a save ended by a kill leaves
    // nothing.
    if (EstimatorSaveRefused(path)) return EstimatorFileWrite::NOT_LOCKED_FOLDER;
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
    switch (InstallTemporaryFile(temp_path, path)) {
    case compat::FileInstall::Installed:
        return EstimatorFileWrite::OK;
    case compat::FileInstall::NotRegular:
        return EstimatorFileWrite::NOT_A_FILE;
    case compat::FileInstall::NotOwn:
        // Not the file this node read or wrote there: it stays.
        LogAtWarning("%s", compat::NotOwnFileText(fs::PathToUtf8(path)));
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
