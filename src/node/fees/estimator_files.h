// Where the fee estimators keep their files, how they replace them, and the
// start-up move of the estimates file from its older location.
#ifndef ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H
#define ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H

#include <common/options/args.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace compat {
class HeldFolder;
} // namespace compat

/** The version of the block-policy estimates file, its first field: the
 *  only one written and read. */
inline constexpr int32_t BLOCK_POLICY_ESTIMATES_VERSION{309900};

/** <network data directory>/fees: the estimators' folder. */
fs::path FeesDirectory(const ArgsManager& args);

/** <network data directory>/fee_estimates.dat, where older versions kept
 *  the estimates. */
fs::path LegacyFeeEstimatesPath(const ArgsManager& args);

/** <network data directory>/fees/block_policy_estimates.dat */
fs::path BlockPolicyEstimatesFilePath(const ArgsManager& args);

/** <network data directory>/fees/mempool_policy_estimator.dat */
fs::path MempoolEstimatorFilePath(const ArgsManager& args);

/** The sentence that follows a failed read of an estimator file when
 *  something other than a file (a folder) stands at `path`: it is said to
 *  be no file, with the way out; empty otherwise. */
std::string NotAFileNote(const fs::path& path);

/** The step at which ReplaceEstimatorFile stopped. */
enum class EstimatorFileWrite {
    OK,
    OPEN_FAILED,
    WRITE_FAILED, //!< `write` said no, or the data could not be forced to disk
    CLOSE_FAILED,
    RENAME_FAILED,
    NOT_A_FILE,        //!< a pipe, a device or a socket is at the name and was left there
    NOT_LOCKED_FOLDER, //!< the folder is no longer the one this node locked (logged, nothing written)
    NOT_OWN,           //!< another file than the one this node read or wrote is there (logged, left there)
};

/** True, logged, when the estimates file `path` may not be saved now: the
 *  data folder is no longer the one this node locked. Asked before the fees
 *  folder is made, so that nothing is made at a name the folder left. */
bool EstimatorSaveRefused(const fs::path& path);

/** Where the fees folder of the estimator file `path` stands a link,
 *  below the data folder this node locked: the folder's path as it lies
 *  now and the link's target. None when no link is there. */
struct EstimatorFolderLink
{
    fs::path folder;
    fs::path target;
};
std::optional<EstimatorFolderLink> EstimatorFolderLinkOf(const fs::path& path);

/** The estimator file `path` reached through the data folder this node
 *  locked, wherever it lies now; `path` where no folder is held. */
fs::path HeldEstimatorFile(const fs::path& path);

/** The fees folder of the estimator files, opened once for the start's
 *  reads of both of them: through the data folder this node locked, a link
 *  at its name not followed (O_NOFOLLOW | O_DIRECTORY), so that the files
 *  read are those of that very folder whatever is put under its name
 *  meanwhile. Not open when it cannot be: `error` holds the system's
 *  reason (ENOENT: no folder, ELOOP: a link, ENOTDIR: something else). */
struct FeesFolderToRead
{
    std::shared_ptr<const compat::HeldFolder> folder;
    int error{0};
};
FeesFolderToRead OpenFeesFolderToRead(const fs::path& path);

/** The path by which the estimator file `path` is read from `folder`:
 *  through its descriptor when it is open, else HeldEstimatorFile. */
fs::path EstimatorFileToRead(const FeesFolderToRead& folder, const fs::path& path);

/** True, logged, when the estimator file `path` is not read at start: its
 *  fees folder is a link (found at the name, or by the folder's open). */
bool EstimatorFolderNotRead(const fs::path& path, const FeesFolderToRead& folder);

/** Opens the estimator file `reached` (EstimatorFileToRead) for binary
 *  reading only when it is a regular file: a link there is not followed
 *  (null, errno ELOOP), the open never waits on a pipe, and a pipe, a
 *  device or a folder is refused unread (null, `not_regular` set). Null
 *  with errno set when it cannot be opened. */
std::FILE* OpenEstimatorFileToRead(const fs::path& reached, bool& not_regular);

/** Logs that the estimator file `path` is a link, reached as `reached`:
 *  it is not read, and the saves of this run leave it. */
void LogEstimatorFileIsLink(const fs::path& path, const fs::path& reached);

/** Keeps the estimator file `path` (reached as `reached`) that the start
 *  could not read, `what` naming its kind ("fee estimates"): moved aside
 *  to a free ".bak" name (MoveAside) so that the save of this run takes a
 *  free name, both named in the log. Only the file opened and judged
 *  (`read`) is moved: another one put at the name meanwhile keeps its name
 *  and is refused at the save as not read. Where it cannot be moved it is left
 *  as it is and the saves of this run do not replace it (logged, and told
 *  again at the refused save). */
void KeepUnreadableEstimatorFile(const fs::path& path, const fs::path& reached, const std::string& what,
                                 const std::optional<compat::FileIdentity>& read);

/** Makes the fees folder of the estimator file `path` below the data
 *  folder this node locked when it is missing, never through a link.
 *  False when the file may not be saved: a link stands at the folder's
 *  name (logged here, with the way out), or the folder cannot be made
 *  (`error` set, the caller tells it). */
bool EstimatorFolderReady(const fs::path& path, std::error_code& error);

/** Replaces the file at `path` so that a crash never leaves it half written:
 *  `write` fills a new temporary file beside it under a name no entry had
 *  ("<path>.tmp" and six characters) once it is complete (it has none
 *  before where the file system allows), which is forced to disk, closed
 *  and put at `path` (InstallTemporaryFile), and the directory entry is
 *  forced to disk. Nothing else beside `path` is opened or removed, and
 *  what is not a regular file at `path` is never replaced (NOT_A_FILE; a
 *  link there NOT_OWN, logged with where it leads). A refused install
 *  (NOT_OWN) is logged with its cause: the fees folder become a link, the
 *  data folder no longer the locked one, the fees folder another than the
 *  one read at the start, or another file at the name. On
 *  failure the old file is unchanged, the temporary this call made is
 *  removed and errno tells the system's reason. The directory must exist. */
EstimatorFileWrite ReplaceEstimatorFile(const fs::path& path, const std::function<bool(AutoFile&)>& write);

/** Why the file at `path` is no whole block-policy estimates file this
 *  node reads: "it is not a file" (a link, a folder, a pipe or a device,
 *  none of them followed or waited on), "it cannot be read: <the system's
 *  reason>", "it is too short for a fee estimates file", "its format
 *  version <n> is not <version>, the one this node reads", "its block range
 *  is invalid", a reason the estimates' own read gives, or that bytes
 *  follow them; nothing when it reads whole, as the estimator would load
 *  it. The identity of the file read goes to `identity` when given. */
std::optional<std::string> EstimatesFileProblem(const fs::path& path,
                                                compat::FileIdentity* identity = nullptr);

/** Moves <network data directory>/fee_estimates.dat, where older versions
 *  kept the estimates, to the block-policy estimates file. Only a regular
 *  file that this node reads whole as estimates is moved, the one read
 *  (its identity checked at the move), and only while nothing stands at the
 *  new name (an exclusive move); any other file, or one beside an existing
 *  new file, is left where it is and named in a log line. Nothing is ever
 *  removed. Runs once at start-up before the estimators exist; every
 *  problem is logged and start-up goes on. */
void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args);

#endif // ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H
