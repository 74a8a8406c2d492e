// Where the fee estimators keep their files, and the start-up move of the
// estimates file from its older location.
#ifndef ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H
#define ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H

#include <common/options/args.h>
#include <util/files/fs.h>

/** <network data directory>/fees/block_policy_estimates.dat */
fs::path BlockPolicyEstimatesFilePath(const ArgsManager& args);

/** <network data directory>/fees/mempool_policy_estimator.dat */
fs::path MempoolEstimatorFilePath(const ArgsManager& args);

/** Moves <network data directory>/fee_estimates.dat to the block-policy
 *  estimates file, or removes it when that file already exists. Runs once
 *  at start-up before the estimators exist; every problem is logged as a
 *  warning and start-up goes on. The moved file is not examined. */
void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args);

#endif // ZARNOCK_NODE_FEES_ESTIMATOR_FILES_H
