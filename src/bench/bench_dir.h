// Temporary directories of the benchmarks that use real databases.
#ifndef ZARNOCK_BENCH_BENCH_DIR_H
#define ZARNOCK_BENCH_BENCH_DIR_H

#include <common/options/args.h>
#include <util/files/fs.h>

#include <chrono>
#include <filesystem>
#include <string>

/** A directory under the system's temporary folder that no other run uses:
 *  `prefix` followed by the steady clock's count. Nothing is created. */
inline std::filesystem::path UniqueBenchDir(const std::string& prefix)
{
    return std::filesystem::temp_directory_path() /
           (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

/** A unique directory, created empty with its "blocks" folder. */
inline std::filesystem::path FreshBenchDir(const std::string& prefix)
{
    const std::filesystem::path dir{UniqueBenchDir(prefix)};
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "blocks");
    return dir;
}

/** Makes `dir` the data directory of the option registry (the indexes keep
 *  their databases under it) and creates its network directory. */
inline void UseBenchDataDir(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    if (!gArgs.LookupOptionFlags("-datadir")) {
        gArgs.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    gArgs.ForceSetOption("-datadir", fs::PathToUtf8(dir));
    gArgs.ResetDataDirCache();
    std::filesystem::create_directories(gArgs.GetNetworkDataDir());
}

#endif // ZARNOCK_BENCH_BENCH_DIR_H
