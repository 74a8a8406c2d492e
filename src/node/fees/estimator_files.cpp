#include <node/fees/estimator_files.h>

#include <util/logging/logging.h>

#include <system_error>

namespace {

fs::path FeesDirectory(const ArgsManager& args) { return args.GetNetworkDataDir() / "fees"; }

} // namespace

fs::path BlockPolicyEstimatesFilePath(const ArgsManager& args)
{
    return FeesDirectory(args) / "block_policy_estimates.dat";
}

fs::path MempoolEstimatorFilePath(const ArgsManager& args)
{
    return FeesDirectory(args) / "mempool_policy_estimator.dat";
}

void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args)
{
    const fs::path legacy = args.GetNetworkDataDir() / "fee_estimates.dat";
    const fs::path target = BlockPolicyEstimatesFilePath(args);
    std::error_code error;
    if (!fs::exists(legacy, error)) return;

    if (fs::exists(target, error)) {
        fs::remove(legacy, error);
        if (error) {
            LogAtWarning("Failed to remove legacy fee estimates file %s: %s. Continuing anyway.",
                         fs::PathToUtf8(legacy), error.message());
        } else {
            LogAtInfo("Removed legacy fee estimates file %s.", fs::PathToUtf8(legacy));
        }
        return;
    }

    const fs::path directory = target.parent_path();
    fs::create_directories(directory, error);
    if (error) {
        LogAtWarning(
            "Failed to create block policy fee estimates directory %s: %s. Continuing without migration.",
            fs::PathToUtf8(directory), error.message());
        return;
    }
    fs::rename(legacy, target, error);
    if (error) {
        LogAtWarning("Failed to migrate fee estimates from %s to %s: %s. Continuing with fresh estimates.",
                     fs::PathToUtf8(legacy), fs::PathToUtf8(target), error.message());
        return;
    }
    LogAtInfo("Migrated fee estimates from %s to %s.", fs::PathToUtf8(legacy), fs::PathToUtf8(target));
}
