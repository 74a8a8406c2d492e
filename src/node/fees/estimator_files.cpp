#include <node/fees/estimator_files.h>

#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <system_error>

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

EstimatorFileWrite ReplaceEstimatorFile(const fs::path& path, const std::function<bool(AutoFile&)>& write)
{
    // A temporary under a name no entry had: a file or a link that stands
    // beside the estimates file is never written through or removed.
    fs::path temp_path;
    AutoFile file{CreateTemporaryFileBeside(path, temp_path)};
    if (file.IsNull()) return EstimatorFileWrite::OPEN_FAILED;
    const auto fail{[&](EstimatorFileWrite result) {
        const int saved{errno};
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        errno = saved;
        return result;
    }};
    if (!write(file) || !file.FlushToDisk()) {
        const int saved{errno};
        file.Close();
        errno = saved;
        return fail(EstimatorFileWrite::WRITE_FAILED);
    }
    if (file.Close() != 0) return fail(EstimatorFileWrite::CLOSE_FAILED);
    if (!RenameReplacing(temp_path, path)) return fail(EstimatorFileWrite::RENAME_FAILED);
    const fs::path directory{path.parent_path()};
    CommitDirectory(directory.empty() ? fs::path{"."} : directory);
    return EstimatorFileWrite::OK;
}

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
    const fs::path legacy = LegacyFeeEstimatesPath(args);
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
