// Where the fee estimators keep their files, how they replace them, and the
// start-up move of the estimates file from its older location.
#ifndef ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H
#define ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H

#include <common/options/args.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs.h>

#include <functional>
#include <string>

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
};

/** Replaces the file at `path` so that a crash never leaves it half written:
 *  `write` fills a new temporary file beside it under a name no entry had
 *  ("<path>.tmp" and six characters), which is forced to disk, closed and
 *  renamed over `path`, and the directory entry is forced to disk. Nothing
 *  else beside `path` is opened or removed. On failure the old file is
 *  unchanged, the temporary this call made is removed and errno tells the
 *  system's reason. The directory must exist. */
EstimatorFileWrite ReplaceEstimatorFile(const fs::path& path, const std::function<bool(AutoFile&)>& write);

/** Moves <network data directory>/fee_estimates.dat to the block-policy
 *  estimates file, or removes it when that file already exists. Runs once
 *  at start-up before the estimators exist; every problem is logged as a
 *  warning and start-up goes on. The moved file is not examined. */
void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args);

#endif // ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H
